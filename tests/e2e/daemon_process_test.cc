// The daemon cirradd as a process: start-up, its board over the status
// socket, the settings watcher, signals and failed starts. Each test gives
// the daemon a home folder of its own in a temporary folder.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <json-c/json.h>

#include "board_socket.h"
#include "cirrad_setting.h"
#include "daemon_launch.h"
#include "daemon_main.h"
#include "emulator_fixture.h"
#include "run_program.h"
#include "temp_tree.h"
#include "test_files.h"
#include "test_user.h"
#include "wait_until.h"

namespace {

using Clock = std::chrono::steady_clock;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + 1))
    ++n;
  return n;
}

std::vector<std::string> ListNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
      names.push_back(e->d_name);
  }
  closedir(d);
  return names;
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("daemon");
    ASSERT_FALSE(dir_.empty());
    home_ = dir_ + "/home";
    ASSERT_EQ(mkdir(home_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((home_ + "/.cirrad").c_str(), 0775), 0);
    ASSERT_EQ(mkdir((dir_ + "/app").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir_ + "/platform").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir_ + "/volumes").c_str(), 0755), 0);
    // A user name of its own: the daemon removes /home/<user>/.cirrad/
    // error.log at start, which must not be anybody's real file.
    user_ = "cirtest" + std::to_string(getpid());
    const char* build = getenv("CIRRAD_BUILD_DIR");
    ASSERT_NE(build, nullptr) << "run through ctest";
    daemon_ = std::string(build) + "/cirradd";
    ASSERT_EQ(access(daemon_.c_str(), X_OK), 0) << daemon_;
  }

  void TearDown() override {
    for (pid_t pid : pids_) {
      if (pid <= 0) continue;  // reaped already; kill(-1) would hit everyone
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    ASSERT_TRUE(RemoveTestTree(dir_));
  }

  std::string Conf(const char* name) const { return home_ + "/.cirrad/" + name; }

  // Settings with the synchronised folder `root`.
  void WriteSettings(const std::string& root, int upload = 0, int version = 2) {
    ASSERT_EQ(daemon_launch::WriteSettings(home_, user_, root,
                                           [&](Cirrad_Setting* s) {
                                             s->iUploadLimit = upload;
                                             s->iVersion = version;
                                           }),
              0);
  }

  // Starts cirradd with `args`; stderr goes to dir_/stderr.N.
  pid_t Start(const std::vector<std::string>& args,
              std::map<std::string, std::string> env_over = {}) {
    std::map<std::string, std::string> env;
    env["HOME"] = home_;
    env["USER"] = user_;
    env["CIRRAD_APP_ROOT"] = dir_ + "/app";
    env["CIRRAD_PLATFORM_ROOT"] = dir_ + "/platform";
    env["CIRRAD_VOLUME_ROOT"] = dir_ + "/volumes";
    // A signal ends the daemon with pool threads that finished but were not
    // reaped yet; under ThreadSanitizer that is no fault of the run.
    const char* tsanVar = getenv("TSAN_OPTIONS");
    std::string tsan = tsanVar != nullptr ? tsanVar : "";
    env["TSAN_OPTIONS"] = tsan + (tsan.empty() ? "" : ":") + "report_thread_leaks=0";
    for (auto& kv : env_over) env[kv.first] = kv.second;
    std::string err = dir_ + "/stderr." + std::to_string(pids_.size());
    pid_t pid = StartProgram(daemon_, args, EnvironmentWith(env), err);
    if (pid > 0) pids_.push_back(pid);
    return pid;  // also index pids_.size() - 1 of the stderr files
  }

  // Starts the emulator and logs the user in to it.
  void LogInAt(EmulatorProcess& emu) {
    ASSERT_EQ(emu.Start(), 0);
    ASSERT_EQ(emu.WriteServiceSettings(dir_ + "/app"), 0);
    ASSERT_TRUE(ReplaceFile(Conf("auth.json"), "{\"access_token\":\"" + emu.Token() +
                                                   "\",\"refresh_token\":\"" +
                                                   emu.Token() + "\"}"));
  }

  std::string Stderr(size_t n) const {
    return ReadFile(dir_ + "/stderr." + std::to_string(n));
  }

  // Waits until `what` shows up in the file; false after the time-out.
  bool WaitFor(const std::string& path, const std::string& what, int seconds = 60) {
    return WaitUntil([&] { return ReadFile(path).find(what) != std::string::npos; },
                     std::chrono::seconds(seconds), std::chrono::milliseconds(100));
  }

  bool WaitForBoard(const std::string& what, int seconds = 60) {
    return WaitUntil(
        [&] {
          board_ = FetchBoard(Conf("local_socket"));
          return board_.find(what) != std::string::npos;
        },
        std::chrono::seconds(seconds), std::chrono::milliseconds(100));
  }

  // The exit status, or -1 when the process did not end in time.
  int WaitExit(pid_t pid, int seconds = 60) {
    if (pid <= 0) return -2;
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
      int status = 0;
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        for (auto it = pids_.begin(); it != pids_.end(); ++it) {
          if (*it == pid) {
            *it = 0;
            break;
          }
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  std::string dir_, home_, user_, daemon_, board_;
  std::vector<pid_t> pids_;
};

// From start to the end for lack of a login: an old settings file replaced by
// the defaults, the missing folder on the board, then the expired login and
// an orderly end.
TEST_F(DaemonTest, StartWaitsForFolderThenEndsWithoutLogin) {
  WriteSettings(home_ + "/elsewhere", 0, /*version=*/1);
  const std::string log = dir_ + "/daemon.log";
  pid_t pid = Start({log});
  ASSERT_GT(pid, 0);

  ASSERT_TRUE(WaitForBoard("Local Sync Folder Does not Exist.")) << board_;
  EXPECT_NE(board_.find("<td colspan=\"4\">Initialing...</td>"), std::string::npos)
      << board_;
  EXPECT_NE(board_.find("<abbr title=\"ERROR\"><b>\xE2\x9C\x96</b></abbr>"),
            std::string::npos)
      << board_;
  EXPECT_EQ(ReadFile(Conf("pid")), std::to_string(pid));
  std::string text = ReadFile(log);
  EXPECT_EQ(text.find("Load Configure File Error."), std::string::npos);
  // Version 1 gave way to the defaults: the folder "cirrad" in the home
  // folder (absent, hence the row above).
  json_object* saved = json_object_from_file(Conf("cirrad_setting.json").c_str());
  ASSERT_NE(saved, nullptr);
  json_object* v = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(saved, "version", &v));
  EXPECT_EQ(json_object_get_int(v), 2);
  ASSERT_TRUE(json_object_object_get_ex(saved, "local_root", &v));
  const std::string root = json_object_get_string(v);
  json_object_put(saved);
  EXPECT_EQ(root, home_ + "/cirrad");
  EXPECT_NE(text.find("GetLocalRoot " + root), std::string::npos);

  // The folder appears: no login (no token file), so the board says so and
  // the daemon ends by itself with status 0.
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_TRUE(WaitForBoard("Authenticate has expired.")) << board_;
  EXPECT_EQ(board_.find("Local Sync Folder Does not Exist."), std::string::npos)
      << board_;
  EXPECT_TRUE(WaitFor(log, "User isn't Login"));
  EXPECT_EQ(WaitExit(pid, 40), 0);
}

TEST_F(DaemonTest, SignalsEndTheDaemon) {
  struct Case {
    int sig;
    int status;
    const char* line;
  } cases[] = {
      {SIGTERM, 0, "Daemon stop by User 15"},
      {SIGINT, 0, "Daemon stop by user 2"},
      {SIGSEGV, 118, "Daemon stop by SIGSEGV 11"},
  };
  WriteSettings(dir_ + "/missing");
  for (const auto& c : cases) {
    std::string log = dir_ + "/sig" + std::to_string(c.sig) + ".log";
    pid_t pid = Start({log});
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitFor(log, "Watching ")) << c.line;
    ASSERT_TRUE(WaitForBoard("Local Sync Folder")) << c.line;
    ASSERT_EQ(kill(pid, c.sig), 0);
    EXPECT_EQ(WaitExit(pid), c.status) << c.line;
    EXPECT_NE(ReadFile(log).find(c.line), std::string::npos) << c.line;
  }
}

// Starts that cannot go on end with status 0 and say why on the inherited
// error stream.
TEST_F(DaemonTest, FailedSetUpEndsWithStatusZero) {
  WriteSettings(dir_ + "/missing");
  pid_t pid = Start({dir_ + "/no/such/folder/daemon.log"});
  EXPECT_EQ(WaitExit(pid), 0);
  EXPECT_NE(Stderr(0).find("Open Log File Error"), std::string::npos) << Stderr(0);
  EXPECT_NE(Stderr(0).find("Initialize Error."), std::string::npos);

  pid = Start({dir_ + "/x.log"}, {{"HOME", dir_ + "/no/such/home"}});
  EXPECT_EQ(WaitExit(pid), 0);
  EXPECT_NE(Stderr(1).find("chdir error"), std::string::npos) << Stderr(1);

  pid = Start({dir_ + "/y.log"}, {{"USER", "../../etc"}});
  EXPECT_EQ(WaitExit(pid), 0);
  EXPECT_EQ(access((dir_ + "/y.log").c_str(), F_OK), 0);
  EXPECT_NE(ReadFile(dir_ + "/y.log").find("USER is not a plain user name"),
            std::string::npos);
}

// A second daemon for the same user waits about ten seconds for the lock,
// one retry line per 100 ms, and then goes on.
TEST_F(DaemonTest, SecondDaemonWaitsForTheLock) {
  WriteSettings(dir_ + "/missing");
  const std::string log1 = dir_ + "/first.log", log2 = dir_ + "/second.log";
  pid_t first = Start({log1});
  ASSERT_GT(first, 0);
  ASSERT_TRUE(WaitFor(log1, "GetLocalRoot"));
  auto t0 = Clock::now();
  pid_t second = Start({log2});
  ASSERT_GT(second, 0);
  ASSERT_TRUE(WaitFor(log2, "GetLocalRoot", 30));
  double waited = std::chrono::duration<double>(Clock::now() - t0).count();
  // The retries went to the inherited stream, before the log file opened.
  size_t retries = Count(Stderr(1), "Lock FD Error: ");
  EXPECT_GE(retries, 90u);
  EXPECT_LE(retries, 100u);
  EXPECT_GE(waited, 9.0);
  kill(first, SIGTERM);
  kill(second, SIGTERM);
  EXPECT_EQ(WaitExit(first), 0);
  EXPECT_EQ(WaitExit(second), 0);
}

// A daemon with a login against the emulator of the service: both sides are
// indexed into test.db and brought together, the settings watcher applies new
// caps and survives garbage, SIGTERM ends it; a test.db that is no database
// then makes the next start fail with the negative result.
TEST_F(DaemonTest, RunsAgainstTheEmulator) {
  EmulatorProcess emu;
  ASSERT_NO_FATAL_FAILURE(LogInAt(emu));
  const std::string root = home_ + "/sync";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  { std::ofstream(root + "/local.txt") << "made on the NAS"; }
  { std::ofstream(emu.DiskPath("/remote.txt")) << "made on the drive"; }
  WriteSettings(root);

  const std::string log = dir_ + "/run.log";
  pid_t pid = Start({log});
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitFor(log, "SetTempDir ", 30)) << ReadFile(log);
  auto end = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < end &&
         (ReadFile(root + "/remote.txt") != "made on the drive" ||
          ReadFile(emu.DiskPath("/local.txt")) != "made on the NAS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(ReadFile(root + "/remote.txt"), "made on the drive");
  EXPECT_EQ(ReadFile(emu.DiskPath("/local.txt")), "made on the NAS");
  // The board thread may still be on its way up when the files are through
  // (both can take well under a second).
  const bool bBoard = WaitForBoard("<table");
  const std::string text = ReadFile(log);
  ASSERT_TRUE(bBoard) << text.substr(text.size() > 6000 ? text.size() - 6000 : 0);

  WriteSettings(root, 77);
  EXPECT_TRUE(WaitFor(log, "Set Max Upload Bandwidth 77KByte/s"));
  EXPECT_TRUE(ReplaceFile(Conf("cirrad_setting.json"), "{ not json"));
  EXPECT_TRUE(WaitFor(log, "Load Setting faile"));
  WriteSettings(root, 78);
  EXPECT_TRUE(WaitFor(log, "Set Max Upload Bandwidth 78KByte/s"));

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitExit(pid), 0) << ReadFile(log).substr(text.size());

  EXPECT_TRUE(ReplaceFile(Conf("test.db"), std::string(4096, 'x')));
  const std::string log2 = dir_ + "/bad_db.log";
  pid = Start({log2});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitExit(pid, 60), 255);  // -1 modulo 256
  EXPECT_NE(ReadFile(log2).find("Init database error"), std::string::npos);
}

// Another user made the daemon's folder in the volume's shared temporary
// folder (open to everyone) first: the daemon refuses it, stages in a
// private folder of its own instead, still brings a download in and says so
// on its board; a restart reuses that folder rather than making another.
TEST_F(DaemonTest, SharedStagingFolderOfAnotherUserIsRefusedAndReplaced) {
  TestAccount squatter("dps", dir_);
  ASSERT_TRUE(squatter.bOk) << "useradd failed";
  const std::string shared = dir_ + "/volumes/volume1/.@tmp";
  ASSERT_EQ(0, mkdir((dir_ + "/volumes/volume1").c_str(), 0755));
  ASSERT_EQ(0, mkdir(shared.c_str(), 0755));
  ASSERT_EQ(0, chmod(shared.c_str(), 01777));
  const std::string planted = shared + "/" + user_;
  ASSERT_EQ(0, mkdir(planted.c_str(), 0777));
  ASSERT_EQ(0, chown(planted.c_str(), squatter.uid, squatter.gid));

  EmulatorProcess emu;
  ASSERT_NO_FATAL_FAILURE(LogInAt(emu));
  const std::string root = home_ + "/sync";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  { std::ofstream(emu.DiskPath("/remote.txt")) << "made on the drive"; }
  WriteSettings(root);

  const std::string log = dir_ + "/run.log";
  pid_t pid = Start({log});
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(WaitUntil(
      [&] { return ReadFile(root + "/remote.txt") == "made on the drive"; },
      std::chrono::seconds(120), std::chrono::milliseconds(200)))
      << ReadFile(log);
  const std::string privateStaging = shared + "/cirrad-" + user_ + "-";
  EXPECT_TRUE(
      WaitForBoard("The shared staging folder " + planted + "/cirrad was refused"))
      << board_;
  EXPECT_NE(std::string::npos,
            board_.find("Downloads are staged in " + privateStaging))
      << board_;
  std::vector<std::string> made;
  for (const auto& name : ListNames(shared)) {
    if (name.compare(0, 7, "cirrad-") == 0) made.push_back(name);
  }
  ASSERT_EQ(1u, made.size());
  struct stat st;
  ASSERT_EQ(0, lstat((shared + "/" + made[0]).c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);
  EXPECT_EQ(geteuid(), st.st_uid);
  // The other user's folder is left as it was.
  ASSERT_EQ(0, lstat(planted.c_str(), &st));
  EXPECT_EQ(squatter.uid, st.st_uid);

  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_EQ(WaitExit(pid), 0);
  const std::string log2 = dir_ + "/run2.log";
  pid = Start({log2});
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(WaitFor(log2, "SetTempDir " + shared + "/" + made[0], 60))
      << ReadFile(log2);
  size_t n = 0;
  for (const auto& name : ListNames(shared)) n += name.compare(0, 7, "cirrad-") == 0;
  EXPECT_EQ(1u, n);
}

// The volume number of a folder, also through a symbolic link, read below
// the test's own volume folder.
TEST_F(DaemonTest, VolumeOfAFolder) {
  const std::string vols = dir_ + "/volumes";
  for (const char* d : {"/volume3", "/volume3/share", "/volume12", "/volumeX",
                        "/volume4x", "/other"}) {
    ASSERT_EQ(mkdir((vols + d).c_str(), 0755), 0) << d;
  }
  ASSERT_EQ(symlink((vols + "/volume12").c_str(), (dir_ + "/link").c_str()), 0);
  setenv("CIRRAD_VOLUME_ROOT", vols.c_str(), 1);
  struct Case {
    std::string path;
    int volume;
  } cases[] = {
      {vols + "/volume3/share", 3}, {vols + "/volume3", 3},
      {dir_ + "/link", 12},         {vols + "/volumeX", -1},
      {vols + "/volume4x", -1},     {vols + "/other", -1},
      {vols + "/missing", -1},      {dir_, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetVolumeID(c.path.c_str()), c.volume) << c.path;
  }
  unsetenv("CIRRAD_VOLUME_ROOT");
  EXPECT_EQ(GetVolumeID(nullptr), -1);
}

}  // namespace
