// Many NAS users at once: one daemon per real Unix user, each started the
// way the administrator starts them (cirradctl: enable, login, startall;
// setuidgid and start-stop-daemon underneath), all against one emulator in
// which every user has a drive account of their own. Each user has a folder
// of files and changes on both sides while the daemons run. Checked: every
// pair of trees converges to what the user made, every daemon's resident
// memory stays within its budget, and no daemon touches another user's
// files, drive, socket or pid file. Processor time is printed, not judged
// (CIRRAD_LOAD_JUDGE_CPU=1 makes the long form judge it).
//
// Size: CIRRAD_LOAD_USERS (default 20), CIRRAD_LOAD_FILES per user (default
// 100); CIRRAD_LOAD_IDLE_SECONDS of idle measurement (default 10);
// CIRRAD_LOAD_LIMIT_SECONDS to converge after each round of changes.
// scripts/load_test.sh runs the long form (20 users, 5,000 files each).
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cirrad_setting.h"
#include "nas_env.h"
#include "sync_e2e_util.h"

namespace {

using namespace sync_e2e;

constexpr double kIdleRssMiB = 40;      // resident memory of an idle daemon
constexpr double kTransferRssMiB = 60;  // peak while transferring
constexpr double kIdleCpuPercent = 1;   // of one core, idle

int EnvInt(const char* name, int def) {
  const char* v = getenv(name);
  return v != nullptr && atoi(v) > 0 ? atoi(v) : def;
}

// Runs fn in a child process that has become uid/gid; true when it
// returned true.
bool AsUser(uid_t uid, gid_t gid, const std::function<bool()>& fn) {
  fflush(stdout);  // or the child's exit writes our buffered output again
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(3);
    if (freopen("/dev/null", "w", stdout) == nullptr ||
        freopen("/dev/null", "w", stderr) == nullptr) {
      _exit(3);
    }
    umask(022);
    _exit(fn() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// What a file holds: its owner, its path and version, padded to a size that
// differs from file to file.
std::string Content(const std::string& user, const std::string& path, int version) {
  std::string s = user + " " + path + " v" + std::to_string(version) + "\n";
  size_t pad = std::hash<std::string>()(s) % 900;
  return s + std::string(pad, static_cast<char>('a' + pad % 26));
}

// The peak (VmHWM) and current (VmRSS) resident memory of a process, MiB.
bool Memory(pid_t pid, double* peak, double* now) {
  std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t hwm = status.find("VmHWM:");
  size_t rss = status.find("VmRSS:");
  if (hwm == std::string::npos || rss == std::string::npos) return false;
  *peak = atof(status.c_str() + hwm + 6) / 1024.0;
  *now = atof(status.c_str() + rss + 6) / 1024.0;
  return true;
}

struct User {
  std::string name, home, root, drive;  // drive: the account's host folder
  uid_t uid = 0;
  gid_t gid = 0;
  pid_t pid = -1;
  Tree want;  // both sides once settled
  std::map<std::string, int> version;
  double cpuStart = 0, cpuIdle = -1, peakMiB = 0, idleMiB = 0;
};

class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    users_ = EnvInt("CIRRAD_LOAD_USERS", 20);
    files_ = EnvInt("CIRRAD_LOAD_FILES", 100);
    idle_ = EnvInt("CIRRAD_LOAD_IDLE_SECONDS", 10);
    NasFolders nas;
    ASSERT_NO_FATAL_FAILURE(MakeNas("load", {"/volumes", "/volumes/volume1"},
                                    {"cirradd", "cirradctl"}, &nas));
    root_ = nas.root;
    app_ = root_ + "/app";
    // The shared staging area of the volume, open to all as on the NAS.
    ASSERT_EQ(0, mkdir((root_ + "/volumes/volume1/.@tmp").c_str(), 01777));
    chmod((root_ + "/volumes/volume1/.@tmp").c_str(), 01777);
    EmulatorOptions opt;
    opt.threads = 4 * users_ + 16;  // every daemon keeps connections open
    ASSERT_EQ(0, emu_.Start(opt));
    ASSERT_EQ(0, emu_.WriteServiceSettings(app_));
    ctlEnv_ = {"CIRRAD_APP_ROOT=" + app_,
               "CIRRAD_PLATFORM_ROOT=" + root_ + "/platform",
               "CIRRAD_VOLUME_ROOT=" + root_ + "/volumes",
               "CIRRAD_CRON_DIR=" + root_ + "/cron",
               // Drive changes seen within seconds instead of minutes.
               "CIRRAD_REMOTE_CHECK_SECONDS=3",
               "CIRRAD_REMOTE_WALK_SECONDS=" +
                   std::to_string(EnvInt("CIRRAD_LOAD_WALK_SECONDS", 30))};
  }

  void TearDown() override {
    Ctl({"stopall"});
    for (User& u : us_) {
      // Whatever survived the orderly stop: only our own daemons, found by
      // their pid files and checked to run as the user.
      if (u.pid > 0) {
        struct stat st;
        std::string proc = "/proc/" + std::to_string(u.pid);
        if (stat(proc.c_str(), &st) == 0 && st.st_uid == u.uid) kill(u.pid, SIGKILL);
      }
      Ctl({"disable", u.name});
      // userdel waits for the user database's lock like useradd (6: gone).
      for (int i = 0; i < 40; ++i) {
        int rc = RunProgram({"userdel", u.name});
        if (rc == 0 || rc == 6) break;
        usleep(250 * 1000);
      }
    }
    emu_.Stop();
    RemoveTestTree(root_);
  }

  int Ctl(std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), app_ + "/bin/cirradctl");
    return RunProgram(args, out, "", ctlEnv_, true);
  }

  // Makes the real users in one go (useradd writes and flushes the user
  // database for each user): no password, no shell, a home folder each.
  void MakeUsers() {
    std::string lines, locks;
    for (int i = 0; i < users_; ++i) {
      std::string name =
          "ld" + std::to_string(getpid() % 100000) + "u" + std::to_string(i);
      names_.push_back(name);
      locks += name + ":!\n";
      lines +=
          name + ":*::65534::" + root_ + "/homes/" + name + ":/usr/sbin/nologin\n";
    }
    ASSERT_TRUE(WriteFile(root_ + "/users.txt", lines));
    ASSERT_TRUE(WriteFile(root_ + "/locks.txt", locks));
    int rc = 0;
    // Both refuse while another test holds the user database's lock.
    for (int t = 0; t < 40; ++t) {
      rc = RunProgram({"newusers", root_ + "/users.txt"});
      if (rc == 0 || getpwnam(names_.front().c_str()) != nullptr) break;
      usleep(250 * 1000);
    }
    ASSERT_EQ(0, rc) << "newusers (tests run as root)";
    // newusers hashed a password; "!" (given as a hash) opens nothing.
    for (int t = 0; t < 40; ++t) {
      rc = RunProgram({"sh", "-c", "chpasswd -e < '" + root_ + "/locks.txt'"});
      if (rc == 0) break;
      usleep(250 * 1000);
    }
    ASSERT_EQ(0, rc) << "chpasswd";
  }

  // A user with a synchronised folder of its own files, settings with
  // deletions on both sides, and an account on the emulator reached through
  // a one-time code.
  void AddUser(int i) {
    User u;
    u.name = names_[static_cast<size_t>(i)];
    u.home = root_ + "/homes/" + u.name;
    struct passwd* pw = getpwnam(u.name.c_str());
    ASSERT_NE(nullptr, pw);
    u.uid = pw->pw_uid;
    u.gid = pw->pw_gid;
    u.root = u.home + "/cirrad";
    u.drive = emu_.DataDir() + "/accounts/" + u.name + "/disk";
    us_.push_back(u);
    User& me = us_.back();

    // Two thirds of the files start on the NAS, one third on the drive; one
    // bigger file on each side so that the transfer budget is exercised.
    const int perFolder = 50;
    std::vector<std::pair<std::string, std::string>> local, remote;
    for (int f = 0; f < files_; ++f) {
      bool onNas = f % 3 != 2;
      std::string path = std::string(onNas ? "/n" : "/r") +
                         std::to_string(f / perFolder) + "/f" + std::to_string(f) +
                         ".txt";
      me.version[path] = 1;
      me.want[path] = Content(me.name, path, 1);
      (onNas ? local : remote).emplace_back(path, me.want[path]);
    }
    for (const char* big : {"/n0/big.bin", "/r0/big.bin"}) {
      std::string data =
          Pattern(3 << 20, static_cast<unsigned>(i * 2 + (big[1] == 'r')));
      memcpy(&data[0], me.name.data(), me.name.size());
      me.want[big] = data;
      (big[1] == 'n' ? local : remote).emplace_back(big, data);
    }
    AddFolders(&me);
    ASSERT_TRUE(AsUser(me.uid, me.gid, [&] {
      if (mkdir(me.root.c_str(), 0755) != 0) return false;
      for (const auto& kv : local) {
        if (!WriteFile(me.root + kv.first, kv.second)) return false;
      }
      return true;
    }));
    for (const auto& kv : remote)
      ASSERT_TRUE(WriteFile(me.drive + kv.first, kv.second));

    ASSERT_TRUE(AsUser(me.uid, me.gid, [&] {
      if (mkdir((me.home + "/.cirrad").c_str(), 0700) != 0) return false;
      Cirrad_Setting s;
      if (s.SetDefault(me.name.c_str(), me.home.c_str()) != 0) return false;
      s.bEnableUpload = s.bEnableDownload = true;
      s.bDeleteLocal = s.bDeleteRemote = true;
      return s.Save((me.home + "/.cirrad/cirrad_setting.json").c_str()) == 0;
    }));
    const std::string code = "code-" + me.name;
    ASSERT_EQ(200, emu_.Control("/_emu/code?code=" + code + "&account=" + me.name));
    ASSERT_EQ(0, Ctl({"enable", me.name}));
  }

  // Every folder above a file of want is in want too.
  static void AddFolders(User* u) {
    Tree folders;
    for (const auto& kv : u->want) {
      if (kv.second == kDir) continue;
      for (size_t s = kv.first.find('/', 1); s != std::string::npos;
           s = kv.first.find('/', s + 1)) {
        folders[kv.first.substr(0, s)] = kDir;
      }
    }
    for (const auto& kv : folders) u->want[kv.first] = kDir;
  }

  // Changes on both sides: new files (one in a new folder), edits in place
  // on the NAS, edits by replacement on the drive, deletions. Each side
  // changes only its own files, so no path changes on both sides at once.
  void ChangeBothSides(User* u, int round) {
    std::vector<std::string> nas, drv;
    for (const auto& kv : u->want) {
      if (kv.second == kDir || kv.first.find("big") != std::string::npos) continue;
      (kv.first[1] == 'n' ? nas : drv).push_back(kv.first);
    }
    const size_t step = 20;  // one file in twenty edited, one deleted
    std::vector<std::string> nasEdit, nasDel, nasNew, drvEdit, drvDel, drvNew;
    for (size_t k = 0; k < nas.size(); k += step) nasEdit.push_back(nas[k]);
    for (size_t k = step / 2; k < nas.size(); k += step) nasDel.push_back(nas[k]);
    for (size_t k = 0; k < drv.size(); k += step) drvEdit.push_back(drv[k]);
    for (size_t k = step / 2; k < drv.size(); k += step) drvDel.push_back(drv[k]);
    const size_t fresh = std::max<size_t>(2, nas.size() / step);
    for (size_t k = 0; k < fresh; ++k) {
      nasNew.push_back("/n" + std::to_string(k % 3) + "/new" +
                       std::to_string(round) + "_" + std::to_string(k) + ".txt");
      drvNew.push_back("/r" + std::to_string(k % 2) + "/new" +
                       std::to_string(round) + "_" + std::to_string(k) + ".txt");
    }
    nasNew.push_back("/nnew" + std::to_string(round) + "/a b.txt");
    drvNew.push_back("/rnew" + std::to_string(round) + "/a b.txt");
    for (auto* list : {&nasEdit, &drvEdit}) {
      for (const auto& p : *list) u->want[p] = Content(u->name, p, ++u->version[p]);
    }
    for (auto* list : {&nasNew, &drvNew}) {
      for (const auto& p : *list)
        u->want[p] = Content(u->name, p, u->version[p] = 1);
    }
    for (auto* list : {&nasDel, &drvDel}) {
      for (const auto& p : *list) u->want.erase(p);
    }
    AddFolders(u);

    ASSERT_TRUE(AsUser(u->uid, u->gid, [&] {
      for (const auto& p : nasEdit) {
        if (!WriteFile(u->root + p, u->want[p])) return false;
      }
      for (const auto& p : nasNew) {
        if (!WriteFile(u->root + p, u->want[p])) return false;
      }
      for (const auto& p : nasDel) {
        if (unlink((u->root + p).c_str()) != 0) return false;
      }
      return true;
    })) << u->name;
    // Drive edits arrive as a whole new file, as an upload does.
    const std::string staging = u->drive + "/../edit-staging";
    for (const auto& p : drvEdit) {
      ASSERT_TRUE(WriteFile(staging, u->want[p]));
      ASSERT_EQ(0, rename(staging.c_str(), (u->drive + p).c_str())) << p;
    }
    for (const auto& p : drvNew) ASSERT_TRUE(WriteFile(u->drive + p, u->want[p]));
    for (const auto& p : drvDel) ASSERT_EQ(0, unlink((u->drive + p).c_str())) << p;
  }

  // True when both of the user's trees equal what the user made; else *why
  // says how far each side is ("NAS: 3 missing, 1 differs, 0 extra (first:
  // /r0/f2)").
  bool Converged(const User& u, std::string* why) {
    Tree l, r;
    ReadTree(u.root, "/", &l);
    ReadTree(u.drive, "/", &r);
    if (l == u.want && r == u.want) return true;
    why->clear();
    for (const auto* side : {&l, &r}) {
      int missing = 0, differs = 0, extra = 0;
      std::string first;
      for (const auto& kv : u.want) {
        auto it = side->find(kv.first);
        if (it == side->end() || it->second != kv.second) {
          (it == side->end() ? missing : differs)++;
          if (first.empty()) first = kv.first;
        }
      }
      for (const auto& kv : *side) {
        if (u.want.count(kv.first) == 0) {
          extra++;
          if (first.empty()) first = kv.first;
        }
      }
      *why += std::string(side == &l ? "NAS: " : "drive: ") +
              std::to_string(missing) + " missing, " + std::to_string(differs) +
              " differ, " + std::to_string(extra) + " extra" +
              (first.empty() ? "" : " (first: " + first + ")") + "; ";
    }
    return false;
  }

  // Waits until every user's trees converged, sampling the daemons' memory
  // meanwhile. False (with the first user that did not) after the time-out.
  bool WaitAllConverged(int seconds, std::string* why) {
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    std::vector<bool> done(us_.size(), false);
    auto lastNote = Clock::now();
    while (Clock::now() < deadline) {
      size_t left = 0;
      std::string firstLeft;
      for (size_t i = 0; i < us_.size(); ++i) {
        if (!done[i]) done[i] = Converged(us_[i], why);
        if (!done[i] && left++ == 0) firstLeft = us_[i].name + ": " + *why;
      }
      if (left == 0) return true;
      if (Clock::now() - lastNote > std::chrono::seconds(60)) {
        // Progress of a long run.
        printf("%zu users not converged yet; %s\n", left, firstLeft.c_str());
        fflush(stdout);
        lastNote = Clock::now();
      }
      std::this_thread::sleep_for(
          std::chrono::milliseconds(files_ > 1000 ? 3000 : 500));
    }
    bool all = true;
    std::string report;
    for (size_t i = 0; i < us_.size(); ++i) {
      if (!done[i] && !Converged(us_[i], why)) {
        report += us_[i].name + ": " + *why + "\n";
        all = false;
      }
    }
    *why = report;
    return all;
  }

  // What no other user may do to this user's daemon: connect to its socket,
  // read its pid file, settings, token or table file, or write into its
  // synchronised folder. Run as `other`.
  void CheckIsolation(const User& u, const User& other) {
    const std::string conf = u.home + "/.cirrad";
    struct stat st;
    ASSERT_EQ(0, lstat(conf.c_str(), &st));
    EXPECT_EQ(u.uid, st.st_uid) << conf;
    EXPECT_EQ(0u, st.st_mode & 077) << conf;
    ASSERT_EQ(0, lstat((conf + "/local_socket").c_str(), &st)) << u.name;
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(u.uid, st.st_uid);
    EXPECT_TRUE(AsUser(other.uid, other.gid,
                       [&] {
                         for (const char* f : {"/pid", "/auth.json",
                                               "/cirrad_setting.json", "/test.db"}) {
                           int fd = open((conf + f).c_str(), O_RDONLY);
                           if (fd >= 0 || errno != EACCES) return false;
                         }
                         if (!FetchBoard(conf + "/local_socket").empty())
                           return false;
                         int fd = open((u.root + "/intruder.txt").c_str(),
                                       O_WRONLY | O_CREAT, 0644);
                         return fd < 0 && errno == EACCES;
                       }))
        << other.name << " reached into " << u.name;
  }

  // Every entry of a user's home folder, and of the user's staging folder,
  // belongs to the user.
  static void CheckOwnership(const User& u, const std::string& staging) {
    static uid_t s_uid;
    static std::vector<std::string>* s_bad;
    std::vector<std::string> bad;
    s_uid = u.uid;
    s_bad = &bad;
    auto visit = [](const char* p, const struct stat* st, int, struct FTW*) {
      if (st->st_uid != s_uid) s_bad->push_back(p);
      return 0;
    };
    nftw(u.home.c_str(), visit, 16, FTW_PHYS);
    nftw(staging.c_str(), visit, 16, FTW_PHYS);
    EXPECT_TRUE(bad.empty()) << u.name << ": " << bad.front() << " and "
                             << bad.size() - 1 << " more not the user's";
  }

  int users_ = 0, files_ = 0, idle_ = 0;
  std::string root_, app_;
  std::vector<std::string> ctlEnv_, names_;
  EmulatorProcess emu_;
  std::vector<User> us_;
};

TEST_F(LoadTest, ManyUsersConvergeWithinBudgetAndApart) {
  us_.reserve(static_cast<size_t>(users_));
  auto seconds = [](Clock::time_point a) {
    return std::chrono::duration<double>(Clock::now() - a).count();
  };
  const auto t0 = Clock::now();
  MakeUsers();
  printf("users made in %.1f s\n", seconds(t0));
  ASSERT_FALSE(HasFatalFailure());
  for (int i = 0; i < users_; ++i) {
    AddUser(i);
    ASSERT_FALSE(HasFatalFailure());
  }
  // The administrator signs every user in (all at once: each is a token
  // exchange with the service).
  std::vector<std::thread> logins;
  std::vector<int> loginRc(us_.size(), -1);
  for (size_t i = 0; i < us_.size(); ++i) {
    logins.emplace_back([&, i] {
      loginRc[i] = Ctl({"login", us_[i].name, "code-" + us_[i].name});
    });
  }
  for (auto& t : logins) t.join();
  for (size_t i = 0; i < us_.size(); ++i) EXPECT_EQ(0, loginRc[i]) << us_[i].name;
  printf("%d users with %d files each prepared in %.1f s\n", users_, files_,
         seconds(t0));

  const auto tStart = Clock::now();
  ASSERT_EQ(0, Ctl({"startall"}));
  for (User& u : us_) {
    ASSERT_TRUE(WaitFor(
        [&] {
          u.pid = atoi(ReadFile(u.home + "/.cirrad/pid").c_str());
          return u.pid > 1 && ProcessCpuSeconds(u.pid) >= 0;
        },
        60))
        << u.name << " did not start";
    struct stat st;
    ASSERT_EQ(0, stat(("/proc/" + std::to_string(u.pid)).c_str(), &st));
    EXPECT_EQ(u.uid, st.st_uid) << u.name << "'s daemon runs as someone else";
  }

  // Changes on both sides while the first synchronisation is under way,
  // and again once it settled.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  for (User& u : us_) ChangeBothSides(&u, 1);
  ASSERT_FALSE(HasFatalFailure());
  std::string why;
  const int limit = EnvInt("CIRRAD_LOAD_LIMIT_SECONDS", 120 + files_ / 10);
  ASSERT_TRUE(WaitAllConverged(limit, &why)) << why;
  printf("first synchronisation with changes converged in %.1f s\n",
         seconds(tStart));
  const auto tRound = Clock::now();
  for (User& u : us_) ChangeBothSides(&u, 2);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(WaitAllConverged(limit, &why)) << why;
  printf("second round of changes converged in %.1f s\n", seconds(tRound));

  // Idle: nothing left to do. Processor time over the window and resident
  // memory at its end; the peak covers the whole run, transfers included.
  for (User& u : us_) {
    ASSERT_TRUE(WaitFor(
        [&] { return IsIdle(FetchBoard(u.home + "/.cirrad/local_socket")); }, 60))
        << u.name;
  }
  for (User& u : us_) u.cpuStart = ProcessCpuSeconds(u.pid);
  std::this_thread::sleep_for(std::chrono::seconds(idle_));
  printf("%-14s %8s %10s %10s %10s\n", "user", "pid", "idle cpu%", "idle MiB",
         "peak MiB");
  double worstCpu = 0, worstIdle = 0, worstPeak = 0;
  for (User& u : us_) {
    u.cpuIdle = 100.0 * (ProcessCpuSeconds(u.pid) - u.cpuStart) / idle_;
    ASSERT_TRUE(Memory(u.pid, &u.peakMiB, &u.idleMiB)) << u.name;
    printf("%-14s %8d %10.2f %10.1f %10.1f\n", u.name.c_str(), u.pid, u.cpuIdle,
           u.idleMiB, u.peakMiB);
    worstCpu = std::max(worstCpu, u.cpuIdle);
    worstIdle = std::max(worstIdle, u.idleMiB);
    worstPeak = std::max(worstPeak, u.peakMiB);
  }
  printf(
      "worst: idle %.2f %% of a core (budget %.0f %%), idle %.1f MiB (budget %.0f), "
      "peak %.1f MiB (budget %.0f)\n",
      worstCpu, kIdleCpuPercent, worstIdle, kIdleRssMiB, worstPeak, kTransferRssMiB);
  fflush(stdout);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  for (const User& u : us_) {
    EXPECT_LT(u.idleMiB, kIdleRssMiB) << u.name;
    EXPECT_LT(u.peakMiB, kTransferRssMiB) << u.name;
    if (getenv("CIRRAD_LOAD_JUDGE_CPU") != nullptr) {
      EXPECT_LT(u.cpuIdle, kIdleCpuPercent) << u.name;
    }
  }
#endif

  // Apart: each user's files, folders, socket and pid file are the user's
  // own and closed to the next user; each drive holds only its user's files
  // (the trees equal what the user made, checked above), and the main drive
  // got nothing.
  for (size_t i = 0; i < us_.size(); ++i) {
    SCOPED_TRACE(us_[i].name);
    CheckOwnership(us_[i], root_ + "/volumes/volume1/.@tmp/" + us_[i].name);
    CheckIsolation(us_[i], us_[(i + 1) % us_.size()]);
    EXPECT_EQ(std::to_string(us_[i].pid), ReadFile(us_[i].home + "/.cirrad/pid"));
  }
  Tree mainDrive;
  ReadTree(emu_.DiskPath(""), "/", &mainDrive);
  EXPECT_TRUE(mainDrive.empty()) << TreeText(mainDrive);
}

}  // namespace
