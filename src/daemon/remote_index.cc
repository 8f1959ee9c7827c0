// The remote index updater: RemoteFiles from the drive's listing, merged
// folder by folder.
//
// Design: one thread (RemoteTableUpdater) checks the drive's uploads since
// its last check and merges: along the paths of those uploads, into new and
// changed folders, and, at start, into every folder. A service need not
// move the times of the folders above a change, so only listing every
// folder finds deep edits and deletions: after the start walk, every turn
// lists a slice of the folders, the ones listed longest ago first (their
// times are in temp.RemoteListed), as many as the time since the last
// slice is of the coverage period, so every folder is listed again within
// the period and the listing is spread evenly over it. Each folder of a
// slice is merged on its own, exactly as a changed folder is: only its own
// complete listing removes anything, and only its direct children.
// The merge holds the file-table lock only statement by
// statement, so the control loop's passes run meanwhile and may see a
// partly merged table; what keeps that safe is the order of the steps (new
// items first, vanished items only after a complete listing of their
// folder) and the MTIME 0 of a folder whose subtree is not merged yet.
// The tasks write RemoteFiles meanwhile (uploads, deletions, new folders);
// a folder's listing comes page by page and may be older than such a
// write, so the merge leaves alone every row stamped after it began to list
// the folder (RemoteWriteMark, filetable.h), and a folder whose own row or
// a row above it was written meanwhile is merged at the next try.
// A folder's listing is stored into its "TmpTable%d", a table of SQLite's
// temporary database, in chunks, each chunk one short transaction under the
// lock (a private table, so nobody else sees the difference; without it
// every row would be a commit of its own).
// Nothing waits for the network while the lock is held.
#include <json-c/json.h>
#include <unistd.h>

#include <atomic>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "activity.h"
#include "change_record.h"
#include "cir_api.h"
#include "cirrad_api.h"
#include "cirrad_log.h"
#include "cirrad_thread.h"
#include "daemon_index.h"
#include "filetable.h"
#include "fsmanagement.h"
#include "left_out.h"
#include "path_rules.h"
#include "raii.h"
#include "status_board.h"

int64_t g_tRemoteLastMtime = 0;

namespace {

// Paths of the uploads that the change check found since the last check
// and that RemoteFiles does not hold yet, until a merge completed. The merge
// descends along each of them even through folders whose own time did not
// change: a service need not change a folder's time when something deeper
// down changes, and then the new item would never be reached. Used by the
// remote updater's thread only.
std::set<std::string> g_setNewUploads;
// The change check could not see every upload since the last check (more
// than one answer holds): the next merge walks the whole drive.
bool g_bUploadsMissed = false;
// The uploads of the change check's last answer: each one's UploadKey and
// the path it had. An upload is new when its key was not in the answer
// before: the times the service reports decide nothing (an item dated in
// the future stays first in every answer, and later uploads come after it).
// The key leaves the path out, so an upload that only moved (renamed on the
// drive, or by the daemon's own move) is the same upload at another path.
// Used by the remote updater's thread only.
std::map<std::string, std::string> g_mapLastUploads;
// The merge in progress descends into every folder, changed or not, so that
// edits and deletions deep in the drive are found even when no folder time
// above them moved. Set by the updater for a whole walk.
bool g_bWholeWalk = false;

// Some merge since the updater last cleared it changed RemoteFiles (or
// another table): a coverage slice asks for a comparison only then, so that
// an idle drive does not cost a comparison cycle at every turn. Used by the
// remote updater's thread only.
bool g_bListingChanged = false;

// Uploads one change check asks for; when all of them are newer than the
// last check, some may have been missed.
constexpr int kUploadWindow = 100;

// Rows handled per selection, and listing rows stored per transaction.
constexpr int kMergeBatch = 512;
constexpr size_t kListChunk = 512;
constexpr size_t kPathBuf = 4096;

// One row of a file description table as an item of the file model, so
// that rows go back into a table through the same helpers as items.
class RowItem : public FileInfo {
 public:
  const char* getName() override { return strName.c_str(); }
  int64_t getSize() override { return iSize; }
  int64_t getTime() override { return tMtime; }
  int64_t getModifiedTimeMS() override { return tMtime * 1000; }
  const char* getParentPath() override { return strParent.c_str(); }
  const char* getFullPath() override { return strPath.c_str(); }
  const char* getID() override { return strID.c_str(); }
  bool isFolder() override { return bFolder; }
  const char* getDigest() override { return bDigest ? strDigest.c_str() : nullptr; }
  const char* getResourceId() override {
    return bResourceId ? strResourceId.c_str() : nullptr;
  }

  std::string strID, strName, strPath, strParent, strDigest, strResourceId;
  int64_t iSize = 0;
  int64_t tMtime = 0;
  bool bFolder = false;
  bool bDigest = false;
  bool bResourceId = false;
};

int64_t ToInt64(const char* psz) {
  return psz ? static_cast<int64_t>(strtoll(psz, nullptr, 10)) : 0;
}

const char* Value(TableList* pRow, int i) {
  const char* psz = pRow->GetValue(i);
  return psz ? psz : "";
}

// The columns a listing row is selected by, in ItemFromRow's order.
#define ITEM_COLUMNS "ID,NAME,PATH,PARENT,SIZE,MTIME,ISFOLDER,DIGEST,RESOURCE_ID"

// A row selected as ITEM_COLUMNS (the last two may be left out).
RowItem ItemFromRow(TableList* pRow) {
  RowItem item;
  const char* pszDigest = pRow->iCol > 7 ? pRow->ppszColValue[7] : nullptr;
  const char* pszResourceId = pRow->iCol > 8 ? pRow->ppszColValue[8] : nullptr;
  item.bDigest = pszDigest != nullptr;
  if (item.bDigest) item.strDigest = pszDigest;
  item.bResourceId = pszResourceId != nullptr;
  if (item.bResourceId) item.strResourceId = pszResourceId;
  item.strID = Value(pRow, 0);
  item.strName = Value(pRow, 1);
  item.strPath = Value(pRow, 2);
  item.strParent = Value(pRow, 3);
  item.iSize = ToInt64(pRow->GetValue(4));
  item.tMtime = ToInt64(pRow->GetValue(5));
  item.bFolder = ToInt64(pRow->GetValue(6)) != 0;
  return item;
}

// The item as a row to store; the file's time goes through the time map
// here, outside the file-table lock.
RowItem ItemFromListing(CirApiFile* pFile) {
  RowItem item;
  item.strID = pFile->getID();
  item.strName = pFile->getName();
  item.strPath = pFile->getFullPath();
  item.strParent = pFile->getParentPath();
  item.iSize = pFile->getSize();
  item.tMtime = pFile->getTime();
  item.bFolder = pFile->isFolder();
  item.bDigest = pFile->getDigest() != nullptr;
  if (item.bDigest) item.strDigest = pFile->getDigest();
  item.bResourceId = pFile->getResourceId() != nullptr;
  if (item.bResourceId) item.strResourceId = pFile->getResourceId();
  return item;
}

// True when the listed item lies directly inside the folder strDir (its
// parent is strDir and its path is strDir, "/" and its name). The listing
// checks this too; a path that does not fit is never stored, since it would
// later name something outside the folder on the NAS.
bool IsDirectChild(CirApiFile* pFile, const std::string& strDir) {
  const char* pszName = pFile->getName();
  if (pszName == nullptr || pszName[0] == '\0' || strchr(pszName, '/') ||
      strcmp(pszName, ".") == 0 || strcmp(pszName, "..") == 0)
    return false;
  if (!Is_Safe_Remote_Path(pFile->getFullPath())) return false;
  std::string expect =
      strDir == "/" ? "/" + std::string(pszName) : strDir + "/" + pszName;
  return expect == pFile->getFullPath() && strDir == pFile->getParentPath();
}

// Makes the listing table pszTmp anew: a file description table (the
// columns of LocalFiles and RemoteFiles) in SQLite's temporary database.
// It lives only while one folder is merged, so it needs no place in the
// database file: creating, filling and dropping it costs no disk sync, where
// a table in the file would cost several synced commits per folder. A table
// of the name left in the file by an earlier program is dropped.
int CreateListingTable(const char* pszTmp) {
  Lock guard(FileTableLock());
  (void)SendQuery(nullptr, "DROP TABLE IF EXISTS main.%s;", pszTmp);
  (void)SendQuery(nullptr, "DROP TABLE IF EXISTS temp.%s;", pszTmp);
  return CreateTempFileInfoTable(pszTmp);
}

// Stores the collected rows into the listing table as one transaction.
int FlushChunk(std::vector<RowItem>* pChunk, const char* pszTable) {
  if (pChunk->empty()) return 0;
  Transaction txn;
  int r = txn.BeginResult();
  if (r != 0) return r;
  for (RowItem& item : *pChunk) {
    r = InsertFileInfo(&item, pszTable);
    if (r != 0) {
      CIR_LOG("INSERT Error\n");
      break;
    }
    CIR_LOG("INSERT Over\n");
  }
  if (r == 0) r = txn.Commit();
  pChunk->clear();
  return r;
}

// An entry of the listed folder that stays out of RemoteFiles.
struct LeftOutEntry {
  std::string strPath;
  bool bFolder;
  int64_t iSize;
  LeftOutReason reason;
};

// Step 1 to 3: the folder's complete listing into pszTmp; the entries left
// out of it (excluded or unusable names, other kinds, files above the
// largest indexed size) into *pLeftOut.
int ListIntoTable(const char* pszID, const std::string& strDir, const char* pszTmp,
                  std::vector<LeftOutEntry>* pLeftOut) {
  std::unique_ptr<CirApiFileList> pList(g_pRemoteFSM->List(pszID));
  if (!pList) {
    CIR_LOG("Get List Error\n");
    return -1;
  }
  std::vector<RowItem> chunk;
  while (pList->HasNext()) {
    CirApiFile* pFile = pList->GetFileInfo();
    CIR_LOG("Remote listing\n");
    if (!pFile->isRegularFile()) {
      // Another kind: whatever it may hold stays out as well.
      pLeftOut->push_back({pFile->getFullPath(), true, 0, kLeftOutExcluded});
    } else if (!pFile->isFolder() && pFile->getSize() > kMaxIndexedFileSize) {
      // Never downloaded: the local index would leave it out, and the
      // passes would then take it for deleted locally.
      CIR_LOG("Too large to synchronise: %s\n", pFile->getFullPath());
      pLeftOut->push_back(
          {pFile->getFullPath(), false, pFile->getSize(), kLeftOutTooLarge});
    } else {
      if (!IsDirectChild(pFile, strDir)) {
        CIR_LOG("Remote listing of %s holds an unusable entry\n", strDir.c_str());
        return -22;
      }
      CIR_LOG("Remote listing %s\n", pFile->getFullPath());
      chunk.push_back(ItemFromListing(pFile));
      if (chunk.size() >= kListChunk) {
        int r = FlushChunk(&chunk, pszTmp);
        if (r != 0) return r;
      }
    }
    int r = pList->Next();
    if (r != 0) return r;
  }
  for (const CirApiFileList::Skipped& e : pList->SkippedEntries()) {
    pLeftOut->push_back({e.strPath, e.bFolder, 0,
                         e.bUnusable ? kLeftOutUnusable : kLeftOutExcluded});
  }
  return FlushChunk(&chunk, pszTmp);
}

// Replaces the left-out records of the folder strD by those of its new
// complete listing. 0 or the failed statement's result.
int StoreLeftOut(const std::string& strD, const std::vector<LeftOutEntry>& leftOut) {
  Lock guard(FileTableLock());
  int r = ForgetLeftOutIn(kLeftOutRemote, strD.c_str());
  for (size_t i = 0; r == 0 && i < leftOut.size(); ++i) {
    r = RecordLeftOut(kLeftOutRemote, leftOut[i].strPath.c_str(), strD.c_str(),
                      leftOut[i].bFolder, leftOut[i].iSize, leftOut[i].reason);
  }
  return r;
}

// The child folders of strD on the way to the uploads being followed.
std::set<std::string> ChildrenOnUploadPaths(const std::string& strD) {
  std::set<std::string> out;
  std::string prefix = strD == "/" ? "/" : strD + "/";
  for (auto it = g_setNewUploads.lower_bound(prefix);
       it != g_setNewUploads.end() && it->compare(0, prefix.size(), prefix) == 0;
       ++it) {
    size_t end = it->find('/', prefix.size());
    if (end == std::string::npos) continue;  // the upload itself, a file here
    out.insert(it->substr(0, end));
  }
  return out;
}

// True when the folder strD or a folder above it had its row written (or
// deleted) by a task after iMark: the whole listing of strD may then
// describe a folder that is no longer there. False also when that cannot be
// told (the merge then fails on its own statements).
bool FolderWrittenSince(const std::string& strD, int64_t iMark) {
  if (RemoteWriteMark() == iMark) return false;
  // strD, then each folder above it ("/a/b", "/a"; the root has no row).
  for (size_t end = strD.size(); end > 0 && end != std::string::npos;
       end = strD.rfind('/', end - 1)) {
    const std::string strFolder = strD.substr(0, end);
    if (strFolder == "/") break;
    if (GetResultNumber("FROM temp.RemoteWrites WHERE PATH='%q' AND SEQ>%lld;",
                        strFolder.c_str(), static_cast<long long>(iMark)) > 0) {
      return true;
    }
  }
  return false;
}

// Records the complete listing of the folder strD that began at tListed,
// and the child folders in its listing pszTmp that have no record yet as
// never listed. 0 or the failed statement's result.
int NoteListed(const std::string& strD, const char* pszTmp, int64_t tListed) {
  return SendQuery(nullptr,
                   "INSERT OR REPLACE INTO temp.RemoteListed(PATH,TLISTED,FAILS) "
                   "VALUES('%q',%lld,0);"
                   "INSERT OR IGNORE INTO temp.RemoteListed(PATH,TLISTED) "
                   "SELECT PATH,0 FROM temp.%s WHERE ISFOLDER=1;",
                   strD.c_str(), static_cast<long long>(tListed), pszTmp);
}

// The merge of one folder strD whose listing is in pszTmp, shared by its
// steps below.
struct ListingMerge {
  const char* pszTable;
  const char* pszTmp;
  const std::string& strD;
  int ilevel;
  // True (as SQL) for a listed row (T) or a table row (R) written by a task
  // since the listing began: such rows are left as they are.
  std::string tNew, rNew;
  // Child folders merged by the steps below (new and changed ones).
  std::set<std::string> merged;
};

// New files: inserts the listed files that have no row. 0 or the failed
// statement's result.
[[nodiscard]] int MergeNewFiles(const ListingMerge& m) {
  CIR_LOG("insert new files\n");
  int r = SendQuery(nullptr,
                    "INSERT INTO %s(" ITEM_COLUMNS
                    ") "
                    "SELECT " ITEM_COLUMNS
                    " FROM %s "
                    "AS T WHERE T.ISFOLDER=0 AND NOT EXISTS "
                    "(SELECT 1 FROM %s AS R WHERE R.PATH=T.PATH) AND NOT %s;",
                    m.pszTable, m.pszTmp, m.pszTable, m.tNew.c_str());
  if (r != 0) {
    CIR_LOG("Insert New File Error\n");
    return r;
  }
  return 0;
}

// New folders: inserts each listed folder that has no row with MTIME 0,
// merges it, then gives it its time. 0 or the failing step's result.
[[nodiscard]] int MergeNewFolders(ListingMerge* m) {
  CIR_LOG("find new folders\n");
  for (;;) {
    CIR_LOG("Listing %s\n", m->strD.c_str());
    TableList* pRaw = nullptr;
    int r = SendQuery(&pRaw,
                      "SELECT " ITEM_COLUMNS
                      " FROM %s AS T "
                      "WHERE T.ISFOLDER=1 AND NOT EXISTS "
                      "(SELECT 1 FROM %s AS R WHERE R.PATH=T.PATH) AND NOT %s "
                      "LIMIT %d;",
                      m->pszTmp, m->pszTable, m->tNew.c_str(), kMergeBatch);
    TableListPtr rows(pRaw);
    if (r != 0) {
      CIR_LOG("Find New Folder Error\n");
      return r;
    }
    if (!rows) break;
    for (TableList* pRow = rows.get(); pRow != nullptr; pRow = pRow->pNext) {
      RowItem item = ItemFromRow(pRow);
      r = InsertUnsyncFolderInfo(&item, m->pszTable);
      if (r != 0) {
        CIR_LOG("INSERT new Folder Error\n");
        return r;
      }
      r = UpdateRemoteTable(item.getID(), item.getFullPath(), m->ilevel + 1,
                            m->pszTable);
      if (r != 0) {
        CIR_LOG("UpdateRemoteTable new Sub Folder Error\n");
        return r;
      }
      m->merged.insert(item.strPath);
      r = SendQuery(nullptr, "UPDATE %s SET MTIME=%lld WHERE ID='%q';", m->pszTable,
                    static_cast<long long>(item.tMtime), item.getID());
      if (r != 0) return r;
    }
  }
  return 0;
}

// Vanished items: deletes the rows of the folder's children that the
// listing lacks, a folder with every row below it. 0 or the failed
// statement's result.
[[nodiscard]] int MergeVanishedItems(const ListingMerge& m) {
  CIR_LOG("find deleted file or folder\n");
  for (;;) {
    CIR_LOG("szDirPath = %s\n", m.strD.c_str());
    TableList* pRaw = nullptr;
    int r =
        SendQuery(&pRaw,
                  "SELECT ID,PATH,ISFOLDER FROM %s AS R WHERE R.PARENT='%q' "
                  "AND NOT EXISTS (SELECT 1 FROM %s AS T WHERE T.PATH=R.PATH) "
                  "AND NOT %s LIMIT %d;",
                  m.pszTable, m.strD.c_str(), m.pszTmp, m.rNew.c_str(), kMergeBatch);
    TableListPtr rows(pRaw);
    if (r != 0) {
      CIR_LOG("Find Delete File/Folder Error\n");
      return r;
    }
    if (!rows) break;
    CIR_LOG("Update Table delete Files\n");
    for (TableList* pRow = rows.get(); pRow != nullptr; pRow = pRow->pNext) {
      const char* pszID = Value(pRow, 0);
      const char* pszPath = Value(pRow, 1);
      CIR_LOG("D %s\t%s \n", pszID, pszPath);
      r = DeleteRow(m.pszTable, pszPath);
      if (r != 0) {
        CIR_LOG("Delete File/Folder Error\n");
        return r;
      }
      if (ToInt64(pRow->GetValue(2)) != 0) {
        (void)ForgetLeftOut(kLeftOutRemote, pszPath, true);
        r = DeleteRowsBelow(m.pszTable, pszPath);
        if (r != 0) {
          CIR_LOG("Delete Sub File/Folder Error\n");
          return r;
        }
      }
    }
    CIR_LOG("Update Table delete Files End\n");
  }
  return 0;
}

// Changed items: rewrites the rows the listing describes otherwise, a
// changed folder merged first, a folder replaced by a file without what it
// held. 0 or the failing step's result.
[[nodiscard]] int MergeChangedItems(ListingMerge* m) {
  CIR_LOG("modified file or folder %s\n", m->strD.c_str());
  for (;;) {
    TableList* pRaw = nullptr;
    int r = SendQuery(&pRaw,
                      "SELECT T.ID,T.NAME,T.PATH,T.PARENT,T.SIZE,T.MTIME,"
                      "T.ISFOLDER,T.DIGEST,T.RESOURCE_ID,R.ISFOLDER FROM %s AS T "
                      "JOIN %s AS R ON R.PATH=T.PATH WHERE (R.SIZE<>T.SIZE OR "
                      "R.MTIME<>T.MTIME OR R.ISFOLDER<>T.ISFOLDER OR (T.ISFOLDER=0 "
                      "AND (R.DIGEST IS NOT T.DIGEST OR R.RESOURCE_ID IS NOT "
                      "T.RESOURCE_ID))) AND NOT %s LIMIT %d;",
                      m->pszTmp, m->pszTable, m->tNew.c_str(), kMergeBatch);
    TableListPtr rows(pRaw);
    if (r != 0) {
      CIR_LOG("Find Modify File/Folder Error\n");
      return r;
    }
    if (!rows) break;
    CIR_LOG("Update Table Modify Files or Folder\n");
    for (TableList* pRow = rows.get(); pRow != nullptr; pRow = pRow->pNext) {
      RowItem item = ItemFromRow(pRow);
      bool bWasFolder = ToInt64(pRow->GetValue(9)) != 0;
      CIR_LOG("M %s\t%s \n", item.getID(), item.getFullPath());
      CIR_LOG("Mtime = %s\n", Value(pRow, 5));
      if (item.bFolder) {
        CIR_LOG("[UpdateRemoteTable] UPDATE szSubFolder %s level %d\n",
                item.getFullPath(), m->ilevel + 1);
        r = UpdateRemoteTable(item.getID(), item.getFullPath(), m->ilevel + 1,
                              m->pszTable);
        if (r != 0) {
          CIR_LOG("UpdateRemoteTable Modify Sub File/Folder Error\n");
          return r;
        }
        m->merged.insert(item.strPath);
      } else if (bWasFolder) {
        // A folder replaced by a file: its old contents are gone too, and
        // no later listing would ever name them again.
        (void)ForgetLeftOut(kLeftOutRemote, item.getFullPath(), true);
        r = DeleteRowsBelow(m->pszTable, item.getFullPath());
        if (r != 0) {
          CIR_LOG("Delete Sub File/Folder Error\n");
          return r;
        }
      }
      CIR_LOG("[UpdateRemoteTable] UPDATE %s %s\n", m->pszTable, item.getFullPath());
      r = SendQuery(nullptr,
                    "UPDATE %s SET ID='%q',NAME='%q',PARENT='%q',SIZE=%lld,"
                    "MTIME=%lld,ISFOLDER=%d,DIGEST=%Q,RESOURCE_ID=%Q "
                    "WHERE PATH='%q';",
                    m->pszTable, item.getID(), item.getName(), item.getParentPath(),
                    static_cast<long long>(item.iSize),
                    static_cast<long long>(item.tMtime), item.bFolder ? 1 : 0,
                    item.getDigest(), item.getResourceId(), item.getFullPath());
      if (r != 0) {
        CIR_LOG("Update Modify File/Folder Error\n");
        return r;
      }
    }
    CIR_LOG("Update Table Modify Files or Folder End\n");
  }
  return 0;
}

// Unchanged child folders that still need a look: merges every one in a
// whole walk, else those on the way to an upload being followed. 0, -1
// when a child cannot be looked up, or the failing step's result.
[[nodiscard]] int MergeFoldersStillToList(const ListingMerge& m) {
  std::vector<std::string> extra;
  if (g_bWholeWalk) {
    TableList* pRaw = nullptr;
    int r = SendQuery(&pRaw, "SELECT PATH FROM %s WHERE ISFOLDER=1;", m.pszTmp);
    TableListPtr rows(pRaw);
    if (r != 0) return r;
    for (TableList* pRow = rows.get(); pRow != nullptr; pRow = pRow->pNext) {
      if (m.merged.count(Value(pRow, 0)) == 0) extra.push_back(Value(pRow, 0));
    }
  } else {
    for (const std::string& strChild : ChildrenOnUploadPaths(m.strD)) {
      if (m.merged.count(strChild) != 0) continue;
      int n = GetResultNumber("FROM %s WHERE PATH='%q' AND ISFOLDER=1;", m.pszTmp,
                              strChild.c_str());
      if (n < 0) return -1;
      if (n > 0) extra.push_back(strChild);
    }
  }
  for (const std::string& strChild : extra) {
    if (!g_bWholeWalk) CIR_LOG("New upload below %s\n", strChild.c_str());
    int r = UpdateRemoteTable(strChild.c_str(), strChild.c_str(), m.ilevel + 1,
                              m.pszTable);
    if (r != 0) return r;
  }
  return 0;
}

// Merges the listing pszTmp of the folder strD, taken from the drive after
// write stamp iMark (filetable.h), into pszTable in five steps, in this
// order: new files, new folders, vanished items, changed items, and the
// unchanged child folders still to list. Rows written since iMark are left
// as they are, so an upload, a deletion or a folder made meanwhile is never
// undone by a listing older than it. -11 when the folder or one above it
// was written meanwhile (nothing merged); else 0 or the failing step's
// result.
int MergeListing(const char* pszTable, const char* pszTmp, const std::string& strD,
                 int ilevel, int64_t iMark) {
  if (FolderWrittenSince(strD, iMark)) {
    CIR_LOG(
        "Listing of %s is older than a change of its folder, "
        "merged later\n",
        strD.c_str());
    return -11;
  }
  ListingMerge m{pszTable,
                 pszTmp,
                 strD,
                 ilevel,
                 RemoteWrittenSinceSql("T.PATH", iMark),
                 RemoteWrittenSinceSql("R.PATH", iMark),
                 {}};
  int r = MergeNewFiles(m);
  if (r == 0) r = MergeNewFolders(&m);
  if (r == 0) r = MergeVanishedItems(m);
  if (r == 0) r = MergeChangedItems(&m);
  if (r == 0) r = MergeFoldersStillToList(m);
  return r;
}

// Remembers an upload's path for the merge, unless RemoteFiles already
// holds it as it is now (as after a restart with nothing changed, or after
// the daemon moved it). True when the path is to be followed.
bool NoteUpload(CirApiFile* pUpload) {
  if (!pUpload->isRegularFile() || pUpload->isFolder() ||
      !Is_Safe_Remote_Path(pUpload->getFullPath()))
    return false;
  int n = GetResultNumber(
      "FROM RemoteFiles WHERE PATH='%q' AND SIZE=%lld AND MTIME=%lld AND "
      "ISFOLDER=0;",
      pUpload->getFullPath(), static_cast<long long>(pUpload->getSize()),
      static_cast<long long>(pUpload->getTime()));
  if (n != 0) return false;
  g_setNewUploads.insert(pUpload->getFullPath());
  return true;
}

// True when RemoteFiles holds the upload at its path with its resource id,
// size and digest: an upload of the last answer that moved there by the
// daemon's own move (which moved its rows). Its time is not compared: the
// move's time-map records may still be on their way to the new paths.
bool HeldAtItsPath(CirApiFile* pUpload) {
  const char* pszId = pUpload->getResourceId();
  const char* pszDigest = pUpload->getDigest();
  if (pszId == nullptr || pszDigest == nullptr) return false;
  return GetResultNumber(
             "FROM RemoteFiles WHERE PATH='%q' AND ISFOLDER=0 AND SIZE=%lld AND "
             "DIGEST='%q' AND RESOURCE_ID='%q';",
             pUpload->getFullPath(), static_cast<long long>(pUpload->getSize()),
             pszDigest, pszId) > 0;
}

// Upload time of an item of the change check's answer, or 0.
int64_t UploadTime(json_object* pItem) {
  json_object* pModified = nullptr;
  int64_t t = 0;
  if (pItem == nullptr ||
      !json_object_object_get_ex(pItem, "modified", &pModified) ||
      !json_object_is_type(pModified, json_type_string) ||
      ParseServiceTime(json_object_get_string(pModified), &t) != 0)
    return 0;
  return t;
}

// An upload of the change check's answer as one text: its resource id,
// time, size and digest, so that a new upload or a new version of one
// differs, and a move (which keeps all four) does not. An item that could
// not be read as a resource is keyed by its path text instead.
std::string UploadKey(json_object* pItem, CirApiFile* pParsed) {
  const char* pszId = pParsed != nullptr ? pParsed->getResourceId() : nullptr;
  std::string key;
  if (pszId != nullptr) {
    key = std::string("id ") + pszId + '\n';
  } else {
    json_object* pPath = nullptr;
    key = "path ";
    if (json_object_object_get_ex(pItem, "path", &pPath) && pPath != nullptr) {
      key += json_object_get_string(pPath);
    }
    key += '\n';
  }
  for (const char* pszField : {"modified", "size", "md5"}) {
    json_object* pValue = nullptr;
    if (json_object_object_get_ex(pItem, pszField, &pValue) && pValue != nullptr) {
      key += json_object_get_string(pValue);
    }
    key += '\n';
  }
  return key;
}

// Seconds from the environment variable when it is set to a positive
// number (tests), else the shipped value.
int SecondsFromEnv(const char* pszName, int iShipped) {
  const char* psz = getenv(pszName);
  if (psz == nullptr || *psz == '\0') return iShipped;
  char* pEnd = nullptr;
  long v = strtol(psz, &pEnd, 10);
  if (*pEnd != '\0' || v <= 0 || v > 86400 * 7) return iShipped;
  return static_cast<int>(v);
}

}  // namespace

int GetPathFromDir(char* pszOut, const char* pszDir, size_t iSize) {
  if (pszOut == nullptr || pszDir == nullptr) {
    CIR_LOG("NULL Value\n");
    return -22;
  }
  size_t iLen = strlen(pszDir);
  if (iLen >= iSize) {
    CIR_LOG("Path is too long\n");
    if (iSize > 0) pszOut[0] = '\0';
    return -22;
  }
  memcpy(pszOut, pszDir, iLen + 1);
  if (strcmp(pszDir, "/") != 0 && iLen > 0 && pszOut[iLen - 1] == '/')
    pszOut[iLen - 1] = '\0';
  return 0;
}

int RemoteMCheck() {
  if (g_pRemoteFSM == nullptr || g_pRemoteFSM->pCirradApi == nullptr) {
    CIR_LOG("pRemoteFSM1 or lastMTime is NULL\n");
    return -22;
  }
  json_object* pRaw = nullptr;
  int r = g_pRemoteFSM->pCirradApi->GetJson(
      Api_Base_Url() +
          "/v1/disk/resources/last-uploaded?limit=" + std::to_string(kUploadWindow),
      &pRaw);
  JsonPtr answer(pRaw);
  if (r != 0 || !answer) {
    CIR_LOG("Check Remote Modify Time request failed %d\n", r);
    return r < 0 ? r : -1;
  }
  json_object* pItems = nullptr;
  if (!json_object_object_get_ex(answer.get(), "items", &pItems) ||
      !json_object_is_type(pItems, json_type_array)) {
    CIR_LOG("%s\n", Json_Log_Text(answer.get()).c_str());
    CIR_LOG("Get Last Modify Time fail\n");
    return -1;
  }
  // The newest item stands for the answer in the log: a whole window of
  // uploads at every check would fill the log.
  if (json_object_array_length(pItems) > 0) {
    CIR_LOG("%zu uploads, newest %s\n", json_object_array_length(pItems),
            Json_Log_Text(json_object_array_get_idx(pItems, 0)).c_str());
  }
  if (json_object_array_length(pItems) == 0) return 1;
  if (UploadTime(json_object_array_get_idx(pItems, 0)) <= 0) {
    CIR_LOG("Get Last Modify Time fail\n");
    return -1;
  }
  // Every upload not in the last answer is followed, not only the newest
  // (those already indexed as they are are left out). The newest upload
  // time is that of the newest item not dated more than six hours ahead of
  // the clock (some skew between clocks is allowed): an item dated in the
  // future says nothing about when the drive last changed.
  // An upload of the last answer at another path now was moved: it tells
  // of no upload beyond the window, and it is new only where RemoteFiles
  // does not hold it at its new path yet (a move made on the drive, not one
  // the daemon made and recorded).
  const int64_t tNow = static_cast<int64_t>(time(nullptr));
  const size_t iCount = json_object_array_length(pItems);
  std::map<std::string, std::string> uploads;
  bool bNew = false;
  bool bSeenBefore = false;
  int64_t tNewest = 0;
  for (size_t i = 0; i < iCount; ++i) {
    json_object* pItem = json_object_array_get_idx(pItems, i);
    const int64_t t = UploadTime(pItem);
    if (t <= tNow + kRemoteStaleAge && t > tNewest) tNewest = t;
    CirApiFile upload;
    const bool bParsed = upload.Parse(pItem, "/") == 0;
    std::string key = UploadKey(pItem, bParsed ? &upload : nullptr);
    const std::string strPath = bParsed ? upload.getFullPath() : std::string();
    const auto last = g_mapLastUploads.find(key);
    if (last == g_mapLastUploads.end()) {
      bNew = true;
      if (bParsed) (void)NoteUpload(&upload);
    } else {
      bSeenBefore = true;
      if (last->second != strPath && bParsed && !HeldAtItsPath(&upload) &&
          NoteUpload(&upload)) {
        bNew = true;
      }
    }
    uploads[std::move(key)] = strPath;
  }
  // A full window of which nothing was in the last one: more was uploaded
  // since than one answer shows.
  const bool bFirst = g_tRemoteLastMtime == 0;
  if (!bFirst && !bSeenBefore && !g_mapLastUploads.empty() &&
      iCount >= static_cast<size_t>(kUploadWindow)) {
    CIR_LOG("More uploads than one check shows: whole drive walk\n");
    g_bUploadsMissed = true;
  }
  g_mapLastUploads.swap(uploads);
  g_tRemoteLastMtime = tNewest;
  if (bNew || bFirst) {
    CIR_LOG("Remote changed\n");
    return 1;
  }
  return 0;
}

int UpdateRemoteTable(const char* pszID, const char* pszDir, int ilevel,
                      const char* pszTableName) {
  if (pszID == nullptr || pszDir == nullptr || pszTableName == nullptr ||
      ilevel < 0 || g_pRemoteFSM == nullptr)
    return -22;
  // An orderly end does not wait for the rest of a long merge: the merge
  // fails from here on, and a failed merge removes nothing.
  if (IndexUpdatersStopped()) return -4;
  char szTmp[32];
  snprintf(szTmp, sizeof(szTmp), "TmpTable%d", ilevel);
  std::vector<char> dirBuf(kPathBuf, '\0');
  if (GetPathFromDir(dirBuf.data(), pszDir, kPathBuf) != 0) return -22;
  const std::string strD(dirBuf.data());

  CIR_LOG("UpdateRemoteTable %d %s\n", ilevel, pszDir);
  // Rows written from here on are newer than the listing below. A merge at
  // level 0 (the root, or a folder of a coverage slice) starts when no
  // listing is in use, so older stamps can go.
  const int64_t iMark = RemoteWriteMark();
  const int64_t tListed = static_cast<int64_t>(time(nullptr));
  if (ilevel == 0) (void)ForgetRemoteWrites(iMark);
  int r = CreateListingTable(szTmp);
  if (r != 0) {
    CIR_LOG("Create temp table error\n");
  } else {
    std::vector<LeftOutEntry> leftOut;
    r = ListIntoTable(pszID, strD, szTmp, &leftOut);
    if (r == 0) r = StoreLeftOut(strD, leftOut);
    if (r == 0) {
      const int64_t iChanges = TableChangeCount();
      r = MergeListing(pszTableName, szTmp, strD, ilevel, iMark);
      if (TableChangeCount() != iChanges) g_bListingChanged = true;
    }
    if (r == 0) r = NoteListed(strD, szTmp, tListed);
  }
  CIR_LOG("exit_update_tree\n");
  (void)SendQuery(nullptr, "DROP TABLE IF EXISTS temp.%s;", szTmp);
  CIR_LOG("UpdateRemoteTable Exit %d %s\n", ilevel, pszDir);
  return r;
}

int MoveListedFolders(const char* pszFrom, const char* pszTo) {
  if (pszFrom == nullptr || pszTo == nullptr || strcmp(pszFrom, "/") == 0 ||
      strcmp(pszTo, "/") == 0) {
    return -22;
  }
  Lock guard(FileTableLock());
  int r = RunPrepared(nullptr,
                      "DELETE FROM temp.RemoteListed WHERE PATH=?1 OR " +
                          BelowFolderSql("PATH", "?1") + ";",
                      {pszTo});
  if (r == 0) {
    r = RunPrepared(
        nullptr,
        "UPDATE temp.RemoteListed SET PATH=?2||substr(PATH,length(?1)+1) "
        "WHERE PATH=?1 OR " +
            BelowFolderSql("PATH", "?1") + ";",
        {pszFrom, pszTo});
  }
  return r;
}

namespace {
// Set by RequestRemoteCheck, taken by the remote updater's next turn.
std::atomic<bool> g_bRemoteCheckAsked{false};
}  // namespace

void RequestRemoteCheck() { g_bRemoteCheckAsked = true; }

int RemoteCoveragePeriod() {
  return SecondsFromEnv("CIRRAD_REMOTE_WALK_SECONDS", kRemoteCoveragePeriod);
}

namespace {

// The pause after a failed check or merge: the usual one, or longer while
// the service asked for a pause.
int FailPause() {
  const int64_t iLeftSec = (Service_Pause_Left_Ms() + 999) / 1000;
  return iLeftSec > kIndexFailPause ? static_cast<int>(iLeftSec) : kIndexFailPause;
}

// The folders of this turn's coverage slice into *pOut: as many as the
// time since the last slice is of the coverage period, times the folders
// recorded (what is left over is owed to the next slice), and at least every
// one whose listing would be older than the period by the next turn,
// iNextPause seconds away. The ones listed longest ago come first.
// 0 or the failed statement's result.
int PickSlice(RemoteUpdaterState* pState, int iNextPause,
              std::vector<std::string>* pOut) {
  const int64_t iPeriod = RemoteCoveragePeriod();
  const int64_t tNow = static_cast<int64_t>(time(nullptr));
  // A clock set back starts the count again rather than owing nothing for
  // the time it went back.
  if (pState->tLastSlice == 0 || tNow < pState->tLastSlice) {
    pState->tLastSlice = tNow;
  }
  const int64_t iElapsed = std::min(tNow - pState->tLastSlice, iPeriod);
  pState->tLastSlice = tNow;
  const int iFolders = GetResultNumber("FROM temp.RemoteListed;");
  if (iFolders < 0) return -1;
  pState->iSliceCredit += iFolders * iElapsed;
  int64_t iCount = pState->iSliceCredit / iPeriod;
  pState->iSliceCredit %= iPeriod;
  const int iDue =
      GetResultNumber("FROM temp.RemoteListed WHERE TLISTED<=%lld;",
                      static_cast<long long>(tNow + iNextPause - iPeriod));
  if (iDue < 0) return -1;
  iCount = std::min<int64_t>(std::max<int64_t>(iCount, iDue), iFolders);
  if (iCount == 0) return 0;
  TableList* pRaw = nullptr;
  int r = SendQuery(&pRaw,
                    "SELECT PATH FROM temp.RemoteListed ORDER BY TLISTED,PATH "
                    "LIMIT %lld;",
                    static_cast<long long>(iCount));
  TableListPtr rows(pRaw);
  if (r != 0) return r;
  for (TableList* pRow = rows.get(); pRow != nullptr; pRow = pRow->pNext) {
    pOut->push_back(Value(pRow, 0));
  }
  CIR_LOG("Listing %zu of %d folders, the longest unlisted first\n", pOut->size(),
          iFolders);
  return 0;
}

// A folder of a slice whose listing failed keeps its rows and comes again
// after a delay that doubles with each failure in a row (up to the period).
void NoteSliceFailure(const std::string& strPath, int r) {
  const int64_t iPeriod = RemoteCoveragePeriod();
  TableList* pRaw = nullptr;
  int64_t iPrev = 0;
  const int r0 =
      SendQuery(&pRaw, "SELECT FAILS FROM temp.RemoteListed WHERE PATH='%q';",
                strPath.c_str());
  TableListPtr rows(pRaw);
  if (r0 == 0 && rows) iPrev = ToInt64(rows->GetValue(0));
  const int iShift = static_cast<int>(std::min<int64_t>(iPrev, 20));
  const int64_t iDelay =
      std::min<int64_t>(static_cast<int64_t>(kIndexFailPause) << iShift, iPeriod);
  CIR_LOG("Listing of %s failed (%d): its rows stay, listed again in %lld s\n",
          strPath.c_str(), r, static_cast<long long>(iDelay));
  (void)SendQuery(nullptr,
                  "UPDATE temp.RemoteListed SET FAILS=FAILS+1,TLISTED=%lld "
                  "WHERE PATH='%q';",
                  static_cast<long long>(time(nullptr)) - iPeriod + iDelay,
                  strPath.c_str());
}

// Lists this turn's coverage slice (PickSlice), each folder merged on its
// own at level 0, and asks for a comparison when that changed RemoteFiles.
// A folder without a row in RemoteFiles any more is forgotten; one whose
// listing fails is passed over (NoteSliceFailure). 0, or -4 once
// StopIndexUpdaters was called, or the failure of the selection.
int MergeCoverageSlice(RemoteUpdaterState* pState, int iNextPause) {
  std::vector<std::string> slice;
  int r = PickSlice(pState, iNextPause, &slice);
  if (r != 0) return r;
  g_bListingChanged = false;
  for (const std::string& strPath : slice) {
    if (strPath != "/" &&
        GetResultNumber("FROM RemoteFiles WHERE PATH='%q' AND ISFOLDER=1;",
                        strPath.c_str()) == 0) {
      (void)SendQuery(nullptr, "DELETE FROM temp.RemoteListed WHERE PATH='%q';",
                      strPath.c_str());
      continue;
    }
    r = UpdateRemoteTable(strPath.c_str(), strPath.c_str(), 0, "RemoteFiles");
    if (r == -4) break;
    if (r != 0) NoteSliceFailure(strPath, r);
    r = 0;
  }
  if (g_bListingChanged) g_bReSync = true;
  g_bListingChanged = false;
  return r;
}

}  // namespace

int RemoteTableUpdaterTurn(RemoteUpdaterState* pState) {
  if (pState == nullptr) return kIndexFailPause;
  const int iIdlePause =
      SecondsFromEnv("CIRRAD_REMOTE_CHECK_SECONDS", kRemoteIdlePause);
  const int iMergedPause =
      SecondsFromEnv("CIRRAD_REMOTE_CHECK_SECONDS", kRemoteMergedPause);
  if (!pState->bMergePending) {
    const bool bAsked = g_bRemoteCheckAsked.exchange(false);
    const bool bWalkDue = bAsked || !pState->bWalked;
    int r = RemoteMCheck();
    NoteDriveAnswer(r < 0 ? r : 0);
    if (r == 0 && !bWalkDue && !g_bUploadsMissed) {
      g_StatusM.Remove(&pState->iSlot);
      (void)MergeCoverageSlice(pState, iIdlePause);
      return iIdlePause;
    }
    if (r < 0) {
      if (r == -126) CIR_LOG("User'authentication is invalid\n");
      CIR_LOG("Check Remote Modify Time Fail...\n");
      return FailPause();
    }
    g_StatusM.Add(
        &pState->iSlot, StatusManagement::Top, "%s",
        bRemoteIndexed ? "Update Remote File List" : "Indexing Remote Files...");
    CIR_LOG("List Remote fs\n");
    pState->bMergePending = true;
    pState->bWholeWalk = bWalkDue || g_bUploadsMissed;
  }
  if (pState->bWholeWalk) CIR_LOG("Walking the whole drive\n");
  g_bWholeWalk = pState->bWholeWalk;
  int r = UpdateRemoteTable("/", "/", 0, "RemoteFiles");
  g_bWholeWalk = false;
  // A merge stopped by the orderly end says nothing about the drive.
  if (r != -4) NoteDriveAnswer(r);
  if (r != 0) {
    CIR_LOG("UpdateRemoteTable Fail...\n");
    return FailPause();
  }
  pState->bMergePending = false;
  const bool bWalked = pState->bWholeWalk;
  if (bWalked) {
    // Every folder was just listed: the slices start from here, and the
    // next cycle compares every path.
    RequestFullComparison();
    pState->bWalked = true;
    pState->tLastSlice = static_cast<int64_t>(time(nullptr));
    pState->iSliceCredit = 0;
    pState->bWholeWalk = false;
    g_bUploadsMissed = false;
  }
  g_setNewUploads.clear();
  CIR_LOG("UpdateRemoteTable over\n");
  g_bReSync = true;
  bRemoteIndexed = true;
  g_StatusM.Remove(&pState->iSlot);
  if (!bWalked) (void)MergeCoverageSlice(pState, iMergedPause);
  return iMergedPause;
}

void* RemoteTableUpdater(void* /*pArg*/) {
  RemoteUpdaterState state;
  g_StatusM.Add(&state.iSlot, StatusManagement::Top, "Indexing Remote Files...");
  while (!IndexUpdatersStopped()) {
    int iPause = RemoteTableUpdaterTurn(&state);
    NoteNextDriveLook(iPause);
    // The pause in quarter seconds, ended early by a request to look now.
    for (int i = 0; i < iPause * 4 && !g_bRemoteCheckAsked; ++i) {
      if (!IndexPause(0)) break;
      usleep(250 * 1000);
    }
  }
  g_StatusM.Remove(&state.iSlot);
  return nullptr;
}
