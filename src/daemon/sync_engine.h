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
// - A path that is a file on one side and a folder on the other (a kind
//   conflict) is never transferred or deleted by a file or folder pass.
//   Verification meets it once; its task records it in the temporary table
//   KindConflicts, which keeps it out of later verification selections while
//   the conflict lasts, and the board shows one error row for such paths.
// - While the synchronised folder is missing or another folder is in its
//   place, RunSyncPasses runs no pass at all (sync_guard.h): nothing is
//   deleted, uploaded or downloaded on the strength of an index of the
//   wrong folder. A cycle that would delete most synchronised files runs
//   no deletion pass until the administrator confirms.
//
// Results: 0 (or a count) on success, negative on failure, per function.
// Thread entries take their row as void* and return null.
#ifndef CIRRAD_SYNC_ENGINE_H_
#define CIRRAD_SYNC_ENGINE_H_

#include <cstdint>
#include <string>

#include "cirrad_thread.h"
#include "daemon_state.h"
#include "sync_guard.h"

class TableList;
class Cirrad_Setting;

// Most rows a bounded selection handles per cycle.
constexpr int kPassBatch = 512;

// ---- upkeep of SyncFiles ----
// Drops S rows of paths gone from both sides, records folder pairs and
// refreshes folder S rows that both sides moved past alike. File pairs are
// left to verification and the tasks, which record them only once their
// digests agree. One transaction under the file-table lock. 0, or the
// failing statement's result (rolled back).
int UpdateSyncData(const char* pszSync, const char* pszLocal,
                   const char* pszRemote);
// Forgets S rows whose deletion may not be carried over: with local
// deletion off, rows missing from RemoteFiles; with remote deletion off,
// rows missing from LocalFiles. A side whose index is incomplete is not
// taken as evidence of a deletion. 0, or the failure.
int CleanDeleteSyncData(bool bLocalDeleteEnabled, bool bRemoteDeleteEnabled);

// ---- passes ----
// Starts VerifyTask for paths on both sides that no S row settles (kinds
// differ, or files whose times differ or were never confirmed equal by
// digest). 1 when verification tasks were started, otherwise 0.
int VerifyFiles();
// "LocalFiles" or "RemoteFiles": the side that changed. 0; -1 other name.
int FindModifiedFiles(const char* pszTable);
int FindNewFolders(const char* pszNew, const char* pszOther,
                   const char* pszSync, SyncSide side);
int FindNewFiles(const char* pszNew, const char* pszOther);
int FindDelFolders(const char* pszGone, const char* pszHas,
                   const char* pszSync, SyncSide side);
int FindDelFiles(const char* pszGone, const char* pszHas, const char* pszSync,
                 SyncSide side);
// The number of files FindDelFiles(pszGone, pszHas, "SyncFiles", ...) would
// delete now, or -1.
int CountDelFiles(const char* pszGone, const char* pszHas);

// Switches of one cycle.
struct SyncSwitches {
  bool bUpload = true;
  bool bDownload = true;
  bool bLocalDelete = true;   // delete locally what the drive deleted
  bool bRemoteDelete = true;  // delete on the drive what was deleted locally
};
SyncSwitches SyncSwitchesFrom(const Cirrad_Setting& setting);

// One comparison cycle of the control loop after its waits: posts
// "Finding Modification..." under pLoopSlot, updates S, cleans S, verifies
// and runs the ten passes in order (stopping early when g_bReIndex is set or
// verification started tasks). pszRoot is the synchronised folder. Returns
// 1 when verification tasks were started (the caller sets g_bReSync), -2
// while the synchronised folder is missing (nothing was run), else 0.
int RunSyncPasses(const SyncSwitches& sw, const char* pszRoot, int* pLoopSlot);

// ---- transfer tasks (TransferExecuter) ----
void* UploadTask(void* pRow);
void* DownloadTask(void* pRow);
void* UpdateTask(void* pRow);
void* VerifyTask(void* pRow);

// ---- failed-upload log ----
// The log file; "/home/USER/.cirrad/error.log" unless set.
std::string FailedUploadLogPath();
void SetFailedUploadLogPath(const std::string& path);
// 1 when a line of the log is exactly "upload PATH failed", 0 when not
// (also for a missing log), negative when the log cannot be read.
int IsUploadFailedBefore(const char* pszPath);
// Appends "upload PATH failed". 0, negative errno, -22 for a path that
// holds a line break (it could not be matched as one line).
int AppendFailedUpload(const char* pszPath);

// ---- folder and deletion tasks (g_Executer) ----
int DeleteTask(TableList* pRow, SyncSide side);
int DelFolderTask(TableList* pRow, SyncSide side);
int CreateFolerTask(TableList* pRow, SyncSide side);
void* LocalDeleteTask(void* pRow);
void* RemoteDeleteTask(void* pRow);
void* LocalDelFolderTask(void* pRow);
void* RemoteDelFolderTask(void* pRow);
void* LocalCreateFolerTask(void* pRow);
void* RemoteCreateFolerTask(void* pRow);

// True when pszPath is "/" or "/" followed by components that are not
// empty, "." or "..". Paths that came from the drive are checked with it
// before they name anything on the NAS.
bool IsSafeRelativePath(const char* pszPath);

#endif  // CIRRAD_SYNC_ENGINE_H_
