// Everything of a web request that the back end parses: URL-encoded
// parameters and the text it puts into the login callback's script.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cgi_support.h"
#include "fuzz_support.h"
#include "nas_cgi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::pair<std::string, std::string>> params;
  int rc = Parse_Url_Encoded(text, &params);
  if (rc != 0 && !params.empty()) abort();
  for (const auto& p : params) {
    if (p.first.find('\0') != std::string::npos ||
        p.second.find('\0') != std::string::npos)
      abort();
  }
  // A decoded value inside a double-quoted script string: no quote, line
  // break or tag opener may survive unescaped.
  std::string value = text.c_str();
  char* esc = jsStringEscape(value.c_str());
  if (esc == nullptr) abort();
  for (size_t i = 0; esc[i] != '\0'; ++i) {
    if (esc[i] == '\\') {
      if (esc[i + 1] == '\0') abort();
      ++i;
      continue;
    }
    if (esc[i] == '"' || esc[i] == '\n' || esc[i] == '\r' || esc[i] == '<') abort();
  }
  free(esc);
  return 0;
}
