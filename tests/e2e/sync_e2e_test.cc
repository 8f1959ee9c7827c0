// The real daemon cirradd against the service emulator: every row of the
// decision table (tests/support/sync_cases.h) as one run of its own, all runs side
// by side. Each run gets a home folder with a login, the settings, a
// synchronised folder and a drive prepared as the row says, and a
// SyncFiles table holding the row's recorded state; the daemon runs until
// its board is idle and neither tree changed for longer than the local
// change watcher's quiet period; then both trees and SyncFiles are checked.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sync_e2e_util.h"

using namespace client_test;
using namespace sync_cases;
using namespace sync_e2e;

TEST(SyncDaemonDecisionTable, EveryRowEndsInAgreement) {
  std::vector<DaemonScenario> scenarios;
  for (const Case& c : DecisionTableCases()) {
    DaemonScenario s = DaemonScenario::Of(c);
    // Settled: board idle and both trees unchanged for longer than the local
    // watcher's quiet period (a rename or a download shows up in the local
    // index only after it).
    s.during = [c](DaemonRun& r) {
      EXPECT_TRUE(WaitSettled(r, 240)) << "did not settle";
      // A row that asks for board text (a kind conflict keeps its error
      // row) shows it once settled.
      if (c.wantBoard != nullptr) {
        EXPECT_NE(std::string::npos, r.Board().find(c.wantBoard)) << c.name;
      }
    };
    s.after = [c](DaemonRun& r) {
      Tree l, rt;
      ReadTree(r.local, "/", &l);
      ReadTree(r.env.emu.DiskPath(""), "/", &rt);
      EXPECT_EQ(TreeText(c.want), TreeText(l));
      EXPECT_EQ(TreeText(c.wantRemote.empty() ? c.want : c.wantRemote),
                TreeText(rt));
      // A folder creation asks for no further cycle, so a created folder is
      // recorded only at the next cycle some other change brings; files are
      // recorded by their transfers.
      const std::set<std::string> got = r.SyncPaths();
      for (const std::string& p : got) EXPECT_EQ(1u, c.wantSync.count(p)) << p;
      for (const std::string& p : c.wantSync) {
        auto it = c.want.find(p);
        if (it != c.want.end() && it->second != kDir) {
          EXPECT_EQ(1u, got.count(p)) << p;
        }
      }
    };
    scenarios.push_back(s);
  }
  RunDaemonScenarios(scenarios);
}

// The synchronised folder moved away while the daemon runs: its absence
// deletes nothing on the drive and the board says the folder is missing;
// once the same folder is back, the daemon goes on with it.
TEST(SyncDaemonRoot, VanishedFolderDeletesNothing) {
  const Case c("vanished folder", {{"/f.txt", "A", T1}, {"/d/g.txt", "G", T1}}, {},
               {}, {{"/d", kDir}, {"/d/g.txt", "G"}, {"/f.txt", "A"}},
               {"/f.txt", "/d/g.txt"});
  DaemonRun r;
  ASSERT_EQ(0, r.Prepare(c, 0));
  ASSERT_TRUE(r.Start());
  ASSERT_TRUE(WaitSettled(r, 120));
  Tree before;
  ReadTree(r.env.emu.DiskPath(""), "/", &before);
  ASSERT_EQ(TreeText(c.want), TreeText(before));

  ASSERT_EQ(0, rename(r.local.c_str(), (r.local + ".away").c_str()));
  bool shown = false;
  for (int i = 0; i < 60 && !shown; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    shown = r.Board().find("Local Sync Folder Does not Exist.") != std::string::npos;
  }
  EXPECT_TRUE(shown);
  std::this_thread::sleep_for(std::chrono::seconds(3));
  Tree during;
  ReadTree(r.env.emu.DiskPath(""), "/", &during);
  EXPECT_EQ(TreeText(before), TreeText(during));

  ASSERT_EQ(0, rename((r.local + ".away").c_str(), r.local.c_str()));
  ASSERT_TRUE(WriteFile(r.local + "/back.txt", "B"));
  EXPECT_TRUE(WaitSettled(r, 150));
  Tree local, remote;
  ReadTree(r.local, "/", &local);
  ReadTree(r.env.emu.DiskPath(""), "/", &remote);
  Tree want = before;
  want["/back.txt"] = "B";
  EXPECT_EQ(TreeText(want), TreeText(remote));
  EXPECT_EQ(TreeText(want), TreeText(local));
  EXPECT_EQ(std::string::npos, r.Board().find("Does not Exist"));
}
