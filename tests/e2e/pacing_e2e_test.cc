// The real daemon cirradd against the service emulator with faults that do
// not go away by themselves: a path whose download link, upload link or
// deletion always fails is retried with growing pauses (few requests, little
// processor time), is shown on the board as held back, does not hold up
// the rest, and goes through once the fault ends. Also: a conflict settles
// within a small number of requests, and names of 250 bytes synchronise
// both ways. Every scenario is a run of its own; all run side by side.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "sync_e2e_util.h"

using namespace client_test;
using namespace sync_cases;
using namespace sync_e2e;
using namespace std::chrono_literals;

namespace {

// Seconds of observation while the fault lasts.
constexpr int kWindow = 20;

// Requests and processor time of the daemon over kWindow seconds; the
// daemon must stay calm: a handful of requests, a small share of a core.
void ExpectCalm(DaemonRun& r, int maxRequests) {
  ASSERT_EQ(200, r.env.emu.Control("/_emu/reset_counters"));
  const double cpu0 = ProcessCpuSeconds(r.pid);
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(kWindow));
  const double cpu1 = ProcessCpuSeconds(r.pid);
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const int requests = r.env.emu.Counter("total");
  printf("[ %s ] %d requests, %.2f%% of a core over %.0f s\n", r.user.c_str(),
         requests, 100.0 * (cpu1 - cpu0) / elapsed, elapsed);
  EXPECT_LE(requests, maxRequests);
  ASSERT_GE(cpu0, 0);
  // Spinning takes most of a core; a generous bound for sanitizer builds.
  EXPECT_LT((cpu1 - cpu0) / elapsed, 0.15);
}

bool OnDrive(DaemonRun& r, const std::string& path, const std::string& data) {
  return Exists(r.env.emu.DiskPath(path)) &&
         ReadFile(r.env.emu.DiskPath(path)) == data;
}

bool OnNas(DaemonRun& r, const std::string& path, const std::string& data) {
  return Exists(r.local + path) && ReadFile(r.local + path) == data;
}

const std::string kLongLocal = "/" + std::string(246, 'l') + ".txt";   // 250 bytes
const std::string kLongRemote = "/" + std::string(246, 'r') + ".txt";  // 250 bytes

}  // namespace

TEST(PacingScenarios, FaultsThatDoNotGoAway) {
  std::vector<DaemonScenario> scenarios;

  // A transfer link that always fails for one path: the other file still
  // arrives, the path is held back calmly and arrives once the fault ends.
  for (bool down : {true, false}) {
    const std::vector<Entry> files = {{"/bad.txt", "B", T1}, {"/good.txt", "G", T1}};
    const std::string fault = down ? "download_link_status" : "upload_link_status";
    // True when PATH holds DATA on the side the transfers go to.
    auto arrived = [down](DaemonRun& r, const std::string& path,
                          const std::string& data) {
      return down ? OnNas(r, path, data) : OnDrive(r, path, data);
    };
    scenarios.push_back(
        DaemonScenario::Named(down ? "download link always fails"
                                   : "upload link always fails")
            .Nas(down ? std::vector<Entry>() : files)
            .Drive(down ? files : std::vector<Entry>())
            .Before([fault](DaemonRun& r) {
              ASSERT_EQ(200, r.env.emu.Control("/_emu/fault?name=" + fault +
                                               "&path=/bad.txt&value=500"));
            })
            .During([down, fault, arrived](DaemonRun& r) {
              EXPECT_TRUE(WaitUntil([&] { return arrived(r, "/good.txt", "G"); },
                                    60s, 200ms));
              EXPECT_TRUE(BoardShows(r, "Held back", 30));
              ExpectCalm(r, 15);
              EXPECT_FALSE(Exists(down ? r.local + "/bad.txt"
                                       : r.env.emu.DiskPath("/bad.txt")));
              ASSERT_EQ(200, r.env.emu.Control("/_emu/clear_fault?name=" + fault));
              ASSERT_TRUE(WriteFile(r.local + "/new.txt", "N"));
              EXPECT_TRUE(WaitUntil([&] { return OnDrive(r, "/new.txt", "N"); }, 60s,
                                    200ms));
              EXPECT_TRUE(WaitFor([&] { return arrived(r, "/bad.txt", "B"); },
                                  kRetrySeconds));
            }));
  }

  // Deleted locally; the drive refuses the deletion. The file is neither
  // downloaded back nor asked for again and again, and goes once the drive
  // accepts.
  scenarios.push_back(
      DaemonScenario::Named("drive deletion always fails")
          .Nas({{"/keep.txt", "K", T1}})
          .Drive({{"/del.txt", "D", T1}, {"/keep.txt", "K", T1}})
          .Synced({{"/del.txt", "D", T1}, {"/keep.txt", "K", T1}})
          .Before([](DaemonRun& r) {
            ASSERT_EQ(200,
                      r.env.emu.Control(
                          "/_emu/fault?name=delete_status&path=/del.txt&value=500"));
          })
          .During([](DaemonRun& r) {
            EXPECT_TRUE(BoardShows(r, "Held back", 60));
            ExpectCalm(r, 15);
            EXPECT_FALSE(Exists(r.local + "/del.txt"));
            EXPECT_TRUE(Exists(r.env.emu.DiskPath("/del.txt")));
            ASSERT_EQ(200,
                      r.env.emu.Control("/_emu/clear_fault?name=delete_status"));
            ASSERT_TRUE(WriteFile(r.local + "/new.txt", "N"));
            EXPECT_TRUE(
                WaitUntil([&] { return OnDrive(r, "/new.txt", "N"); }, 60s, 200ms));
            EXPECT_TRUE(
                WaitFor([&] { return !Exists(r.env.emu.DiskPath("/del.txt")); },
                        kRetrySeconds));
            EXPECT_FALSE(Exists(r.local + "/del.txt"));
          }));

  // Changed on both sides: the NAS version is kept under a numbered name,
  // in a handful of requests.
  scenarios.push_back(
      DaemonScenario::Named("ordinary conflict")
          .Nas({{"/c.txt", "local", T2}})
          .Drive({{"/c.txt", "remote!", T3}})
          .Synced({{"/c.txt", "x", T1}})
          .During([](DaemonRun& r) {
            EXPECT_TRUE(WaitSettled(r, 120));
            const int requests = r.env.emu.Counter("total");
            printf("[ conflict ] settled after %d requests\n", requests);
            EXPECT_LE(requests, 40);
          })
          .After([](DaemonRun& r) {
            for (const char* side : {"nas", "drive"}) {
              SCOPED_TRACE(side);
              Tree t;
              ReadTree(side[0] == 'n' ? r.local : r.env.emu.DiskPath(""), "/", &t);
              EXPECT_EQ(TreeText({{"/c(1).txt", "local"}, {"/c.txt", "remote!"}}),
                        TreeText(t));
            }
          }));

  scenarios.push_back(DaemonScenario::Named("names of 250 bytes")
                          .Nas({{kLongLocal.c_str(), "L", T1}})
                          .Drive({{kLongRemote.c_str(), "R", T1}})
                          .During([](DaemonRun& r) {
                            EXPECT_TRUE(WaitUntil(
                                [&] {
                                  return OnNas(r, kLongRemote, "R") &&
                                         OnDrive(r, kLongLocal, "L");
                                },
                                90s, 200ms));
                            EXPECT_TRUE(WaitSettled(r, 120));
                            ExpectCalm(r, 10);
                          })
                          .After([](DaemonRun& r) {
                            const std::set<std::string> sync = r.SyncPaths();
                            EXPECT_EQ(1u, sync.count(kLongLocal));
                            EXPECT_EQ(1u, sync.count(kLongRemote));
                          }));

  RunDaemonScenarios(scenarios);
}
