// move_tasks.cc - the move task of g_Executer: carries a rename or move of
// one synchronised file or folder from the side where the user made it to
// the other side as one step (one request to the drive, one rename on the
// NAS), and moves the rows of the item (and of everything below a folder)
// in the tables of the side it acted on and in SyncFiles.
//
// Threads: each task runs on a worker of g_Executer and owns its row. The
// managers are safe for concurrent use; the rows of a move go as one
// Transaction (file-table lock); the board has its own lock. The set of
// moves that were refused is guarded by g_tRefusedLock, a leaf lock.
//
// Safety: nothing moves unless, right before the step, the side where the
// user moved the item holds it at the new path as recorded and no longer
// at the old one, and the side the task acts on holds the synchronised
// item at the old path and nothing at the new one. Anything else, and any
// failure of the step, leaves the move to the other passes (a copy and a
// deletion, each with its own checks), which the refused set makes the
// pass do from then on.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "cir_api.h"
#include "cirrad_log.h"
#include "cirrad_thread.h"
#include "daemon_index.h"
#include "file_io.h"
#include "file_rules.h"
#include "filetable.h"
#include "journal.h"
#include "localfsm.h"
#include "path_rules.h"
#include "path_text.h"
#include "path_backoff.h"
#include "raii.h"
#include "status_board.h"
#include "sync_engine.h"
#include "sync_guard.h"

namespace {

pthread_mutex_t g_tRefusedLock = PTHREAD_MUTEX_INITIALIZER;
// "side|from|to" of every move that did not go through. Guarded by
// g_tRefusedLock.
std::set<std::string> g_setRefused;

std::string RefusedKey(const char* pszFrom, const char* pszTo, SyncSide side) {
  return std::string(side == SyncSide::Local ? "L|" : "R|") + pszFrom + "|" + pszTo;
}

void Refuse(const char* pszFrom, const char* pszTo, SyncSide side) {
  Lock guard(&g_tRefusedLock);
  g_setRefused.insert(RefusedKey(pszFrom, pszTo, side));
}

const char* Val(TableList* row, int i) {
  if (row == nullptr || i < 0 || i >= row->iCol) return nullptr;
  return row->ppszColValue[i];
}

// The one place a carried move is told of: the log line now, and whatever
// later wants to know what was moved.
void ItemMoved(const char* pszFrom, const char* pszTo, SyncSide side) {
  CIR_LOG("Moved %s to %s on the %s\n", EscapeControlBytes(pszFrom).c_str(),
          EscapeControlBytes(pszTo).c_str(),
          side == SyncSide::Local ? "NAS" : "drive");
  JournalMoved(side, pszFrom, pszTo);
}

// The physical path of pszRel when its folder resolves to the synchronised
// folder or a folder inside it (no link leads out of it); empty otherwise.
std::string PhysicalInsideRoot(const char* pszRel) {
  if (g_pLocalFSM == nullptr || !IsSafeRelativePath(pszRel) ||
      strcmp(pszRel, "/") == 0) {
    return std::string();
  }
  const std::string root = g_pLocalFSM->GetRootPath();
  std::unique_ptr<char, CFree> realRoot(realpath(root.c_str(), nullptr));
  const std::string parent = ParentOfPath(pszRel);
  const std::string physParent = parent == "/" ? root : root + parent;
  std::unique_ptr<char, CFree> realParent(realpath(physParent.c_str(), nullptr));
  if (!realRoot || !realParent) return std::string();
  const std::string r = realRoot.get(), p = realParent.get();
  if (p != r && p.compare(0, r.size() + 1, r + "/") != 0) return std::string();
  return root + pszRel;
}

// The NAS item at pszPath is the recorded one: the same kind and inode
// and, for a file, the same time and size (a rename gives it a new change
// time, so that is not compared).
bool NasItemIsRecorded(FileInfo* pItem, const SyncRecord& rec) {
  if (pItem->isFolder() != rec.bFolder) return false;
  int64_t ino = 0, ctime = 0;
  if (!pItem->getIdentity(&ino, &ctime) || rec.iInode == 0 || ino != rec.iInode) {
    return false;
  }
  return rec.bFolder ||
         (pItem->getSize() == rec.iSize && pItem->getTime() == rec.tMtime);
}

// The drive item is the recorded one: the same kind and resource id and,
// for a file, the same size and digest.
bool DriveItemIsRecorded(CirApiFile* pItem, const SyncRecord& rec) {
  if (pItem->isFolder() != rec.bFolder) return false;
  const char* rid = pItem->getResourceId();
  if (rid == nullptr || rec.strResourceId.empty() || rec.strResourceId != rid) {
    return false;
  }
  if (rec.bFolder) return true;
  const char* digest = pItem->getDigest();
  return pItem->getSize() == rec.iSize && digest != nullptr &&
         !rec.strDigest.empty() && strcasecmp(digest, rec.strDigest.c_str()) == 0;
}

// 1 when nothing is at the path on the side, 0 when something is, negative
// when the side could not be asked. A drive item found is handed out.
int NasFree(const char* pszPath) {
  const std::string phys = PhysicalInsideRoot(pszPath);
  if (phys.empty()) return -22;
  struct stat st;
  if (lstat(phys.c_str(), &st) == 0) return 0;
  return errno == ENOENT ? 1 : -errno;
}

int DriveFree(const char* pszPath, std::unique_ptr<CirApiFile>* pThere) {
  const int rc = g_pRemoteFSM->GetFileInfo(pszPath, *pThere);
  if (rc == -404) return 1;
  return rc == 0 ? 0 : rc;
}

// The time-map records of the files now at or below pszTo in SyncFiles
// follow them from their old paths, so the drive's listing keeps giving
// them their synchronised times. A RemoteFiles row at the new path that
// holds the recorded content takes that time now, as the next listing would
// give it: a move made on the drive was merged, with the drive's own times,
// before its records followed, and each file would otherwise look changed
// on the drive until a look-up of its own.
void CarryTimeRecords(const char* pszFrom, const char* pszTo) {
  TableList* pRaw = nullptr;
  if (RunPrepared(&pRaw,
                  "SELECT PATH,DIGEST FROM SyncFiles WHERE ISFOLDER=0 AND "
                  "DIGEST IS NOT NULL AND (PATH=?1 OR " +
                      BelowFolderSql("PATH", "?1") + ");",
                  {pszTo}) != 0) {
    return;
  }
  TableListPtr rows(pRaw);
  const size_t nTo = strlen(pszTo);
  for (TableList* p = rows.get(); p != nullptr; p = p->pNext) {
    if (p->iCol < 2 || p->ppszColValue[0] == nullptr ||
        p->ppszColValue[1] == nullptr) {
      continue;
    }
    const std::string now = p->ppszColValue[0];
    const std::string old = std::string(pszFrom) + now.substr(nTo);
    const char* digest = p->ppszColValue[1];
    const int64_t t = CirApiFSM::GetRemoteModifyTime(old.c_str(), digest, -1);
    if (t == -1) continue;
    if (CirApiFSM::SetRemoteModifyTime(now.c_str(), digest, t) != 0) continue;
    (void)CirApiFSM::RemoveRemoteModifyTime(old.c_str());
    (void)RunPrepared(nullptr,
                      "UPDATE RemoteFiles SET MTIME=?2 WHERE PATH=?1 AND "
                      "ISFOLDER=0 AND DIGEST=?3 AND MTIME<>?2;",
                      {now.c_str(), static_cast<long long>(t), digest});
  }
}

// Moves the rows of the side the task acted on and of SyncFiles as one
// unit; the moved record takes the NAS item's identity as it is now (a
// rename gives it a new change time), and so does the moved LocalFiles row
// when the task renamed it on the NAS: the watcher reports that rename only
// after its quiet period, and until then the old change time would make the
// file look changed on the NAS in every cycle. 0 or the failure (nothing
// moved).
int MoveTheRows(SyncSide side, const char* pszFrom, const char* pszTo,
                FileInfo* pNasItem) {
  Transaction txn;
  int rc = txn.BeginResult();
  if (rc == 0) {
    rc = MoveRows(side == SyncSide::Local ? "LocalFiles" : "RemoteFiles", pszFrom,
                  pszTo);
  }
  if (rc == 0) rc = MoveRows("SyncFiles", pszFrom, pszTo);
  // Only what the coverage slices list next depends on it: no reason to
  // leave the rows unmoved.
  if (rc == 0 && side == SyncSide::Remote &&
      MoveListedFolders(pszFrom, pszTo) != 0) {
    CIR_LOG("Listing records of %s not moved\n", EscapeControlBytes(pszTo).c_str());
  }
  int64_t ino = 0, ctime = 0;
  if (rc == 0 && pNasItem != nullptr && !pNasItem->isFolder() &&
      pNasItem->getIdentity(&ino, &ctime)) {
    rc = RunPrepared(
        nullptr, "UPDATE SyncFiles SET LINODE=?2,LCTIME=?3 WHERE PATH=?1;",
        {pszTo, static_cast<long long>(ino), static_cast<long long>(ctime)});
    if (rc == 0 && side == SyncSide::Local) {
      rc = RunPrepared(
          nullptr, "UPDATE LocalFiles SET INODE=?2,CTIME=?3 WHERE PATH=?1;",
          {pszTo, static_cast<long long>(ino), static_cast<long long>(ctime)});
    }
  }
  if (rc == 0) rc = txn.Commit();
  return rc;
}

// How a move ended: nullptr when it went through, else why not.
struct MoveEnd {
  const char* why = nullptr;
  int rc = 0;
};

// NAS to drive: the user moved the item on the NAS; move it on the drive.
MoveEnd MoveOnDrive(const char* from, const char* to, const SyncRecord& rec) {
  std::unique_ptr<LocalFile> here = g_pLocalFSM->GetFileInfo(to);
  if (!here || !NasItemIsRecorded(here.get(), rec)) {
    return {"The NAS item is no longer as moved"};
  }
  if (NasFree(from) != 1) return {"The NAS holds the old path again"};
  std::unique_ptr<CirApiFile> there;
  int rc = g_pRemoteFSM->GetFileInfo(from, there);
  if (rc != 0 || !there || !DriveItemIsRecorded(there.get(), rec)) {
    return {"The drive item is not as synchronised", rc};
  }
  std::unique_ptr<CirApiFile> target;
  rc = DriveFree(to, &target);
  if (rc != 1) {
    // A drive item that appeared at the target is recorded, so the other
    // passes compare it with the NAS item instead of uploading over it.
    if (rc == 0 && target && strcmp(target->getFullPath(), to) == 0) {
      (void)(target->isFolder() ? InsertUnsyncFolderInfo(target.get(), "RemoteFiles")
                                : InsertFileInfo(target.get(), "RemoteFiles"));
    }
    return {"Something is at the new path on the drive", rc};
  }
  rc = g_pRemoteFSM->Move(from, to);
  if (rc != 0) return {"The drive refused the move", rc};
  rc = MoveTheRows(SyncSide::Remote, from, to, here.get());
  if (rc != 0) CIR_LOG("Rows of the move not written: %d\n", rc);
  if (rec.bFolder) CarryTimeRecords(from, to);
  return {};
}

// Drive to NAS: the user moved the item on the drive; rename it on the NAS.
MoveEnd MoveOnNas(const char* from, const char* to, const SyncRecord& rec) {
  const std::string physFrom = PhysicalInsideRoot(from);
  const std::string physTo = PhysicalInsideRoot(to);
  if (physFrom.empty() || physTo.empty()) return {"Name cannot be used here"};
  std::unique_ptr<CirApiFile> there;
  int rc = g_pRemoteFSM->GetFileInfo(to, there);
  if (rc != 0 || !there || !DriveItemIsRecorded(there.get(), rec)) {
    return {"The drive item is no longer as moved", rc};
  }
  std::unique_ptr<CirApiFile> old;
  if (DriveFree(from, &old) != 1) return {"The drive holds the old path again"};
  std::unique_ptr<LocalFile> here = g_pLocalFSM->GetFileInfo(from);
  if (!here || !(rec.bFolder ? NasItemIsRecorded(here.get(), rec)
                             : MatchesSyncRecord(here.get(), rec))) {
    return {"The NAS item is not as synchronised"};
  }
  // PlaceFile never replaces: an item that appears at the target at the
  // last moment stays, and the move is left to the other passes.
  rc = PlaceFile(physFrom.c_str(), physTo.c_str(), false);
  if (rc != 0)
    return {rc == -EEXIST ? "Something is at the new path on the NAS"
                          : "The NAS refused the rename",
            rc};
  std::unique_ptr<LocalFile> moved = g_pLocalFSM->GetFileInfo(to);
  rc = MoveTheRows(SyncSide::Local, from, to, moved.get());
  if (rc != 0) CIR_LOG("Rows of the move not written: %d\n", rc);
  // The drive carried no record along, neither a folder's nor a file's.
  CarryTimeRecords(from, to);
  return {};
}

}  // namespace

bool MoveRefused(const char* pszFrom, const char* pszTo, SyncSide side) {
  if (pszFrom == nullptr || pszTo == nullptr) return true;
  Lock guard(&g_tRefusedLock);
  return g_setRefused.count(RefusedKey(pszFrom, pszTo, side)) != 0;
}

// See the rule table in sync_engine.h, rows M1 and M2.
int MoveTask(TableList* pRow, SyncSide side) {
  const char* from = Val(pRow, 0);
  const char* to = Val(pRow, 1);
  if (from == nullptr || to == nullptr || g_pLocalFSM == nullptr ||
      g_pRemoteFSM == nullptr) {
    delete pRow;
    return 0;
  }
  const std::string display =
      GetDisplayFileName(from) + " to " + GetDisplayFileName(to);
  int slot = -1;
  g_StatusM.AddSyncStatus(&slot, display.c_str(), StatusManagement::Move, nullptr);
  MoveEnd end;
  SyncRecord rec;
  if (!IsSafeRelativePath(from) || !IsSafeRelativePath(to) ||
      strcmp(from, "/") == 0 || strcmp(to, "/") == 0) {
    CIR_LOG("Unsafe path refused\n");
    end = {"Name cannot be used here"};
  } else if (!SyncRootUsable()) {
    end = {"Synchronised folder unusable"};
  } else if (GetSyncRecord(from, &rec) != 0) {
    end = {"No record of the item"};
  } else if (side == SyncSide::Remote) {
    end = MoveOnDrive(from, to, rec);
  } else {
    end = MoveOnNas(from, to, rec);
  }
  g_StatusM.Remove(&slot);
  if (end.why == nullptr) {
    ItemMoved(from, to, side);
    PathSucceeded(from, side);
    PathSucceeded(to, side);
  } else {
    CIR_LOG(
        "Move of %s to %s not carried (%s, %d): copied and deleted "
        "instead\n",
        EscapeControlBytes(from).c_str(), EscapeControlBytes(to).c_str(), end.why,
        end.rc);
    Refuse(from, to, side);
  }
  g_bReSync = true;
  CIR_LOG("Set g_bReSync true\n");
  delete pRow;
  return 0;
}

void* LocalMoveTask(void* pRow) {
  (void)MoveTask(static_cast<TableList*>(pRow), SyncSide::Local);
  return nullptr;
}

void* RemoteMoveTask(void* pRow) {
  (void)MoveTask(static_cast<TableList*>(pRow), SyncSide::Remote);
  return nullptr;
}
