# Sync daemon: change detection passes, transfer tasks, folder and deletion
# tasks.
cirrad_module(cirrad_sync SOURCES
  src/sync_passes.cc
  src/path_backoff.cc
  src/sync_guard.cc
  src/transfer_tasks.cc
  src/folder_tasks.cc
  DEPS cirrad_daemon cirrad_index cirrad_localfs cirrad_client
)

cirrad_test(sync_test SOURCES tests/sync_test.cc
  LIBS cirrad_sync cirrad_emu_fixture LABELS threaded TIMEOUT 900)
if(TARGET sync_test)
  add_dependencies(sync_test cirrad_emu)
endif()

cirrad_test(path_backoff_test SOURCES tests/path_backoff_test.cc
  LIBS cirrad_sync cirrad_emu_fixture)

# Benchmark (not a test): idle cycle over 10k/50k/100k files, uploads beside
# four libcurl workers, peak memory.
add_executable(sync_bench bench/sync_bench.cc)
target_include_directories(sync_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(sync_bench PRIVATE cirrad_sync cirrad_emu_fixture)
set_target_properties(sync_bench PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)

# The real daemon against the emulator (needs the daemon's start-up module);
# the crash test kills it at chosen and random moments and loses a log tail.
if(EXISTS ${CMAKE_SOURCE_DIR}/cmake/modules/70_daemon_main.cmake)
  foreach(t sync_e2e_test sync_daemon_e2e_test pacing_e2e_test
            left_alone_e2e_test sync_guard_e2e_test crash_e2e_test)
    set(_timeout 600)
    if(t STREQUAL crash_e2e_test)
      set(_timeout 900)
    endif()
    cirrad_test(${t} SOURCES tests/${t}.cc
      LIBS cirrad_daemon cirrad_emu_fixture cirrad_foundation cirrad_client
      LABELS e2e TIMEOUT ${_timeout} DEPENDS cirradd cirrad_emu)
  endforeach()
endif()

# The passes with one failing operation of the table file at a time.
cirrad_test(db_fault_test SOURCES tests/db_fault_test.cc tests/support/sqlite_fault.cc
  LIBS cirrad_sync cirrad_emu_fixture LABELS e2e TIMEOUT 900 DEPENDS cirrad_emu)
