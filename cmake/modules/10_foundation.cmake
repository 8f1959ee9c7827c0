# Common foundation: logging, threads, settings, naming rules, file model,
# the NAS platform layer and the app/service settings.
cirrad_module(cirrad_foundation SOURCES
  src/cirrad_util.cc
)
