// The daemon's spine: set-up, start-up sequence, settings watcher, control
// loop and end.
//
// Threads and what they share:
// - main: start-up, then the control loop; owns the settings object it
//   loaded and the three managers (created before the updaters start,
//   deleted only after they were stopped and joined).
// - signal thread: SIGTERM/SIGINT are blocked everywhere (the mask is set in
//   Init before any thread exists) and taken here with sigwait, outside of
//   signal context. It closes the file tables under their lock, so an open
//   transaction finishes first (waiting at most 3 s), and ends the process
//   with status 0. Transfers still running are cut off;
//   their partial files live only in the staging folder.
// - Status_Repeater (board), Status_Query_Server (the page's answers,
//   status_query.h; the journal it reads is opened before it starts and
//   closed after it was joined), Config_Mointer (bandwidth caps through the
//   limiters, which lock themselves), the two index updaters, the pools.
// SIGSEGV and SIGPIPE have plain handlers that only write(2) and _exit(2).
#include "daemon_main.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <json-c/json.h>

#include "activity.h"
#include "change_record.h"
#include "cir_api.h"
#include "cirrad_api.h"
#include "cirrad_log.h"
#include "cirrad_setting.h"
#include "cirrad_thread.h"
#include "daemon_index.h"
#include "file_io.h"
#include "file_rules.h"
#include "filetable.h"
#include "journal.h"
#include "localfsm.h"
#include "nas_platform.h"
#include "path_backoff.h"
#include "path_rules.h"
#include "status_board.h"
#include "status_query.h"
#include "sync_engine.h"
#include "sync_guard.h"
#include "user_paths.h"

int g_iLockFD = -1;
char pszSqlitePath[4096] = "";
LiveAPI* g_pLiveAPI = nullptr;

namespace {

// The board row shown while the synchronised folder is missing.
const char kFolderMissingRow[] =
    "<td style=\"width:15px\"><abbr title=\"ERROR\"><b>\xE2\x9C\x96</b></abbr>"
    "</td><td style=\"width:175px \"><pre>Local Sync Folder Does not Exist. "
    "<abbr title=\"Please move back sync folder or relogin.\"><b>(?)</b>"
    "</abbr></pre></td>";

std::atomic<bool> g_bStopWatcher{false};
// Offset of local time from UTC, taken at set-up, for the signal-safe log.
long g_lUtcOffset = 0;

void SleepMs(int ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Log line in the usual format, built without stdio or locks: usable inside
// a signal handler.
void SignalLog(const char* pszMsg, int iSig) {
  char buf[160];
  size_t n = 0;
  auto put = [&](const char* s) {
    while (*s != '\0' && n + 1 < sizeof(buf)) buf[n++] = *s++;
  };
  auto put2 = [&](long v) {
    if (n + 2 < sizeof(buf)) {
      buf[n++] = static_cast<char>('0' + (v / 10) % 10);
      buf[n++] = static_cast<char>('0' + v % 10);
    }
  };
  long t = static_cast<long>((time(nullptr) + g_lUtcOffset) % 86400);
  if (t < 0) t += 86400;
  put("[daemon_main.cc:   0]-[");
  put2(t / 3600);
  put(":");
  put2((t / 60) % 60);
  put(":");
  put2(t % 60);
  put("]->\t");
  put(pszMsg);
  put2(iSig);
  put("\n");
  ssize_t w = write(2, buf, n);
  (void)w;
}

void handle_sigpipe(int iSig) {
  // The failed write reports its own error; nothing else to do.
  SignalLog("Handle SIGPIPE Signal ", iSig);
}

void handle_sigsegv(int iSig) {
  SignalLog("Daemon stop by SIGSEGV ", iSig);
  _exit(-127 - iSig);
}

void* SignalWaiter(void* /*pArg*/) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  for (;;) {
    int iSig = 0;
    if (sigwait(&set, &iSig) != 0) continue;
    if (iSig == SIGTERM) {
      CIR_LOG("Daemon stop by User %d\n", iSig);
    } else {
      CIR_LOG("Daemon stop by user %d\n", iSig);
    }
    // Close the tables once no transaction is open. A thread that keeps the
    // lock longer (a walk pausing after a failure) is not waited for:
    // SQLite's journal undoes an unfinished transaction at the next open.
    struct timespec deadline;
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 3;
    if (pthread_mutex_timedlock(FileTableLock(), &deadline) == 0) {
      (void)DeinitFilesTables();
      pthread_mutex_unlock(FileTableLock());
    }
    if (g_iLockFD > 0) flock(g_iLockFD, LOCK_UN);
    fflush(stderr);
    _exit(0);
  }
  return nullptr;
}

// "$HOME/.cirrad/<name>" into buf ("$HOME/.cirrad/" for an empty name);
// false when HOME is unset or the path is too long.
bool ConfPath(char* pszBuf, size_t iSize, const char* pszName) {
  const char* pszHome = getenv("HOME");
  if (pszHome == nullptr || pszHome[0] == '\0') return false;
  int n = snprintf(pszBuf, iSize, "%s", User_Conf_Path(pszHome, pszName).c_str());
  return n > 0 && static_cast<size_t>(n) < iSize;
}

// The configured synchronised folder of a settings file that is complete and
// current and fails to load only because that folder is absent (its
// physical path cannot be worked out). Empty for any other file. Such a
// file is kept: the daemon waits for the folder instead of replacing the
// user's settings with the defaults.
std::string AbsentRootOfSettings(const char* pszSetting) {
  json_object* pJson = Json_From_File(pszSetting);
  if (pJson == nullptr) return "";
  std::string root;
  const char* pszRoot = nullptr;
  int64_t iVersion = 0;
  if (json_object_is_type(pJson, json_type_object) &&
      Json_Dict_Find_Str(pJson, "local_root", &pszRoot) == 0 && pszRoot != nullptr &&
      pszRoot[0] == '/' && Json_Dict_Find_Int64(pJson, "version", &iVersion) == 0 &&
      iVersion >= kSettingVersion && access(pszRoot, F_OK) != 0) {
    root = pszRoot;
    // Everything else must load: try it with a folder that exists.
    json_object_object_add(pJson, "local_root", json_object_new_string("/"));
    Cirrad_Setting probe;
    if (probe.SetJson(pJson) != 0) root.clear();
  }
  Json_Free(pJson);
  return root;
}

// Shows the missing-folder row until pszRoot exists, then removes it.
void WaitForFolder(const char* pszRoot) {
  int iFolderSlot = -1;
  while (access(pszRoot, F_OK) != 0) {
    g_StatusM.Add(&iFolderSlot, StatusManagement::Mid, "%s", kFolderMissingRow);
    sleep(1);
  }
  g_StatusM.Remove(&iFolderSlot);
}

void ApplyBandwidth(const Cirrad_Setting& setting) {
  LiveAPI::SetUploadBandwidth(setting.GetUploadLimit() * 1024.0);
  LiveAPI::SetDownloadBandwidth(setting.GetDownloadLimit() * 1024.0);
  CIR_LOG("Set Max Upload Bandwidth %dKByte/s\n", setting.GetUploadLimit());
  CIR_LOG("Set Max Download Bandwidth %dKByte/s\n", setting.GetDownloadLimit());
}

// Everything the daemon started that the end has to take down.
struct DaemonRun {
  pthread_t tStatus{};
  bool bStatus = false;
  pthread_t tQuery{};
  bool bQuery = false;
  pthread_t tConfig{};
  bool bConfig = false;
  pthread_t tLocal{};
  bool bLocal = false;
  pthread_t tRemote{};
  bool bRemote = false;
  int iLoopSlot = -1;
  int iStagingSlot = -1;  // the row telling where downloads are staged
};

// Orderly end: stops and joins the threads that use the managers, closes
// the tables and releases everything. Returns iStatus.
int End(DaemonRun& run, int iStatus) {
  if (run.bLocal || run.bRemote) StopIndexUpdaters();
  if (run.bLocal) pthread_join(run.tLocal, nullptr);
  if (run.bRemote) pthread_join(run.tRemote, nullptr);
  g_Executer.JoinAll();
  TransferExecuter.JoinAll();
  (void)DeinitFilesTables();
  if (run.bConfig) {
    StopConfigMointer();
    pthread_join(run.tConfig, nullptr);
  }
  Kill_Crypto_Locks();
  if (g_iLockFD > 0) {
    flock(g_iLockFD, LOCK_UN);
    close(g_iLockFD);
    g_iLockFD = -1;
  }
  delete g_pLocalFSM;
  g_pLocalFSM = nullptr;
  delete g_pRemoteFSM;
  g_pRemoteFSM = nullptr;
  delete g_pLiveAPI;
  g_pLiveAPI = nullptr;
  g_StatusM.Remove(&run.iLoopSlot);
  if (run.bStatus) {
    Status_Stop();
    pthread_join(run.tStatus, nullptr);
  }
  if (run.bQuery) {
    Status_Query_Stop();
    pthread_join(run.tQuery, nullptr);
  }
  g_Journal.Close();
  return iStatus;
}

// The control loop: waits for work, spaces cycles while an index is still
// being built, and runs the passes. Returns when the account lost its login.
//
// Waiting: the loop sleeps on FlagWakes() until a thread stores one of the
// flags (a local event applied, a remote merge, a task that changed
// something) or a held-back path's retry falls due; it wakes at least once
// a second to notice a lost login. A cycle that changed nothing therefore
// leaves the loop asleep: tasks that failed do not ask for another cycle,
// their paths wait for their retry (path_backoff.h).
// The user's look for changes now (pause_file.h): a walk of the folder and
// of the whole drive at once. The request is taken (removed) first.
void TakeCheckNow() {
  if (unlink(kCheckNowFileName) != 0) return;
  CIR_LOG("Looking for changes now, as the user asked\n");
  RequestLocalReindex();
  RequestRemoteCheck();
}

// The pause's row on the board while it holds; its end asks for a cycle,
// which goes on where synchronisation stopped. True while paused.
bool ShowPause(int* piSlot) {
  static bool s_bWasPaused = false;
  int64_t tUntil = 0;
  const bool bPaused = SyncPaused(&tUntil);
  if (bPaused) {
    char szUntil[32] = "";
    time_t t = static_cast<time_t>(tUntil);
    struct tm tmUntil;
    if (tUntil > 0 && localtime_r(&t, &tmUntil) != nullptr) {
      (void)strftime(szUntil, sizeof(szUntil), " until %H:%M", &tmUntil);
    }
    if (!s_bWasPaused) CIR_LOG("Synchronisation paused by the user%s\n", szUntil);
    g_StatusM.Add(piSlot, StatusManagement::Top, "Synchronisation paused%s",
                  szUntil);
  } else if (s_bWasPaused) {
    CIR_LOG("Synchronisation resumed\n");
    g_StatusM.Remove(piSlot);
    g_bReSync = true;
  }
  s_bWasPaused = bPaused;
  return bPaused;
}

void ControlLoop(const Cirrad_Setting& setting, int* piSlot) {
  const SyncSwitches sw = SyncSwitchesFrom(setting);
  NoteSyncSwitches(sw.bUpload, sw.bDownload);
  int64_t tLastCycle = 0;
  int iPauseSlot = -1;
  while (g_pLiveAPI->IsInit()) {
    for (;;) {
      const uint64_t seen = FlagWakes().Seen();
      TakeCheckNow();
      if (ShowPause(&iPauseSlot)) {
        // Nothing is started; the indexes go on. Woken once a second to
        // see the pause end.
        g_StatusM.Remove(piSlot);
        ShowHeldPaths();
        FlagWakes().Wait(seen, kIdleWakeMs);
        if (!g_pLiveAPI->IsInit()) return;
        continue;
      }
      // A path whose retry fell due may have left the change record while
      // it was held: the cycle compares every path, as it did before the
      // record (a retry comes after a growing delay, so this stays rare).
      if (TakeDueRetries()) {
        g_bReSync = true;
        RequestFullComparison();
      }
      if (g_bReSync && (bLocalIndexed || bRemoteIndexed)) break;
      g_StatusM.Remove(piSlot);
      ShowHeldPaths();
      int64_t iWaitMs = MsUntilNextRetry();
      if (iWaitMs < 0 || iWaitMs > kIdleWakeMs) iWaitMs = kIdleWakeMs;
      FlagWakes().Wait(seen, iWaitMs < 1 ? 1 : iWaitMs);
      // A login lost while idle also ends the daemon.
      if (!g_pLiveAPI->IsInit()) return;
      // The synchronised folder gone, replaced or back shows at once, and
      // a replaced folder is held back before anything is done with it.
      if (SyncRootStateChanged(setting.GetLocalRoot())) {
        RequestFullComparison();
        g_bReSync = true;
      }
      // An explicit confirmation is taken by a cycle that compares every
      // path.
      if (ConfirmationWaiting()) {
        RequestFullComparison();
        g_bReSync = true;
      }
    }
    int64_t tNow = static_cast<int64_t>(time(nullptr));
    while (tNow - tLastCycle <= kCycleSpacing &&
           !(bLocalIndexed && bRemoteIndexed)) {
      sleep(1);
      tNow = static_cast<int64_t>(time(nullptr));
      CIR_LOG("Sleep @%lld\n", static_cast<long long>(tNow));
    }
    tLastCycle = tNow;
    g_bReIndex = false;
    if (bLocalIndexed && bRemoteIndexed) {
      CIR_LOG("Set g_bReSync false\n");
      g_bReSync = false;
    }
    const bool bBoth = bLocalIndexed && bRemoteIndexed;
    // Verification tasks that were started ask for the next cycle when they
    // end having changed something; asking here as well would run cycle
    // after cycle while they work.
    (void)RunSyncPasses(sw, setting.GetLocalRoot(), piSlot);
    ShowHeldPaths();
    // A full cycle that asked for no other: the first merge after an
    // account change is done.
    if (bBoth && !g_bReSync) EndAccountNotice();
    NoteCycleDone(bBoth && !g_bReSync);
  }
}

}  // namespace

// Steps of Init, in the order it takes them. Each logs its own failure.
namespace {

// The local time's offset from UTC, for the signal handlers' log lines.
void TakeUtcOffset() {
  time_t now = time(nullptr);
  struct tm tmNow;
  if (localtime_r(&now, &tmNow) != nullptr) g_lUtcOffset = tmNow.tm_gmtoff;
}

// Makes the configuration folder (closed to others) the working directory.
// 0 or -1.
int EnterConfFolder() {
  char szConf[4096];
  if (!ConfPath(szConf, sizeof(szConf), "")) {
    CIR_LOG("chdir error \n");
    return -1;
  }
  // The folder holds the tokens, the settings, the file list and the log:
  // only its user (and root) may look inside, also when an older version
  // made it open to everyone.
  if (mkdir(szConf, 0700) != 0 && errno != EEXIST) {
    CIR_LOG("mkdir %s: %s\n", szConf, strerror(errno));
  }
  CIR_LOG("Chdir to %s\n", szConf);
  if (chdir(szConf) != 0) {
    CIR_LOG("chdir error \n");
    return -1;
  }
  if (chmod(".", 0700) != 0) {
    CIR_LOG("chmod %s: %s\n", szConf, strerror(errno));
  }
  return 0;
}

// Opens the single-instance lock and tries to take it for about ten seconds
// (then goes on without it). 0 or -1 when the file cannot be opened.
int TakeInstanceLock() {
  g_iLockFD = open("lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0700);
  if (g_iLockFD < 0) {
    CIR_LOG("Open Lock FD Error: %s\n", strerror(errno));
    return -1;
  }
  for (int i = 0; i < kLockAttempts; ++i) {
    if (flock(g_iLockFD, LOCK_EX | LOCK_NB) == 0) break;
    int e = errno;
    SleepMs(100);
    CIR_LOG("Lock FD Error: %s retry\n", strerror(e));
  }
  return 0;
}

// Writes the defaults over a settings file that cannot be used (one that
// waits only for its absent folder is kept). 0, -1 or the save's result.
int SettleSettingsFile() {
  char szSetting[4096];
  if (!ConfPath(szSetting, sizeof(szSetting), kSettingFileName)) return -1;
  Cirrad_Setting setting;
  if (setting.Load(szSetting) != 0 && AbsentRootOfSettings(szSetting).empty()) {
    (void)setting.SetDefault(getenv("USER"), getenv("HOME"));
    int rc = setting.Save(szSetting);
    if (rc != 0) {
      CIR_LOG("Save default Configure File error\n");
      return rc;
    }
  }
  return 0;
}

// Makes a new log file at pszLogPath (when given) the standard error
// stream. 0 or the negated errno.
int RedirectLog(const char* pszLogPath) {
  if (pszLogPath == nullptr || pszLogPath[0] == '\0') return 0;
  unlink(pszLogPath);
  int fd = open(pszLogPath, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    int e = errno;
    CIR_LOG("Open Log File Error %s: %s\n", pszLogPath, strerror(e));
    return -e;
  }
  if (fd != 2) {
    dup2(fd, 2);
    close(fd);
  }
  return 0;
}

// Writes the process id into the pid file. 0, -1 or the write's result.
int WritePidFile() {
  char szPid[4096];
  if (!ConfPath(szPid, sizeof(szPid), kPidFileName)) return -1;
  CIR_LOG("Pid %s %d\n", szPid, static_cast<int>(getpid()));
  // Replaced as a whole, so a reader never sees an empty pid file.
  int rc = WriteFileAtomic(szPid, std::to_string(getpid()), 0644);
  if (rc != 0) {
    CIR_LOG("open pid file error: %s\n", strerror(-rc));
    return rc;
  }
  return 0;
}

// SIGPIPE and SIGSEGV handlers; SIGINT and SIGTERM blocked in this thread
// (and so in every thread started later) and taken by the signal thread.
// 0 or -1.
int InstallSignalHandling() {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sa.sa_handler = handle_sigpipe;
  sigaction(SIGPIPE, &sa, nullptr);
  sa.sa_flags = 0;
  sa.sa_handler = handle_sigsegv;
  sigaction(SIGSEGV, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  pthread_t tSignal;
  if (pthread_create(&tSignal, nullptr, SignalWaiter, nullptr) != 0) {
    CIR_LOG("signal thread: %s\n", strerror(errno));
    return -1;
  }
  pthread_detach(tSignal);
  return 0;
}

}  // namespace

int Init(const char* pszLogPath) {
  TakeUtcOffset();
  // Working directory: the configuration folder, for the whole run.
  if (EnterConfFolder() != 0) return -1;
  // One daemon per user.
  if (TakeInstanceLock() != 0) return -1;
  // A settings file the daemon can start from.
  int rc = SettleSettingsFile();
  if (rc != 0) return rc;
  // From here on every log line goes to the log file.
  rc = RedirectLog(pszLogPath);
  if (rc != 0) return rc;
  // What the management library reads to find the daemon.
  rc = WritePidFile();
  if (rc != 0) return rc;
  // HTTP and TLS, before any second thread makes a request.
  curl_global_init(CURL_GLOBAL_ALL);
  Init_Crypto_Locks();
  // The file tables' path.
  if (!ConfPath(pszSqlitePath, sizeof(pszSqlitePath), kTableFileName)) return -1;
  // Signals, before any other thread exists.
  return InstallSignalHandling();
}

int GetVolumeID(const char* pszPath) {
  char szReal[PATH_MAX];
  if (pszPath == nullptr || realpath(pszPath, szReal) == nullptr) {
    CIR_LOG("Get realpath error\n");
    return -1;
  }
  std::string rest = szReal;
  const char* pszVolRoot = getenv("CIRRAD_VOLUME_ROOT");
  if (pszVolRoot != nullptr && pszVolRoot[0] != '\0') {
    char szRoot[PATH_MAX];
    if (realpath(pszVolRoot, szRoot) != nullptr) {
      size_t n = strlen(szRoot);
      if (n > 1 && rest.compare(0, n, szRoot) == 0 && rest.size() > n &&
          rest[n] == '/') {
        rest = rest.substr(n);
      }
    }
  }
  const char kPrefix[] = "/volume";
  const size_t iPrefix = sizeof(kPrefix) - 1;
  size_t i = iPrefix;
  long long v = 0;
  if (rest.compare(0, iPrefix, kPrefix) == 0) {
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && v < 1000000) {
      v = v * 10 + (rest[i] - '0');
      ++i;
    }
  }
  if (i == iPrefix || v >= 1000000 || (i < rest.size() && rest[i] != '/')) {
    CIR_LOG("Get volume ID error\n");
    return -1;
  }
  return static_cast<int>(v);
}

void StopConfigMointer() { g_bStopWatcher = true; }

void* Config_Mointer(void* /*pArg*/) {
  char szSetting[4096];
  if (!ConfPath(szSetting, sizeof(szSetting), kSettingFileName)) return nullptr;
  while (!g_bStopWatcher) {
    int fd = inotify_init1(IN_CLOEXEC);
    if (fd < 0) {
      CIR_LOG("Read faile: %s\n", strerror(errno));
      SleepMs(500);
      continue;
    }
    CIR_LOG("Watching %s\n", szSetting);
    bool bRestart = false;
    while (!g_bStopWatcher && !bRestart) {
      int wd = inotify_add_watch(fd, szSetting,
                                 IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF);
      if (wd < 0) {
        CIR_LOG("Add watch fail: %s\n", strerror(errno));
        SleepMs(500);
        continue;
      }
      // Wait for one event, looking at the stop flag twice a second.
      struct pollfd pfd = {fd, POLLIN, 0};
      int pr = 0;
      while (!g_bStopWatcher && (pr = poll(&pfd, 1, 500)) == 0) {
      }
      if (g_bStopWatcher) break;
      struct inotify_event ev;
      ssize_t n = pr > 0 ? read(fd, &ev, sizeof(ev)) : -1;
      if (n != static_cast<ssize_t>(sizeof(ev))) {
        CIR_LOG("Read faile: %s\n", strerror(errno));
        bRestart = true;
        break;
      }
      CIR_LOG("mask %u\n", ev.mask);
      if (ev.mask & IN_MODIFY) CIR_LOG("IN_MODIFY\n");
      if (ev.mask & IN_MOVE_SELF) CIR_LOG("IN_MOVE_SELF\n");
      if (ev.mask & IN_DELETE_SELF) CIR_LOG("IN_DELETE_SELF\n");
      inotify_rm_watch(fd, wd);
      SleepMs(500);
      CIR_LOG("Reload setting\n");
      // Events of the same change that came in meanwhile.
      char drain[4096];
      while (Is_FD_Ready_To_Read(fd, 0) > 0) {
        if (read(fd, drain, sizeof(drain)) <= 0) break;
      }
      Cirrad_Setting setting;
      if (setting.Load(szSetting) != 0) {
        CIR_LOG("Load Setting faile: %s\n", strerror(errno));
      } else {
        ApplyBandwidth(setting);
      }
    }
    close(fd);
  }
  return nullptr;
}

namespace {

// Record in the configuration folder of the private staging folder in use
// when the shared one was refused, so the next start reuses (and empties)
// it instead of leaving a new one behind each time.
constexpr char kPrivateStagingRecord[] = "staging_folder";
// Last resort, inside the configuration folder (which may lie on another
// volume: finished downloads are then copied, not renamed, into place).
constexpr char kConfStagingName[] = "staging";

// "<volume>/.@tmp/cirrad-<user>-": the beginning of every private staging
// folder name of the user on that volume.
std::string PrivateStagingPrefix(int iVolume, const char* pszUser) {
  return Platform_Volume_Path(iVolume) + "/.@tmp/cirrad-" + pszUser + "-";
}

// The recorded private staging folder when it is still one of ours, with
// the name this daemon gives them on this volume; else empty.
std::string RecordedPrivateStaging(int iVolume, const char* pszUser) {
  char szRecord[4096];
  std::string text;
  if (!ConfPath(szRecord, sizeof(szRecord), kPrivateStagingRecord) ||
      ReadSmallFile(szRecord, &text) != 0) {
    return "";
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const std::string prefix = PrivateStagingPrefix(iVolume, pszUser);
  if (text.size() != prefix.size() + 6 ||
      text.compare(0, prefix.size(), prefix) != 0 ||
      text.find('/', prefix.size()) != std::string::npos) {
    return "";
  }
  struct stat st;
  if (lstat(text.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != geteuid()) {
    return "";
  }
  return text;
}

// A new private staging folder under the volume's shared temporary folder:
// a name nobody can guess, made 0700 by mkdtemp, and recorded. Empty when it
// cannot be had.
std::string NewPrivateStaging(int iVolume, const char* pszUser) {
  std::string name = PrivateStagingPrefix(iVolume, pszUser) + "XXXXXX";
  if (name.size() >= 4096 || mkdtemp(&name[0]) == nullptr) {
    CIR_LOG("mkdtemp %s: %s\n", name.c_str(), strerror(errno));
    return "";
  }
  char szRecord[4096];
  if (ConfPath(szRecord, sizeof(szRecord), kPrivateStagingRecord) &&
      WriteFileAtomic(szRecord, name + "\n", 0600) != 0) {
    CIR_LOG("Staging folder %s not recorded\n", name.c_str());
  }
  return name;
}

// Prepares the download staging folder: the volume's shared one
// ("<volume>/.@tmp/<user>/cirrad"). When that is refused (another user made
// it, or it was left by an earlier account of the same name) or cannot be
// used, downloads are staged in a private folder of the user's own instead
// (the recorded one, else a new one), and failing that in the configuration
// folder; the board then says so for as long as the daemon runs. 0, or the
// last attempt's SetTempDir result.
int PrepareStaging(int iVolume, const char* pszUser, int* piSlot) {
  const std::string shared =
      Platform_Volume_Path(iVolume) + "/.@tmp/" + pszUser + "/cirrad";
  const int rcShared = g_pRemoteFSM->SetTempDir(shared.c_str());
  if (rcShared == 0) return 0;
  int rc = rcShared;
  const std::string recorded = RecordedPrivateStaging(iVolume, pszUser);
  if (!recorded.empty()) rc = g_pRemoteFSM->SetTempDir(recorded.c_str());
  if (rc != 0) {
    const std::string fresh = NewPrivateStaging(iVolume, pszUser);
    if (!fresh.empty()) rc = g_pRemoteFSM->SetTempDir(fresh.c_str());
  }
  char szConf[4096];
  if (rc != 0 && ConfPath(szConf, sizeof(szConf), kConfStagingName)) {
    rc = g_pRemoteFSM->SetTempDir(szConf);
  }
  if (rc != 0) return rc;
  const std::string why = rcShared == -EACCES
                              ? " was refused: it is not a private folder of "
                                "yours (another user may have made it, or an "
                                "earlier account of your name left it)"
                              : " could not be used";
  const std::string text = "The shared staging folder " + shared + why +
                           ". Downloads are staged in " +
                           g_pRemoteFSM->GetTempDir() + " instead.";
  CIR_LOG("%s\n", text.c_str());
  g_StatusM.Add(piSlot, StatusManagement::Mid,
                "<td style=\"width:15px\"><abbr title=\"%s\"><b>%s</b></abbr>"
                "</td><td style=\"width:175px \"><pre>%s</pre></td>",
                "INFO", "\u2139", EscapeHtml(text).c_str());
  return 0;
}

// Steps of DaemonMain, in the order it takes them. Each logs its own
// failure.

// The user's records in the configuration folder (confirmations, journal,
// pause) and the failed-upload log removed. The folder's path in szConf.
void OpenUserRecords(char* szConf, size_t iSize) {
  if (ConfPath(szConf, iSize, "")) SetConfirmDir(szConf);
  (void)g_Journal.Open(szConf);
  char szPause[4096] = "";
  if (ConfPath(szPause, sizeof(szPause), kPauseFileName)) SetPauseFilePath(szPause);
  unlink(FailedUploadLogPath().c_str());
}

// The board's and the page's sockets.
void StartBoardThreads(DaemonRun& run) {
  if (pthread_create(&run.tStatus, nullptr, Status_Repeater, nullptr) == 0) {
    run.bStatus = true;
  }
  if (pthread_create(&run.tQuery, nullptr, Status_Query_Server, nullptr) == 0) {
    run.bQuery = true;
  }
}

// Loads the settings and starts the settings watcher; a settings file whose
// folder is absent loads only once the folder is back (its physical path is
// worked out from the folder itself), so that is waited for first. False
// when the settings cannot be loaded.
bool LoadSettings(Cirrad_Setting& setting, const char* pszSetting, DaemonRun& run) {
  const bool bLoaded = setting.Load(pszSetting) == 0;
  const std::string absentRoot =
      bLoaded ? std::string() : AbsentRootOfSettings(pszSetting);
  if (!bLoaded && absentRoot.empty()) {
    CIR_LOG("Load Configure File Error.\n");
    return false;
  }
  g_bStopWatcher = false;
  if (pthread_create(&run.tConfig, nullptr, Config_Mointer, nullptr) == 0) {
    run.bConfig = true;
  }
  if (!bLoaded) {
    CIR_LOG("GetLocalRoot %s\n", absentRoot.c_str());
    WaitForFolder(absentRoot.c_str());
    if (setting.Load(pszSetting) != 0) {
      CIR_LOG("Load Configure File Error.\n");
      return false;
    }
  }
  return true;
}

// The local manager and the account, with the settings' caps and size
// limit.
void CreateLocalAndAccount(const Cirrad_Setting& setting, const char* pszRoot) {
  g_pLocalFSM = new LocalFSM(pszRoot);
  g_pLiveAPI = new LiveAPI();
  ApplyBandwidth(setting);
  const uint64_t iLimitMiB = setting.GetFileSizeLimit();
  g_iFileSizeLimit = iLimitMiB > (static_cast<uint64_t>(INT64_MAX) >> 20)
                         ? INT64_MAX
                         : static_cast<int64_t>(iLimitMiB << 20);
}

// Logs in, trying again after a pause while the service cannot say. False
// when there is no valid login (the board says so).
bool LogIn(DaemonRun& run) {
  for (;;) {
    int rc = g_pLiveAPI->Init();
    if (rc == 0) return true;
    if (rc == -126) {
      CIR_LOG("User isn't Login\n");
      g_StatusM.Add(&run.iLoopSlot, StatusManagement::Top,
                    "Authenticate has expired.");
      sleep(kLoginPause);
      return false;
    }
    sleep(kLoginPause);
  }
}

// Opens and settles the file tables and loads the filters into them. 0 or
// the failing step's result.
int OpenTables(Cirrad_Setting& setting, const char* pszRoot) {
  int rc = InitFilesTables(pszSqlitePath);
  if (rc != 0) {
    CIR_LOG("Init database error\n");
    return rc;
  }
  rc = SettleSyncTable(pszRoot);
  if (rc != 0) {
    CIR_LOG("Settle SyncTable error\n");
    return rc;
  }
  (void)InsertFilter(setting);
  for (const std::string& entry : setting.listExPath) {
    // The page stores the picker's form; the index compares its own.
    std::string path = Excluded_Path_Index_Form(entry);
    if (InsertPathFilter(path.c_str(), "ExtPathFilter") != 0) {
      CIR_LOG("Path filter %s not stored: the folder is not left out\n",
              path.c_str());
    }
    CIR_LOG("Path Filter: %s\n", path.c_str());
  }
  return 0;
}

// The tables and the time map describe one drive account: when another
// account was logged in since, they are emptied and both sides are merged
// as at a first synchronisation. Nothing is compared before that is known:
// asked again after a pause until the drive answers. 0 or negative.
int SettleDriveAccount() {
  for (;;) {
    std::string account;
    int rc = g_pLiveAPI->GetAccountId(&account);
    if (rc == 0 || rc == -61) {
      if (rc == -61) CIR_LOG("The drive names no account: not checked\n");
      rc = SettleAccount(account);
      if (rc < 0) {
        CIR_LOG("Settle account error\n");
        return rc;
      }
      return 0;
    }
    CIR_LOG("Drive account not known yet (%d)\n", rc);
    sleep(kLoginPause);
  }
}

// The download staging folder, the folders never synchronised, and renaming
// into place when staging shares the synchronised folder's device. 0 or the
// staging's result.
int PrepareDownloads(const char* pszRoot, const char* pszUser, const char* pszConf,
                     DaemonRun& run) {
  int iVolume = GetVolumeID(pszRoot);
  if (iVolume < 0) {
    CIR_LOG("Get VolumeID error\n");
    iVolume = 1;
  }
  int rc = PrepareStaging(iVolume, pszUser, &run.iStagingSlot);
  if (rc != 0) {
    CIR_LOG("SetTempDir error\n");
    return rc;
  }
  const std::string& tmpDir = g_pRemoteFSM->GetTempDir();
  CIR_LOG("SetTempDir %s\n", tmpDir.c_str());
  // The configuration folder (tokens, tables, log) and the staging folder
  // are never synchronised, also when the synchronised folder holds them
  // (the home folder chosen, a link or a bind mount to it).
  g_pLocalFSM->SetPrivateFolders({pszConf, g_pRemoteFSM->GetTempDir(),
                                  User_Conf_Dir(std::string("/home/") + pszUser)});
  struct stat stRoot, stTmp;
  if (stat(pszRoot, &stRoot) == 0 && stat(tmpDir.c_str(), &stTmp) == 0 &&
      stRoot.st_dev == stTmp.st_dev) {
    g_pLocalFSM->SetRenameEnable(true);
  }
  return 0;
}

// The two index updaters.
void StartIndexUpdaters(DaemonRun& run) {
  ResumeIndexUpdaters();
  if (pthread_create(&run.tLocal, nullptr, LocalTableUpdater, nullptr) == 0) {
    run.bLocal = true;
  }
  if (pthread_create(&run.tRemote, nullptr, RemoteTableUpdater, nullptr) == 0) {
    run.bRemote = true;
  }
}

}  // namespace

int DaemonMain(int argc, char** argv) {
  DaemonRun run;
  Cirrad_Setting setting;
  g_StatusM.Add(&run.iLoopSlot, StatusManagement::Top, "Initialing...");
  char szSetting[4096] = "";
  char szTimeMap[4096] = "";
  (void)ConfPath(szSetting, sizeof(szSetting), kSettingFileName);
  (void)ConfPath(szTimeMap, sizeof(szTimeMap), kTimeMapName);

  // Process set-up.
  if (Init(argc > 1 ? argv[1] : nullptr) != 0) {
    CIR_LOG("Initialize Error.\n");
    return End(run, 0);
  }
  const char* pszUser = getenv("USER");
  if (!Is_Valid_User_Name(pszUser)) {
    CIR_LOG("USER is not a plain user name\n");
    return End(run, 0);
  }
  char szConf[4096] = "";
  OpenUserRecords(szConf, sizeof(szConf));
  StartBoardThreads(run);
  if (!LoadSettings(setting, szSetting, run)) return End(run, 0);
  // The synchronised folder, waited for while it is missing.
  const char* pszRoot = setting.GetLocalRoot();
  CIR_LOG("GetLocalRoot %s\n", pszRoot);
  WaitForFolder(pszRoot);
  g_StatusM.Add(&run.iLoopSlot, StatusManagement::Top, "Initialing...");

  CreateLocalAndAccount(setting, pszRoot);
  if (!LogIn(run)) return End(run, 0);
  int rc = OpenTables(setting, pszRoot);
  if (rc != 0) return End(run, rc);
  g_pRemoteFSM = new CirApiFSM(g_pLiveAPI, szTimeMap);
  rc = SettleDriveAccount();
  if (rc != 0) return End(run, rc);
  rc = PrepareDownloads(pszRoot, pszUser, szConf, run);
  if (rc != 0) return End(run, rc);
  StartIndexUpdaters(run);

  ControlLoop(setting, &run.iLoopSlot);
  CIR_LOG("RemoteFSM isn't Init\n");
  return End(run, 0);
}
