// daemon_index.h - the daemon's two index updaters and the flags they share
// with the control loop.
//
// The local index updater keeps LocalFiles equal to the synchronised folder:
// a full walk in one transaction at start (and whenever the change watcher
// restarted or an event batch failed), then the change watcher's coalesced
// events, one transaction per batch. The remote index updater asks the drive
// for its uploads since the last check and, when something new arrived,
// merges the drive's listing into RemoteFiles folder by folder through the
// listing tables "TmpTable%d", following the new uploads' paths; at start
// the merge walks every folder of the drive, and from then on every turn
// lists the next slice of folders, oldest listed first, so that each folder
// is listed again within the coverage period, spread over it evenly.
//
// Threads: LocalTableUpdater and RemoteTableUpdater are thread entries (a
// null argument); each updater's functions below run on its own thread (or
// a test's), never two of one kind at once. The local walk and an event
// batch hold the file-table lock (filetable.h) across their transaction; the
// remote merge takes it statement by statement (and across the short
// transaction that stores one chunk of a listing), never while it waits for
// the network. Lock order: file-table lock, then the board's lock.
// The flags and managers they share with the rest of the daemon are in
// daemon_state.h.
//
// Ownership: the updaters use g_pLocalFSM, g_pRemoteFSM and its account
// object; the daemon's main creates those before it starts the threads and
// never deletes them while the threads run.
//
// Results: 0 on success, a negative number on failure (see each function).
#ifndef CIRRAD_DAEMON_INDEX_H_
#define CIRRAD_DAEMON_INDEX_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "cirrad_thread.h"
#include "daemon_state.h"

class FileInfo;
class LocalFSM;
class CirApiFSM;

// Upload time of the newest item on the drive not dated in the future, as
// last seen by RemoteMCheck (seconds since the epoch; 0 at start and while
// none is known, which makes the next check report a change). Used by the
// remote updater only.
extern int64_t g_tRemoteLastMtime;

// Biggest file the local index takes in (10 GiB less 1 MiB).
constexpr int64_t kMaxIndexedFileSize = 10736369664LL;
// Seconds an updater pauses after a failure.
constexpr int kIndexFailPause = 20;
// Seconds the remote updater pauses after an unchanged check and after a
// complete merge. CIRRAD_REMOTE_CHECK_SECONDS, when set (tests), replaces
// both, so that a test sees drive changes without waiting ten minutes.
constexpr int kRemoteIdlePause = 60;
constexpr int kRemoteMergedPause = 600;
// How far ahead of the clock an upload may be dated and still count as the
// newest upload (some skew between clocks is allowed).
constexpr int64_t kRemoteStaleAge = 21600;
// Every folder of the drive is listed at least once within this many
// seconds, changed or not, so that edits and deletions deep in the drive
// arrive even when no folder time above them moved (the change check sees
// uploads only). The whole drive is walked once at start; after that each
// turn of the updater lists a slice of the folders, oldest listed first,
// sized by the time since the last slice (the folder count times that time
// over the period), so the listing is spread evenly instead of coming in
// bursts. CIRRAD_REMOTE_WALK_SECONDS, when set (tests), replaces it.
constexpr int kRemoteCoveragePeriod = 21600;
// The coverage period in force (the variable above, or the constant).
int RemoteCoveragePeriod();
// Asks the remote updater for a walk of the whole drive now (the user's
// "look for changes now"): its pause ends within a quarter of a second.
// Any thread.
void RequestRemoteCheck();

// ---- thread entries (never return unless StopIndexUpdaters was called) ----
void* LocalTableUpdater(void* pArg);
void* RemoteTableUpdater(void* pArg);
// Makes both updater loops (and their pauses) return soon; tests and an
// orderly end. ResumeIndexUpdaters allows them to run again.
void StopIndexUpdaters();
void ResumeIndexUpdaters();
bool IndexUpdatersStopped();
// Sleeps iSeconds in short steps; false when it ended early because the
// updaters were stopped.
bool IndexPause(int iSeconds);

// ---- local index ----
// True when the item belongs in the local index: not "." or "..", not a
// file named Thumbs.db in any letter case, no ":" in the name, and no
// bigger than kMaxIndexedFileSize.
bool IsLocalFileVaild(FileInfo* pFile);
// Watches, lists and indexes the folder pszID (pszDir = its path and "/")
// and everything below it. What the listing passes over, and a folder
// reached a second time (a bind mount), is recorded as left out
// (left_out.h) with its reason instead. At ilevel 0 the walk is one transaction
// (rolled back on failure). REQUIRES nothing; takes the file-table lock itself. 0,
// or the failing step's result.
[[nodiscard]] int MointerLocalFiles(const char* pszID, const char* pszDir,
                                    int ilevel);
// Applies every due event of the change watcher in one transaction.
// 0; -75 for an event of an unusable type; otherwise the failure. A failed
// batch is rolled back completely.
[[nodiscard]] int UpdateLocalTable();

// Makes the local updater walk the folder again (for example once the
// synchronised folder is back after it was away): resets the change watcher
// and clears bLocalIndexed under the file-table lock, so a walk in progress
// ends first instead of finishing with half of its watches gone.
void RequestLocalReindex();

// Seconds the local updater waits for a synchronised folder that cannot be
// read, at first and at most (doubling in between).
constexpr int kUnreadableFirstPause = 5;
constexpr int kUnreadableMaxPause = 60;

// State of the local updater between its turns.
struct LocalUpdaterState {
  int iWalkResult = 0;       // result of the last full walk (0 = none failed)
  bool bWalked = false;      // a full walk succeeded since the last failed batch
  int iSlot = -1;            // the updater's board slot
  int iUnreadablePause = 0;  // the last wait for an unreadable root (0: none)
};
// One turn of the local updater: a full walk when none succeeded yet, the
// watcher restarted or the last batch failed (the next cycle then compares
// every path, change_record.h); else the due events; else a
// wait of up to one second for one. A failed walk pauses 20 seconds itself
// (holding the file-table lock, so nobody reads the empty table). A
// synchronised folder that cannot be read is not walked: bLocalIndexed is
// cleared and the turn returns a pause that grows from
// kUnreadableFirstPause to kUnreadableMaxPause. Returns the seconds to pause
// before the next turn (20 after a failed batch).
[[nodiscard]] int LocalTableUpdaterTurn(LocalUpdaterState* pState);

// ---- remote index ----
// Asks for the uploads since the last check (a window of the 100 newest)
// and remembers each one that was not in the last answer and is not
// indexed yet, so that the next merge follows its path; when nothing of the
// last answer is in a full window, the next merge walks the whole drive
// instead. What is new is told by each upload's resource id, time, size
// and digest, never by comparing times, so items dated in the future blind
// nothing; an upload of the last answer that only moved is followed to its
// new path unless RemoteFiles holds it there already (the daemon's own
// move), and it shows that nothing was missed.
// The first check after a start reports a change, so that the drive is
// walked; an old newest upload does not (the coverage slices find what the
// check cannot see).
// 1: the drive changed or is due for a merge; 0: unchanged; negative: the
// check failed (-22 without a remote manager or account; the token's
// failure, -126 without a login; the request's failure; -1 for an answer
// without a usable "items" array or upload time).
[[nodiscard]] int RemoteMCheck();
// Merges the remote folder pszID (path pszDir, "/" for the root) at
// recursion depth ilevel into pszTableName, descending into new and changed
// folders. Rows written (stamped, filetable.h) after a folder's listing
// began are neither added, changed nor removed by it. 0, or the failing
// step's result (no row of the folder is removed unless its listing was
// complete); -11 when the folder, or one above it, had its row written
// while it was listed; -4 once StopIndexUpdaters was called.
// A complete merge of a folder records in temp.RemoteListed (filetable.h)
// when its listing began, and its child folders that have no record yet as
// never listed, so that the coverage slices come to them.
[[nodiscard]] int UpdateRemoteTable(const char* pszID, const char* pszDir,
                                    int ilevel, const char* pszTableName);
// The daemon moved the drive's folder pszFrom (and everything below it) to
// pszTo: the records of when those folders were last listed follow them
// (what was at pszTo goes), so the coverage slices do not take the moved
// folders for never listed and list them all again. Any thread; part of
// the caller's Transaction when it holds one. 0, -22 for a null argument or
// the root, or the failed statement's result.
[[nodiscard]] int MoveListedFolders(const char* pszFrom, const char* pszTo);
// Copies pszDir to pszOut without one trailing "/" ("/" stays "/").
// 0; -22 for a null argument or a path of iSize bytes or more.
[[nodiscard]] int GetPathFromDir(char* pszOut, const char* pszDir, size_t iSize);

// State of the remote updater between its turns.
struct RemoteUpdaterState {
  bool bMergePending = false;  // a merge failed and is repeated unchecked
  bool bWholeWalk = false;     // the pending merge walks the whole drive
  bool bWalked = false;        // a whole walk completed since the start
  int64_t tLastSlice = 0;      // when the last slice was sized (0: none yet)
  int64_t iSliceCredit = 0;    // folder-seconds owed to the next slice, < one
                               // period's worth of a folder
  int iSlot = -1;              // the updater's board slot
};
// One turn of the remote updater: the change check (unless a failed merge
// is pending) and, when due, a merge. The first merge walks the whole drive
// (as does one after a check that could not see every upload); the others
// descend into new and changed folders and along the paths of new uploads.
// A complete whole walk asks the next cycle to compare every path
// (change_record.h). After an unchanged check or a complete merge that was
// no whole walk, the turn lists the next slice of folders (see
// kRemoteCoveragePeriod): each one is merged on its own, so a slice never
// takes a folder outside it as vanished; a folder whose listing fails
// keeps its rows and is tried again after a growing delay, while the rest
// of the slice goes on. Returns the
// seconds to pause: 60 after an unchanged check, 20 after a failed check or
// merge (or what is left of a pause the service asked for, when that is
// longer), 600 after a complete merge.
[[nodiscard]] int RemoteTableUpdaterTurn(RemoteUpdaterState* pState);

#endif  // CIRRAD_DAEMON_INDEX_H_
