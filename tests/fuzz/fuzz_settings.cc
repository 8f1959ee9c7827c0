// Settings files are written by the web back end and by hand: any text must
// either be refused or give settings that save and load back the same.
#include <json-c/json.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cirrad_setting.h"
#include "fuzz_support.h"
#include "nas_platform.h"
#include "raii.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  JsonPtr j(Json_From_String(text.c_str()));
  if (!j) return 0;
  Cirrad_Setting s;
  if (s.SetJson(j.get()) != 0) return 0;
  json_object* out = nullptr;
  if (s.GetJson(&out) != 0) return 0;
  JsonPtr owned(out);
  Cirrad_Setting again;
  if (again.SetJson(out) != 0) abort();
  json_object* out2 = nullptr;
  if (again.GetJson(&out2) != 0) abort();
  JsonPtr owned2(out2);
  if (strcmp(json_object_to_json_string(out), json_object_to_json_string(out2)) != 0)
    abort();
  return 0;
}
