// The platform layer against real files, real processes and real locks.
#include "nas_platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation_tmp.h"

namespace {

// The tests run the platform layer against a temporary folder: CIRRAD_PLATFORM_ROOT points at its
// "platform" subfolder, and the share list, share register and volume flags are files placed or
// read there. Child processes started with fork check what one process cannot show alone, such as
// a lock being held against somebody else. The variables set here belong to the whole process, so
// a test that changes one also has to unset it. Failures are expected as exact negative numbers
// where callers may tell them apart, and otherwise only as non-zero or below zero.
class PlatformTest : public ::testing::Test {
 protected:
  // The platform folder has to exist before a test body starts, because several tests write files
  // such as shares.json straight into it.
  void SetUp() override {
    ASSERT_FALSE(tmp.path().empty());
    setenv("CIRRAD_PLATFORM_ROOT", (tmp / "platform").c_str(), 1);
    mkdir((tmp / "platform").c_str(), 0755);
  }
  void TearDown() override { unsetenv("CIRRAD_PLATFORM_ROOT"); }
  TempDir tmp;
};

TEST_F(PlatformTest, JsonFilesMissingMalformedAndRoundTrip) {
  // A missing file reads as an empty object, while a file that exists but cannot be parsed gives
  // nullptr. Callers can therefore start from nothing without mistaking a damaged file for a new
  // one.
  json_object* empty = Json_From_File((tmp / "missing.json").c_str());
  ASSERT_NE(nullptr, empty);
  EXPECT_TRUE(json_object_is_type(empty, json_type_object));
  EXPECT_EQ(0u, json_object_object_length(empty));
  Json_Free(empty);

  // The empty text counts as malformed, so an empty file is not treated like a missing one. Text
  // after a complete object is refused too.
  const char* bad[] = {"", "{", "not json", "{\"a\":1} trailing"};
  for (const char* text : bad) {
    ASSERT_TRUE(WriteFile(tmp / "bad.json", text));
    EXPECT_EQ(nullptr, Json_From_File((tmp / "bad.json").c_str())) << text;
    EXPECT_EQ(nullptr, Json_From_String(text)) << text;
  }
  json_object* num = Json_From_String("5");
  ASSERT_NE(nullptr, num);
  Json_Free(num);

  json_object* d = Json_Dict_Init();
  ASSERT_EQ(0, Json_Dict_Add_Str(d, "z", "last?"));
  // 5 << 40 is 5497558138880, which does not fit in 32 bits, so a narrowing anywhere on the way to
  // the file and back would show.
  ASSERT_EQ(0, Json_Dict_Add_Int64(d, "big", int64_t{5} << 40));
  ASSERT_EQ(0, Json_Dict_Add_Bool(d, "flag", true));
  json_object* l = Json_List_Init();
  ASSERT_EQ(0, Json_List_Add_Str(l, "x"));
  // From here on l belongs to d: the test frees only d, and freeing l as well would release it
  // twice.
  ASSERT_EQ(0, Json_Dict_Add_List(d, "list", l));
  ASSERT_EQ(0, Json_To_File((tmp / "rt.json").c_str(), d));
  Json_Free(d);
  // The new dictionary is assigned to d inside the argument so that it can still be freed after
  // the write fails. The old d was freed just above.
  EXPECT_EQ(-1,
            Json_To_File((tmp / "no/such/dir.json").c_str(), d = Json_Dict_Init()));
  Json_Free(d);

  json_object* back = Json_From_File((tmp / "rt.json").c_str());
  ASSERT_NE(nullptr, back);
  int64_t big = 0;
  EXPECT_EQ(0, Json_Dict_Find_Int64(back, "big", &big));
  EXPECT_EQ(int64_t{5} << 40, big);
  const char* s = nullptr;
  EXPECT_EQ(0, Json_Dict_Find_Str(back, "z", &s));
  EXPECT_STREQ("last?", s);
  // Only back is freed at the end, so s and list are used before that and never released on their
  // own.
  json_object* list = nullptr;
  ASSERT_EQ(0, Json_Dict_Find_List(back, "list", &list));
  EXPECT_EQ(1, Json_List_Size(list));
  EXPECT_STREQ("x", Json_Get_String(Json_List_Child(list, 0)));
  EXPECT_EQ(nullptr, Json_List_Child(list, 1));
  // Members of another type are not found under the asked type.
  EXPECT_NE(0, Json_Dict_Find_Str(back, "big", &s));
  EXPECT_NE(0, Json_Dict_Find_List(back, "z", &list));
  EXPECT_NE(0, Json_Dict_Find_Int64(back, "flag", &big));
  EXPECT_NE(0, Json_Dict_Find_Str(back, "absent", &s));
  EXPECT_EQ(nullptr, Json_Get_String(back));
  // Keys come back in the order they were added.
  EXPECT_STREQ(
      "{\"z\":\"last?\",\"big\":5497558138880,\"flag\":true,\"list\":[\"x\"]}",
      Json_To_String(back));
  Json_Free(back);
}

// Child process: adds 1 to the number in `path` `rounds` times, each time
// under the named lock, reading and writing with a pause in between.
int CountUnderLock(const std::string& path, int rounds) {
  for (int i = 0; i < rounds; i++) {
    int fd = -1;
    // The exit codes name the step that failed: 1 for the lock, 2 for the write, 3 for a
    // descriptor not reset. The parent prints the wait status, where they can be read.
    if (Get_File_Lock(path.c_str(), 15000, fd) != 0) return 1;
    int n = atoi(ReadFile(path).c_str());
    // The pause widens the gap between reading and writing. Without a working lock both processes
    // could read the same n, both write n + 1, and one step would be lost.
    usleep(200);
    if (!WriteFile(path, std::to_string(n + 1))) return 2;
    Release_File_Lock(fd);
    // Release_File_Lock takes the descriptor by reference and sets it to -1, so a stale number
    // cannot be used or closed again.
    if (fd != -1) return 3;
  }
  return 0;
}

TEST_F(PlatformTest, FileLockSerialisesTwoProcesses) {
  std::string counter = tmp / "counter";
  ASSERT_TRUE(WriteFile(counter, "0"));
  pid_t kids[2];
  for (pid_t& k : kids) {
    k = fork();
    ASSERT_GE(k, 0);
    // _exit ends the child here, without running the rest of the test program or its exit handlers
    // a second time.
    if (k == 0) _exit(CountUnderLock(counter, 200));
  }
  for (pid_t k : kids) {
    int st = 0;
    ASSERT_EQ(k, waitpid(k, &st, 0));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
  // Two children adding 200 each give 400; a lost update would leave a smaller number.
  EXPECT_EQ("400", ReadFile(counter));
}

TEST_F(PlatformTest, FileLockTimesOutAndKeepsNamesApart) {
  const char* name = "/usr/local/app/etc/reg_share.json";
  int fd = -1;
  ASSERT_EQ(0, Get_File_Lock(name, 15000, fd));
  ASSERT_GE(fd, 0);

  pid_t k = fork();
  ASSERT_GE(k, 0);
  if (k == 0) {
    int cfd = -1;
    int rc = Get_File_Lock(name, 100, cfd);
    // The parent holds the lock until waitpid returns, so this attempt has to run out of time, and
    // it must leave cfd at -1.
    if (rc != -37 || cfd != -1) _exit(1);
    // Names that a naive mapping would fold together are other locks.
    const char* others[] = {"_usr_local_app_etc_reg_share.json",
                            "/usr/local/app/etc/reg_share.json/",
                            "%2Fusr%2Flocal%2Fapp%2Fetc%2Freg_share.json"};
    for (const char* o : others) {
      // A wait of 0 means the lock must be free at once, so a name sharing the parent's lock would
      // fail here.
      if (Get_File_Lock(o, 0, cfd) != 0) _exit(2);
      Release_File_Lock(cfd);
    }
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(k, waitpid(k, &st, 0));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  Release_File_Lock(fd);
  EXPECT_EQ(-1, fd);

  // Lock names never reach outside the lock folder.
  ASSERT_EQ(0, Get_File_Lock("../../escape", 0, fd));
  Release_File_Lock(fd);
  EXPECT_FALSE(Exists(tmp / "escape.lock"));
  EXPECT_FALSE(Exists(tmp / "platform/escape.lock"));
  EXPECT_EQ(-22, Get_File_Lock("", 0, fd));
  std::string longName(10000, 'n');
  // The name is far beyond the 255 bytes Linux file systems usually allow for one file name, so it
  // cannot serve as a file name unchanged, yet the lock must be granted.
  ASSERT_EQ(0, Get_File_Lock(longName.c_str(), 0, fd));
  Release_File_Lock(fd);
}

TEST_F(PlatformTest, PhysicalPaths) {
  ASSERT_EQ(0, mkdir((tmp / "real").c_str(), 0755));
  ASSERT_EQ(0, symlink((tmp / "real").c_str(), (tmp / "link").c_str()));
  char* phy = nullptr;
  ASSERT_EQ(0, Get_Phy_Path((tmp / "link/./").c_str(), &phy));
  EXPECT_EQ(tmp / "real", phy);
  free(phy);
  // phy still holds the freed address here. A failed call has to overwrite it with nullptr, so
  // that a caller may free it regardless of the result.
  EXPECT_EQ(-2, Get_Phy_Path((tmp / "absent").c_str(), &phy));
  EXPECT_EQ(nullptr, phy);
  std::string tooLong = tmp.path() + "/" + std::string(5000, 'a');
  EXPECT_EQ(-36, Get_Phy_Path(tooLong.c_str(), &phy));
}

TEST_F(PlatformTest, ShareLookupTakesLongestComponentPrefix) {
  // The list mixes good and bad entries. The entry with the number 7 as its name covers "/v1", yet
  // "/v1/other" below finds nothing, so it is skipped, as is "junk", and neither spoils the rest.
  ASSERT_TRUE(WriteFile(tmp / "platform/shares.json", R"({"shares": [
    {"name": "homes", "path": "/v1/homes/", "recycle_bin": true},
    {"name": "Alice", "path": "/v1/homes/alice", "recycle_bin": 0},
    {"name": "root", "path": "/v9", "recycle_bin": 2},
    {"name": 7, "path": "/v1"},
    "junk"
  ]})"));
  // Prefixes match on whole components: "/v1/homes/alicex" is not inside "/v1/homes/alice" and
  // falls back to "homes", and "/v1/homesick/a" matches nothing.
  struct Case {
    const char* path;
    int rc;
    const char* name;
  } cases[] = {
      {"/v1/homes", 0, "homes"},
      {"/v1/homes/", 0, "homes"},
      {"/v1/homes/bob/a.txt", 0, "homes"},
      {"/v1/homes/alice", 0, "Alice"},
      {"/v1/homes/alice/x/y", 0, "Alice"},
      {"/v1/homes/alicex", 0, "homes"},
      {"/v1/homesick/a", -2, ""},
      {"/v1/other", -2, ""},
      {"/v9/x", 0, "root"},
  };
  for (const Case& c : cases) {
    char buf[4096] = "";
    // The first argument selects the form of the result: 0 copies the name into the caller's
    // buffer, 1 hands back memory the caller frees. Using one with the other's arguments gives
    // -22, as checked below.
    EXPECT_EQ(c.rc, Get_Share_Name_From_Path(0, c.path, sizeof(buf), buf)) << c.path;
    char* name = nullptr;
    EXPECT_EQ(c.rc, Get_Share_Name_From_Path(1, c.path, &name)) << c.path;
    if (c.rc == 0) {
      EXPECT_STREQ(c.name, buf) << c.path;
      ASSERT_NE(nullptr, name);
      EXPECT_STREQ(c.name, name) << c.path;
    }
    free(name);
  }
  // "homes" needs 6 bytes with its terminating NUL, so 5 is one short and the call fails instead
  // of cutting the name.
  char small[5];
  EXPECT_EQ(-34, Get_Share_Name_From_Path(0, "/v1/homes/a", sizeof(small), small));
  char* name = nullptr;
  EXPECT_EQ(-22, Get_Share_Name_From_Path(0, "/v1/homes", &name));
  EXPECT_EQ(-22, Get_Share_Name_From_Path(1, "/v1/homes", sizeof(small), small));

  SHARE_INFO* info = nullptr;
  // The lookup ignores case but returns the name as the list spells it, and the path without the
  // trailing slash it has there.
  ASSERT_EQ(0, Get_Samba_Share("HOMES", &info));
  EXPECT_EQ("homes", info->name);
  EXPECT_EQ("/v1/homes", info->path);
  // recycle_bin may be a boolean or a number: true becomes 1, while 0 and 2 are kept as they are.
  EXPECT_EQ(1u, info->bRecycleBin);
  Release_Share_List(info);
  ASSERT_EQ(0, Get_Samba_Share("Alice", &info));
  EXPECT_EQ(0u, info->bRecycleBin);
  Release_Share_List(info);
  ASSERT_EQ(0, Get_Samba_Share("root", &info));
  EXPECT_EQ(2u, info->bRecycleBin);
  Release_Share_List(info);
  EXPECT_EQ(-2, Get_Samba_Share("nope", &info));
  EXPECT_EQ(nullptr, info);

  // A broken share list is an error, not a crash.
  ASSERT_TRUE(WriteFile(tmp / "platform/shares.json", "{\"shares\": "));
  EXPECT_NE(0, Get_Samba_Share("homes", &info));
  EXPECT_NE(0, Get_Share_Name_From_Path(1, "/v1/homes", &name));
}

TEST_F(PlatformTest, ShareRegisterReplacesAppEntry) {
  const char* first[] = {"Home", "homes", "homes"};
  ASSERT_EQ(0, Set_Share_Register("app#cirrad", 3, first));
  const char* other[] = {"Public"};
  ASSERT_EQ(0, Set_Share_Register("app#other", 1, other));
  const char* second[] = {"Home"};
  ASSERT_EQ(0, Set_Share_Register("app#cirrad", 1, second));
  json_object* reg = Json_From_File((tmp / "platform/share_register.json").c_str());
  ASSERT_NE(nullptr, reg);
  // The second call replaced the list of "app#cirrad" instead of adding to it, kept its place in
  // front, and left the other app's entry alone.
  EXPECT_STREQ("{\"app#cirrad\":[\"Home\"],\"app#other\":[\"Public\"]}",
               Json_To_String(reg));
  Json_Free(reg);
  EXPECT_EQ(-22, Set_Share_Register(nullptr, 0, nullptr));
  const char* withNull[] = {"a", nullptr};
  EXPECT_EQ(-22, Set_Share_Register("app#x", 2, withNull));
}

TEST_F(PlatformTest, VolumeFlagFolderAndReadiness) {
  EXPECT_EQ(0, Is_Volume_Readonly(1));
  // The flag is the file's existence: it is written empty, and only the volume whose number is in
  // the name is affected.
  ASSERT_TRUE(WriteFile(tmp / "platform/volume1.readonly", ""));
  EXPECT_GT(Is_Volume_Readonly(1), 0);
  EXPECT_EQ(0, Is_Volume_Readonly(2));

  unsetenv("CIRRAD_VOLUME_ROOT");
  EXPECT_EQ("/volume1", Platform_Volume_Path(1));
  // The root ends in a slash on purpose; the result must not contain it twice.
  setenv("CIRRAD_VOLUME_ROOT", (tmp.path() + "/").c_str(), 1);
  EXPECT_EQ(tmp / "volume3", Platform_Volume_Path(3));
  unsetenv("CIRRAD_VOLUME_ROOT");
  unsetenv("CIRRAD_PLATFORM_ROOT");
  EXPECT_EQ(CIRRAD_DEFAULT_PLATFORM_ROOT, Platform_Root());

  int p[2];
  ASSERT_EQ(0, pipe(p));
  EXPECT_EQ(0, Is_FD_Ready_To_Read(p[0], 0));
  ASSERT_EQ(1, write(p[1], "x", 1));
  EXPECT_GT(Is_FD_Ready_To_Read(p[0], 0), 0);
  close(p[0]);
  close(p[1]);
  // poll() ignores negative descriptors and would report 0, the same as "nothing to read yet", so
  // the error has to be told apart.
  EXPECT_LT(Is_FD_Ready_To_Read(-1, 0), 0);
}

TEST_F(PlatformTest, CacheConfFile) {
  ASSERT_TRUE(WriteFile(tmp / "pid", "1234\n"));
  char* text = nullptr;
  ASSERT_EQ(0, Cache_Conf_File((tmp / "pid").c_str(), &text));
  EXPECT_STREQ("1234\n", text);
  free(text);
  EXPECT_EQ(-2, Cache_Conf_File((tmp / "none").c_str(), &text));
  EXPECT_EQ(nullptr, text);
  EXPECT_EQ(-21, Cache_Conf_File(tmp.path().c_str(), &text));
  // truncate grows the file to 2 << 20 bytes, 2 MiB, without writing data; a file that large is
  // refused instead of loaded.
  ASSERT_EQ(0, truncate((tmp / "pid").c_str(), 2 << 20));
  EXPECT_EQ(-27, Cache_Conf_File((tmp / "pid").c_str(), &text));
}

TEST_F(PlatformTest, ExecuteCommandRunsArgvWithoutShell) {
  const char* ok[] = {"true", nullptr};
  EXPECT_EQ(0, Execute_Command(ok));
  const char* three[] = {"sh", "-c", "exit 3", nullptr};
  EXPECT_EQ(3, Execute_Command(three));
  const char* missing[] = {"cirrad-no-such-program", nullptr};
  EXPECT_EQ(-2, Execute_Command(missing));
  const char* empty[] = {nullptr};
  EXPECT_EQ(-22, Execute_Command(empty));
  const char* killed[] = {"sh", "-c", "kill -9 $$", nullptr};
  // Death by a signal has no exit status, so it is reported below zero and cannot be confused with
  // a program's own code such as the 3 above.
  EXPECT_LT(Execute_Command(killed), 0);

  // Shell characters in an argument are a plain file name.
  std::string odd = tmp / "a;touch b $(x)";
  const char* touch[] = {"touch", odd.c_str(), nullptr};
  EXPECT_EQ(0, Execute_Command(touch));
  EXPECT_TRUE(Exists(odd));
  EXPECT_FALSE(Exists(tmp / "b"));

  setenv("CIRRAD_KEEP", "kept", 1);
  // These entries are laid over the caller's environment: HOME is replaced, CIRRAD_NEW is added,
  // and CIRRAD_KEEP comes through unchanged.
  const char* env[] = {"HOME=/nowhere", "CIRRAD_NEW=new", nullptr};
  const char* check[] = {
      "sh", "-c",
      "test \"$HOME\" = /nowhere && test \"$CIRRAD_NEW\" = new && "
      "test \"$CIRRAD_KEEP\" = kept",
      nullptr};
  EXPECT_EQ(0, Execute_Command_Env(check, env));
  unsetenv("CIRRAD_KEEP");
  const char* badEnv[] = {"NOEQUALS", nullptr};
  EXPECT_EQ(-22, Execute_Command_Env(ok, badEnv));

  // Exactly the environment given: nothing of the caller's comes along.
  setenv("CIRRAD_KEEP", "kept", 1);
  const char* own[] = {"PATH=/usr/bin:/bin", "CIRRAD_NEW=new", nullptr};
  const char* onlyOwn[] = {"/bin/sh", "-c",
                           "test \"$CIRRAD_NEW\" = new && test -z \"$CIRRAD_KEEP\"",
                           nullptr};
  EXPECT_EQ(0, Execute_Command_Own_Env(onlyOwn, own));
  unsetenv("CIRRAD_KEEP");

  // A descriptor the caller holds (a lock) does not live on in the program,
  // and the program reads nothing from the caller's input.
  int fd = open((tmp / "held").c_str(), O_WRONLY | O_CREAT, 0600);
  // Descriptors 0 to 2 exist in the program anyway, so only a number from 3 up proves anything.
  // The file is opened without O_CLOEXEC, so a plain fork and exec would pass it on.
  ASSERT_GE(fd, 3);
  std::string fdCheck =
      "test ! -e /proc/self/fd/" + std::to_string(fd) + " && test \"$(cat)\" = \"\"";
  const char* inherit[] = {"sh", "-c", fdCheck.c_str(), nullptr};
  EXPECT_EQ(0, Execute_Command(inherit));
  close(fd);
}

}  // namespace
