# Common foundation: logging, threads, settings, naming rules, file model,
# the NAS platform layer and the app/service settings.
cirrad_module(cirrad_foundation SOURCES
  src/cirrad_util.cc
  src/cirrad_thread.cc
  src/nas_platform.cc
  src/app_config.cc
  src/cirrad_setting.cc
  src/file_rules.cc
)

cirrad_test(log_thread_test SOURCES tests/log_thread_test.cc
  LIBS cirrad_foundation LABELS threaded)
# User-mode emulation (32-bit tests on a 64-bit-only kernel) hangs when
# several threads are cancelled at once; the test skips that case there.
if(CMAKE_CROSSCOMPILING_EMULATOR AND TARGET log_thread_test)
  set_property(TEST log_thread_test APPEND PROPERTY ENVIRONMENT
    CIRRAD_TEST_EMULATED=1)
endif()
cirrad_test(nas_platform_test SOURCES tests/nas_platform_test.cc
  LIBS cirrad_foundation)
cirrad_test(app_config_test SOURCES tests/app_config_test.cc
  LIBS cirrad_foundation)
cirrad_test(setting_test SOURCES tests/setting_test.cc
  LIBS cirrad_foundation)
cirrad_test(file_rules_test SOURCES tests/file_rules_test.cc
  LIBS cirrad_foundation)
cirrad_test(no_shell_test SOURCES tests/no_shell_test.cc LIBS cirrad_foundation)

# The digest test also checks the progress record when the client module
# (which holds ProgressStatus) is part of the build; it is declared later.
function(_cirrad_foundation_link_progress)
  if(TARGET cirrad_client AND TARGET file_rules_test)
    target_link_libraries(file_rules_test PRIVATE cirrad_client)
    target_compile_definitions(file_rules_test PRIVATE CIRRAD_HAVE_PROGRESS=1)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR}
  CALL _cirrad_foundation_link_progress)
