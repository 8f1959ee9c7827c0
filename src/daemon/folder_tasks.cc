// folder_tasks.cc - the tasks of g_Executer: delete one file, delete one
// folder with its contents, create one folder, each on the side its manager
// stands for (the NAS through LocalFSM, the drive through CirApiFSM). A
// deletion first asks the other side once whether the item is really gone.
// After a success the task brings the side's table and SyncFiles in line at
// once.
//
// Threads: each task runs on a worker of g_Executer and owns its row. The
// managers are safe for concurrent use; every table statement takes the
// file-table lock by itself. The rows of a deletion go as one Transaction;
// a commit that fails is logged and undone by the file tables; the side's
// index drops the rows once it sees the item gone.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cir_api.h"
#include "cirrad_log.h"
#include "daemon_index.h"
#include "file_rules.h"
#include "filetable.h"
#include "journal.h"
#include "localfsm.h"
#include "path_backoff.h"
#include "path_rules.h"
#include "sync_engine.h"
#include "sync_guard.h"

namespace {

const char* Val(TableList* row, int i) {
  if (row == nullptr || i < 0 || i >= row->iCol) return nullptr;
  return row->ppszColValue[i];
}

// The side's manager as the common interface; null while it does not exist.
FileSystemManager* ManagerOf(SyncSide side) {
  if (side == SyncSide::Local) return g_pLocalFSM;
  return g_pRemoteFSM;
}

const char* TableOf(SyncSide side) {
  return side == SyncSide::Local ? "LocalFiles" : "RemoteFiles";
}

void DeletePathRows(const char* table, const char* path, bool bBelowToo) {
  (void)DeleteRow(table, path);
  if (bBelowToo) (void)DeleteRowsBelow(table, path);
}

// The end of a deletion: a failed one leaves its path to the backoff and
// asks for no cycle (the tables are unchanged, so a cycle would only start
// it again); any other outcome forgets the path's failures and asks for
// one.
void EndDeletion(const char* path, SyncSide side, const char* pszFailure,
                 int iResult) {
  if (pszFailure != nullptr) {
    if (path != nullptr) PathFailed(path, side, pszFailure, iResult);
    return;
  }
  if (path != nullptr) PathSucceeded(path, side);
  g_bReSync = true;
  CIR_LOG("Set g_bReSync true\n");
}

// True when the item found on a side is recorded in SyncFiles as it is now
// (MatchesSyncRecord: for a file also its identity or digest) and is not
// kept out of synchronisation by the user's filters.
bool IsKnownSynchronised(FileInfo* pItem) {
  SyncRecord rec;
  if (GetSyncRecord(pItem->getFullPath(), &rec) != 0 ||
      !MatchesSyncRecord(pItem, rec)) {
    return false;
  }
  const std::string filtered = FilterExcludedSql("W.PATH", "W.NAME");
  return GetResultNumber("FROM SyncFiles W WHERE W.PATH='%q' AND NOT %s;",
                         pItem->getFullPath(), filtered.c_str()) > 0;
}

// How an entry of a listing counts for HoldsUnsynchronised.
enum class Entry { Ignored, Indexed, NotIndexed };

// Local entries: "." and ".." are the listing's own; anything else the
// local index would leave out keeps the folder.
Entry LocalEntry(FileInfo* pItem) {
  const char* name = pItem->getName();
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return Entry::Ignored;
  return IsLocalFileVaild(pItem) ? Entry::Indexed : Entry::NotIndexed;
}

// Drive entries: what the remote index would leave out (not a plain file or
// folder, or a file above the size it indexes) keeps the folder.
Entry RemoteEntry(CirApiFile* pItem) {
  if (!pItem->isRegularFile() ||
      (!pItem->isFolder() && pItem->getSize() > kMaxIndexedFileSize)) {
    return Entry::NotIndexed;
  }
  return Entry::Indexed;
}

// Goes through one listing of a side (its entries, then what it passed
// over), adding its folders to `todo`. 1 when an entry is not known to be
// synchronised as it is, 0 when all are, negative when the listing could
// not be read to its end.
template <typename List, typename Kind>
int CheckListing(List* list, Kind kind, std::vector<std::string>* todo) {
  while (list->HasNext()) {
    auto* pItem = list->GetFileInfo();
    const Entry e = kind(pItem);
    if (e != Entry::Ignored) {
      if (e == Entry::NotIndexed || !IsKnownSynchronised(pItem)) {
        CIR_LOG("Not synchronised: %s\n",
                EscapeControlBytes(pItem->getFullPath()).c_str());
        return 1;
      }
      if (pItem->isFolder()) todo->push_back(pItem->getFullPath());
    }
    const int r = list->Next();
    if (r != 0) return r < 0 ? r : -1;
  }
  if (!list->SkippedEntries().empty()) {
    CIR_LOG("Not synchronised: %s\n",
            EscapeControlBytes(list->SkippedEntries()[0].strPath).c_str());
    return 1;
  }
  return 0;
}

// Looks at what the folder holds on the side right now, at any depth. 1
// when something there is not known to be synchronised as it is (new or
// changed since the tables were last brought up to date, filtered, left out
// of the index, or passed over by the listing), 0 when everything is, and
// negative when the folder could not be looked at completely.
int HoldsUnsynchronised(SyncSide side, const char* pszPath) {
  std::vector<std::string> todo{pszPath};
  while (!todo.empty()) {
    const std::string dir = todo.back();
    todo.pop_back();
    int r;
    if (side == SyncSide::Local) {
      LocalFileList* pRaw = nullptr;
      r = g_pLocalFSM->List(&pRaw, dir.c_str(), (dir + "/").c_str());
      std::unique_ptr<LocalFileList> list(pRaw);
      if (r != 0 || !list) return -1;
      r = CheckListing(list.get(), LocalEntry, &todo);
    } else {
      std::unique_ptr<CirApiFileList> list(g_pRemoteFSM->List(dir.c_str()));
      if (!list) return -1;
      r = CheckListing(list.get(), RemoteEntry, &todo);
    }
    if (r != 0) return r;
  }
  return 0;
}

// How a deletion task ended: the reason a failed one gives the backoff
// (null when it did not fail) and the result.
struct DeletionEnd {
  const char* why = nullptr;
  int rc = 0;
};

// A deletion on `side` follows from the path missing on the other side's
// table, which may be behind that side (a listing older than an upload, a
// local index not yet told of a new file). Right before the deletion the
// other side is asked once for the path: true only when it answers that
// nothing is there, or only an item of the other kind (the item deleted
// here was replaced by the other kind there: a file by a folder or a folder
// by a file, which the next cycle carries over). Otherwise nothing is
// deleted: an item the drive holds
// again is recorded in RemoteFiles at once, so the next cycle compares it
// instead of deleting it (the end is no failure); an item the NAS holds
// again waits, held back, for the local index; a side that cannot be asked
// holds the path back until the retry.
bool OtherSideGone(SyncSide side, const char* path, bool bFolder,
                   DeletionEnd* pEnd) {
  const std::string shown = EscapeControlBytes(path);
  if (side == SyncSide::Local) {
    std::unique_ptr<CirApiFile> there;
    const int rc =
        g_pRemoteFSM != nullptr ? g_pRemoteFSM->GetFileInfo(path, there) : -22;
    if (rc == -404) return true;
    if (rc == 0 && there && there->isFolder() != bFolder) return true;
    if (rc != 0 || !there) {
      CIR_LOG("Drive not asked about %s (%d): not deleted\n", shown.c_str(), rc);
      *pEnd = {"Drive could not be asked", rc};
      return false;
    }
    CIR_LOG("%s is on the drive again: not deleted\n", shown.c_str());
    int rcRow = -1;  // an item the remote index would leave out
    if (RemoteEntry(there.get()) == Entry::Indexed &&
        strcmp(there->getFullPath(), path) == 0) {
      rcRow = there->isFolder() ? InsertUnsyncFolderInfo(there.get(), "RemoteFiles")
                                : InsertFileInfo(there.get(), "RemoteFiles");
    }
    if (rcRow != 0) *pEnd = {"Still on the drive", rcRow};
    return false;
  }
  FileInfo* pRaw = nullptr;
  const int rc =
      g_pLocalFSM != nullptr ? g_pLocalFSM->GetFileInfo(path, &pRaw) : -22;
  std::unique_ptr<FileInfo> here(pRaw);
  if (rc == -ENOENT || rc == -ENOTDIR) return true;
  if (rc == 0 && here && here->isFolder() != bFolder) return true;
  if (rc == 0) {
    CIR_LOG("%s is on the NAS again: not deleted\n", shown.c_str());
    *pEnd = {"Still on the NAS"};
  } else {
    CIR_LOG("NAS item %s not looked at (%d): not deleted\n", shown.c_str(), rc);
    *pEnd = {"NAS item could not be looked at", rc};
  }
  return false;
}

// The course both deletion tasks share: checks the row's names and the
// synchronised folder, confirms that the other side lacks the path
// (OtherSideGone), lets `mayDelete(manager, id, path, &end)` look at the
// item on the side (false: nothing is deleted; it fills `end` when that is
// a failure), removes the item, and brings the side's table and SyncFiles
// in line (a folder with every row below it) as one Transaction. Then the
// outcome goes to the backoff and the row is deleted.
template <typename Check>
void RunDeletion(TableList* pRow, SyncSide side, bool bFolder, Check mayDelete) {
  const char* id = Val(pRow, 0);
  const char* path = Val(pRow, 1);
  FileSystemManager* pManager = ManagerOf(side);
  const char* table = TableOf(side);
  auto run = [&]() -> DeletionEnd {
    if (id == nullptr || path == nullptr || pManager == nullptr) return {};
    if (!IsSafeRelativePath(id) || !IsSafeRelativePath(path) ||
        strcmp(id, "/") == 0) {
      CIR_LOG("Unsafe path refused\n");
      return {"Name cannot be used here"};
    }
    // Deletions follow from a path missing on the other side; while the
    // synchronised folder is away, its absence proves nothing.
    if (!SyncRootUsable()) {
      CIR_LOG("Sync folder unusable, deletion of %s skipped\n", path);
      return {"Synchronised folder unusable"};
    }
    DeletionEnd end;
    if (!OtherSideGone(side, path, bFolder, &end)) return end;
    if (!mayDelete(pManager, id, path, &end)) return end;
    const int rc = pManager->Remove(id);
    if (rc != 0) {
      if (bFolder) {
        CIR_LOG("Deleting Folder: \"%s\" fail %d\n", path, rc);
      } else {
        CIR_LOG("Deleting File %s fail %d\n", id, rc);
      }
      return {"Deletion failed", rc};
    }
    {
      Transaction txn;
      DeletePathRows(table, path, bFolder);
      DeletePathRows("SyncFiles", path, bFolder);
      (void)txn.Commit();
    }
    CIR_LOG("Deleting %s: \"%s\" success\n", bFolder ? "Folder" : "File", path);
    JournalDeleted(side, path, bFolder);
    return {};
  };
  const DeletionEnd end = run();
  EndDeletion(path, side, end.why, end.rc);
  delete pRow;
}

}  // namespace

// See the rule table in sync_engine.h, rows F5, F6, F10 and F11.
int DeleteTask(TableList* pRow, SyncSide side) {
  const char* id = Val(pRow, 0);
  CIR_LOG("Start deleting %s\n", id ? id : "(null)");
  const char* parent = Val(pRow, 3);
  const char* recorded = Val(pRow, 2);
  const long long t = recorded ? strtoll(recorded, nullptr, 10) : 0;
  const char* table = TableOf(side);
  RunDeletion(pRow, side, false,
              [&](FileSystemManager* pManager, const char* pszId, const char*,
                  DeletionEnd* pEnd) {
                CIR_LOG("FindFile Fileinfo: \"%s\" \"%s\"\n", pszId,
                        parent ? parent : "");
                FileInfo* pRaw = nullptr;
                const int rc = pManager->GetFileInfo(pszId, &pRaw);
                std::unique_ptr<FileInfo> item(pRaw);
                if (rc != 0 || !item) {
                  CIR_LOG("Get FileInfo Fail\n");
                  *pEnd = {"File to delete not found", rc};
                  return false;
                }
                // Still the synchronised file (MatchesSyncRecord: time, size
                // and identity as SyncFiles records them).
                if (item->isFolder() || item->getTime() != t ||
                    !IsKnownSynchronised(item.get())) {
                  CIR_LOG("File was Modified\n");
                  // The side's row learns of the change now, so the next
                  // cycle sees a changed file rather than the same deletion.
                  if (!item->isFolder()) (void)UpdateFileInfo(item.get(), table);
                  return false;
                }
                return true;
              });
  return 0;
}

// See the rule table in sync_engine.h, rows D2 to D5.
int DelFolderTask(TableList* pRow, SyncSide side) {
  RunDeletion(pRow, side, true,
              [side](FileSystemManager*, const char* pszId, const char* pszPath,
                     DeletionEnd* pEnd) {
                // The tables may be minutes behind this side: what it holds
                // now decides. Anything there that is not known to be
                // synchronised keeps the folder; the file passes then delete
                // what was synchronised, one by one, and bring the rest back
                // to the side where the folder was deleted. The folder waits
                // as a failed deletion does, and is looked at again then.
                const int held = HoldsUnsynchronised(side, pszId);
                if (held == 0) return true;
                CIR_LOG("Folder %s kept: %s\n", pszPath,
                        held > 0 ? "it holds content not synchronised"
                                 : "its content could not be looked at");
                *pEnd = {held > 0 ? "Holds content not synchronised"
                                  : "Content could not be looked at",
                         held < 0 ? held : 0};
                return false;
              });
  return 0;
}

// See the rule table in sync_engine.h, rows N2 and N4.
int CreateFolerTask(TableList* pRow, SyncSide side) {
  const char* path = Val(pRow, 0);
  FileSystemManager* pManager = ManagerOf(side);
  const char* table = TableOf(side);
  if (path != nullptr && IsSafeRelativePath(path) && strcmp(path, "/") != 0) {
    if (pManager == nullptr) {
      CIR_LOG("Error no such FSM\n");
    } else {
      const int rc = pManager->Mkdir(path);
      if (rc != 0) {
        CIR_LOG("Create Folder Error: %s\n", path);
      }
      FileInfo* pRaw = nullptr;
      bool bMade = false;
      if (pManager->GetFileInfo(path, &pRaw) == 0 && pRaw != nullptr) {
        std::unique_ptr<FileInfo> item(pRaw);
        bMade = item->isFolder();
        if (bMade) (void)InsertUnsyncFolderInfo(item.get(), table);
      } else {
        delete pRaw;
      }
      if (bMade) {
        PathSucceeded(path, side);
      } else {
        PathFailed(path, side, "Folder creation failed", rc);
      }
    }
  } else if (path != nullptr) {
    CIR_LOG("Unsafe path refused\n");
  }
  delete pRow;
  return 0;
}

namespace {

// A task body bound to one side, as the pool's thread entry.
template <int (*Task)(TableList*, SyncSide), SyncSide side>
void* OnSide(void* pRow) {
  (void)Task(static_cast<TableList*>(pRow), side);
  return nullptr;
}

}  // namespace

void* LocalDeleteTask(void* pRow) {
  return OnSide<DeleteTask, SyncSide::Local>(pRow);
}
void* RemoteDeleteTask(void* pRow) {
  return OnSide<DeleteTask, SyncSide::Remote>(pRow);
}
void* LocalDelFolderTask(void* pRow) {
  return OnSide<DelFolderTask, SyncSide::Local>(pRow);
}
void* RemoteDelFolderTask(void* pRow) {
  return OnSide<DelFolderTask, SyncSide::Remote>(pRow);
}
void* LocalCreateFolerTask(void* pRow) {
  return OnSide<CreateFolerTask, SyncSide::Local>(pRow);
}
void* RemoteCreateFolerTask(void* pRow) {
  return OnSide<CreateFolerTask, SyncSide::Remote>(pRow);
}
