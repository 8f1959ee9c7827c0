// index_bench: cost of the daemon's two indexes.
//
// Local: a full walk of a folder of N files (N/100 folders of 100 files and
// one folder of N/10 files) into LocalFiles, against the floor measured in
// the same run on the same tree: `find` printing every row plus `sqlite3`
// importing those rows into a table of the same shape. The ratio of the two
// is the figure; the walk's cost per file at each size shows whether it
// grows linearly.
// Remote: the first merge of a drive of N files in N/100 folders from the
// project's emulator, counting the listing requests against one per folder
// and page; then a fresh start with nothing changed, which walks the whole
// drive again at the same cost (as the running daemon does once every walk
// interval: the figure per walk and per day is printed); then one new file
// deep down, found along its path alone.
//
// Idle: with --idle S, both updater threads then run for S seconds over the
// drive's files (the local one on the emulator's own copy of them, so both
// tables hold the whole drive) and the process's CPU share and resident
// memory are reported.
//
// Usage: index_bench [--sizes N,N,...] [--remote N,N,...] [--repeat R]
//                    [--idle S] [--keep]
// --repeat measures each local size and each remote merge R times (the tree
// is made once per size). Besides the readable lines, every figure is printed
// as "RESULT key value" for scripts/bench.sh.
// Log lines of the daemon code go to a file in the bench folder (the daemon
// writes them to its log file too).
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cir_api.h"
#include "cirrad_api.h"
#include "client_env.h"
#include "daemon_index.h"
#include "filetable.h"
#include "localfsm.h"

namespace {

double Now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

int RemoveOne(const char* p, const struct stat*, int, struct FTW*) {
  return remove(p);
}

bool Touch(const std::string& path) {
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, "x", 1) == 1;
  close(fd);
  return ok;
}

// N/100 folders of 100 files and one folder of N/10 files below root.
bool MakeTree(const std::string& root, int n, bool bigFolder) {
  if (mkdir(root.c_str(), 0775) != 0) return false;
  int folders = n / 100;
  for (int d = 0; d < folders; ++d) {
    std::string dir = root + "/d" + std::to_string(d);
    if (mkdir(dir.c_str(), 0775) != 0) return false;
    for (int f = 0; f < 100; ++f) {
      if (!Touch(dir + "/f" + std::to_string(f) + ".txt")) return false;
    }
  }
  if (bigFolder) {
    std::string big = root + "/big";
    if (mkdir(big.c_str(), 0775) != 0) return false;
    for (int f = 0; f < n / 10; ++f) {
      if (!Touch(big + "/f" + std::to_string(f) + ".txt")) return false;
    }
  }
  return true;
}

int Run(const std::string& cmd) {
  int rc = system(cmd.c_str());
  if (rc != 0) fprintf(stdout, "command failed (%d): %s\n", rc, cmd.c_str());
  return rc;
}

struct LocalFigures {
  int files = 0;
  double find = 0, import = 0, walk = 0;
  long long rows = 0;
};

long PeakResidentKiB() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// One measurement of both sides over the tree at root (already made).
bool BenchLocal(const std::string& dir, const std::string& root, int n,
                LocalFigures* out) {
  out->files = n / 100 * 100 + n / 10;
  unlink((dir + "/base" + std::to_string(n) + ".db").c_str());
  unlink((dir + "/test" + std::to_string(n) + ".db").c_str());
  unlink((dir + "/test" + std::to_string(n) + ".db-wal").c_str());
  unlink((dir + "/test" + std::to_string(n) + ".db-shm").c_str());
  const std::string tsv = dir + "/rows" + std::to_string(n) + ".tsv";
  const std::string baseDb = dir + "/base" + std::to_string(n) + ".db";
  const std::string sql = dir + "/import" + std::to_string(n) + ".sql";
  // Warm the cache the same way for both sides.
  if (Run("find '" + root + "' > /dev/null") != 0) return false;

  double t0 = Now();
  if (Run("find '" + root + "' -printf '%p\\t%f\\t%h\\t%s\\t%T@\\t%y\\n' > '" + tsv +
          "'") != 0)
    return false;
  out->find = Now() - t0;

  FILE* f = fopen(sql.c_str(), "w");
  if (f == nullptr) return false;
  fprintf(f,
          "CREATE TABLE T(PATH TEXT UNIQUE NOT NULL, NAME TEXT NOT NULL,"
          " PARENT TEXT NOT NULL, SIZE INT, MTIME INT, KIND TEXT);\n"
          ".mode tabs\n.import '%s' T\n",
          tsv.c_str());
  fclose(f);
  t0 = Now();
  if (Run("sqlite3 '" + baseDb + "' < '" + sql + "'") != 0) return false;
  out->import = Now() - t0;

  const std::string db = dir + "/test" + std::to_string(n) + ".db";
  if (InitFilesTables(db.c_str()) != 0) return false;
  LocalUpdaterState state;
  {
    LocalFSM fsm(root.c_str());
    g_pLocalFSM = &fsm;
    t0 = Now();
    (void)LocalTableUpdaterTurn(&state);
    out->walk = Now() - t0;
    out->rows = GetResultNumber("FROM LocalFiles;");
    g_pLocalFSM = nullptr;
  }
  (void)DeinitFilesTables();
  return state.iWalkResult == 0;
}

// Listing requests a folder of n children costs: pages of 100, and a page
// more when n is a multiple of 100 (the last full page says nothing about
// the end).
// Listing requests for a folder of n items: pages of 100, the last one
// known from the folder's total (an empty folder still costs one).
int Pages(int n) { return n <= 100 ? 1 : (n + 99) / 100; }

double CpuSeconds() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long ResidentKiB() {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (fgets(line, sizeof(line), f)) {
    if (sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  }
  fclose(f);
  return kib;
}

// Both updaters on their threads, idle after their first turns.
void BenchIdle(const std::string& localRoot, int seconds) {
  LocalFSM fsm(localRoot.c_str());
  g_pLocalFSM = &fsm;
  bLocalIndexed = false;
  ResumeIndexUpdaters();
  std::thread local([] { LocalTableUpdater(nullptr); });
  std::thread remote([] { RemoteTableUpdater(nullptr); });
  for (int i = 0; i < 600 && !bLocalIndexed; ++i) usleep(100 * 1000);
  sleep(2);  // the remote check and the first waits
  double cpu0 = CpuSeconds();
  double t0 = Now();
  sleep(static_cast<unsigned>(seconds));
  double cpu = CpuSeconds() - cpu0;
  double t = Now() - t0;
  fprintf(stdout,
          "idle with %d local and %d remote rows: %.2f%% of one core over "
          "%.0f s, resident %ld KiB (the whole bench process)\n",
          GetResultNumber("FROM LocalFiles;"), GetResultNumber("FROM RemoteFiles;"),
          100.0 * cpu / t, t, ResidentKiB());
  StopIndexUpdaters();
  local.join();
  remote.join();
  ResumeIndexUpdaters();
  g_pLocalFSM = nullptr;
}

bool BenchRemote(const std::string& dir, int n, int repeat, int idle) {
  client_test::ClientEnv env;
  if (env.Start() != 0) {
    fprintf(stdout, "emulator did not start\n");
    return false;
  }
  const int folders = n / 100;
  if (!MakeTree(env.emu.DiskPath("/r"), n, false)) return false;
  // The drive root holds the one folder /r. Every start walks the whole
  // drive: one listing per folder and page, changed or not.
  const int expectWalk = Pages(1) + Pages(folders) + folders * Pages(100);

  LiveAPI api;
  api.SetHomePath(env.home.c_str());
  CirApiFSM fsm(&api, (env.root + "/time_map").c_str());
  g_pRemoteFSM = &fsm;
  const std::string db = dir + "/remote" + std::to_string(n) + ".db";
  if (InitFilesTables(db.c_str()) != 0) return false;

  bool ok = true;
  int walkLists = 0;
  RemoteUpdaterState state;
  for (int run = 0; run < repeat; ++run) {
    if (run > 0) {  // the next first merge starts from empty tables
      (void)DeinitFilesTables();
      unlink(db.c_str());
      if (InitFilesTables(db.c_str()) != 0) return false;
    }
    for (int start = 1; start <= 2; ++start) {
      g_tRemoteLastMtime = 0;  // a fresh start of the daemon
      state = RemoteUpdaterState();
      env.emu.Control("/_emu/reset_counters");
      double t0 = Now();
      int pause = RemoteTableUpdaterTurn(&state);
      double t = Now() - t0;
      int lists = env.emu.Counter("list");
      fprintf(stdout,
              "remote merge, start %d (%s): %d files in %d folders: %.2f s, %d "
              "listing requests (expected %d) %s\n",
              start,
              start == 1 ? "empty table" : "whole-drive walk, nothing changed",
              folders * 100, folders, t, lists, expectWalk,
              pause == kRemoteMergedPause && lists == expectWalk ? "ok" : "FAIL");
      ok = ok && pause == kRemoteMergedPause && lists == expectWalk;
      const char* what = start == 1 ? "first" : "nochange";
      fprintf(stdout, "RESULT merge.%d.%s_s %.4f\n", n, what, t);
      fprintf(stdout, "RESULT merge.%d.%s_requests %d\n", n, what, lists);
      fprintf(stdout, "RESULT merge.%d.%s_expected %d\n", n, what, expectWalk);
      if (start == 2) walkLists = lists;
    }
  }
  // A running daemon lists every folder once a coverage period, in slices:
  // the requests of one whole walk (the baseline) each period, however
  // little changed.
  fprintf(stdout,
          "every folder once in %d s: %d listing requests per period for %d "
          "files (%.2f per 100 files; x%.2f of the first merge), %.0f "
          "requests per day\n",
          kRemoteCoveragePeriod, walkLists, folders * 100,
          100.0 * walkLists / (folders * 100), 1.0 * walkLists / expectWalk,
          86400.0 / kRemoteCoveragePeriod * walkLists);
  fprintf(stdout, "RESULT merge.%d.walk_per_day %.0f\n", n,
          86400.0 / kRemoteCoveragePeriod * walkLists);

  // Between walks: one new file deep down, whose folders' times above its
  // own folder do not move, is found along its path alone.
  const std::string deep = env.emu.DiskPath("/r/d0/new.txt");
  struct stat before;
  if (stat(env.emu.DiskPath("/r").c_str(), &before) != 0) return false;
  sleep(1);  // the change check tells uploads apart by their second
  FILE* f = fopen(deep.c_str(), "w");
  if (f == nullptr) return false;
  fputs("new", f);
  fclose(f);
  env.emu.Control("/_emu/reset_counters");
  int pause = RemoteTableUpdaterTurn(&state);
  int lists = env.emu.Counter("list");
  const int expectDeep = Pages(1) + Pages(folders) + Pages(101);
  fprintf(stdout,
          "merge after one new file in /r/d0: %d listing requests (expected %d) "
          "%s\n",
          lists, expectDeep,
          pause == kRemoteMergedPause && lists == expectDeep ? "ok" : "FAIL");
  ok = ok && pause == kRemoteMergedPause && lists == expectDeep;
  fprintf(stdout, "RESULT merge.%d.deep_requests %d\n", n, lists);
  fprintf(stdout, "RESULT merge.%d.deep_expected %d\n", n, expectDeep);
  fprintf(stdout, "remote rows: %d\n", GetResultNumber("FROM RemoteFiles;"));
  if (idle > 0) BenchIdle(env.emu.DiskPath(""), idle);
  g_pRemoteFSM = nullptr;
  (void)DeinitFilesTables();
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {10000, 50000, 100000};
  std::vector<int> remotes = {100000};
  int repeat = 1;
  int idle = 0;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--sizes") == 0 && i + 1 < argc) {
      sizes.clear();
      for (char* p = strtok(argv[++i], ","); p; p = strtok(nullptr, ",")) {
        sizes.push_back(atoi(p));
      }
    } else if (strcmp(argv[i], "--remote") == 0 && i + 1 < argc) {
      remotes.clear();
      for (char* p = strtok(argv[++i], ","); p; p = strtok(nullptr, ",")) {
        if (atoi(p) > 0) remotes.push_back(atoi(p));
      }
    } else if (strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
      repeat = std::max(1, atoi(argv[++i]));
    } else if (strcmp(argv[i], "--idle") == 0 && i + 1 < argc) {
      idle = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--keep") == 0) {
      keep = true;
    } else {
      fprintf(stderr,
              "usage: %s [--sizes N,N,...] [--remote N,N,...] [--repeat R] "
              "[--idle S] [--keep]\n",
              argv[0]);
      return 2;
    }
  }
  char tmpl[] = "/tmp/index_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  const std::string log = dir + "/daemon.log";
  if (freopen(log.c_str(), "w", stderr) == nullptr) return 1;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  fprintf(stdout, "bench folder %s (log %s)\n", dir.c_str(), log.c_str());

  bool ok = true;
  double firstPerFile = 0;
  for (int n : sizes) {
    const std::string root = dir + "/root" + std::to_string(n);
    if (!MakeTree(root, n, true)) {
      fprintf(stdout, "cannot build the tree of %d files\n", n);
      ok = false;
      continue;
    }
    for (int run = 0; run < repeat; ++run) {
      LocalFigures fig;
      if (!BenchLocal(dir, root, n, &fig)) {
        fprintf(stdout, "local index of %d files failed\n", n);
        ok = false;
        continue;
      }
      double floor = fig.find + fig.import;
      double perFile = fig.walk / fig.files * 1e6;
      if (firstPerFile == 0) firstPerFile = perFile;
      fprintf(stdout,
              "local index: %d files (%lld rows): walk %.2f s; find %.2f s + "
              "import %.2f s = %.2f s; ratio %.2f (limit 3); %.1f us/file "
              "(x%.2f of the smallest size); peak resident %ld KiB\n",
              fig.files, fig.rows, fig.walk, fig.find, fig.import, floor,
              fig.walk / floor, perFile, perFile / firstPerFile, PeakResidentKiB());
      fprintf(stdout, "RESULT index.%d.walk_s %.4f\n", n, fig.walk);
      fprintf(stdout, "RESULT index.%d.base_s %.4f\n", n, floor);
      fprintf(stdout, "RESULT index.%d.files %d\n", n, fig.files);
      fprintf(stdout, "RESULT index.%d.peak_rss_mib %.1f\n", n,
              PeakResidentKiB() / 1024.0);
    }
    nftw(root.c_str(), RemoveOne, 64, FTW_DEPTH | FTW_PHYS);
  }
  for (size_t i = 0; i < remotes.size(); ++i) {
    // The idle phase runs over the last (largest) drive only.
    int idleHere = i + 1 == remotes.size() ? idle : 0;
    ok = BenchRemote(dir, remotes[i], repeat, idleHere) && ok;
  }

  if (!keep) nftw(dir.c_str(), RemoveOne, 64, FTW_DEPTH | FTW_PHYS);
  return ok ? 0 : 1;
}
