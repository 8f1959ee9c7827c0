# Sync daemon: file tables and the status board. The board draws transfer
# progress, whose figures come with the cloud drive client's module.
set(_cirrad_daemon_deps cirrad_foundation)
if(TARGET cirrad_client)
  list(APPEND _cirrad_daemon_deps cirrad_client)
endif()
cirrad_module(cirrad_daemon SOURCES
  src/filetable.cc
  src/left_out.cc
  src/status_board.cc
  DEPS ${_cirrad_daemon_deps}
)

cirrad_test(filetable_test SOURCES tests/filetable_test.cc
  LIBS cirrad_daemon LABELS threaded)
if(TARGET cirrad_client)
  cirrad_test(status_board_test SOURCES tests/status_board_test.cc
    LIBS cirrad_daemon LABELS threaded)
endif()
