# Fuzz targets (clang's libFuzzer): every parser of outside input. Built
# only with -DCIRRAD_FUZZ=ON and clang; each target is also a ctest test
# that runs it for a short time over its seed corpus.
# CIRRAD_FUZZ_SECONDS sets that time (default 15).
set(CIRRAD_FUZZ_SECONDS 15 CACHE STRING "Seconds each fuzz target runs under ctest")
set(_fuzz_dir ${CMAKE_SOURCE_DIR}/tests/fuzz)
foreach(t resource settings next_name board service_time service_answer cgi_request login_records)
  add_executable(fuzz_${t} ${_fuzz_dir}/fuzz_${t}.cc)
  target_include_directories(fuzz_${t} PRIVATE ${_fuzz_dir})
  target_link_libraries(fuzz_${t} PRIVATE cirrad)
  target_compile_options(fuzz_${t} PRIVATE -fsanitize=fuzzer)
  target_link_options(fuzz_${t} PRIVATE -fsanitize=fuzzer)
  set_target_properties(fuzz_${t} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  # The seed corpus stays untouched: new inputs go to a scratch folder.
  add_test(NAME fuzz_${t}
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
      ${CMAKE_SOURCE_DIR}/scripts/fuzz.sh --run $<TARGET_FILE:fuzz_${t}>
      ${_fuzz_dir}/corpus/${t} ${CMAKE_BINARY_DIR}/fuzz/work_${t} ${CIRRAD_FUZZ_SECONDS})
  set_tests_properties(fuzz_${t} PROPERTIES LABELS fuzz TIMEOUT 600)
endforeach()
add_custom_target(fuzz_all)
foreach(t resource settings next_name board service_time service_answer cgi_request login_records)
  add_dependencies(fuzz_all fuzz_${t})
endforeach()
