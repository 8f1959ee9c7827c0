// local_folder_test.h - a GoogleTest fixture with a LocalFSM over a fresh
// synchronised folder: TMP/sync inside a temporary folder TMP whose
// platform folder lists no shares (so there is no recycle bin, and files
// are deleted directly). The folder and everything in it go with the test.
#ifndef CIRRAD_TESTS_LOCAL_FOLDER_TEST_H_
#define CIRRAD_TESTS_LOCAL_FOLDER_TEST_H_

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "localfsm.h"
#include "temp_tree.h"

class LocalFolderTest : public ::testing::Test {
 protected:
  // TAG names the temporary folder (cirrad_TAG_…).
  explicit LocalFolderTest(const char* tag) : tag_(tag) {}

  void SetUp() override {
    strTmp = MakeTempDir(tag_);
    ASSERT_FALSE(strTmp.empty());
    std::string strPlatform = strTmp + "/platform";
    ASSERT_EQ(0, mkdir(strPlatform.c_str(), 0755));
    setenv("CIRRAD_PLATFORM_ROOT", strPlatform.c_str(), 1);
    strRoot = strTmp + "/sync";
    pFsm.reset(new LocalFSM(strRoot.c_str()));
  }
  void TearDown() override {
    pFsm.reset();
    RemoveTestTree(strTmp);
  }
  // The full path of STRREL ("/a/b") in the synchronised folder.
  std::string P(const std::string& strRel) { return strRoot + strRel; }

  std::string strTmp;   // the temporary folder
  std::string strRoot;  // the synchronised folder in it
  std::unique_ptr<LocalFSM> pFsm;

 private:
  const char* tag_;
};

#endif  // CIRRAD_TESTS_LOCAL_FOLDER_TEST_H_
