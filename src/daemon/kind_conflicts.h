// kind_conflicts.h - paths that are a file on one side and a folder on the
// other. Nothing below such a path can be placed or removed where it is a
// file, so the passes leave it alone. Where the record shows that one side
// replaced its item, the deletion passes remove the other side's item
// (sync_engine.h); otherwise verification meets the path once and records
// it, and the board shows one error row for all of them (both kept) until
// one of the two items is renamed or removed.
//
// Tables (temporary, rebuilt from LocalFiles and RemoteFiles): KindPaths,
// every such path now (refreshed once per cycle, read by the passes'
// selections); KindConflicts, the paths verification recorded (kept out of
// later verification selections while the conflict lasts).
//
// Threads: RecordKindConflict is called by verification tasks on the pool;
// everything else runs on the control loop's thread. Each statement takes
// the file-table lock by itself; the board row is posted under the board's
// lock afterwards (lock order: file-table lock, then the board's).
// Results: 0 or the failed statement's result, per function.
#ifndef CIRRAD_KIND_CONFLICTS_H_
#define CIRRAD_KIND_CONFLICTS_H_

#include <string>

// Creates KindConflicts and KindPaths when missing.
[[nodiscard]] int EnsureKindTables();
// Records pszPath as a file on one side and a folder on the other. -22 for
// a null path.
[[nodiscard]] int RecordKindConflict(const char* pszPath);
// Which paths RefreshKindPaths looks at.
enum class KindRefresh {
  kEvery,        // every path of the tables
  kScopeHolds,   // the cycle's scope (change_record.h), which holds every
                 // path of such a conflict
  kScopeChanged  // the cycle's scope, which holds every path whose rows
                 // changed since the last refresh (the others are kept)
};
// Fills KindPaths anew with every path that is a file on one side and a
// folder on the other, looking at the paths `how` names.
[[nodiscard]] int RefreshKindPaths(KindRefresh how = KindRefresh::kEvery);
// Drops the recorded paths that are no longer in conflict; the number of
// those still recorded, or -1.
int CountKindConflicts();
// Shows (or removes) the board's error row for the recorded conflicts.
// Control thread.
void ShowKindConflicts();

// An SQL condition, true when the path pszPathExpr (a program constant such
// as "X.PATH") lies below a path of KindPaths.
std::string BelowKindConflictSql(const char* pszPathExpr);

#endif  // CIRRAD_KIND_CONFLICTS_H_
