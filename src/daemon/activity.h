// activity.h - what the daemon is doing right now, kept for the status
// query (status_query.h): the transfers running with their whole paths and
// progress, when the last complete synchronisation ended, when the drive is
// looked at next (and whether the last look reached it) and which
// directions the settings allow.
//
// ActiveTransfer is a task's own registration: it holds a pointer to the
// task's ProgressStatus, which must outlive it (declare it after the
// progress record). The snapshots are copies owned by the caller.
// Threads: any thread. One mutex of this module guards the registry and
// the figures; it is a leaf lock (callers may hold any other lock; nothing
// is taken under it). The progress records are read without it (their
// fields are atomic; the figures are for display).
#ifndef CIRRAD_ACTIVITY_H_
#define CIRRAD_ACTIVITY_H_

#include <cstdint>
#include <string>
#include <vector>

class ProgressStatus;

// A running transfer as the status query lists it, from its Set until it
// is destroyed.
class ActiveTransfer {
 public:
  explicit ActiveTransfer(ProgressStatus* pProgress);
  ~ActiveTransfer();
  ActiveTransfer(const ActiveTransfer&) = delete;
  ActiveTransfer& operator=(const ActiveTransfer&) = delete;
  // Lists (or relists) the transfer under pszPath with the board's kind
  // (StatusManagement::SyncType). A null path lists nothing.
  void Set(const char* pszPath, int iKind);

 private:
  ProgressStatus* pProgress_;
};

struct TransferNow {
  std::string path;
  const char* kind = "";  // "upload", "download", "update", "verify"
  int64_t iDone = 0;      // bytes done, a resumed part included
  int64_t iTotal = 0;     // bytes of the whole file; 0 while not known
  double dPercent = 0;    // 0 to 100
  int iSpeed = 0;         // bytes per second; 0 when not known
  int64_t tStarted = 0;   // seconds since the epoch
};

// The transfers running now, in the order they started.
std::vector<TransferNow> TransfersNow();

// The control loop's figures.
struct ActivityNow {
  int64_t tLastSync = 0;       // end of the last complete cycle; 0: none yet
  int64_t tNextDriveLook = 0;  // when the drive is checked next; 0: unknown
  uint64_t iCycles = 0;        // cycles ended since the start
  bool bUpload = true;         // the settings' switches
  bool bDownload = true;
  int iDriveFailure = 0;          // result of the last look at the drive; 0: ok
  int64_t tDriveFailedSince = 0;  // first failed look of the run; 0: none
};
ActivityNow ActivitySnapshot();

// The remote updater pauses iSeconds before it looks at the drive again.
void NoteNextDriveLook(int iSeconds);
// The remote updater's look at the drive ended with iResult (0: the drive
// answered; a failure stays noted until a look succeeds).
void NoteDriveAnswer(int iResult);
// A comparison cycle ended; bComplete: both sides were indexed and it
// started nothing (both sides agree, apart from what is held back).
void NoteCycleDone(bool bComplete);
// The directions the settings allow.
void NoteSyncSwitches(bool bUpload, bool bDownload);

#endif  // CIRRAD_ACTIVITY_H_
