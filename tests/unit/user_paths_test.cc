// The user-name rule and the per-user file names built on it.
#include "user_paths.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(UserPaths, NameRuleTable) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"alice", true},
      {"cirrad_t1", true},
      {"a.b-c", true},
      {"user with space", true},
      {std::string(226, 'u'), true},
      {"", false},
      {std::string(227, 'u'), false},
      {".", false},
      {"..", false},
      {".hidden", false},
      {"-rf", false},
      {"a..b", false},
      {"a/b", false},
      {"../etc", false},
      {"tab\there", false},
      {"del\x7f", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.valid, Is_Valid_User_Name(c.name.c_str())) << c.name;
  }
  EXPECT_FALSE(Is_Valid_User_Name(nullptr));
}

TEST(UserPaths, FilesLiveInTheUsersConfigurationFolder) {
  EXPECT_EQ("/home/al/.cirrad/", User_Conf_Dir("/home/al"));
  EXPECT_EQ("/home/al/.cirrad/cirrad_setting.json",
            User_Conf_Path("/home/al", kSettingFileName));
  EXPECT_EQ("/home/al/.cirrad/error.log", Failed_Upload_Log_Path("al"));
  // A name that would lead elsewhere names no file at all.
  EXPECT_EQ("", Failed_Upload_Log_Path("../root"));
  EXPECT_EQ("", Failed_Upload_Log_Path(nullptr));
}

}  // namespace
