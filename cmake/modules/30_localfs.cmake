# Local file system: items, listing, file operations, the change watcher,
# the recycle-bin stand-in service and their tests.
cirrad_module(cirrad_localfs SOURCES
  src/localfsm.cc
  src/localfsm_watch.cc
  DEPS cirrad_foundation
)

# Stand-in for the NAS recycle-bin service (see tools/README_recycled.md).
add_executable(cirrad_recycled tools/cirrad_recycled/cirrad_recycled.cc)
target_link_libraries(cirrad_recycled PRIVATE cirrad_localfs)
set_target_properties(cirrad_recycled PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

cirrad_test(localfsm_test SOURCES tests/localfsm_test.cc LIBS cirrad_localfs
  LABELS threaded)
cirrad_test(local_watch_test SOURCES tests/local_watch_test.cc
  LIBS cirrad_localfs LABELS threaded TIMEOUT 900)
# Starts the stand-in service; its cases run one after another.
cirrad_test(recycled_test SOURCES tests/recycled_test.cc LIBS cirrad_localfs)
if(TARGET recycled_test)
  add_dependencies(recycled_test cirrad_recycled)
endif()

# Benchmarks (not tests): bench/localfs_bench.sh drives this program.
add_executable(localfs_bench bench/localfs_bench.cc)
target_link_libraries(localfs_bench PRIVATE cirrad_localfs)
set_target_properties(localfs_bench PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
