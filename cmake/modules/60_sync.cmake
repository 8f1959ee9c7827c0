# Sync daemon: change detection passes, transfer tasks, folder and deletion
# tasks.
cirrad_module(cirrad_sync SOURCES
  src/sync_passes.cc
  src/transfer_tasks.cc
  src/folder_tasks.cc
  DEPS cirrad_daemon cirrad_index cirrad_localfs cirrad_client
)

cirrad_test(sync_test SOURCES tests/sync_test.cc
  LIBS cirrad_sync cirrad_emu_fixture LABELS threaded TIMEOUT 900)
if(TARGET sync_test)
  add_dependencies(sync_test cirrad_emu)
endif()

# Benchmark (not a test): idle cycle over 10k/50k/100k files, uploads beside
# four libcurl workers, peak memory.
add_executable(sync_bench bench/sync_bench.cc)
target_include_directories(sync_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(sync_bench PRIVATE cirrad_sync cirrad_emu_fixture)
set_target_properties(sync_bench PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
