// daemon_state.h - what the daemon's threads share: the control loop's
// flags, the two sides' managers, the two task pools and the file size
// limit. Defined in one place (daemon_state.cc); each module reads and
// writes them only as said below.
//
// Threads: the flags are atomics (WakeFlag, cirrad_thread.h); any thread
// may store them, and every store of a WakeFlag wakes the control loop,
// which waits on FlagWakes(). The manager pointers and the size limit are
// written only while no other daemon thread runs (start-up, the orderly
// end, a test's set-up and tear-down) and only read otherwise; the managers
// themselves are safe for concurrent use. The pools lock themselves.
#ifndef CIRRAD_DAEMON_STATE_H_
#define CIRRAD_DAEMON_STATE_H_

#include <atomic>
#include <cstdint>
#include <string>

#include "cirrad_thread.h"

class LocalFSM;
class CirApiFSM;

// The two sides of the synchronisation: the synchronised folder on the NAS
// (Local, LocalFiles, g_pLocalFSM) and the drive (Remote, RemoteFiles,
// g_pRemoteFSM). Tasks and passes name the side they act on with it.
enum class SyncSide { Local = 0, Remote = 1 };

// Another comparison cycle is wanted.
// Set by: the local and remote index updaters after they changed their
// table; the passes when they start a transfer; every task that ended
// having changed something (a failed task does not: its path waits for its
// retry); the settings watcher after the settings were saved; the control
// loop itself when a held path's retry fell due or the synchronised folder
// went, changed or came back; the status query when the user asked to try
// the held paths again now.
// Cleared by: the control loop, when it starts a cycle with both indexes
// complete.
extern WakeFlag g_bReSync;
// A pass found more candidates than it handles in one cycle
// (kPassBatch): the rest of the cycle's passes are skipped, and the next
// cycle comes as soon as the tasks just started ask for it.
// Set by: the passes. Cleared by: the control loop before each cycle.
extern std::atomic<bool> g_bReIndex;
// LocalFiles holds a complete index of the synchronised folder.
// Set by: the local updater after a complete walk or applied event batch.
// Cleared by: the local updater when a walk starts; RequestLocalReindex
// (daemon_index.h), which the folder guard calls when the folder went,
// changed or came back.
extern WakeFlag bLocalIndexed;
// RemoteFiles holds a complete index of the drive.
// Set by: the remote updater after a complete merge. Never cleared: a later
// merge only adds to what one complete merge established.
extern WakeFlag bRemoteIndexed;

// The two sides. Created by the daemon's start-up (or a test) before the
// index updaters and the pools run; deleted only after they were stopped
// and joined. Null outside that time.
extern LocalFSM* g_pLocalFSM;
extern CirApiFSM* g_pRemoteFSM;

// Pool of four workers for uploads, downloads, updates and verifications
// (tasks run under the path as job name).
extern Executer TransferExecuter;
// Pool of four workers for folder creations and deletions.
extern Executer g_Executer;

// Largest file size the passes transfer, in bytes; 0 means no limit. Set by
// the daemon's start-up from the settings (MiB x 1,048,576).
extern int64_t g_iFileSizeLimit;

// The user's pause (pause_file.h). The path of the pause file is set by the
// daemon's start-up before any other thread runs (none: never paused).
// SyncPaused may be called from any thread: it reads the file at most once
// a second (the last reading is kept under its own lock, taken after the
// file-table lock, never before) and removes a pause file whose time has
// passed. The control loop starts no cycle while it holds; the passes ask
// it before every task they start, so a pause that comes mid-cycle starts
// nothing more. Tasks already running finish.
void SetPauseFilePath(const std::string& strPath);
// True while a pause holds; *ptUntil (may be null) its end, 0 = until
// resumed.
[[nodiscard]] bool SyncPaused(int64_t* ptUntil = nullptr);

#endif  // CIRRAD_DAEMON_STATE_H_
