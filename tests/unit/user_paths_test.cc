// The per-user file names, built on the user-name rule.
#include "user_paths.h"

#include <gtest/gtest.h>

#include <string>

namespace {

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
