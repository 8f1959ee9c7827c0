// The user's pause and look-now requests. See pause_file.h.
#include "pause_file.h"

#include <json-c/json.h>

#include <cerrno>

#include "file_io.h"
#include "raii.h"

std::string Pause_File_Text(int64_t tUntil) {
  return "{\"until\": " + std::to_string(tUntil < 0 ? 0 : tUntil) + "}\n";
}

int Read_Pause_File(const std::string& strPath, int64_t* ptUntil) {
  if (ptUntil == nullptr) return -EINVAL;
  *ptUntil = 0;
  std::string text;
  int rc = ReadSmallFile(strPath, &text, 4096);
  if (rc == -ENOENT) return rc;
  if (rc != 0) return 0;
  JsonPtr json(json_tokener_parse(text.c_str()));
  json_object* pUntil = nullptr;
  if (json && json_object_object_get_ex(json.get(), "until", &pUntil) &&
      json_object_is_type(pUntil, json_type_int)) {
    int64_t t = json_object_get_int64(pUntil);
    *ptUntil = t > 0 ? t : 0;
  }
  return 0;
}

bool Pause_Holds(int64_t tUntil, int64_t tNow) {
  return tUntil == 0 || tNow < tUntil;
}
