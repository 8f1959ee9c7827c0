// Resource descriptions from the service: whatever the parser accepts must
// be a path that stays inside the drive and a name that is its last part.
#include <json-c/json.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cir_api.h"
#include "nas_platform.h"
#include "raii.h"
#include "fuzz_support.h"

static bool HasBadComponent(const char* p) {
  std::string s(p);
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('/', i + 1);
    std::string c =
        s.substr(i + 1, j == std::string::npos ? std::string::npos : j - i - 1);
    if (c == "." || c == "..") return true;
    if (j == std::string::npos) break;
    if (c.empty()) return true;
    i = j;
  }
  for (const unsigned char* q = reinterpret_cast<const unsigned char*>(p); *q; ++q)
    if (*q < 0x20 || *q == 0x7f) return true;
  return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  JsonPtr j(Json_From_String(text.c_str()));
  if (!j) return 0;
  CirApiFile f;
  if (f.Parse(j.get(), "/") != 0) return 0;
  if (f.szPath[0] != '/' || HasBadComponent(f.szPath)) abort();
  if (strcmp(f.szPath, "/") != 0) {
    const char* last = strrchr(f.szPath, '/') + 1;
    if (strcmp(last, f.szFilename) != 0) abort();
    if (strchr(f.szFilename, '/') != nullptr) abort();
  }
  if (!f.bFolder && f.iSize < 0) abort();
  return 0;
}
