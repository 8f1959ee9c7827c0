// The real daemon cirradd against the service emulator: what one side's
// index leaves out, or what a side holds that the tables do not know yet,
// is never deleted on the strength of its absence. A file grown past the
// largest indexed size, a filtered file in a folder deleted on the drive,
// a drive folder that got new and changed content while it was deleted on
// the NAS, and drive entries whose names cannot be used. All runs go side
// by side (sync_e2e_util.h).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon_index.h"
#include "sync_e2e_util.h"
#include "test_user.h"

using namespace client_test;
using namespace sync_cases;
using namespace sync_e2e;

namespace {

// A raw drive entry (as the service would describe it) of a 1-byte file.
std::string RawFile(const std::string& id, const std::string& jsonName,
                    const std::string& jsonPath) {
  return "{\"resource_id\":\"" + id + "\",\"name\":\"" + jsonName +
         "\",\"created\":\"2020-09-13T12:26:40+00:00\",\"modified\":"
         "\"2020-09-13T12:26:40+00:00\",\"type\":\"file\",\"md5\":"
         "\"0cc175b9c0f1b6a831c399e269772661\",\"size\":1,\"path\":\"disk:" +
         jsonPath + "\"}";
}

size_t Count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos;
       at = hay.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace

TEST(LeftAloneScenarios, EndToEnd) {
  std::vector<DaemonScenario> scenarios;

  // A synchronised file grown (sparse) past the largest indexed size while
  // the daemon was stopped: left out of the local index, but still there,
  // so its drive copy stays. The board names it. (The trees are not read
  // whole here: the file is 10 GiB.)
  scenarios.push_back(
      DaemonScenario::Named("file grown past the largest indexed size")
          .Nas({{"/g.bin", "G", T1}})
          .Drive({{"/g.bin", "G", T1}, {"/m.txt", "M", T1}})
          .Synced({{"/g.bin", "G", T1}})
          .Before([](DaemonRun& r) {
            ASSERT_EQ(0, truncate((r.local + "/g.bin").c_str(),
                                  static_cast<off_t>(kMaxIndexedFileSize + 1)));
          })
          .During([](DaemonRun& r) {
            EXPECT_TRUE(BoardShows(r, "Too large to synchronise", 90));
            EXPECT_TRUE(BoardShows(r, "g.bin", 5));
            // The download of /m.txt comes from the cycle that also runs the
            // deletion passes; give them a moment to end.
            EXPECT_TRUE(WaitFor([&] { return Exists(r.local + "/m.txt"); }, 180));
            sleep(5);
          })
          .After([](DaemonRun& r) {
            EXPECT_EQ("M", ReadFile(r.local + "/m.txt"));
            EXPECT_EQ("G", ReadFile(r.env.emu.DiskPath("/g.bin")));
            struct stat st;
            ASSERT_EQ(0, stat((r.local + "/g.bin").c_str(), &st));
            EXPECT_EQ(kMaxIndexedFileSize + 1, static_cast<int64_t>(st.st_size));
            ASSERT_EQ(0, unlink((r.local + "/g.bin").c_str()));
          }));

  // A folder deleted on the drive that holds a file the filters keep out of
  // synchronisation on the NAS: the filtered file and its folder stay; the
  // synchronised file in it follows the drive's deletion.
  scenarios.push_back(
      DaemonScenario::Named("filtered file keeps its folder")
          .Nas({{"/f/a.txt", "A", T1}, {"/f/keep.tmp", "K", T1}})
          .Drive({{"/o.txt", "O", T1}})
          .Synced({{"/f", nullptr, T1}, {"/f/a.txt", "A", T1}})
          .Settings([](Cirrad_Setting* p) { p->listExExtendName.insert("*.tmp"); })
          .During([](DaemonRun& r) { EXPECT_TRUE(WaitSettled(r, 90)); })
          .After([](DaemonRun& r) {
            Tree local, remote;
            ReadTree(r.local, "/", &local);
            ReadTree(r.env.emu.DiskPath(""), "/", &remote);
            EXPECT_EQ(
                TreeText({{"/f", kDir}, {"/f/keep.tmp", "K"}, {"/o.txt", "O"}}),
                TreeText(local));
            EXPECT_EQ(TreeText({{"/o.txt", "O"}}), TreeText(remote));
          }));

  // A folder deleted on the NAS while, on the drive, a file in it changed
  // and a new one arrived (the daemon's view of the drive is older than
  // both): the drive keeps the folder with both.
  scenarios.push_back(
      DaemonScenario::Named("folder deleted on the NAS, changed on the drive")
          .Nas({{"/d/f1.txt", "A", T1}})
          .Drive({{"/d/f1.txt", "A", T1}})
          .Synced({{"/d", nullptr, T1}, {"/d/f1.txt", "A", T1}})
          .During([](DaemonRun& r) {
            ASSERT_TRUE(WaitSettled(r, 90));
            ASSERT_TRUE(WriteFile(r.env.emu.DiskPath("/d/f1.txt"), "CHANGED"));
            SetTime(r.env.emu.DiskPath("/d/f1.txt"), T2);
            ASSERT_TRUE(WriteFile(r.env.emu.DiskPath("/d/n.txt"), "N"));
            ASSERT_TRUE(RemoveTestTree(r.local + "/d"));
            EXPECT_TRUE(LogShows(r, "Folder /d kept", 60));
          })
          .After([](DaemonRun& r) {
            EXPECT_EQ("CHANGED", ReadFile(r.env.emu.DiskPath("/d/f1.txt")));
            EXPECT_EQ("N", ReadFile(r.env.emu.DiskPath("/d/n.txt")));
          }));

  // Drive entries with a tab in their names, one in the root and one in a
  // folder deleted on the NAS: the rest is synchronised both ways, the
  // board shows the skipped names once (escaped), and the folder that holds
  // one is not deleted on the drive.
  scenarios.push_back(
      DaemonScenario::Named("drive names with a tab")
          .Nas({{"/l.txt", "L", T1}})
          .Drive({{"/n1.txt", "N1", T1}, {"/d/ok.txt", "O", T1}})
          .Synced({{"/d", nullptr, T1}, {"/d/ok.txt", "O", T1}})
          .Before([](DaemonRun& r) {
            ASSERT_EQ(200,
                      r.env.emu.Control("/_emu/raw_entry?parent=/",
                                        RawFile("tab1", "a\\tb.txt", "/a\\tb.txt")));
            ASSERT_EQ(200, r.env.emu.Control(
                               "/_emu/raw_entry?parent=/d",
                               RawFile("tab2", "x\\ty.txt", "/d/x\\ty.txt")));
          })
          .During([](DaemonRun& r) {
            EXPECT_TRUE(WaitSettled(r, 90));
            const std::string board = r.Board();
            EXPECT_EQ(1u, Count(board, "Drive name that cannot be used")) << board;
            EXPECT_NE(std::string::npos, board.find("/a\\tb.txt")) << board;
            EXPECT_NE(std::string::npos, board.find("/d/x\\ty.txt")) << board;
            EXPECT_EQ(std::string::npos, board.find('\t')) << board;
          })
          .After([](DaemonRun& r) {
            Tree local, remote;
            ReadTree(r.local, "/", &local);
            ReadTree(r.env.emu.DiskPath(""), "/", &remote);
            EXPECT_EQ(TreeText({{"/l.txt", "L"}, {"/n1.txt", "N1"}}),
                      TreeText(local));
            // /d/ok.txt follows the NAS's deletion; /d itself stays for the
            // entry that could not be looked at.
            EXPECT_EQ(TreeText({{"/d", kDir}, {"/l.txt", "L"}, {"/n1.txt", "N1"}}),
                      TreeText(remote));
          }));

  RunDaemonScenarios(scenarios);
}

namespace {

// Waits until the file exists with the text; false after the time-out.
bool Arrives(const std::string& path, const std::string& text, int seconds) {
  return WaitFor([&] { return Exists(path) && ReadFile(path) == text; }, seconds);
}

}  // namespace

// The daemon as a real user (permissions apply to it) on a tree it may not
// read all of, and on trees that hold the app's own folder or links out of
// the synchronised folder: what it may not read or must not follow is left
// alone on both sides and named on the board, everything else keeps going,
// and the app's secrets never reach the drive.
TEST(LeftAloneScenarios, AsARealUser) {
  std::vector<std::unique_ptr<TestAccount>> users;
  auto user = [&users]() -> const TestAccount& {
    users.emplace_back(new TestAccount("cirwalk", "/nonexistent"));
    return *users.back();
  };
  std::vector<DaemonScenario> scenarios;

  // A folder closed with chmod 000 and a root-owned lost+found (as a
  // volume's root holds): the rest is synchronised both ways, the closed
  // folder's synchronised file stays on the drive and the drive's new file
  // in it waits; opened again, it is synchronised.
  const TestAccount& u1 = user();
  scenarios.push_back(
      DaemonScenario::Named("folders that cannot be read")
          .Nas({{"/a.txt", "A", T1}, {"/closed/x.txt", "X", T1}})
          .Drive({{"/r.txt", "R", T1},
                  {"/closed/x.txt", "X", T1},
                  {"/closed/y.txt", "Y", T1}})
          .Synced({{"/closed", nullptr, T1}, {"/closed/x.txt", "X", T1}})
          .Before([&u1](DaemonRun& r) {
            ASSERT_TRUE(RunAsUser(r, u1));
            ASSERT_EQ(0, mkdir((r.local + "/lost+found").c_str(), 0700));
            ASSERT_TRUE(WriteFile(r.local + "/lost+found/#123", "fragment"));
            ASSERT_EQ(0, chmod((r.local + "/closed").c_str(), 0));
          })
          .During([](DaemonRun& r) {
            EXPECT_TRUE(BoardShows(r, "Cannot be read here", 90));
            EXPECT_TRUE(Arrives(r.env.emu.DiskPath("/a.txt"), "A", 90));
            EXPECT_TRUE(Arrives(r.local + "/r.txt", "R", 90));
            EXPECT_TRUE(WaitSettled(r, 90));
            const std::string board = r.Board();
            EXPECT_NE(std::string::npos, board.find("/closed")) << board;
            EXPECT_NE(std::string::npos, board.find("/lost+found")) << board;
            EXPECT_EQ("X", ReadFile(r.env.emu.DiskPath("/closed/x.txt")));
            EXPECT_FALSE(Exists(r.local + "/closed/y.txt"));
            EXPECT_FALSE(Exists(r.env.emu.DiskPath("/lost+found")));
            // Opened again: the watcher sees it, its new file arrives.
            ASSERT_EQ(0, chmod((r.local + "/closed").c_str(), 0755));
            EXPECT_TRUE(Arrives(r.local + "/closed/y.txt", "Y", 120));
          })
          .After([](DaemonRun& r) {
            EXPECT_EQ("X", ReadFile(r.env.emu.DiskPath("/closed/x.txt")));
            EXPECT_EQ("fragment", ReadFile(r.local + "/lost+found/#123"));
          }));

  // The synchronised folder itself closed: nothing is synchronised or
  // deleted, the board says why; opened again, synchronisation resumes.
  const TestAccount& u2 = user();
  scenarios.push_back(
      DaemonScenario::Named("synchronised folder that cannot be read")
          .Nas({{"/a.txt", "A", T1}})
          .Drive({{"/a.txt", "A", T1}, {"/b.txt", "B", T1}})
          .Synced({{"/a.txt", "A", T1}})
          .Before([&u2](DaemonRun& r) {
            ASSERT_TRUE(RunAsUser(r, u2));
            ASSERT_EQ(0, chmod(r.local.c_str(), 0));
          })
          .During([](DaemonRun& r) {
            EXPECT_TRUE(BoardShows(r, "cannot be read (no permission)", 90));
            EXPECT_TRUE(LogShows(r, "cannot be read", 30));
            sleep(10);
            EXPECT_EQ("A", ReadFile(r.env.emu.DiskPath("/a.txt")));
            ASSERT_EQ(0, chmod(r.local.c_str(), 0755));
            EXPECT_TRUE(Arrives(r.local + "/b.txt", "B", 120));
          })
          .After([](DaemonRun& r) {
            EXPECT_EQ("A", ReadFile(r.env.emu.DiskPath("/a.txt")));
            EXPECT_EQ("A", ReadFile(r.local + "/a.txt"));
          }));

  // The home folder chosen as the synchronised folder: its files are
  // synchronised, the configuration folder never is (not uploaded, and the
  // drive's stale copy of it from an older version is not downloaded over
  // it), and once settled no upload runs any more.
  const TestAccount& u3 = user();
  scenarios.push_back(
      DaemonScenario::Named("home folder as the synchronised folder")
          .Drive({{"/r.txt", "R", T1}, {"/.cirrad/auth.json", "stale", T1}})
          .Before([&u3](DaemonRun& r) {
            ASSERT_TRUE(WriteFile(r.env.home + "/doc.txt", "D"));
            Cirrad_Setting s;
            const std::string conf = r.env.home + "/.cirrad/cirrad_setting.json";
            ASSERT_EQ(0, s.Load(conf.c_str()));
            free(s.pszLocalRoot);
            free(s.pszLocalRootPath);
            s.pszLocalRoot = strdup(r.env.home.c_str());
            s.pszLocalRootPath = strdup(r.env.home.c_str());
            ASSERT_EQ(0, s.Save(conf.c_str()));
            ASSERT_TRUE(RunAsUser(r, u3));
          })
          .During([](DaemonRun& r) {
            const std::string token = ReadFile(r.env.AuthPath());
            EXPECT_TRUE(Arrives(r.env.emu.DiskPath("/doc.txt"), "D", 90));
            EXPECT_TRUE(Arrives(r.env.home + "/r.txt", "R", 90));
            EXPECT_TRUE(BoardShows(r, "The app's own folder", 60));
            sleep(15);
            const Tree settled = DriveTree(r);
            const int puts = r.env.emu.Counter("transfer_put");
            sleep(30);
            EXPECT_EQ(TreeText(settled), TreeText(DriveTree(r)));
            EXPECT_EQ(puts, r.env.emu.Counter("transfer_put"));
            EXPECT_EQ(TreeText({{"/.cirrad", kDir},
                                {"/.cirrad/auth.json", "stale"},
                                {"/doc.txt", "D"},
                                {"/r.txt", "R"}}),
                      TreeText(settled));
            EXPECT_EQ(token, ReadFile(r.env.AuthPath()));
          }));

  // Links to the home folder, to a folder and a file outside, to the token
  // file, and a loop made while the daemon runs: none is followed, the
  // board names them, only the plain file reaches the drive.
  const TestAccount& u4 = user();
  scenarios.push_back(
      DaemonScenario::Named("links out of the synchronised folder")
          .Nas({{"/ok.txt", "OK", T1}})
          .Before([&u4](DaemonRun& r) {
            ASSERT_TRUE(WriteFile(r.env.root + "/outside/s.txt", "S"));
            ASSERT_EQ(0, symlink(r.env.home.c_str(), (r.local + "/home").c_str()));
            ASSERT_EQ(0, symlink((r.env.root + "/outside").c_str(),
                                 (r.local + "/out").c_str()));
            ASSERT_EQ(0, symlink((r.env.root + "/outside/s.txt").c_str(),
                                 (r.local + "/s.txt").c_str()));
            ASSERT_EQ(0, symlink(r.env.AuthPath().c_str(),
                                 (r.local + "/token.json").c_str()));
            ASSERT_TRUE(RunAsUser(r, u4));
          })
          .During([](DaemonRun& r) {
            EXPECT_TRUE(Arrives(r.env.emu.DiskPath("/ok.txt"), "OK", 90));
            EXPECT_TRUE(BoardShows(r, "Link not followed", 60));
            ASSERT_EQ(0, symlink(".", (r.local + "/loop").c_str()));
            EXPECT_TRUE(WaitFor(
                [&] { return r.Board().find("/loop") != std::string::npos; }, 90))
                << r.Board();
            EXPECT_TRUE(WaitSettled(r, 90));
            EXPECT_EQ(TreeText({{"/ok.txt", "OK"}}), TreeText(DriveTree(r)));
          }));

  for (const auto& u : users)
    ASSERT_TRUE(u->bOk) << "useradd failed (tests run as root)";
  RunDaemonScenarios(scenarios);
}
