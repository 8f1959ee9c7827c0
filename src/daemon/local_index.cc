// The local index updater: LocalFiles from a full walk of the synchronised
// folder, then from the change watcher's events.
//
// Design: one thread (LocalTableUpdater) owns the walk and the event
// batches. Both hold the file-table lock across their whole transaction, so
// no other thread ever sees a half-built or half-updated local table; the
// change watcher's reader thread fills the event queue meanwhile under its
// own lock (taken inside GetEvent/WatchFolder, never around ours).
// What a walk takes in: the listing (LocalFSM::Judge) already keeps out
// what cannot be read, links to folders or out of the folder, and the app's
// own folders; each is recorded as left out with its reason, so that the
// passes leave its path alone on both sides and the board names it. On top
// of that the walk keeps the identities (device, inode) of the folders it
// walked in g_setWalked (guarded by the file-table lock), so that a folder
// reached a second time (a bind mount, possibly of a folder above) is
// neither indexed nor walked again: otherwise a loop would make every walk
// fail on an over-long path, and a second path would put a second copy on
// the drive that the watcher (one path per folder) cannot follow.
#include <sqlite3.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "change_record.h"
#include "cirrad_log.h"
#include "cirrad_thread.h"
#include "daemon_index.h"
#include "file_rules.h"
#include "filetable.h"
#include "left_out.h"
#include "localfsm.h"
#include "path_text.h"
#include "raii.h"
#include "status_board.h"

namespace {

constexpr const char* kLocalTable = "LocalFiles";

std::atomic<bool> g_bIndexStop{false};

// Identities of the folders the running walk has walked, and how many
// walks are nested (0: none runs). Guarded by the file-table lock.
std::set<std::pair<dev_t, ino_t>> g_setWalked;
int g_iWalkDepth = 0;

// Adds the identity of the folder at the relative path; false when it
// cannot be read.
bool NoteWalked(const std::string& strRel) {
  std::string phys = g_pLocalFSM->GetRootPath();
  if (strRel != "/") phys += strRel;
  struct stat st;
  if (stat(phys.c_str(), &st) != 0) return false;
  g_setWalked.emplace(st.st_dev, st.st_ino);
  return true;
}

// The folder a walk starts at and the folders above it count as walked
// (a walk that starts below the root: a folder that appeared while
// watching).
void NoteFolderAndAbove(const std::string& strRel) {
  (void)NoteWalked("/");
  for (size_t at = strRel.find('/', 1); at != std::string::npos;
       at = strRel.find('/', at + 1)) {
    (void)NoteWalked(strRel.substr(0, at));
  }
  if (strRel != "/") (void)NoteWalked(strRel);
}

// True when the folder item is one the walk has walked already (reached
// again through a bind mount); otherwise it counts as walked from now on.
// REQUIRES: file-table lock held.
bool WalkedAlready(FileInfo* pItem) {
  LocalFile* pLocal = dynamic_cast<LocalFile*>(pItem);
  if (pLocal == nullptr) return false;
  return !g_setWalked.emplace(pLocal->filestat.st_dev, pLocal->filestat.st_ino)
              .second;
}

// The left-out reason of a reason the listing gives.
LeftOutReason ReasonOf(LocalSkip why) {
  switch (why) {
    case LocalSkip::kUnreadable:
      return kLeftOutUnreadable;
    case LocalSkip::kLink:
      return kLeftOutLink;
    case LocalSkip::kAppFolder:
      return kLeftOutAppFolder;
    default:
      return kLeftOutExcluded;
  }
}

// Deletes the rows of pszPath and of everything below it. Returns the
// result of the second deletion, after the first one's.
int DeleteLocalSubtree(const char* pszPath) {
  int rc = DeleteRowsBelow(kLocalTable, pszPath);
  int rc2 = DeleteRow(kLocalTable, pszPath);
  return rc != 0 ? rc : rc2;
}

// The rows of one folder's listing, stored by one multi-row statement per
// batch instead of a delete and an insert per item (the text of a statement
// costs more than the row). INSERT OR REPLACE drops a row of the same path
// first, which for the local side is the same as InsertFileInfo's delete by
// identifier or path: a local item's identifier is its path.
class RowBatch {
 public:
  // Adds the item; stores the batch once it is full. 0 or the failure.
  int Add(FileInfo* pItem) {
    // The identity (inode, change time) tells a later change that keeps the
    // modification time.
    int64_t ino = 0, ctime = 0;
    const bool bIdentity = pItem->getIdentity(&ino, &ctime);
    char* pszRow = sqlite3_mprintf(
        bIdentity ? "%s(NULL,'%q','%q','%q','%q',%lld,%lld,%d,%lld,%lld)"
                  : "%s(NULL,'%q','%q','%q','%q',%lld,%lld,%d,NULL,NULL)",
        iRows ? "," : "", pItem->getID(), pItem->getName(), pItem->getFullPath(),
        pItem->getParentPath(), static_cast<long long>(pItem->getSize()),
        static_cast<long long>(pItem->getTime()), pItem->isFolder() ? 1 : 0,
        static_cast<long long>(ino), static_cast<long long>(ctime));
    if (pszRow == nullptr) return -12;
    strValues += pszRow;
    sqlite3_free(pszRow);
    ++iRows;
    return iRows >= kMaxRows ? Flush() : 0;
  }
  // Stores what was added. 0 or the failed statement's result.
  int Flush() {
    if (iRows == 0) return 0;
    int rc = SendQuery(nullptr, "INSERT OR REPLACE INTO %s VALUES%s;", kLocalTable,
                       strValues.c_str());
    strValues.clear();
    iRows = 0;
    return rc;
  }

 private:
  static constexpr int kMaxRows = 256;
  std::string strValues;
  int iRows = 0;
};

// True when an item that is there stays out of the index, with the reason
// in *pWhy: the fixed rules (IsLocalFileVaild), then, for an item of an
// event, what a listing would keep out (LocalFSM::Judge).
bool LeftOutWhy(FileInfo* pItem, bool bJudge, LeftOutReason* pWhy) {
  if (!IsLocalFileVaild(pItem)) {
    const bool bBig = !pItem->isFolder() && pItem->getSize() > kMaxIndexedFileSize;
    *pWhy = bBig ? kLeftOutTooLarge : kLeftOutExcluded;
    return true;
  }
  LocalFile* pLocal = dynamic_cast<LocalFile*>(pItem);
  if (!bJudge || pLocal == nullptr) return false;
  const LocalSkip why = g_pLocalFSM->Judge(pLocal);
  *pWhy = ReasonOf(why);
  return why != LocalSkip::kNone;
}

// Records an item that is there but stays out of the index, so that its
// absence from LocalFiles is never read as a deletion. A link counts as a
// folder: what the drive holds at its path may be one. REQUIRES: lock held.
void NoteLeftOut(FileInfo* pItem, LeftOutReason why) {
  const std::string strPath = EscapeControlBytes(pItem->getFullPath());
  if (why == kLeftOutTooLarge)
    CIR_LOG("Too large to synchronise: %s\n", strPath.c_str());
  if (why == kLeftOutUnreadable)
    CIR_LOG("Cannot be read, left out: %s\n", strPath.c_str());
  if (why == kLeftOutLink)
    CIR_LOG("Link not followed, left out: %s\n", strPath.c_str());
  (void)RecordLeftOut(kLeftOutLocal, pItem->getFullPath(), pItem->getParentPath(),
                      pItem->isFolder() || why == kLeftOutLink, pItem->getSize(),
                      why);
}

// An item that an event reports: its row, or its left-out record instead
// (*pbLeftOut). REQUIRES: lock held. 0 or the failed statement's result.
int IndexEventItem(LocalFile* pItem, bool bModify, bool* pbLeftOut) {
  const char* pszPath = pItem->getFullPath();
  LeftOutReason why = kLeftOutExcluded;
  *pbLeftOut = LeftOutWhy(pItem, true, &why);
  if (*pbLeftOut) {
    // A file grown past the largest indexed size, renamed to an excluded
    // name, or closed to the daemon is still there: its rows go, its record
    // keeps it excluded (what was recorded below it is covered by it).
    int rc = ForgetLeftOut(kLeftOutLocal, pszPath, true);
    if (rc < 0) return rc;
    NoteLeftOut(pItem, why);
    return DeleteLocalSubtree(pszPath);
  }
  const int had = ForgetLeftOut(kLeftOutLocal, pszPath, false);
  // An item that was left out has no row to update.
  if (!bModify || had > 0) return InsertFileInfo(pItem, kLocalTable);
  return UpdateFileInfo(pItem, kLocalTable);
}

// A folder an event reports, its row stored: what lies below it is walked
// afresh. REQUIRES: lock held. 0 or the failure.
int WalkEventFolder(LocalFile* pItem) {
  const char* pszPath = pItem->getFullPath();
  CIR_LOG("Add watch %s\n", pszPath);
  // The folder may have taken the place of another of its name (moved away
  // or deleted, its event merged into this one): the rows below it become
  // what the walk finds, not what was there.
  int rc = DeleteRowsBelow(kLocalTable, pszPath);
  if (rc != 0) return rc;
  const int had = ForgetLeftOut(kLeftOutLocal, pszPath, true);
  if (had < 0) return had;
  std::string strDir = std::string(pszPath) + "/";
  return MointerLocalFiles(pItem->getID(), strDir.c_str(), 1);
}

// Walk of one folder below an open transaction. Rows go in depth first: a
// folder's row and those of the items before it are stored before its
// subtree is walked. REQUIRES: lock held.
int WalkFolder(const char* pszID, const char* pszDir, int ilevel) {
  int r = g_pLocalFSM->WatchFolder(pszID);
  if (r != 0) return r;
  LocalFileList* pRawList = nullptr;
  r = g_pLocalFSM->List(&pRawList, pszID, pszDir);
  std::unique_ptr<LocalFileList> pList(pRawList);
  if (r != 0 || !pList) {
    CIR_LOG("List error\n");
    return r != 0 ? r : -1;
  }
  bool bEnded = true;
  RowBatch batch;
  while (pList->HasNext()) {
    FileInfo* pItem = pList->GetFileInfo();
    bool bInserted = false;
    if (IsLocalFileVaild(pItem) && !(pItem->isFolder() && WalkedAlready(pItem))) {
      CIR_LOG("Insert %s %lld\n", pItem->getName(),
              static_cast<long long>(pItem->getTime()));
      int rc = batch.Add(pItem);
      if (rc == 0 && pItem->isFolder()) rc = batch.Flush();
      if (rc < 0) {
        CIR_LOG("INSERT error\n");
        r = rc;
        bEnded = false;
        break;
      }
      bInserted = true;
    } else if (IsLocalFileVaild(pItem)) {
      CIR_LOG("Skip %s: a folder walked already\n",
              EscapeControlBytes(pItem->getFullPath()).c_str());
      NoteLeftOut(pItem, kLeftOutLink);
    } else if (strcmp(pItem->getName(), ".") != 0 &&
               strcmp(pItem->getName(), "..") != 0) {
      LeftOutReason why = kLeftOutExcluded;
      (void)LeftOutWhy(pItem, false, &why);
      NoteLeftOut(pItem, why);
    }
    if (bInserted && pItem->isFolder()) {
      std::string strDir = std::string(pItem->getFullPath()) + "/";
      int rc = MointerLocalFiles(pItem->getID(), strDir.c_str(), ilevel + 1);
      if (rc != 0) {
        CIR_LOG("MointerLocalFiles error %s\n", pszID);
        r = rc;
        bEnded = false;
        break;
      }
    }
    r = pList->Next();
    if (r != 0) break;
  }
  if (r == 0) {
    r = batch.Flush();
    if (r != 0) CIR_LOG("INSERT error\n");
  }
  if (r == 0) {
    for (const LocalFileList::Skipped& e : pList->SkippedEntries()) {
      const LeftOutReason why = ReasonOf(e.reason);
      if (why != kLeftOutExcluded) {
        CIR_LOG("Left out (%d): %s\n", static_cast<int>(why),
                EscapeControlBytes(e.strPath).c_str());
      }
      r = RecordLeftOut(kLeftOutLocal, e.strPath.c_str(),
                        ParentOfPath(e.strPath).c_str(), e.bFolder, 0, why);
      if (r != 0) break;
    }
  }
  if (bEnded) CIR_LOG("Mointer %d\n", r);
  return r;
}

// Full walk (REQUIRES nothing; takes the lock). The result of the walk.
int FullWalk(LocalUpdaterState* pState) {
  Lock guard(FileTableLock());
  bLocalIndexed = false;
  g_StatusM.Add(&pState->iSlot, StatusManagement::Top, "Indexing Local Files...");
  // A table that could not be emptied would keep rows of files gone since.
  int r = RecreateFileInfoTable(kLocalTable);
  if (r != 0) {
    CIR_LOG("%s cannot be made anew %d...\n", kLocalTable, r);
    IndexPause(kIndexFailPause);
    return r;
  }
  (void)ForgetLeftOutSide(kLeftOutLocal);
  r = g_pLocalFSM->ResetEvent();
  if (r != 0) {
    CIR_LOG("ResetEvent Fail %d...\n", r);
    IndexPause(kIndexFailPause);
    return r;
  }
  r = MointerLocalFiles("/", "/", 0);
  if (r != 0) {
    CIR_LOG("MointerLocalFiles Fail %d...\n", r);
    IndexPause(kIndexFailPause);
    return r;
  }
  g_pLocalFSM->SetEventReady();
  // The table was made anew: the next cycle compares every path.
  RequestFullComparison();
  g_bReSync = true;
  bLocalIndexed = true;
  return 0;
}

// A synchronised folder that cannot be read is not walked: a walk would
// fail on it again and again. Nothing counts as indexed meanwhile (so
// nothing is deleted or downloaded on its strength; the folder's guard
// says why on the board), and the updater looks again after a pause that
// grows up to a minute. Returns the pause.
int WaitForReadableRoot(LocalUpdaterState* pState) {
  {
    Lock guard(FileTableLock());
    bLocalIndexed = false;
  }
  if (pState->iUnreadablePause == 0) {
    CIR_LOG(
        "The synchronised folder %s cannot be read: not indexed until it "
        "can be\n",
        g_pLocalFSM->GetRootPath());
  }
  g_StatusM.Add(&pState->iSlot, StatusManagement::Top,
                "Waiting until the synchronised folder can be read...");
  pState->iWalkResult = -13;
  pState->bWalked = false;
  pState->iUnreadablePause =
      pState->iUnreadablePause == 0
          ? kUnreadableFirstPause
          : std::min(pState->iUnreadablePause * 2, kUnreadableMaxPause);
  return pState->iUnreadablePause;
}

}  // namespace

void StopIndexUpdaters() { g_bIndexStop = true; }
void ResumeIndexUpdaters() { g_bIndexStop = false; }
bool IndexUpdatersStopped() { return g_bIndexStop; }

bool IndexPause(int iSeconds) {
  // Short steps so that a stop request ends the pause soon.
  for (int i = 0; i < iSeconds * 4; ++i) {
    if (g_bIndexStop) return false;
    usleep(250 * 1000);
  }
  return !g_bIndexStop;
}

bool IsLocalFileVaild(FileInfo* pFile) {
  if (pFile == nullptr) return false;
  const char* pszName = pFile->getName();
  if (pszName == nullptr) return false;
  if (strcmp(pszName, ".") == 0 || strcmp(pszName, "..") == 0) return false;
  if (!pFile->isFolder() && strcasecmp(pszName, "Thumbs.db") == 0) return false;
  if (strchr(pszName, ':') != nullptr) return false;
  if (pFile->getSize() > kMaxIndexedFileSize) return false;
  return true;
}

int MointerLocalFiles(const char* pszID, const char* pszDir, int ilevel) {
  if (pszID == nullptr || pszDir == nullptr || g_pLocalFSM == nullptr) return -22;
  Lock guard(FileTableLock());
  // The whole walk is one unit (the levels below run inside it).
  std::optional<Transaction> txn;
  if (ilevel == 0) {
    txn.emplace();
    if (txn->BeginResult() != 0) return txn->BeginResult();
  }
  if (g_iWalkDepth == 0) {
    g_setWalked.clear();
    NoteFolderAndAbove(pszID);
  }
  ++g_iWalkDepth;

  int r = WalkFolder(pszID, pszDir, ilevel);

  if (--g_iWalkDepth == 0) g_setWalked.clear();
  if (ilevel == 0) {
    // A failed walk is undone as a whole when txn goes.
    if (r >= 0) {
      const int rc = txn->Commit();
      if (rc != 0) r = rc;
    }
  }
  return r;
}

int UpdateLocalTable() {
  if (g_pLocalFSM == nullptr) return -22;
  Transaction txn;
  CIR_LOG("Starting UpdateLocalTable\n");
  int rc = txn.BeginResult();
  if (rc != 0) return rc;
  int iKept = 0;
  int iFail = 0;
  for (;;) {
    std::unique_ptr<LocalEvent> pEvent(g_pLocalFSM->GetEvent());
    if (!pEvent) break;
    const char* pszPath = pEvent->GetPath().c_str();
    CIR_LOG("GetEvent %s\n", pszPath);
    switch (pEvent->type) {
      case LocalEvent::Create: {
        std::unique_ptr<LocalFile> pItem = g_pLocalFSM->GetFileInfo(pszPath);
        if (!pItem) break;
        bool bLeftOut = false;
        iKept = IndexEventItem(pItem.get(), false, &bLeftOut);
        if (bLeftOut) break;
        CIR_LOG("GetEvent %s\n", pszPath);
        if (iKept != 0) {
          CIR_LOG("InsertFileInfo error\n");
          iFail = iKept;
          break;
        }
        if (pItem->isFolder()) {
          iKept = WalkEventFolder(pItem.get());
          if (iKept != 0) iFail = iKept;
        }
        break;
      }
      case LocalEvent::Modify: {
        std::unique_ptr<LocalFile> pItem = g_pLocalFSM->GetFileInfo(pszPath);
        if (!pItem) break;
        bool bLeftOut = false;
        if (!pItem->isFolder()) {
          iKept = IndexEventItem(pItem.get(), true, &bLeftOut);
          break;
        }
        // A folder's permissions may have changed (the root's are the
        // guard's). Closed: its rows go, it is recorded as left out.
        // Opened again after it was left out: it is indexed and walked.
        if (strcmp(pszPath, "/") == 0) break;
        LeftOutReason why = kLeftOutExcluded;
        if (LeftOutWhy(pItem.get(), true, &why)) {
          iKept = IndexEventItem(pItem.get(), true, &bLeftOut);
          break;
        }
        const int had = ForgetLeftOut(kLeftOutLocal, pszPath, false);
        if (had <= 0) {
          if (had < 0) iKept = had;
          break;
        }
        CIR_LOG("Readable again: %s\n", EscapeControlBytes(pszPath).c_str());
        iKept = InsertFileInfo(pItem.get(), kLocalTable);
        if (iKept == 0) iKept = WalkEventFolder(pItem.get());
        if (iKept != 0) iFail = iKept;
        break;
      }
      case LocalEvent::Delete:
        iKept = DeleteLocalSubtree(pszPath);
        if (iKept == 0) {
          int had = ForgetLeftOut(kLeftOutLocal, pszPath, true);
          if (had < 0) iKept = had;
        }
        break;
      default:
        iFail = -75;
        break;
    }
    if (iFail != 0) break;
  }
  if (iFail == 0 && iKept != 0) iFail = iKept;
  if (iFail == 0) {
    rc = txn.Commit();
    if (rc == 0) {
      CIR_LOG("Event Update local table over\n");
      return 0;
    }
    iFail = rc;
  }
  // The whole batch is undone when txn goes.
  CIR_LOG("Event Update local table fail\n");
  return iFail;
}

void RequestLocalReindex() {
  Lock guard(FileTableLock());
  if (g_pLocalFSM != nullptr) (void)g_pLocalFSM->ResetEvent();
  bLocalIndexed = false;
}

int LocalTableUpdaterTurn(LocalUpdaterState* pState) {
  if (pState == nullptr || g_pLocalFSM == nullptr) return kIndexFailPause;
  if (pState->iWalkResult != 0 || !pState->bWalked || !g_pLocalFSM->IsEventReady()) {
    if (!g_pLocalFSM->RootReadable()) return WaitForReadableRoot(pState);
    if (pState->iUnreadablePause != 0) {
      CIR_LOG("The synchronised folder can be read again\n");
      pState->iUnreadablePause = 0;
    }
    pState->iWalkResult = FullWalk(pState);
    pState->bWalked = (pState->iWalkResult == 0);
    return 0;
  }
  if (g_pLocalFSM->HasEvent()) {
    g_StatusM.Add(&pState->iSlot, StatusManagement::Top,
                  "Update Local Files List...");
    int r = UpdateLocalTable();
    if (r != 0) {
      CIR_LOG("UpdateLocalTable Fail\n");
      // The batch's events are gone with its rollback: walk again after the
      // pause so that what they reported reaches the index after all.
      pState->bWalked = false;
      return kIndexFailPause;
    }
    g_bReSync = true;
    bLocalIndexed = true;
    return 0;
  }
  g_StatusM.Remove(&pState->iSlot);
  (void)g_pLocalFSM->WaitEvent(1);
  return 0;
}

void* LocalTableUpdater(void* /*pArg*/) {
  LocalUpdaterState state;
  g_StatusM.Add(&state.iSlot, StatusManagement::Top, "Indexing Local Files...");
  while (!g_bIndexStop) {
    int iPause = LocalTableUpdaterTurn(&state);
    if (iPause > 0) IndexPause(iPause);
  }
  g_StatusM.Remove(&state.iSlot);
  return nullptr;
}
