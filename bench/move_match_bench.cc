// move_match_bench - what finding moved items costs a cycle (not a test).
//
// Tables of N synchronised files in 1,000 folders (LocalFiles, RemoteFiles
// and SyncFiles in a real SQLite file, every row with the identities a
// synchronisation records: inode, digest, resource id) are built once per
// size. The move pass of both directions, as a cycle runs it
// (FindMovedItems for the drive, then for the NAS), is timed over them:
//   none    nothing moved;
//   nas     K files moved on the NAS, each into another folder (spread
//           over the table);
//   drive   K files moved on the drive, likewise;
//   folder  one folder renamed on the NAS (its files move along);
// beside one three-table join on PATH measured on the same tables (the
// floor of any comparison pass) and, with nothing moved, a whole idle cycle.
// The pass finds at most 512 moves per run (kPassBatch); the moves it
// starts find no sides here (no managers are set up) and end at once, so
// the figure is the matching and the dispatch. The pass is linear when its
// ratio to the join stays the same from the smallest size to the largest;
// the time per row is printed too.
//
// Usage: move_match_bench [--moved K] [--repeat R] [rows...]
//        (default K = 1000, R = 5; rows 10000 100000 1000000)
// Every figure is also printed as "RESULT key value" for scripts/bench.sh;
// a run is the best of R.
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "client_env.h"
#include "daemon_state.h"
#include "filetable.h"
#include "sync_engine.h"

using namespace client_test;

namespace {

double Now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

constexpr int kFolders = 1000;

// The rows of `rows` synchronised files /dFFF/fIIIIIII.txt (file i in
// folder i % 1000) and their 1,000 folders, alike on both sides and in the
// records. 0 or the failed statement's result.
int BuildTables(int rows) {
  Lock guard(FileTableLock());
  int rc = SendQuery(nullptr, "BEGIN;");
  // Folders: inode 1,000,000,000 + j on the NAS, resource id dir-j.
  const char* kFolderRows =
      "WITH RECURSIVE c(j) AS (SELECT 0 UNION ALL SELECT j+1 FROM c WHERE j<%d) "
      "INSERT INTO %s SELECT NULL,printf('/d%%03d',j),printf('d%%03d',j),"
      "printf('/d%%03d',j),'/',0,1600000000,1%s FROM c;";
  if (rc == 0) {
    rc = SendQuery(nullptr, kFolderRows, kFolders - 1, "LocalFiles",
                   ",1000000000+j,1600000000000000000");
  }
  if (rc == 0) {
    rc = SendQuery(nullptr, kFolderRows, kFolders - 1, "RemoteFiles",
                   ",NULL,printf('dir-%d',j)");
  }
  if (rc == 0) {
    rc = SendQuery(
        nullptr,
        "INSERT INTO SyncFiles(lID,rID,NAME,PATH,PARENT,SIZE,MTIME,ISFOLDER,"
        "LINODE,LCTIME,DIGEST,RESID) SELECT L.ID,L.ID,L.NAME,L.PATH,L.PARENT,0,"
        "L.MTIME,1,L.INODE,NULL,NULL,R.RESOURCE_ID FROM LocalFiles L JOIN "
        "RemoteFiles R ON R.PATH=L.PATH;");
  }
  // Files: inode i + 1, digest and resource id of their own.
  const char* kFileRows =
      "WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM c WHERE i<%d) "
      "INSERT INTO %s SELECT NULL,printf('/d%%03d/f%%07d.txt',i%%1000,i),"
      "printf('f%%07d.txt',i),printf('/d%%03d/f%%07d.txt',i%%1000,i),"
      "printf('/d%%03d',i%%1000),4096,1600000000,0%s FROM c;";
  if (rc == 0) {
    rc = SendQuery(nullptr, kFileRows, rows - 1, "LocalFiles",
                   ",i+1,1600000000000000000");
  }
  if (rc == 0) {
    rc = SendQuery(nullptr, kFileRows, rows - 1, "RemoteFiles",
                   ",printf('%032x',i),printf('file-%d',i)");
  }
  if (rc == 0) {
    rc = SendQuery(
        nullptr,
        "INSERT INTO SyncFiles(lID,rID,NAME,PATH,PARENT,SIZE,MTIME,ISFOLDER,"
        "LINODE,LCTIME,DIGEST,RESID) SELECT L.ID,L.ID,L.NAME,L.PATH,L.PARENT,"
        "L.SIZE,L.MTIME,0,L.INODE,L.CTIME,R.DIGEST,R.RESOURCE_ID FROM LocalFiles "
        "L JOIN RemoteFiles R ON R.PATH=L.PATH WHERE L.ISFOLDER=0;");
  }
  (void)SendQuery(nullptr, rc == 0 ? "END;" : "ROLLBACK;");
  if (rc == 0) rc = SendQuery(nullptr, "ANALYZE;");
  return rc;
}

// Moves `moved` files, spread evenly over the table, each into the next
// folder on pszTable's side, or back again (bBack). File i has FID
// 1,001 + i in both side tables (the folders came first).
int MoveFiles(const char* pszTable, int rows, int moved, bool bBack) {
  const int step = std::max(1, rows / moved);
  const char* folder = bBack ? "(FID-1001)%1000" : "(FID-1000)%1000";
  Lock guard(FileTableLock());
  return SendQuery(nullptr,
                   "UPDATE %s SET PATH=printf('/d%%03d/f%%07d.txt',%s,FID-1001),"
                   "ID=printf('/d%%03d/f%%07d.txt',%s,FID-1001),"
                   "PARENT=printf('/d%%03d',%s) WHERE FID>1000 AND "
                   "(FID-1001)%%%d=0 AND FID-1001<%lld;",
                   pszTable, folder, folder, folder, step,
                   static_cast<long long>(step) * moved);
}

// Renames the NAS folder /d000 to /e000 with everything in it, or back.
int RenameFolder(bool bBack) {
  const char* from = bBack ? "/e000" : "/d000";
  const char* to = bBack ? "/d000" : "/e000";
  Lock guard(FileTableLock());
  return SendQuery(
      nullptr,
      "UPDATE LocalFiles SET PATH='%q'||substr(PATH,6),ID='%q'||substr(ID,6),"
      "PARENT=CASE WHEN PATH='%q' THEN '/' ELSE '%q'||substr(PARENT,6) END,"
      "NAME=CASE WHEN PATH='%q' THEN substr('%q',2) ELSE NAME END "
      "WHERE PATH='%q' OR PATH LIKE '%q/%%';",
      to, to, from, to, from, to, from, from);
}

struct Figure {
  double best = 1e9;
  int started = 0;
};

// The move pass of both directions, best of `repeat`.
Figure MovePass(int repeat) {
  Figure f;
  for (int k = 0; k < repeat; ++k) {
    const double t0 = Now();
    const int toDrive = FindMovedItems(SyncSide::Remote);
    const int toNas = FindMovedItems(SyncSide::Local);
    const double dt = Now() - t0;
    f.best = std::min(f.best, dt);
    f.started = (toDrive < 0 || toNas < 0) ? -1 : toDrive + toNas;
  }
  return f;
}

double JoinTime(int repeat) {
  double best = 1e9;
  for (int k = 0; k < repeat; ++k) {
    const double t0 = Now();
    const int changed = GetResultNumber(
        "FROM LocalFiles L JOIN SyncFiles S ON S.PATH = L.PATH JOIN RemoteFiles R"
        " ON R.PATH = L.PATH WHERE L.MTIME <> S.MTIME OR R.MTIME <> S.MTIME;");
    best = std::min(best, Now() - t0);
    if (changed != 0) printf("join found %d changed rows\n", changed);
  }
  return best;
}

struct Scenario {
  const char* name;
  const char* what;
  std::function<int(bool)> apply;  // false: make the change; true: undo it
  int expected;                    // moves the pass should start
};

// pass / join of each scenario at each size, for the growth figures.
std::map<std::string, std::map<int, double>> g_ratio;

int RunSize(const std::string& dir, int rows, int moved, int repeat) {
  const std::string db = dir + "/match" + std::to_string(rows) + ".db";
  const std::string root = dir + "/root";
  MkdirP(root);
  if (InitFilesTables(db.c_str()) != 0 || SettleSyncTable(root.c_str()) != 0) {
    fprintf(stderr, "tables failed\n");
    return 1;
  }
  double t0 = Now();
  if (BuildTables(rows) != 0) {
    fprintf(stderr, "rows failed\n");
    return 1;
  }
  printf("%d files in %d folders: tables built in %.1f s\n", rows, kFolders,
         Now() - t0);
  bLocalIndexed = true;
  bRemoteIndexed = true;
  SyncSwitches sw;
  int slot = -1;
  double cycle = 1e9;
  for (int k = 0; k < 3; ++k) {
    t0 = Now();
    (void)RunSyncPasses(sw, root.c_str(), &slot);
    cycle = std::min(cycle, Now() - t0);
  }
  const double join = JoinTime(repeat);
  const int batch = std::min(moved, kPassBatch);
  const std::vector<Scenario> scenarios = {
      {"none", "nothing moved", [](bool) { return 0; }, 0},
      {"nas", "files moved on the NAS",
       [&](bool b) { return MoveFiles("LocalFiles", rows, moved, b); }, batch},
      {"drive", "files moved on the drive",
       [&](bool b) { return MoveFiles("RemoteFiles", rows, moved, b); }, batch},
      {"folder", "a folder renamed on the NAS", RenameFolder, 1},
  };
  const std::string key = "moves.match." + std::to_string(rows);
  printf("RESULT %s.join_s %.5f\nRESULT %s.cycle_s %.4f\n", key.c_str(), join,
         key.c_str(), cycle);
  printf("  one 3-table join %.4f s; idle cycle %.4f s\n", join, cycle);
  for (const Scenario& sc : scenarios) {
    if (sc.apply(false) != 0) {
      fprintf(stderr, "%s: the change failed\n", sc.name);
      return 1;
    }
    const Figure f = MovePass(repeat);
    if (sc.apply(true) != 0) {
      fprintf(stderr, "%s: the change was not undone\n", sc.name);
      return 1;
    }
    const double perRow = f.best / rows * 1e9;
    g_ratio[sc.name][rows] = f.best / join;
    printf(
        "  move pass, %-28s %.4f s, %6.1f ns a row, %.2f x the join; %d moves "
        "started\n",
        sc.what, f.best, perRow, f.best / join, f.started);
    if (f.started != sc.expected) {
      printf("  (expected %d moves: the figure is not that of this case)\n",
             sc.expected);
    }
    printf("RESULT %s.%s_s %.5f\nRESULT %s.%s_ns_per_row %.1f\n", key.c_str(),
           sc.name, f.best, key.c_str(), sc.name, perRow);
    printf("RESULT %s.%s_moves %d\n", key.c_str(), sc.name, f.started);
  }
  (void)DeinitFilesTables();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The engine logs every step; keep the figures readable.
  if (getenv("MOVE_BENCH_LOG") == nullptr) {
    if (freopen("/dev/null", "w", stderr) == nullptr) return 1;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<int> sizes;
  int moved = 1000;
  int repeat = 5;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--moved") == 0 && i + 1 < argc) {
      moved = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
      repeat = atoi(argv[++i]);
    } else if (argv[i][0] != '-' && atoi(argv[i]) > 0) {
      sizes.push_back(atoi(argv[i]));
    } else {
      fprintf(stdout,
              "usage: move_match_bench [--moved K] [--repeat R] [rows...]\n");
      return 2;
    }
  }
  if (sizes.empty()) sizes = {10000, 100000, 1000000};
  if (moved < 1 || repeat < 1) return 2;
  std::sort(sizes.begin(), sizes.end());
  printf("RESULT moves.match.moved %d\n", moved);
  for (int n : sizes) {
    const std::string dir = MakeTempDir("movematch");
    const int rc = RunSize(dir, n, moved, repeat);
    RemoveTestTree(dir);
    if (rc != 0) return 1;
  }
  // Linear: the pass keeps its ratio to the join from the smallest size to
  // the largest (the join itself grows as n log n).
  const int lo = sizes.front(), hi = sizes.back();
  if (lo == hi) return 0;
  for (const auto& kv : g_ratio) {
    const double growth = kv.second.at(hi) / kv.second.at(lo);
    printf("move pass, %s: ratio to the join x%.2f from %d to %d rows\n",
           kv.first.c_str(), growth, lo, hi);
    printf("RESULT moves.match.%d_%d.%s_growth %.3f\n", lo, hi, kv.first.c_str(),
           growth);
  }
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  printf("RESULT moves.match.peak_rss_mib %.1f\n", ru.ru_maxrss / 1024.0);
  return 0;
}
