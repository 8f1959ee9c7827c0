// test_user.h - a throw-away Unix account for tests that run the programs
// as real users: no copied home, group nogroup, no login shell, its home
// below a folder the test chooses. The account is removed when the object
// goes; a test's own user class derives from it to prepare the home and to
// stop what ran for the user first.
#ifndef CIRRAD_TESTS_TEST_USER_H_
#define CIRRAD_TESTS_TEST_USER_H_

#include <pwd.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>

#include "run_program.h"

class TestAccount {
 public:
  // PREFIX names the test program; with the process id and a counter the
  // name is unique even when several test programs run at once.
  TestAccount(const std::string& prefix, const std::string& homes) {
    static int counter = 0;
    name = prefix + std::to_string(getpid()) + "u" + std::to_string(counter++);
    home = homes + "/" + name;
    created_ = RunProgram({"useradd", "-M", "-N", "-g", "nogroup", "-d", home, "-s",
                           "/usr/sbin/nologin", name}) == 0;
    struct passwd* pw = created_ ? getpwnam(name.c_str()) : nullptr;
    if (pw == nullptr) return;
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    bOk = true;
  }
  ~TestAccount() {
    if (created_) RunProgram({"userdel", name});
  }
  TestAccount(const TestAccount&) = delete;
  TestAccount& operator=(const TestAccount&) = delete;

  std::string name;
  std::string home;  // not made here
  uid_t uid = 0;
  gid_t gid = 0;
  bool bOk = false;  // the account exists and was looked up

 private:
  bool created_ = false;
};

#endif  // CIRRAD_TESTS_TEST_USER_H_
