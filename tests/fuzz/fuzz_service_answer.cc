// Answers of the service are logged with every member that may carry a
// token, a secret or a link left out. Any answer: the log text is JSON, and
// a secret value that appears once in the answer never appears in it.
#include <json-c/json.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cirrad_api.h"
#include "fuzz_support.h"
#include "nas_platform.h"
#include "raii.h"

static bool NamesSecret(const char* key) {
  std::string k(key);
  for (auto& c : k) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return k.find("token") != std::string::npos ||
         k.find("secret") != std::string::npos;
}

static void CollectSecrets(json_object* o, std::vector<std::string>* out) {
  if (json_object_is_type(o, json_type_object)) {
    json_object_object_foreach(o, key, val) {
      if (NamesSecret(key) && json_object_is_type(val, json_type_string) &&
          json_object_get_string_len(val) >= 8) {
        out->push_back(json_object_to_json_string_ext(val, JSON_C_TO_STRING_PLAIN));
      }
      CollectSecrets(val, out);
    }
  } else if (json_object_is_type(o, json_type_array)) {
    size_t n = json_object_array_length(o);
    for (size_t i = 0; i < n; ++i)
      CollectSecrets(json_object_array_get_idx(o, i), out);
  }
}

static size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t i = hay.find(needle); i != std::string::npos;
       i = hay.find(needle, i + 1))
    ++n;
  return n;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  JsonPtr j(Json_From_String(text.c_str()));
  if (!j) return 0;
  std::string in = json_object_to_json_string_ext(j.get(), JSON_C_TO_STRING_PLAIN);
  std::string logged = Json_Log_Text(j.get());
  JsonPtr back(Json_From_String(logged.c_str()));
  if (!back && logged != "null") abort();
  std::vector<std::string> secrets;
  CollectSecrets(j.get(), &secrets);
  for (const auto& s : secrets) {
    if (Count(in, s) == 1 && logged.find(s) != std::string::npos) abort();
  }
  return 0;
}
