# Sync daemon: start-up, settings watcher and control loop (the spine that
# cirradd runs), over every other daemon module.
cirrad_module(cirrad_daemon_main SOURCES
  src/daemon_main.cc
  src/filetable_sync.cc
  DEPS cirrad_daemon cirrad_sync cirrad_index cirrad_localfs cirrad_client
)

cirrad_test(daemon_process_test SOURCES tests/daemon_process_test.cc
  LIBS cirrad_daemon_main cirrad_emu_fixture LABELS threaded e2e TIMEOUT 400)
if(TARGET daemon_process_test)
  add_dependencies(daemon_process_test cirradd cirrad_emu)
endif()
