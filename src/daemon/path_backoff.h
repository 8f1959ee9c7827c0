// path_backoff.h - paths held back after their task failed: each failure of
// a path on one side is retried after a growing delay (5 s doubling to at
// most 5 minutes, with a tenth of jitter either way); a failure no retry can
// mend without the user (access refused, a name or size the service
// refuses) waits for a change of the path instead. A change of the path's
// rows in LocalFiles or RemoteFiles releases it at once; a restart forgets
// everything (nothing is stored).
//
// Threads: tasks report failures and successes from the pool workers; the
// passes ask PathHeldBack and the control loop asks for due retries and
// shows the held paths, all on the control loop's thread. The entries are
// guarded by a mutex of this module, which is never held while the file
// tables or the board are used (lock order: file-table lock, then the
// board's lock; this module's lock stands alone).
#ifndef CIRRAD_PATH_BACKOFF_H_
#define CIRRAD_PATH_BACKOFF_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "daemon_state.h"

// The side whose operation failed: Local for downloads and local deletions
// or folder creations, Remote for uploads and drive deletions or creations.
using BackoffSide = SyncSide;

// Delays of the backoff, in milliseconds.
constexpr int64_t kBackoffFirstMs = 5000;
constexpr int64_t kBackoffMaxMs = 300000;

// True for results that no retry mends without the user: -403 (refused),
// -400 and -422 (name refused), -413 and -27 (too large), -36 (name too
// long).
bool IsUserFailure(int iResult);

// Records one failure of the task of pszPath on `side` with its result
// (0 when none applies) and a short reason ("Upload failed"). The path
// waits for a change when IsUserFailure(iResult), otherwise for the next
// delay; a path that waits for a delay is recorded as changed
// (change_record.h), so that the cycle after its retry falls due looks at
// it. Reads the path's rows (file-table lock) before it takes its own
// lock. A delayed retry falls due no earlier than the end of a pause the
// service asked for (Service_Pause_Left_Ms). Any thread.
void PathFailed(const char* pszPath, BackoffSide side, const char* pszReason,
                int iResult);
// As PathFailed, but the path always waits for a change of its rows.
void PathWaitsForChange(const char* pszPath, BackoffSide side,
                        const char* pszReason);
// Forgets the path's failures on `side` (its task succeeded). Any thread.
void PathSucceeded(const char* pszPath, BackoffSide side);

// True while pszPath is held back on either side; a path whose rows changed
// since its failure is released (and forgotten) here. Reads the path's rows
// only when it has an entry. Control loop thread.
[[nodiscard]] bool PathHeldBack(const char* pszPath);
// Milliseconds until the earliest retry that has not fallen due yet; -1
// when none waits. Any thread.
int64_t MsUntilNextRetry();
// True, once per failure, when a delayed retry has fallen due since the
// last call: the caller then asks for another cycle. Any thread.
[[nodiscard]] bool TakeDueRetries();
// Number of paths held back right now (either side).
int HeldPathCount();
// One held entry as the status query shows it.
struct HeldPathInfo {
  std::string path;
  BackoffSide side = BackoffSide::Local;
  std::string words;         // the reason given by the task ("Upload failed")
  int iResult = 0;           // the failure's result; 0 when none applies
  bool bWaitChange = false;  // waits for a change instead of a retry
  int64_t tRetry = 0;        // seconds since the epoch; 0 with bWaitChange
};
// Up to iMax entries held now (one per path and side, by path), and their
// total number through piTotal. Any thread.
std::vector<HeldPathInfo> HeldPathsNow(size_t iMax, int* piTotal);
// Number of paths held now on `side` whose last failure there had iResult.
int HeldPathCountWithResult(BackoffSide side, int iResult);
// The user asked to try again now: every held entry (also one waiting for
// a change) falls due at once, so the next cycle starts its task again,
// and each later failure starts the delays afresh. Returns the number of
// entries released. Any thread (the caller asks for the cycle).
int ReleaseHeldPaths();
// Creates the temporary table HeldPaths(PATH) when missing. 0 or the
// statement's failure.
[[nodiscard]] int EnsureHeldPathsTable();
// Forgets entries whose path changed or whose retry is long past, and fills
// HeldPaths with the paths held back now, so the passes leave them out of
// their selections (a held path never takes the place of one that can
// go). Takes the file-table lock. Control loop thread. 0 or the failure.
[[nodiscard]] int RefreshHeldPaths();
// Brings the board's rows of held paths up to date when the entries changed
// since the last call (at most two rows: the first held path, and the
// second with the count of any further ones). Control loop thread.
void ShowHeldPaths();
// Forgets every entry and removes the board rows (tests).
void ResetBackoff();

#endif  // CIRRAD_PATH_BACKOFF_H_
