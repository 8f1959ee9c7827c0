// Renames and moves through the real daemon cirradd against the service
// emulator: a folder of photos renamed on the NAS (while the daemon runs,
// while it is stopped, and with one photo edited right after the rename,
// with the deletion switches off and on) costs one move request and no
// transfer but the edited photo's upload; the same folder renamed on the
// drive (while the daemon runs, while the drive's listing shows it at both
// names, and while it is stopped) is renamed on the NAS, costs no download
// and fills no recycle bin; a large file moved into another folder (one
// that was there, or a new one) while the daemon is stopped, on either
// side, is moved with nothing transferred; a new folder with the inode of a deleted
// one is not taken for it; a rename of letter case only, a swap of two names, a
// target that appeared meanwhile and a move the service refuses end with the right
// names on both sides and lose nothing.
#include <gtest/gtest.h>
#include <stdio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon_state.h"
#include "sync_e2e_util.h"

using namespace client_test;
using namespace sync_cases;
using namespace sync_e2e;

namespace {

constexpr int kPhotos = 150;

// The photos of /p (or of `folder`), as entries of a case; their contents
// live as long as the program.
std::vector<Entry> Photos(const char* folder, int n = kPhotos) {
  static std::vector<std::unique_ptr<std::string>> keep;
  std::vector<Entry> out{{folder, nullptr, T1}};
  for (int i = 0; i < n; ++i) {
    keep.emplace_back(
        new std::string(std::string(folder) + "/img" + std::to_string(i) + ".jpg"));
    const char* path = keep.back()->c_str();
    keep.emplace_back(new std::string("photo " + std::to_string(i)));
    out.push_back({path, keep.back()->c_str(), T1});
  }
  return out;
}

// The photos' tree under `folder`.
Tree PhotoTree(const std::string& folder, int n = kPhotos) {
  Tree t{{folder, kDir}};
  for (int i = 0; i < n; ++i) {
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

// A recycle-bin socket name of the scenario's own (scenarios are built on
// the main thread, one after the other).
std::string BinSocket() {
  static int next = 0;
  return "cirrad_move_recycle." + std::to_string(getpid()) + "." +
         std::to_string(next++);
}

// The `after` of a scenario with a recycle bin: the bin stayed empty, and
// SyncFiles records the item at `now`, none at `was`.
std::function<void(DaemonRun&)> BinEmptyAndRecordedAt(std::shared_ptr<pid_t> bin,
                                                      const std::string& now,
                                                      const std::string& was) {
  return [bin, now, was](DaemonRun& r) {
    StopProgram(*bin);
    EXPECT_EQ("", TreeText(RecycledTree(r)));
    const std::set<std::string> sync = r.SyncPaths();
    EXPECT_EQ(1u, sync.count(now));
    EXPECT_EQ(0u, sync.count(was));
  };
}

// When the NAS rename happens and what follows it.
enum class NasRename {
  kRunning,     // while the daemon runs
  kStopped,     // while the daemon is stopped
  kThenEdited,  // while it runs, one photo edited right after
};

// /p renamed to /q on the NAS, with both deletion switches as given: one
// move request and nothing transferred, nothing deleted on the drive and
// nothing put in the NAS recycle bin; a photo edited right after the
// rename (within the watcher's quiet period) is then uploaded on its own.
DaemonScenario RenamedOnNas(const char* name, bool bDelete, NasRename when,
                            int n = kPhotos) {
  auto bin = std::make_shared<pid_t>(-1);
  const std::string socket = BinSocket();
  return {Case(name, Photos("/p", n), Photos("/p", n), Photos("/p", n), {}, {},
               bDelete, bDelete),
          nullptr,
          [bin, socket](DaemonRun& r) {
            *bin = StartRecycleBin(r, socket);
            ASSERT_GT(*bin, 0);
          },
          [when, n](DaemonRun& r) {
            ASSERT_TRUE(WaitSettled(r, 150));
            const bool bStopped = when == NasRename::kStopped;
            if (bStopped) r.Kill();
            ASSERT_EQ(200, r.env.emu.Control("/_emu/reset_counters"));
            ASSERT_TRUE(Rename(r, "/p", "/q"));
            Tree want = PhotoTree("/q", n);
            if (when == NasRename::kThenEdited) {
              ASSERT_TRUE(WriteFile(r.local + "/q/img7.jpg", "edited photo 7"));
              want["/q/img7.jpg"] = "edited photo 7";
            }
            if (bStopped) {
              ASSERT_TRUE(r.Start());
            }
            ExpectBothSides(r, want);
            EXPECT_EQ(1, r.env.emu.Counter("move"));
            EXPECT_EQ(when == NasRename::kThenEdited ? 1 : 0,
                      r.env.emu.Counter("upload_link"));
            EXPECT_EQ(0, r.env.emu.Counter("download_link"));
            EXPECT_EQ(0, r.env.emu.Counter("delete"));
          },
          BinEmptyAndRecordedAt(bin, "/q/img0.jpg", "/p/img0.jpg")};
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

// When the drive rename happens.
enum class DriveRename {
  kRunning,    // while the daemon runs
  kAmidMerge,  // while it runs, with cycles amid the merge of the listing
  kStopped,    // while the daemon is stopped
};

// /p renamed to /q on the drive (the way a user does in the service's web
// interface), with both deletion switches as given: the NAS folder is
// renamed in place, nothing is downloaded and the recycle bin stays empty.
// Amid the merge, cycles run while the drive's listing holds the folder at
// both names: the merge lists the new /q with its files, then five new
// empty folders (new folders are merged from the last name down, so they
// are named before /q) at 3 seconds a listing, and only then drops /p; a
// folder made on the NAS once /q is listed brings a cycle about, and the
// listings stay slow until that cycle has run.
DaemonScenario RenamedOnDrive(const char* name, bool bDelete, DriveRename when) {
  auto bin = std::make_shared<pid_t>(-1);
  const std::string socket = BinSocket();
  const bool bInMerge = when == DriveRename::kAmidMerge;
  const bool bStopped = when == DriveRename::kStopped;
  return {
      Case(name, Photos("/p"), Photos("/p"), Photos("/p"), {}, {}, bDelete, bDelete),
      nullptr,
      [bin, socket](DaemonRun& r) {
        // The drive is checked every 2 seconds.
        r.extraEnv["CIRRAD_REMOTE_CHECK_SECONDS"] = "2";
        *bin = StartRecycleBin(r, socket);
        ASSERT_GT(*bin, 0);
      },
      [bInMerge, bStopped](DaemonRun& r) {
        ASSERT_TRUE(WaitSettled(r, 150));
        if (bStopped) r.Kill();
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
        if (bStopped) {
          ASSERT_TRUE(r.Start());
        }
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
      BinEmptyAndRecordedAt(bin, "/q/img0.jpg", "/p/img0.jpg")};
}

// A file of 4 MiB among small ones, as the content of a case entry.
const char* LargeContent() {
  static const std::string big = [] {
    std::string s(4 << 20, 'x');
    for (size_t i = 0; i < s.size(); i += 4096)
      s[i] = static_cast<char>('a' + i % 23);
    return s;
  }();
  return big.c_str();
}

// While the daemon is stopped, the large /big.bin is moved into a folder
// on the side given (on the drive as its web interface does): into the
// synchronised /d, or into /n, a folder made right before: on restart the
// other side moves it as well (making /n first), by one move request on
// the drive or one rename on the NAS; no content goes either way, nothing
// is deleted and the recycle bin stays empty.
DaemonScenario LargeFileMovedWhileStopped(const char* name, SyncSide movedOn,
                                          const char* folder) {
  auto bin = std::make_shared<pid_t>(-1);
  const std::string socket = BinSocket();
  const std::vector<Entry> tree = {{"/big.bin", LargeContent(), T1},
                                   {"/d", nullptr, T1},
                                   {"/d/x.txt", "X", T1},
                                   {"/e.txt", "E", T1}};
  const std::string dir = folder;
  return {Case(name, tree, tree, tree, {}, {}), nullptr,
          [bin, socket](DaemonRun& r) {
            *bin = StartRecycleBin(r, socket);
            ASSERT_GT(*bin, 0);
          },
          [movedOn, dir](DaemonRun& r) {
            ASSERT_TRUE(WaitSettled(r, 150));
            r.Kill();
            ASSERT_EQ(200, r.env.emu.Control("/_emu/reset_counters"));
            const std::string to = dir + "/big.bin";
            if (movedOn == SyncSide::Local) {
              MkdirP(r.local + dir);
              ASSERT_TRUE(Rename(r, "/big.bin", to.c_str()));
            } else {
              r.env.MkdirRemote(dir);
              ASSERT_EQ(200, r.env.emu.MoveOnDrive("/big.bin", to));
            }
            ASSERT_TRUE(r.Start());
            Tree want = {{"/d", kDir}, {"/d/x.txt", "X"}, {"/e.txt", "E"}};
            want[dir] = kDir;
            want[to] = LargeContent();
            ExpectBothSides(r, want);
            EXPECT_EQ(movedOn == SyncSide::Local ? 1 : 0, r.env.emu.Counter("move"));
            ExpectNoTransfer(r);
          },
          BinEmptyAndRecordedAt(bin, dir + "/big.bin", "/big.bin")};
}

// Records in the stopped daemon's SyncFiles that the NAS item at path has
// the inode of the NAS item now at `as` (what a file system that gives a
// deleted folder's inode to a new one does). False when it could not.
bool RecordInodeOf(DaemonRun& r, const char* path, const char* as) {
  struct stat st;
  if (stat((r.local + as).c_str(), &st) != 0) return false;
  if (InitFilesTables(r.DbPath().c_str()) != 0) return false;
  const int rc =
      SendQuery(nullptr, "UPDATE SyncFiles SET LINODE=%lld WHERE PATH='%q';",
                static_cast<long long>(st.st_ino), path);
  (void)DeinitFilesTables();
  return rc == 0;
}

// While the daemon is stopped, /p is deleted on the NAS and a new folder
// /r made that has the inode /p had; the deletion switches are off. /r is
// a new folder, not /p renamed: the drive keeps /p and its photos (which
// come back to the NAS) and gets /r as the NAS has it; nothing is moved.
DaemonScenario NewFolderWithADeletedOnesInode(const char* name) {
  return {Case(name, Photos("/p", 3), Photos("/p", 3), Photos("/p", 3), {}, {},
               false, false),
          nullptr, nullptr,
          [](DaemonRun& r) {
            ASSERT_TRUE(WaitSettled(r, 150));
            r.Kill();
            ASSERT_EQ(200, r.env.emu.Control("/_emu/reset_counters"));
            ASSERT_EQ(0, RunProgram({"rm", "-r", r.local + "/p"}));
            MkdirP(r.local + "/r");
            ASSERT_TRUE(WriteFile(r.local + "/r/new.txt", "NEW"));
            ASSERT_TRUE(RecordInodeOf(r, "/p", "/r"));
            ASSERT_TRUE(r.Start());
            Tree want = PhotoTree("/p", 3);
            want["/r"] = kDir;
            want["/r/new.txt"] = "NEW";
            ExpectBothSides(r, want);
            EXPECT_EQ(0, r.env.emu.Counter("move"));
            EXPECT_EQ(0, r.env.emu.Counter("delete"));
          },
          nullptr};
}

}  // namespace

TEST(MoveScenarios, EndToEnd) {
  std::vector<DaemonScenario> scenarios;
  scenarios.push_back(
      RenamedOnNas("folder renamed on the NAS", true, NasRename::kRunning));
  scenarios.push_back(RenamedOnNas("folder renamed on the NAS, deletions off", false,
                                   NasRename::kRunning));
  scenarios.push_back(RenamedOnNas("folder renamed on the NAS while stopped", true,
                                   NasRename::kStopped));
  scenarios.push_back(
      RenamedOnNas("folder renamed on the NAS while stopped, deletions off", false,
                   NasRename::kStopped));
  scenarios.push_back(RenamedOnNas("300 photos renamed on the NAS, one edited", true,
                                   NasRename::kThenEdited, 300));
  scenarios.push_back(
      RenamedOnNas("300 photos renamed on the NAS, one edited, deletions off", false,
                   NasRename::kThenEdited, 300));
  scenarios.push_back(
      RenamedOnDrive("folder renamed on the drive", true, DriveRename::kRunning));
  scenarios.push_back(RenamedOnDrive("folder renamed on the drive, deletions off",
                                     false, DriveRename::kRunning));
  scenarios.push_back(
      RenamedOnDrive("folder renamed on the drive, cycle amid the merge", true,
                     DriveRename::kAmidMerge));
  scenarios.push_back(RenamedOnDrive(
      "folder renamed on the drive, cycle amid the merge, deletions off", false,
      DriveRename::kAmidMerge));
  scenarios.push_back(RenamedOnDrive("folder renamed on the drive while stopped",
                                     true, DriveRename::kStopped));
  scenarios.push_back(
      RenamedOnDrive("folder renamed on the drive while stopped, deletions off",
                     false, DriveRename::kStopped));
  scenarios.push_back(LargeFileMovedWhileStopped(
      "large file moved into a folder on the NAS while stopped", SyncSide::Local,
      "/d"));
  scenarios.push_back(LargeFileMovedWhileStopped(
      "large file moved into a folder on the drive while stopped", SyncSide::Remote,
      "/d"));
  scenarios.push_back(LargeFileMovedWhileStopped(
      "large file moved into a new folder on the NAS while stopped", SyncSide::Local,
      "/n"));
  scenarios.push_back(LargeFileMovedWhileStopped(
      "large file moved into a new folder on the drive while stopped",
      SyncSide::Remote, "/n"));
  scenarios.push_back(
      NewFolderWithADeletedOnesInode("new folder with a deleted folder's inode"));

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
