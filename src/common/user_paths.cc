// User-name rule and the per-user configuration files.
#include "user_paths.h"

#include <cstring>

namespace {

// Carries both slashes, so a home of "/home/ann" gives "/home/ann/.cirrad/" and a file name can
// follow directly.
constexpr char kConfFolder[] = "/.cirrad/";

}  // namespace

bool Is_Valid_User_Name(const char* pszUser) {
  if (pszUser == nullptr || pszUser[0] == '\0') return false;
  if (pszUser[0] == '-' || pszUser[0] == '.') return false;
  size_t len = strlen(pszUser);
  if (len > 226) return false;
  if (strstr(pszUser, "..") != nullptr) return false;
  for (size_t i = 0; i < len; ++i) {
    // Without the cast, bytes from 0x80 up, as in UTF-8 names, would be negative where char is
    // signed and fail as control bytes.
    unsigned char c = static_cast<unsigned char>(pszUser[i]);
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string User_Conf_Dir(const std::string& strHome) {
  return strHome + kConfFolder;
}

std::string User_Conf_Path(const std::string& strHome, const char* pszName) {
  return User_Conf_Dir(strHome) + pszName;
}

std::string Failed_Upload_Log_Path(const char* pszUser) {
  // Must come before the concatenation, which a null name would break.
  if (!Is_Valid_User_Name(pszUser)) return std::string();
  return User_Conf_Path(std::string("/home/") + pszUser, kFailedUploadLogName);
}
