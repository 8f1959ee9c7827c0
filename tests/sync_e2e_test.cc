// The real daemon cirradd against the service emulator: every row of the
// decision table (tests/sync_cases.h) as one run of its own, all runs side
// by side. Each run gets a home folder with a login, the settings, a
// synchronised folder and a drive prepared as the row says, and a
// SyncFiles table holding the row's recorded state; the daemon runs until
// its board is idle and neither tree changed for longer than the local
// change watcher's quiet period; then both trees and SyncFiles are checked.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cirrad_setting.h"
#include "client_env.h"
#include "filetable.h"
#include "sync_cases.h"

extern char** environ;

using namespace client_test;
using namespace sync_cases;

namespace {

using Clock = std::chrono::steady_clock;

void SetTime(const std::string& phys, int64_t t) {
  struct timeval tv[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
  utimes(phys.c_str(), tv);
}

void ReadTree(const std::string& root, const std::string& rel, Tree* out) {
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

std::string TreeText(const Tree& t) {
  std::string s;
  for (const auto& kv : t) s += kv.first + "=" + kv.second.substr(0, 20) + " ";
  return s;
}

std::string FetchBoard(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return "";
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) {
    close(fd);
    return "";
  }
  memcpy(addr.sun_path, path.c_str(), path.size());
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr),
              static_cast<socklen_t>(path.size() + sizeof(addr.sun_family))) == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// Nothing in progress on the board (an error row may stay).
bool IsIdle(const std::string& board) {
  if (board.empty()) return false;
  for (const char* busy : {"Uploading", "Downloading", "Updating", "Verifing",
                           "Finding", "Indexing", "Update Local", "Update Remote",
                           "Creating", "Deleting", "Initialing"}) {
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
    MkdirP(env.root + "/platform");
    MkdirP(env.root + "/volumes");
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
    Cirrad_Setting s;
    if (s.SetDefault(user.c_str(), env.home.c_str()) != 0) return -1;
    free(s.pszLocalRoot);
    free(s.pszLocalRootPath);
    s.pszLocalRoot = strdup(local.c_str());
    s.pszLocalRootPath = strdup(local.c_str());
    s.bEnableUpload = true;
    s.bEnableDownload = true;
    s.bDeleteLocal = c.bLocalDelete;
    s.bDeleteRemote = c.bRemoteDelete;
    if (s.Save((env.home + "/.cirrad/cirrad_setting.json").c_str()) != 0) return -1;
    // The recorded state, in the daemon's own database file.
    if (InitFilesTables(DbPath().c_str()) != 0) return -1;
    rc = SettleSyncTable(local.c_str());
    for (const Entry& x : c.sync) {
      std::string p = x.path;
      std::string parent = p.substr(0, p.rfind('/'));
      if (parent.empty()) parent = "/";
      rc |= SendQuery(nullptr,
                      "INSERT INTO SyncFiles(FID,lID,rID,NAME,PATH,PARENT,SIZE,"
                      "MTIME,ISFOLDER) VALUES(NULL,'%q','%q','%q','%q','%q',%lld,"
                      "%lld,%d);",
                      p.c_str(), p.c_str(), p.substr(p.rfind('/') + 1).c_str(),
                      p.c_str(), parent.c_str(),
                      static_cast<long long>(x.data ? strlen(x.data) : 0),
                      static_cast<long long>(x.t), x.data ? 0 : 1);
    }
    (void)DeinitFilesTables();
    return rc;
  }

  std::string DbPath() const { return env.home + "/.cirrad/test.db"; }
  std::string Board() const { return FetchBoard(env.home + "/.cirrad/local_socket"); }

  bool Start() {
    const char* build = getenv("CIRRAD_BUILD_DIR");
    if (build == nullptr) return false;
    std::string daemon = std::string(build) + "/cirradd";
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      size_t eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    vars["HOME"] = env.home;
    vars["USER"] = user;
    vars["CIRRAD_APP_ROOT"] = env.appRoot;
    vars["CIRRAD_PLATFORM_ROOT"] = env.root + "/platform";
    vars["CIRRAD_VOLUME_ROOT"] = env.root + "/volumes";
    std::vector<std::string> envs;
    for (auto& kv : vars) envs.push_back(kv.first + "=" + kv.second);
    std::string log = env.root + "/daemon.log";
    pid = fork();
    if (pid == 0) {
      std::vector<char*> envp;
      for (auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(daemon.c_str()), const_cast<char*>(log.c_str()), nullptr};
      execve(daemon.c_str(), argv, envp.data());
      _exit(127);
    }
    return pid > 0;
  }

  void Kill() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return;
      }
      usleep(50 * 1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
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
  std::string user, local;
  pid_t pid = -1;
  std::string last;
  Clock::time_point stableSince = Clock::now();
  bool done = false;
};

}  // namespace

TEST(SyncDaemonDecisionTable, EveryRowEndsInAgreement) {
  const std::vector<Case> cases = DecisionTableCases();
  std::vector<std::unique_ptr<DaemonRun>> runs;
  for (size_t i = 0; i < cases.size(); ++i) {
    runs.emplace_back(new DaemonRun());
    ASSERT_EQ(0, runs.back()->Prepare(cases[i], static_cast<int>(i))) << cases[i].name;
  }
  for (auto& r : runs) ASSERT_TRUE(r->Start());
  // Settled: board idle and both trees unchanged for longer than the local
  // watcher's quiet period (a rename or a download shows up in the local
  // index only after it).
  const auto deadline = Clock::now() + std::chrono::seconds(240);
  size_t remaining = runs.size();
  while (remaining > 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (auto& r : runs) {
      if (r->done) continue;
      std::string snap = r->Snapshot();
      bool idle = IsIdle(r->Board());
      if (snap != r->last || !idle) {
        r->last = snap;
        r->stableSince = Clock::now();
      } else if (Clock::now() - r->stableSince > std::chrono::seconds(15)) {
        r->done = true;
        --remaining;
      }
    }
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    DaemonRun& r = *runs[i];
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(r.done) << "did not settle";
    // The kind conflict keeps its error row; every other run ends idle.
    if (strcmp(c.name, "kind conflict") == 0) {
      EXPECT_NE(std::string::npos, r.Board().find("folder on the other"));
    }
    r.Kill();
    Tree l, rt;
    ReadTree(r.local, "/", &l);
    ReadTree(r.env.emu.DiskPath(""), "/", &rt);
    EXPECT_EQ(TreeText(c.want), TreeText(l));
    EXPECT_EQ(TreeText(c.wantRemote.empty() ? c.want : c.wantRemote), TreeText(rt));
    // A folder creation asks for no further cycle, so a created folder is
    // recorded only at the next cycle some other change brings; files are
    // recorded by their transfers.
    const std::set<std::string> got = r.SyncPaths();
    for (const std::string& p : got) EXPECT_EQ(1u, c.wantSync.count(p)) << p;
    for (const std::string& p : c.wantSync) {
      auto it = c.want.find(p);
      if (it != c.want.end() && it->second != kDir) {
        EXPECT_EQ(1u, got.count(p)) << p;
      }
    }
  }
}

namespace {

// Waits until the run's board is idle and both trees stay unchanged for
// longer than the local watcher's quiet period. False after the time-out.
bool WaitSettled(DaemonRun& r, int seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  r.last.clear();
  r.stableSince = Clock::now();
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::string snap = r.Snapshot();
    if (snap != r.last || !IsIdle(r.Board())) {
      r.last = snap;
      r.stableSince = Clock::now();
    } else if (Clock::now() - r.stableSince > std::chrono::seconds(15)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// The synchronised folder deleted while the daemon runs: its emptied index
// deletes nothing on the drive, the board says the folder is missing, and
// once an (empty) folder is back the drive's content comes back into it.
TEST(SyncDaemonRoot, VanishedFolderDeletesNothing) {
  const Case c("vanished folder", {{"/f.txt", "A", T1}, {"/d/g.txt", "G", T1}}, {},
               {}, {{"/d", kDir}, {"/d/g.txt", "G"}, {"/f.txt", "A"}},
               {"/f.txt", "/d/g.txt"});
  DaemonRun r;
  ASSERT_EQ(0, r.Prepare(c, 0));
  ASSERT_TRUE(r.Start());
  ASSERT_TRUE(WaitSettled(r, 120));
  Tree before;
  ReadTree(r.env.emu.DiskPath(""), "/", &before);
  ASSERT_EQ(TreeText(c.want), TreeText(before));

  RemoveTree(r.local);
  bool shown = false;
  for (int i = 0; i < 60 && !shown; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    shown = r.Board().find("Local Sync Folder Does not Exist.") != std::string::npos;
  }
  EXPECT_TRUE(shown);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  Tree during;
  ReadTree(r.env.emu.DiskPath(""), "/", &during);
  EXPECT_EQ(TreeText(before), TreeText(during));

  MkdirP(r.local);
  EXPECT_TRUE(WaitSettled(r, 150));
  Tree local, remote;
  ReadTree(r.local, "/", &local);
  ReadTree(r.env.emu.DiskPath(""), "/", &remote);
  EXPECT_EQ(TreeText(before), TreeText(remote));
  EXPECT_EQ(TreeText(before), TreeText(local));
}
