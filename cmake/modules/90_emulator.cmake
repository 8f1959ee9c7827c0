# The project's emulator of the cloud drive service (tools/cirrad_emu), the
# test fixture that starts it, and its tests. The emulator is independent of
# the shared modules: it links only the third-party libraries.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_executable(cirrad_emu tools/cirrad_emu/main.cc tools/cirrad_emu/emu_store.cc
  tools/cirrad_emu/emu_http.cc tools/cirrad_emu/emu_server.cc
  tools/cirrad_emu/emu_transfer.cc tools/cirrad_emu/emu_consent.cc)
target_link_libraries(cirrad_emu PRIVATE cirrad_deps PkgConfig::HTTPLIB
  PkgConfig::SSL)
if(CIRRAD_M32)
  # Debian's i386 cpp-httplib is built with a 32-bit time_t, which its
  # interface and class layout carry; the emulator (a test tool) must match
  # it, so it does not take the 64-bit time_t of the rest of the build.
  target_compile_options(cirrad_emu PRIVATE -U_TIME_BITS)
endif()
set_target_properties(cirrad_emu PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

# Fixture for tests: start the emulator on a free port and a fresh folder.
add_library(cirrad_emu_fixture STATIC tests/emulator_fixture.cc)
target_include_directories(cirrad_emu_fixture PUBLIC ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(cirrad_emu_fixture PUBLIC cirrad_deps)
target_compile_definitions(cirrad_emu_fixture PRIVATE
  CIRRAD_EMU_PATH="${CMAKE_BINARY_DIR}/tools/cirrad_emu")
add_dependencies(cirrad_emu_fixture cirrad_emu)

# "threaded": the emulator it starts runs many threads, so the test also
# runs in the ThreadSanitizer build.
cirrad_test(emulator_test SOURCES tests/emulator_test.cc
  LIBS cirrad_emu_fixture PkgConfig::CURL PkgConfig::JSONC PkgConfig::CRYPTO
  LABELS threaded TIMEOUT 300)
if(TARGET emulator_test)
  add_dependencies(emulator_test cirrad_emu)
endif()
