# Sync daemon: file tables.
cirrad_module(cirrad_daemon SOURCES
  src/filetable.cc
  DEPS cirrad_foundation
)

cirrad_test(filetable_test SOURCES tests/filetable_test.cc
  LIBS cirrad_daemon LABELS threaded)
