// Bandwidth limiter grants and the progress record of one transfer. Rates
// over time are measured in bench/transfer_bench, not here.
#include "transfer_progress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "cir_api.h"
#include "cirrad_api.h"

namespace {

TEST(BandwidthLimiter, GrantSizes) {
  struct Case {
    double rate;
    size_t size, number, granted;
  } cases[] = {
      {0, 1, 1000000, 1000000},  // unlimited: everything at once
      {0, 0, 10, 0},
      {1000, 1, 0, 0},
      {1000, 1, 500, 500},    // within the burst
      {1000, 1, 5000, 1000},  // at most one second's worth per grant
      {1000, 4096, 10, 1},    // but always at least one item
  };
  for (const Case& c : cases) {
    BandwidthLimiter bl;
    bl.SetBandwidth(c.rate);
    if (c.rate > 0) usleep(1100000);  // let the bucket fill
    EXPECT_EQ(c.granted, bl.GetAvailableSize(c.size, c.number))
        << c.rate << " " << c.size << " " << c.number;
  }
}

TEST(BandwidthLimiter, UnlimitedAfterLimitNeverWaits) {
  BandwidthLimiter bl;
  bl.SetBandwidth(10);  // 10 bytes per second
  bl.SetBandwidth(0);
  for (int i = 0; i < 1000; ++i)
    ASSERT_EQ(1u << 20, bl.GetAvailableSize(1, 1u << 20));
}

TEST(DownloadProgressCallback, StallAbortsAfterSixtyFiveSameCounts) {
  ProgressStatus ps;
  EXPECT_EQ(0, DownloadProgressCallback(&ps, 1000, 10, 0, 0));
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(0, DownloadProgressCallback(&ps, 1000, 10, 0, 0)) << i;
  }
  EXPECT_EQ(-1, DownloadProgressCallback(&ps, 1000, 10, 0, 0));

  // Any movement in between restarts the count.
  ProgressStatus ps2;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 60; ++i) {
      ASSERT_EQ(0, DownloadProgressCallback(&ps2, 1000, 10 + round, 0, 0));
    }
  }
  EXPECT_LT(ps2.iNoProgressCount, 64);
}

TEST(DownloadProgressCallback, CountsUploadAndDownloadTotals) {
  ProgressStatus ps;
  EXPECT_EQ(0, DownloadProgressCallback(&ps, 0, 0, 5000, 1200));
  EXPECT_EQ(5000, ps.iTotal);
  EXPECT_EQ(1200, ps.iCurrent);
  EXPECT_EQ(0, DownloadProgressCallback(&ps, 100, 50, 5000, 1200));
  EXPECT_EQ(5100, ps.iTotal);
  EXPECT_EQ(1250, ps.iCurrent);
  EXPECT_EQ(0, DownloadProgressCallback(nullptr, 1, 1, 1, 1));
}

TEST(ProgressStatus, PercentageRemainTimeAndSpeed) {
  ProgressStatus ps;
  EXPECT_EQ(0.0, ps.GetPercentage());  // nothing known yet
  EXPECT_EQ(0, ps.GetRemainTime());    // no speed yet
  // A resumed 10 MB download from 4 MB that has moved 3 MB shows 70%.
  ps.iResumeFrom = 4000000;
  ps.iTotal = 6000000;
  ps.iCurrent = 3000000;
  EXPECT_DOUBLE_EQ(70.0, ps.GetPercentage());

  ProgressStatus s;
  s.iBWLastTimeUs -= 100 * 1000000LL;  // 100 s ago, nothing moved before
  s.iTotal = 50000000;
  s.iCurrent = 10000000;
  int speed = s.GetSpeed();
  EXPECT_GT(speed, 99000);
  EXPECT_LE(speed, 100000);
  EXPECT_GE(s.GetRemainTime(), 400);
  EXPECT_LE(s.GetRemainTime(), 405);
  s.UpdateBandwidth();
  EXPECT_EQ(10000000, s.iBWLastLoc);
  // Sampled a moment after `speed` was read: the same rate within a byte or so.
  EXPECT_NEAR(speed, s.iBWLastBW, 100);
  s.Reset();
  EXPECT_EQ(0, s.iCurrent);
  EXPECT_EQ(0, s.iBWLastBW);
}

TEST(LiveApiCallbacks, WriteAndReadThroughLimiters) {
  LiveAPI api;  // sets both limiters to unlimited
  FILE* pf = tmpfile();
  ASSERT_NE(nullptr, pf);
  std::string data(100000, 'q');
  EXPECT_EQ(data.size(),
            LiveAPI::Download_write_callback(&data[0], 1, data.size(), pf));
  rewind(pf);
  std::string back(200000, '\0');
  EXPECT_EQ(data.size(),
            LiveAPI::Upload_read_callback(&back[0], 1, back.size(), pf));
  EXPECT_EQ(data, back.substr(0, data.size()));
  EXPECT_EQ(0u, LiveAPI::Upload_read_callback(&back[0], 1, back.size(), pf));  // EOF
  fclose(pf);

  // A stream that cannot be written fails the transfer.
  FILE* ro = fopen("/dev/null", "r");
  ASSERT_NE(nullptr, ro);
  EXPECT_EQ(0x10000000u, LiveAPI::Download_write_callback(&data[0], 1, 10, ro));
  fclose(ro);
}

// The library reports progress only between its read loops, which a
// throttled write can hold for many seconds: the download's write function
// counts the bytes itself and clears the stall count.
TEST(DownloadCallback, CountsBytesAndClearsStall) {
  LiveAPI api;
  FileTransData data;
  ProgressStatus ps;
  data.pFile = tmpfile();
  data.pProgress = &ps;
  ASSERT_NE(nullptr, data.pFile);
  ps.iNoProgressCount = 40;
  char buf[3000];
  memset(buf, 'z', sizeof(buf));
  EXPECT_EQ(sizeof(buf), Download_Callback(buf, 1, sizeof(buf), &data));
  EXPECT_EQ(3000, ps.iCurrent);
  EXPECT_EQ(0, ps.iNoProgressCount);
  // The library's own count catches up with the same figure: no stall.
  EXPECT_EQ(0, DownloadProgressCallback(&ps, 10000, 3000, 0, 0));
  EXPECT_EQ(3000, ps.iCurrent);
  char sum[33];
  EXPECT_EQ(0, data.Get_Sha1(sum, sizeof(sum)));
  fclose(data.pFile);
}

}  // namespace
