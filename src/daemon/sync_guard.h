// sync_guard.h - what keeps the engine from filling or emptying the wrong
// thing: the synchronised folder's identity, the big-deletion guard, the
// drive account the tables belong to, and the administrator's confirmation
// that releases what the first two hold back.
//
// Design:
// - Folder identity: file system (its id, or the device where the file
//   system gives none), inode and birth time of the synchronised folder,
//   recorded in Parameters (kParamRootId) when the folder is first
//   synchronised. A folder at that path with another identity (an empty
//   mount point left by an unmounted volume, a folder made anew) is never
//   adopted on its own: no pass runs, its identity is recorded as held
//   (kParamRootHold) and the board says what was found and how to go on.
//   A confirmation adopts it as a first synchronisation (SyncFiles
//   emptied: both sides merged, nothing deleted). A folder that was only
//   away and came back with its identity resumes.
// - Big-deletion guard: a cycle that would delete more than half of the
//   synchronised files on one side, and at least kBigDeleteMin, deletes
//   nothing; the count is recorded (kParamDeleteHold) and shown. A
//   confirmation allows deletions up to that count (kParamDeleteConfirmed)
//   until a cycle is back under the threshold; transfers go on meanwhile.
// - Account: the drive account's identity is recorded (kParamAccountId);
//   when another account is logged in, SyncFiles, RemoteFiles and the time
//   map are emptied so that the next cycles merge both sides as a first
//   synchronisation, and the board and the log say so.
// - Confirmation: the file of cirrad_setting.h in the configuration folder,
//   written only by an explicit confirmation (never by saving the
//   settings), taken at the start of each cycle. It releases only what was
//   already held back when it was taken and what its text names ("all":
//   the folder and the deletions; "delete N": deletions while no more than
//   N are held); otherwise it is dropped.
//
// Threads: everything runs on the control loop's thread (start-up before
// the updaters run, then the cycles), except SyncRootUsable(), which tasks
// call too. The folder guard's state is under its own mutex, a leaf lock:
// nothing else is taken while it is held (the file tables are read and
// written outside it).
// Results: 0 or a negative number, per function.
#ifndef CIRRAD_SYNC_GUARD_H_
#define CIRRAD_SYNC_GUARD_H_

#include <cstdint>
#include <string>

// Fewest deletions of one side that the big-deletion guard holds back.
constexpr int kBigDeleteMin = 50;

// The configuration folder where confirmations are looked for; none (no
// confirmation is ever taken) until set. Set once by the daemon's start-up.
void SetConfirmDir(const std::string& dir);
// True when a confirmation waits to be taken by the next cycle (an idle
// loop asks for one then). Control thread.
[[nodiscard]] bool ConfirmationWaiting();

// ---- synchronised folder ----
// Identity of the folder at pszPath as text; empty when it is missing or
// not a folder.
std::string FolderIdentity(const char* pszPath);
// True when both texts name the same folder: same inode, same file system
// (its id where both have one, else the device), and the same birth time
// where both know it.
bool SameFolderIdentity(const std::string& a, const std::string& b);

// 0 while pszRoot is the folder recorded as synchronised (recording it
// when none is yet); -2 when it is missing or not a folder; -116 when
// another folder is in its place; -13 when it is the folder but the daemon
// may not read it (like a missing folder, nothing runs on its strength).
[[nodiscard]] int CheckSyncRoot(const char* pszRoot);
// Forgets what the guard knows in memory (tests; a new synchronised
// folder). The recorded identity stays in Parameters.
void ResetSyncRootGuard();
// True unless the last CheckSyncRoot found the folder missing or replaced
// and it has not been found in place since; also false when the folder now
// at the path is not the recorded one. Tasks that write into the folder or
// act on the drive because of it ask this right before they act.
[[nodiscard]] bool SyncRootUsable();

// True when the folder at pszRoot is no longer in the state the last cycle
// found (gone, replaced, back): a cheap check for an idle control loop, so
// that a change shows at once. Control thread only.
bool SyncRootStateChanged(const char* pszRoot);

// The folder part of a cycle, run before anything is compared: takes a
// confirmation (adopting a held folder, allowing held deletions), checks
// the folder, shows or removes its board rows, asks for a new local walk
// whenever the folder went, changed or came back, and forgets synchronised
// rows that a returned folder lacks. 0 when the passes may run, -2 when
// not (also while those rows could not be forgotten: the next cycle tries
// again). Control thread; takes the table and board locks one at a time.
[[nodiscard]] int GuardSyncRoot(const char* pszRoot);

// ---- big deletions ----
// True when this cycle's deletion passes may run, given the files they
// would delete on the drive (iOnDrive) and on the NAS (iOnNas), 0 for a
// side whose deletions are off: no side would lose more than half of the
// synchronised files (and at least kBigDeleteMin), or the administrator
// confirmed that many. False when a count is negative (not known). Shows or
// removes the board row and records what it holds back. Call only with both
// indexes complete. Control thread.
[[nodiscard]] bool DeletionsAllowed(int iOnDrive, int iOnNas);

// ---- account ----
// Makes the tables belong to the drive account pszAccountId (empty: the
// service gave no identity, nothing is checked). The first identity is
// recorded; another one empties SyncFiles and RemoteFiles and clears the
// time map, logs it and posts a board row that stays until
// EndAccountNotice. 1 when the account changed, 0 when not, or the failed
// statement's result.
[[nodiscard]] int SettleAccount(const std::string& strAccountId);
// Removes the account-change row (the first merge after the change is done).
void EndAccountNotice();

#endif  // CIRRAD_SYNC_GUARD_H_
