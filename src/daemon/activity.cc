// activity.cc - the registry of running transfers and the control loop's
// figures. g_tActivityLock guards both (see activity.h).
#include "activity.h"

#include <pthread.h>

#include <ctime>
#include <list>

#include "cirrad_thread.h"
#include "progress_status.h"

namespace {

// Entries are keyed by the address in pProgress, which is borrowed: Set lists an address at most
// once, and the ActiveTransfer destructor removes it.
struct Listed {
  ProgressStatus* pProgress;
  std::string path;
  int iKind;
};

pthread_mutex_t g_tActivityLock = PTHREAD_MUTEX_INITIALIZER;
// Guarded by g_tActivityLock.
std::list<Listed> g_listTransfers;
ActivityNow g_now;

const char* KindName(int iKind) {
  switch (iKind) {
    case 0:
      return "upload";
    case 1:
      return "download";
    case 2:
      return "update";
    // Any other number, negative ones included, reads as "verify", so the result is never null.
    default:
      return "verify";
  }
}

int64_t Now() { return static_cast<int64_t>(time(nullptr)); }

}  // namespace

ActiveTransfer::ActiveTransfer(ProgressStatus* pProgress) : pProgress_(pProgress) {}

ActiveTransfer::~ActiveTransfer() {
  // TransfersNow dereferences the listed pointers under this same lock, so once the entry is gone
  // no snapshot can still be reading the progress record.
  Lock guard(&g_tActivityLock);
  g_listTransfers.remove_if(
      [this](const Listed& l) { return l.pProgress == pProgress_; });
}

void ActiveTransfer::Set(const char* pszPath, int iKind) {
  if (pszPath == nullptr || pProgress_ == nullptr) return;
  Lock guard(&g_tActivityLock);
  // Relisting changes the entry in place, so a transfer keeps its position from its first Set.
  for (Listed& l : g_listTransfers) {
    if (l.pProgress == pProgress_) {
      l.path = pszPath;
      l.iKind = iKind;
      return;
    }
  }
  g_listTransfers.push_back({pProgress_, pszPath, iKind});
}

std::vector<TransferNow> TransfersNow() {
  std::vector<TransferNow> out;
  Lock guard(&g_tActivityLock);
  for (const Listed& l : g_listTransfers) {
    ProgressStatus* p = l.pProgress;
    TransferNow t;
    t.path = l.path;
    t.kind = KindName(l.iKind);
    t.iDone = p->iResumeFrom + p->iCurrent;
    // Resumed at 400 with iCurrent 100 and iTotal 600, this shows 500 of 1000; an unknown total
    // stays 0 instead of showing the resume offset as the size.
    t.iTotal = p->iTotal > 0 ? p->iResumeFrom + p->iTotal : 0;
    t.dPercent = p->GetPercentage();
    t.iSpeed = p->GetSpeed();
    t.tStarted = static_cast<int64_t>(p->tStartTime);
    out.push_back(std::move(t));
  }
  return out;
}

ActivityNow ActivitySnapshot() {
  Lock guard(&g_tActivityLock);
  return g_now;
}

void NoteNextDriveLook(int iSeconds) {
  Lock guard(&g_tActivityLock);
  g_now.tNextDriveLook = Now() + (iSeconds > 0 ? iSeconds : 0);
}

void NoteDriveAnswer(int iResult) {
  Lock guard(&g_tActivityLock);
  if (iResult == 0) {
    g_now.iDriveFailure = 0;
    g_now.tDriveFailedSince = 0;
    return;
  }
  // Must run before iDriveFailure is overwritten: failures at 100 and 160 keep 100 as the start,
  // while the code becomes the newer one.
  if (g_now.iDriveFailure == 0) g_now.tDriveFailedSince = Now();
  g_now.iDriveFailure = iResult;
}

void NoteCycleDone(bool bComplete) {
  Lock guard(&g_tActivityLock);
  ++g_now.iCycles;
  if (bComplete) g_now.tLastSync = Now();
}

void NoteSyncSwitches(bool bUpload, bool bDownload) {
  Lock guard(&g_tActivityLock);
  g_now.bUpload = bUpload;
  g_now.bDownload = bDownload;
}
