# Sync daemon: the local and the remote index updaters.
cirrad_module(cirrad_index SOURCES
  src/local_index.cc
  src/remote_index.cc
  DEPS cirrad_daemon cirrad_localfs cirrad_client
)

cirrad_test(local_index_test SOURCES tests/local_index_test.cc
  LIBS cirrad_index LABELS threaded TIMEOUT 300)
cirrad_test(remote_index_test SOURCES tests/remote_index_test.cc
  LIBS cirrad_index cirrad_emu_fixture TIMEOUT 300)
if(CIRRAD_BUILD_TESTS)
  add_dependencies(remote_index_test cirrad_emu)
endif()

# Benchmark of the full local index and of the first remote merge (not a
# test; bench/index_bench.sh runs it).
add_executable(index_bench bench/index_bench.cc)
target_link_libraries(index_bench PRIVATE cirrad_index cirrad_emu_fixture)
set_target_properties(index_bench PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
