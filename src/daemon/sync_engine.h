// sync_engine.h - the daemon's synchronisation engine: the comparison passes
// over LocalFiles (L), RemoteFiles (R) and SyncFiles (S), the upkeep of S,
// and the tasks the passes start (transfers and verifications on
// TransferExecuter; folder creations and deletions on g_Executer).
//
// Design:
// - The passes run on the control loop's thread only. They select rows from
//   the file tables (filetable.h), hand each selected row to a task as a
//   single-node TableList copy, and the task owns and deletes it.
// - Transfer and verification tasks run under the path as job name, so a
//   path never has two of them at once; folder and deletion tasks run
//   without a name, and their passes skip a path (or folder) while a
//   transfer of it (or below it) runs. Folder and deletion passes wait for
//   their tasks; transfer passes return once everything is dispatched.
// - A task that fails hands its path to the backoff (path_backoff.h) and
//   asks for no new cycle; the passes leave held paths out until their
//   retry falls due or the path changes.
// - Tasks touch the tables statement by statement (each under the file-table
//   lock), the board under its own lock, and the two managers, which are
//   safe for concurrent use. UpdateSyncData holds the file-table lock across
//   its transaction. Lock order: file-table lock, then the board's lock.
// - "Changed since synchronised" (ChangedSinceSyncSql, MatchesSyncRecord)
//   is one test everywhere: another kind, time or size, or another inode or
//   change time of the NAS file, or another digest of the drive's file,
//   where the record knows them. A change that keeps the time (a copy with
//   its times, files swapped by name) is a change like any other. A status
//   change of a NAS file (chmod, a new link) moves its identity without its
//   content: a task that finds the content still has the recorded digest
//   records the new identity instead of transferring.
// - A path that is a file on one side and a folder on the other (a kind
//   conflict) is carried over when the record shows which side replaced its
//   item and the other side's item is still as synchronised: the deletion
//   passes delete that item (an item whose place the other kind took is
//   gone as its kind), and the next cycle carries the new item over as new.
//   With that side's deletion switch off, CleanDeleteSyncData forgets the
//   record instead. Otherwise (no record, both sides changed, or a
//   forgotten record) nothing at or below the path is transferred or
//   deleted: verification meets it once; its task records it in the
//   temporary table KindConflicts, which keeps it out of later verification
//   selections while the conflict lasts, and the board shows one error row
//   for such paths (both kept).
// - A deletion follows from a path missing from one side's table, which may
//   be behind that side. Every deletion task first asks that side once for
//   the path and deletes nothing unless it answers that nothing is there
//   (or only an item of the other kind, which replaced it);
//   then it checks that the item it deletes is still as synchronised.
// - A move is not a deletion. An item that vanished from a path of one side
//   and stands at another path of that side as the same item (the NAS: the
//   recorded inode, and for a file the recorded time and size; the drive:
//   the recorded resource id, and for a file the recorded size and digest;
//   a NAS folder with synchronised children also one of them by name,
//   inode and kind, a file by time and size too, as inodes are given
//   again) is moved on the
//   other side by one MoveTask, in a pass of its own that runs before S is
//   cleaned and before any new-item or deletion pass, so that none of them
//   meets the item, whichever the deletion switches. A folder moves with
//   everything in it. Only the topmost moved item is carried (whatever
//   below it moved along needs nothing). Its new folder, when the other
//   side lacks it but has that folder's own folder, is made there first
//   by a folder creation task; one whose new folder is deeper in new
//   folders, one with two matches, or one into or out of what the filters
//   keep out is no move and the other passes copy and delete it as before. Move
//   tasks run without a job name, on g_Executer, like the folder tasks, and their
//   pass skips a path (or folder) while a transfer of it (or below it) runs. A move
//   that the task's checks or the other side refuse is remembered (MoveRefused) and
//   left to the other passes from then on. A merge of the drive's listing adds a
//   moved item (a folder with its files) before it drops the old path, and
//   cycles run meanwhile: the new-item passes that download leave out a
//   drive item whose resource id SyncFiles records at another path where
//   RemoteFiles still holds that same item, until the merge has dropped the
//   old path and the move pass has decided.
// - A cycle looks at the paths whose rows changed since the last cycle
//   (change_record.h), with what they imply: the other end of a move, what
//   lies below a folder that came, went or changed kind, and the folders
//   above. Every selection of the passes and of the upkeep of S is limited
//   to that scope; all other conditions stay as they are, so a path in the
//   scope is decided exactly as in a cycle over every path. A cycle
//   compares every path (the paths a scan finds not settled: not on all
//   three tables with one kind and unchanged on both sides) at start, after
//   a full walk of either index, after a confirmation or a change of the
//   synchronised folder, and whenever the record may have missed a change
//   or grew too big. The record is forgotten only after a cycle that did
//   all it could for its paths (no batch left, no pause, no failed step,
//   both indexes complete, deletions not held back); a candidate passed
//   over because a transfer of it still runs, and a path whose task failed,
//   are recorded again, and a path leaving HeldPaths or KindConflicts is
//   recorded with what lies below it.
// - While the synchronised folder is missing or another folder is in its
//   place, RunSyncPasses runs no pass at all (sync_guard.h): nothing is
//   deleted, uploaded or downloaded on the strength of an index of the
//   wrong folder. A cycle that would delete most synchronised files runs
//   no deletion pass until the administrator confirms.
//
// The rule table: what the engine does with one path, by what the NAS (L)
// and the drive (R) hold there and what SyncFiles (S) records for it. The
// passes and tasks point to its rows where they are written; the decision
// table of the tests (tests/support/sync_cases.h) runs through them.
// Against a record, an item is "=" as synchronised (ChangedSinceSyncSql
// false: the same kind and, for a file, the same time and size, and the
// NAS file's inode and change time or the drive file's digest where S
// knows them), "~" changed (a file still, but not "="), "K" of the other
// kind, "-" absent. Without a record an item is a file "f" or a folder
// "d". No row applies to what keeps a path out of every pass: a held path
// (path_backoff.h), an item left out of an index (left_out.h) or
// filtered, a file over the size limit, a path below a kind conflict
// (KindPaths), and every cycle while the synchronised folder is missing or
// replaced (sync_guard.h). What a row does on the drive (an upload, a
// folder made, a deletion, a move) needs the upload switch, what it does
// on the NAS the download switch, and verification runs only with the
// download switch; a deletion also needs both indexes complete and the
// big-deletion guard's consent. "Next: X" is the row the next cycle meets.
//
// No record:
//  N1  L f  R -  upload (FindNewFiles, UploadTask). A drive file that came
//                meanwhile is not replaced: it is recorded in RemoteFiles
//                (next: N5).
//  N2  L d  R -  folder made on the drive (FindNewFolders,
//                RemoteCreateFolerTask); what it holds goes by N1 and N2.
//  N3  L -  R f  download (FindNewFiles, DownloadTask). A drive item whose
//                resource id S records at another path that RemoteFiles
//                still lists waits for the move pass (M2). A NAS file that
//                came meanwhile is not replaced (next: N5).
//  N4  L -  R d  folder made on the NAS (FindNewFolders,
//                LocalCreateFolerTask); what it holds goes by N3 and N4.
//  N5  L f  R f  VerifyFiles, VerifyTask: equal digests record the pair;
//                otherwise the NAS file is renamed aside to the first free
//                numbered name in its folder ("f.txt" -> "f(1).txt",
//                RenameFile) and its LocalFiles row dropped; next: N3
//                brings the drive's file to the path and N1 uploads the
//                copy, so both versions stay.
//  N6  L d  R d  the pair is recorded (UpdateSyncData); nothing moves.
//  N7  L f  R d  kind conflict: VerifyFiles, VerifyTask records the path
//      L d  R f  (KindConflicts); nothing at or below it is transferred or
//                deleted, and the board shows it ("both are kept").
//  N8  L -  R -  nothing.
// A file record:
//  F1  L =  R =  nothing.
//  F2  L ~  R =  FindModifiedFiles(LocalFiles), UpdateTask: equal digests
//                record the pair; otherwise upload over the drive's file
//                (UpdateDrive; a drive file changed since the pass waits
//                for the next cycle).
//  F3  L =  R ~  FindModifiedFiles(RemoteFiles), UpdateTask: equal digests
//                record the pair; otherwise download over the NAS file
//                (UpdateLocal; not placed when the NAS file changed during
//                the download).
//  F4  L ~  R ~  VerifyFiles, VerifyTask as N5; a NAS file that still has
//                the recorded digest (only its status changed) gets its
//                identity recorded instead (next: F3). An UpdateTask of F2
//                or F3 that finds both changed holds the path back
//                ("Changed on both sides"); its retry meets F4.
//  F5  L -  R =  remote deletion on: FindDelFiles(LocalFiles, RemoteFiles),
//                RemoteDeleteTask deletes the drive's file once the NAS,
//                asked right before, has nothing there and the drive's file
//                still matches S (DeleteTask). Off: CleanDeleteSyncData
//                forgets S (next: N3, the file comes back).
//  F6  L =  R -  local deletion on: FindDelFiles(RemoteFiles, LocalFiles),
//                LocalDeleteTask, as F5 the other way (into the share's
//                recycle bin when it keeps one). Off: S forgotten (next:
//                N1).
//  F7  L -  R ~  not deleted: FindNewFiles takes the file as new (N3).
//  F8  L ~  R -  not deleted: FindNewFiles takes the file as new (N1).
//  F9  L -  R -  UpdateSyncData drops S.
//  F10 L K  R =  the drive's file is deleted as in F5 (a folder on the NAS
//                counts as nothing there); next: N2. Remote deletion off:
//                S forgotten (next: N7).
//  F11 L =  R K  the NAS file is deleted as in F6; next: N4. Local
//                deletion off: S forgotten (next: N7).
//  F12 L K  R ~  kind conflict as N7; S stays.
//      L ~  R K
//  F13 L K  R -  the folder is new to the other side (N2, N4); then
//      L -  R K  UpdateSyncData records the folder pair over S.
//  F14 L K  R K  two folders: UpdateSyncData records the folder over S.
// A folder record (a folder is "=" while it is a folder):
//  D1  L =  R =  nothing; UpdateSyncData takes the drive's time into S
//                once neither side's time is the recorded one.
//  D2  L -  R =  remote deletion on: FindDelFolders(LocalFiles,
//                RemoteFiles), RemoteDelFolderTask deletes the drive's
//                folder once the NAS, asked right before, has nothing there
//                and everything the drive's folder holds right now is
//                synchronised (DelFolderTask). A drive folder that holds
//                anything not recorded as it is now or filtered
//                (KeepsFolder), or an item left out, is not selected:
//                FindNewFolders makes it on the NAS again when that is new
//                content (UnsyncedBelow), and the file rows handle what it
//                holds. Off: S forgotten (next: N4).
//  D3  L =  R -  as D2 the other way (FindDelFolders(RemoteFiles,
//                LocalFiles), LocalDelFolderTask). Off: next N2.
//  D4  L K  R =  the drive's folder is deleted as in D2 (a file on the NAS
//                counts as nothing there); next: N1. Remote deletion off:
//                S forgotten (next: N7). A folder KeepsFolder keeps stays,
//                and nothing at or below the path moves (the board has no
//                row for it).
//  D5  L =  R K  the NAS folder is deleted as in D3; next: N3. Local
//                deletion off: S forgotten (next: N7). KeepsFolder as D4.
//  D6  L K  R K  two files: VerifyFiles, VerifyTask as N5.
//  D7  L K  R -  the file is new to the other side (N1, N3).
//      L -  R K
//  D8  L -  R -  UpdateSyncData drops S.
// A move (FindMovedItems, before S is cleaned and before the other passes):
//  M1  S's item gone from its path P on the NAS and found at a path Q that
//      neither RemoteFiles nor S knows (the recorded inode, and for a file
//      the recorded time and size); the drive holds P as synchronised,
//      nothing at Q, and Q's folder. RemoteMoveTask moves it on the drive
//      (MoveTask). One that is ambiguous, refused (MoveRefused), filtered
//      or without Q's folder is no move: the rows above copy and delete it.
//  M2  as M1 the other way: the drive's item by its recorded resource id
//      (a file also by the recorded size and digest); LocalMoveTask.
//
// The passes call the tasks, the guard (sync_guard.h), the kind conflicts,
// the backoff and the tables; the tasks call the guard, the kind conflicts,
// the backoff, the tables and the two sides; none of those calls back up.
//
// Results: 0 (or a count) on success, negative on failure, per function.
// Thread entries take their row as void* and return null.
#ifndef CIRRAD_SYNC_ENGINE_H_
#define CIRRAD_SYNC_ENGINE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cirrad_thread.h"
#include "daemon_state.h"
#include "sync_guard.h"

class TableList;
class Cirrad_Setting;

// Most rows a bounded selection handles per cycle.
constexpr int kPassBatch = 512;

// ---- upkeep of SyncFiles (control thread) ----
// Drops S rows of paths gone from both sides, records folder pairs,
// refreshes folder S rows that both sides moved past alike, and fills in
// the NAS file's identity and the drive's digest of file rows that lack
// them from a side that still has the recorded time and size. File pairs
// are left to verification and the tasks, which record them only once
// their digests agree. One Transaction (holds the file-table lock
// throughout).
// 0; -22 for a name that is not one of the three tables; or the failing
// statement's result (everything undone).
[[nodiscard]] int UpdateSyncData(const char* pszSync, const char* pszLocal,
                                 const char* pszRemote);
// Forgets S rows whose deletion may not be carried over: with local
// deletion off, rows of which RemoteFiles has no item of the same kind;
// with remote deletion off, likewise for LocalFiles. A side whose index is
// incomplete is not taken as evidence of a deletion. Reads KindPaths
// (kind_conflicts.h), which each cycle refreshes first. Statement by
// statement (file-table lock each). 0, or the failed statement's result.
[[nodiscard]] int CleanDeleteSyncData(bool bLocalDeleteEnabled,
                                      bool bRemoteDeleteEnabled);

// ---- passes (control thread only) ----
// Each pass selects its rows statement by statement (file-table lock each),
// posts its progress on the board (board lock, never inside the table
// lock) and starts one task per row on its pool. Table names are
// "LocalFiles", "RemoteFiles" and "SyncFiles"; any other name is refused
// with -22. A pass that finds more than kPassBatch candidates sets
// g_bReIndex; one that starts a transfer sets g_bReSync.

// Starts VerifyTask for paths on both sides that no S row settles (kinds
// differ, or files whose times differ or were never confirmed equal by
// digest), except held and recorded kind-conflict paths; shows the kind
// conflicts' board row. Returns at once. 1 when such paths exist (tasks
// started, or still running from before), otherwise 0 (also on failure).
int VerifyFiles();
// Starts UpdateTask for files changed on side pszTable ("LocalFiles" or
// "RemoteFiles") since they were synchronised. Returns at once. 0; -1 for
// another name or when the temporary tables cannot be made.
[[nodiscard]] int FindModifiedFiles(const char* pszTable);
// Creates on `side` the folders of pszNew that pszOther lacks and that are
// new, or hold something new (FindNewFolders); starts UploadTask
// (pszNew = LocalFiles, pszOther = RemoteFiles) or DownloadTask (the other
// way round) for new files (FindNewFiles); a drive item that is still
// listed at the path of its record as well (a move the listing has not
// finished showing) is left out, and so, in a cycle whose move pass did
// not run on both complete indexes, is any item whose identity SyncFiles
// records at another path. Folder creations run on
// g_Executer, parents before children, and the pass waits for them;
// transfers are started on TransferExecuter and not waited for. 0, -22 for
// other tables, -1 when the temporary tables cannot be made, or the failed
// selection's result.
[[nodiscard]] int FindNewFolders(const char* pszNew, const char* pszOther,
                                 const char* pszSync, SyncSide side);
[[nodiscard]] int FindNewFiles(const char* pszNew, const char* pszOther);
// Deletes on `side` (the side of pszHas) the folders or files that went
// from pszGone (or were replaced there by an item of the other kind) and
// were synchronised as they are now, except what a
// deletion would take without the user having deleted it (see
// sync_passes.cc), held paths and paths a transfer is working on. Runs the
// deletions on g_Executer and waits for them. 0, -22 for other tables, -1
// when the temporary tables cannot be made, or the failed selection's
// result.
[[nodiscard]] int FindDelFolders(const char* pszGone, const char* pszHas,
                                 const char* pszSync, SyncSide side);
[[nodiscard]] int FindDelFiles(const char* pszGone, const char* pszHas,
                               const char* pszSync, SyncSide side);
// Carries to `side` the moves made on the other side (see the design
// block): CreateFolerTask for the new folders they go into, then MoveTask
// for each topmost moved item, on g_Executer, each step waited for.
// The number of moves started, or -1 when the temporary tables cannot be
// made or the selection failed.
[[nodiscard]] int FindMovedItems(SyncSide side);
// The number of files FindDelFiles(pszGone, pszHas, "SyncFiles", ...) would
// delete now; -22 for other tables; -1 when it cannot be counted.
int CountDelFiles(const char* pszGone, const char* pszHas);

// Switches of one cycle.
struct SyncSwitches {
  bool bUpload = true;
  bool bDownload = true;
  bool bLocalDelete = true;   // delete locally what the drive deleted
  bool bRemoteDelete = true;  // delete on the drive what was deleted locally
};
// The switches the settings ask for. Any thread.
SyncSwitches SyncSwitchesFrom(const Cirrad_Setting& setting);

// One comparison cycle of the control loop after its waits: checks the
// synchronised folder (sync_guard.h), posts "Finding Modification..." under
// pLoopSlot (a slot of its own when null), chooses the paths it looks at
// (the changed ones, or every one: see the design block), updates S,
// cleans S, verifies and runs the ten passes in order (stopping early when
// g_bReIndex is set or verification started tasks). A new-files pass runs
// only after the new-folders pass of its direction ran in the same cycle
// (an index that completed in between leaves both to the next cycle).
// Deletion passes run only with both indexes complete and the big-deletion
// guard's consent, whose share is of all synchronised files whichever paths
// the cycle looks at. The passes called on their own look at every path.
// pszRoot is the synchronised folder. Returns 1 when verification tasks
// were started or are running (they ask for the next cycle when they end),
// -2 while the synchronised folder is missing or replaced (nothing was
// run), else 0.
// Control thread only; takes the file-table and board locks statement by
// statement, never together.
int RunSyncPasses(const SyncSwitches& sw, const char* pszRoot, int* pLoopSlot);

// ---- rows handed from the passes to the tasks ----
// The columns of each row shape, in the order of the passes' SELECTs.
// UploadTask, DownloadTask: X.ID,X.PATH,X.SIZE of the side that has the
// new file; for DownloadTask also what the drive's listing said of it
// (X.NAME,X.PARENT,X.MTIME,X.DIGEST,X.RESOURCE_ID of RemoteFiles), so that
// the task need not read its row again.
enum NewFileColumn {
  kNewId = 0,
  kNewPath = 1,
  kNewSize = 2,
  kNewName = 3,
  kNewParent = 4,
  kNewMtime = 5,
  kNewDigest = 6,
  kNewResourceId = 7,
  kNewDownloadColumns = 8,
};
// UpdateTask: the two sides as the pass saw them and the state both last
// agreed on (S; null when it has none).
enum UpdateColumn {
  kUpdLocalId = 0,
  kUpdRemoteId = 1,
  kUpdLocalTime = 2,
  kUpdRemoteTime = 3,
  kUpdPath = 4,
  kUpdLocalSize = 5,
  kUpdRemoteSize = 6,
  kUpdSyncTime = 7,
  kUpdSyncSize = 8,
};
// VerifyTask: L.ID,R.ID,L.MTIME,R.MTIME.
enum VerifyColumn {
  kVerLocalId = 0,
  kVerRemoteId = 1,
  kVerLocalTime = 2,
  kVerRemoteTime = 3
};

// Files of at most this size travel in groups: one task transfers the
// files of a group one after another, flushes and places them together
// (downloads) or verifies them with one request (uploads), and records
// them with one commit.
constexpr int64_t kGroupFileBytes = 1 << 20;
// Most files in one group.
constexpr size_t kTransferGroup = 64;

// Starts the transfer tasks of one pass (control thread only): a file
// larger than kGroupFileBytes gets a task of its own at once; the small
// ones are kept until StartAll (or the destructor), then spread over the
// pool's slots in groups of at most kTransferGroup, each group one task
// running under all its paths as job names. Rows are copied (the task
// owns the copies; a group is handed over as one TableList chain).
class TransferGroup {
 public:
  explicit TransferGroup(TaskFunc fn) : fn_(fn) {}
  ~TransferGroup() { StartAll(); }
  TransferGroup(const TransferGroup&) = delete;
  TransferGroup& operator=(const TransferGroup&) = delete;
  // A row of the NewFileColumn shape.
  void Add(TableList* pRow);
  void StartAll();

 private:
  TaskFunc fn_;
  std::vector<TableList*> vSmall_;  // owned copies not yet handed over
};

// ---- transfer tasks (workers of TransferExecuter) ----
// Thread entries: each takes ownership of its row (a TableList node copied
// by its pass; deleted when the task ends) and returns null. Each looks at
// the real items again before it acts, posts its own board row (removed at
// its end), records what it changed with one Transaction, and on success
// asks for another cycle (g_bReSync) and forgets the path's failures; on
// failure it hands the path to the backoff (path_backoff.h) instead. Never
// two tasks of one path at once (the path is the job name).
// UploadTask: rows (NewFileColumn) ID,PATH,SIZE of LocalFiles (one, or a group's
// chain); uploads each file, then verifies the group against the drive's list of its
// newest uploads (one request; a file missing there is looked up by itself) and
// records the verified files with one commit.
void* UploadTask(void* pRow);
// DownloadTask: rows (NewFileColumn) ID,PATH,SIZE of RemoteFiles (one, or a group's
// chain); downloads each file into the staging folder (verified against
// the drive's digest), flushes the group's staged files together (their
// writes overlap), moves each into the synchronised folder unless a
// local file appeared there meanwhile, flushes the folders it placed into
// and records the placed files with one commit. A file that fails fails
// alone (the backoff takes it); the others go on.
void* DownloadTask(void* pRow);
// UpdateTask: row (UpdateColumn)
// L.ID,R.ID,L.MTIME,R.MTIME,PATH,L.SIZE,R.SIZE,S.MTIME, S.SIZE; equal digests only
// record the pair, otherwise the side that changed since S (its record, read again)
// is copied over the other; changed on both sides waits for a change.
void* UpdateTask(void* pRow);
// VerifyTask: row (VerifyColumn) L.ID,R.ID,L.MTIME,R.MTIME; equal digests record the
// pair, a file/folder pair is recorded as a kind conflict, a NAS file that still
// holds the recorded content (only its identity moved) gets its identity
// recorded, other different content renames the local file aside (a
// conflict copy) so that both versions stay.
void* VerifyTask(void* pRow);

// ---- failed-upload log (any thread; its own mutex, a leaf lock) ----
// The log file; "/home/USER/.cirrad/error.log" unless set.
std::string FailedUploadLogPath();
void SetFailedUploadLogPath(const std::string& path);
// 1 when a line of the log is exactly "upload PATH failed", 0 when not
// (also for a missing log), negative when the log cannot be read.
[[nodiscard]] int IsUploadFailedBefore(const char* pszPath);
// Appends "upload PATH failed". 0, negative errno, -22 for a path that
// holds a line break (it could not be matched as one line).
[[nodiscard]] int AppendFailedUpload(const char* pszPath);

// ---- folder and deletion tasks (workers of g_Executer) ----
// Each takes ownership of pRow and deletes it; the result is always 0 (the
// outcome goes to the backoff and the tables). `side` is where the task
// acts. Each checks the path (never "/", never outside the folder) and the
// synchronised folder right before it acts, then brings the side's table
// and SyncFiles in line with one Transaction.
// The deletion tasks first look the path up on the other side (one request
// to the drive, or one look at the NAS folder) and delete only when it is
// positively not there (or only as the other kind). An item the drive
// holds again is recorded in
// RemoteFiles instead (the next cycle compares it); one the NAS holds again,
// or a side that cannot be asked, holds the path back (path_backoff.h).
// DeleteTask: row ID,PATH,S.MTIME,PARENT; deletes the file when it is still
// as synchronised (MatchesSyncRecord against SyncFiles right before).
int DeleteTask(TableList* pRow, SyncSide side);
// DelFolderTask: row ID,PATH,S.MTIME,PARENT; deletes the folder when
// everything it holds on the side right now is known to be synchronised.
int DelFolderTask(TableList* pRow, SyncSide side);
// CreateFolerTask: row PATH; creates the folder and records it with MTIME 0
// (its content not yet known).
int CreateFolerTask(TableList* pRow, SyncSide side);
// MoveTask: row FROM,TO (paths); moves the item at FROM to TO on `side`
// when, right before, the other side holds it at TO as recorded and not at
// FROM, and `side` holds it at FROM as synchronised and nothing at TO. On
// the NAS the rename stays inside the synchronised folder (both folders
// resolve inside it) and never replaces anything. Then the rows of `side`
// and of SyncFiles move as one Transaction. Otherwise, or when the step
// fails, the move is remembered as refused (an item the drive holds at TO
// is recorded in RemoteFiles).
int MoveTask(TableList* pRow, SyncSide side);
// True when the move of pszFrom to pszTo on `side` was refused before.
// Any thread (a leaf lock of its own).
[[nodiscard]] bool MoveRefused(const char* pszFrom, const char* pszTo,
                               SyncSide side);
// Thread entries for the pool: the tasks above on one side; null.
void* LocalMoveTask(void* pRow);
void* RemoteMoveTask(void* pRow);
void* LocalDeleteTask(void* pRow);
void* RemoteDeleteTask(void* pRow);
void* LocalDelFolderTask(void* pRow);
void* RemoteDelFolderTask(void* pRow);
void* LocalCreateFolerTask(void* pRow);
void* RemoteCreateFolerTask(void* pRow);

#endif  // CIRRAD_SYNC_ENGINE_H_
