// One-time states of the page's sign-ins. See login_state.h.
#include "login_state.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sstream>

#include "app_config.h"
#include "file_io.h"
#include "nas_cgi.h"
#include "path_rules.h"
#include "user_paths.h"

namespace {

std::string State_Dir() { return App_Path("var/login"); }

// Makes the store (and App_Root()/var) when missing and checks that it is
// root's own folder, closed to everyone else. 0, -13 or a negated errno.
int Open_Store(std::string* pDir) {
  const std::string var = App_Path("var");
  *pDir = State_Dir();
  for (const std::string& dir : {var, *pDir}) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return -errno;
  }
  struct stat st;
  if (lstat(pDir->c_str(), &st) != 0) return -errno;
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    return -13;
  }
  return 0;
}

struct StateRecord {
  std::string strUser;
  std::string strDigest;
  long long iExpiry = 0;
};

// The record of the state file at strPath; false when unreadable or
// malformed.
bool Read_Record(const std::string& strPath, StateRecord* pRec) {
  std::string text;
  if (ReadSmallFile(strPath, &text, 4096) != 0) return false;
  std::istringstream in(text);
  return static_cast<bool>(in >> pRec->strUser >> pRec->strDigest >> pRec->iExpiry);
}

// Removes expired states and the user's own older ones.
void Prune_Store(const std::string& strDir, const std::string& strUser) {
  DIR* pDir = opendir(strDir.c_str());
  if (pDir == nullptr) return;
  const long long now = time(nullptr);
  while (struct dirent* pEnt = readdir(pDir)) {
    if (!Is_Login_State(pEnt->d_name)) continue;
    const std::string path = strDir + "/" + pEnt->d_name;
    StateRecord rec;
    if (!Read_Record(path, &rec) || rec.iExpiry <= now || rec.strUser == strUser) {
      (void)unlink(path.c_str());
    }
  }
  closedir(pDir);
}

}  // namespace

bool Is_Login_State(const char* pszState) {
  if (pszState == nullptr || strlen(pszState) != 32) return false;
  for (const char* p = pszState; *p; ++p) {
    if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
  }
  return true;
}

int Make_Login_State(const char* pszUser, const char* pszSessionDigest,
                     std::string* pState) {
  if (!Is_Valid_User_Name(pszUser) || !Is_Login_State(pszSessionDigest) ||
      pState == nullptr) {
    return -22;
  }
  std::string strDir;
  int rc = Open_Store(&strDir);
  if (rc != 0) return rc;
  Prune_Store(strDir, pszUser);
  std::string strState;
  rc = Random_Hex(16, &strState);
  if (rc != 0) return rc;
  std::ostringstream line;
  line << pszUser << ' ' << pszSessionDigest << ' '
       << static_cast<long long>(time(nullptr)) + kLoginStateLifetime << '\n';
  rc = WriteFileAtomic(strDir + "/" + strState, line.str(), 0600);
  if (rc != 0) return rc;
  *pState = strState;
  return 0;
}

int Take_Login_State(const char* pszState, std::string* pUser,
                     std::string* pSessionDigest) {
  if (!Is_Login_State(pszState) || pUser == nullptr || pSessionDigest == nullptr) {
    return -22;
  }
  std::string strDir;
  int rc = Open_Store(&strDir);
  if (rc != 0) return rc;
  const std::string path = strDir + "/" + pszState;
  StateRecord rec;
  const bool bRead = Read_Record(path, &rec);
  // Whoever removes the file took the state; a second callback with the
  // same state finds nothing.
  if (unlink(path.c_str()) != 0 || !bRead) return -5000;
  if (rec.iExpiry <= static_cast<long long>(time(nullptr))) return -5000;
  *pUser = rec.strUser;
  *pSessionDigest = rec.strDigest;
  return 0;
}
