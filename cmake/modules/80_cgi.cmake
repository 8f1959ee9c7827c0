# Web back end: our layer for the platform's CGI requests and web sessions,
# the folder picker's tree and the helpers of the CGI's actions; the
# admin-login stand-in that opens a web session; the CGI's tests.
cirrad_module(cirrad_cgi_support SOURCES
  src/nas_cgi.cc
  src/cgi_support.cc
  DEPS cirrad_foundation cirrad_client cirrad_localfs
)

# Stand-in for the NAS administration's login: checks a user's password
# through PAM (when the PAM library is there for this target) and opens a
# web session.
pkg_check_modules(PAM IMPORTED_TARGET pam)
add_executable(cirrad_adminlogin tools/cirrad_adminlogin.cc)
target_link_libraries(cirrad_adminlogin PRIVATE cirrad_cgi_support cirrad_foundation)
if(PAM_FOUND)
  target_link_libraries(cirrad_adminlogin PRIVATE PkgConfig::PAM)
  target_compile_definitions(cirrad_adminlogin PRIVATE CIRRAD_HAVE_PAM=1)
endif()
set_target_properties(cirrad_adminlogin PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)

cirrad_test(cgi_test SOURCES tests/cgi_test.cc
  LIBS cirrad_cgi_support cirrad_mgmt cirrad_client cirrad_foundation
       cirrad_emu_fixture
  LABELS e2e TIMEOUT 300)
if(TARGET cgi_test)
  add_dependencies(cgi_test cirrad_cgi cirradd cirrad_adminlogin)
endif()

install(TARGETS cirrad_adminlogin RUNTIME DESTINATION bin)
# The app's page, served from APP_ROOT/www; the web server's configuration.
if(EXISTS ${CMAKE_SOURCE_DIR}/web/www)
  install(DIRECTORY web/www/ DESTINATION www)
endif()
install(FILES web/lighttpd.conf DESTINATION etc)
install(PROGRAMS scripts/run-web.sh DESTINATION bin)

# The picker's tree in process (threads: also under ThreadSanitizer).
cirrad_test(cgi_tree_test SOURCES tests/cgi_tree_test.cc
  LIBS cirrad_cgi_support cirrad_localfs cirrad_client cirrad_foundation
       cirrad_emu_fixture
  LABELS threaded)
