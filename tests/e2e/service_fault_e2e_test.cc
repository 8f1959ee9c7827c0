// The real daemon cirradd against a service that fails for a while: bursts
// of 500 and 503 on every request, 429 with Retry-After, answers cut off in
// the middle, answers slower than the client's time-out, and an access
// token the service no longer accepts. Each scenario starts from a folder
// synchronised with the drive, makes changes on both sides while the fault
// lasts and checks, with counts only:
//  - nothing on either side is deleted because of a failed or partial answer;
//  - the daemon paces itself: its requests over the fault stay few;
//  - once the fault ends, both sides converge (each side's new files arrive
//    on the other, and the trees are equal).
// Every scenario is a daemon and emulator of its own; all run side by side.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "sync_e2e_util.h"

using namespace client_test;
using namespace sync_cases;
using namespace sync_e2e;
using namespace std::chrono_literals;

namespace {

// Seconds the fault lasts once the changes are made.
constexpr int kFaultSeconds = 30;
// Requests allowed over that time. The daemon checks the drive every two
// seconds here (some fifteen requests over that time when nothing fails);
// one that retried at once would send hundreds.
constexpr int kMaxRequests = 40;

// The synchronised state every scenario starts from: equal on both sides
// and recorded, with deletions switched on both ways, so that a failed
// listing taken as an empty folder would delete.
const std::vector<Entry> kSynced = {
    {"/docs", nullptr, T1},
    {"/docs/a.txt", "alpha", T1},
    {"/docs/b.txt", "beta", T1},
    {"/docs/deep", nullptr, T1},
    {"/docs/deep/c.txt", "gamma", T1},
    {"/top.txt", "top", T1},
};

Tree SyncedTree() {
  Tree t;
  for (const Entry& e : kSynced) t[e.path] = e.data ? e.data : kDir;
  return t;
}

bool Holds(const std::string& root, const Tree& want, std::string* missing) {
  Tree have;
  ReadTree(root, "/", &have);
  for (const auto& kv : want) {
    auto it = have.find(kv.first);
    if (it == have.end() || it->second != kv.second) {
      *missing = kv.first;
      return false;
    }
  }
  return true;
}

bool Arrived(DaemonRun& r, const std::string& path, const std::string& data) {
  return ReadFile(r.local + path) == data &&
         ReadFile(r.env.emu.DiskPath(path)) == data;
}

struct Fault {
  const char* name;
  std::vector<std::string> arm;                 // control requests that switch it on
  std::vector<std::string> clear;               // and off
  std::map<std::string, std::string> env = {};  // daemon environment
  // After the clearing requests: the user signs in again, which writes a
  // new token into the token file (the one cleared to be accepted).
  std::string newToken = "";
};

DaemonScenario Scenario(const Fault& f) {
  std::vector<Entry> nas = kSynced, drive = kSynced;
  nas.push_back({"/seed_nas.txt", "seed nas", T1});
  drive.push_back({"/seed_drive.txt", "seed drive", T1});
  const Fault fault = f;
  DaemonScenario s =
      DaemonScenario::Named(f.name).Nas(nas).Drive(drive).Synced(kSynced).Before(
          [fault](DaemonRun& r) {
            r.extraEnv["CIRRAD_REMOTE_CHECK_SECONDS"] = "2";
            r.extraEnv["CIRRAD_REMOTE_WALK_SECONDS"] = "4";
            for (const auto& kv : fault.env) r.extraEnv[kv.first] = kv.second;
          });
  s.during = [fault](DaemonRun& r) {
    // The first merge is done once both seeds crossed over.
    ASSERT_TRUE(WaitUntil(
        [&] {
          return Arrived(r, "/seed_nas.txt", "seed nas") &&
                 Arrived(r, "/seed_drive.txt", "seed drive");
        },
        90s, 200ms))
        << r.Snapshot();
    ASSERT_EQ(200, r.env.emu.Control("/_emu/reset_counters"));
    for (const std::string& a : fault.arm) ASSERT_EQ(200, r.env.emu.Control(a)) << a;
    // Changes on both sides while the service fails: a new file each, and a
    // new file in a synchronised folder of the drive (its listing changes).
    ASSERT_TRUE(WriteFile(r.local + "/docs/live_nas.txt", "live nas"));
    ASSERT_TRUE(r.env.PutRemote("/live_drive.txt", "live drive"));
    ASSERT_TRUE(r.env.PutRemote("/docs/deep/live_deep.txt", "live deep"));
    std::this_thread::sleep_for(std::chrono::seconds(kFaultSeconds));
    const int requests = r.env.emu.Counter("total");
    printf("[ %s ] %d requests in %d s of fault\n", fault.name, requests,
           kFaultSeconds);
    EXPECT_LE(requests, kMaxRequests);
    std::string missing;
    EXPECT_TRUE(Holds(r.local, SyncedTree(), &missing)) << "NAS lost " << missing;
    EXPECT_TRUE(Holds(r.env.emu.DiskPath(""), SyncedTree(), &missing))
        << "drive lost " << missing;
    EXPECT_EQ("live nas", ReadFile(r.local + "/docs/live_nas.txt"));
    EXPECT_EQ("live drive", ReadFile(r.env.emu.DiskPath("/live_drive.txt")));

    for (const std::string& a : fault.clear)
      ASSERT_EQ(200, r.env.emu.Control(a)) << a;
    if (!fault.newToken.empty()) {
      ASSERT_EQ(0, r.env.WriteAuth(fault.newToken));
    }
    EXPECT_TRUE(WaitUntil(
        [&] {
          return Arrived(r, "/docs/live_nas.txt", "live nas") &&
                 Arrived(r, "/live_drive.txt", "live drive") &&
                 Arrived(r, "/docs/deep/live_deep.txt", "live deep");
        },
        std::chrono::seconds(kRetrySeconds), 200ms))
        << r.Snapshot();
  };
  s.after = [](DaemonRun& r) {
    Tree want = SyncedTree();
    want["/seed_nas.txt"] = "seed nas";
    want["/seed_drive.txt"] = "seed drive";
    want["/docs/live_nas.txt"] = "live nas";
    want["/live_drive.txt"] = "live drive";
    want["/docs/deep/live_deep.txt"] = "live deep";
    for (const char* side : {"nas", "drive"}) {
      SCOPED_TRACE(side);
      Tree t;
      ReadTree(side[0] == 'n' ? r.local : r.env.emu.DiskPath(""), "/", &t);
      EXPECT_EQ(TreeText(want), TreeText(t));
    }
  };
  return s;
}

const char* const kClearAll = "/_emu/clear_faults";

}  // namespace

TEST(ServiceFaultScenarios, DaemonWaitsOutFailingServiceAndConverges) {
  const std::vector<Fault> faults = {
      {"500 on every request",
       {"/_emu/fault?name=burst&value=500"},
       {kClearAll},
       {}},
      {"503 on every request",
       {"/_emu/fault?name=burst&value=503"},
       {kClearAll},
       {}},
      {"429 with Retry-After",
       {"/_emu/fault?name=burst&value=429&retry_after=6"},
       {kClearAll},
       {}},
      // Listings fail while the check for changes works: the daemon sees
      // the drive changed and cannot list it.
      {"listings fail",
       {"/_emu/fault?name=burst&value=500&kind=list"},
       {kClearAll},
       {}},
      {"answers cut off",
       {"/_emu/fault?name=cut&kind=list&value=0",
        "/_emu/fault?name=cut&kind=list&value=60&count=3",
        "/_emu/fault?name=cut&kind=download_link&value=10",
        "/_emu/fault?name=cut&kind=upload_link&value=10",
        "/_emu/fault?name=cut&kind=last_uploaded&value=30"},
       {kClearAll},
       {}},
      {"answers after the time-out",
       {"/_emu/fault?name=slow&value=3000"},
       {kClearAll},
       {{"CIRRAD_REQUEST_TIMEOUT_SECONDS", "2"}}},
      // The access token stops being accepted (401, "expired"); the user
      // then signs in again through the web page, while the daemon runs.
      {"token expired",
       {"/_emu/revoke?token=" + EmulatorProcess::Options().token},
       {"/_emu/token?token=renewed-token"},
       {},
       "renewed-token"},
  };
  std::vector<DaemonScenario> scenarios;
  for (const Fault& f : faults) scenarios.push_back(Scenario(f));
  RunDaemonScenarios(scenarios);
}
