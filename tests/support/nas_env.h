// nas_env.h - a NAS in a temporary folder for the tests that run the
// programs as root: the app folder with copies of the built programs and
// the cron scripts, the platform, cron and homes folders, the variables
// that point the management library at them, and throw-away users whose
// homes lie below it.
#ifndef CIRRAD_TESTS_NAS_ENV_H_
#define CIRRAD_TESTS_NAS_ENV_H_

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cirrad_lib.h"
#include "run_program.h"
#include "temp_tree.h"
#include "test_files.h"
#include "test_user.h"

struct NasFolders {
  std::string root;    // the test run's temporary folder
  std::string build;   // build folder (programs)
  std::string source;  // source folder (scripts, web)
};

// Makes the NAS in a fresh folder cirrad_TAG_… (mode 0755, so that the
// users' daemons can reach their homes): app/bin, app/etc, platform, cron,
// homes, then EXTRA (paths below the root, made in order); copies PROGRAMS
// from the build folder and the two cron scripts into app/bin; points
// CIRRAD_APP_ROOT, CIRRAD_PLATFORM_ROOT and CIRRAD_CRON_DIR at it. Needs
// CIRRAD_BUILD_DIR and CIRRAD_SOURCE_DIR (ctest sets them). A failed step
// fails the caller fatally; call it inside ASSERT_NO_FATAL_FAILURE.
inline void MakeNas(const std::string& tag, const std::vector<std::string>& extra,
                    const std::vector<std::string>& programs, NasFolders* nas) {
  nas->root = MakeTempDir(tag);
  ASSERT_FALSE(nas->root.empty());
  chmod(nas->root.c_str(), 0755);
  const char* build = getenv("CIRRAD_BUILD_DIR");
  const char* source = getenv("CIRRAD_SOURCE_DIR");
  ASSERT_NE(nullptr, build) << "run through ctest";
  ASSERT_NE(nullptr, source) << "run through ctest";
  nas->build = build;
  nas->source = source;
  std::vector<std::string> dirs = {"/app",      "/app/bin", "/app/etc",
                                   "/platform", "/cron",    "/homes"};
  dirs.insert(dirs.end(), extra.begin(), extra.end());
  for (const std::string& d : dirs) {
    ASSERT_EQ(0, mkdir((nas->root + d).c_str(), 0755)) << d;
  }
  std::vector<std::string> copies;
  for (const std::string& p : programs) copies.push_back(nas->build + "/" + p);
  for (const char* s : {"addcron.sh", "delcron.sh"}) {
    copies.push_back(nas->source + "/scripts/" + s);
  }
  for (const std::string& from : copies) {
    const std::string to = nas->root + "/app/bin" + from.substr(from.rfind('/'));
    ASSERT_EQ(0, RunProgram({"cp", from, to})) << from;
    ASSERT_EQ(0, chmod(to.c_str(), 0755)) << to;
  }
  setenv("CIRRAD_APP_ROOT", (nas->root + "/app").c_str(), 1);
  setenv("CIRRAD_PLATFORM_ROOT", (nas->root + "/platform").c_str(), 1);
  setenv("CIRRAD_CRON_DIR", (nas->root + "/cron").c_str(), 1);
}

// A throw-away NAS user (see TestAccount) whose home, made with HOME_MODE
// and owned by the user, lies in HOMES. The user's daemon is stopped
// before the account goes.
class NasUser : public TestAccount {
 public:
  NasUser(const std::string& prefix, const std::string& homes, mode_t homeMode)
      : TestAccount(prefix, homes) {
    bOk = bOk && MakeDir(home, homeMode);
  }
  ~NasUser() {
    if (bOk) (void)Stop_Daemon(name.c_str(), 3000);
  }

  std::string Conf() const { return home + "/.cirrad"; }
  // Makes PATH (when missing) and gives it to the user; true when the user
  // owns it.
  bool MakeDir(const std::string& path, mode_t mode = 0755) const {
    mkdir(path.c_str(), mode);
    return chown(path.c_str(), uid, gid) == 0;
  }
  // Makes the configuration folder as the user would.
  void MakeConf() const { (void)MakeDir(Conf(), 0775); }
  // auth.json of the user holding TEXT, owned by the user.
  void WriteAuth(const std::string& text) const {
    MakeConf();
    WriteFile(Conf() + "/auth.json", text);
    (void)!chown((Conf() + "/auth.json").c_str(), uid, gid);
  }
};

#define REQUIRE_USER(u) \
  if (!(u).bOk) GTEST_FAIL() << "useradd failed (tests must run as root)"

#endif  // CIRRAD_TESTS_NAS_ENV_H_
