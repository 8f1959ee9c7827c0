// The real daemon cirradd against the service emulator, where it must hold
// back: another folder in the synchronised folder's place (put there while
// the daemon was stopped, and while it ran), a deletion of most
// synchronised files, and a login to another drive account. Each scenario
// is a run of its own; all go side by side, each on a thread of its own.
// The administrator's confirmation is given the way the control tool and the
// page's button give it: the confirmation file, naming what it confirms.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cirrad_setting.h"
#include "sync_e2e_util.h"

using namespace client_test;
using namespace sync_cases;
using namespace sync_e2e;

namespace {

const char kOtherFolder[] = "that is not the synchronised folder";
const char kDeletionsPaused[] = "Deletions paused: ";
const char kOtherAccount[] = "Logged in to another drive account";
const char kAccountChanged[] = "Drive account changed";

// The administrator's confirmation, as "cirradctl confirm" or the page's
// button gives it.
void Confirm(DaemonRun& r, const std::string& what) {
  ASSERT_EQ(0, WriteConfirmFile((r.env.home + "/.cirrad").c_str(), what));
}

// Saves the settings with another upload limit, as the page does, and waits
// until the daemon applied it.
void SaveBandwidth(DaemonRun& r, int iUploadLimit) {
  const std::string file = r.env.home + "/.cirrad/cirrad_setting.json";
  Cirrad_Setting s;
  ASSERT_EQ(0, s.Load(file.c_str()));
  s.iUploadLimit = iUploadLimit;
  ASSERT_EQ(0, s.Save(file.c_str()));
  const std::string line =
      "Set Max Upload Bandwidth " + std::to_string(iUploadLimit) + "KByte/s";
  EXPECT_TRUE(WaitUntil(
      [&] {
        return ReadFile(r.env.root + "/daemon.log").find(line) != std::string::npos;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(200)));
}

std::string ManyName(int i) { return "/many/f" + std::to_string(i) + ".txt"; }

const Tree kTwoFiles = {{"/d", kDir}, {"/d/g.txt", "G"}, {"/f.txt", "A"}};

// An empty folder in the place of one that held kTwoFiles: the board says
// so, and for a while nothing comes into it and nothing leaves the drive;
// a settings save changes nothing; once the administrator confirms, it gets
// the drive's content.
void HeldThenAdopted(DaemonRun& r) {
  EXPECT_TRUE(BoardShows(r, kOtherFolder, 60)) << r.Board();
  EXPECT_NE(std::string::npos, r.Board().find("an empty folder"));
  std::this_thread::sleep_for(std::chrono::seconds(12));
  EXPECT_EQ(TreeText(kTwoFiles), TreeText(DriveTree(r)));
  EXPECT_EQ("", TreeText(LocalTree(r)));
  SaveBandwidth(r, 55);
  Confirm(r, DeleteConfirmation(100));  // confirms deletions, not a folder
  EXPECT_TRUE(WaitUntil(
      [&] {
        return ReadFile(r.env.root + "/daemon.log")
                   .find("nothing it confirms was held back") != std::string::npos;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(200)));
  EXPECT_NE(std::string::npos, r.Board().find(kOtherFolder));
  EXPECT_EQ("", TreeText(LocalTree(r)));
  Confirm(r, kConfirmAll);
  EXPECT_TRUE(WaitSettled(r, 150));
  EXPECT_EQ(std::string::npos, r.Board().find(kOtherFolder));
  EXPECT_EQ(TreeText(kTwoFiles), TreeText(LocalTree(r)));
  EXPECT_EQ(TreeText(kTwoFiles), TreeText(DriveTree(r)));
}

}  // namespace

TEST(SyncDaemonGuards, HoldBackUntilConfirmed) {
  std::vector<DaemonScenario> scenarios;

  // An empty folder in the synchronised folder's place at start (what an
  // unmounted volume leaves), with deletions on in both directions: the
  // drive keeps everything, nothing comes into the folder, until the
  // administrator confirms; then the folder gets the drive's content.
  scenarios.push_back(
      DaemonScenario::Named("replaced while stopped")
          .Nas({{"/f.txt", "A", T1}, {"/d/g.txt", "G", T1}})
          .During([](DaemonRun& r) {
            ASSERT_TRUE(WaitSettled(r, 120));
            ASSERT_EQ(TreeText(kTwoFiles), TreeText(DriveTree(r)));
            r.Kill();
            ASSERT_EQ(0, rename(r.local.c_str(), (r.local + ".old").c_str()));
            MkdirP(r.local);
            ASSERT_TRUE(r.Start());
            HeldThenAdopted(r);
          }));

  // The folder removed and made anew while the daemon runs (often with the
  // old folder's inode number): nothing of the drive is poured into it and
  // nothing is deleted, until the administrator confirms.
  scenarios.push_back(DaemonScenario::Named("replaced while running")
                          .Nas({{"/f.txt", "A", T1}, {"/d/g.txt", "G", T1}})
                          .During([](DaemonRun& r) {
                            ASSERT_TRUE(WaitSettled(r, 120));
                            RemoveTestTree(r.local);
                            MkdirP(r.local);
                            HeldThenAdopted(r);
                          }));

  // All 60 synchronised files deleted locally at once: the drive keeps
  // them and the board says why, while a new file still goes up; after
  // the confirmation the deletions are carried out.
  scenarios.push_back(
      DaemonScenario::Named("big deletion")
          .Before([](DaemonRun& r) {
            for (int i = 0; i < 60; ++i) {
              ASSERT_TRUE(WriteFile(r.local + ManyName(i), "m" + std::to_string(i)));
            }
          })
          .During([](DaemonRun& r) {
            ASSERT_TRUE(WaitSettled(r, 150));
            ASSERT_EQ(61u, DriveTree(r).size());
            RemoveTestTree(r.local + "/many");
            EXPECT_TRUE(BoardShows(r, kDeletionsPaused, 90)) << r.Board();
            EXPECT_NE(std::string::npos,
                      r.Board().find("60 of 60 synchronised files would be "
                                     "deleted on the drive"))
                << r.Board();
            ASSERT_TRUE(WriteFile(r.local + "/new.txt", "N"));
            EXPECT_TRUE(WaitSettled(r, 120));
            Tree held = DriveTree(r);
            EXPECT_EQ(62u, held.size()) << TreeText(held);
            EXPECT_EQ("N", held["/new.txt"]);
            EXPECT_NE(std::string::npos, r.Board().find(kDeletionsPaused));
            // Saving the settings releases nothing, nor does a confirmation
            // of fewer deletions than are held.
            SaveBandwidth(r, 55);
            Confirm(r, DeleteConfirmation(59));
            EXPECT_TRUE(WaitUntil(
                [&] {
                  return ReadFile(r.env.root + "/daemon.log")
                             .find("Confirmation of 59 deletions dropped") !=
                         std::string::npos;
                },
                std::chrono::seconds(60), std::chrono::milliseconds(200)));
            ASSERT_TRUE(WriteFile(r.local + "/new2.txt", "N2"));
            EXPECT_TRUE(WaitSettled(r, 120));
            held = DriveTree(r);
            EXPECT_EQ(63u, held.size()) << TreeText(held);
            EXPECT_NE(std::string::npos, r.Board().find(kDeletionsPaused));
            Confirm(r, DeleteConfirmation(60));
            EXPECT_TRUE(WaitSettled(r, 150));
            EXPECT_EQ(std::string::npos, r.Board().find(kDeletionsPaused));
            const Tree left = {{"/new.txt", "N"}, {"/new2.txt", "N2"}};
            EXPECT_EQ(TreeText(left), TreeText(DriveTree(r)));
            EXPECT_EQ(TreeText(left), TreeText(LocalTree(r)));
          }));

  // Logged in to another account whose drive is empty: no local file is
  // deleted, both sides are merged, the log says so, and the board's
  // notice of it is gone once the merge is done.
  scenarios.push_back(
      DaemonScenario::Named("another account")
          .Nas({{"/a.txt", "A", T1},
                {"/b.txt", "B", T1},
                {"/c/d.txt", "D", T1},
                {"/e.txt", "E", T1}})
          .During([](DaemonRun& r) {
            const Tree four = {{"/a.txt", "A"},
                               {"/b.txt", "B"},
                               {"/c", kDir},
                               {"/c/d.txt", "D"},
                               {"/e.txt", "E"}};
            ASSERT_TRUE(WaitSettled(r, 120));
            ASSERT_EQ(TreeText(four), TreeText(DriveTree(r)));
            r.Kill();
            ASSERT_EQ(200, r.env.emu.Control("/_emu/account?uid=2000002"));
            RemoveTestTree(r.env.emu.DiskPath(""));
            MkdirP(r.env.emu.DiskPath(""));
            ASSERT_TRUE(WriteFile(r.env.emu.DiskPath("/z.txt"), "Z"));
            ASSERT_TRUE(r.Start());
            // The board row lives only until the first merge is done, which
            // may be over before a poll of the board comes round; the log
            // line written with it stays.
            EXPECT_TRUE(LogShows(r, kAccountChanged, 120))
                << ReadFile(r.env.root + "/daemon.log");
            EXPECT_TRUE(WaitSettled(r, 150));
            Tree want = four;
            want["/z.txt"] = "Z";
            EXPECT_EQ(TreeText(want), TreeText(LocalTree(r)));
            EXPECT_EQ(TreeText(want), TreeText(DriveTree(r)));
            EXPECT_EQ(std::string::npos, r.Board().find(kOtherAccount)) << r.Board();
          }));

  RunDaemonScenarios(scenarios);
}
