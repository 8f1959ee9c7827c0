# Common foundation: logging, threads, settings, naming rules, file model,
# the NAS platform layer and the app/service settings.
cirrad_module(cirrad_foundation SOURCES
  src/cirrad_util.cc
  src/cirrad_thread.cc
  src/nas_platform.cc
  src/app_config.cc
  src/cirrad_setting.cc
)

cirrad_test(log_thread_test SOURCES tests/log_thread_test.cc
  LIBS cirrad_foundation LABELS threaded)
cirrad_test(nas_platform_test SOURCES tests/nas_platform_test.cc
  LIBS cirrad_foundation)
cirrad_test(app_config_test SOURCES tests/app_config_test.cc
  LIBS cirrad_foundation)
cirrad_test(setting_test SOURCES tests/setting_test.cc
  LIBS cirrad_foundation)
