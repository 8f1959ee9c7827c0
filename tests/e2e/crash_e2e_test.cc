// The real daemon killed with SIGKILL at chosen and at random moments, and
// once with the last frames of its table file's write-ahead log lost (a
// power cut): after every kill the table file is intact and no file in the
// synchronised folder holds anything but a version one side really had;
// after the last restart both sides agree and nothing is missing that the
// user did not delete. Each scenario is a run of its own; all runs go side
// by side.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sync_e2e_util.h"

using namespace client_test;
using namespace sync_cases;
using namespace sync_e2e;

namespace {

// The seed of the random kill moments; printed so that a failure can be
// replayed with CIRRAD_CRASH_SEED.
unsigned Seed() {
  static unsigned seed = [] {
    const char* s = getenv("CIRRAD_CRASH_SEED");
    unsigned v = s ? static_cast<unsigned>(strtoul(s, nullptr, 10))
                   : static_cast<unsigned>(time(nullptr));
    printf("crash test seed: %u (set CIRRAD_CRASH_SEED to replay)\n", v);
    return v;
  }();
  return seed;
}

void KillHard(DaemonRun& r) {
  if (r.pid <= 0) return;
  kill(r.pid, SIGKILL);
  waitpid(r.pid, nullptr, 0);
  r.pid = -1;
}

// "ok" from SQLite's own check of the table file (run with the daemon dead).
std::string IntegrityCheck(const std::string& db) {
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    return "cannot open";
  }
  std::string result;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, "PRAGMA integrity_check;", -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      result += reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
  } else {
    result = sqlite3_errmsg(h);
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return result;
}

// Drops the last `frames` frames of a write-ahead log, as a power cut before
// they reached the disk would. Returns the number of frames dropped.
int DropWalFrames(const std::string& wal, int frames) {
  int fd = open(wal.c_str(), O_RDWR);
  if (fd < 0) return 0;
  unsigned char head[32];
  int dropped = 0;
  struct stat st;
  if (pread(fd, head, sizeof(head), 0) == static_cast<ssize_t>(sizeof(head)) &&
      fstat(fd, &st) == 0) {
    uint32_t page = (uint32_t{head[8]} << 24) | (uint32_t{head[9]} << 16) |
                    (uint32_t{head[10]} << 8) | head[11];
    off_t frame = 24 + static_cast<off_t>(page == 1 ? 65536 : page);
    off_t n = st.st_size > 32 ? (st.st_size - 32) / frame : 0;
    off_t keep = n > frames ? n - frames : 0;
    dropped = static_cast<int>(n - keep);
    if (ftruncate(fd, 32 + keep * frame) != 0) dropped = 0;
  }
  close(fd);
  return dropped;
}

// Every file of the tree holds one of the versions some side really had.
void ExpectOnlyKnownVersions(const Tree& t, const std::set<std::string>& known,
                             const std::string& where) {
  for (const auto& kv : t) {
    if (kv.second == kDir) continue;
    EXPECT_EQ(1u, known.count(kv.second))
        << where << ": " << kv.first << " holds a version no side had ("
        << kv.second.size() << " bytes)";
  }
}

// The paths where two trees differ (at most 20), empty when equal.
std::string TreeDiff(const Tree& want, const Tree& got) {
  std::string out;
  int n = 0;
  auto note = [&](const std::string& path, const char* what) {
    if (n++ < 20) out += path + " " + what + "; ";
  };
  for (const auto& kv : want) {
    auto it = got.find(kv.first);
    if (it == got.end()) note(kv.first, "missing");
    else if (it->second != kv.second) note(kv.first, "differs");
  }
  for (const auto& kv : got) {
    if (want.count(kv.first) == 0) note(kv.first, "unexpected");
  }
  return out;
}

std::string Blob(char c, size_t n, int salt) {
  std::string s(n, c);
  std::string tag = "<" + std::to_string(salt) + ">";
  s.replace(0, tag.size(), tag);
  return s;
}

struct Scenario {
  Case c;
  std::function<void(Cirrad_Setting*)> setting;
  // Own thread: kills and restarts the daemon as the scenario wants; the
  // daemon is running when it returns.
  std::function<void(DaemonRun&, const struct Scenario&)> run;
  std::set<std::string> known;  // every version any side held
  Tree want;                    // both trees at the end
};

// Kills the run, checks the table file and the synchronised folder, and
// starts the daemon again.
void KillCheckRestart(DaemonRun& r, const Scenario& s, const char* when) {
  KillHard(r);
  EXPECT_EQ("ok", IntegrityCheck(r.DbPath())) << s.c.name << ", killed " << when;
  Tree local;
  ReadTree(r.local, "/", &local);
  ExpectOnlyKnownVersions(local, s.known, std::string(s.c.name) + ", killed " + when);
  ASSERT_TRUE(r.Start());
}

const std::string kUp = Blob('u', 3 << 20, 1);
const std::string kDown = Blob('d', 3 << 20, 2);

}  // namespace

TEST(CrashSafety, KilledDaemonLosesNothing) {
  std::vector<Scenario> scenarios;

  // Killed while a throttled upload runs, then while it runs again.
  {
    Scenario s{Case("kill during an upload", {{"/up.bin", kUp.c_str(), T1}}, {}, {},
                    {}, {}),
               [](Cirrad_Setting* p) { p->iUploadLimit = 400; }, nullptr, {kUp},
               {{"/up.bin", kUp}}};
    s.run = [](DaemonRun& r, const Scenario& self) {
      for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(BoardShows(r, "Uploading", 120)) << "round " << round;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        KillCheckRestart(r, self, "during an upload");
      }
    };
    scenarios.push_back(s);
  }

  // Killed while a throttled download runs: nothing partial at the path.
  {
    Scenario s{Case("kill during a download", {}, {{"/down.bin", kDown.c_str(), T1}},
                    {}, {}, {}),
               [](Cirrad_Setting* p) { p->iDownloadLimit = 400; }, nullptr, {kDown},
               {{"/down.bin", kDown}}};
    s.run = [](DaemonRun& r, const Scenario& self) {
      for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(BoardShows(r, "Downloading", 120)) << "round " << round;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        KillCheckRestart(r, self, "during a download");
      }
    };
    scenarios.push_back(s);
  }

  // Killed during the first walk of a folder of 3,000 files and again
  // while they are uploaded.
  {
    std::vector<Entry> many;
    static std::vector<std::string> names, data;
    for (int i = 0; i < 3000; ++i) {
      names.push_back("/w" + std::to_string(i % 30) + "/f" + std::to_string(i));
      data.push_back("walk" + std::to_string(i));
    }
    Scenario s{Case("kill during the first walk", {}, {}, {}, {}, {}), nullptr, nullptr,
               {}, {}};
    for (int i = 0; i < 3000; ++i) {
      s.c.local.push_back({names[i].c_str(), data[i].c_str(), T1});
      s.known.insert(data[i]);
      s.want[names[i]] = data[i];
      s.want["/w" + std::to_string(i % 30)] = kDir;
    }
    s.run = [](DaemonRun& r, const Scenario& self) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      KillCheckRestart(r, self, "during the first walk");
      std::this_thread::sleep_for(std::chrono::seconds(25));
      KillCheckRestart(r, self, "during the uploads");
    };
    scenarios.push_back(s);
  }

  // Random moments over a mix of work in both directions, with deletions
  // carried over both ways; some changes are made between the kills.
  {
    Scenario s{Case("random kills",
                    {{"/l1.txt", "L1", T1}, {"/dir/l2.txt", "L2", T1},
                     {"/gone_remote.txt", "G", T1}, {"/both.txt", "B", T1}},
                    {{"/r1.txt", "R1", T1}, {"/rdir/r2.txt", "R2", T1},
                     {"/both.txt", "B", T1}},
                    {{"/gone_remote.txt", "G", T1}, {"/both.txt", "B", T1}}, {}, {}),
               nullptr, nullptr,
               {"L1", "L2", "G", "B", "R1", "R2", "L3", "R3", "B2"},
               {{"/l1.txt", "L1"}, {"/dir", kDir}, {"/dir/l2.txt", "L2"},
                {"/r1.txt", "R1"}, {"/rdir", kDir}, {"/rdir/r2.txt", "R2"},
                {"/both.txt", "B2"}, {"/l3.txt", "L3"}, {"/r3.txt", "R3"}}};
    s.run = [](DaemonRun& r, const Scenario& self) {
      std::mt19937 rng(Seed());
      std::uniform_int_distribution<int> ms(200, 12000);
      for (int round = 0; round < 5; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms(rng)));
        if (round == 1) {
          ASSERT_TRUE(WriteFile(r.local + "/l3.txt", "L3"));
          ASSERT_TRUE(r.env.PutRemote("/r3.txt", "R3"));
        }
        if (round == 2) {
          ASSERT_TRUE(WriteFile(r.local + "/both.txt", "B2"));
        }
        KillCheckRestart(r, self, ("at random, round " + std::to_string(round)).c_str());
      }
    };
    scenarios.push_back(s);
  }

  // A power cut: the daemon dies and the last frames of its write-ahead log
  // never reached the disk. The tables go back in time; nothing is lost.
  {
    Scenario s{Case("power cut", {{"/p1.txt", "P1", T1}}, {{"/p2.txt", "P2", T1}}, {},
                    {}, {}),
               nullptr, nullptr, {"P1", "P2", "P3"},
               {{"/p1.txt", "P1"}, {"/p2.txt", "P2"}, {"/p3.txt", "P3"}}};
    s.run = [](DaemonRun& r, const Scenario&) {
      ASSERT_TRUE(WaitSettled(r, 180));
      ASSERT_TRUE(WriteFile(r.local + "/p3.txt", "P3"));
      ASSERT_TRUE(BoardShows(r, "Uploading", 60) || WaitSettled(r, 60));
      KillHard(r);
      DropWalFrames(r.DbPath() + "-wal", 3);
      EXPECT_EQ("ok", IntegrityCheck(r.DbPath())) << "after the power cut";
      ASSERT_TRUE(r.Start());
    };
    scenarios.push_back(s);
  }

  Seed();
  std::vector<std::unique_ptr<DaemonRun>> runs;
  for (size_t i = 0; i < scenarios.size(); ++i) {
    runs.push_back(std::make_unique<DaemonRun>());
    runs.back()->adjustSetting = scenarios[i].setting;
    ASSERT_EQ(0, runs.back()->Prepare(scenarios[i].c, static_cast<int>(i)))
        << scenarios[i].c.name;
  }
  std::vector<std::thread> threads;
  for (size_t i = 0; i < scenarios.size(); ++i) {
    threads.emplace_back([&, i] {
      DaemonRun& r = *runs[i];
      ASSERT_TRUE(r.Start()) << scenarios[i].c.name;
      scenarios[i].run(r, scenarios[i]);
      EXPECT_TRUE(WaitSettled(r, 300)) << scenarios[i].c.name << " did not settle";
      r.Kill();
    });
  }
  for (auto& t : threads) t.join();

  for (size_t i = 0; i < scenarios.size(); ++i) {
    SCOPED_TRACE(scenarios[i].c.name);
    DaemonRun& r = *runs[i];
    Tree local, remote;
    ReadTree(r.local, "/", &local);
    ReadTree(r.env.emu.DiskPath(""), "/", &remote);
    EXPECT_EQ("", TreeDiff(scenarios[i].want, local)) << "local side";
    EXPECT_EQ("", TreeDiff(scenarios[i].want, remote)) << "drive";
    EXPECT_EQ("ok", IntegrityCheck(r.DbPath()));
  }
}
