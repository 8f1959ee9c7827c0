// A randomized run of the real daemon against the emulator, checked against
// a model of what the user did. Random operations on both sides (files and
// folders created, edited, renamed and deleted, the same path changed on
// both sides, names with blanks, quotes and letters beyond ASCII), service
// faults switched on and off, and the daemon killed with SIGKILL and started
// again now and then. At each quiet point (faults off, the daemon idle and
// both trees unchanged) both sides must hold the same tree, every file must
// hold a version the user really wrote, and every version the user did not
// overwrite or delete must still be somewhere: on a side (also as a numbered
// conflict copy) or in the NAS recycle bin.
//
// The same code is the short run of the test suite and the long run of
// scripts/random_run.sh; the environment sets its size:
//   CIRRAD_RANDOM_SEED   seed (printed at the start; the default is fixed)
//   CIRRAD_RANDOM_OPS    operations in all (default 120)
//   CIRRAD_RANDOM_BURST  operations per round (default 15)
//   CIRRAD_RANDOM_ROUNDS rounds between quiet points (default 2)
//   CIRRAD_RANDOM_KEEP   folder that receives the logs when a check fails
// The daemon's timing is not under the seed's control, so a seed replays
// the same choices only as long as the trees develop alike.
#include <ftw.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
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

int EnvNumber(const char* name, int fallback) {
  const char* s = getenv(name);
  return s != nullptr && *s != '\0' ? atoi(s) : fallback;
}

std::string UrlEncode(const std::string& s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string Parent(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Join(const std::string& folder, const std::string& name) {
  return (folder == "/" ? "" : folder) + "/" + name;
}

int Depth(const std::string& path) {
  return path == "/" ? 0
                     : static_cast<int>(std::count(path.begin(), path.end(), '/'));
}

// Kinds of the items below a host folder: path -> true for a folder.
void ListKinds(const std::string& root, const std::string& rel,
               std::map<std::string, bool>* out) {
  DIR* d = opendir((root + rel).c_str());
  if (d == nullptr) return;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string child = Join(rel, name);
    struct stat st;
    if (lstat((root + child).c_str(), &st) != 0) continue;
    (*out)[child] = S_ISDIR(st.st_mode);
    if (S_ISDIR(st.st_mode)) ListKinds(root, child, out);
  }
  closedir(d);
}

// One side as the user sees it: a folder of the host. The drive's host
// folder is written through a temporary file and a rename, so that the
// service never hands out half a file the test is still writing.
struct Side {
  const char* name;
  std::string root;
  std::string tmp;  // temporary file on the same file system, outside root
  bool atomicWrites;
};

// The model: every version the user wrote and which of them the user
// overwrote or deleted. Version n's content is derived from n and its size,
// so the content of any file can be told apart (known, or nobody's).
class Model {
 public:
  int NewVersion(std::mt19937& rng) {
    std::uniform_int_distribution<int> pick(0, 99);
    int p = pick(rng);
    size_t size = p < 70   ? 1 + rng() % 300
                  : p < 95 ? 1024 + rng() % 30000
                           : 100000 + rng() % 400000;
    sizes.push_back(size);
    return static_cast<int>(sizes.size());
  }
  std::string Content(int n) const {
    std::string tag = "<v" + std::to_string(n) + ">";
    size_t size = sizes[static_cast<size_t>(n) - 1];
    return tag + Pattern(size, static_cast<unsigned>(n));
  }
  // The version a file holds; 0 when it is none of them.
  int VersionOf(const std::string& content) const {
    if (content.compare(0, 2, "<v") != 0) return 0;
    size_t close = content.find('>');
    if (close == std::string::npos || close > 12) return 0;
    int n = atoi(content.c_str() + 2);
    if (n < 1 || n > static_cast<int>(sizes.size())) return 0;
    return content == Content(n) ? n : 0;
  }
  int Count() const { return static_cast<int>(sizes.size()); }

  std::set<int> discarded;  // overwritten or deleted by the user on a side

 private:
  std::vector<size_t> sizes;
};

struct Stats {
  int ops = 0, rounds = 0, quiet = 0, kills = 0, faults = 0, conflicts = 0;
  int recycledOnly = 0;
};

class RandomRun {
 public:
  RandomRun(DaemonRun& run, unsigned seed) : r(run), rng(seed) {
    local = {"NAS", r.local, r.env.root + "/write.tmp", false};
    remote = {"drive", r.env.emu.DiskPath(""), r.env.emu.DataDir() + "/write.tmp",
              true};
  }

  // One round: a burst of operations spread over both sides, faults
  // switched, then a pause during which the daemon may be killed.
  void Round(int ops) {
    ++stats.rounds;
    SwitchFaults();
    std::uniform_int_distribution<int> gap(0, 150);
    for (int i = 0; i < ops; ++i) {
      Operation();
      ++stats.ops;
      std::this_thread::sleep_for(std::chrono::milliseconds(gap(rng)));
    }
    std::uniform_int_distribution<int> pause(500, 12000);
    int ms = pause(rng);
    if (rng() % 4 == 0) {
      int at = static_cast<int>(rng() % static_cast<unsigned>(ms));
      std::this_thread::sleep_for(std::chrono::milliseconds(at));
      KillAndRestart();
      ms -= at;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }

  // Faults off, then waits until the daemon is idle and both trees are the
  // same for three polls in a row, and checks them against the model.
  // Empty when everything holds; otherwise what failed.
  std::string QuietPoint() {
    ++stats.quiet;
    r.env.ClearFaults();
    const auto start = Clock::now();
    Tree l, d;
    int same = 0;
    std::string board;
    while (Clock::now() - start < std::chrono::seconds(kSettleSeconds)) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      Tree l2, d2;
      ReadTree(local.root, "/", &l2);
      ReadTree(remote.root, "/", &d2);
      board = r.Board();
      if (l2 == d2 && IsIdle(board) && l2 == l) {
        if (++same >= 3) break;
      } else {
        same = 0;
      }
      l.swap(l2);
      d.swap(d2);
    }
    std::string failure;
    if (same < 3) {
      failure = "no agreement within " + std::to_string(kSettleSeconds) +
                " s: " + Diff(l, d) + "\nboard: " + board;
    }
    failure += CheckVersions(l, d);
    settleSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    deletions = 0;
    return failure;
  }

  std::string Summary() const {
    std::map<std::string, bool> kinds;
    ListKinds(local.root, "/", &kinds);
    int files = 0;
    for (const auto& kv : kinds) files += kv.second ? 0 : 1;
    char buf[256];
    snprintf(
        buf, sizeof(buf),
        "%d ops, %d rounds, %d kills, %d faults armed, %d files and %zu folders, "
        "%d versions written, %d conflict copies, settled in %.0f s",
        stats.ops, stats.rounds, stats.kills, stats.faults, files,
        kinds.size() - static_cast<size_t>(files), model.Count(), stats.conflicts,
        settleSeconds);
    return buf;
  }

  // The last operations, for a failure report.
  std::string Recent() const {
    std::string out;
    for (const auto& s : journal) out += "  " + s + "\n";
    return out;
  }

  Stats stats;

 private:
  // A path the faults held back may have just begun the backoff's longest
  // pause when they are switched off.
  static constexpr int kSettleSeconds = kRetrySeconds;
  // Deletions between quiet points stay below the count that makes the
  // daemon wait for the user's confirmation.
  static constexpr int kMaxDeletions = 40;

  void Note(const std::string& s) {
    journal.push_back(s);
    if (journal.size() > 60) journal.pop_front();
    if (getenv("CIRRAD_RANDOM_VERBOSE") != nullptr) printf("  %s\n", s.c_str());
  }

  std::string FreshName(bool folder) {
    static const char* const stems[] = {
        "plain", "with blank", "it's",     "say \"hi\"", "naïve",
        "Ärger", "日本語",     "Ελληνικά", "x",          "two  blanks"};
    static const char* const exts[] = {".txt", ".md", "", ".tar.gz", ".dat"};
    std::string name =
        std::string(stems[rng() % 10]) + " " + std::to_string(++nameCount);
    if (!folder) name += exts[rng() % 5];
    return name;
  }

  std::vector<std::string> Items(const Side& s, bool folders) {
    std::map<std::string, bool> kinds;
    ListKinds(s.root, "/", &kinds);
    std::vector<std::string> out;
    for (const auto& kv : kinds) {
      if (kv.second == folders) out.push_back(kv.first);
    }
    return out;
  }

  template <typename T>
  const T& Pick(const std::vector<T>& v) {
    return v[rng() % v.size()];
  }

  std::string SomeFolder(const Side& s, int maxDepth) {
    std::vector<std::string> dirs = Items(s, true);
    dirs.push_back("/");
    dirs.push_back("/");
    std::vector<std::string> ok;
    for (const auto& d : dirs) {
      if (Depth(d) <= maxDepth) ok.push_back(d);
    }
    return Pick(ok);
  }

  // The file's version counts as discarded by the user.
  void Discard(const Side& s, const std::string& path) {
    int v = model.VersionOf(ReadFile(s.root + path));
    if (v > 0) model.discarded.insert(v);
  }

  // Writes a new version at the path. The time moves on by at least a
  // second, so that two saves within one second still read as a change.
  // The daemon works meanwhile: when the folder vanished under the write,
  // the version never existed for the user.
  void Write(const Side& s, const std::string& path) {
    int v = model.NewVersion(rng);
    std::string phys = s.root + path;
    struct stat st;
    int64_t t = static_cast<int64_t>(time(nullptr));
    if (stat(phys.c_str(), &st) == 0 && st.st_mtime >= t) t = st.st_mtime + 1;
    bool ok;
    if (s.atomicWrites || rng() % 2 == 0) {
      ok = WriteFile(s.tmp, model.Content(v));
      SetTime(s.tmp, t);
      ok = ok && rename(s.tmp.c_str(), phys.c_str()) == 0;
    } else {
      ok = WriteFile(phys, model.Content(v));
      SetTime(phys, t);
    }
    if (!ok) model.discarded.insert(v);
    Did(ok, std::string(s.name) + ": write v" + std::to_string(v) + " " + path);
  }

  // Notes an operation; one that failed because the daemon moved or
  // removed what it worked on a moment before is noted as such.
  void Did(bool ok, const std::string& what) {
    Note(ok ? what : what + " (failed: " + strerror(errno) + ")");
  }

  void Operation() {
    Side& s = rng() % 2 ? local : remote;
    std::vector<std::string> files = Items(s, false);
    int p = static_cast<int>(rng() % 100);
    if (files.size() < 8) p = 0;
    if (p < 22) {  // a new file
      Write(s, Join(SomeFolder(s, 3), FreshName(false)));
    } else if (p < 44) {  // an edit
      std::string f = Pick(files);
      Discard(s, f);
      Write(s, f);
    } else if (p < 52) {  // a file deleted
      if (deletions >= kMaxDeletions) return;
      std::string f = Pick(files);
      Discard(s, f);
      ++deletions;
      Did(unlink((s.root + f).c_str()) == 0, std::string(s.name) + ": delete " + f);
    } else if (p < 60) {  // a file renamed or moved
      std::string f = Pick(files);
      std::string to = Join(SomeFolder(s, 3), FreshName(false));
      Did(rename((s.root + f).c_str(), (s.root + to).c_str()) == 0,
          std::string(s.name) + ": rename " + f + " -> " + to);
    } else if (p < 67) {  // a new folder
      std::string d = Join(SomeFolder(s, 2), FreshName(true));
      Did(mkdir((s.root + d).c_str(), 0755) == 0,
          std::string(s.name) + ": mkdir " + d);
    } else if (p < 71) {  // a folder deleted with what it holds
      std::vector<std::string> dirs = Items(s, true);
      if (dirs.empty()) return;
      std::string d = Pick(dirs);
      std::vector<std::string> inside;
      for (const auto& f : files) {
        if (f.compare(0, d.size() + 1, d + "/") == 0) inside.push_back(f);
      }
      if (deletions + static_cast<int>(inside.size()) > kMaxDeletions) return;
      for (const auto& f : inside) Discard(s, f);
      deletions += static_cast<int>(inside.size());
      Note(std::string(s.name) + ": delete folder " + d + " (" +
           std::to_string(inside.size()) + " files)");
      RemoveTestTree(s.root + d);
    } else if (p < 76) {  // a folder renamed or moved (never into itself)
      std::vector<std::string> dirs = Items(s, true);
      if (dirs.empty()) return;
      std::string d = Pick(dirs);
      std::string into = SomeFolder(s, 2);
      if (into == d || into.compare(0, d.size() + 1, d + "/") == 0) into = Parent(d);
      std::string to = Join(into, FreshName(true));
      Did(rename((s.root + d).c_str(), (s.root + to).c_str()) == 0,
          std::string(s.name) + ": rename folder " + d + " -> " + to);
    } else if (p < 92) {  // the same file changed on both sides
      std::vector<std::string> both;
      for (const auto& f : files) {
        struct stat st;
        if (stat((Other(s).root + f).c_str(), &st) == 0 && S_ISREG(st.st_mode))
          both.push_back(f);
      }
      if (both.empty()) return;
      std::string f = Pick(both);
      for (Side* x : {&local, &remote}) {
        Discard(*x, f);
        if (rng() % 10 < 7 || deletions >= kMaxDeletions) {
          Write(*x, f);
        } else {
          ++deletions;
          Did(unlink((x->root + f).c_str()) == 0,
              std::string(x->name) + ": delete " + f);
        }
      }
    } else {  // the same new file on both sides, in a folder both have
      std::string d = SomeFolder(s, 3);
      struct stat st;
      if (stat((Other(s).root + d).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        d = "/";
      std::string f = Join(d, FreshName(false));
      Write(local, f);
      Write(remote, f);
    }
  }

  Side& Other(const Side& s) { return &s == &local ? remote : local; }

  void SwitchFaults() {
    if (rng() % 3 == 0) {
      r.env.ClearFaults();
      Note("faults cleared");
    }
    if (rng() % 3 != 0) return;
    std::vector<std::string> paths = Items(remote, false);
    for (const auto& d : Items(remote, true)) paths.push_back(d);
    const std::string path = paths.empty() ? "/" : UrlEncode(Pick(paths));
    const std::string count = std::to_string(1 + rng() % 5);
    std::string fault;
    switch (rng() % 9) {
      case 0:
        fault = "name=slow&value=" + std::to_string(100 + rng() % 700);
        break;
      case 1:
        fault = "name=list_fail&path=/&value=0&count=" + count;
        break;
      case 2:
        fault = "name=upload_507&count=" + count;
        break;
      case 3:
        fault = "name=download_break&value=" + std::to_string(1 + rng() % 4000) +
                "&count=" + count;
        break;
      case 4:
        fault = "name=delete_202&path=" + path +
                "&value=" + std::to_string(100 + rng() % 2000);
        break;
      case 5:
        fault = "name=status&path=" + path +
                "&value=" + (rng() % 2 ? "500" : "503") + "&count=" + count;
        break;
      case 6:
        fault = "name=download_link_status&path=" + path + "&value=500";
        break;
      case 7:
        fault = "name=upload_link_status&path=" + path + "&value=503";
        break;
      default:
        fault = "name=delete_status&path=" + path + "&value=500&count=" + count;
        break;
    }
    int status = r.env.emu.Control("/_emu/fault?" + fault);
    Note("fault " + fault + " -> " + std::to_string(status));
    ++stats.faults;
  }

  void KillAndRestart() {
    if (r.pid > 0) {
      kill(r.pid, SIGKILL);
      waitpid(r.pid, nullptr, 0);
      r.pid = -1;
    }
    ++stats.kills;
    Note("daemon killed");
    // The daemon starts its log afresh; the one before the kill is kept.
    std::string log = r.env.root + "/daemon.log";
    (void)rename(log.c_str(), (log + ".before_kill").c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 2000));
    ASSERT_TRUE(r.Start());
  }

  std::string Diff(const Tree& l, const Tree& d) {
    std::string out;
    int n = 0;
    for (const auto& kv : l) {
      auto it = d.find(kv.first);
      if (it == d.end()) {
        if (n++ < 20) out += "\n  only on the NAS: " + kv.first;
      } else if (it->second != kv.second) {
        if (n++ < 20) out += "\n  differs: " + kv.first;
      }
    }
    for (const auto& kv : d) {
      if (l.count(kv.first) == 0 && n++ < 20)
        out += "\n  only on the drive: " + kv.first;
    }
    return out;
  }

  std::string CheckVersions(const Tree& l, const Tree& d) {
    std::string out;
    std::set<int> present, recycled;
    stats.conflicts = 0;
    for (const Tree* t : {&l, &d}) {
      for (const auto& kv : *t) {
        if (kv.second == kDir) continue;
        int v = model.VersionOf(kv.second);
        if (v == 0) {
          out += "\n  " + kv.first + " holds no version anyone wrote (" +
                 std::to_string(kv.second.size()) + " bytes)";
        }
        present.insert(v);
        if (t == &l && kv.first.find('(') != std::string::npos) ++stats.conflicts;
      }
    }
    const Tree bin = RecycledTree(r);
    for (const auto& kv : bin) {
      if (kv.second != kDir) recycled.insert(model.VersionOf(kv.second));
    }
    int recycledOnly = 0;
    for (int v = 1; v <= model.Count(); ++v) {
      if (present.count(v) || model.discarded.count(v)) continue;
      if (recycled.count(v)) {
        ++recycledOnly;
        continue;
      }
      out += "\n  version v" + std::to_string(v) + " is lost";
    }
    if (recycledOnly > stats.recycledOnly) {
      printf("note: %d versions the user kept are only in the recycle bin\n",
             recycledOnly);
    }
    stats.recycledOnly = recycledOnly;
    return out;
  }

  DaemonRun& r;
  std::mt19937 rng;
  Side local, remote;
  Model model;
  int nameCount = 0;
  int deletions = 0;
  double settleSeconds = 0;
  std::deque<std::string> journal;
};

// Keeps the logs of a failed run where CIRRAD_RANDOM_KEEP points.
void KeepLogs(DaemonRun& r) {
  const char* keep = getenv("CIRRAD_RANDOM_KEEP");
  if (keep == nullptr || *keep == '\0') return;
  MkdirP(keep);
  for (const char* name : {"/daemon.log", "/daemon.log.before_kill"}) {
    std::string text = ReadFile(r.env.root + name);
    if (!text.empty()) (void)WriteFile(std::string(keep) + name, text);
  }
  printf("logs kept in %s\n", keep);
}

}  // namespace

TEST(RandomRun, BothSidesAgreeAndNoVersionIsLost) {
  const unsigned seed =
      static_cast<unsigned>(EnvNumber("CIRRAD_RANDOM_SEED", 20261218));
  const int ops = EnvNumber("CIRRAD_RANDOM_OPS", 120);
  const int burst = std::max(1, EnvNumber("CIRRAD_RANDOM_BURST", 15));
  const int rounds = std::max(1, EnvNumber("CIRRAD_RANDOM_ROUNDS", 2));
  printf(
      "random run: seed %u, %d operations, %d per round, a quiet point every %d "
      "rounds "
      "(set CIRRAD_RANDOM_SEED to replay)\n",
      seed, ops, burst, rounds);
  fflush(stdout);

  DaemonRun r;
  ASSERT_EQ(0, r.Prepare(Case("random", {}, {}, {}, {}, {}), 0));
  // The drive is checked every 2 seconds and walked every 6, so that
  // renames and deletions on the drive are seen within a round or two.
  r.extraEnv = {{"CIRRAD_REMOTE_CHECK_SECONDS", "2"},
                {"CIRRAD_REMOTE_WALK_SECONDS", "6"}};
  const pid_t bin =
      StartRecycleBin(r, "cirrad_random_recycle." + std::to_string(getpid()));
  ASSERT_GT(bin, 0);
  ASSERT_TRUE(r.Start());

  RandomRun run(r, seed);
  const auto start = Clock::now();
  std::string failure;
  while (run.stats.ops < ops && failure.empty() &&
         !::testing::Test::HasFatalFailure()) {
    for (int i = 0; i < rounds && run.stats.ops < ops; ++i) {
      run.Round(std::min(burst, ops - run.stats.ops));
      if (::testing::Test::HasFatalFailure()) break;
    }
    if (::testing::Test::HasFatalFailure()) break;
    failure = run.QuietPoint();
    printf("quiet point %d after %.0f s: %s%s\n", run.stats.quiet,
           std::chrono::duration<double>(Clock::now() - start).count(),
           run.Summary().c_str(), failure.empty() ? "" : " -- FAILED");
    fflush(stdout);
  }
  if (!failure.empty()) KeepLogs(r);
  if (!failure.empty()) {
    ADD_FAILURE() << failure << "\nseed " << seed << ", after " << run.stats.ops
                  << " operations; the last ones:\n"
                  << run.Recent();
  }
  printf(
      "random run done: seed %u, %d operations, %d quiet points, %d kills, %d "
      "faults, "
      "%.0f s\n",
      seed, run.stats.ops, run.stats.quiet, run.stats.kills, run.stats.faults,
      std::chrono::duration<double>(Clock::now() - start).count());
  r.Kill();
  StopProgram(bin);
}
