# Installation and the Debian package.
#
# `cmake --install BUILD --prefix ROOT` puts the app into ROOT (the programs
# find their files below CIRRAD_APP_ROOT, default /usr/local/Appstrand/cirrad):
#   bin/  the three programs and the cron scripts (and, from src/web and
#         tools/, the web server's run script and the admin-login stand-in)
#   www/  the web page (src/web)
#   etc/  the web server's configuration (src/web); the service settings
#         and the app's own lists are written here later
# The boot units belong to the component "system", which a plain install
# leaves out, so that installing into a test or demo folder never writes
# below /lib.
#
# `cpack -G DEB` (in the build folder) makes the package: the app root and
# the system files, with maintainer scripts from packaging/deb.

# The folders the programs use when no variable points elsewhere, read from
# the headers that define them.
function(cirrad_header_define header name out)
  file(STRINGS ${CMAKE_SOURCE_DIR}/src/common/${header} _line
    REGEX "^#define ${name} \"")
  string(REGEX REPLACE "^#define ${name} \"([^\"]*)\".*" "\\1" _value "${_line}")
  if(_value STREQUAL "")
    message(FATAL_ERROR "${name} not found in src/common/${header}")
  endif()
  set(${out} ${_value} PARENT_SCOPE)
endfunction()
cirrad_header_define(app_config.h CIRRAD_DEFAULT_APP_ROOT CIRRAD_APP_ROOT_DIR)
cirrad_header_define(nas_platform.h CIRRAD_DEFAULT_PLATFORM_ROOT PLATFORM_ROOT)

install(TARGETS cirradd cirrad_cgi cirradctl RUNTIME DESTINATION bin)
install(PROGRAMS scripts/addcron.sh scripts/delcron.sh DESTINATION bin)
# etc/ receives the service settings (by the administrator) and the
# enabled-user list and share registry (by the app).
install(DIRECTORY DESTINATION etc)

# Values for the unit and the maintainer scripts. The platform's named locks
# are files named after the locked path with "/" written as %2F
# (nas_platform.cc); the app's own start with its root.
set(APP_ROOT ${CIRRAD_APP_ROOT_DIR})
string(REPLACE "/" "%2F" APP_ROOT_LOCK_PREFIX "${CIRRAD_APP_ROOT_DIR}/")
# Boot units: the daemons (cirrad) and the web server (cirrad-web).
foreach(unit cirrad.service cirrad-web.service)
  configure_file(packaging/${unit} ${CMAKE_BINARY_DIR}/packaging/${unit} @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${unit}
    DESTINATION /lib/systemd/system COMPONENT system EXCLUDE_FROM_ALL)
endforeach()

set(_maint "")
foreach(script postinst prerm postrm)
  configure_file(packaging/deb/${script}
    ${CMAKE_BINARY_DIR}/packaging/deb/${script} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
      GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  list(APPEND _maint ${CMAKE_BINARY_DIR}/packaging/deb/${script})
endforeach()

# cpack runs a build of everything before each install it makes; the
# package is made from a finished build, so that step only costs time.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_PACKAGE_NAME cirrad)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "cirrad maintainers <cirrad@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Two-way sync of a NAS folder with a cloud drive")
set(CPACK_PACKAGE_DESCRIPTION
  "Keeps one folder per NAS user in two-way sync with the user's cloud drive: a sync daemon per user, a web page with its CGI back end, and a control tool.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CIRRAD_APP_ROOT_DIR})
set(CPACK_GENERATOR DEB)
# One package of both components (the system one is left out of a plain
# install, so it is named here).
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${CMAKE_BINARY_DIR};cirrad;Unspecified;/"
  "${CMAKE_BINARY_DIR};cirrad;system;/")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# The libraries (libcurl, json-c, SQLite, OpenSSL) come from the programs'
# own links; the NAS commands and the web server are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "daemontools, lighttpd")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "cron")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_maint})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
