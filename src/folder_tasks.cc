// folder_tasks.cc - the tasks of g_Executer: delete one file, delete one
// folder with its contents, create one folder, each on the side its manager
// stands for (the NAS through LocalFSM, the drive through CirApiFSM). After
// a success the task brings the side's table and SyncFiles in line at once.
//
// Threads: each task runs on a worker of g_Executer and owns its row. The
// managers are safe for concurrent use; every table statement takes the
// file-table lock by itself.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cir_api.h"
#include "cirrad_log.h"
#include "daemon_index.h"
#include "filetable.h"
#include "localfsm.h"
#include "sync_engine.h"

namespace {

const char* Val(TableList* row, int i) {
  if (row == nullptr || i < 0 || i >= row->iCol) return nullptr;
  return row->ppszColValue[i];
}

// The table of the side the manager stands for, or null.
const char* SideTable(FileSystemManager* pManager) {
  if (pManager == nullptr) return nullptr;
  if (pManager == static_cast<FileSystemManager*>(g_pLocalFSM)) return "LocalFiles";
  if (pManager == static_cast<FileSystemManager*>(g_pRemoteFSM)) return "RemoteFiles";
  return nullptr;
}

void DeletePathRows(const char* table, const char* path, bool bBelowToo) {
  (void)SendQuery(nullptr, "Delete FROM %s WHERE path = '%q';", table, path);
  if (bBelowToo) {
    // Rows below the folder: paths beginning with "path/", compared byte by
    // byte ('0' is the character after '/').
    (void)SendQuery(nullptr,
                    "DELETE FROM %s WHERE PATH > '%q/' AND PATH < '%q0';",
                    table, path, path);
  }
}

}  // namespace

int DeleteTask(TableList* pRow, FileSystemManager* pManager) {
  const char* id = Val(pRow, 0);
  const char* path = Val(pRow, 1);
  CIR_LOG("Start deleting %s\n", id ? id : "(null)");
  const char* table = SideTable(pManager);
  do {
    if (id == nullptr || path == nullptr || table == nullptr) break;
    if (!IsSafeRelativePath(id) || !IsSafeRelativePath(path) ||
        strcmp(id, "/") == 0) {
      CIR_LOG("Unsafe path refused\n");
      break;
    }
    // Deletions follow from a path missing on the other side; while the
    // synchronised folder is away, its absence proves nothing.
    if (!SyncRootUsable()) {
      CIR_LOG("Sync folder unusable, deletion of %s skipped\n", path);
      break;
    }
    const char* parent = Val(pRow, 3);
    CIR_LOG("FindFile Fileinfo: \"%s\" \"%s\"\n", id, parent ? parent : "");
    FileInfo* pRaw = nullptr;
    if (pManager->GetFileInfo(id, &pRaw) != 0 || pRaw == nullptr) {
      delete pRaw;
      CIR_LOG("Get FileInfo Fail\n");
      break;
    }
    std::unique_ptr<FileInfo> item(pRaw);
    const char* recorded = Val(pRow, 2);
    const long long t = recorded ? strtoll(recorded, nullptr, 10) : 0;
    if (item->getTime() != t || item->isFolder()) {
      CIR_LOG("File was Modified\n");
      break;
    }
    int rc = pManager->Remove(id);
    if (rc != 0) {
      CIR_LOG("Deleting File %s fail %d\n", id, rc);
      break;
    }
    TableTransaction txn;
    DeletePathRows(table, path, false);
    DeletePathRows("SyncFiles", path, false);
    CIR_LOG("Deleting File: \"%s\" success\n", path);
  } while (false);
  g_bReSync = true;
  CIR_LOG("Set g_bReSync true\n");
  delete pRow;
  return 0;
}

int DelFolderTask(TableList* pRow, FileSystemManager* pManager) {
  const char* id = Val(pRow, 0);
  const char* path = Val(pRow, 1);
  const char* table = SideTable(pManager);
  do {
    if (id == nullptr || path == nullptr || table == nullptr) break;
    if (!IsSafeRelativePath(id) || !IsSafeRelativePath(path) ||
        strcmp(id, "/") == 0) {
      CIR_LOG("Unsafe path refused\n");
      break;
    }
    if (!SyncRootUsable()) {
      CIR_LOG("Sync folder unusable, deletion of %s skipped\n", path);
      break;
    }
    int rc = pManager->Remove(id);
    if (rc != 0) {
      CIR_LOG("Deleting Folder: \"%s\" fail %d\n", path, rc);
      break;
    }
    {
      TableTransaction txn;
      DeletePathRows(table, path, true);
      DeletePathRows("SyncFiles", path, true);
    }
    CIR_LOG("Deleting Folder: \"%s\" success\n", path);
  } while (false);
  delete pRow;
  g_bReSync = true;
  CIR_LOG("Set g_bReSync true\n");
  return 0;
}

int CreateFolerTask(TableList* pRow, FileSystemManager* pManager) {
  const char* path = Val(pRow, 0);
  const char* table = SideTable(pManager);
  if (path != nullptr && IsSafeRelativePath(path) && strcmp(path, "/") != 0) {
    if (table == nullptr) {
      CIR_LOG("Error no such FSM\n");
    } else {
      if (pManager->Mkdir(path) != 0) {
        CIR_LOG("Create Folder Error: %s\n", path);
      }
      FileInfo* pRaw = nullptr;
      if (pManager->GetFileInfo(path, &pRaw) == 0 && pRaw != nullptr) {
        std::unique_ptr<FileInfo> item(pRaw);
        if (item->isFolder()) (void)InsertUnsyncFolderInfo(item.get(), table);
      } else {
        delete pRaw;
      }
    }
  } else if (path != nullptr) {
    CIR_LOG("Unsafe path refused\n");
  }
  delete pRow;
  return 0;
}

void* LocalDeleteTask(void* pRow) {
  DeleteTask(static_cast<TableList*>(pRow), g_pLocalFSM);
  return nullptr;
}
void* RemoteDeleteTask(void* pRow) {
  DeleteTask(static_cast<TableList*>(pRow), g_pRemoteFSM);
  return nullptr;
}
void* LocalDelFolderTask(void* pRow) {
  DelFolderTask(static_cast<TableList*>(pRow), g_pLocalFSM);
  return nullptr;
}
void* RemoteDelFolderTask(void* pRow) {
  DelFolderTask(static_cast<TableList*>(pRow), g_pRemoteFSM);
  return nullptr;
}
void* LocalCreateFolerTask(void* pRow) {
  CreateFolerTask(static_cast<TableList*>(pRow), g_pLocalFSM);
  return nullptr;
}
void* RemoteCreateFolerTask(void* pRow) {
  CreateFolerTask(static_cast<TableList*>(pRow), g_pRemoteFSM);
  return nullptr;
}
