// The real daemon cirradd against the service emulator, with the shipped
// timing (drive checks sooner where a scenario says so): many new files at
// once, filters and the size limit, the no-space and too-large rows, nested
// folders made while the daemon runs, saves during an upload and drive
// changes deep in the tree. Each
// scenario is a run of its own (daemon, emulator, home folder); all runs go
// side by side, each watched by a thread of its own.
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "sync_e2e_util.h"

using namespace client_test;
using namespace sync_cases;
using namespace sync_e2e;

namespace {

std::string ManyName(int i) { return "/many/f" + std::to_string(i) + ".txt"; }

// Regular files below a folder (leftovers of a transfer).
size_t CountFiles(const std::string& root) {
  Tree t;
  ReadTree(root, "/", &t);
  size_t n = 0;
  for (const auto& kv : t) n += kv.second != kDir;
  return n;
}

// Checks, until stopped, that each of the paths only ever holds one whole
// version: one of the given contents (or nothing). A file that mixes two
// versions is counted.
class VersionWatch {
 public:
  VersionWatch(std::vector<std::string> paths, std::vector<std::string> versions)
      : paths_(std::move(paths)),
        versions_(std::move(versions)),
        thread_([this] { Run(); }) {}
  ~VersionWatch() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int torn() const { return torn_; }

 private:
  void Run() {
    while (!stop_) {
      for (const std::string& p : paths_) {
        if (!Exists(p)) continue;
        std::string data = ReadFile(p);
        bool whole = false;
        for (const std::string& v : versions_) whole = whole || data == v;
        // A reader may meet the test's own rewrite half-way: read again.
        if (!whole) {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          data = ReadFile(p);
          for (const std::string& v : versions_) whole = whole || data == v;
        }
        if (!whole && Exists(p)) ++torn_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  std::vector<std::string> paths_, versions_;
  std::atomic<bool> stop_{false};
  std::atomic<int> torn_{0};
  std::thread thread_;
};

// Polls until the local tree reads as want; false after the time-out.
bool LocalTreeBecomes(DaemonRun& r, const Tree& want, int seconds) {
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < deadline) {
    Tree t;
    ReadTree(r.local, "/", &t);
    if (TreeText(t) == TreeText(want)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return false;
}

// The emulator's listing counter ("list": listings and look-ups), read
// twice a second until stopped, with the time of each reading.
class ListingSampler {
 public:
  explicit ListingSampler(DaemonRun& r) : r_(r), thread_([this] { Run(); }) {}
  ~ListingSampler() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The most listing requests between two readings at most `seconds`
  // apart. Call after Stop.
  int MostWithin(double seconds) const {
    int most = 0;
    for (size_t i = 0; i < samples_.size(); ++i) {
      for (size_t j = i + 1; j < samples_.size(); ++j) {
        const std::chrono::duration<double> gap =
            samples_[j].first - samples_[i].first;
        if (gap.count() > seconds) break;
        most = std::max(most, samples_[j].second - samples_[i].second);
      }
    }
    return most;
  }

 private:
  void Run() {
    while (!stop_) {
      const int n = r_.env.emu.Counter("list");
      if (n >= 0) samples_.emplace_back(Clock::now(), n);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }
  DaemonRun& r_;
  std::atomic<bool> stop_{false};
  std::vector<std::pair<Clock::time_point, int>> samples_;
  std::thread thread_;
};

const std::string kBig(2 << 20, 'b');  // over a 1 MiB size limit

// Three versions of a 4 MiB document, each of one repeated byte, so that a
// file made of parts of two of them is seen at once.
const std::string kDocA(4 << 20, 'a'), kDocB(4 << 20, 'b'), kDocC(4 << 20, 'c');

// A 4 MiB file saved twice on the NAS, the second save 4 seconds into the
// upload of the first (uploads capped at 200 KiB/s, so it takes about 20
// seconds): saved in place, or as a new file renamed over the old one.
// Neither side ever holds a mix of two saves, the newest save ends on both
// sides and no conflict copy is made.
DaemonScenario SaveDuringUpload(const char* name, bool bRename) {
  auto save = [bRename](DaemonRun& r, const std::string& data) {
    if (!bRename) return WriteFile(r.local + "/doc.bin", data);
    return WriteFile(r.local + "/doc.bin.new", data) &&
           rename((r.local + "/doc.bin.new").c_str(),
                  (r.local + "/doc.bin").c_str()) == 0;
  };
  return DaemonScenario::Named(name)
      .Nas({{"/doc.bin", kDocA.c_str(), T1}})
      .Drive({{"/doc.bin", kDocA.c_str(), T1}})
      .Synced({{"/doc.bin", kDocA.c_str(), T1}})
      .Settings([](Cirrad_Setting* p) { p->iUploadLimit = 200; })
      .During([save](DaemonRun& r) {
        ASSERT_TRUE(WaitSettled(r, 120));
        VersionWatch watch({r.local + "/doc.bin", r.env.emu.DiskPath("/doc.bin")},
                           {kDocA, kDocB, kDocC});
        const int puts = r.env.emu.Counter("transfer_put");
        ASSERT_TRUE(save(r, kDocB));
        // The upload of the first save has begun; its board row is gone
        // again once it ends, the emulator's count stays.
        ASSERT_TRUE(
            WaitFor([&] { return r.env.emu.Counter("transfer_put") > puts; }, 120));
        std::this_thread::sleep_for(std::chrono::seconds(4));
        ASSERT_TRUE(save(r, kDocC));
        EXPECT_TRUE(WaitSettled(r, 150));
        watch.Stop();
        EXPECT_EQ(0, watch.torn());
      })
      .After([](DaemonRun& r) {
        Tree local, remote;
        ReadTree(r.local, "/", &local);
        ReadTree(r.env.emu.DiskPath(""), "/", &remote);
        EXPECT_EQ(1u, local.size()) << TreeText(local);
        EXPECT_EQ(1u, remote.size()) << TreeText(remote);
        EXPECT_TRUE(local["/doc.bin"] == kDocC);
        EXPECT_TRUE(remote["/doc.bin"] == kDocC);
        EXPECT_EQ(1u, r.SyncPaths().count("/doc.bin"));
      });
}

}  // namespace

TEST(SyncDaemonScenarios, EndToEnd) {
  std::vector<DaemonScenario> scenarios;

  // 600 files copied into the folder at once: more than one pass handles in
  // a cycle, so they go up over several cycles, and all are recorded.
  scenarios.push_back(
      DaemonScenario::Named("600 new local files")
          .During([](DaemonRun& r) {
            ASSERT_TRUE(WaitSettled(r, 120));
            for (int i = 0; i < 600; ++i) {
              ASSERT_TRUE(WriteFile(r.local + ManyName(i), "x" + std::to_string(i)));
            }
            EXPECT_TRUE(WaitSettled(r, 240));
          })
          .After([](DaemonRun& r) {
            Tree remote;
            ReadTree(r.env.emu.DiskPath(""), "/", &remote);
            EXPECT_EQ(601u, remote.size());
            const std::set<std::string> sync = r.SyncPaths();
            for (int i = 0; i < 600; ++i) {
              EXPECT_EQ("x" + std::to_string(i), remote[ManyName(i)]) << i;
              EXPECT_EQ(1u, sync.count(ManyName(i))) << i;
            }
          }));

  // Excluded names, an excluded folder and files over the size limit are
  // not transferred either way; a synchronised file over the limit that is
  // deleted on one side is still deleted on the other; an excluded file's
  // deletion is not carried over.
  scenarios.push_back(
      DaemonScenario::Named("filters and size limit")
          .Nas({{"/a.tmp", "T", T1},
                {"/skip/x.txt", "S", T1},
                {"/skipped.txt", "K", T1},
                {"/big.bin", kBig.c_str(), T1},
                {"/big4.bin", kBig.c_str(), T1}})
          .Drive({{"/b.TMP", "T", T1},
                  {"/big2.bin", kBig.c_str(), T1},
                  {"/big3.bin", kBig.c_str(), T1},
                  {"/c.tmp", "C", T1}})
          .Synced({{"/big3.bin", kBig.c_str(), T1},
                   {"/big4.bin", kBig.c_str(), T1},
                   {"/c.tmp", "C", T1}})
          .Settings([](Cirrad_Setting* p) {
            p->listExExtendName.insert("*.tmp");
            p->listExPath.insert("/skip");
            p->iFileSizeLimit = 1;  // MiB
          })
          .During([](DaemonRun& r) { EXPECT_TRUE(WaitSettled(r, 150)); })
          .After([](DaemonRun& r) {
            Tree local, remote;
            ReadTree(r.local, "/", &local);
            ReadTree(r.env.emu.DiskPath(""), "/", &remote);
            EXPECT_EQ(0u, remote.count("/a.tmp"));
            EXPECT_EQ(0u, local.count("/b.TMP"));
            EXPECT_EQ(0u, remote.count("/skip/x.txt"));
            EXPECT_EQ("K", remote["/skipped.txt"]);
            EXPECT_EQ(0u, remote.count("/big.bin"));
            EXPECT_EQ(0u, local.count("/big2.bin"));
            EXPECT_EQ(0u, remote.count("/big3.bin"));
            EXPECT_EQ(0u, local.count("/big4.bin"));
            EXPECT_EQ(1u, remote.count("/c.tmp"));
            // The local side keeps what it had, except the deleted big
            // file.
            EXPECT_EQ("T", local["/a.tmp"]);
            EXPECT_EQ("S", local["/skip/x.txt"]);
            EXPECT_EQ(kBig.size(), local["/big.bin"].size());
            EXPECT_EQ(kBig.size(), remote["/big2.bin"].size());
          }));

  // The drive refuses the first upload for lack of space: the error row is
  // shown, and the upload goes through in a later cycle.
  scenarios.push_back(
      DaemonScenario::Named("upload refused with 507")
          .Nas({{"/u.txt", "U", T1}})
          .Before([](DaemonRun& r) {
            ASSERT_EQ(200, r.env.emu.Control("/_emu/fault?name=upload_507&count=1"));
          })
          .During([](DaemonRun& r) {
            EXPECT_TRUE(BoardShows(r, "Cirrad No space left.", 120));
            EXPECT_TRUE(WaitSettled(r, 150));
          })
          .After([](DaemonRun& r) {
            Tree remote;
            ReadTree(r.env.emu.DiskPath(""), "/", &remote);
            EXPECT_EQ("U", remote["/u.txt"]);
            EXPECT_GE(r.env.emu.Counter("upload_link"), 2);
            EXPECT_EQ(1u, r.SyncPaths().count("/u.txt"));
          }));

  // A 1 PiB file on the drive (bigger than any NAS volume's free space and
  // than the largest file the local index takes in): the board says it is
  // too large, nothing of it is written locally, and the other download is
  // not held back.
  scenarios.push_back(
      DaemonScenario::Named("download bigger than the free space")
          .Drive({{"/d.txt", "D", T1}})
          .Before([](DaemonRun& r) { ASSERT_EQ(200, r.env.AddPebibyteEntry()); })
          .During([](DaemonRun& r) {
            EXPECT_TRUE(BoardShows(r, "Too large to synchronise", 120));
            EXPECT_TRUE(WaitFor([&] { return Exists(r.local + "/d.txt"); }, 180));
          })
          .After([](DaemonRun& r) {
            Tree local;
            ReadTree(r.local, "/", &local);
            EXPECT_EQ(TreeText({{"/d.txt", "D"}}), TreeText(local));
            EXPECT_EQ(0u, CountFiles(r.env.root + "/volumes"));
            EXPECT_EQ(0u, r.SyncPaths().count("/huge.bin"));
          }));

  // Nested new folders: from the drive at start, and made locally while the
  // daemon runs (seen through the change watcher).
  scenarios.push_back(DaemonScenario::Named("nested new folders")
                          .Drive({{"/x/y/z", nullptr, T1}})
                          .During([](DaemonRun& r) {
                            ASSERT_TRUE(WaitSettled(r, 120));
                            MkdirP(r.local + "/a/b/c");
                            EXPECT_TRUE(WaitSettled(r, 150));
                          })
                          .After([](DaemonRun& r) {
                            const Tree want = {{"/a", kDir},     {"/a/b", kDir},
                                               {"/a/b/c", kDir}, {"/x", kDir},
                                               {"/x/y", kDir},   {"/x/y/z", kDir}};
                            Tree local, remote;
                            ReadTree(r.local, "/", &local);
                            ReadTree(r.env.emu.DiskPath(""), "/", &remote);
                            EXPECT_EQ(TreeText(want), TreeText(local));
                            EXPECT_EQ(TreeText(want), TreeText(remote));
                          }));

  scenarios.push_back(SaveDuringUpload("saved in place during its upload", false));
  scenarios.push_back(SaveDuringUpload("saved by rename during its upload", true));

  // Drive changes deep in the tree while the daemon runs, with a service
  // that moves only the direct parent's folder time (the emulator's
  // default): new files in /x/y and /x2/y2 and an edit of /x/y/base1.txt
  // (found by following every upload since the last check), and a deletion
  // in /d1/d2 (found by the walk of the whole drive). The daemon checks the
  // drive every 2 seconds and walks it every 20.
  scenarios.push_back(
      DaemonScenario::Named("deep drive changes")
          .Drive({{"/x/y/base1.txt", "one", T1},
                  {"/x2/y2/base2.txt", "two", T1},
                  {"/d1/d2/gone.txt", "gone", T1}})
          .Before([](DaemonRun& r) {
            r.extraEnv = {{"CIRRAD_REMOTE_CHECK_SECONDS", "2"},
                          {"CIRRAD_REMOTE_WALK_SECONDS", "20"}};
          })
          .During([](DaemonRun& r) {
            const Tree start = {
                {"/d1", kDir}, {"/d1/d2", kDir}, {"/d1/d2/gone.txt", "gone"},
                {"/x", kDir},  {"/x/y", kDir},   {"/x/y/base1.txt", "one"},
                {"/x2", kDir}, {"/x2/y2", kDir}, {"/x2/y2/base2.txt", "two"}};
            ASSERT_TRUE(LocalTreeBecomes(r, start, 120)) << r.Snapshot();
            std::this_thread::sleep_for(std::chrono::seconds(2));
            ASSERT_TRUE(r.env.PutRemote("/x/y/new1.txt", "new1"));
            ASSERT_TRUE(r.env.PutRemote("/x2/y2/new2.txt", "new2"));
            ASSERT_TRUE(r.env.PutRemote("/x/y/base1.txt", "ONE!"));
            ASSERT_EQ(0, unlink(r.env.emu.DiskPath("/d1/d2/gone.txt").c_str()));
            Tree want = start;
            want.erase("/d1/d2/gone.txt");
            want["/x/y/base1.txt"] = "ONE!";
            want["/x/y/new1.txt"] = "new1";
            want["/x2/y2/new2.txt"] = "new2";
            EXPECT_TRUE(LocalTreeBecomes(r, want, 90)) << r.Snapshot();
          })
          .After([](DaemonRun& r) {
            Tree remote;
            ReadTree(r.env.emu.DiskPath(""), "/", &remote);
            EXPECT_EQ(0u, remote.count("/d1/d2/gone.txt"));
            EXPECT_EQ("ONE!", remote["/x/y/base1.txt"]);
          }));

  // The drive is covered in slices: a deep edit and a deep deletion that
  // the change check cannot see (made in the emulator's folder, the edit
  // dated older than the 110 newest uploads of /bulk, the deletion moving
  // only its own folder's time) arrive by the coverage slices within one
  // period's worth of listing, while no check interval holds anything like
  // a whole walk. The daemon checks every 2 seconds and covers the drive
  // in 24.
  scenarios.push_back(
      DaemonScenario::Named("drive covered in slices")
          .Drive({{"/a/b/c/edit.txt", "old", T1},
                  {"/a/b/c2/gone.txt", "gone", T1},
                  {"/a/b/c2/stay.txt", "stay", T1},
                  {"/m/n/o/p.txt", "p", T1},
                  {"/q/r/s.txt", "s", T1}})
          .Before([](DaemonRun& r) {
            r.extraEnv = {{"CIRRAD_REMOTE_CHECK_SECONDS", "2"},
                          {"CIRRAD_REMOTE_WALK_SECONDS", "24"}};
            MkdirP(r.env.emu.DiskPath("/bulk"));
            for (int i = 0; i < 110; ++i) {
              ASSERT_TRUE(
                  WriteFile(r.env.emu.DiskPath("/bulk/f" + std::to_string(i)), "b"));
            }
          })
          .During([](DaemonRun& r) {
            // Folders: the root, /a, /a/b, /a/b/c, /a/b/c2, /bulk (two pages),
            // /m, /m/n, /m/n/o, /q, /q/r.
            const int kWalk = 12;
            ASSERT_TRUE(WaitFor(
                [&] {
                  return Exists(r.local + "/bulk/f109") &&
                         Exists(r.local + "/q/r/s.txt");
                },
                120))
                << r.Snapshot();
            ASSERT_TRUE(WaitSettled(r, 120)) << r.Snapshot();
            ListingSampler sampler(r);
            const int before = r.env.emu.Counter("list");
            ASSERT_TRUE(WriteFile(r.env.emu.DiskPath("/a/b/c/edit.txt"), "edited"));
            struct timeval tv[2] = {{T1 + 10, 0}, {T1 + 10, 0}};
            ASSERT_EQ(0, utimes(r.env.emu.DiskPath("/a/b/c/edit.txt").c_str(), tv));
            ASSERT_EQ(0, unlink(r.env.emu.DiskPath("/a/b/c2/gone.txt").c_str()));
            const auto changed = Clock::now();
            EXPECT_TRUE(WaitFor(
                [&] {
                  return ReadFile(r.local + "/a/b/c/edit.txt") == "edited" &&
                         !Exists(r.local + "/a/b/c2/gone.txt");
                },
                120))
                << r.Snapshot();
            const int listed = r.env.emu.Counter("list") - before;
            printf(
                "deep edit and deletion arrived after %.0f s and %d listing "
                "requests "
                "(a whole walk: %d)\n",
                std::chrono::duration<double>(Clock::now() - changed).count(),
                listed, kWalk);
            // Every folder once, the changed ones again and the transfers' look-ups.
            EXPECT_LE(listed, 2 * kWalk);

            sampler.Stop();
            EXPECT_LT(sampler.MostWithin(2.0), kWalk);
            const std::string log = ReadFile(r.env.root + "/daemon.log");
            size_t walks = 0;
            for (size_t at = log.find("Walking the whole drive");
                 at != std::string::npos;
                 at = log.find("Walking the whole drive", at + 1)) {
              ++walks;
            }
            EXPECT_EQ(1u, walks);  // the start walk only
          })
          .After([](DaemonRun& r) {
            Tree local;
            ReadTree(r.local, "/", &local);
            EXPECT_EQ(0u, local.count("/a/b/c2/gone.txt"));
            EXPECT_EQ("stay", local["/a/b/c2/stay.txt"]);
            EXPECT_EQ("edited", local["/a/b/c/edit.txt"]);
          }));

  // A new upload deep down, under folders whose times do not move, arrives
  // at once along its path from the change check: the drive is covered only
  // once an hour here, so no slice lists its folder before it arrives.
  scenarios.push_back(
      DaemonScenario::Named("new upload beside slow coverage")
          .Drive({{"/m/n/o/p.txt", "p", T1}})
          .Before([](DaemonRun& r) {
            r.extraEnv = {{"CIRRAD_REMOTE_CHECK_SECONDS", "2"},
                          {"CIRRAD_REMOTE_WALK_SECONDS", "3600"}};
          })
          .During([](DaemonRun& r) {
            ASSERT_TRUE(
                WaitFor([&] { return Exists(r.local + "/m/n/o/p.txt"); }, 120))
                << r.Snapshot();
            ASSERT_TRUE(r.env.PutRemote("/m/n/o/new.txt", "new"));
            EXPECT_TRUE(WaitFor(
                [&] { return ReadFile(r.local + "/m/n/o/new.txt") == "new"; }, 90))
                << r.Snapshot();
            EXPECT_TRUE(LogShows(r, "New upload below /m/n", 1));
          }));

  // A deletion of the drive copy that fails for a while (longer than the
  // daemon takes to walk the drive again) is tried again until it goes
  // through: the file never comes back to the NAS meanwhile. The files are
  // uploaded first, so the drive's own times differ from the NAS times and
  // only the recorded time map ties them together.
  scenarios.push_back(
      DaemonScenario::Named("failed drive deletion")
          .Nas({{"/del.txt", "D", T1}, {"/keep.txt", "K", T1}})
          .Before([](DaemonRun& r) {
            r.extraEnv = {{"CIRRAD_REMOTE_CHECK_SECONDS", "2"},
                          {"CIRRAD_REMOTE_WALK_SECONDS", "6"}};
            ASSERT_EQ(200,
                      r.env.emu.Control(
                          "/_emu/fault?name=delete_status&path=/del.txt&value=500"));
          })
          .During([](DaemonRun& r) {
            ASSERT_TRUE(WaitSettled(r, 120));
            ASSERT_EQ(0, unlink((r.local + "/del.txt").c_str()));
            ASSERT_TRUE(BoardShows(r, "Held back", 60));
            // Two walks of the whole drive while the deletion keeps failing.
            for (int i = 0; i < 30; ++i) {
              std::this_thread::sleep_for(std::chrono::milliseconds(500));
              ASSERT_FALSE(Exists(r.local + "/del.txt"))
                  << "came back after " << i / 2 << " s";
            }
            ASSERT_EQ(200,
                      r.env.emu.Control("/_emu/clear_fault?name=delete_status"));
            // Until the retry goes through (after the backoff's pause), the
            // file never comes back either.
            bool bCameBack = false;
            EXPECT_TRUE(WaitFor(
                [&] {
                  bCameBack = bCameBack || Exists(r.local + "/del.txt");
                  return !Exists(r.env.emu.DiskPath("/del.txt"));
                },
                kRetrySeconds));
            EXPECT_FALSE(bCameBack);
          })
          .After([](DaemonRun& r) {
            Tree local, remote;
            ReadTree(r.local, "/", &local);
            ReadTree(r.env.emu.DiskPath(""), "/", &remote);
            const Tree want = {{"/keep.txt", "K"}};
            EXPECT_EQ(TreeText(want), TreeText(local));
            EXPECT_EQ(TreeText(want), TreeText(remote));
          }));

  // Two synchronised photos of the same time and size swapped by name on
  // the NAS while the daemon runs: only their identities tell the change,
  // and the drive follows (no conflict copy).
  scenarios.push_back(
      DaemonScenario::Named("swap keeping time and size")
          .Nas({{"/p/a.jpg", "AAAA", T1}, {"/p/b.jpg", "BBBB", T1}})
          .Drive({{"/p/a.jpg", "AAAA", T1}, {"/p/b.jpg", "BBBB", T1}})
          .Synced({{"/p", nullptr, T1},
                   {"/p/a.jpg", "AAAA", T1},
                   {"/p/b.jpg", "BBBB", T1}})
          .During([](DaemonRun& r) {
            ASSERT_TRUE(WaitSettled(r, 120));
            const std::string a = r.local + "/p/a.jpg", b = r.local + "/p/b.jpg";
            ASSERT_EQ(0, rename(a.c_str(), (a + ".swap").c_str()));
            ASSERT_EQ(0, rename(b.c_str(), a.c_str()));
            ASSERT_EQ(0, rename((a + ".swap").c_str(), b.c_str()));
            const Tree want = {
                {"/p", kDir}, {"/p/a.jpg", "BBBB"}, {"/p/b.jpg", "AAAA"}};
            EXPECT_TRUE(WaitFor(
                [&] {
                  Tree t;
                  ReadTree(r.env.emu.DiskPath(""), "/", &t);
                  return TreeText(t) == TreeText(want);
                },
                120))
                << r.Snapshot();
            EXPECT_TRUE(WaitSettled(r, 120));
          })
          .After([](DaemonRun& r) {
            const Tree want = {
                {"/p", kDir}, {"/p/a.jpg", "BBBB"}, {"/p/b.jpg", "AAAA"}};
            Tree local, remote;
            ReadTree(r.local, "/", &local);
            ReadTree(r.env.emu.DiskPath(""), "/", &remote);
            EXPECT_EQ(TreeText(want), TreeText(local));
            EXPECT_EQ(TreeText(want), TreeText(remote));
          }));

  // 3,000 files copied into one folder while the daemon checks the drive
  // every 2 seconds, against a service that takes 40 ms for each look-up
  // and listing page (as a remote one does), so that merges list the folder
  // page by page while the uploads go on: a listing begun before some of
  // its files were uploaded never takes those for deleted on the drive.
  // Nothing is deleted on either side (the NAS folder keeps a recycle bin)
  // and nothing is downloaded.
  auto bin = std::make_shared<pid_t>(-1);
  scenarios.push_back(
      DaemonScenario::Named("3000 files copied in")
          .Before([bin](DaemonRun& r) {
            r.extraEnv = {{"CIRRAD_REMOTE_CHECK_SECONDS", "2"}};
            ASSERT_EQ(200,
                      r.env.emu.Control("/_emu/fault?name=slow&kind=list&value=40"));
            *bin = StartRecycleBin(
                r, "cirrad_copy_recycle." + std::to_string(getpid()));
            ASSERT_GT(*bin, 0);
          })
          .During([](DaemonRun& r) {
            ASSERT_TRUE(WaitSettled(r, 120));
            ASSERT_EQ(200, r.env.emu.Control("/_emu/reset_counters"));
            for (int i = 0; i < 3000; ++i) {
              ASSERT_TRUE(WriteFile(r.local + "/copy/f" + std::to_string(i),
                                    "c" + std::to_string(i)));
            }
            EXPECT_TRUE(WaitSettled(r, 480));
          })
          .After([bin](DaemonRun& r) {
            StopProgram(*bin);
            EXPECT_EQ(0, r.env.emu.Counter("delete"));
            EXPECT_EQ(0, r.env.emu.Counter("download_link"));
            EXPECT_EQ("", TreeText(RecycledTree(r)));
            Tree local, remote;
            ReadTree(r.local, "/", &local);
            ReadTree(r.env.emu.DiskPath(""), "/", &remote);
            EXPECT_EQ(3001u, remote.size());
            EXPECT_TRUE(local == remote) << r.Snapshot().substr(0, 2000);
          }));

  // A drive file dated in the year 2100 stays the newest upload the service
  // reports, whatever is uploaded after it: a file put on the drive later is
  // still found by the next change check (every 2 seconds here), not only
  // by the walk of the whole drive an hour later.
  scenarios.push_back(
      DaemonScenario::Named("drive file dated 2100")
          .Drive({{"/future.txt", "F", 4102444800}})
          .Before([](DaemonRun& r) {
            r.extraEnv = {{"CIRRAD_REMOTE_CHECK_SECONDS", "2"}};
          })
          .During([](DaemonRun& r) {
            ASSERT_TRUE(LocalTreeBecomes(r, {{"/future.txt", "F"}}, 120))
                << r.Snapshot();
            std::this_thread::sleep_for(std::chrono::seconds(3));
            ASSERT_TRUE(r.env.PutRemote("/later.txt", "L"));
            EXPECT_TRUE(
                LocalTreeBecomes(r, {{"/future.txt", "F"}, {"/later.txt", "L"}}, 90))
                << r.Snapshot();
          }));

  RunDaemonScenarios(scenarios);
}
