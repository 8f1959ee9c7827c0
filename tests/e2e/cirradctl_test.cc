// The control tool as an administrator runs it: the built cirradctl binary
// with its command line, standard output and exit status; and the cron
// scripts it relies on. Runs as root with a temporary app folder.
#include <fcntl.h>
#include <json-c/json.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cirrad_lib.h"
#include "emulator_fixture.h"
#include "nas_env.h"
#include "temp_tree.h"
#include "test_files.h"
#include "test_user.h"

namespace {

std::string g_strRoot;
std::string g_strCtl;

struct Result {
  int status = -1;
  std::string out;
};

// Runs argv with extra environment entries; stdout captured, stderr dropped.
Result Exec(const std::vector<std::string>& args,
            const std::vector<std::string>& env = {}) {
  Result r;
  r.status = RunProgram(args, &r.out, "", env);
  return r;
}

Result Ctl(std::vector<std::string> args) {
  args.insert(args.begin(), g_strCtl);
  return Exec(args);
}

class CtlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    NasFolders nas;
    ASSERT_NO_FATAL_FAILURE(MakeNas("ctl", {}, {"cirradd", "cirradctl"}, &nas));
    g_strRoot = nas.root;
    g_strCtl = nas.build + "/cirradctl";
  }
  void TearDown() override { RemoveTestTree(g_strRoot); }
};

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new CtlEnvironment);

// A throw-away NAS user with its home, and in it the default sync folder,
// so that a daemon started for the user keeps running.
class TestUser : public NasUser {
 public:
  TestUser() : NasUser("ct", g_strRoot + "/homes", 0755) {
    bOk = bOk && MakeDir(home + "/cirrad");
  }
  ~TestUser() { Ctl({"disable", name}); }
};

std::string Usage() {
  return "Usage:\n\t" + g_strCtl + " startall|stopall\n\t" + g_strCtl +
         " loginurl\n\t" + g_strCtl + " check_enable user\n\t" + g_strCtl +
         " enable|disable user\n\t" + g_strCtl + " userinfo user\n\t" + g_strCtl +
         " status user\n\t" + g_strCtl + " confirm user\n";
}

TEST(Ctl, UsageAndArgumentCounts) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool usage;
  } cases[] = {
      {{}, 255, true},
      {{"enable"}, 255, true},
      {{"enable", "a", "b"}, 255, true},
      {{"disable"}, 255, true},
      {{"check_enable", "a", "b"}, 255, true},
      {{"status"}, 255, true},
      {{"userinfo", "a", "b"}, 255, true},
      {{"login", "a"}, 255, true},
      {{"login", "a", "b", "c"}, 255, true},
      {{"setconf"}, 255, true},
      {{"confirm"}, 255, true},
      {{"confirm", "a", "b"}, 255, true},
      // Unknown or differently cased commands do nothing at all.
      {{"frobnicate"}, 0, false},
      {{"ENABLE", "a"}, 0, false},
      {{"enable-all"}, 0, false},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    Result r = Ctl(c.args);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.usage ? Usage() : "", r.out);
  }
  // startall and stopall ignore extra words (empty list: -17).
  unlink((g_strRoot + "/app/etc/cirrad_setting.json").c_str());
  EXPECT_EQ(256 - 17, Ctl({"startall", "x", "y"}).status);
  EXPECT_EQ(256 - 17, Ctl({"stopall", "x"}).status);
}

TEST(Ctl, EnableCheckDisable) {
  const std::string user = "ctluser" + std::to_string(getpid());
  Result r = Ctl({"check_enable", user});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("false\n", r.out);
  r = Ctl({"enable", user});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("", r.out);
  r = Ctl({"check_enable", user});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("true\n", r.out);
  EXPECT_EQ(0, Ctl({"disable", user}).status);
  EXPECT_EQ("false\n", Ctl({"check_enable", user}).out);
  // A name that may not become a path is refused (-22).
  EXPECT_EQ(256 - 22, Ctl({"enable", "../etc"}).status);
  r = Ctl({"check_enable", "a/b"});
  EXPECT_EQ(256 - 22, r.status);
  EXPECT_EQ("false\n", r.out);
}

TEST(Ctl, StatusOfAStoppedDaemonPrintsNothingAndFails) {
  TestUser u;
  ASSERT_TRUE(u.bOk);
  Result r = Ctl({"status", u.name});
  EXPECT_EQ(255, r.status);
  EXPECT_EQ("", r.out);
  r = Ctl({"status", "no-such-user-cirrad"});
  EXPECT_EQ(0, r.status);  // no home: no text, an empty line
  EXPECT_EQ("\n", r.out);
}

TEST(Ctl, LoginUrlJoinsTheServiceSettings) {
  EmulatorProcess emu;
  ASSERT_EQ(0, emu.Start());
  ASSERT_EQ(0, emu.WriteServiceSettings(g_strRoot + "/app"));
  Result r = Ctl({"loginurl", "extra"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(emu.BaseUrl() +
                "/authorize?response_type=code&client_id="
                "0123456789abcdef0123456789abcdef\n",
            r.out);
  unlink((g_strRoot + "/app/etc/service.json").c_str());
  r = Ctl({"loginurl"});
  EXPECT_NE(0, r.status);
  EXPECT_EQ("", r.out);
}

// The administrator's round: enable, login with a code, start all, status,
// settings, account information, stop all.
TEST(Ctl, AdministratorRound) {
  TestUser u;
  ASSERT_TRUE(u.bOk);
  EmulatorProcess emu;
  ASSERT_EQ(0, emu.Start());
  ASSERT_EQ(0, emu.WriteServiceSettings(g_strRoot + "/app"));
  ASSERT_EQ(200, emu.Control("/_emu/code?code=ctlcode1"));

  EXPECT_EQ(0, Ctl({"enable", u.name}).status);
  EXPECT_EQ(0, Ctl({"login", u.name, "ctlcode1"}).status);
  EXPECT_NE(0, Ctl({"login", u.name, "ctlcode1"}).status);  // used up
  EXPECT_EQ(0, Ctl({"startall"}).status);
  Result r;
  // Generous bounds: under a loaded parallel test run a daemon can take many
  // seconds to come up.
  for (int i = 0; i < 600; ++i) {
    r = Ctl({"status", u.name});
    if (r.status == 0) break;
    usleep(100 * 1000);
  }
  EXPECT_EQ(0, r.status);
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(0u, r.out.find("<table style=\"font-size:12px\">")) << r.out;
  EXPECT_EQ('\n', r.out.back());

  // The daemon dies: the user's cron entry brings it back.
  int pid = atoi(ReadFile(u.home + "/.cirrad/pid").c_str());
  ASSERT_GT(pid, 1);
  ASSERT_EQ(0, kill(pid, SIGKILL));
  std::vector<std::string> env;
  std::string command;
  std::istringstream cron(ReadFile(g_strRoot + "/cron/cirrad-" + u.name));
  for (std::string line; std::getline(cron, line);) {
    if (line.compare(0, 7, "CIRRAD_") == 0) env.push_back(line);
    if (line.compare(0, 12, "*/5 * * * * ") == 0) {
      command = line.substr(line.find(" root ") + 6);
    }
  }
  ASSERT_FALSE(command.empty());
  for (int i = 0; i < 600 && kill(pid, 0) == 0; ++i) usleep(50 * 1000);
  EXPECT_EQ(0, Exec({"sh", "-c", command}, env).status);
  for (int i = 0; i < 600; ++i) {
    r = Ctl({"status", u.name});
    if (r.status == 0) break;
    usleep(100 * 1000);
  }
  EXPECT_EQ(0, r.status);
  EXPECT_NE(pid, atoi(ReadFile(u.home + "/.cirrad/pid").c_str()));

  r = Ctl({"setconf", u.name});
  EXPECT_EQ(0, r.status);
  json_object* conf = json_tokener_parse(r.out.c_str());
  json_object* root = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(conf, "local_root", &root)) << r.out;
  EXPECT_EQ(u.home + "/cirrad", json_object_get_string(root));
  json_object_put(conf);

  r = Ctl({"userinfo", u.name});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(0u, r.out.find("{")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\"userinfo\"")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\"quota\"")) << r.out;

  EXPECT_EQ(0, Ctl({"stopall"}).status);
  EXPECT_EQ(255, Ctl({"status", u.name}).status);
}

TEST(Ctl, UserInfoWithoutLoginStillPrintsTheObject) {
  Result r = Ctl({"userinfo", "no-such-user-cirrad"});
  EXPECT_NE(0, r.status);
  EXPECT_EQ("{\"userinfo\":null}", r.out);
}

// Every file under DIR (links included, not followed) whose owner is not UID.
std::vector<std::string> NotOwnedBy(const std::string& dir, uid_t uid) {
  std::vector<std::string> out;
  Result r = Exec({"find", dir, "!", "-uid", std::to_string(uid)});
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

// "userinfo" refreshes the token as the user: a link the user planted at the
// lock's name never makes root create the file it points at (outside the
// home, where the user may not write), and without a link every file it
// leaves in the configuration folder is the user's.
TEST(Ctl, UserInfoTouchesTheHomeOnlyAsTheUser) {
  TestUser u;
  ASSERT_TRUE(u.bOk);
  EmulatorProcess emu;
  ASSERT_EQ(0, emu.Start());
  ASSERT_EQ(0, emu.WriteServiceSettings(g_strRoot + "/app"));
  u.WriteAuth("{\"access_token\":\"" + emu.Token() + "\",\"refresh_token\":\"" +
              emu.Token() + "\"}");
  const std::string outside = g_strRoot + "/outside";
  ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
  const std::string target = outside + "/nologin";
  const std::string lock = u.Conf() + "/access_token.json.lock";
  ASSERT_EQ(0, symlink(target.c_str(), lock.c_str()));
  ASSERT_EQ(0, lchown(lock.c_str(), u.uid, u.gid));

  Result r = Ctl({"userinfo", u.name});
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos, r.out.find("\"quota\"")) << r.out;
  struct stat st;
  EXPECT_NE(0, lstat(target.c_str(), &st)) << "created through the link";
  ASSERT_EQ(0, lstat(lock.c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(std::vector<std::string>(), NotOwnedBy(u.Conf(), u.uid));

  ASSERT_EQ(0, unlink(lock.c_str()));
  r = Ctl({"userinfo", u.name});
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos, r.out.find("\"quota\"")) << r.out;
  EXPECT_EQ(0, lstat(lock.c_str(), &st));
  EXPECT_EQ(std::vector<std::string>(), NotOwnedBy(u.Conf(), u.uid));
  rmdir(outside.c_str());
}

// ---------------------------------------------------------------------------
// Cron scripts

TEST(CronScripts, AddIsIdempotentDelRemovesAndBadNamesAreRefused) {
  TestUser u;
  ASSERT_TRUE(u.bOk);
  const std::string add = g_strRoot + "/app/bin/addcron.sh";
  const std::string del = g_strRoot + "/app/bin/delcron.sh";
  const std::string file = g_strRoot + "/cron/cirrad-" + u.name;
  ASSERT_EQ(0, Exec({"sh", add, u.name}).status);
  std::string first = ReadFile(file);
  EXPECT_NE(std::string::npos, first.find("*/5 * * * * root " + g_strRoot +
                                          "/app/bin/cirradctl startall"));
  EXPECT_NE(std::string::npos,
            first.find("CIRRAD_APP_ROOT=" + g_strRoot + "/app\n"));
  ASSERT_EQ(0, Exec({"sh", add, u.name}).status);
  EXPECT_EQ(first, ReadFile(file));
  struct stat st;
  ASSERT_EQ(0, stat(file.c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 07777);
  EXPECT_EQ(0, Exec({"sh", del, u.name}).status);
  EXPECT_NE(0, access(file.c_str(), F_OK));
  EXPECT_EQ(0, Exec({"sh", del, u.name}).status);

  const std::vector<std::string> bad = {
      "",     "a/b", "..",   "x..y",  "-rf",
      ".hid", "a b", "a\nb", "a;b c", "../../etc/passwd"};
  for (const auto& name : bad) {
    SCOPED_TRACE(name);
    EXPECT_EQ(2, Exec({"sh", add, name}).status);
    EXPECT_EQ(2, Exec({"sh", del, name}).status);
  }
  EXPECT_EQ(2, Exec({"sh", add}).status);
  EXPECT_EQ(2, Exec({"sh", add, "a", "b"}).status);
  EXPECT_EQ(2, Exec({"sh", add, "no-such-user-cirrad"}).status);
  // Only the entries this test wrote were ever made.
  EXPECT_EQ("", Exec({"ls", "-A", g_strRoot + "/cron"}).out);
  // An app folder that would mean something to cron's shell is refused.
  EXPECT_EQ(2, Exec({"sh", add, u.name}, {"CIRRAD_APP_ROOT=/a b;reboot"}).status);
  EXPECT_EQ(2, Exec({"sh", add, u.name}, {"CIRRAD_APP_ROOT=/a%b"}).status);
  EXPECT_EQ(2, Exec({"sh", add, u.name}, {"CIRRAD_APP_ROOT=rel"}).status);
  EXPECT_EQ(2, Exec({"sh", add, u.name}, {"CIRRAD_PLATFORM_ROOT=/p;reboot"}).status);
  EXPECT_EQ("", Exec({"ls", "-A", g_strRoot + "/cron"}).out);
}

TEST(CronScripts, NamesCronWouldSkipAreEncoded) {
  // cron ignores file names with a dot; two names must never share a file.
  const std::string add = g_strRoot + "/app/bin/addcron.sh";
  const std::string del = g_strRoot + "/app/bin/delcron.sh";
  const std::string a = "cd" + std::to_string(getpid()) + ".x";
  const std::string b = "cd" + std::to_string(getpid()) + "_x";
  ASSERT_EQ(0,
            Exec({"useradd", "-M", "-N", "-g", "nogroup", "-d", "/nonexistent", a})
                .status);
  ASSERT_EQ(0,
            Exec({"useradd", "-M", "-N", "-g", "nogroup", "-d", "/nonexistent", b})
                .status);
  EXPECT_EQ(0, Exec({"sh", add, a}).status);
  EXPECT_EQ(0, Exec({"sh", add, b}).status);
  std::string files = Exec({"ls", g_strRoot + "/cron"}).out;
  EXPECT_EQ("cirrad-cd" + std::to_string(getpid()) + "_2ex\ncirrad-cd" +
                std::to_string(getpid()) + "_5fx\n",
            files);
  Exec({"userdel", a});
  Exec({"userdel", b});
  // Removal works after the account is gone.
  EXPECT_EQ(0, Exec({"sh", del, a}).status);
  EXPECT_EQ(0, Exec({"sh", del, b}).status);
  EXPECT_EQ("", Exec({"ls", "-A", g_strRoot + "/cron"}).out);
}

}  // namespace
