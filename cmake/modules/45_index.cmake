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
# The benchmark at a small size runs with the tests, so that it keeps
# working; it fails only when the walk or the merge fails or the merge makes
# other requests than one per folder and page, never on a timing.
if(CIRRAD_BUILD_TESTS)
  add_test(NAME index_bench_small
    COMMAND index_bench --sizes 1000,4000 --remote 1000)
  set_tests_properties(index_bench_small PROPERTIES LABELS bench TIMEOUT 300)
endif()
