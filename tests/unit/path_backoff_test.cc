// Held-back paths over a real file-table database: growing delays with
// jitter, release by a change of the path's rows, failures that wait for a
// change, and the HeldPaths table the passes read.
#include "path_backoff.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "client_env.h"
#include "filetable.h"

namespace {

class PathBackoffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = client_test::MakeTempDir("backoff");
    ASSERT_EQ(0, InitFilesTables((dir + "/test.db").c_str()));
    ResetBackoff();
  }
  void TearDown() override {
    ResetBackoff();
    (void)DeinitFilesTables();
    client_test::RemoveTestTree(dir);
  }
  void Row(const char* table, const char* path, long long mtime) {
    ASSERT_EQ(0, SendQuery(nullptr,
                           "INSERT OR REPLACE INTO %s(ID,NAME,PATH,PARENT,SIZE,"
                           "MTIME,ISFOLDER) VALUES('%q','n','%q','/',1,%lld,0);",
                           table, path, path, mtime));
  }
  int HeldRows() { return GetResultNumber("FROM HeldPaths;"); }
  std::string dir;
};

TEST_F(PathBackoffTest, DelaysGrowAndAChangeReleases) {
  Row("LocalFiles", "/a.txt", 1);
  EXPECT_FALSE(PathHeldBack("/a.txt"));
  EXPECT_EQ(-1, MsUntilNextRetry());
  // 5 s, 10 s, 20 s ... within a tenth either way, never over 5 minutes.
  const int64_t want[] = {5000, 10000, 20000, 40000, 80000, 160000, 300000, 300000};
  for (int64_t w : want) {
    PathFailed("/a.txt", BackoffSide::Remote, "Upload failed", -500);
    EXPECT_TRUE(PathHeldBack("/a.txt"));
    const int64_t left = MsUntilNextRetry();
    EXPECT_GE(left, w - w / 10 - 50) << w;
    EXPECT_LE(left, std::min<int64_t>(w + w / 10, 300000)) << w;
  }
  EXPECT_FALSE(TakeDueRetries());
  EXPECT_EQ(1, HeldPathCount());
  ASSERT_EQ(0, RefreshHeldPaths());
  EXPECT_EQ(1, HeldRows());

  // The user changed the file: it goes at once, and its next failure starts
  // the delays over.
  Row("LocalFiles", "/a.txt", 2);
  EXPECT_FALSE(PathHeldBack("/a.txt"));
  ASSERT_EQ(0, RefreshHeldPaths());
  EXPECT_EQ(0, HeldRows());
  PathFailed("/a.txt", BackoffSide::Remote, "Upload failed", -500);
  EXPECT_LE(MsUntilNextRetry(), 5500);
  PathSucceeded("/a.txt", BackoffSide::Remote);
  EXPECT_FALSE(PathHeldBack("/a.txt"));
  EXPECT_EQ(0, HeldPathCount());
}

TEST_F(PathBackoffTest, UserFailuresWaitForAChange) {
  Row("RemoteFiles", "/r.txt", 7);
  for (int rc : {-403, -400, -413, -27, -36}) {
    SCOPED_TRACE(rc);
    PathFailed("/r.txt", BackoffSide::Local, "Download failed", rc);
    EXPECT_TRUE(PathHeldBack("/r.txt"));
    EXPECT_EQ(-1, MsUntilNextRetry());  // no retry falls due by itself
    PathSucceeded("/r.txt", BackoffSide::Local);
  }
  PathWaitsForChange("/r.txt", BackoffSide::Local, "Changed on both sides");
  ASSERT_EQ(0, SendQuery(nullptr, "DELETE FROM RemoteFiles;"));
  ASSERT_EQ(0, RefreshHeldPaths());
  EXPECT_EQ(0, HeldRows());
  EXPECT_EQ(0, HeldPathCount());
}

// "Try again now": every held path falls due at once, also one that waits
// for a change, and a later failure starts the delays afresh; the drive-full
// count is of one side and one result only.
TEST_F(PathBackoffTest, TryAgainNowReleasesEveryHeldPath) {
  PathFailed("/full1.bin", BackoffSide::Remote, "Upload failed", -28);
  PathFailed("/full1.bin", BackoffSide::Remote, "Upload failed", -28);
  PathFailed("/full2.bin", BackoffSide::Remote, "Upload failed", -28);
  PathFailed("/nas-full.bin", BackoffSide::Local, "Download failed", -28);
  PathFailed("/refused.txt", BackoffSide::Remote, "Upload failed", -403);
  EXPECT_EQ(2, HeldPathCountWithResult(BackoffSide::Remote, -28));
  EXPECT_EQ(1, HeldPathCountWithResult(BackoffSide::Local, -28));
  EXPECT_EQ(4, HeldPathCount());

  EXPECT_EQ(4, ReleaseHeldPaths());
  EXPECT_EQ(0, HeldPathCount());
  EXPECT_EQ(0, HeldPathCountWithResult(BackoffSide::Remote, -28));
  for (const char* p :
       {"/full1.bin", "/full2.bin", "/nas-full.bin", "/refused.txt"}) {
    EXPECT_FALSE(PathHeldBack(p)) << p;
  }
  EXPECT_TRUE(TakeDueRetries());  // the caller's cycle starts them again
  EXPECT_EQ(0, ReleaseHeldPaths());

  PathFailed("/full1.bin", BackoffSide::Remote, "Upload failed", -28);
  EXPECT_LE(MsUntilNextRetry(), 5500);
}

TEST_F(PathBackoffTest, DueRetryIsAnnouncedOnce) {
  EXPECT_FALSE(IsUserFailure(-500));
  PathFailed("/d.txt", BackoffSide::Remote, "Deletion failed", -500);
  sleep(6);
  EXPECT_FALSE(PathHeldBack("/d.txt"));
  EXPECT_TRUE(TakeDueRetries());
  EXPECT_FALSE(TakeDueRetries());
  EXPECT_EQ(-1, MsUntilNextRetry());
}

}  // namespace
