# Management library: enabled users, daemon control, share registry, login,
# settings and status client. Linked into cirrad_cgi and cirradctl.
set(_mgmt_deps cirrad_foundation)
if(TARGET cirrad_client)
  list(APPEND _mgmt_deps cirrad_client)
endif()
cirrad_module(cirrad_mgmt SOURCES
  src/cirrad_lib.cc
  DEPS ${_mgmt_deps}
)
if(TARGET cirrad_client)
  # Login and the account query need the cloud drive client.
  target_compile_definitions(cirrad_mgmt_obj PRIVATE CIRRAD_HAVE_CLIENT=1)
endif()
# Both run real users, daemons and the service emulator: end-to-end tests.
cirrad_test(cirrad_lib_test SOURCES tests/cirrad_lib_test.cc
  LIBS cirrad_mgmt ${_mgmt_deps} cirrad_emu_fixture LABELS e2e TIMEOUT 300)
cirrad_test(cirradctl_test SOURCES tests/cirradctl_test.cc
  LIBS cirrad_mgmt ${_mgmt_deps} cirrad_emu_fixture LABELS e2e TIMEOUT 300)
if(TARGET cirrad_lib_test)
  add_dependencies(cirrad_lib_test cirradd)
  add_dependencies(cirradctl_test cirradctl cirradd)
endif()
