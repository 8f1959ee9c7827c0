# The web page in headless Chromium against lighttpd, the CGI, the emulator
# and a real daemon (tests/browser, run by Node.js with playwright-core from
# tests/browser/node_modules, installed by scripts/install-deps.sh). Only the
# plain build runs it: it drives the installed programs as a whole and needs
# no sanitizer or 32-bit variant of them.
if(CIRRAD_BUILD_TESTS AND CIRRAD_SANITIZE STREQUAL "" AND NOT CIRRAD_M32)
  find_program(CIRRAD_NODE node)
  if(CIRRAD_NODE)
    add_test(NAME browser_test
      COMMAND ${CIRRAD_NODE} ${CMAKE_SOURCE_DIR}/tests/browser/page_test.js)
    set_tests_properties(browser_test PROPERTIES
      LABELS e2e PROCESSORS 2 TIMEOUT 400 SKIP_RETURN_CODE 77
      ENVIRONMENT "CIRRAD_BUILD_DIR=${CMAKE_BINARY_DIR};CIRRAD_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endif()
endif()
