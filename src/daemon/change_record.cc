// change_record.cc - see change_record.h.
#include "change_record.h"

#include <atomic>
#include <string>

#include "cirrad_log.h"
#include "filetable.h"

namespace {

// A cycle looks at everything until one has (the start counts as asked).
std::atomic<bool> g_bFullDue{true};

// The tables whose row changes are recorded, and whether a change of one of
// their rows is deep.
struct Watched {
  const char* pszTable;
  int iDeep;
};
constexpr Watched kWatched[] = {
    {"LocalFiles", 0}, {"RemoteFiles", 0}, {"SyncFiles", 0}, {"LeftOut", 1}};
constexpr int kTriggersPerTable = 3;

int MakeTriggers(const Watched& w) {
  return SendQuery(
      nullptr,
      "CREATE TEMP TRIGGER IF NOT EXISTS chg_%s_i AFTER INSERT ON %s BEGIN "
      "INSERT INTO ChangedPaths(PATH,DEEP) VALUES(NEW.PATH,%d); END;"
      "CREATE TEMP TRIGGER IF NOT EXISTS chg_%s_d AFTER DELETE ON %s BEGIN "
      "INSERT INTO ChangedPaths(PATH,DEEP) VALUES(OLD.PATH,%d); END;"
      "CREATE TEMP TRIGGER IF NOT EXISTS chg_%s_u AFTER UPDATE ON %s BEGIN "
      "INSERT INTO ChangedPaths(PATH,DEEP) VALUES(OLD.PATH,%d); "
      "INSERT INTO ChangedPaths(PATH,DEEP) SELECT NEW.PATH,%d WHERE "
      "NEW.PATH<>OLD.PATH; END;",
      w.pszTable, w.pszTable, w.iDeep, w.pszTable, w.pszTable, w.iDeep, w.pszTable,
      w.pszTable, w.iDeep, w.iDeep);
}

// True (as SQL) when table T has a folder at the path expression P.
std::string FolderAt(const char* T, const char* P) {
  return std::string("EXISTS(SELECT 1 FROM ") + T + " F WHERE F.PATH=" + P +
         " AND F.ISFOLDER=1)";
}

// Adds every folder above the scope's paths. The parent of a path is the
// path up to its last "/" (rtrim drops the trailing characters that are
// not "/"), without that "/"; "/" for an item in the root.
int AddFoldersAbove() {
  return SendQuery(
      nullptr,
      "INSERT OR IGNORE INTO CycleScope(PATH) WITH RECURSIVE up(P) AS (SELECT "
      "PATH FROM CycleScope WHERE PATH<>'/' UNION SELECT CASE WHEN "
      "instr(substr(P,2),'/')=0 THEN '/' ELSE substr(rtrim(P,replace(P,'/','')),"
      "1,length(rtrim(P,replace(P,'/','')))-1) END FROM up WHERE P<>'/') SELECT "
      "P FROM up;");
}

int ScopeSize() { return GetResultNumber("FROM CycleScope;"); }

// The moves the scope's paths may be part of: an item at a scope path and
// the record its identity matches elsewhere (through the identity indexes
// of SyncFiles), and the record of a path that vanished from a side and
// the item of that side with the record's identity (a read of the side's
// table, so only when there is such a record).
int AddMovePartners() {
  int rc = SendQuery(
      nullptr,
      "INSERT OR IGNORE INTO CycleScope(PATH) SELECT Z.PATH FROM CycleScope C "
      "CROSS JOIN LocalFiles X ON X.PATH=C.PATH CROSS JOIN SyncFiles Z ON "
      "Z.LINODE=X.INODE WHERE X.INODE IS NOT NULL;"
      "INSERT OR IGNORE INTO CycleScope(PATH) SELECT Z.PATH FROM CycleScope C "
      "CROSS JOIN RemoteFiles X ON X.PATH=C.PATH CROSS JOIN SyncFiles Z ON "
      "Z.RESID=X.RESOURCE_ID WHERE X.RESOURCE_ID IS NOT NULL;");
  if (rc != 0) return rc;
  struct Side {
    const char* pszTable;
    const char* pszItemId;
    const char* pszRecordId;
  };
  for (const Side& s : {Side{"LocalFiles", "INODE", "LINODE"},
                        Side{"RemoteFiles", "RESOURCE_ID", "RESID"}}) {
    const std::string vanished =
        std::string(
            "FROM CycleScope C CROSS JOIN SyncFiles Z ON Z.PATH=C.PATH "
            "WHERE Z.") +
        s.pszRecordId + " IS NOT NULL AND NOT EXISTS(SELECT 1 FROM " + s.pszTable +
        " Y WHERE Y.PATH=Z.PATH)";
    const int n = GetResultNumber("%s;", vanished.c_str());
    if (n < 0) return -1;
    if (n == 0) continue;
    rc = SendQuery(nullptr,
                   "INSERT OR IGNORE INTO CycleScope(PATH) SELECT X.PATH FROM %s X "
                   "WHERE X.%s IN (SELECT Z.%s %s);",
                   s.pszTable, s.pszItemId, s.pszRecordId, vanished.c_str());
    if (rc != 0) return rc;
  }
  return 0;
}

// Everything below the scope's deep paths: those whose recorded change was
// deep, and those that are a folder on one side but not on all three (a
// folder that came or went, or took the place of a file, or the reverse:
// what lies below it may be new, gone, or no longer kept out). A changed
// root reaches nothing this way (every path is below it): iMax + 1 then.
int AddBelowDeepPaths(int64_t iMark, int iMax) {
  int rc = SendQuery(nullptr, "DELETE FROM ScopeDeep;");
  if (rc != 0) return rc;
  const int root =
      GetResultNumber("FROM ChangedPaths WHERE SEQ<=%lld AND DEEP=1 AND PATH='/';",
                      static_cast<long long>(iMark));
  if (root != 0) return root < 0 ? -1 : iMax + 1;
  const std::string l = FolderAt("LocalFiles", "C.PATH");
  const std::string r = FolderAt("RemoteFiles", "C.PATH");
  const std::string s = FolderAt("SyncFiles", "C.PATH");
  rc = SendQuery(nullptr,
                 "INSERT OR IGNORE INTO ScopeDeep(PATH) SELECT PATH FROM "
                 "ChangedPaths WHERE SEQ<=%lld AND DEEP=1;"
                 "INSERT OR IGNORE INTO ScopeDeep(PATH) SELECT C.PATH FROM "
                 "CycleScope C WHERE C.PATH<>'/' AND (%s OR %s OR %s) AND NOT "
                 "(%s AND %s AND %s);",
                 static_cast<long long>(iMark), l.c_str(), r.c_str(), s.c_str(),
                 l.c_str(), r.c_str(), s.c_str());
  if (rc != 0) return rc;
  const std::string below = BelowFolderSql("C.PATH", "D.PATH");
  for (const char* t : {"LocalFiles", "RemoteFiles", "SyncFiles"}) {
    rc = SendQuery(nullptr,
                   "INSERT OR IGNORE INTO CycleScope(PATH) SELECT C.PATH FROM "
                   "ScopeDeep D CROSS JOIN %s C ON %s LIMIT %d;",
                   t, below.c_str(), iMax + 1);
    if (rc != 0) return rc;
    const int n = ScopeSize();
    if (n < 0 || n > iMax) return n;
  }
  return 0;
}

// Adds the folders above the scope's n paths (unless there are more than
// iMax already) and keeps the scope. Its size, or negative on failure.
int CompleteScope(Transaction* pTxn, int n, int iMax) {
  if (n >= 0 && n <= iMax) n = AddFoldersAbove() == 0 ? ScopeSize() : -1;
  if (n < 0) return -1;
  const int rc = pTxn->Commit();
  return rc != 0 ? rc : n;
}

}  // namespace

int EnsureChangeRecord() {
  Lock guard(FileTableLock());
  int rc = SendQuery(nullptr,
                     "CREATE TEMP TABLE IF NOT EXISTS ChangedPaths(SEQ INTEGER "
                     "PRIMARY KEY,PATH TEXT NOT NULL,DEEP INTEGER NOT NULL);"
                     "CREATE TEMP TABLE IF NOT EXISTS CycleScope(PATH TEXT "
                     "PRIMARY KEY NOT NULL);"
                     "CREATE TEMP TABLE IF NOT EXISTS ScopeDeep(PATH TEXT "
                     "PRIMARY KEY NOT NULL);");
  if (rc != 0) return rc;
  const int have = GetResultNumber(
      "FROM sqlite_temp_master WHERE type='trigger' AND name GLOB 'chg_*';");
  if (have < 0) return -1;
  constexpr int kWant =
      static_cast<int>(sizeof(kWatched) / sizeof(kWatched[0])) * kTriggersPerTable;
  if (have == kWant) return 0;
  for (const Watched& w : kWatched) {
    rc = MakeTriggers(w);
    if (rc != 0) return rc;
  }
  CIR_LOG("Change record started\n");
  return 1;
}

int WatchDeletions(const char* pszTable) {
  if (pszTable == nullptr) return -22;
  const int have = GetResultNumber(
      "FROM sqlite_temp_master WHERE type='trigger' AND name='chgdel_%q';",
      pszTable);
  if (have < 0) return -1;
  if (have > 0) return 0;
  const int rc = SendQuery(nullptr,
                           "CREATE TEMP TRIGGER IF NOT EXISTS chgdel_%s AFTER "
                           "DELETE ON %s BEGIN INSERT INTO ChangedPaths(PATH,DEEP) "
                           "VALUES(OLD.PATH,1); END;",
                           pszTable, pszTable);
  return rc != 0 ? rc : 1;
}

int RecordChangedPath(const char* pszPath) {
  if (pszPath == nullptr) return -22;
  const int rc = SendQuery(
      nullptr, "INSERT INTO ChangedPaths(PATH,DEEP) VALUES('%q',0);", pszPath);
  // Not recorded: the next cycle must look at everything instead.
  if (rc != 0) RequestFullComparison();
  return rc;
}

int64_t ChangeRecordMark() {
  TableList* pRaw = nullptr;
  const int rc = SendQuery(&pRaw, "SELECT COALESCE(MAX(SEQ),0) FROM ChangedPaths;");
  TableListPtr row(pRaw);
  if (rc != 0 || !row || row->iCol < 1 || row->ppszColValue[0] == nullptr) return -1;
  return strtoll(row->ppszColValue[0], nullptr, 10);
}

int CountChangesUpTo(int64_t iMark) {
  return GetResultNumber("FROM ChangedPaths WHERE SEQ<=%lld;",
                         static_cast<long long>(iMark));
}

int ForgetChangesUpTo(int64_t iMark) { return ForgetChangesBetween(-1, iMark); }

int ForgetChangesBetween(int64_t iAfter, int64_t iUpTo) {
  return SendQuery(nullptr, "DELETE FROM ChangedPaths WHERE SEQ>%lld AND SEQ<=%lld;",
                   static_cast<long long>(iAfter), static_cast<long long>(iUpTo));
}

int BuildScopeFromRecord(int64_t iMark, int iMax) {
  // One unit: the scope's statements are many small ones.
  Transaction txn;
  int rc = SendQuery(nullptr,
                     "DELETE FROM CycleScope;"
                     "INSERT OR IGNORE INTO CycleScope(PATH) SELECT PATH FROM "
                     "ChangedPaths WHERE SEQ<=%lld;",
                     static_cast<long long>(iMark));
  int n = rc == 0 ? ScopeSize() : -1;
  if (n >= 0 && n <= iMax) rc = AddMovePartners();
  if (rc != 0) return rc;
  if (n >= 0 && n <= iMax) {
    n = AddBelowDeepPaths(iMark, iMax);
    if (n == 0) n = ScopeSize();
  }
  return CompleteScope(&txn, n, iMax);
}

int BuildScopeFromScan(int iMax) {
  Transaction txn;
  const std::string localChanged = ChangedSinceSyncSql("L", "S", true);
  const std::string remoteChanged = ChangedSinceSyncSql("R", "S", false);
  int rc = SendQuery(nullptr, "DELETE FROM CycleScope;");
  if (rc != 0) return rc;
  // The NAS's items first (the record and the drive's row looked up for
  // each), then what only the drive or only the record has.
  rc = SendQuery(
      nullptr,
      "INSERT OR IGNORE INTO CycleScope(PATH) SELECT L.PATH FROM LocalFiles L "
      "LEFT JOIN SyncFiles S ON S.PATH=L.PATH LEFT JOIN RemoteFiles R ON "
      "R.PATH=L.PATH WHERE S.PATH IS NULL OR R.PATH IS NULL OR "
      "L.ISFOLDER<>R.ISFOLDER OR %s OR %s OR (S.ISFOLDER=1 AND S.MTIME<>L.MTIME "
      "AND S.MTIME<>R.MTIME) LIMIT %d;",
      localChanged.c_str(), remoteChanged.c_str(), iMax + 1);
  int n = rc == 0 ? ScopeSize() : -1;
  for (const char* t : {"RemoteFiles", "SyncFiles"}) {
    if (n < 0 || n > iMax) break;
    rc = SendQuery(nullptr,
                   "INSERT OR IGNORE INTO CycleScope(PATH) SELECT X.PATH FROM %s X "
                   "WHERE NOT EXISTS(SELECT 1 FROM LocalFiles L WHERE "
                   "L.PATH=X.PATH) LIMIT %d;",
                   t, iMax + 1);
    n = rc == 0 ? ScopeSize() : -1;
  }
  return CompleteScope(&txn, n, iMax);
}

std::string InCycleScopeSql(const char* pszPathExpr) {
  return std::string(pszPathExpr) + " IN (SELECT PATH FROM CycleScope)";
}

void RequestFullComparison() { g_bFullDue = true; }

bool TakeFullComparisonRequest() { return g_bFullDue.exchange(false); }
