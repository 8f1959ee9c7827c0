// sync_e2e_util.h - running the real daemon cirradd against its own
// service emulator from a test: a prepared home folder, settings, a
// synchronised folder, a drive and a recorded state; reading the status
// board over the daemon's local socket; waiting until a run settled.
#ifndef CIRRAD_TESTS_SYNC_E2E_UTIL_H_
#define CIRRAD_TESTS_SYNC_E2E_UTIL_H_

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "board_socket.h"
#include "cirrad_setting.h"
#include "client_env.h"
#include "daemon_launch.h"
#include "filetable.h"
#include "path_backoff.h"
#include "run_program.h"
#include "sync_cases.h"
#include "test_user.h"
#include "wait_until.h"

namespace sync_e2e {

using namespace client_test;
using namespace sync_cases;

using Clock = std::chrono::steady_clock;

inline void SetTime(const std::string& phys, int64_t t) {
  struct timeval tv[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
  utimes(phys.c_str(), tv);
}

inline void ReadTree(const std::string& root, const std::string& rel, Tree* out) {
  DIR* d = opendir((root + rel).c_str());
  if (d == nullptr) return;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string child = (rel == "/" ? "/" : rel + "/") + name;
    struct stat st;
    if (lstat((root + child).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      (*out)[child] = kDir;
      ReadTree(root, child, out);
    } else {
      (*out)[child] = ReadFile(root + child);
    }
  }
  closedir(d);
}

// Records path P as synchronised (a row of SyncFiles, both identifiers the
// path) with mtime T and SIZE. SendQuery's result.
// The drive's digest of a content, as the service gives it (MD5 in
// lower-case hex).
inline std::string DriveDigest(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr) != 1)
    return "";
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 15];
  }
  return hex;
}

// A SyncFiles row as a synchronisation records it; the NAS file's identity
// is left unknown (the engine takes it from a NAS file that agrees with the
// row), the drive's digest is recorded when given.
inline int InsertSyncRow(const std::string& p, bool dir, int64_t t, int64_t size,
                         const std::string& digest = "") {
  std::string parent = p.substr(0, p.rfind('/'));
  if (parent.empty()) parent = "/";
  return SendQuery(
      nullptr,
      "INSERT INTO SyncFiles(FID,lID,rID,NAME,PATH,PARENT,SIZE,"
      "MTIME,ISFOLDER,DIGEST) VALUES(NULL,'%q','%q','%q','%q','%q',%lld,"
      "%lld,%d,%Q);",
      p.c_str(), p.c_str(), p.substr(p.rfind('/') + 1).c_str(), p.c_str(),
      parent.c_str(), static_cast<long long>(size), static_cast<long long>(t),
      dir ? 1 : 0, digest.empty() ? nullptr : digest.c_str());
}

// The row of a case's recorded entry, with the digest of its content.
inline int InsertSyncEntry(const Entry& x) {
  return InsertSyncRow(x.path, x.data == nullptr, x.t, x.data ? strlen(x.data) : 0,
                       x.data ? DriveDigest(x.data) : "");
}

inline std::string TreeText(const Tree& t) {
  std::string s;
  for (const auto& kv : t) s += kv.first + "=" + kv.second.substr(0, 20) + " ";
  return s;
}

// Nothing in progress on the board (an error row may stay).
inline bool IsIdle(const std::string& board) {
  if (board.empty()) return false;
  for (const char* busy :
       {"Uploading", "Downloading", "Updating", "Verifing", "Finding", "Indexing",
        "Update Local", "Update Remote", "Creating", "Deleting", "Initialing"}) {
    if (board.find(busy) != std::string::npos) return false;
  }
  return true;
}

// One daemon with its own emulator, home folder and synchronised folder.
class DaemonRun {
 public:
  ~DaemonRun() {
    Kill();
    env.Stop();
  }

  // Prepares everything for the case; 0 when ready to start.
  int Prepare(const Case& c, int index) {
    int rc = env.Start();
    if (rc != 0) return rc;
    user = "cirsync" + std::to_string(getpid()) + "x" + std::to_string(index);
    local = env.root + "/nas";
    MkdirP(local);
    for (const Entry& x : c.local) {
      if (x.data) {
        if (!WriteFile(local + x.path, x.data)) return -1;
        SetTime(local + x.path, x.t);
      } else {
        MkdirP(local + x.path);
      }
    }
    for (const Entry& x : c.remote) {
      if (x.data) {
        if (!env.PutRemote(x.path, x.data)) return -1;
        SetTime(env.emu.DiskPath(x.path), x.t);
      } else {
        env.MkdirRemote(x.path);
      }
    }
    if (daemon_launch::WriteSettings(env.home, user, local, [&](Cirrad_Setting* s) {
          s->bDeleteLocal = c.bLocalDelete;
          s->bDeleteRemote = c.bRemoteDelete;
          if (adjustSetting) adjustSetting(s);
        }) != 0) {
      return -1;
    }
    // The recorded state, in the daemon's own database file.
    if (InitFilesTables(DbPath().c_str()) != 0) return -1;
    rc = SettleSyncTable(local.c_str());
    for (const Entry& x : c.sync) {
      rc |= InsertSyncEntry(x);
    }
    (void)DeinitFilesTables();
    return rc;
  }

  std::string DbPath() const { return env.home + "/.cirrad/test.db"; }
  std::string Board() const {
    return FetchBoard(env.home + "/.cirrad/local_socket");
  }

  bool Start() {
    const char* build = getenv("CIRRAD_BUILD_DIR");
    if (build == nullptr) return false;
    pid = daemon_launch::Start(build, env, user, extraEnv,
                               runAs != nullptr ? runAs->name : "");
    return pid > 0;
  }

  void Kill() {
    StopProgram(pid);
    pid = -1;
  }

  std::string Snapshot() {
    Tree l, r;
    ReadTree(local, "/", &l);
    ReadTree(env.emu.DiskPath(""), "/", &r);
    return TreeText(l) + "|" + TreeText(r);
  }

  std::set<std::string> SyncPaths() {
    std::set<std::string> out;
    if (InitFilesTables(DbPath().c_str()) != 0) return out;
    TableList* p = nullptr;
    if (SendQuery(&p, "SELECT PATH FROM SyncFiles;") == 0) {
      for (TableList* q = p; q; q = q->pNext) out.insert(q->ppszColValue[0]);
    }
    delete p;
    (void)DeinitFilesTables();
    return out;
  }

  ClientEnv env;
  // Changes the settings of a run before they are saved (filters, limits).
  std::function<void(Cirrad_Setting*)> adjustSetting;
  // Variables added to the daemon's environment (test timing knobs).
  std::map<std::string, std::string> extraEnv;
  // The user the daemon runs as (through setuidgid); null: this process's.
  // RunAsUser sets it.
  const TestAccount* runAs = nullptr;
  std::string user, local;
  pid_t pid = -1;
};

// The run's NAS tree and drive tree as they are now.
inline Tree LocalTree(DaemonRun& r) {
  Tree t;
  ReadTree(r.local, "/", &t);
  return t;
}

inline Tree DriveTree(DaemonRun& r) {
  Tree t;
  ReadTree(r.env.emu.DiskPath(""), "/", &t);
  return t;
}

// A program of the project's tools: from CIRRAD_TOOLS_DIR when set, else
// from the build's tools folder.
inline std::string ToolProgram(const char* name) {
  const char* tools = getenv("CIRRAD_TOOLS_DIR");
  if (tools != nullptr && *tools != '\0') return std::string(tools) + "/" + name;
  const char* build = getenv("CIRRAD_BUILD_DIR");
  return std::string(build ? build : ".") + "/tools/" + name;
}

// Gives the run's NAS folder a recycle bin: the run's folder becomes a share
// that keeps one ("#Recycle" at its root, outside the synchronised folder),
// served by cirrad_recycled under a socket name of the run's own. Call
// before Start(). The service's pid (the caller stops it with StopProgram),
// or -1.
inline pid_t StartRecycleBin(DaemonRun& r, const std::string& socketName) {
  r.extraEnv["CIRRAD_RECYCLE_SOCKET"] = socketName;
  if (!WriteFile(r.env.root + "/platform/shares.json",
                 "{\"shares\": [{\"name\": \"Home\", \"path\": \"" + r.env.root +
                     "\", \"recycle_bin\": true}]}")) {
    return -1;
  }
  std::map<std::string, std::string> vars;
  vars["CIRRAD_PLATFORM_ROOT"] = r.env.root + "/platform";
  return StartProgram(ToolProgram("cirrad_recycled"), {"--socket", socketName},
                      EnvironmentWith(vars));
}

// What the run's recycle bin holds.
inline Tree RecycledTree(DaemonRun& r) {
  Tree t;
  ReadTree(r.env.root + "/#Recycle", "/", &t);
  return t;
}

// Makes the run's daemon run as the real user u: the run's folders (home,
// synchronised folder, volumes, log) become the user's, the folders above
// them passable. False when a step failed.
inline bool RunAsUser(DaemonRun& r, const TestAccount& u) {
  if (!u.bOk || chmod(r.env.root.c_str(), 0755) != 0) return false;
  if (!WriteFile(r.env.root + "/daemon.log", "")) return false;
  MkdirP(r.env.root + "/volumes");
  const std::string owner = std::to_string(u.uid) + ":" + std::to_string(u.gid);
  for (const std::string& p :
       {r.env.home, r.local, r.env.root + "/volumes", r.env.root + "/daemon.log"}) {
    if (RunProgram({"chown", "-R", owner, p}) != 0) return false;
  }
  r.runAs = &u;
  return true;
}

// Seconds a test gives a held-back path to go through once its fault is
// gone: the path may have just begun the longest pause of its backoff, and
// a busy machine needs a cycle or two more.
constexpr int kRetrySeconds = static_cast<int>(kBackoffMaxMs / 1000) + 120;

// Polls the board of a run until it shows the text; false after the time-out.
inline bool BoardShows(DaemonRun& r, const char* text, int seconds) {
  return WaitUntil([&] { return r.Board().find(text) != std::string::npos; },
                   std::chrono::seconds(seconds));
}

// Waits until the run's board is idle and both trees stay unchanged for
// longer than the local watcher's quiet period. False after the time-out.
inline bool WaitSettled(DaemonRun& r, int seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  std::string last;
  Clock::time_point stableSince = Clock::now();
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::string snap = r.Snapshot();
    if (snap != last || !IsIdle(r.Board())) {
      last = snap;
      stableSince = Clock::now();
    } else if (Clock::now() - stableSince > std::chrono::seconds(15)) {
      return true;
    }
  }
  return false;
}

// WaitUntil in whole seconds, polling every 200 ms (the daemon tests' pace).
inline bool WaitFor(const std::function<bool()>& pred, int seconds) {
  return WaitUntil(pred, std::chrono::seconds(seconds),
                   std::chrono::milliseconds(200));
}

// Polls the run's daemon log until it holds the text; false after the
// time-out.
inline bool LogShows(DaemonRun& r, const char* text, int seconds) {
  return WaitUntil(
      [&] {
        return ReadFile(r.env.root + "/daemon.log").find(text) != std::string::npos;
      },
      std::chrono::seconds(seconds), std::chrono::milliseconds(200));
}

// Processor time the process used so far (user + system), in seconds; -1
// when it cannot be read.
inline double ProcessCpuSeconds(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // Fields after the command name: state is field 3; utime and stime are
  // fields 14 and 15.
  std::vector<std::string> f;
  size_t pos = close + 2;
  while (pos < stat.size() && f.size() < 13) {
    size_t sp = stat.find(' ', pos);
    if (sp == std::string::npos) break;
    f.push_back(stat.substr(pos, sp - pos));
    pos = sp + 1;
  }
  if (f.size() < 13) return -1;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(f[11]) + std::stod(f[12])) / ticks;
}

// One run of a daemon scenario: the case's trees and records, then hooks on
// the main thread (before the daemon starts), on a thread of its own (while
// it runs; the daemon is stopped afterwards) and on the main thread again
// (daemon stopped). A scenario is written as one row with named fields:
//
//   DaemonScenario::Named("ordinary conflict")
//       .Nas({{"/c.txt", "local", T2}})
//       .Drive({{"/c.txt", "remote!", T3}})
//       .Synced({{"/c.txt", "x", T1}})
//       .During([](DaemonRun& r) { EXPECT_TRUE(WaitSettled(r, 120)); })
//       .After([](DaemonRun& r) { ... })
//
// Fields left out are empty: no item on that side, no record, the case's
// default settings (both deletion switches on), no hook.
struct DaemonScenario {
  Case c;
  std::function<void(Cirrad_Setting*)> setting;  // null: the case's defaults
  std::function<void(DaemonRun&)> before;
  std::function<void(DaemonRun&)> during;
  std::function<void(DaemonRun&)> after;

  // A scenario of that name with nothing on either side; one of a case.
  static DaemonScenario Named(const char* name) {
    return Of(Case(name, {}, {}, {}, {}, {}));
  }
  static DaemonScenario Of(Case c) {
    return {std::move(c), nullptr, nullptr, nullptr, nullptr};
  }
  // The NAS tree, the drive and the records before the daemon starts.
  DaemonScenario& Nas(std::vector<Entry> items) {
    c.local = std::move(items);
    return *this;
  }
  DaemonScenario& Drive(std::vector<Entry> items) {
    c.remote = std::move(items);
    return *this;
  }
  DaemonScenario& Synced(std::vector<Entry> items) {
    c.sync = std::move(items);
    return *this;
  }
  // Changes the settings before they are saved (filters, limits).
  DaemonScenario& Settings(std::function<void(Cirrad_Setting*)> f) {
    setting = std::move(f);
    return *this;
  }
  // Main thread, before the daemon starts.
  DaemonScenario& Before(std::function<void(DaemonRun&)> f) {
    before = std::move(f);
    return *this;
  }
  // A thread of its own, while the daemon runs.
  DaemonScenario& During(std::function<void(DaemonRun&)> f) {
    during = std::move(f);
    return *this;
  }
  // Main thread, once the daemon is stopped.
  DaemonScenario& After(std::function<void(DaemonRun&)> f) {
    after = std::move(f);
    return *this;
  }
};

// True when the scenario of that name is to run: CIRRAD_SCENARIO, when set
// and not empty, runs only the scenarios whose names hold its text, e.g.
//   CIRRAD_SCENARIO="big deletion" ctest -R sync_guard_e2e_test -V
inline bool ScenarioChosen(const char* name) {
  const char* only = getenv("CIRRAD_SCENARIO");
  return only == nullptr || *only == '\0' || strstr(name, only) != nullptr;
}

// Runs every chosen scenario (ScenarioChosen) with a daemon, emulator and
// home folder of its own, all side by side. Prints the name of each
// scenario it runs, and of each it leaves out; a test none of whose
// scenarios is chosen is skipped.
inline void RunDaemonScenarios(std::vector<DaemonScenario>& scenarios) {
  std::vector<size_t> chosen;
  for (size_t i = 0; i < scenarios.size(); ++i) {
    const bool bRun = ScenarioChosen(scenarios[i].c.name);
    printf("[ %s ] %s\n", bRun ? "scenario" : "left out", scenarios[i].c.name);
    if (bRun) chosen.push_back(i);
  }
  if (chosen.empty()) GTEST_SKIP() << "no scenario chosen by CIRRAD_SCENARIO";
  std::vector<std::unique_ptr<DaemonRun>> runs;
  for (size_t i : chosen) {
    DaemonScenario& s = scenarios[i];
    runs.emplace_back(new DaemonRun());
    DaemonRun& r = *runs.back();
    r.adjustSetting = s.setting;
    ASSERT_EQ(0, r.Prepare(s.c, static_cast<int>(i))) << s.c.name;
    if (s.before) s.before(r);
    ASSERT_FALSE(::testing::Test::HasFatalFailure()) << s.c.name;
  }
  for (auto& r : runs) ASSERT_TRUE(r->Start());
  std::vector<std::thread> watchers;
  for (size_t k = 0; k < chosen.size(); ++k) {
    watchers.emplace_back([&, k] {
      const DaemonScenario& s = scenarios[chosen[k]];
      SCOPED_TRACE(s.c.name);
      if (s.during) s.during(*runs[k]);
    });
  }
  for (auto& t : watchers) t.join();
  for (size_t k = 0; k < chosen.size(); ++k) {
    const DaemonScenario& s = scenarios[chosen[k]];
    SCOPED_TRACE(s.c.name);
    runs[k]->Kill();
    if (s.after) s.after(*runs[k]);
  }
}

}  // namespace sync_e2e

#endif  // CIRRAD_TESTS_SYNC_E2E_UTIL_H_
