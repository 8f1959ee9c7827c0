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
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "file_rules.h"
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
  if (sqlite3_prepare_v2(h, "PRAGMA integrity_check;", -1, &st, nullptr) ==
      SQLITE_OK) {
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
    if (it == got.end())
      note(kv.first, "missing");
    else if (it->second != kv.second)
      note(kv.first, "differs");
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

// A run: its case (DaemonScenario's named fields), then the fields below
// set by name.
struct Scenario {
  Case c;
  std::function<void(Cirrad_Setting*)> setting = nullptr;
  // Own thread: kills and restarts the daemon as the scenario wants; the
  // daemon is running when it returns.
  std::function<void(DaemonRun&, const struct Scenario&)> run = nullptr;
  std::set<std::string> known = {};  // every version any side held
  Tree want = {};                    // both trees at the end
};

// Variables added to the daemon's environment, by scenario name.
std::map<std::string, std::map<std::string, std::string>> g_env;

// Kills the run, checks the table file and the synchronised folder, and
// starts the daemon again.
void KillCheckRestart(DaemonRun& r, const Scenario& s, const char* when) {
  KillHard(r);
  EXPECT_EQ("ok", IntegrityCheck(r.DbPath())) << s.c.name << ", killed " << when;
  Tree local;
  ReadTree(r.local, "/", &local);
  ExpectOnlyKnownVersions(local, s.known,
                          std::string(s.c.name) + ", killed " + when);
  ASSERT_TRUE(r.Start());
}

// Kills the daemon the moment its log shows `text` for the nth time from
// `from` on (a byte offset of the log; the log may start again from the top
// when it wraps). The log is written line by line as the daemon goes, so the
// kill lands within a few milliseconds of that point. True when it did.
bool KillAtLogLine(DaemonRun& r, const std::string& text, int nth, off_t from,
                   int seconds) {
  const std::string log = r.env.root + "/daemon.log";
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  std::string tail;
  off_t at = from;
  int seen = 0;
  while (Clock::now() < deadline) {
    int fd = open(log.c_str(), O_RDONLY);
    if (fd >= 0) {
      struct stat st;
      if (fstat(fd, &st) == 0 && st.st_size < at) at = 0;
      char buf[65536];
      ssize_t n;
      while ((n = pread(fd, buf, sizeof(buf), at)) > 0) {
        at += n;
        tail.append(buf, static_cast<size_t>(n));
      }
      close(fd);
    }
    for (size_t pos = tail.find(text); pos != std::string::npos;
         pos = tail.find(text)) {
      tail.erase(0, pos + text.size());
      if (++seen >= nth) {
        kill(r.pid, SIGKILL);
        return true;
      }
    }
    if (tail.size() > text.size()) tail.erase(0, tail.size() - text.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// The file paths SyncFiles records below pszFolder (read with the daemon
// dead).
std::set<std::string> RecordedFiles(const std::string& db, const char* pszFolder) {
  std::set<std::string> out;
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h,
                           "SELECT PATH FROM SyncFiles WHERE ISFOLDER=0 AND "
                           "substr(PATH,1,length(?1)+1)=?1||'/';",
                           -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, pszFolder, -1, SQLITE_STATIC);
      while (sqlite3_step(st) == SQLITE_ROW) {
        out.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return out;
}

// Size of the daemon's log now: where KillAtLogLine starts to look.
off_t LogSize(DaemonRun& r) {
  struct stat st;
  return stat((r.env.root + "/daemon.log").c_str(), &st) == 0 ? st.st_size : 0;
}

// Waits until the daemon has indexed both sides and has nothing to do.
bool WaitIdle(DaemonRun& r, int seconds) {
  return WaitFor([&] { return IsIdle(r.Board()); }, seconds);
}

const std::string kUp = Blob('u', 3 << 20, 1);
const std::string kDown = Blob('d', 3 << 20, 2);

}  // namespace

TEST(CrashSafety, KilledDaemonLosesNothing) {
  std::vector<Scenario> scenarios;

  // Killed while a throttled upload (a download) runs, then while it runs
  // again: nothing partial at the path.
  for (bool up : {true, false}) {
    const std::string& data = up ? kUp : kDown;
    const std::vector<Entry> file = {
        {up ? "/up.bin" : "/down.bin", data.c_str(), T1}};
    Scenario s{DaemonScenario::Named(up ? "kill during an upload"
                                        : "kill during a download")
                   .Nas(up ? file : std::vector<Entry>())
                   .Drive(up ? std::vector<Entry>() : file)
                   .c};
    s.setting = [up](Cirrad_Setting* p) {
      (up ? p->iUploadLimit : p->iDownloadLimit) = 400;
    };
    s.known = {data};
    s.want = {{file[0].path, data}};
    s.run = [up](DaemonRun& r, const Scenario& self) {
      // A transfer has begun when the emulator counted its request; the
      // board's row of it would be gone again once it ends.
      const char* kind = up ? "transfer_put" : "transfer_get";
      int transfers = r.env.emu.Counter(kind);
      for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(
            WaitFor([&] { return r.env.emu.Counter(kind) > transfers; }, 120))
            << "round " << round;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        transfers = r.env.emu.Counter(kind);
        KillCheckRestart(r, self, up ? "during an upload" : "during a download");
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
    Scenario s{DaemonScenario::Named("kill during the first walk").c};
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
    Scenario s{DaemonScenario::Named("random kills")
                   .Nas({{"/l1.txt", "L1", T1},
                         {"/dir/l2.txt", "L2", T1},
                         {"/gone_remote.txt", "G", T1},
                         {"/both.txt", "B", T1}})
                   .Drive({{"/r1.txt", "R1", T1},
                           {"/rdir/r2.txt", "R2", T1},
                           {"/both.txt", "B", T1}})
                   .Synced({{"/gone_remote.txt", "G", T1}, {"/both.txt", "B", T1}})
                   .c};
    s.known = {"L1", "L2", "G", "B", "R1", "R2", "L3", "R3", "B2"};
    s.want = {{"/l1.txt", "L1"},   {"/dir", kDir},    {"/dir/l2.txt", "L2"},
              {"/r1.txt", "R1"},   {"/rdir", kDir},   {"/rdir/r2.txt", "R2"},
              {"/both.txt", "B2"}, {"/l3.txt", "L3"}, {"/r3.txt", "R3"}};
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
        KillCheckRestart(r, self,
                         ("at random, round " + std::to_string(round)).c_str());
      }
    };
    scenarios.push_back(s);
  }

  // A power cut: the daemon dies and the last frames of its write-ahead log
  // never reached the disk. The tables go back in time; nothing is lost.
  {
    Scenario s{DaemonScenario::Named("power cut")
                   .Nas({{"/p1.txt", "P1", T1}})
                   .Drive({{"/p2.txt", "P2", T1}})
                   .c};
    s.known = {"P1", "P2", "P3"};
    s.want = {{"/p1.txt", "P1"}, {"/p2.txt", "P2"}, {"/p3.txt", "P3"}};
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

  // Files named PREFIX0.. with contents TAG0..; kept alive for the cases'
  // pointers.
  static std::vector<std::unique_ptr<std::string>> texts;
  auto text = [](const std::string& v) {
    texts.push_back(std::make_unique<std::string>(v));
    return texts.back()->c_str();
  };
  auto files = [&](Scenario* s, std::vector<Entry>* side, const std::string& folder,
                   const std::string& tag, int n, bool kept) {
    for (int i = 0; i < n; ++i) {
      const std::string path = folder + "/f" + std::to_string(i);
      const std::string data = tag + std::to_string(i);
      side->push_back({text(path), text(data), T1});
      s->known.insert(data);
      if (kept) {
        s->want[folder] = kDir;
        s->want[path] = data;
      }
    }
  };

  // Killed while a batch of local change events is applied to the table:
  // three hundred new files and five deletions in a watched folder,
  // reported at once.
  {
    Scenario s{DaemonScenario::Named("kill during an event batch").c};
    files(&s, &s.c.local, "/old", "O", 20, true);
    for (int i = 0; i < 300; ++i) {
      s.known.insert("E" + std::to_string(i));
      s.want["/old/new" + std::to_string(i)] = "E" + std::to_string(i);
    }
    for (int i = 0; i < 5; ++i) s.want.erase("/old/f" + std::to_string(i));
    s.run = [](DaemonRun& r, const Scenario& self) {
      ASSERT_TRUE(WaitIdle(r, 120));
      const off_t from = LogSize(r);
      for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(WriteFile(r.local + "/old/new" + std::to_string(i),
                              "E" + std::to_string(i)));
      }
      for (int i = 0; i < 5; ++i)
        unlink((r.local + "/old/f" + std::to_string(i)).c_str());
      // Each new file is named twice in the log: this is about the 50th.
      ASSERT_TRUE(KillAtLogLine(r, "GetEvent ", 100, from, 120));
      KillCheckRestart(r, self, "during an event batch");
    };
    scenarios.push_back(s);
  }

  // Killed between a transfer and its table update: downloads (the file
  // placed, its rows not yet written: small files are placed and recorded
  // in groups, so the kill falls inside a group) and then uploads; many run
  // at once, so the kill catches others at every step. No row may name a
  // download that is not in the synchronised folder.
  {
    Scenario s{DaemonScenario::Named("kill at the table update after a transfer").c};
    files(&s, &s.c.remote, "/dl", "D", 150, true);
    files(&s, &s.c.local, "/ul", "U", 300, true);
    s.run = [](DaemonRun& r, const Scenario& self) {
      ASSERT_TRUE(KillAtLogLine(r, "Copy /dl/f", 20, 0, 180));
      KillHard(r);
      Tree local;
      ReadTree(r.local, "/", &local);
      const std::set<std::string> recorded = RecordedFiles(r.DbPath(), "/dl");
      EXPECT_LT(recorded.size(), 150u) << "the kill came after the downloads";
      for (const std::string& path : recorded) {
        EXPECT_EQ(1u, local.count(path)) << path << " recorded, not placed";
      }
      KillCheckRestart(r, self, "after a download, before its table update");
      if (KillAtLogLine(r, "Upload Success", 10, LogSize(r), 60)) {
        KillCheckRestart(r, self, "after an upload, at its table update");
      }
    };
    scenarios.push_back(s);
  }

  // Killed while a folder deleted on the drive is deleted on the NAS file by
  // file; its neighbour stays.
  {
    Scenario s{DaemonScenario::Named("kill during a folder deletion").c};
    files(&s, &s.c.local, "/gone", "G", 200, false);
    files(&s, &s.c.local, "/keep", "K", 300, true);
    // Drive deletions are seen by a walk of the drive, every few seconds here.
    g_env[s.c.name] = {{"CIRRAD_REMOTE_CHECK_SECONDS", "2"},
                       {"CIRRAD_REMOTE_WALK_SECONDS", "4"}};
    s.run = [](DaemonRun& r, const Scenario& self) {
      ASSERT_TRUE(WaitFor(
          [&] {
            return Exists(r.env.emu.DiskPath("/gone/f199")) &&
                   Exists(r.env.emu.DiskPath("/keep/f299"));
          },
          180));
      ASSERT_TRUE(WaitIdle(r, 120));
      const off_t from = LogSize(r);
      RemoveTestTree(r.env.emu.DiskPath("/gone"));
      ASSERT_TRUE(KillAtLogLine(r, "Recycle_Remove_File ", 60, from, 120));
      KillCheckRestart(r, self, "during a folder deletion");
    };
    scenarios.push_back(s);
  }

  // Killed while files changed on both sides are renamed aside as conflict
  // copies: at the end each path holds the drive's version and its numbered
  // copy the NAS's, on both sides.
  {
    Scenario s{DaemonScenario::Named("kill during conflict renames").c};
    files(&s, &s.c.local, "/c", "NAS version ", 60, false);
    files(&s, &s.c.remote, "/c", "drive's version ", 60, true);
    for (int i = 0; i < 60; ++i) {
      char next[256];
      ASSERT_EQ(
          0, GetNextFileName(("f" + std::to_string(i)).c_str(), next, sizeof(next)));
      s.want["/c/" + std::string(next)] = "NAS version " + std::to_string(i);
    }
    s.run = [](DaemonRun& r, const Scenario& self) {
      ASSERT_TRUE(KillAtLogLine(r, "Rename file ", 20, 0, 180));
      KillCheckRestart(r, self, "during conflict renames");
    };
    scenarios.push_back(s);
  }

  Seed();
  std::vector<DaemonScenario> runs;
  for (const Scenario& s : scenarios) {
    runs.push_back(DaemonScenario::Of(s.c)
                       .Settings(s.setting)
                       .Before([&s](DaemonRun& r) { r.extraEnv = g_env[s.c.name]; })
                       .During([&s](DaemonRun& r) {
                         s.run(r, s);
                         EXPECT_TRUE(WaitSettled(r, 300)) << "did not settle";
                       })
                       .After([&s](DaemonRun& r) {
                         Tree local, remote;
                         ReadTree(r.local, "/", &local);
                         ReadTree(r.env.emu.DiskPath(""), "/", &remote);
                         EXPECT_EQ("", TreeDiff(s.want, local)) << "local side";
                         EXPECT_EQ("", TreeDiff(s.want, remote)) << "drive";
                         EXPECT_EQ("ok", IntegrityCheck(r.DbPath()));
                       }));
  }
  RunDaemonScenarios(runs);
}
