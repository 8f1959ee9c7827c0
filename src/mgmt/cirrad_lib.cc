// Management library: enabled-user list, daemon control, share registry,
// login, settings file and status client. See cirrad_lib.h.
#include "cirrad_lib.h"

#include <fcntl.h>
#include <grp.h>
#include <json-c/json.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app_config.h"
#include "cirrad_api.h"
#include "cirrad_log.h"
#include "cirrad_setting.h"
#include "file_io.h"
#include "nas_platform.h"
#include "path_rules.h"
#include "pause_file.h"
#include "raii.h"
#include "unix_socket.h"
#include "user_paths.h"

extern char** environ;

namespace {

constexpr const char* kStartStopDaemon = "/sbin/start-stop-daemon";
constexpr const char* kAppShareName = "app#cirrad";
constexpr const char* kSettingLockSuffix = ".cirrad/cirrad_setting.json";

// Holds a platform file lock and releases it on every path.
class PlatformLock {
 public:
  PlatformLock() = default;
  ~PlatformLock() {
    if (bHeld) Release_File_Lock(iFD);
  }
  PlatformLock(const PlatformLock&) = delete;
  PlatformLock& operator=(const PlatformLock&) = delete;
  int Take(const char* pszName) {
    int rc = Get_File_Lock(pszName, kMgmtLockTimeout, iFD);
    bHeld = (rc == 0);
    return rc;
  }

 private:
  int iFD = -1;
  bool bHeld = false;
};

struct UserEntry {
  std::string strName;
  std::string strHome;
  uid_t uid = 0;
  gid_t gid = 0;
};

// 0 and the account entry; -22 bad name; negated errno (-2 when unknown).
int Lookup_User(const char* pszUser, UserEntry* pEntry) {
  if (!Is_Valid_User_Name(pszUser)) return -22;
  long lSize = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(lSize > 0 ? static_cast<size_t>(lSize) : 16384);
  for (;;) {
    struct passwd pw;
    struct passwd* pResult = nullptr;
    int rc = getpwnam_r(pszUser, &pw, buf.data(), buf.size(), &pResult);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) return -rc;
    if (pResult == nullptr) return -ENOENT;
    pEntry->strName = pw.pw_name;
    pEntry->strHome = pw.pw_dir ? pw.pw_dir : "";
    pEntry->uid = pw.pw_uid;
    pEntry->gid = pw.pw_gid;
    if (pEntry->strHome.empty()) return -ENOENT;
    return 0;
  }
}

// Drops every privilege of the process for the user's: supplementary groups
// (only the primary group, as the daemon runs), group, then user, each
// checked, and afterwards checked that the way back to root is closed.
// 0 or -EPERM.
int Switch_Identity(const UserEntry& user) {
  if (setgroups(1, &user.gid) != 0 || setgid(user.gid) != 0 ||
      setuid(user.uid) != 0) {
    return -EPERM;
  }
  if (getuid() != user.uid || geteuid() != user.uid || getgid() != user.gid ||
      getegid() != user.gid) {
    return -EPERM;
  }
  if (user.uid != 0 && setuid(0) == 0) return -EPERM;
  return 0;
}

// Most text a child acting as a user hands back (a board, a pid, a flag,
// an account answer).
constexpr size_t kUserTextMax = 1 << 20;

// Runs fn in a child process with the user's identity (Switch_Identity) and
// hands back fn's result as its exit status (0, or the negated error number
// 1..255; others come back as -1) and, when pOut is given, the text fn put
// in its argument, through a pipe (at most kUserTextMax bytes; a longer
// text fails). When the caller is not root it can only act for itself and
// runs fn directly. The one place this library forks to act as a user.
int As_User_Text(const UserEntry& user, const std::function<int(std::string*)>& fn,
                 std::string* pOut) {
  if (pOut != nullptr) pOut->clear();
  if (geteuid() != 0) {
    if (geteuid() != user.uid) return -EPERM;
    std::string text;
    int rc = fn(&text);
    if (pOut != nullptr) *pOut = std::move(text);
    return rc;
  }
  int fds[2] = {-1, -1};
  if (pOut != nullptr && pipe2(fds, O_CLOEXEC) != 0) return -errno;
  FdCloser readEnd(fds[0]);
  FdCloser writeEnd(fds[1]);
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -errno;
  if (pid == 0) {
    if (Switch_Identity(user) != 0) _exit(EPERM);
    umask(022);
    std::string text;
    int rc = fn(&text);
    fflush(nullptr);
    if (fds[1] >= 0 && WriteAll(fds[1], text.data(), text.size()) != 0) {
      _exit(EIO);
    }
    if (rc >= 0) _exit(0);
    _exit(rc < -255 ? 1 : -rc);
  }
  if (writeEnd.fd >= 0) close(writeEnd.fd);
  writeEnd.fd = -1;
  std::string text;
  bool bTooLong = false;
  if (fds[0] >= 0) {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fds[0], buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (text.size() + static_cast<size_t>(n) > kUserTextMax) {
        bTooLong = true;
        break;
      }
      text.append(buf, static_cast<size_t>(n));
    }
    close(readEnd.fd);  // a child still writing gets EPIPE and ends
    readEnd.fd = -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -errno;
  }
  if (!WIFEXITED(status) || bTooLong) return -1;
  if (pOut != nullptr) *pOut = std::move(text);
  return -WEXITSTATUS(status);
}

int As_User(const UserEntry& user, const std::function<int()>& fn) {
  return As_User_Text(
      user, [&fn](std::string*) { return fn(); }, nullptr);
}

}  // namespace

namespace {

// Environment handed to the programs this library runs: a fixed PATH, the
// app's own CIRRAD_* settings and TZ of the caller (never the caller's
// whole environment: a CGI's request variables stay behind), plus extra.
std::vector<std::string> Program_Environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  env.push_back("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  for (char** p = environ; p != nullptr && *p != nullptr; ++p) {
    if (strncmp(*p, "CIRRAD_", 7) == 0 || strncmp(*p, "TZ=", 3) == 0) {
      env.push_back(*p);
    }
  }
  for (const auto& e : extra) env.push_back(e);
  return env;
}

// Runs the program at argv[0] with exactly the environment given (no
// shell), through the platform's runner. The exit status (0..255), or a
// negative number when it could not be run or died by a signal.
int Run_Program(const std::vector<std::string>& argv,
                const std::vector<std::string>& env) {
  std::vector<const char*> av;
  for (const auto& a : argv) av.push_back(a.c_str());
  av.push_back(nullptr);
  std::vector<const char*> ev;
  for (const auto& e : env) ev.push_back(e.c_str());
  ev.push_back(nullptr);
  return Execute_Command_Own_Env(av.data(), ev.data());
}

std::string Join_Args(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

const char* Setuidgid_Path() {
  static const char* const kCandidates[] = {"/usr/bin/setuidgid",
                                            "/usr/sbin/setuidgid", "/bin/setuidgid",
                                            "/sbin/setuidgid"};
  for (const char* p : kCandidates) {
    if (access(p, X_OK) == 0) return p;
  }
  return kCandidates[0];
}

std::string Daemon_Program() { return App_Path("bin/cirradd"); }

// start-stop-daemon run as the user, with the user's USER and HOME.
int Run_Start_Stop(const UserEntry& user, const std::vector<std::string>& opts,
                   bool bLog) {
  std::vector<std::string> argv = {Setuidgid_Path(), user.strName, kStartStopDaemon};
  argv.insert(argv.end(), opts.begin(), opts.end());
  if (bLog) CIR_LOG("%s\n", Join_Args(argv).c_str());
  return Run_Program(
      argv, Program_Environment({"USER=" + user.strName, "LOGNAME=" + user.strName,
                                 "HOME=" + user.strHome}));
}

void Run_Cron_Script(const char* pszScript, const std::string& strUser) {
  std::vector<std::string> argv = {App_Path(pszScript), strUser};
  int rc = Run_Program(argv, Program_Environment({}));
  if (rc != 0) CIR_LOG("%s %s: %d\n", pszScript, strUser.c_str(), rc);
}

// Parses a pid file: leading decimal digits, a plausible process id.
int Parse_Pid(const std::string& text) {
  int64_t value = 0;
  size_t i = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i < 12) {
    value = value * 10 + (text[i] - '0');
    ++i;
  }
  if (i == 0 || value <= 1 || value > INT_MAX) return -1;
  return static_cast<int>(value);
}

std::string Enabled_List_Path() { return App_Path("etc/cirrad_setting.json"); }
std::string Share_Registry_Path() { return App_Path("etc/reg_share.json"); }

void Make_Etc_Dir() {
  std::string strEtc = App_Path("etc");
  if (mkdir(strEtc.c_str(), 0755) != 0 && errno != EEXIST) {
    CIR_LOG("mkdir %s error: %s\n", strEtc.c_str(), strerror(errno));
  }
}

// Writes an app-level JSON file whole. 0 or negated errno.
int Save_App_Json(const std::string& strPath, json_object* pJson) {
  const char* pszText = Json_To_String(pJson);
  if (pszText == nullptr) return -ENOMEM;
  Make_Etc_Dir();
  int rc = WriteFileAtomic(strPath, std::string(pszText) + "\n", 0644);
  if (rc != 0) CIR_LOG("Save %s error: %s\n", strPath.c_str(), strerror(-rc));
  return rc;
}

// Creates the user's configuration folder in the existing home folder (a
// missing home is not made: the user could not own it). Runs as the user.
// 0 or negated errno.
// The folder is closed to other users (tokens, settings, file list, log);
// an existing one is closed too.
int Make_User_Conf_Dir(const std::string& strHome) {
  std::string strDir = User_Conf_Dir(strHome);
  if (mkdir(strDir.c_str(), 0700) == 0) return 0;
  if (errno != EEXIST) return -errno;
  struct stat st;
  if (lstat(strDir.c_str(), &st) != 0) return -errno;
  if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
  if ((st.st_mode & 077) != 0 && chmod(strDir.c_str(), 0700) != 0) return -errno;
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// User registry and daemon control

int Get_Home_By_User(const char* pszUser, char** ppszHome) {
  if (pszUser == nullptr || ppszHome == nullptr) {
    CIR_LOG("Null Point.\n");
    return -22;
  }
  UserEntry user;
  int rc = Lookup_User(pszUser, &user);
  if (rc != 0) return rc;
  char* pszHome = strdup(user.strHome.c_str());
  if (pszHome == nullptr) return -ENOMEM;
  *ppszHome = pszHome;
  return 0;
}

namespace {

// The pid of the user's running daemon, or a negative number. Runs as the
// user: the pid file and the configuration folder are the user's.
int Running_Daemon_Pid(const UserEntry& user) {
  std::string strPidPath = User_Conf_Path(user.strHome, kPidFileName);
  std::string text;
  int rc = ReadSmallFile(strPidPath, &text);
  if (rc != 0) {
    CIR_LOG("Get cache file error %s\n", strerror(-rc));
    return -1;
  }
  int pid = Parse_Pid(text);
  CIR_LOG("Get pid %d\n", pid);
  if (pid <= 0) return -1;

  char szProc[64];
  snprintf(szProc, sizeof(szProc), "/proc/%d/cwd", pid);
  std::unique_ptr<char, CFree> cwd(realpath(szProc, nullptr));
  if (!cwd) {
    CIR_LOG("Get RealPath %s Error\n", szProc);
    return -1;
  }
  std::string strConf = User_Conf_Dir(user.strHome);
  std::unique_ptr<char, CFree> conf(realpath(strConf.c_str(), nullptr));
  if (!conf) {
    CIR_LOG("Get RealPath %s Error\n", strConf.c_str());
    return -1;
  }
  if (strcmp(cwd.get(), conf.get()) != 0) return -1;
  // The pid file is the user's own: only a process of that user counts, so a
  // planted number never makes us signal someone else's process.
  snprintf(szProc, sizeof(szProc), "/proc/%d", pid);
  struct stat st;
  if (stat(szProc, &st) != 0 || st.st_uid != user.uid) {
    CIR_LOG("pid %d is not a process of %s\n", pid, user.strName.c_str());
    return -1;
  }
  return pid;
}

}  // namespace

bool Is_Daemon_Enabled(const char* pszUser, int* piPid) {
  UserEntry user;
  if (Lookup_User(pszUser, &user) != 0) {
    CIR_LOG("Get home error\n");
    return false;
  }
  std::string text;
  int rc = As_User_Text(
      user,
      [&user](std::string* pText) {
        int pid = Running_Daemon_Pid(user);
        if (pid > 0) *pText = std::to_string(pid);
        return 0;
      },
      &text);
  const int pid = rc == 0 ? Parse_Pid(text) : -1;
  if (pid <= 0) return false;
  if (piPid != nullptr) *piPid = pid;
  return true;
}

namespace {

// The enabled-user list as one of the calls below reads it: under its lock,
// held until the object goes.
struct EnabledList {
  // 0; -1 for a missing name, -22 for a name no user can have, -37 when
  // the lock is not taken, -12 when the file is not readable JSON (logged).
  int Open(const char* pszUser) {
    if (pszUser == nullptr) return -1;
    if (!Is_Valid_User_Name(pszUser)) return -22;
    strPath = Enabled_List_Path();
    if (lock.Take(strPath.c_str()) != 0) return -37;
    root.reset(Json_From_File(strPath.c_str()));
    if (!root) {
      CIR_LOG("%s is not readable JSON\n", strPath.c_str());
      return -12;
    }
    return 0;
  }
  // The "user" list; null when the file has none.
  json_object* Users() {
    json_object* pList = nullptr;
    if (!json_object_is_type(root.get(), json_type_object) ||
        Json_Dict_Find_List(root.get(), "user", &pList) != 0) {
      return nullptr;
    }
    return pList;
  }

  PlatformLock lock;
  std::string strPath;
  JsonPtr root;
};

// True when an entry of the list equals the name exactly.
bool ListHolds(json_object* pList, const char* pszUser) {
  const int n = Json_List_Size(pList);
  for (int i = 0; i < n; ++i) {
    const char* pszName = Json_Get_String(Json_List_Child(pList, i));
    if (pszName != nullptr && strcmp(pszName, pszUser) == 0) return true;
  }
  return false;
}

}  // namespace

int Check_User(const char* pszUser, bool* pbEnabled) {
  if (pbEnabled != nullptr) *pbEnabled = false;
  if (pszUser != nullptr && pbEnabled == nullptr) return -22;
  EnabledList list;
  const int rc = list.Open(pszUser);
  if (rc != 0) return rc;
  json_object* pList = list.Users();
  *pbEnabled = pList != nullptr && ListHolds(pList, pszUser);
  return 0;
}

int Add_User(const char* pszUser) {
  EnabledList list;
  const int rc = list.Open(pszUser);
  if (rc != 0) return rc;
  if (!json_object_is_type(list.root.get(), json_type_object)) {
    CIR_LOG("%s is not a JSON object\n", list.strPath.c_str());
    return -22;
  }
  json_object* pList = list.Users();
  if (pList == nullptr) {
    // A "user" member of another type is someone's data: leave the file.
    if (json_object_object_get_ex(list.root.get(), "user", nullptr)) {
      CIR_LOG("\"user\" in %s is not a list\n", list.strPath.c_str());
      return -22;
    }
    pList = Json_List_Init();
    Json_Dict_Add_List(list.root.get(), "user", pList);
  }
  if (!ListHolds(pList, pszUser)) Json_List_Add_Str(pList, pszUser);
  return Save_App_Json(list.strPath, list.root.get());
}

int Remove_User(const char* pszUser) {
  EnabledList list;
  const int rc = list.Open(pszUser);
  if (rc != 0) return rc == -12 ? -1 : rc;
  JsonPtr fresh(Json_Dict_Init());
  json_object* pNewList = Json_List_Init();
  Json_Dict_Add_List(fresh.get(), "user", pNewList);
  if (json_object* pList = list.Users()) {
    const int n = Json_List_Size(pList);
    for (int i = 0; i < n; ++i) {
      const char* pszName = Json_Get_String(Json_List_Child(pList, i));
      if (pszName != nullptr && strcmp(pszName, pszUser) != 0) {
        Json_List_Add_Str(pNewList, pszName);
      }
    }
  }
  if (Save_App_Json(list.strPath, fresh.get()) != 0) {
    CIR_LOG("Remove_User: list not rewritten\n");
  }
  return 0;
}

int Stop_Daemon(const char* pszUser, int iTimeoutMs) {
  UserEntry user;
  int rc = Lookup_User(pszUser, &user);
  if (rc != 0) return rc;
  Run_Cron_Script("bin/delcron.sh", user.strName);
  const std::string strDaemon = Daemon_Program();
  const std::vector<std::string> stop = {"-K",         "-q", "-u",
                                         user.strName, "-x", strDaemon};
  std::vector<std::string> test = stop;
  test.push_back("-t");
  do {
    Run_Start_Stop(user, stop, true);
    // Exit status 1 of the test: no matching process is left.
    if (Run_Start_Stop(user, test, false) == 1) return 0;
    CIR_LOG("Stop daemon error.\n");
    struct timespec ts = {0, 100 * 1000 * 1000};
    nanosleep(&ts, nullptr);
    iTimeoutMs -= 100;
  } while (iTimeoutMs > 0);
  return -1;
}

int Start_Daemon(const char* pszUser) {
  UserEntry user;
  int rc = Lookup_User(pszUser, &user);
  if (rc != 0) return rc;
  if (Is_Daemon_Enabled(pszUser)) {
    CIR_LOG("Daemon is running.\n");
    return 0;
  }
  (void)Stop_Daemon(pszUser, 1000);
  const std::vector<std::string> start = {
      "-S",
      "-q",
      "-u",
      user.strName,
      "-b",
      "-x",
      Daemon_Program(),
      "--",
      User_Conf_Path(user.strHome, kDaemonLogName)};
  Run_Cron_Script("bin/addcron.sh", user.strName);
  int status = Run_Start_Stop(user, start, true);
  if (status != 0) {
    CIR_LOG("Start daemon error.\n");
    return -1;
  }
  return 0;
}

namespace {

// Takes the enabled-user list's lock and reads it; calls fn for each valid
// name while the lock is held. 0, -37 or -17.
int For_Each_Enabled_User(const std::function<void(const char*)>& fn) {
  std::string strPath = Enabled_List_Path();
  PlatformLock lock;
  if (lock.Take(strPath.c_str()) != 0) return -37;
  JsonPtr root(Json_From_File(strPath.c_str()));
  json_object* pList = nullptr;
  if (!root || !json_object_is_type(root.get(), json_type_object) ||
      Json_Dict_Find_List(root.get(), "user", &pList) != 0) {
    return -17;
  }
  int n = Json_List_Size(pList);
  for (int i = 0; i < n; ++i) {
    const char* pszName = Json_Get_String(Json_List_Child(pList, i));
    if (!Is_Valid_User_Name(pszName)) {
      CIR_LOG("Skip bad entry %d of the user list\n", i);
      continue;
    }
    fn(pszName);
  }
  return 0;
}

}  // namespace

int List_Enabled_Users(std::vector<std::string>* pUsers) {
  if (pUsers == nullptr) return -22;
  pUsers->clear();
  return For_Each_Enabled_User(
      [pUsers](const char* pszName) { pUsers->push_back(pszName); });
}

int Start_All() {
  return For_Each_Enabled_User([](const char* pszName) {
    bool bLogin = false;
    if (Check_Login(pszName, &bLogin) != 0 || !bLogin) return;
    char* pszHome = nullptr;
    if (Get_Home_By_User(pszName, &pszHome) != 0) return;
    free(pszHome);
    if (Is_Daemon_Enabled(pszName)) return;
    (void)Start_Daemon(pszName);
  });
}

int Stop_All() {
  return For_Each_Enabled_User([](const char* pszName) {
    int pid = 0;
    if (Is_Daemon_Enabled(pszName, &pid)) kill(pid, SIGTERM);
    (void)Stop_Daemon(pszName, 5000);
  });
}

int RegisterShareFolder(const char* pszUser, const char* pszPath) {
  if (pszUser == nullptr || !Is_Valid_User_Name(pszUser)) {
    CIR_LOG("EINVAL\n");
    return -22;
  }
  std::string strPath = Share_Registry_Path();
  PlatformLock lock;
  int rc = lock.Take(strPath.c_str());
  if (rc != 0) {
    CIR_LOG("Get_File_Lock %d\n", rc);
    CIR_LOG("Get_File_Lock getuid %d\n", static_cast<int>(geteuid()));
    return -37;
  }
  JsonPtr root(Json_From_File(strPath.c_str()));
  if (!root || !json_object_is_type(root.get(), json_type_object)) {
    root.reset(Json_Dict_Init());
  }
  if (pszPath != nullptr) {
    char szShare[4096] = {0};
    rc = Get_Share_Name_From_Path(0, pszPath, sizeof(szShare), szShare);
    if (rc < 0) {
      CIR_LOG("Get_Share_Name_From_Path error %s\n", pszPath);
      return rc;
    }
    CIR_LOG("Get_Share_Name_From_Path  %s\n", szShare);
    const char* pszOld = nullptr;
    if (Json_Dict_Find_Str(root.get(), pszUser, &pszOld) == 0 &&
        strcmp(pszOld, szShare) == 0) {
      return 0;
    }
    // json-c replaces an existing key in place, keeping the order.
    json_object_object_add(root.get(), pszUser, json_object_new_string(szShare));
  } else {
    json_object_object_del(root.get(), pszUser);
  }

  std::vector<std::string> shares = {"Home"};
  json_object_object_foreach(root.get(), key, val) {
    (void)key;
    const char* pszShare = Json_Get_String(val);
    if (pszShare != nullptr) shares.push_back(pszShare);
  }
  std::vector<const char*> names;
  for (const auto& s : shares) names.push_back(s.c_str());
  rc = Set_Share_Register(kAppShareName, static_cast<int>(names.size()),
                          names.data());
  if (rc != 0) {
    CIR_LOG("Set_Share_Register\n");
    return rc;
  }

  Make_Etc_Dir();
  std::string strReal;
  rc = Resolve_Update_Path(strPath.c_str(), &strReal);
  if (rc != 0) {
    CIR_LOG("Resolve_Update_Path\n");
    return rc;
  }
  const char* pszText = Json_To_String(root.get());
  rc = WriteFileAtomic(strReal, std::string(pszText ? pszText : "{}") + "\n", 0644);
  if (rc != 0) {
    CIR_LOG("Write %s error: %s\n", strReal.c_str(), strerror(-rc));
    return rc;
  }
  return 0;
}

int Become_User(const char* pszUser) {
  UserEntry user;
  int rc = Lookup_User(pszUser, &user);
  if (rc != 0) return rc;
  if (geteuid() != 0) return geteuid() == user.uid ? 0 : -EPERM;
  rc = Switch_Identity(user);
  if (rc != 0) return rc;
  setenv("HOME", user.strHome.c_str(), 1);
  setenv("USER", user.strName.c_str(), 1);
  setenv("LOGNAME", user.strName.c_str(), 1);
  return 0;
}

int Run_As_User(const char* pszUser, const std::function<int()>& fn) {
  UserEntry user;
  int rc = Lookup_User(pszUser, &user);
  if (rc != 0) return rc;
  return As_User(user, fn);
}

// ---------------------------------------------------------------------------
// Login, settings, status

namespace {

// The account record's text for a sign-in.
std::string Account_Text(const DriveLogin& login) {
  JsonPtr json(Json_Dict_Init());
  Json_Dict_Add_Str(json.get(), "id", login.strAccountId.c_str());
  Json_Dict_Add_Str(json.get(), "name", login.strAccountName.c_str());
  const char* psz = Json_To_String(json.get());
  return std::string(psz ? psz : "{}") + "\n";
}

// A string member of a JSON object, empty when missing.
std::string Member_Text(json_object* pJson, const char* pszKey) {
  const char* psz = nullptr;
  if (pJson == nullptr || Json_Dict_Find_Str(pJson, pszKey, &psz) != 0 ||
      psz == nullptr) {
    return "";
  }
  return psz;
}

// Writes the sign-in's token file and account record; runs as the user.
int Write_Login_Files(const std::string& strHome, const DriveLogin& login) {
  int r = Make_User_Conf_Dir(strHome);
  if (r != 0) return r;
  r = WriteFileAtomic(User_Conf_Path(strHome, kAuthFileName), login.strAuthText,
                      0600);
  if (r != 0) return r;
  return WriteFileAtomic(User_Conf_Path(strHome, kAccountFileName),
                         Account_Text(login), 0600);
}

}  // namespace

int Run_As_User_Output(const char* pszUser,
                       const std::function<int(std::string*)>& fn,
                       std::string* pOut) {
  if (pOut == nullptr) return -22;
  pOut->clear();
  UserEntry user;
  int rc = Lookup_User(pszUser, &user);
  if (rc != 0) return rc;
  if (geteuid() != 0) {
    if (geteuid() != user.uid) return -EPERM;
    rc = fn(pOut);
    if (rc != 0) pOut->clear();
    return rc;
  }
  constexpr size_t kMaxOutput = 64 * 1024;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -errno;
  // The pipe holds the whole text (the kernel's pipe buffer is 64 KiB), so
  // the child ends before the parent reads.
  rc = As_User(user, [&] {
    close(fds[0]);
    std::string text;
    int r = fn(&text);
    if (r == 0 && text.size() > kMaxOutput) r = -EFBIG;
    if (r == 0) r = WriteAll(fds[1], text.data(), text.size());
    close(fds[1]);
    return r;
  });
  close(fds[1]);
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (text.size() + static_cast<size_t>(n) > kMaxOutput) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (rc == 0) pOut->swap(text);
  return rc;
}

int Exchange_Login_Code(const char* pszCode, DriveLogin* pLogin) {
  if (pszCode == nullptr || pLogin == nullptr) return -22;
  *pLogin = DriveLogin();
  // The exchange writes into a private folder of ours, laid out as a home
  // folder, so that an account object can ask who the tokens belong to.
  // The token never passes through a path the user could redirect.
  char szTmp[] = "/tmp/cirrad-login-XXXXXX";
  if (mkdtemp(szTmp) == nullptr) {
    CIR_LOG("mkdtemp error: %s\n", strerror(errno));
    return -1;
  }
  const std::string strHome = szTmp;
  int rc = Make_User_Conf_Dir(strHome);
  const std::string strStage = User_Conf_Path(strHome, kAuthFileName);
  if (rc == 0) rc = LiveAPI::SetAuthFile(pszCode, strStage.c_str());
  if (rc == 0) {
    int rcRead = ReadSmallFile(strStage, &pLogin->strAuthText);
    if (rcRead != 0) {
      CIR_LOG("read %s error: %s\n", strStage.c_str(), strerror(-rcRead));
      rc = -1;
    }
  }
  if (rc == 0) {
    curl_global_init(CURL_GLOBAL_ALL);
    LiveAPI api;
    api.SetHomePath(strHome.c_str());
    rc = api.GetAccountId(&pLogin->strAccountId, &pLogin->strAccountName);
    if (rc == -61) {
      CIR_LOG("The drive names no account for the new sign-in\n");
      rc = 0;
    } else if (rc != 0) {
      CIR_LOG("Account of the new sign-in not known (%d)\n", rc);
    }
  }
  (void)RemoveTree(strHome);
  if (rc != 0) pLogin->strAuthText.clear();
  return rc;
}

int Store_Login(const char* pszUser, const DriveLogin& login) {
  if (pszUser == nullptr || login.strAuthText.empty()) return -22;
  UserEntry user;
  int rc = Lookup_User(pszUser, &user);
  if (rc != 0) {
    CIR_LOG("Get User Home Path Error\n");
    return rc;
  }
  rc = As_User(user, [&] { return Write_Login_Files(user.strHome, login); });
  if (rc != 0) {
    CIR_LOG("getuser info error\n");
    return -1;
  }
  return 0;
}

int Login(const char* pszUser, const char* pszCode) {
  if (pszUser == nullptr || pszCode == nullptr) return -22;
  UserEntry user;
  int rc = Lookup_User(pszUser, &user);
  if (rc != 0) {
    CIR_LOG("Get User Home Path Error\n");
    return rc;
  }
  DriveLogin login;
  rc = Exchange_Login_Code(pszCode, &login);
  if (rc != 0) return rc;
  return Store_Login(pszUser, login);
}

int Store_Pending_Login(const char* pszUser, const DriveLogin& login,
                        const std::string& strOldName) {
  if (pszUser == nullptr) return -22;
  JsonPtr auth(Json_From_String(login.strAuthText.c_str()));
  if (!auth || !json_object_is_type(auth.get(), json_type_object)) return -22;
  UserEntry user;
  int rc = Lookup_User(pszUser, &user);
  if (rc != 0) return rc;
  JsonPtr json(Json_Dict_Init());
  json_object_object_add(json.get(), "auth", auth.release());
  Json_Dict_Add_Str(json.get(), "id", login.strAccountId.c_str());
  Json_Dict_Add_Str(json.get(), "name", login.strAccountName.c_str());
  Json_Dict_Add_Str(json.get(), "old_name", strOldName.c_str());
  const char* psz = Json_To_String(json.get());
  const std::string text = std::string(psz ? psz : "{}") + "\n";
  const std::string strFile = User_Conf_Path(user.strHome, kPendingLoginFileName);
  return As_User(user, [&] {
    int r = Make_User_Conf_Dir(user.strHome);
    if (r != 0) return r;
    return WriteFileAtomic(strFile, text, 0600);
  });
}

int Read_Login_Accounts(const char* pszUser, LoginAccounts* pOut) {
  if (pOut == nullptr) return -22;
  *pOut = LoginAccounts();
  UserEntry user;
  int rc = Lookup_User(pszUser, &user);
  if (rc != 0) return rc;
  std::string text;
  rc = Run_As_User_Output(
      pszUser,
      [&user](std::string* pText) {
        std::string account, pending;
        if (ReadSmallFile(User_Conf_Path(user.strHome, kAccountFileName),
                          &account) != 0) {
          account = "{}";
        }
        if (ReadSmallFile(User_Conf_Path(user.strHome, kPendingLoginFileName),
                          &pending) != 0) {
          pending = "null";
        }
        *pText = "[" + account + "," + pending + "]";
        return 0;
      },
      &text);
  if (rc != 0) return rc;
  JsonPtr json(Json_From_String(text.c_str()));
  if (!json || !json_object_is_type(json.get(), json_type_array)) return 0;
  json_object* pAccount = json_object_array_get_idx(json.get(), 0);
  json_object* pPending = json_object_array_get_idx(json.get(), 1);
  if (json_object_is_type(pAccount, json_type_object)) {
    pOut->strAccountId = Member_Text(pAccount, "id");
    pOut->strAccountName = Member_Text(pAccount, "name");
  }
  json_object* pAuth = nullptr;
  if (json_object_is_type(pPending, json_type_object) &&
      json_object_object_get_ex(pPending, "auth", &pAuth) &&
      json_object_is_type(pAuth, json_type_object)) {
    pOut->bPending = true;
    pOut->strPendingName = Member_Text(pPending, "name");
    pOut->strOldName = Member_Text(pPending, "old_name");
  }
  return 0;
}

int Use_Pending_Login(const char* pszUser) {
  UserEntry user;
  int rc = Lookup_User(pszUser, &user);
  if (rc != 0) return rc;
  const std::string strFile = User_Conf_Path(user.strHome, kPendingLoginFileName);
  return As_User(user, [&] {
    std::string text;
    int r = ReadSmallFile(strFile, &text);
    if (r == -ENOENT) return -ENOENT;
    if (r != 0) return r;
    JsonPtr json(Json_From_String(text.c_str()));
    json_object* pAuth = nullptr;
    if (!json || !json_object_is_type(json.get(), json_type_object) ||
        !json_object_object_get_ex(json.get(), "auth", &pAuth) ||
        !json_object_is_type(pAuth, json_type_object)) {
      return -EINVAL;
    }
    DriveLogin login;
    const char* pszAuth = Json_To_String(pAuth);
    login.strAuthText = std::string(pszAuth ? pszAuth : "{}") + "\n";
    login.strAccountId = Member_Text(json.get(), "id");
    login.strAccountName = Member_Text(json.get(), "name");
    r = Write_Login_Files(user.strHome, login);
    if (r != 0) return r;
    return unlink(strFile.c_str()) == 0 ? 0 : -errno;
  });
}

int Drop_Pending_Login(const char* pszUser) {
  UserEntry user;
  int rc = Lookup_User(pszUser, &user);
  if (rc != 0) return rc;
  const std::string strFile = User_Conf_Path(user.strHome, kPendingLoginFileName);
  return As_User(user, [&strFile] {
    return unlink(strFile.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR
               ? 0
               : -errno;
  });
}

int Query_User_Info(const char* pszHome, json_object** ppInfo) {
  if (ppInfo == nullptr) return -22;
  *ppInfo = nullptr;
  LiveAPI api;
  return api.CGI_UserInfo(ppInfo, pszHome);
}

int Check_Login(const char* pszUser, bool* pbLogin) {
  if (pbLogin != nullptr) *pbLogin = false;
  if (pszUser == nullptr) return -1;
  if (pbLogin == nullptr) return -22;
  UserEntry user;
  int rc = Lookup_User(pszUser, &user);
  if (rc != 0) return rc;
  std::string flag;
  rc = As_User_Text(
      user,
      [&user, pszUser](std::string* pFlag) {
        std::string text;
        int r = ReadSmallFile(User_Conf_Path(user.strHome, kAuthFileName), &text);
        if (r == -ENOENT || r == -ENOTDIR) return 0;
        if (r != 0) {
          CIR_LOG("read auth.json of %s: %s\n", pszUser, strerror(-r));
          return 0;
        }
        JsonPtr json(Json_From_String(text.c_str()));
        const char* pszToken = nullptr;
        if (json && json_object_is_type(json.get(), json_type_object) &&
            Json_Dict_Find_Str(json.get(), "refresh_token", &pszToken) == 0 &&
            pszToken != nullptr && pszToken[0] != '\0') {
          *pFlag = "1";
        }
        return 0;
      },
      &flag);
  if (rc != 0) {
    CIR_LOG("login of %s not read: %d\n", pszUser, rc);
    return 0;
  }
  *pbLogin = flag == "1";
  return 0;
}

int Ask_Drive_Sign_In(const char* pszUser, DriveVerdict* pVerdict) {
  if (pVerdict == nullptr) return -22;
  *pVerdict = DriveVerdict::Unknown;
  UserEntry user;
  int rc = Lookup_User(pszUser, &user);
  if (rc != 0) return rc;
  // The child's result carries the verdict: 0 accepted, -EKEYREVOKED
  // refused, -EHOSTUNREACH no telling, -126 no sign-in.
  rc = As_User(user, [&user] {
    LiveAPI api;
    api.SetHomePath(user.strHome.c_str());
    if (!api.IsInit()) return -126;
    json_object* pRaw = nullptr;
    RestAnswer answer;
    int r = api.GetJson(Api_Base_Url() + "/v1/disk/", &pRaw, &answer);
    json_object_put(pRaw);
    if (r == -126) return -126;
    if (answer.bHaveStatus && answer.iStatus == 401) return -EKEYREVOKED;
    if (answer.bHaveStatus && answer.iStatus >= 200 && answer.iStatus < 300)
      return 0;
    return -EHOSTUNREACH;
  });
  if (rc == -126) return -2;
  if (rc == -EKEYREVOKED) {
    *pVerdict = DriveVerdict::Refused;
  } else if (rc == 0) {
    *pVerdict = DriveVerdict::Accepted;
  } else if (rc != -EHOSTUNREACH) {
    return rc;
  }
  return 0;
}

int Set_Pause(const char* pszUser, int64_t tUntil) {
  UserEntry user;
  int rc = Lookup_User(pszUser, &user);
  if (rc != 0) return rc;
  const std::string strHome = user.strHome;
  return As_User(user, [&strHome, tUntil] {
    int r = Make_User_Conf_Dir(strHome);
    if (r != 0) return r;
    return WriteFileAtomic(User_Conf_Path(strHome, kPauseFileName),
                           Pause_File_Text(tUntil), 0600);
  });
}

int Clear_Pause(const char* pszUser) {
  UserEntry user;
  int rc = Lookup_User(pszUser, &user);
  if (rc != 0) return rc;
  const std::string strFile = User_Conf_Path(user.strHome, kPauseFileName);
  return As_User(user, [&strFile] {
    return unlink(strFile.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR
               ? 0
               : -errno;
  });
}

int Read_Pause(const char* pszUser, bool* pbPaused, int64_t* ptUntil) {
  if (pbPaused == nullptr || ptUntil == nullptr) return -22;
  *pbPaused = false;
  *ptUntil = 0;
  std::string text;
  int rc = Run_As_User_Output(
      pszUser,
      [pszUser](std::string* pOut) {
        UserEntry user;
        int r = Lookup_User(pszUser, &user);
        if (r != 0) return r;
        int64_t tUntil = 0;
        r = Read_Pause_File(User_Conf_Path(user.strHome, kPauseFileName), &tUntil);
        if (r == -ENOENT || r == -ENOTDIR) return 0;
        if (r != 0) return r;
        if (Pause_Holds(tUntil, static_cast<int64_t>(time(nullptr)))) {
          *pOut = std::to_string(tUntil);
        }
        return 0;
      },
      &text);
  if (rc != 0 || text.empty()) return rc;
  *pbPaused = true;
  *ptUntil = strtoll(text.c_str(), nullptr, 10);
  return 0;
}

int Request_Check_Now(const char* pszUser) {
  UserEntry user;
  int rc = Lookup_User(pszUser, &user);
  if (rc != 0) return rc;
  const std::string strHome = user.strHome;
  return As_User(user, [&strHome] {
    int r = Make_User_Conf_Dir(strHome);
    if (r != 0) return r;
    return WriteFileAtomic(User_Conf_Path(strHome, kCheckNowFileName), "", 0600);
  });
}

int Logout(const char* pszUser) {
  if (pszUser == nullptr) {
    CIR_LOG("pszUser is NULL\n");
    return -22;
  }
  UserEntry user;
  int rc = Lookup_User(pszUser, &user);
  if (rc != 0) {
    CIR_LOG("Get_Home_By_User error\n");
    return rc;
  }
  std::string strDir = User_Conf_Dir(user.strHome);
  strDir.pop_back();  // the folder itself, not a path through it
  rc = As_User(user, [&strDir] { return RemoveTree(strDir); });
  CIR_LOG("Remote Conf folder\n");
  (void)RegisterShareFolder(pszUser, nullptr);
  return rc;
}

int SaveConf(Cirrad_Setting* pSetting, const char* pszUser, const char* pszHome) {
  UserEntry user;
  int rc = Lookup_User(pszUser, &user);
  if (rc != 0) return rc;
  if (pszHome == nullptr) pszHome = user.strHome.c_str();

  std::unique_ptr<Cirrad_Setting> defaults;
  if (pSetting == nullptr) {
    defaults.reset(new Cirrad_Setting());
    (void)defaults->SetDefault(pszUser, pszHome);
    pSetting = defaults.get();
  }
  char szLock[255];
  int n = snprintf(szLock, sizeof(szLock), "%s-%s", pszUser, kSettingLockSuffix);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(szLock)) return -22;
  PlatformLock lock;
  if (lock.Take(szLock) != 0) {
    CIR_LOG("Get lock timeout\n");
    return -37;
  }
  json_object* pJson = nullptr;
  if (pSetting->GetJson(&pJson) != 0 || pJson == nullptr) {
    CIR_LOG("Get Json error\n");
    return -37;
  }
  JsonPtr json(pJson);
  const char* pszText =
      json_object_to_json_string_ext(pJson, JSON_C_TO_STRING_PRETTY);
  std::string text = std::string(pszText ? pszText : "{}") + "\n";
  std::string strHome = pszHome;
  std::string strFile = User_Conf_Path(strHome, kSettingFileName);
  rc = As_User(user, [&] {
    int r = Make_User_Conf_Dir(strHome);
    if (r != 0) return r;
    return WriteFileAtomic(strFile, text, 0644);
  });
  if (rc != 0) CIR_LOG("Save Json error %s\n", strerror(-rc));
  return rc;
}

int Confirm_Daemon(const char* pszUser, int64_t iDeleteCount) {
  UserEntry user;
  int rc = Lookup_User(pszUser, &user);
  if (rc != 0) return rc;
  const std::string what =
      iDeleteCount < 0 ? std::string(kConfirmAll) : DeleteConfirmation(iDeleteCount);
  const std::string strConf = User_Conf_Dir(user.strHome);
  rc = As_User(
      user, [&strConf, &what] { return WriteConfirmFile(strConf.c_str(), what); });
  if (rc != 0) CIR_LOG("Confirmation for %s not written: %d\n", pszUser, rc);
  return rc;
}

bool Find_Deletion_Hold(const char* pszBoard, int64_t* piCount, bool* pbOnDrive) {
  if (pszBoard == nullptr) return false;
  const char* p = strstr(pszBoard, kDeletionsPausedText);
  if (p == nullptr) return false;
  p += strlen(kDeletionsPausedText);
  int64_t n = 0;
  int digits = 0;
  while (*p >= '0' && *p <= '9' && digits < 18) {
    n = n * 10 + (*p - '0');
    ++p;
    ++digits;
  }
  if (digits == 0) return false;
  const char* pszEnd = strstr(p, " synchronised files would be deleted on the ");
  if (pszEnd == nullptr) return false;
  pszEnd += strlen(" synchronised files would be deleted on the ");
  const bool bDrive = strncmp(pszEnd, "drive", 5) == 0;
  if (!bDrive && strncmp(pszEnd, "NAS", 3) != 0) return false;
  if (piCount != nullptr) *piCount = n;
  if (pbOnDrive != nullptr) *pbOnDrive = bDrive;
  return true;
}

namespace {

// Cuts a board that filled the read buffer after its last whole row and
// closes the table, so the caller still gets well-formed HTML.
std::string Trim_Long_Board(const std::string& board) {
  size_t pos = board.rfind("</tr>");
  if (pos != std::string::npos) return board.substr(0, pos + 5) + "</table>";
  // No whole row: cut before a partial UTF-8 sequence.
  size_t end = board.size();
  while (end > 0 && (static_cast<unsigned char>(board[end - 1]) & 0xC0) == 0x80) {
    --end;
  }
  if (end > 0 && (static_cast<unsigned char>(board[end - 1]) & 0x80)) --end;
  return board.substr(0, end);
}

int64_t Now_Ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

namespace {

// Connects to the socket pszName in the user's configuration folder
// (non-blocking: a daemon whose backlog is full answers EAGAIN instead of
// keeping us waiting) and checks that the user's own process serves it.
// 0 and the descriptor in *pFd; 1 when no socket could be made; a negated
// errno (-EACCES for a socket served by another user). Runs as the user.
int Connect_User_Socket(const UserEntry& user, const char* pszName, int* pFd) {
  *pFd = -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    CIR_LOG("create socket error :%s\n", strerror(errno));
    return 1;
  }
  FdCloser holder(fd);
  struct sockaddr_un addr;
  socklen_t addrLen = 0;
  int rc =
      UnixSocketPathAddress(User_Conf_Path(user.strHome, pszName), &addr, &addrLen);
  if (rc != 0) {
    CIR_LOG("connect error :%s\n", strerror(-rc));
    return rc;
  }
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), addrLen) != 0) {
    int err = errno;
    CIR_LOG("connect error :%s\n", strerror(err));
    return -err;
  }
  // Only the user's own daemon may answer for the user.
  struct ucred cred;
  socklen_t credLen = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) != 0 ||
      cred.uid != user.uid) {
    CIR_LOG("status socket of %s is not served by the user\n", user.strName.c_str());
    return -EACCES;
  }
  holder.fd = -1;
  *pFd = fd;
  return 0;
}

// Reads from fd until the end of the stream, iMax bytes or kStatusWaitMs:
// the bytes in *pOut, whether the stream ended in *pbEnd. 0, or the errno
// that stopped the reading (ETIMEDOUT when the time ran out).
int Read_Until_End(int fd, size_t iMax, std::string* pOut, bool* pbEnd) {
  pOut->clear();
  *pbEnd = false;
  char buf[4096];
  const int64_t deadline = Now_Ms() + kStatusWaitMs;
  while (pOut->size() < iMax) {
    int64_t left = deadline - Now_Ms();
    if (left <= 0) return ETIMEDOUT;
    struct pollfd pfd = {fd, POLLIN, 0};
    int pr = poll(&pfd, 1, static_cast<int>(left));
    if (pr < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (pr == 0) continue;
    const size_t want = std::min(sizeof(buf), iMax - pOut->size());
    ssize_t n = read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return errno;
    }
    if (n == 0) {
      *pbEnd = true;
      return 0;
    }
    pOut->append(buf, static_cast<size_t>(n));
  }
  return 0;
}

// Reads the board of the user's daemon from its status socket. 0 and the
// board (empty when no socket could be made), or a negated errno. Runs as
// the user.
int Read_Board(const UserEntry& user, std::string* pBoard) {
  int fd = -1;
  int rc = Connect_User_Socket(user, kStatusSocketName, &fd);
  if (rc != 0) return rc > 0 ? 0 : rc;
  FdCloser holder(fd);
  std::string board;
  bool bEnd = false;
  const int err = Read_Until_End(fd, kStatusBufSize - 1, &board, &bEnd);
  if (board.empty()) {
    CIR_LOG("read error :%s\n", strerror(err));
    return err != 0 ? -err : -1;
  }
  if (!bEnd && err == 0) {
    // The buffer is full: a board of exactly this length ends right here.
    struct pollfd pfd = {fd, POLLIN, 0};
    char c;
    bEnd = poll(&pfd, 1, 100) > 0 && recv(fd, &c, 1, MSG_PEEK) == 0;
  }
  if (!bEnd) {
    CIR_LOG("status board cut at %zu bytes\n", board.size());
    board = Trim_Long_Board(board);
  }
  CIR_LOG("status:%s\n", board.c_str());
  *pBoard = std::move(board);
  return 0;
}

// Asks the user's daemon one request on its query socket: the request line
// written, the whole answer read. 0 and the answer; -ENOTCONN when no
// socket could be made; -EMSGSIZE for an answer longer than kQueryAnswerMax;
// a negated errno. Runs as the user.
int Ask_Query_Socket(const UserEntry& user, const std::string& strRequest,
                     std::string* pAnswer) {
  int fd = -1;
  int rc = Connect_User_Socket(user, kQuerySocketName, &fd);
  if (rc != 0) return rc > 0 ? -ENOTCONN : rc;
  FdCloser holder(fd);
  const std::string line = strRequest + "\n";
  // The daemon reads before it writes, and a line is far below a socket's
  // buffer: one send goes through at once or not at all.
  if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(line.size())) {
    return errno != 0 ? -errno : -EIO;
  }
  std::string answer;
  bool bEnd = false;
  const int err = Read_Until_End(fd, kQueryAnswerMax, &answer, &bEnd);
  if (err != 0) return -err;
  if (!bEnd) return -EMSGSIZE;
  if (answer.empty()) return -ECONNRESET;
  *pAnswer = std::move(answer);
  return 0;
}

}  // namespace

int GetStatus(const char* pszUser, char** ppszStatus) {
  if (ppszStatus == nullptr) return -22;
  *ppszStatus = nullptr;
  if (pszUser != nullptr && !Is_Valid_User_Name(pszUser)) return -22;
  UserEntry user;
  if (Lookup_User(pszUser, &user) != 0) {
    CIR_LOG("Get Home Path error \n");
    return 0;
  }
  // The socket lies in the user's home: it is reached as the user, so a
  // link planted at its name leads nowhere the user could not go.
  std::string board;
  int rc = As_User_Text(
      user, [&user](std::string* pText) { return Read_Board(user, pText); }, &board);
  if (rc != 0) return rc;
  if (board.empty()) return 0;
  char* pszText = strdup(board.c_str());
  if (pszText == nullptr) return -ENOMEM;
  *ppszStatus = pszText;
  return 0;
}

int Query_Daemon(const char* pszUser, const std::string& strRequest,
                 std::string* pAnswer) {
  if (pAnswer == nullptr) return -22;
  pAnswer->clear();
  if (strRequest.empty() || strRequest.size() > kQueryRequestMax ||
      strRequest.find_first_of("\r\n") != std::string::npos) {
    return -22;
  }
  UserEntry user;
  int rc = Lookup_User(pszUser, &user);
  if (rc != 0) return rc;
  // As GetStatus: the socket in the home folder is reached as the user.
  return As_User_Text(
      user,
      [&user, &strRequest](std::string* pText) {
        return Ask_Query_Socket(user, strRequest, pText);
      },
      pAnswer);
}
