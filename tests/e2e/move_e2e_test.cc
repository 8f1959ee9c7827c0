// Renames and moves through the real daemon cirradd against the service
// emulator: a folder of 150 photos renamed on the NAS (while the daemon
// runs, and while it is stopped, with the deletion switches off and on)
// costs one move request and no transfer; the same folder renamed on the
// drive (also while the drive's listing shows it at both names) is renamed
// on the NAS, costs no download and fills no recycle bin; a rename of
// letter case only, a swap of two names, a target that appeared meanwhile
// and a move the service refuses end with the right names on both sides
// and lose nothing.
#include <gtest/gtest.h>
#include <stdio.h>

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

namespace {

constexpr int kPhotos = 150;

// The 150 photos of /p (or of `folder`), as entries of a case; their
// contents live as long as the program.
std::vector<Entry> Photos(const char* folder) {
  static std::vector<std::unique_ptr<std::string>> keep;
  std::vector<Entry> out{{folder, nullptr, T1}};
  for (int i = 0; i < kPhotos; ++i) {
    keep.emplace_back(
        new std::string(std::string(folder) + "/img" + std::to_string(i) + ".jpg"));
    const char* path = keep.back()->c_str();
    keep.emplace_back(new std::string("photo " + std::to_string(i)));
    out.push_back({path, keep.back()->c_str(), T1});
  }
  return out;
}

// The photos' tree under `folder`.
Tree PhotoTree(const std::string& folder) {
  Tree t{{folder, kDir}};
  for (int i = 0; i < kPhotos; ++i) {
    t[folder + "/img" + std::to_string(i) + ".jpg"] = "photo " + std::to_string(i);
  }
  return t;
}

// Both trees read as want (and stay so through a settled period).
void ExpectBothSides(DaemonRun& r, const Tree& want) {
  EXPECT_TRUE(WaitFor(
      [&] {
        return TreeText(LocalTree(r)) == TreeText(want) &&
               TreeText(DriveTree(r)) == TreeText(want);
      },
      180))
      << r.Snapshot().substr(0, 3000);
  EXPECT_TRUE(WaitSettled(r, 150));
  EXPECT_EQ(TreeText(want), TreeText(LocalTree(r)));
  EXPECT_EQ(TreeText(want), TreeText(DriveTree(r)));
}

bool Rename(DaemonRun& r, const char* from, const char* to) {
  return rename((r.local + from).c_str(), (r.local + to).c_str()) == 0;
}

// Counts of what the run asked the service for since the counters were
// reset: no content went either way and nothing was deleted.
void ExpectNoTransfer(DaemonRun& r) {
  EXPECT_EQ(0, r.env.emu.Counter("upload_link"));
  EXPECT_EQ(0, r.env.emu.Counter("download_link"));
  EXPECT_EQ(0, r.env.emu.Counter("delete"));
}

// /p renamed to /q on the NAS, with the daemon running or stopped at the
// time, and both deletion switches as given.
DaemonScenario RenamedOnNas(const char* name, bool bDelete, bool bStopped) {
  return {
      Case(name, Photos("/p"), Photos("/p"), Photos("/p"), {}, {}, bDelete, bDelete),
      nullptr, nullptr,
      [bStopped](DaemonRun& r) {
        ASSERT_TRUE(WaitSettled(r, 150));
        if (bStopped) r.Kill();
        ASSERT_EQ(200, r.env.emu.Control("/_emu/reset_counters"));
        ASSERT_TRUE(Rename(r, "/p", "/q"));
        if (bStopped) {
          ASSERT_TRUE(r.Start());
        }
        ExpectBothSides(r, PhotoTree("/q"));
        EXPECT_EQ(1, r.env.emu.Counter("move"));
        ExpectNoTransfer(r);
      },
      [](DaemonRun& r) {
        const std::set<std::string> sync = r.SyncPaths();
        EXPECT_EQ(1u, sync.count("/q/img0.jpg"));
        EXPECT_EQ(0u, sync.count("/p/img0.jpg"));
      }};
}

// True once the daemon's log, after the first `mark`, shows the local
// index taking in an event and a whole new-files pass of each direction
// run after that (a cycle that read the tables then).
bool CycleRanAfter(DaemonRun& r, const std::string& mark) {
  const std::string log = ReadFile(r.env.root + "/daemon.log");
  size_t at = log.find(mark);
  if (at == std::string::npos) return false;
  at = log.find("Event Update local table over", at);
  if (at == std::string::npos) return false;
  at = log.find("Local New Files:", at);
  return at != std::string::npos &&
         log.find("Local New Files:", at + 1) != std::string::npos;
}

// /p renamed to /q on the drive (the way a user does in the service's web
// interface), with both deletion switches as given: the NAS folder is
// renamed in place, nothing is downloaded and the recycle bin stays empty.
// With bInMerge, cycles run while the drive's listing holds the folder at
// both names: the merge lists the new /q with its files, then five new
// empty folders (new folders are merged from the last name down, so they
// are named before /q) at 3 seconds a listing, and only then drops /p; a
// folder made on the NAS once /q is listed brings a cycle about, and the
// listings stay slow until that cycle has run.
DaemonScenario RenamedOnDrive(const char* name, bool bDelete, bool bInMerge) {
  auto bin = std::make_shared<pid_t>(-1);
  const std::string socket = std::string("cirrad_move_recycle.") +
                             (bDelete ? "d" : "k") + (bInMerge ? "m." : ".") +
                             std::to_string(getpid());
  return {
      Case(name, Photos("/p"), Photos("/p"), Photos("/p"), {}, {}, bDelete, bDelete),
      nullptr,
      [bin, socket](DaemonRun& r) {
        // The drive is checked every 2 seconds.
        r.extraEnv["CIRRAD_REMOTE_CHECK_SECONDS"] = "2";
        *bin = StartRecycleBin(r, socket);
        ASSERT_GT(*bin, 0);
      },
      [bInMerge](DaemonRun& r) {
        ASSERT_TRUE(WaitSettled(r, 150));
        ASSERT_EQ(200, r.env.emu.Control("/_emu/reset_counters"));
        Tree want = PhotoTree("/q");
        if (bInMerge) {
          for (int i = 0; i < 5; ++i) {
            const std::string d = "/m" + std::to_string(i);
            r.env.MkdirRemote(d);
            want[d] = kDir;
          }
          want["/n"] = kDir;
          ASSERT_EQ(200,
                    r.env.emu.Control("/_emu/fault?name=slow&kind=list&value=3000"));
        }
        ASSERT_EQ(200, r.env.emu.MoveOnDrive("/p", "/q"));
        if (bInMerge) {
          ASSERT_TRUE(LogShows(r, "Listing /q\n", 120));
          MkdirP(r.local + "/n");
          EXPECT_TRUE(
              WaitFor([&] { return CycleRanAfter(r, "Listing /q\n"); }, 120));
          ASSERT_EQ(200, r.env.emu.Control("/_emu/clear_faults"));
        }
        ExpectBothSides(r, want);
        ExpectNoTransfer(r);
        EXPECT_EQ(0, r.env.emu.Counter("move"));
      },
      [bin](DaemonRun& r) {
        StopProgram(*bin);
        EXPECT_EQ("", TreeText(RecycledTree(r)));
        const std::set<std::string> sync = r.SyncPaths();
        EXPECT_EQ(1u, sync.count("/q/img0.jpg"));
        EXPECT_EQ(0u, sync.count("/p/img0.jpg"));
      }};
}

}  // namespace

TEST(MoveScenarios, EndToEnd) {
  std::vector<DaemonScenario> scenarios;
  scenarios.push_back(RenamedOnNas("folder renamed on the NAS", true, false));
  scenarios.push_back(
      RenamedOnNas("folder renamed on the NAS, deletions off", false, false));
  scenarios.push_back(
      RenamedOnNas("folder renamed on the NAS while stopped", true, true));
  scenarios.push_back(RenamedOnNas(
      "folder renamed on the NAS while stopped, deletions off", false, true));
  scenarios.push_back(RenamedOnDrive("folder renamed on the drive", true, false));
  scenarios.push_back(
      RenamedOnDrive("folder renamed on the drive, deletions off", false, false));
  scenarios.push_back(RenamedOnDrive(
      "folder renamed on the drive, cycle amid the merge", true, true));
  scenarios.push_back(RenamedOnDrive(
      "folder renamed on the drive, cycle amid the merge, deletions off", false,
      true));

  // Files the daemon uploaded itself (the drive holds its upload times, the
  // time map the NAS times) renamed on the drive, a folder and a file: the
  // renames reach the NAS, and then a settled period of change checks costs
  // no look-up per moved file and transfers nothing.
  {
    std::vector<Entry> uploaded = Photos("/p");
    uploaded.push_back({"/a.txt", "A", T1});
    scenarios.push_back(
        DaemonScenario::Named("uploaded folder and file renamed on the drive")
            .Nas(uploaded)
            .Before([](DaemonRun& r) {
              r.extraEnv["CIRRAD_REMOTE_CHECK_SECONDS"] = "2";
            })
            .During([](DaemonRun& r) {
              ASSERT_TRUE(WaitSettled(r, 150));
              ASSERT_EQ(200, r.env.emu.Control("/_emu/reset_counters"));
              ASSERT_EQ(200, r.env.emu.MoveOnDrive("/p", "/q"));
              ASSERT_EQ(200, r.env.emu.MoveOnDrive("/a.txt", "/b.txt"));
              Tree want = PhotoTree("/q");
              want["/b.txt"] = "A";
              ExpectBothSides(r, want);
              ExpectNoTransfer(r);
              EXPECT_LT(r.env.emu.Counter("list"), kPhotos / 2);
              // Ten more change checks, settled.
              ASSERT_EQ(200, r.env.emu.Control("/_emu/reset_counters"));
              EXPECT_TRUE(WaitFor(
                  [&] { return r.env.emu.Counter("last_uploaded") >= 10; }, 120));
              EXPECT_LT(r.env.emu.Counter("list"), 10);
              ExpectNoTransfer(r);
              EXPECT_EQ(0, r.env.emu.Counter("move"));
            }));
  }

  // Letter case only, a file inside a folder moved up, and a swap of two
  // names through a third: the right names on both sides, by moves where
  // the item keeps its identity (the swap is carried as two changed files).
  scenarios.push_back({Case("case only, moved up and swapped",
                            {{"/a.txt", "A", T1},
                             {"/d", nullptr, T1},
                             {"/d/in.txt", "IN", T1},
                             {"/x.txt", "X", T1},
                             {"/y.txt", "Y", T1}},
                            {{"/a.txt", "A", T1},
                             {"/d", nullptr, T1},
                             {"/d/in.txt", "IN", T1},
                             {"/x.txt", "X", T1},
                             {"/y.txt", "Y", T1}},
                            {{"/a.txt", "A", T1},
                             {"/d", nullptr, T1},
                             {"/d/in.txt", "IN", T1},
                             {"/x.txt", "X", T1},
                             {"/y.txt", "Y", T1}},
                            {}, {}),
                       nullptr, nullptr,
                       [](DaemonRun& r) {
                         ASSERT_TRUE(WaitSettled(r, 150));
                         ASSERT_EQ(200, r.env.emu.Control("/_emu/reset_counters"));
                         ASSERT_TRUE(Rename(r, "/a.txt", "/A.txt"));
                         ASSERT_TRUE(Rename(r, "/d/in.txt", "/in.txt"));
                         ASSERT_TRUE(Rename(r, "/x.txt", "/t.txt"));
                         ASSERT_TRUE(Rename(r, "/y.txt", "/x.txt"));
                         ASSERT_TRUE(Rename(r, "/t.txt", "/y.txt"));
                         ExpectBothSides(r, {{"/A.txt", "A"},
                                             {"/d", kDir},
                                             {"/in.txt", "IN"},
                                             {"/x.txt", "Y"},
                                             {"/y.txt", "X"}});
                         EXPECT_EQ(2, r.env.emu.Counter("move"));
                         EXPECT_EQ(0, r.env.emu.Counter("download_link"));
                       },
                       nullptr});

  // While the daemon was stopped, /d.txt was renamed to /e.txt on the NAS
  // and another /e.txt was put on the drive: both versions stay.
  scenarios.push_back(
      {Case("move target taken on the drive", {{"/d.txt", "NAS", T1}},
            {{"/d.txt", "NAS", T1}}, {{"/d.txt", "NAS", T1}}, {}, {}),
       nullptr, nullptr,
       [](DaemonRun& r) {
         ASSERT_TRUE(WaitSettled(r, 150));
         r.Kill();
         ASSERT_TRUE(Rename(r, "/d.txt", "/e.txt"));
         ASSERT_TRUE(r.env.PutRemote("/e.txt", "DRIVE"));
         ASSERT_TRUE(r.Start());
         EXPECT_TRUE(WaitFor(
             [&] { return LocalTree(r).size() == 2 && DriveTree(r).size() == 2; },
             180))
             << r.Snapshot();
         EXPECT_TRUE(WaitSettled(r, 150));
       },
       [](DaemonRun& r) {
         const Tree local = LocalTree(r), drive = DriveTree(r);
         EXPECT_EQ(TreeText(local), TreeText(drive));
         std::multiset<std::string> contents;
         for (const auto& kv : local) contents.insert(kv.second);
         EXPECT_EQ((std::multiset<std::string>{"DRIVE", "NAS"}), contents)
             << TreeText(local);
         EXPECT_EQ("DRIVE", local.count("/e.txt") ? local.at("/e.txt") : "");
       }});

  // The service refuses every move of /p: the rename is carried as copies
  // and deletions, and nothing is lost.
  scenarios.push_back(
      {Case("move refused by the service", Photos("/p"), Photos("/p"), Photos("/p"),
            {}, {}),
       nullptr,
       [](DaemonRun& r) {
         ASSERT_EQ(200, r.env.emu.Control(
                            "/_emu/fault?name=move_status&path=/p&value=403"));
       },
       [](DaemonRun& r) {
         ASSERT_TRUE(WaitSettled(r, 150));
         ASSERT_EQ(200, r.env.emu.Control("/_emu/reset_counters"));
         ASSERT_TRUE(Rename(r, "/p", "/q"));
         ExpectBothSides(r, PhotoTree("/q"));
         EXPECT_EQ(1, r.env.emu.Counter("move"));
         EXPECT_GE(r.env.emu.Counter("upload_link"), kPhotos);
         EXPECT_EQ(0, r.env.emu.Counter("download_link"));
       },
       nullptr});

  RunDaemonScenarios(scenarios);
}
