// fuzz_support.h - set-up shared by the fuzz targets.
#ifndef CIRRAD_FUZZ_SUPPORT_H_
#define CIRRAD_FUZZ_SUPPORT_H_

#include <cstdio>

// The code under test logs every rejected input. Its log lines go through
// the stdio stream only, so pointing that stream at /dev/null silences them
// while sanitizer and fuzzer reports, written to descriptor 2, still show.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FILE* devnull = fopen("/dev/null", "w");
  if (devnull != nullptr) stderr = devnull;
  return 0;
}

#endif  // CIRRAD_FUZZ_SUPPORT_H_
