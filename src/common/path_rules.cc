// The rules a text must meet before it names something. See path_rules.h.
#include "path_rules.h"

#include <errno.h>

#include <cstdlib>
#include <cstring>

#include "path_text.h"

namespace {

constexpr size_t kPathBuf = 4096;

// One component of a path or a name on its own: not empty, "." or "..".
bool IsPlainComponent(const char* s, size_t n) {
  if (n == 0) return false;
  if (n == 1 && s[0] == '.') return false;
  return !(n == 2 && s[0] == '.' && s[1] == '.');
}

}  // namespace

bool IsSafeRelativePath(const char* pszPath) {
  if (pszPath == nullptr || pszPath[0] != '/') return false;
  if (strcmp(pszPath, "/") == 0) return true;
  const char* p = pszPath + 1;
  for (;;) {
    const char* slash = strchr(p, '/');
    size_t len = slash ? static_cast<size_t>(slash - p) : strlen(p);
    if (!IsPlainComponent(p, len)) return false;
    if (slash == nullptr) return true;
    p = slash + 1;
  }
}

bool IsSafeLocalPath(const char* pszPath) {
  if (pszPath == nullptr) return false;
  std::string norm;
  for (const char* c = pszPath; *c != '\0'; ++c) {
    if (*c != '/' || norm.empty() || norm.back() != '/') norm += *c;
  }
  while (norm.size() > 1 && norm.back() == '/') norm.pop_back();
  return IsSafeRelativePath(norm.c_str());
}

bool Is_Safe_Remote_Path(const char* pszPath) {
  if (pszPath == nullptr) return false;
  size_t n = strlen(pszPath);
  return n < kPathBuf && !HasControlByte(pszPath, n) && IsSafeRelativePath(pszPath);
}

bool IsSafeResourceId(const char* s, size_t n) {
  if (n == 0 || n > kMaxResourceIdLen) return false;
  if (strcmp(s, ".") == 0 || strcmp(s, "..") == 0) return false;
  if (strchr(s, '/') != nullptr) return false;
  return !HasControlByte(s, n);
}

bool IsSafeRemoteName(const char* s, size_t n) {
  return IsSafeResourceId(s, n) ||
         (n > kMaxResourceIdLen && n < kPathBuf && strchr(s, '/') == nullptr &&
          !HasControlByte(s, n));
}

bool Is_Picker_Path(const std::string& strPath) {
  if (strPath.empty() || strPath[0] != '/' || strPath.size() >= kPathBuf) {
    return false;
  }
  if (HasControlByte(strPath)) return false;
  // Empty components are the picker's own ("//Photos"); "." and ".." are not.
  size_t start = 0;
  while (start < strPath.size()) {
    size_t end = strPath.find('/', start);
    if (end == std::string::npos) end = strPath.size();
    if (end > start && !IsPlainComponent(strPath.data() + start, end - start)) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

bool Is_Or_Lies_Inside(const std::string& strPath, const std::string& strFolder) {
  std::string fs = strFolder + "/";
  std::string cs = strPath + "/";
  return fs.size() <= cs.size() && cs.compare(0, fs.size(), fs) == 0;
}

bool Lies_Strictly_Inside(const std::string& strPath, const std::string& strFolder) {
  std::string fs = strPath + "/";
  std::string cs = strFolder + "/";
  return fs.size() > cs.size() && fs.compare(0, cs.size(), cs) == 0;
}

bool Is_Valid_User_Name(const char* pszUser) {
  if (pszUser == nullptr || pszUser[0] == '\0') return false;
  if (pszUser[0] == '-' || pszUser[0] == '.') return false;
  size_t len = strlen(pszUser);
  if (len > 226) return false;
  if (strstr(pszUser, "..") != nullptr) return false;
  return strchr(pszUser, '/') == nullptr && !HasControlByte(pszUser, len);
}

int Resolve_Update_Path(const char* path, std::string* real) {
  if (path == nullptr || real == nullptr || path[0] == '\0') return -22;
  if (strlen(path) >= kPathBuf) return -36;
  char* r = realpath(path, nullptr);
  if (r != nullptr) {
    *real = r;
    free(r);
  } else {
    if (errno != ENOENT) return -errno;
    // Not there yet: resolve its folder.
    std::string p(path);
    size_t slash = p.rfind('/');
    std::string dir = slash == std::string::npos ? "." : p.substr(0, slash);
    std::string base = slash == std::string::npos ? p : p.substr(slash + 1);
    if (dir.empty()) dir = "/";
    if (!IsPlainComponent(base.data(), base.size())) return -22;
    char* d = realpath(dir.c_str(), nullptr);
    if (d == nullptr) return -errno;
    *real = std::string(d) + (strcmp(d, "/") == 0 ? "" : "/") + base;
    free(d);
  }
  return real->size() < kPathBuf ? 0 : -36;
}
