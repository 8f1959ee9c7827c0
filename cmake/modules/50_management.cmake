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
