// Times in the service's answers.
#include <cstdint>
#include <string>

#include "cir_api.h"
#include "fuzz_support.h"

// Runs the time parser on arbitrary text, cut at the first NUL; its result is ignored.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  int64_t t = 0;
  (void)ParseServiceTime(text.c_str(), &t);
  return 0;
}
