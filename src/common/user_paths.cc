// The per-user configuration files.
#include "user_paths.h"

#include "path_rules.h"

namespace {

// Carries both slashes, so a home of "/home/ann" gives "/home/ann/.cirrad/" and a file name can
// follow directly.
constexpr char kConfFolder[] = "/.cirrad/";

}  // namespace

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
