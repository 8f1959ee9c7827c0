// The local index updater: LocalFiles from a full walk of the synchronised
// folder, then from the change watcher's events.
//
// Design: one thread (LocalTableUpdater) owns the walk and the event
// batches. Both hold the file-table lock across their whole transaction, so
// no other thread ever sees a half-built or half-updated local table; the
// change watcher's reader thread fills the event queue meanwhile under its
// own lock (taken inside GetEvent/WatchFolder, never around ours).
// The walk keeps the canonical paths of the folders it is inside in
// g_vWalkStack (guarded by the file-table lock) so that a symbolic link that
// leads back to one of them is neither indexed nor walked again: otherwise
// such a loop would make every walk fail on an over-long path and leave the
// local index incomplete for good.
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cirrad_log.h"
#include "cirrad_thread.h"
#include "daemon_index.h"
#include "file_rules.h"
#include "filetable.h"
#include "left_out.h"
#include "localfsm.h"
#include "raii.h"
#include "status_board.h"

namespace {

constexpr const char* kLocalTable = "LocalFiles";

std::atomic<bool> g_bIndexStop{false};

// Canonical paths of the folders the running walk is inside.
// Guarded by the file-table lock.
std::vector<std::string> g_vWalkStack;

// Canonical physical path of a relative path of the local side, or "".
std::string CanonicalPath(const char* pszRel) {
  std::string phys = g_pLocalFSM->GetRootPath();
  if (strcmp(pszRel, "/") != 0) phys += pszRel;
  std::unique_ptr<char, CFree> resolved(realpath(phys.c_str(), nullptr));
  return resolved ? std::string(resolved.get()) : std::string();
}

// True when the folder item leads back to a folder the walk is inside (a
// loop of symbolic links). REQUIRES: file-table lock held.
bool LeadsBackIntoWalk(FileInfo* pItem) {
  LocalFile* pLocal = dynamic_cast<LocalFile*>(pItem);
  if (pLocal == nullptr) return false;
  const std::string phys = pLocal->getPhyPath();
  for (const std::string& s : g_vWalkStack) {
    if (s == phys) return true;
  }
  return false;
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
        iRows ? "," : "", pItem->getID(), pItem->getName(),
        pItem->getFullPath(), pItem->getParentPath(),
        static_cast<long long>(pItem->getSize()),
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
    int rc = SendQuery(nullptr, "INSERT OR REPLACE INTO %s VALUES%s;",
                       kLocalTable, strValues.c_str());
    strValues.clear();
    iRows = 0;
    return rc;
  }

 private:
  static constexpr int kMaxRows = 256;
  std::string strValues;
  int iRows = 0;
};

// Records an item that is there but stays out of the index, so that its
// absence from LocalFiles is never read as a deletion. REQUIRES: lock held.
void NoteLeftOut(FileInfo* pItem) {
  const bool bBig = !pItem->isFolder() && pItem->getSize() > kMaxIndexedFileSize;
  if (bBig) {
    CIR_LOG("Too large to synchronise: %s\n",
            EscapeControlBytes(pItem->getFullPath()).c_str());
  }
  (void)RecordLeftOut(kLeftOutLocal, pItem->getFullPath(),
                      pItem->getParentPath(), pItem->isFolder(), pItem->getSize(),
                      bBig ? kLeftOutTooLarge : kLeftOutExcluded);
}

// The parent of a relative path ("/" for items in the root).
std::string ParentOfPath(const std::string& strPath) {
  size_t slash = strPath.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return strPath.substr(0, slash);
}

// An item that an event reports: its row, or its left-out record instead.
// REQUIRES: lock held. 0 or the failed statement's result.
int IndexEventItem(LocalFile* pItem, bool bModify) {
  const char* pszPath = pItem->getFullPath();
  if (!IsLocalFileVaild(pItem)) {
    // A file grown past the largest indexed size (or renamed to an excluded
    // name) is still there: its row goes, its record keeps it excluded.
    NoteLeftOut(pItem);
    return DeleteLocalSubtree(pszPath);
  }
  const int had = ForgetLeftOut(kLeftOutLocal, pszPath, false);
  // An item that was left out has no row to update.
  if (!bModify || had > 0) return InsertFileInfo(pItem, kLocalTable);
  return UpdateFileInfo(pItem, kLocalTable);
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
    if (IsLocalFileVaild(pItem) &&
        !(pItem->isFolder() && LeadsBackIntoWalk(pItem))) {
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
      CIR_LOG("Skip %s: it leads back into a folder above it\n",
              pItem->getFullPath());
      NoteLeftOut(pItem);
    } else if (strcmp(pItem->getName(), ".") != 0 &&
               strcmp(pItem->getName(), "..") != 0) {
      NoteLeftOut(pItem);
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
      r = RecordLeftOut(kLeftOutLocal, e.strPath.c_str(),
                        ParentOfPath(e.strPath).c_str(), e.bFolder, 0,
                        kLeftOutExcluded);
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
  g_StatusM.Add(&pState->iSlot, StatusManagement::Top,
                "Indexing Local Files...");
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
  g_bReSync = true;
  bLocalIndexed = true;
  return 0;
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
  if (!pFile->isFolder() && strcasecmp(pszName, "Thumbs.db") == 0)
    return false;
  if (strchr(pszName, ':') != nullptr) return false;
  if (pFile->getSize() > kMaxIndexedFileSize) return false;
  return true;
}

int MointerLocalFiles(const char* pszID, const char* pszDir, int ilevel) {
  if (pszID == nullptr || pszDir == nullptr || g_pLocalFSM == nullptr)
    return -22;
  Lock guard(FileTableLock());
  // The whole walk is one unit (the levels below run inside it).
  std::optional<Transaction> txn;
  if (ilevel == 0) {
    txn.emplace();
    if (txn->BeginResult() != 0) return txn->BeginResult();
    g_vWalkStack.clear();
    std::string root = CanonicalPath("/");
    if (!root.empty()) g_vWalkStack.push_back(root);
  }
  // A walk started below the root (a folder created while watching) also
  // knows the root as a folder it is inside.
  if (g_vWalkStack.empty()) {
    std::string root = CanonicalPath("/");
    if (!root.empty()) g_vWalkStack.push_back(root);
  }
  size_t iDepth = g_vWalkStack.size();
  if (strcmp(pszID, "/") != 0) {
    std::string self = CanonicalPath(pszID);
    if (!self.empty()) g_vWalkStack.push_back(self);
  }

  int r = WalkFolder(pszID, pszDir, ilevel);

  g_vWalkStack.resize(iDepth);
  if (ilevel == 0) {
    g_vWalkStack.clear();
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
        const bool bValid = IsLocalFileVaild(pItem.get());
        if (bValid) CIR_LOG("GetEvent %s\n", pszPath);
        iKept = IndexEventItem(pItem.get(), false);
        if (!bValid) break;
        if (iKept != 0) {
          CIR_LOG("InsertFileInfo error\n");
          iFail = iKept;
          break;
        }
        if (pItem->isFolder()) {
          CIR_LOG("Add watch %s\n", pItem->getFullPath());
          // The folder may have taken the place of another of its name
          // (moved away or deleted, its event merged into this one): the
          // rows below it become what the walk finds, not what was there.
          iKept = DeleteRowsBelow(kLocalTable, pszPath);
          if (iKept == 0) {
            const int had = ForgetLeftOut(kLeftOutLocal, pszPath, true);
            if (had < 0) iKept = had;
          }
          if (iKept != 0) {
            iFail = iKept;
            break;
          }
          std::string strDir = std::string(pItem->getFullPath()) + "/";
          iKept = MointerLocalFiles(pItem->getID(), strDir.c_str(), 1);
          if (iKept != 0) iFail = iKept;
        }
        break;
      }
      case LocalEvent::Modify: {
        std::unique_ptr<LocalFile> pItem = g_pLocalFSM->GetFileInfo(pszPath);
        if (!pItem) break;
        iKept = IndexEventItem(pItem.get(), true);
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
  if (pState->iWalkResult != 0 || !pState->bWalked ||
      !g_pLocalFSM->IsEventReady()) {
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
  g_StatusM.Add(&state.iSlot, StatusManagement::Top,
                "Indexing Local Files...");
  while (!g_bIndexStop) {
    int iPause = LocalTableUpdaterTurn(&state);
    if (iPause > 0) IndexPause(iPause);
  }
  g_StatusM.Remove(&state.iSlot);
  return nullptr;
}
