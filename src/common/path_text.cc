// path_text.cc - see path_text.h.
#include "path_text.h"

std::string ParentOfPath(const std::string& strPath) {
  size_t slash = strPath.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  return strPath.substr(0, slash);
}

std::string FolderOfPath(const std::string& strPath) {
  size_t slash = strPath.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return strPath.substr(0, slash);
}

bool HasControlByte(const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}
