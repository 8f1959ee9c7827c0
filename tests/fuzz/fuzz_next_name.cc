// Numbered "moved aside" names: any name gives a result that fits the
// buffer, or a refusal; never a write past it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "file_rules.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 600) return 0;
  std::string name(reinterpret_cast<const char*>(data), size);
  name = name.c_str();  // up to the first NUL, as a C caller would pass it
  int iMax = 1 + static_cast<int>(data[0] % 255);
  char* out = static_cast<char*>(malloc(static_cast<size_t>(iMax)));
  if (GetNextFileName(name.c_str(), out, iMax) == 0) {
    size_t n = strnlen(out, static_cast<size_t>(iMax));
    if (n >= static_cast<size_t>(iMax)) abort();
    // A result cut to the buffer may match the input; a whole one never.
    if (n + 1 < static_cast<size_t>(iMax) && strcmp(out, name.c_str()) == 0) abort();
  }
  free(out);
  return 0;
}
