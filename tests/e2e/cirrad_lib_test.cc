// Management library against real parts: throw-away Unix users, the built
// daemon started through setuidgid and start-stop-daemon, the platform layer
// in a temporary folder, the cron scripts, and the cloud drive emulator for
// the login. Runs as root.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <json-c/json.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_config.h"
#include "cirrad_lib.h"
#include "board_socket.h"
#include "cirrad_setting.h"
#include "emulator_fixture.h"
#include "nas_platform.h"
#include "nas_env.h"
#include "temp_tree.h"
#include "test_files.h"
#include "test_user.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;

// Set in MgmtEnvironment::SetUp, which runs before the first test. Until then it is empty, so
// paths built from it must be computed inside a test or a helper that a test calls, not in a
// global initialiser.
std::string g_strRoot;  // the test run's temporary folder

// The app folder, platform folder and cron folder of this test run.
class MgmtEnvironment : public ::testing::Environment {
 public:
  // The three shares written here are what the registry tests resolve paths against: a folder such
  // as /vol/Public/sync under the root has to come out as "Public". The Home share covers the
  // folder in which TestUser creates its homes.
  void SetUp() override {
    NasFolders nas;
    // A fatal failure inside a called function returns from that function alone. The macro makes
    // it end SetUp as well, before nas.root is used.
    ASSERT_NO_FATAL_FAILURE(
        MakeNas("lib", {"/vol", "/vol/Public", "/vol/Media"}, {"cirradd"}, &nas));
    g_strRoot = nas.root;
    WriteFile(g_strRoot + "/platform/shares.json",
              "{\"shares\": [{\"name\": \"Home\", \"path\": \"" + g_strRoot +
                  "/homes\"}, {\"name\": \"Public\", \"path\": \"" + g_strRoot +
                  "/vol/Public\"}, {\"name\": \"Media\", \"path\": \"" + g_strRoot +
                  "/vol/Media\"}]}");
  }
  void TearDown() override { RemoveTestTree(g_strRoot); }
};

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new MgmtEnvironment);

// A throw-away NAS user with its home, and in it the default sync folder,
// so that a daemon started for the user keeps running.
class TestUser : public NasUser {
 public:
  // bOk keeps the base class's result: when creating the user has failed, the sync folder is not
  // attempted, and a failed MakeDir turns bOk false too.
  TestUser() : NasUser("cl", g_strRoot + "/homes", 0755) {
    bOk = bOk && MakeDir(home + "/cirrad");
  }
};

// Gives the names in the order readdir returns them, which is not sorted. Every name that starts
// with a dot is skipped, so hidden files are left out along with "." and "..". A folder that
// cannot be opened looks the same as an empty one.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  }
  closedir(d);
  return names;
}

// The owner of /proc/<pid> tells which user the process runs as. For a process that is gone, -1
// becomes the largest uid_t value, which matches no test user's uid.
uid_t ProcessOwner(int pid) {
  struct stat st;
  if (stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return -1;
  return st.st_uid;
}

// readlink does not terminate the buffer, so the string is built from the returned length. An
// empty result means that the process is gone or its link could not be read.
std::string ProcessCwd(int pid) {
  char buf[4096];
  ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), buf,
                       sizeof(buf) - 1);
  return n > 0 ? std::string(buf, n) : "";
}

// Signal 0 checks that the pid exists without disturbing the process. A process that has ended but
// was not yet reaped still passes that check, so the state letter after the name in
// /proc/<pid>/stat, as in "12 (cirradd) Z", rules it out. The test pid > 0 comes first because
// kill gives 0 and negative numbers a meaning for whole groups of processes.
bool ProcessAlive(int pid) {
  return pid > 0 && kill(pid, 0) == 0 &&
         ReadFile("/proc/" + std::to_string(pid) + "/stat").find(") Z") ==
             std::string::npos;
}

std::string ListPath() { return g_strRoot + "/app/etc/cirrad_setting.json"; }
std::string RegistryPath() { return g_strRoot + "/app/etc/reg_share.json"; }

// The strings of the list under KEY in the JSON file PATH; empty when there
// is none.
std::vector<std::string> JsonStrings(const std::string& path, const char* key) {
  std::vector<std::string> names;
  json_object* root = json_object_from_file(path.c_str());
  json_object* list = nullptr;
  if (root && json_object_object_get_ex(root, key, &list)) {
    for (size_t i = 0; i < json_object_array_length(list); ++i) {
      // The array element is borrowed from root. Its text is copied into a std::string here,
      // because releasing root below frees the list and its strings.
      names.push_back(json_object_get_string(json_object_array_get_idx(list, i)));
    }
  }
  // json_object_put accepts null, so a file that could not be read or parsed needs no branch of
  // its own.
  json_object_put(root);
  return names;
}

std::vector<std::string> ListedUsers() { return JsonStrings(ListPath(), "user"); }

// ---------------------------------------------------------------------------

TEST(UserList, AddTwiceGivesOneEntryAndRemoveKeepsOthers) {
  // The tests share one app folder, so each one that counts on an empty list removes the file
  // first. Starting with enabled set to true shows that Check_User writes the false itself when
  // there is no list.
  unlink(ListPath().c_str());
  bool enabled = true;
  ASSERT_EQ(0, Check_User("alice", &enabled));
  EXPECT_FALSE(enabled);

  ASSERT_EQ(0, Add_User("alice"));
  ASSERT_EQ(0, Add_User("bob"));
  ASSERT_EQ(0, Add_User("alice"));
  EXPECT_EQ((std::vector<std::string>{"alice", "bob"}), ListedUsers());
  ASSERT_EQ(0, Check_User("alice", &enabled));
  EXPECT_TRUE(enabled);
  // "alic" is the beginning of a listed name, so this fails if names are compared by prefix or
  // searched for in the file's text.
  ASSERT_EQ(0, Check_User("alic", &enabled));
  EXPECT_FALSE(enabled);

  // Removing someone not listed rewrites the list unchanged.
  ASSERT_EQ(0, Remove_User("carol"));
  EXPECT_EQ((std::vector<std::string>{"alice", "bob"}), ListedUsers());
  ASSERT_EQ(0, Remove_User("alice"));
  EXPECT_EQ((std::vector<std::string>{"bob"}), ListedUsers());
  ASSERT_EQ(0, Check_User("alice", &enabled));
  EXPECT_FALSE(enabled);
  // No temporary file is left beside the list.
  EXPECT_EQ(
      0, RunProgram(
             {"sh", "-c", "test $(ls -A " + g_strRoot + "/app/etc | wc -l) -eq 1"}));
}

// Covers names that could leave a folder when put into a path, names that look like an option or a
// hidden file, and names with control characters. They give -22, which is -EINVAL, while a null
// name gives -1 from the three list calls.
TEST(UserList, BadNamesAreRefusedBeforeTouchingAnything) {
  unlink(ListPath().c_str());
  struct Case {
    const char* name;
    int expect;
  } cases[] = {
      {nullptr, -1}, {"", -22},        {"a/b", -22},     {"..", -22},
      {"x..y", -22}, {"-u", -22},      {".hidden", -22}, {"tab\tx", -22},
      {"nl\n", -22}, {"del\x7f", -22},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(null)");
    // Set to true for each name, so that the check below shows a refused call also clears the flag
    // instead of leaving the caller's old value.
    bool enabled = true;
    EXPECT_EQ(c.expect, Check_User(c.name, &enabled));
    EXPECT_FALSE(enabled);
    EXPECT_EQ(c.expect, Add_User(c.name));
    EXPECT_EQ(c.expect, Remove_User(c.name));
    // Null is left out here because the table's -1 belongs to the list calls. RegisterShareFolder
    // and Logout get their null names in their own tests, where they answer -22.
    if (c.name != nullptr) {
      EXPECT_EQ(-22, Start_Daemon(c.name));
      EXPECT_EQ(-22, Stop_Daemon(c.name, 100));
      EXPECT_FALSE(Is_Daemon_Enabled(c.name));
      char* text = nullptr;
      EXPECT_EQ(-22, GetStatus(c.name, &text));
      EXPECT_EQ(nullptr, text);
      EXPECT_EQ(-22, RegisterShareFolder(c.name, nullptr));
      EXPECT_EQ(-22, Logout(c.name));
      EXPECT_EQ(-22, SaveConf(nullptr, c.name, "/tmp"));
    }
  }
  // Neither the list nor a cron file for an empty user name may appear as a side effect of the
  // refused calls.
  EXPECT_FALSE(Exists(ListPath()));
  EXPECT_FALSE(Exists(g_strRoot + "/cron/cirrad-"));
}

// Three kinds of damage are told apart. Text that does not parse gives -12, and neither Add_User
// nor Remove_User changes it. JSON of the wrong shape makes Check_User answer "not enabled" and
// Add_User return -22. In an array of mixed values the entries that are not strings are passed
// over, so "u1" is still found. Start_All and Stop_All return -17 wherever there is no usable list
// of names, the empty object included.
TEST(UserList, CorruptListGivesClearResultsAndStaysUntouched) {
  struct Case {
    const char* content;
    int check;  // Check_User("u1")
    bool enabled;
    int add;           // Add_User("u2")
    bool addRewrites;  // whether Add_User may change the file
    int startAll;
  } cases[] = {
      {"not json at all", -12, false, -12, false, -17},
      {"{\"user\": [\"u1\"", -12, false, -12, false, -17},
      {"{\"user\": \"u1\"}", 0, false, -22, false, -17},
      {"[\"u1\"]", 0, false, -22, false, -17},
      {"{\"user\": [1, null, {\"a\": 2}, \"u1\"]}", 0, true, 0, true, 0},
      {"{}", 0, false, 0, true, -17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    WriteFile(ListPath(), c.content);
    bool enabled = false;
    EXPECT_EQ(c.check, Check_User("u1", &enabled));
    EXPECT_EQ(c.enabled, enabled);
    // Start_All and Stop_All must run before Add_User, which rewrites the file in the last two
    // cases. After that their result would no longer belong to the content under test.
    EXPECT_EQ(c.startAll, Start_All());
    EXPECT_EQ(c.startAll, Stop_All());
    EXPECT_EQ(c.add, Add_User("u2"));
    if (!c.addRewrites) {
      EXPECT_EQ(c.content, ReadFile(ListPath()));
    } else {
      ASSERT_EQ(0, Check_User("u2", &enabled));
      EXPECT_TRUE(enabled);
    }
    // The -22 cases go on past this branch. For ["u1"], Add_User refuses and leaves the file as it
    // is, yet Remove_User returns 0 and leaves an object whose "user" is an array.
    if (!c.addRewrites && c.add == -12) {
      // A list that is not JSON is left for the administrator to mend.
      EXPECT_EQ(-1, Remove_User("u2"));
      EXPECT_EQ(c.content, ReadFile(ListPath()));
      continue;
    }
    // Otherwise removing leaves a well-formed list of the remaining names.
    EXPECT_EQ(0, Remove_User("u2"));
    json_object* root = json_object_from_file(ListPath().c_str());
    ASSERT_NE(nullptr, root);
    json_object* list = nullptr;
    EXPECT_TRUE(json_object_object_get_ex(root, "user", &list));
    EXPECT_TRUE(json_object_is_type(list, json_type_array));
    // list is borrowed from root, so its type has to be checked before this release.
    json_object_put(root);
  }
}

// A null name and a null result pointer both give -22. An unknown name gives some negative value
// and leaves the result null. On success the caller owns the string and frees it.
TEST(Home, KnownUnknownAndNull) {
  char* home = nullptr;
  EXPECT_EQ(-22, Get_Home_By_User(nullptr, &home));
  EXPECT_EQ(-22, Get_Home_By_User("root", nullptr));
  EXPECT_LT(Get_Home_By_User("no-such-user-cirrad", &home), 0);
  EXPECT_EQ(nullptr, home);
  ASSERT_EQ(0, Get_Home_By_User("root", &home));
  EXPECT_STREQ("/root", home);
  free(home);
}

// -37 is -ENOLCK. Each file is filled with known text first, so a call that wrote in spite of the
// held lock would show up as changed content.
TEST(Locks, HeldLocksGiveMinus37AndLeaveTheFilesAlone) {
  TestUser u;
  REQUIRE_USER(u);
  WriteFile(ListPath(), "{\"user\": [\"x\"]}");
  WriteFile(RegistryPath(), "{\"x\": \"Public\"}");
  const std::string conf = u.Conf() + "/cirrad_setting.json";
  u.MakeConf();
  WriteFile(conf, "old settings");
  // Another process holds all three locks.
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  // The child takes the locks, reports over the pipe with one byte and then sleeps. The parent
  // must read that byte before it starts the threads, or the calls could reach the locks first and
  // succeed.
  pid_t holder = fork();
  if (holder == 0) {
    int a = -1, b = -1, c = -1;
    // The lock for the settings goes by a name made from the user's name and a suffix, not by the
    // file's full path as with the other two. The -37 expected from SaveConf rests on both sides
    // using this same name.
    bool ok = Get_File_Lock(ListPath().c_str(), 1000, a) == 0 &&
              Get_File_Lock(RegistryPath().c_str(), 1000, b) == 0 &&
              Get_File_Lock((u.name + "-.cirrad/cirrad_setting.json").c_str(), 1000,
                            c) == 0;
    (void)!write(ready[1], ok ? "y" : "n", 1);
    pause();
    _exit(0);
  }
  ASSERT_GT(holder, 0);
  char r = 0;
  ASSERT_EQ(1, read(ready[0], &r, 1));
  ASSERT_EQ('y', r);
  // The three waits overlap, so the test waits one lock timeout in all.
  int add = 0, reg = 0, save = 0;
  std::thread t1([&] { add = Add_User("y"); });
  std::thread t2(
      [&] { reg = RegisterShareFolder("y", (g_strRoot + "/vol/Media").c_str()); });
  std::thread t3([&] { save = SaveConf(nullptr, u.name.c_str(), u.home.c_str()); });
  t1.join();
  t2.join();
  t3.join();
  // This must come after the three joins. Ending the holder closes its descriptors and frees the
  // locks, and a call that is still waiting could then go through.
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  EXPECT_EQ(-37, add);
  EXPECT_EQ(-37, reg);
  EXPECT_EQ(-37, save);
  EXPECT_EQ("{\"user\": [\"x\"]}", ReadFile(ListPath()));
  EXPECT_EQ("{\"x\": \"Public\"}", ReadFile(RegistryPath()));
  EXPECT_EQ("old settings", ReadFile(conf));
  // The lists written here would otherwise be read by later tests, which use the same paths.
  unlink(ListPath().c_str());
  unlink(RegistryPath().c_str());
}

// ---------------------------------------------------------------------------
// Daemon control with the real daemon.

TEST(Daemon, StartRunsTheDaemonAsTheUserAndStopEndsIt) {
  TestUser u;
  REQUIRE_USER(u);
  const std::string cron = g_strRoot + "/cron/cirrad-" + u.name;
  ASSERT_EQ(0, Start_Daemon(u.name.c_str()));
  int pid = 0;
  // Start_Daemon returning 0 does not promise that the daemon can be seen through its pid file
  // yet, so the state is polled. If it does not come up in time, the daemon's log is printed with
  // the failure.
  ASSERT_TRUE(
      WaitUntil([&] { return Is_Daemon_Enabled(u.name.c_str(), &pid); }, 60s))
      << ReadFile(u.Conf() + "/cir_log.txt");
  EXPECT_EQ(u.uid, ProcessOwner(pid));
  EXPECT_EQ(u.Conf(), ProcessCwd(pid));
  EXPECT_TRUE(Exists(cron));
  // The daemon got the user's environment and the app folder.
  std::string env = ReadFile("/proc/" + std::to_string(pid) + "/environ");
  // Entries in /proc/<pid>/environ end with a zero byte. Adding it as a char to the searched text
  // makes the value match to its end, so "USER=cl1" would not be found in "USER=cl12".
  EXPECT_NE(std::string::npos, env.find("USER=" + u.name + '\0'));
  EXPECT_NE(std::string::npos, env.find("HOME=" + u.home + '\0'));
  EXPECT_NE(std::string::npos,
            env.find("CIRRAD_APP_ROOT=" + g_strRoot + "/app" + '\0'));

  // A second start is a no-op: same process.
  ASSERT_EQ(0, Start_Daemon(u.name.c_str()));
  int pid2 = 0;
  EXPECT_TRUE(Is_Daemon_Enabled(u.name.c_str(), &pid2));
  EXPECT_EQ(pid, pid2);

  ASSERT_EQ(0, Stop_Daemon(u.name.c_str(), 5000));
  // The pid noted at the start is used here, because after the stop there is no lookup by user
  // name left to give it. The process may still need a moment to end after Stop_Daemon has
  // returned, hence the polling.
  EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(pid); }, 60s));
  EXPECT_FALSE(Is_Daemon_Enabled(u.name.c_str()));
  EXPECT_FALSE(Exists(cron));
  // Stopping what is not running succeeds at once.
  EXPECT_EQ(0, Stop_Daemon(u.name.c_str(), 1000));
}

TEST(Daemon, UnknownUserIsAnError) {
  // The name is well formed, so it passes the check that gives -22 for bad names. The failure
  // comes from the user not existing, and the exact code is left open.
  EXPECT_LT(Start_Daemon("no-such-user-cirrad"), 0);
  EXPECT_LT(Stop_Daemon("no-such-user-cirrad", 100), 0);
  EXPECT_FALSE(Is_Daemon_Enabled("no-such-user-cirrad"));
}

// A process of ours (root) that sits in the user's configuration folder.
class Squatter {
 public:
  // The constructor returns right after fork, possibly before the child has changed its folder. A
  // test that depends on the folder must wait for it with ProcessCwd.
  explicit Squatter(const std::string& dir) {
    pid = fork();
    if (pid == 0) {
      if (chdir(dir.c_str()) != 0) _exit(1);
      pause();
      _exit(0);
    }
  }
  // Reaping with waitpid leaves no zombie behind. The check also keeps the -1 of a failed fork
  // away from kill, where it would address every process that root may signal. Declared after the
  // TestUser, a Squatter is destroyed before it and so has left the user's folder by then.
  ~Squatter() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  pid_t pid;
};

TEST(Daemon, PidFileThatDoesNotNameTheDaemonReadsNotRunning) {
  TestUser u;
  REQUIRE_USER(u);
  u.MakeConf();
  // A live process whose working folder is elsewhere: a reused pid.
  Squatter elsewhere("/");
  // A process in the right folder that does not belong to the user.
  Squatter inside(u.Conf());
  ASSERT_TRUE(WaitUntil([&] { return ProcessCwd(inside.pid) == u.Conf(); }, 60s));
  // The list goes from unreadable text to live processes: an empty file, text that is no number,
  // values with a special meaning to kill, pid 1, a number too large for 64 bits, the test itself,
  // and the two squatters. The last two entries name a process in the right folder, so the owner
  // alone tells it from the daemon.
  const std::string cases[] = {
      "",
      "garbage",
      "-1",
      "0",
      "1",
      "99999999999999999999",
      std::to_string(getpid()),
      std::to_string(elsewhere.pid),
      std::to_string(inside.pid),
      std::to_string(inside.pid) + "\n",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    WriteFile(u.Conf() + "/pid", text);
    // An arbitrary marker: when the daemon is not running, Is_Daemon_Enabled has to leave the
    // caller's pid as it was.
    int pid = -7;
    EXPECT_FALSE(Is_Daemon_Enabled(u.name.c_str(), &pid));
    EXPECT_EQ(-7, pid);
  }
  // No pid file at all, or a FIFO in its place: no hang, not running.
  unlink((u.Conf() + "/pid").c_str());
  EXPECT_FALSE(Is_Daemon_Enabled(u.name.c_str()));
  // A plain open of a FIFO for reading waits until some process opens it for writing, and none
  // does here.
  ASSERT_EQ(0, mkfifo((u.Conf() + "/pid").c_str(), 0644));
  EXPECT_FALSE(Is_Daemon_Enabled(u.name.c_str()));
  unlink((u.Conf() + "/pid").c_str());

  // Stop_All never signals a process that is not the user's daemon.
  WriteFile(u.Conf() + "/pid", std::to_string(inside.pid));
  unlink(ListPath().c_str());
  // Stop_All takes its users from the list. Without this entry it would not look at this user's
  // pid file, and the checks below would pass with nothing tried.
  ASSERT_EQ(0, Add_User(u.name.c_str()));
  ASSERT_EQ(0, Stop_All());
  EXPECT_TRUE(ProcessAlive(inside.pid));
  EXPECT_TRUE(ProcessAlive(elsewhere.pid));
  ASSERT_EQ(0, Remove_User(u.name.c_str()));
}

// Each user but the first lacks one condition: notLoggedIn is listed but has an empty refresh
// token, and notEnabled has a token but is not listed. The fourth name is listed without being a
// user of the system, and it must not make Start_All or Stop_All fail for the others.
TEST(Daemon, StartAllStartsOnlyEnabledLoggedInUsersAndStopAllStopsThem) {
  TestUser both, notLoggedIn, notEnabled;
  REQUIRE_USER(both);
  REQUIRE_USER(notLoggedIn);
  REQUIRE_USER(notEnabled);
  unlink(ListPath().c_str());
  both.WriteAuth("{\"access_token\": \"t\", \"refresh_token\": \"t\"}");
  notLoggedIn.WriteAuth("{\"refresh_token\": \"\"}");
  notEnabled.WriteAuth("{\"refresh_token\": \"t\"}");
  ASSERT_EQ(0, Add_User(both.name.c_str()));
  ASSERT_EQ(0, Add_User(notLoggedIn.name.c_str()));
  ASSERT_EQ(0, Add_User("no-such-user-cirrad"));

  ASSERT_EQ(0, Start_All());
  int pid = 0;
  ASSERT_TRUE(
      WaitUntil([&] { return Is_Daemon_Enabled(both.name.c_str(), &pid); }, 60s));
  EXPECT_EQ(both.uid, ProcessOwner(pid));
  // The list's lock, held while Start_All ran, did not pass to the daemon.
  std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  // Each entry in this folder is a link to what the descriptor refers to. Descriptors survive exec
  // unless they are marked close-on-exec, so a leaked one would show here with a target under the
  // platform folder. A descriptor that was closed since the listing makes readlink fail and is
  // passed over.
  for (const auto& fd : ListDir(fdDir)) {
    char target[4096];
    ssize_t n = readlink((fdDir + "/" + fd).c_str(), target, sizeof(target) - 1);
    if (n > 0) {
      EXPECT_EQ(std::string::npos,
                std::string(target, n).find(g_strRoot + "/platform"));
    }
  }
  // Checked after the first user's daemon has been seen running.
  EXPECT_FALSE(Is_Daemon_Enabled(notLoggedIn.name.c_str()));
  EXPECT_FALSE(Is_Daemon_Enabled(notEnabled.name.c_str()));
  // Neither call changes the list.
  auto listed = ListedUsers();

  ASSERT_EQ(0, Stop_All());
  EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(pid); }, 60s));
  EXPECT_FALSE(Is_Daemon_Enabled(both.name.c_str()));
  EXPECT_EQ(listed, ListedUsers());
  // The three names added above. The user that is not logged in and the unknown one stay listed,
  // although nothing was started for them.
  EXPECT_EQ(3u, listed.size());
  unlink(ListPath().c_str());
}

// ---------------------------------------------------------------------------
// Share registry

std::vector<std::string> RegisteredShares() {
  // Reads what the platform layer has stored for the app. A missing file and an empty list both
  // give an empty vector, so a test that cares about the difference has to check for the file
  // itself.
  return JsonStrings(g_strRoot + "/platform/share_register.json", "app#cirrad");
}

// "user=share" for each registry entry, in the file's order.
std::vector<std::string> RegistryEntries() {
  std::vector<std::string> entries;
  json_object* root = json_object_from_file(RegistryPath().c_str());
  // The loop macro reads the object directly, so root must not be null here. json-c walks the keys
  // in the order they were inserted, which is what lets the test see that an entry was replaced in
  // place.
  if (root != nullptr) {
    json_object_object_foreach(root, key, val) {
      entries.push_back(std::string(key) + "=" + json_object_get_string(val));
    }
  }
  json_object_put(root);
  return entries;
}

TEST(ShareRegistry, RegisterReplaceAndUnregister) {
  unlink(RegistryPath().c_str());
  const std::string pub = g_strRoot + "/vol/Public/sync";
  const std::string media = g_strRoot + "/vol/Media/x";
  // The registered list is "Home" followed by one share for each registry entry, without merging
  // equal ones. With u1 and u2 both on Public, "Public" appears twice. Moving u1 to Media gives
  // Home, Media, Public, and forgetting both leaves Home.
  ASSERT_EQ(0, RegisterShareFolder("u1", pub.c_str()));
  ASSERT_EQ(0, RegisterShareFolder("u2", pub.c_str()));
  EXPECT_EQ((std::vector<std::string>{"Home", "Public", "Public"}),
            RegisteredShares());

  // The same folder again: nothing is rewritten or registered again.
  struct stat before, after;
  ASSERT_EQ(0, stat(RegistryPath().c_str(), &before));
  // With the platform's file gone, a repeated registration would create it again, so its absence
  // afterwards shows that no such call was made. The inode number shows in the same way whether
  // the registry was replaced by a new file.
  unlink((g_strRoot + "/platform/share_register.json").c_str());
  ASSERT_EQ(0, RegisterShareFolder("u1", pub.c_str()));
  ASSERT_EQ(0, stat(RegistryPath().c_str(), &after));
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_FALSE(Exists(g_strRoot + "/platform/share_register.json"));

  // A new share replaces the entry in place.
  ASSERT_EQ(0, RegisterShareFolder("u1", media.c_str()));
  EXPECT_EQ((std::vector<std::string>{"Home", "Media", "Public"}),
            RegisteredShares());
  EXPECT_EQ((std::vector<std::string>{"u1=Media", "u2=Public"}), RegistryEntries());

  // A path outside every share fails and changes nothing.
  std::string saved = ReadFile(RegistryPath());
  EXPECT_LT(RegisterShareFolder("u3", "/nowhere/at/all"), 0);
  EXPECT_EQ(saved, ReadFile(RegistryPath()));

  // A null folder means that the user's entry is to be forgotten.
  ASSERT_EQ(0, RegisterShareFolder("u1", nullptr));
  ASSERT_EQ(0, RegisterShareFolder("u2", nullptr));
  EXPECT_EQ((std::vector<std::string>{"Home"}), RegisteredShares());
  // Forgetting someone not registered still registers "Home".
  ASSERT_EQ(0, RegisterShareFolder("u9", nullptr));
  EXPECT_EQ((std::vector<std::string>{"Home"}), RegisteredShares());
  EXPECT_EQ(-22, RegisterShareFolder(nullptr, pub.c_str()));
}

TEST(ShareRegistry, CorruptRegistryStartsAfresh) {
  // Unlike the user list, where Add_User returns -12 and keeps text that does not parse, a broken
  // registry is given up: the call succeeds and leaves valid JSON built from the new entry.
  WriteFile(RegistryPath(), "{broken");
  ASSERT_EQ(0, RegisterShareFolder("u1", (g_strRoot + "/vol/Media").c_str()));
  EXPECT_EQ((std::vector<std::string>{"Home", "Media"}), RegisteredShares());
  json_object* root = json_object_from_file(RegistryPath().c_str());
  ASSERT_NE(nullptr, root);
  json_object_put(root);
  unlink(RegistryPath().c_str());
}

// ---------------------------------------------------------------------------
// Login state, settings, logout

TEST(Login, CheckLoginReadsTheRefreshToken) {
  TestUser u;
  REQUIRE_USER(u);
  bool login = true;
  EXPECT_EQ(0, Check_Login(u.name.c_str(), &login));  // no folder yet
  EXPECT_FALSE(login);
  struct Case {
    const char* content;
    bool login;
  } cases[] = {
      {"{\"refresh_token\": \"abc\"}", true},
      {"{\"refresh_token\": \"\"}", false},
      {"{\"refresh_token\": 5}", false},
      {"{\"access_token\": \"abc\"}", false},
      {"not json", false},
      {"[\"refresh_token\"]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    u.WriteAuth(c.content);
    // Starting from the opposite of the expected answer makes a call that leaves the flag alone
    // fail.
    login = !c.login;
    EXPECT_EQ(0, Check_Login(u.name.c_str(), &login));
    EXPECT_EQ(c.login, login);
  }
  // A FIFO in place of the token file must not make us wait.
  unlink((u.Conf() + "/auth.json").c_str());
  ASSERT_EQ(0, mkfifo((u.Conf() + "/auth.json").c_str(), 0600));
  EXPECT_EQ(0, Check_Login(u.name.c_str(), &login));
  EXPECT_FALSE(login);
  EXPECT_EQ(-1, Check_Login(nullptr, &login));
  EXPECT_LT(Check_Login("no-such-user-cirrad", &login), 0);
}

TEST(Settings, SaveConfWithoutSettingsWritesTheUsersDefaults) {
  TestUser u;
  REQUIRE_USER(u);
  // The test runs as root, so the owner checks below show that the folder and the file were handed
  // over to the user.
  ASSERT_EQ(0, SaveConf(nullptr, u.name.c_str(), u.home.c_str()));
  const std::string path = u.Conf() + "/cirrad_setting.json";
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(u.uid, st.st_uid);
  EXPECT_EQ(u.gid, st.st_gid);
  ASSERT_EQ(0, stat(u.Conf().c_str(), &st));
  EXPECT_EQ(u.uid, st.st_uid);

  Cirrad_Setting loaded, defaults;
  ASSERT_EQ(0, loaded.Load(path.c_str())) << ReadFile(path);
  ASSERT_EQ(0, defaults.SetDefault(u.name.c_str(), u.home.c_str()));
  json_object *a = nullptr, *b = nullptr;
  // Comparing the two objects as text covers every field that GetJson writes, without naming them
  // here. It relies on both being written in the same key order. Each object belongs to the caller
  // and is released below.
  ASSERT_EQ(0, loaded.GetJson(&a));
  ASSERT_EQ(0, defaults.GetJson(&b));
  EXPECT_STREQ(json_object_to_json_string(b), json_object_to_json_string(a));
  json_object_put(a);
  json_object_put(b);
}

// Saving the settings, a bandwidth change included, confirms nothing the
// daemon holds back; only an explicit confirmation does, written by the
// user, saying what it confirms, and leaving the settings as they are.
TEST(Settings, OnlyAnExplicitConfirmationConfirms) {
  TestUser u;
  REQUIRE_USER(u);
  const std::string settings = u.Conf() + "/cirrad_setting.json";
  const std::string confirm = u.Conf() + "/confirm";
  ASSERT_EQ(0, SaveConf(nullptr, u.name.c_str(), u.home.c_str()));
  Cirrad_Setting s;
  ASSERT_EQ(0, s.Load(settings.c_str()));
  s.iUploadLimit = 77;
  ASSERT_EQ(0, SaveConf(&s, u.name.c_str(), u.home.c_str()));
  struct stat st;
  // lstat does not follow links, so a link of that name would count as a confirmation too, even
  // one that leads nowhere.
  EXPECT_NE(0, lstat(confirm.c_str(), &st)) << "a settings save confirmed";

  const std::string saved = ReadFile(settings);
  struct Case {
    int64_t count;
    // The expected content of the confirmation: a count of -1 confirms everything held back and
    // gives "all", while 120 gives "delete 120".
    const char* text;
  } cases[] = {{-1, "all\n"}, {120, "delete 120\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(0, Confirm_Daemon(u.name.c_str(), c.count));
    ASSERT_EQ(0, lstat(confirm.c_str(), &st));
    EXPECT_EQ(u.uid, st.st_uid);
    EXPECT_EQ(c.text, ReadFile(confirm));
    EXPECT_EQ(saved, ReadFile(settings));
    // Removing the file makes the next case start without one, so its content cannot be left over
    // from the case before.
    ASSERT_EQ(0, unlink(confirm.c_str()));
  }
  EXPECT_EQ(-22, Confirm_Daemon("../etc"));
}

// The deletion hold the board shows, as the page's button names it.
TEST(Status, DeletionHoldOfTheBoard) {
  struct Case {
    const char* board;
    bool found;
    int64_t count;
    bool onDrive;
  } cases[] = {
      {"<pre>Deletions paused: 120 of 200 synchronised files would be deleted on "
       "the "
       "drive, more than half</pre>",
       true, 120, true},
      {"<pre>Deletions paused: 60 of 61 synchronised files would be deleted on the "
       "NAS, "
       "more</pre>",
       true, 60, false},
      {"<pre>Deletions paused: many of 61 synchronised files</pre>", false, 0,
       false},
      {"<table><tr><td>Idle</td></tr></table>", false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.board);
    int64_t n = 0;
    bool bDrive = false;
    EXPECT_EQ(c.found, Find_Deletion_Hold(c.board, &n, &bDrive));
    // Without a hold the two outputs carry no meaning, so they are not compared.
    if (!c.found) continue;
    EXPECT_EQ(c.count, n);
    EXPECT_EQ(c.onDrive, bDrive);
  }
}

TEST(Settings, SaveConfNeverWritesThroughAPlantedLink) {
  TestUser u;
  REQUIRE_USER(u);
  u.MakeConf();
  const std::string victim = g_strRoot + "/victim-" + u.name;
  WriteFile(victim, "root's file");
  ASSERT_EQ(0, chmod(victim.c_str(), 0644));
  // SaveConf is called as root here, so a write that followed this link would reach a file that
  // the user has no right to change.
  ASSERT_EQ(0, symlink(victim.c_str(), (u.Conf() + "/cirrad_setting.json").c_str()));
  EXPECT_EQ(0, SaveConf(nullptr, u.name.c_str(), u.home.c_str()));
  EXPECT_EQ("root's file", ReadFile(victim));
  struct stat st;
  // The text could stay the same while a change of owner went through the link, so the owner is
  // checked as well.
  ASSERT_EQ(0, stat(victim.c_str(), &st));
  EXPECT_EQ(0u, st.st_uid);
  // The link itself was replaced by the user's own settings file.
  ASSERT_EQ(0, lstat((u.Conf() + "/cirrad_setting.json").c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(u.uid, st.st_uid);
  unlink(victim.c_str());
}

TEST(Logout, RemovesTheConfigurationFolderButNothingBeyondALink) {
  TestUser u;
  REQUIRE_USER(u);
  u.WriteAuth("{\"refresh_token\": \"abc\"}");
  const std::string outside = g_strRoot + "/outside-" + u.name;
  ASSERT_EQ(0, mkdir(outside.c_str(), 0755));
  WriteFile(outside + "/keep", "x");
  // A recursive removal that followed this link would delete the "keep" file outside the user's
  // folder.
  ASSERT_EQ(0, symlink(outside.c_str(), (u.Conf() + "/link").c_str()));
  ASSERT_EQ(
      0, RegisterShareFolder(u.name.c_str(), (g_strRoot + "/vol/Public").c_str()));

  ASSERT_EQ(0, Logout(u.name.c_str()));
  EXPECT_FALSE(Exists(u.Conf()));
  EXPECT_TRUE(Exists(outside + "/keep"));
  bool login = true;
  EXPECT_EQ(0, Check_Login(u.name.c_str(), &login));
  EXPECT_FALSE(login);
  // An entry has the form "name=share", so position 0 means that it belongs to this user. The "="
  // keeps a longer name with the same beginning from matching.
  for (const auto& e : RegistryEntries()) EXPECT_NE(0u, e.find(u.name + "="));
  // Logging out twice is fine.
  EXPECT_EQ(0, Logout(u.name.c_str()));
  EXPECT_EQ(-22, Logout(nullptr));
  RemoveTestTree(outside);
}

// ---------------------------------------------------------------------------
// Status client

// A status server run as `uid` on the user's socket path; `behaviour`
// decides what it does with each connection.
class StatusServer {
 public:
  // Returns once the child is listening and has said so over the pipe, so a test can call
  // GetStatus at once. behaviour runs in the child on a copy of the test's memory: it can read
  // captured variables, but nothing it changes comes back to the test. It also owns the
  // connection, and closes it or keeps it open.
  StatusServer(const TestUser& u, uid_t uid, gid_t gid,
               const std::function<void(int)>& behaviour) {
    int ready[2];
    EXPECT_EQ(0, pipe(ready));
    pid = fork();
    if (pid == 0) {
      close(ready[0]);
      // The group has to change first, because after giving up uid 0 the process may no longer set
      // its group.
      if (setgid(gid) != 0 || setuid(uid) != 0) _exit(1);
      std::string path = u.Conf() + "/local_socket";
      int s = ListenBoardSocket(path);
      if (s < 0) _exit(2);
      // Connecting to a Unix socket needs write permission on it. With this mode the permission
      // bits refuse nobody, so they cannot be the cause of the -EACCES that is expected from a
      // server run by another user.
      chmod(path.c_str(), 0777);
      (void)!write(ready[1], "r", 1);
      for (;;) {
        int c = accept(s, nullptr, nullptr);
        if (c < 0) _exit(3);
        behaviour(c);
      }
    }
    // With the parent's write end closed, the read below returns 0 if the child exits early,
    // instead of waiting forever.
    close(ready[1]);
    char r = 0;
    EXPECT_EQ(1, read(ready[0], &r, 1));
    close(ready[0]);
  }
  ~StatusServer() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  pid_t pid;
};

// Closing the connection tells the client that the board is complete.
void WriteAndClose(int c, const std::string& text) {
  (void)!write(c, text.data(), text.size());
  close(c);
}

TEST(Status, StoppedDaemonIsAnErrorWithoutText) {
  TestUser u;
  REQUIRE_USER(u);
  // A pointer that is neither null nor valid, to show that a failing GetStatus sets the result to
  // null. It must not be read or freed.
  char* text = reinterpret_cast<char*>(1);
  EXPECT_LT(GetStatus(u.name.c_str(), &text), 0);  // no folder
  EXPECT_EQ(nullptr, text);
  u.MakeConf();
  EXPECT_LT(GetStatus(u.name.c_str(), &text), 0);  // no socket
  EXPECT_EQ(nullptr, text);
  EXPECT_EQ(-22, GetStatus(u.name.c_str(), nullptr));
  // Unknown user: no text, no error (callers show an empty status).
  EXPECT_EQ(0, GetStatus("no-such-user-cirrad", &text));
  EXPECT_EQ(nullptr, text);
}

TEST(Status, BoardFromTheUsersServer) {
  TestUser u;
  REQUIRE_USER(u);
  u.MakeConf();
  const std::string idle = "<table style=\"font-size:12px\"><tr>Idle</tr></table>";
  StatusServer server(u, u.uid, u.gid, [&](int c) { WriteAndClose(c, idle); });
  char* text = nullptr;
  ASSERT_EQ(0, GetStatus(u.name.c_str(), &text));
  ASSERT_NE(nullptr, text);
  EXPECT_EQ(idle, text);
  free(text);
}

TEST(Status, SilentServerGivesATimeoutNotAHang) {
  TestUser u;
  REQUIRE_USER(u);
  u.MakeConf();
  // The connection is accepted but neither answered nor closed, so the client gets neither data
  // nor an end of data.
  StatusServer server(u, u.uid, u.gid, [](int) { /* keeps it open, silent */ });
  char* text = nullptr;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(-ETIMEDOUT, GetStatus(u.name.c_str(), &text));
  EXPECT_EQ(nullptr, text);
  // A hang, not the exact length of the wait: a busy machine may stretch
  // it by some seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(kStatusWaitMs + 30000));
}

TEST(Status, LongBoardIsCutAfterItsLastWholeRow) {
  TestUser u;
  REQUIRE_USER(u);
  u.MakeConf();
  // The opening tag has 30 bytes, rows 0 to 9 have 48 each and the later ones 49. With the closing
  // tag that makes 4928 bytes, well over the limit of 2047. Each row holds a two-byte character,
  // so lengths here are counted in bytes.
  std::string board = "<table style=\"font-size:12px\">";
  for (int i = 0; i < 100; ++i) {
    board += "<tr><td colspan=\"4\">Uploading /a/f\xc3\xa9 " + std::to_string(i) +
             "</td></tr>";
  }
  board += "</table>";
  ASSERT_GT(board.size(), 2047u);
  StatusServer server(u, u.uid, u.gid, [&](int c) { WriteAndClose(c, board); });
  char* text = nullptr;
  ASSERT_EQ(0, GetStatus(u.name.c_str(), &text));
  ASSERT_NE(nullptr, text);
  std::string got = text;
  free(text);
  // The last row that ends within 2047 bytes ends at 30 + 10 * 48 + 31 * 49 = 2029. The closing
  // tag is added after the cut, which is why the result may exceed the limit by its 8 bytes; here
  // it comes to 2037.
  EXPECT_LE(got.size(), 2047u + strlen("</table>"));
  EXPECT_EQ(0u, got.find("<table"));
  // "</tr></table>" has 13 bytes, so this demands that the text ends with a whole row and the
  // closing tag.
  EXPECT_EQ(got.size() - 13, got.rfind("</tr></table>"));
  EXPECT_EQ(board.substr(0, got.size() - 8), got.substr(0, got.size() - 8));

  // A board of exactly 2047 bytes comes back whole.
  std::string exact = board.substr(0, 2047 - 8);
  exact = exact.substr(0, exact.rfind("</tr>") + 5);
  exact += std::string(2047 - 8 - exact.size(), ' ') + "</table>";
  ASSERT_EQ(2047u, exact.size());
  // The first server is still running. The second one takes over the same socket path, so this
  // call gets the new board.
  StatusServer server2(u, u.uid, u.gid, [&](int c) { WriteAndClose(c, exact); });
  ASSERT_EQ(0, GetStatus(u.name.c_str(), &text));
  ASSERT_NE(nullptr, text);
  EXPECT_EQ(exact, text);
  free(text);
}

TEST(Status, SocketServedBySomeoneElseIsRefused) {
  TestUser u;
  REQUIRE_USER(u);
  u.MakeConf();
  // Run as root in the user's own folder, so the path is right and the server's identity is wrong.
  // The text it sends must not reach the caller.
  StatusServer server(u, 0, 0, [](int c) { WriteAndClose(c, "secret"); });
  char* text = nullptr;
  EXPECT_EQ(-EACCES, GetStatus(u.name.c_str(), &text));
  EXPECT_EQ(nullptr, text);
}

TEST(Status, BoardOfTheRealDaemon) {
  TestUser u;
  REQUIRE_USER(u);
  ASSERT_EQ(0, Start_Daemon(u.name.c_str()));
  char* text = nullptr;
  ASSERT_TRUE(WaitUntil(
      [&] {
        // Each attempt may have left a string behind, so it is freed before the next one; for null
        // this does nothing. The text is checked along with the result because GetStatus can
        // return 0 without one, as it does for an unknown user.
        free(text);
        text = nullptr;
        return GetStatus(u.name.c_str(), &text) == 0 && text != nullptr;
      },
      60s))
      << ReadFile(u.Conf() + "/cir_log.txt");
  EXPECT_EQ(0u, std::string(text).find("<table style=\"font-size:12px\">"));
  EXPECT_NE(std::string::npos, std::string(text).find("</table>"));
  free(text);
  ASSERT_EQ(0, Stop_Daemon(u.name.c_str(), 5000));
  EXPECT_LT(GetStatus(u.name.c_str(), &text), 0);
}

// Another NAS user can neither list the configuration folder of a running
// daemon nor read what is in it (tokens, settings, file list, log), nor
// reach its status socket; a folder an older version left open is closed.
TEST(Privacy, ConfigurationFolderIsClosedToOtherUsers) {
  TestUser u, other;
  REQUIRE_USER(u);
  REQUIRE_USER(other);
  u.MakeConf();
  // Opens the folder to the group and to others before the start, so that the 0700 found below
  // must have been set by starting the daemon.
  chmod(u.Conf().c_str(), 0775);
  ASSERT_EQ(0, Start_Daemon(u.name.c_str()));
  // The files checked below are made while the daemon starts, so the test waits until its socket
  // is there.
  ASSERT_TRUE(WaitUntil(
      [&] { return access((u.Conf() + "/local_socket").c_str(), F_OK) == 0; }, 60s));
  struct stat st;
  ASSERT_EQ(0, stat(u.Conf().c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);
  for (const char* name :
       {"cirrad_setting.json", "cir_log.txt", "pid", "local_socket"}) {
    const std::string path = u.Conf() + "/" + name;
    // Run as root, this shows that the file is there, so that the refusal on the next line is not
    // just a missing file.
    EXPECT_EQ(0, access(path.c_str(), F_OK)) << name;
    EXPECT_NE(0, RunProgram({"setuidgid", other.name, "cat", "--", path})) << name;
  }
  EXPECT_NE(0, RunProgram({"setuidgid", other.name, "ls", "--", u.Conf()}));
  // The same command run as the owner succeeds, so the failures above do not come from setuidgid
  // or cat themselves.
  EXPECT_EQ(0, RunProgram({"setuidgid", u.name, "cat", "--", u.Conf() + "/pid"}));
  ASSERT_EQ(0, Stop_Daemon(u.name.c_str(), 5000));
}

// ---------------------------------------------------------------------------
// Login against the emulator of the cloud drive service.

class LoginTest : public ::testing::Test {
 protected:
  // gtest makes a new fixture for each test, so each one gets an emulator of its own. A fatal
  // failure here skips the test's body.
  void SetUp() override {
    ASSERT_EQ(0, emu.Start());
    ASSERT_EQ(0, emu.WriteServiceSettings(g_strRoot + "/app"));
  }
  EmulatorProcess emu;
};

TEST_F(LoginTest, CodeFromTheServiceWritesTheUsersTokenFile) {
  TestUser u;
  REQUIRE_USER(u);
  // Makes the code known to the emulator, which accepts it for a single exchange. That is why the
  // second Login with the same code fails further down.
  ASSERT_EQ(200, emu.Control("/_emu/code?code=goodcode1"));
  ASSERT_EQ(0, Login(u.name.c_str(), "goodcode1"));
  const std::string auth = u.Conf() + "/auth.json";
  struct stat st;
  ASSERT_EQ(0, lstat(auth.c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(u.uid, st.st_uid);
  EXPECT_EQ(u.gid, st.st_gid);
  // The mask keeps the special bits along with the permissions and drops the file type. The token
  // file must be readable and writable by its owner and closed to everyone else.
  EXPECT_EQ(0600u, st.st_mode & 07777);
  bool login = false;
  ASSERT_EQ(0, Check_Login(u.name.c_str(), &login));
  EXPECT_TRUE(login);

  // A bad code leaves the existing file exactly as it was.
  std::string before = ReadFile(auth);
  EXPECT_LT(Login(u.name.c_str(), "wrongcode"), 0);
  EXPECT_EQ(before, ReadFile(auth));
  // So does a code used a second time.
  EXPECT_LT(Login(u.name.c_str(), "goodcode1"), 0);
  EXPECT_EQ(before, ReadFile(auth));
  EXPECT_EQ(-22, Login(nullptr, "x"));
  EXPECT_EQ(-22, Login(u.name.c_str(), nullptr));
  EXPECT_LT(Login("no-such-user-cirrad", "x"), 0);
}

}  // namespace
