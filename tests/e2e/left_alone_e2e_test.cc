// The real daemon cirradd against the service emulator: what one side's
// index leaves out, or what a side holds that the tables do not know yet,
// is never deleted on the strength of its absence. A file grown past the
// largest indexed size, a filtered file in a folder deleted on the drive,
// a drive folder that got new and changed content while it was deleted on
// the NAS, and drive entries whose names cannot be used. All runs go side
// by side (sync_e2e_util.h).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "daemon_index.h"
#include "sync_e2e_util.h"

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
      {Case("file grown past the largest indexed size",
            {{"/g.bin", "G", T1}}, {{"/g.bin", "G", T1}, {"/m.txt", "M", T1}},
            {{"/g.bin", "G", T1}}, {}, {}),
       nullptr,
       [](DaemonRun& r) {
         ASSERT_EQ(0, truncate((r.local + "/g.bin").c_str(),
                               static_cast<off_t>(kMaxIndexedFileSize + 1)));
       },
       [](DaemonRun& r) {
         EXPECT_TRUE(BoardShows(r, "Too large to synchronise", 90));
         EXPECT_TRUE(BoardShows(r, "g.bin", 5));
         // The download of /m.txt comes from the cycle that also runs the
         // deletion passes; give them a moment to end.
         EXPECT_TRUE(WaitFor([&] { return Exists(r.local + "/m.txt"); }, 180));
         sleep(5);
       },
       [](DaemonRun& r) {
         EXPECT_EQ("M", ReadFile(r.local + "/m.txt"));
         EXPECT_EQ("G", ReadFile(r.env.emu.DiskPath("/g.bin")));
         struct stat st;
         ASSERT_EQ(0, stat((r.local + "/g.bin").c_str(), &st));
         EXPECT_EQ(kMaxIndexedFileSize + 1, static_cast<int64_t>(st.st_size));
         ASSERT_EQ(0, unlink((r.local + "/g.bin").c_str()));
       }});

  // A folder deleted on the drive that holds a file the filters keep out of
  // synchronisation on the NAS: the filtered file and its folder stay; the
  // synchronised file in it follows the drive's deletion.
  scenarios.push_back(
      {Case("filtered file keeps its folder",
            {{"/f/a.txt", "A", T1}, {"/f/keep.tmp", "K", T1}}, {{"/o.txt", "O", T1}},
            {{"/f", nullptr, T1}, {"/f/a.txt", "A", T1}}, {}, {}),
       [](Cirrad_Setting* p) { p->listExExtendName.insert("*.tmp"); },
       nullptr,
       [](DaemonRun& r) { EXPECT_TRUE(WaitSettled(r, 90)); },
       [](DaemonRun& r) {
         Tree local, remote;
         ReadTree(r.local, "/", &local);
         ReadTree(r.env.emu.DiskPath(""), "/", &remote);
         EXPECT_EQ(TreeText({{"/f", kDir}, {"/f/keep.tmp", "K"}, {"/o.txt", "O"}}),
                   TreeText(local));
         EXPECT_EQ(TreeText({{"/o.txt", "O"}}), TreeText(remote));
       }});

  // A folder deleted on the NAS while, on the drive, a file in it changed
  // and a new one arrived (the daemon's view of the drive is older than
  // both): the drive keeps the folder with both.
  scenarios.push_back(
      {Case("folder deleted on the NAS, changed on the drive",
            {{"/d/f1.txt", "A", T1}}, {{"/d/f1.txt", "A", T1}},
            {{"/d", nullptr, T1}, {"/d/f1.txt", "A", T1}}, {}, {}),
       nullptr, nullptr,
       [](DaemonRun& r) {
         ASSERT_TRUE(WaitSettled(r, 90));
         ASSERT_TRUE(WriteFile(r.env.emu.DiskPath("/d/f1.txt"), "CHANGED"));
         SetTime(r.env.emu.DiskPath("/d/f1.txt"), T2);
         ASSERT_TRUE(WriteFile(r.env.emu.DiskPath("/d/n.txt"), "N"));
         ASSERT_TRUE(RemoveTestTree(r.local + "/d"));
         EXPECT_TRUE(LogShows(r, "Folder /d kept", 60));
       },
       [](DaemonRun& r) {
         EXPECT_EQ("CHANGED", ReadFile(r.env.emu.DiskPath("/d/f1.txt")));
         EXPECT_EQ("N", ReadFile(r.env.emu.DiskPath("/d/n.txt")));
       }});

  // Drive entries with a tab in their names, one in the root and one in a
  // folder deleted on the NAS: the rest is synchronised both ways, the
  // board shows the skipped names once (escaped), and the folder that holds
  // one is not deleted on the drive.
  scenarios.push_back(
      {Case("drive names with a tab",
            {{"/l.txt", "L", T1}},
            {{"/n1.txt", "N1", T1}, {"/d/ok.txt", "O", T1}},
            {{"/d", nullptr, T1}, {"/d/ok.txt", "O", T1}}, {}, {}),
       nullptr,
       [](DaemonRun& r) {
         ASSERT_EQ(200, r.env.emu.Control("/_emu/raw_entry?parent=/",
                                          RawFile("tab1", "a\\tb.txt", "/a\\tb.txt")));
         ASSERT_EQ(200, r.env.emu.Control("/_emu/raw_entry?parent=/d",
                                          RawFile("tab2", "x\\ty.txt", "/d/x\\ty.txt")));
       },
       [](DaemonRun& r) {
         EXPECT_TRUE(WaitSettled(r, 90));
         const std::string board = r.Board();
         EXPECT_EQ(1u, Count(board, "Drive name that cannot be used")) << board;
         EXPECT_NE(std::string::npos, board.find("/a\\tb.txt")) << board;
         EXPECT_NE(std::string::npos, board.find("/d/x\\ty.txt")) << board;
         EXPECT_EQ(std::string::npos, board.find('\t')) << board;
       },
       [](DaemonRun& r) {
         Tree local, remote;
         ReadTree(r.local, "/", &local);
         ReadTree(r.env.emu.DiskPath(""), "/", &remote);
         EXPECT_EQ(TreeText({{"/l.txt", "L"}, {"/n1.txt", "N1"}}), TreeText(local));
         // /d/ok.txt follows the NAS's deletion; /d itself stays for the
         // entry that could not be looked at.
         EXPECT_EQ(TreeText({{"/d", kDir}, {"/l.txt", "L"}, {"/n1.txt", "N1"}}),
                   TreeText(remote));
       }});

  RunDaemonScenarios(scenarios);
}
