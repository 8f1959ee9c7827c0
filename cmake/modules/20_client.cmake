# Cloud drive client: HTTP request layer, account object, remote file
# system, bandwidth limiter and transfer progress.
cirrad_module(cirrad_client SOURCES
  src/cirrad_api.cc
  src/cir_api.cc
  src/transfer_progress.cc
  DEPS cirrad_foundation
)

cirrad_test(transfer_progress_test SOURCES tests/transfer_progress_test.cc
  LIBS cirrad_client)
foreach(t http_test liveapi_test cir_api_test)
  cirrad_test(${t} SOURCES tests/${t}.cc
    LIBS cirrad_client cirrad_emu_fixture LABELS threaded)
  if(TARGET ${t})
    add_dependencies(${t} cirrad_emu)
  endif()
endforeach()

# Benchmark (not a test): bench/transfer_bench.sh drives this program.
if(CIRRAD_BUILD_TESTS)
  add_executable(transfer_bench bench/transfer_bench.cc)
  target_include_directories(transfer_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(transfer_bench PRIVATE cirrad_client cirrad_emu_fixture)
  add_dependencies(transfer_bench cirrad_emu)
  set_target_properties(transfer_bench PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
