// The daemon's file tables over one SQLite connection.
//
// Locking: g_tTableLock (recursive) guards g_pDB and every statement run on
// it, including the reading of SQLite's error message. Helpers that run more
// than one statement hold it across all of them, so a savepoint opened here
// contains only this thread's statements.
#include "filetable.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>

#include "cirrad_log.h"
#include "cirrad_setting.h"
#include "cirrad_thread.h"
#include "fsmanagement.h"
#include "path_text.h"

namespace {

pthread_mutex_t g_tTableLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
sqlite3* g_pDB = nullptr;  // guarded by g_tTableLock
// The number of the last write stamped into RemoteWrites (see
// RemoteWriteMark); guarded by g_tTableLock.
int64_t g_iRemoteWriteSeq = 0;

// Longest text stored from one filter entry.
constexpr size_t kMaxFilterText = 254;

struct SqliteFree {
  void operator()(char* p) const { sqlite3_free(p); }
};
using SqlText = std::unique_ptr<char, SqliteFree>;

// Row callback of SendQuery: puts each row in front of the list so far.
int setTable(void* pArg, int argc, char** argv, char** /*azColName*/) {
  if (pArg == nullptr) return 0;
  TableList** ppList = static_cast<TableList**>(pArg);
  TableList* pNode = new (std::nothrow) TableList(argc, argv, *ppList);
  if (pNode == nullptr) return 1;  // out of memory: SQLite aborts the query
  *ppList = pNode;
  return 0;
}

// Runs one finished statement. REQUIRES: g_tTableLock held.
int RunStatement(TableList** ppReturnTable, const char* pszSql) {
  if (g_pDB == nullptr) {
    CIR_LOG("SQL error: %s\n", "database is not open");
    CIR_LOG("SQL : %s\n", pszSql);
    return -1;
  }
  char* pszErr = nullptr;
  int rc = sqlite3_exec(g_pDB, pszSql, setTable, ppReturnTable, &pszErr);
  if (rc != SQLITE_OK) {
    CIR_LOG("SQL error: %s\n", pszErr ? pszErr : sqlite3_errstr(rc));
    CIR_LOG("SQL : %s\n", pszSql);
    sqlite3_free(pszErr);
    return -1;
  }
  return 0;
}

// ---- prepared statements ----
//
// The row writers run the same few statement shapes for every file a
// transfer records; parsing each anew cost more than running it. Their
// prepared forms are kept here under their text. A kept form is reset and
// its values cleared after every use, so none stays active between calls
// (an active one would hold a read or write lock and stop a DROP TABLE).
// SQLite prepares a kept form again by itself when the schema changed; a
// form whose run failed is finalised, so one that refers to a table that is
// gone is never reused. All are finalised before the connection closes.

struct StatementFinalize {
  void operator()(sqlite3_stmt* p) const { sqlite3_finalize(p); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementFinalize>;

// Guarded by g_tTableLock; the forms belong to g_pDB.
std::unordered_map<std::string, StatementPtr> g_mapStatements;

// More shapes than the writers use (a few per table): beyond it the
// collection starts again rather than grow with the listing tables of deep
// trees.
constexpr size_t kMaxStatements = 64;

// The kept prepared form of strSql, prepared now when there is none; null
// (logged) when it cannot be prepared or is more than one statement.
// REQUIRES: g_tTableLock held, g_pDB open.
sqlite3_stmt* PreparedStatement(const std::string& strSql) {
  auto it = g_mapStatements.find(strSql);
  if (it != g_mapStatements.end()) return it->second.get();
  if (g_mapStatements.size() >= kMaxStatements) g_mapStatements.clear();
  sqlite3_stmt* pRaw = nullptr;
  const char* pszTail = nullptr;
  const int rc =
      sqlite3_prepare_v3(g_pDB, strSql.c_str(), static_cast<int>(strSql.size()) + 1,
                         SQLITE_PREPARE_PERSISTENT, &pRaw, &pszTail);
  StatementPtr stmt(pRaw);
  const char* pszError = nullptr;
  if (rc != SQLITE_OK) {
    pszError = sqlite3_errmsg(g_pDB);
  } else if (!stmt) {
    pszError = "no statement";
  } else {
    while (pszTail != nullptr && (*pszTail == ' ' || *pszTail == '\n')) ++pszTail;
    if (pszTail != nullptr && *pszTail != '\0') pszError = "more than one statement";
  }
  if (pszError != nullptr) {
    CIR_LOG("SQL error: %s\n", pszError);
    CIR_LOG("SQL : %s\n", strSql.c_str());
    return nullptr;
  }
  sqlite3_stmt* p = stmt.get();
  g_mapStatements.emplace(strSql, std::move(stmt));
  return p;
}

// Binds values to the statement's parameters in order. SQLITE_OK, or the
// failure (SQLITE_RANGE for more values than parameters).
int BindValues(sqlite3_stmt* pStmt, std::initializer_list<SqlValue> values) {
  int i = 0;
  for (const SqlValue& v : values) {
    ++i;
    int rc;
    if (!v.bText) {
      rc = sqlite3_bind_int64(pStmt, i, v.llInt);
    } else if (v.pszText == nullptr) {
      rc = sqlite3_bind_null(pStmt, i);
    } else {
      rc = sqlite3_bind_text(pStmt, i, v.pszText, -1, SQLITE_STATIC);
    }
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

// Steps the statement to its end, putting each row in front of *ppList when
// given (as SendQuery's callback does). SQLITE_DONE, or the failure.
int StepRows(sqlite3_stmt* pStmt, TableList** ppList) {
  for (;;) {
    const int rc = sqlite3_step(pStmt);
    if (rc != SQLITE_ROW) return rc;
    if (ppList == nullptr) continue;
    const int n = sqlite3_column_count(pStmt);
    std::unique_ptr<char*[]> values(new (std::nothrow) char*[n > 0 ? n : 1]);
    if (!values) return SQLITE_NOMEM;
    for (int i = 0; i < n; ++i) {
      values[i] = reinterpret_cast<char*>(
          const_cast<unsigned char*>(sqlite3_column_text(pStmt, i)));
    }
    TableList* pNode = new (std::nothrow) TableList(n, values.get(), *ppList);
    if (pNode == nullptr) return SQLITE_NOMEM;
    *ppList = pNode;
  }
}

// Finalises every kept form. REQUIRES: g_tTableLock held.
void FinalizeStatements() { g_mapStatements.clear(); }

int vSendQuery(TableList** ppReturnTable, const char* pszFormat, va_list ap) {
  if (ppReturnTable) *ppReturnTable = nullptr;
  Lock guard(&g_tTableLock);
  SqlText sql(sqlite3_vmprintf(pszFormat, ap));
  if (!sql) {
    CIR_LOG("SQL error: %s\n", "out of memory");
    return -1;
  }
  return RunStatement(ppReturnTable, sql.get());
}

// Extra indexes on the columns the index updaters and the comparison passes
// look rows up by (PATH already has its UNIQUE index). Without them the
// delete by ID of InsertFileInfo and the selection by PARENT scan the whole
// table for every row. They add no column, so the table's shape stays the
// same for older copies of the program.
int CreateInfoIndexes(const char* pszName) {
  int rc = SendQuery(nullptr,
                     "CREATE INDEX IF NOT EXISTS %s_ID_idx ON %s(ID);"
                     "CREATE INDEX IF NOT EXISTS %s_PARENT_idx ON %s(PARENT);",
                     pszName, pszName, pszName, pszName);
  return rc;
}

// The partial indexes hold only the rows still without the NAS item's
// identity, the drive's digest or the drive's resource id (rows of an
// earlier version, or of a side that did not know them): UpdateSyncData
// fills those in each cycle through them, at no cost once every row has
// them. LINODE and RESID are what the move pass finds a vanished item by.
int CreateSyncIndexes(const char* pszName) {
  return SendQuery(nullptr,
                   "CREATE INDEX IF NOT EXISTS %s_lID_idx ON %s(lID);"
                   "CREATE INDEX IF NOT EXISTS %s_rID_idx ON %s(rID);"
                   "CREATE INDEX IF NOT EXISTS %s_PARENT_idx ON %s(PARENT);"
                   "CREATE INDEX IF NOT EXISTS %s_noid_idx ON %s(PATH) WHERE "
                   "ISFOLDER=0 AND LINODE IS NULL;"
                   "CREATE INDEX IF NOT EXISTS %s_nodigest_idx ON %s(PATH) WHERE "
                   "ISFOLDER=0 AND DIGEST IS NULL;"
                   "CREATE INDEX IF NOT EXISTS %s_linode_idx ON %s(LINODE);"
                   "CREATE INDEX IF NOT EXISTS %s_resid_idx ON %s(RESID);"
                   "CREATE INDEX IF NOT EXISTS %s_noresid_idx ON %s(PATH) WHERE "
                   "RESID IS NULL;"
                   "CREATE INDEX IF NOT EXISTS %s_nofolderid_idx ON %s(PATH) "
                   "WHERE ISFOLDER=1 AND LINODE IS NULL;",
                   pszName, pszName, pszName, pszName, pszName, pszName, pszName,
                   pszName, pszName, pszName, pszName, pszName, pszName, pszName,
                   pszName, pszName, pszName, pszName);
}

// True when the table's column names are exactly `columns`, in order.
bool HasColumns(const char* pszTable, std::initializer_list<const char*> columns) {
  TableList* pRows = nullptr;
  if (SendQuery(&pRows, "PRAGMA table_info(%s);", pszTable) != 0) {
    delete pRows;
    return false;
  }
  TableListPtr owner(pRows);
  if (pRows == nullptr || pRows->iTotalRow != static_cast<int>(columns.size()))
    return false;
  // The list runs backwards: the first node is the last column.
  auto it = columns.end();
  for (TableList* p = pRows; p != nullptr; p = p->pNext) {
    --it;
    if (p->iCol < 2 || p->ppszColValue[1] == nullptr ||
        strcmp(p->ppszColValue[1], *it) != 0)
      return false;
  }
  return true;
}

// Cuts the text to at most kMaxFilterText bytes without splitting a UTF-8
// character.
std::string CutFilterText(const std::string& text) {
  if (text.size() <= kMaxFilterText) return text;
  size_t n = kMaxFilterText;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

}  // namespace

// ---- TableList ----

TableList::TableList(int argc, char** argv, TableList* pAppend)
    : iCol(0), iTotalRow(1), ppszColValue(nullptr), pNext(pAppend) {
  if (pAppend != nullptr) iTotalRow = pAppend->iTotalRow + 1;
  if (argc <= 0) return;
  ppszColValue = static_cast<char**>(calloc(argc, sizeof(char*)));
  if (ppszColValue == nullptr) return;
  iCol = argc;
  for (int i = 0; i < argc; ++i) {
    if (argv != nullptr && argv[i] != nullptr) ppszColValue[i] = strdup(argv[i]);
  }
}

TableList::~TableList() {
  if (ppszColValue != nullptr) {
    for (int i = 0; i < iCol; ++i) free(ppszColValue[i]);
    free(ppszColValue);
  }
  TableList* p = pNext;
  pNext = nullptr;
  while (p != nullptr) {
    TableList* pAfter = p->pNext;
    p->pNext = nullptr;
    delete p;
    p = pAfter;
  }
}

TableList* TableList::Copy() {
  return new (std::nothrow) TableList(iCol, ppszColValue, nullptr);
}

const char* TableList::GetValue(int i) {
  if (i < 0 || i >= iCol) {
    std::string values;
    for (int k = 0; k < iCol; ++k) {
      values += ' ';
      values += ppszColValue[k] ? ppszColValue[k] : "(null)";
      values += ' ';
    }
    CIR_LOG("iCol = %d\n", iCol);
    CIR_LOG("value: %s\n", values.c_str());
    CIR_LOG("Out of index %d\n", i);
    return nullptr;
  }
  if (ppszColValue[i] == nullptr) {
    CIR_LOG("NULL ColValue\n");
    return nullptr;
  }
  return ppszColValue[i];
}

// ---- queries ----

pthread_mutex_t* FileTableLock() { return &g_tTableLock; }

// ---- Transaction ----

// A savepoint serves both the outermost unit (where it is a transaction of
// its own) and a nested one; all share one name, and SQLite resolves a name
// to the latest savepoint that has it.
Transaction::Transaction() : guard(&g_tTableLock) {
  bOutermost = g_pDB != nullptr && sqlite3_get_autocommit(g_pDB) != 0;
  iBegin = RunPrepared(nullptr, "SAVEPOINT filetable;", {});
}

Transaction::~Transaction() {
  if (iBegin == 0 && !bEnded) Undo();
}

// The release is checked: for the outermost unit it is the commit, which can
// fail (disk full, I/O error, a lock). The unit is then undone, and the
// connection left outside any transaction rather than inside one that no
// caller knows of (every later unit would then be nested in it, and nothing
// would reach the file again).
int Transaction::Commit() {
  if (iBegin != 0 || bEnded) return 0;
  bEnded = true;
  const int rc = RunPrepared(nullptr, "RELEASE filetable;", {});
  if (rc != 0) {
    CIR_LOG("Commit failed: undone\n");
    Undo();
  }
  return rc;
}

void Transaction::Undo() {
  bEnded = true;
  (void)RunPrepared(nullptr, "ROLLBACK TO filetable;", {});
  if (RunPrepared(nullptr, "RELEASE filetable;", {}) != 0 && bOutermost &&
      g_pDB != nullptr && sqlite3_get_autocommit(g_pDB) == 0) {
    (void)RunPrepared(nullptr, "ROLLBACK;", {});
  }
}

std::string BelowFolderSql(const char* pszPathExpr, const char* pszFolderExpr) {
  const std::string p = pszPathExpr, f = pszFolderExpr;
  return "(" + p + ">=" + f + "||'/' AND " + p + "<" + f + "||'0')";
}

std::string BelowPathSql(const char* pszPathExpr, const char* pszFolder) {
  SqlText quoted(sqlite3_mprintf("%Q", pszFolder));
  // Out of memory: a condition true for nothing (nothing is taken as below).
  if (!quoted) return "(0)";
  return BelowFolderSql(pszPathExpr, quoted.get());
}

namespace {

// After a successful write rc of pszTable's rows of pszPath: stamps the path
// when the table is RemoteFiles. REQUIRES: g_tTableLock held since the write.
int StampRemoteWrite(int rc, const char* pszTable, const char* pszPath) {
  if (rc != 0 || strcmp(pszTable, "RemoteFiles") != 0) return rc;
  const long long llSeq = static_cast<long long>(++g_iRemoteWriteSeq);
  return RunPrepared(nullptr,
                     "INSERT OR REPLACE INTO temp.RemoteWrites(PATH,SEQ) "
                     "VALUES(?1,?2);",
                     {pszPath, llSeq});
}

}  // namespace

int64_t RemoteWriteMark() {
  Lock guard(&g_tTableLock);
  return g_iRemoteWriteSeq;
}

int64_t TableChangeCount() {
  Lock guard(&g_tTableLock);
  if (g_pDB == nullptr) return 0;
  return static_cast<int64_t>(sqlite3_total_changes(g_pDB));
}

std::string RemoteWrittenSinceSql(const char* pszPathExpr, int64_t iMark) {
  return std::string("EXISTS (SELECT 1 FROM temp.RemoteWrites W WHERE ") +
         "W.PATH=" + pszPathExpr + " AND W.SEQ>" +
         std::to_string(static_cast<long long>(iMark)) + ")";
}

int ForgetRemoteWrites(int64_t iMark) {
  return RunPrepared(nullptr, "DELETE FROM temp.RemoteWrites WHERE SEQ<=?1;",
                     {static_cast<long long>(iMark)});
}

int DeleteRowsBelow(const char* pszTable, const char* pszPath) {
  if (pszTable == nullptr || pszPath == nullptr) return -22;
  Lock guard(&g_tTableLock);
  const int rc = RunPrepared(nullptr,
                             std::string("DELETE FROM ") + pszTable + " WHERE " +
                                 BelowFolderSql("PATH", "?1") + ";",
                             {pszPath});
  return StampRemoteWrite(rc, pszTable, pszPath);
}

int DeleteRow(const char* pszTable, const char* pszPath) {
  if (pszTable == nullptr || pszPath == nullptr) return -22;
  Lock guard(&g_tTableLock);
  const int rc = RunPrepared(
      nullptr, std::string("DELETE FROM ") + pszTable + " WHERE PATH=?1;",
      {pszPath});
  return StampRemoteWrite(rc, pszTable, pszPath);
}

int MoveRows(const char* pszTable, const char* pszFrom, const char* pszTo) {
  if (pszTable == nullptr || pszFrom == nullptr || pszTo == nullptr ||
      strcmp(pszFrom, "/") == 0 || strcmp(pszTo, "/") == 0 || pszTo[0] != '/') {
    return -22;
  }
  const std::string to = pszTo;
  const size_t slash = to.rfind('/');
  const std::string name = to.substr(slash + 1);
  const std::string parent = slash == 0 ? "/" : to.substr(0, slash);
  const bool bSync = strcmp(pszTable, "SyncFiles") == 0;
  const std::string t = pszTable;
  // ?1 old path, ?2 new path: a path below the old one keeps its tail.
  const std::string tail = "?2||substr(PATH,length(?1)+1)";
  const std::string ids = bSync ? "lID=" + tail + ",rID=" + tail : "ID=" + tail;
  Transaction txn;
  int rc = txn.BeginResult();
  // Whatever an index still holds at the target gives way: the caller made
  // sure nothing is there.
  if (rc == 0) rc = DeleteRow(pszTable, pszTo);
  if (rc == 0) rc = DeleteRowsBelow(pszTable, pszTo);
  if (rc == 0) {
    rc = RunPrepared(nullptr,
                     "UPDATE " + t + " SET " + ids + ",PATH=" + tail +
                         ",PARENT=?2||substr(PARENT,length(?1)+1) WHERE " +
                         BelowFolderSql("PATH", "?1") + ";",
                     {pszFrom, pszTo});
  }
  if (rc == 0) {
    rc = RunPrepared(nullptr,
                     "UPDATE " + t + " SET " + (bSync ? "lID=?2,rID=?2" : "ID=?2") +
                         ",PATH=?2,NAME=?3,PARENT=?4 WHERE PATH=?1;",
                     {pszFrom, pszTo, name.c_str(), parent.c_str()});
  }
  rc = StampRemoteWrite(rc, pszTable, pszFrom);
  rc = StampRemoteWrite(rc, pszTable, pszTo);
  if (rc == 0) rc = txn.Commit();
  return rc;
}

int RunPrepared(TableList** ppReturnTable, const std::string& strSql,
                std::initializer_list<SqlValue> values) {
  if (ppReturnTable) *ppReturnTable = nullptr;
  Lock guard(&g_tTableLock);
  if (g_pDB == nullptr) {
    CIR_LOG("SQL error: %s\n", "database is not open");
    CIR_LOG("SQL : %s\n", strSql.c_str());
    return -1;
  }
  sqlite3_stmt* pStmt = PreparedStatement(strSql);
  if (pStmt == nullptr) return -1;
  int rc = BindValues(pStmt, values);
  if (rc == SQLITE_OK) rc = StepRows(pStmt, ppReturnTable);
  if (rc == SQLITE_DONE) rc = SQLITE_OK;
  // The message is read before the reset, which could replace it.
  const std::string strError = rc == SQLITE_OK ? "" : sqlite3_errmsg(g_pDB);
  sqlite3_reset(pStmt);
  sqlite3_clear_bindings(pStmt);
  if (rc == SQLITE_OK) return 0;
  CIR_LOG("SQL error: %s\n", strError.empty() || strError == "not an error"
                                 ? sqlite3_errstr(rc)
                                 : strError.c_str());
  CIR_LOG("SQL : %s\n", strSql.c_str());
  g_mapStatements.erase(strSql);
  return -1;
}

int SendQuery(TableList** ppReturnTable, const char* pszFormat, ...) {
  va_list ap;
  va_start(ap, pszFormat);
  int rc = vSendQuery(ppReturnTable, pszFormat, ap);
  va_end(ap);
  return rc;
}

int GetResultNumber(const char* pszFormat, ...) {
  va_list ap;
  va_start(ap, pszFormat);
  SqlText tail(sqlite3_vmprintf(pszFormat, ap));
  va_end(ap);
  if (!tail) {
    CIR_LOG("Get Result Number error\n");
    return -1;
  }
  TableList* pRows = nullptr;
  int rc = SendQuery(&pRows, "SELECT COUNT(*) %s", tail.get());
  TableListPtr owner(pRows);
  if (rc != 0 || pRows == nullptr || pRows->iCol < 1 ||
      pRows->ppszColValue[0] == nullptr) {
    CIR_LOG("Get Result Number error\n");
    return -1;
  }
  return static_cast<int>(strtol(pRows->ppszColValue[0], nullptr, 10));
}

bool IsTableExist(const char* pszName) {
  if (pszName == nullptr) return false;
  TableList* pRows = nullptr;
  int rc = SendQuery(
      &pRows, "SELECT name FROM sqlite_master WHERE type='table' AND name='%q';",
      pszName);
  TableListPtr owner(pRows);
  return rc == 0 && pRows != nullptr;
}

int DeleteTable(const char* pszName) {
  if (pszName == nullptr) return -22;
  return SendQuery(nullptr, "DROP TABLE %s;", pszName);
}

namespace {

// What a file description table keeps beyond the common columns.
enum class Extra { None, Drive, Nas };

// The file description table: LocalFiles, RemoteFiles, and the merge's
// listing tables, whose rows go into RemoteFiles as they stand. A
// temporary one lives in SQLite's temporary database and gets the ID index
// only. Tables of the drive's items end with the drive's digest of a file
// and the resource's identifier, tables of the NAS's items with the inode
// number and the change time; NULL where not known.
int CreateInfoTable(const char* pszName, bool bTemp, Extra extra) {
  if (pszName == nullptr) return -22;
  Lock guard(&g_tTableLock);
  int rc = SendQuery(nullptr,
                     "CREATE %sTABLE %s("
                     "FID INTEGER PRIMARY KEY AUTOINCREMENT,"
                     "ID TEXT NOT NULL,"
                     "NAME TEXT NOT NULL,"
                     "PATH TEXT UNIQUE NOT NULL,"
                     "PARENT TEXT NOT NULL,"
                     "SIZE INT DEFAULT 0 NOT NULL,"
                     "MTIME INT DEFAULT 0 NOT NULL,"
                     "ISFOLDER BOOLEAN NOT NULL%s);",
                     bTemp ? "TEMP " : "", pszName,
                     extra == Extra::Drive ? ",DIGEST TEXT,RESOURCE_ID TEXT"
                     : extra == Extra::Nas ? ",INODE INT,CTIME INT"
                                           : "");
  if (rc != 0) return rc;
  if (bTemp) {
    return SendQuery(nullptr, "CREATE INDEX temp.%s_ID_idx ON %s(ID);", pszName,
                     pszName);
  }
  return CreateInfoIndexes(pszName);
}

}  // namespace

int CreateFileInfoTable(const char* pszName) {
  return CreateInfoTable(pszName, false, Extra::None);
}

int CreateRemoteInfoTable(const char* pszName) {
  return CreateInfoTable(pszName, false, Extra::Drive);
}

int CreateLocalInfoTable(const char* pszName) {
  return CreateInfoTable(pszName, false, Extra::Nas);
}

int CreateTempFileInfoTable(const char* pszName) {
  return CreateInfoTable(pszName, true, Extra::Drive);
}

int CreateSyncTable(const char* pszName) {
  if (pszName == nullptr) return -22;
  Lock guard(&g_tTableLock);
  int rc = SendQuery(nullptr,
                     "CREATE TABLE %s("
                     "FID INTEGER PRIMARY KEY AUTOINCREMENT,"
                     "lID TEXT NOT NULL,"
                     "rID TEXT NOT NULL,"
                     "NAME TEXT NOT NULL,"
                     "PATH TEXT UNIQUE NOT NULL,"
                     "PARENT TEXT NOT NULL,"
                     "SIZE INT DEFAULT 0 NOT NULL,"
                     "MTIME INT DEFAULT 0 NOT NULL,"
                     "ISFOLDER BOOLEAN NOT NULL,"
                     "LINODE INT,LCTIME INT,DIGEST TEXT,RESID TEXT);",
                     pszName);
  if (rc != 0) return rc;
  return CreateSyncIndexes(pszName);
}

int CreateFileFilterTable(const char* pszName) {
  if (pszName == nullptr) return -22;
  return SendQuery(nullptr,
                   "CREATE TABLE %s("
                   "FID INTEGER PRIMARY KEY AUTOINCREMENT,"
                   "NAME TEXT NOT NULL);",
                   pszName);
}

int CreatePathFilterTable(const char* pszName) {
  if (pszName == nullptr) return -22;
  return SendQuery(nullptr,
                   "CREATE TABLE %s("
                   "FID INTEGER PRIMARY KEY AUTOINCREMENT,"
                   "PATH TEXT NOT NULL);",
                   pszName);
}

// ---- rows ----

namespace {

// The text columns every item row needs.
struct RowText {
  const char* pszId;
  const char* pszName;
  const char* pszPath;
  const char* pszParent;
};

// Reads pFile's text columns into *pOut; false when any of them is missing.
bool ReadRowText(FileInfo* pFile, RowText* pOut) {
  *pOut = {pFile->getID(), pFile->getName(), pFile->getFullPath(),
           pFile->getParentPath()};
  return pOut->pszId != nullptr && pOut->pszName != nullptr &&
         pOut->pszPath != nullptr && pOut->pszParent != nullptr;
}

// An item of the drive (one with a resource id) also writes its digest and
// resource id (NULL where not known); only tables of the drive's items have
// these columns. An item of the NAS (one with an identity) writes its inode
// and change time; only tables of the NAS's items have those.
bool HasDriveIds(FileInfo* pFile) { return pFile->getResourceId() != nullptr; }
bool HasIdentity(FileInfo* pFile) {
  int64_t ino = 0, ctime = 0;
  return !HasDriveIds(pFile) && pFile->getIdentity(&ino, &ctime);
}

// The names of the item's extra columns ("" for none), after a comma.
const char* ExtraColumns(FileInfo* pFile) {
  if (HasDriveIds(pFile)) return ",DIGEST,RESOURCE_ID";
  if (HasIdentity(pFile)) return ",INODE,CTIME";
  return "";
}

// Runs a statement on one item row with the item's columns bound: ?1 to ?7
// are ID, NAME, PATH, PARENT, SIZE, MTIME (llMtime) and ISFOLDER, and ?8 and
// ?9 for an item of the drive its digest and resource id, for an item of
// the NAS its inode and change time.
int RunItemStatement(const std::string& strSql, FileInfo* pFile, const RowText& t,
                     long long llMtime) {
  const long long llSize = static_cast<long long>(pFile->getSize());
  const int iFolder = pFile->isFolder() ? 1 : 0;
  if (HasDriveIds(pFile)) {
    return RunPrepared(nullptr, strSql,
                       {t.pszId, t.pszName, t.pszPath, t.pszParent, llSize, llMtime,
                        iFolder, pFile->getDigest(), pFile->getResourceId()});
  }
  int64_t ino = 0, ctime = 0;
  if (pFile->getIdentity(&ino, &ctime)) {
    return RunPrepared(
        nullptr, strSql,
        {t.pszId, t.pszName, t.pszPath, t.pszParent, llSize, llMtime, iFolder,
         static_cast<long long>(ino), static_cast<long long>(ctime)});
  }
  return RunPrepared(
      nullptr, strSql,
      {t.pszId, t.pszName, t.pszPath, t.pszParent, llSize, llMtime, iFolder});
}

// Delete-then-insert of one item row, with the given MTIME, as one unit.
int ReplaceFileRow(FileInfo* pFile, const char* pszTable, long long llMtime) {
  RowText t;
  if (!ReadRowText(pFile, &t)) return -22;
  const std::string table = pszTable;
  Transaction txn;
  int rc = txn.BeginResult();
  if (rc != 0) return rc;
  rc = RunPrepared(nullptr, "DELETE FROM " + table + " WHERE ID=?1 OR PATH=?2;",
                   {t.pszId, t.pszPath});
  if (rc == 0) {
    rc = RunItemStatement(
        "INSERT INTO " + table + "(ID,NAME,PATH,PARENT,SIZE,MTIME,ISFOLDER" +
            ExtraColumns(pFile) +
            (ExtraColumns(pFile)[0] != '\0' ? ") VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9);"
                                            : ") VALUES(?1,?2,?3,?4,?5,?6,?7);"),
        pFile, t, llMtime);
  }
  rc = StampRemoteWrite(rc, pszTable, t.pszPath);
  if (rc == 0) rc = txn.Commit();
  if (rc != 0) CIR_LOG("Insert error\n");
  return rc;
}

}  // namespace

int InsertFileInfo(FileInfo* pFile, const char* pszTable) {
  if (pFile == nullptr || pszTable == nullptr) return -22;
  return ReplaceFileRow(pFile, pszTable, static_cast<long long>(pFile->getTime()));
}

int InsertUnsyncFolderInfo(FileInfo* pFile, const char* pszTable) {
  if (pFile == nullptr || pszTable == nullptr) return -22;
  if (!pFile->isFolder()) {
    CIR_LOG("Error not a folder FileInfo.\n");
    return -22;
  }
  return ReplaceFileRow(pFile, pszTable, 0);
}

int UpdateFileInfo(FileInfo* pFile, const char* pszTable) {
  if (pFile == nullptr || pszTable == nullptr) return -22;
  RowText t;
  if (!ReadRowText(pFile, &t)) return -22;
  // One statement: the row changes as a whole or not at all.
  Lock guard(&g_tTableLock);
  int rc = RunItemStatement(
      std::string("UPDATE ") + pszTable +
          " SET ID=?1,NAME=?2,PATH=?3,PARENT=?4,SIZE=?5,MTIME=?6,ISFOLDER=?7" +
          (HasDriveIds(pFile)   ? ",DIGEST=?8,RESOURCE_ID=?9"
           : HasIdentity(pFile) ? ",INODE=?8,CTIME=?9"
                                : "") +
          " WHERE PATH=?3;",
      pFile, t, static_cast<long long>(pFile->getTime()));
  rc = StampRemoteWrite(rc, pszTable, t.pszPath);
  if (rc == 0) {
    CIR_LOG("Update Success\n");
  } else {
    CIR_LOG("Update error\n");
  }
  return rc;
}

int InsertSyncPair(FileInfo* pLocal, FileInfo* pRemote) {
  if (pLocal == nullptr || pRemote == nullptr) return -22;
  const char* pszLocalPath = pLocal->getFullPath();
  const char* pszRemotePath = pRemote->getFullPath();
  const char* pszLocalId = pLocal->getID();
  const char* pszRemoteId = pRemote->getID();
  const char* pszName = pLocal->getName();
  const char* pszParent = pLocal->getParentPath();
  if (pszLocalPath == nullptr || pszRemotePath == nullptr || pszLocalId == nullptr ||
      pszRemoteId == nullptr || pszName == nullptr || pszParent == nullptr)
    return -22;
  if (strcmp(pszLocalPath, pszRemotePath) != 0 ||
      pLocal->getSize() != pRemote->getSize() ||
      pLocal->getTime() != pRemote->getTime() ||
      pLocal->isFolder() != pRemote->isFolder()) {
    CIR_LOG("File %s is not sync.\n", pszRemotePath);
    return -22;
  }
  Transaction txn;
  int rc = txn.BeginResult();
  if (rc != 0) return rc;
  rc = RunPrepared(nullptr, "DELETE FROM SyncFiles WHERE PATH=?1;", {pszRemotePath});
  // What tells a later change that keeps the time: the NAS file's identity
  // and the drive's digest, NULL where a side does not know it.
  int64_t ino = 0, ctime = 0;
  const bool bIdentity = pLocal->getIdentity(&ino, &ctime);
  const char* pszDigest = pLocal->isFolder() ? nullptr : pRemote->getDigest();
  // The drive item's resource id: what finds the item again at another path.
  const char* pszResource = pRemote->getResourceId();
  // Without an identity LINODE and LCTIME are bound as NULL (a null text).
  const SqlValue inode = bIdentity ? SqlValue(static_cast<long long>(ino))
                                   : SqlValue(static_cast<const char*>(nullptr));
  const SqlValue changed = bIdentity ? SqlValue(static_cast<long long>(ctime))
                                     : SqlValue(static_cast<const char*>(nullptr));
  if (rc == 0) {
    rc = RunPrepared(
        nullptr,
        "INSERT INTO SyncFiles(lID,rID,NAME,PATH,PARENT,SIZE,MTIME,"
        "ISFOLDER,LINODE,LCTIME,DIGEST,RESID) VALUES(?1,?2,?3,?4,?5,"
        "?6,?7,?8,?9,?10,?11,?12);",
        {pszLocalId, pszRemoteId, pszName, pszLocalPath, pszParent,
         static_cast<long long>(pLocal->getSize()),
         static_cast<long long>(pLocal->getTime()), pLocal->isFolder() ? 1 : 0,
         inode, changed, pszDigest, pszResource});
  }
  if (rc == 0) rc = txn.Commit();
  if (rc != 0) CIR_LOG("Insert error\n");
  return rc;
}

std::string ChangedSinceSyncSql(const char* pszItem, const char* pszSync,
                                bool bNasSide) {
  const std::string x = pszItem, w = pszSync;
  std::string known =
      bNasSide ? " OR COALESCE(" + w + ".LINODE<>" + x + ".INODE,0) OR COALESCE(" +
                     w + ".LCTIME<>" + x + ".CTIME,0)"
               : " OR COALESCE(" + w + ".DIGEST<>" + x + ".DIGEST,0)";
  return "(" + w + ".ISFOLDER<>" + x + ".ISFOLDER OR (" + w + ".ISFOLDER=0 AND (" +
         w + ".MTIME<>" + x + ".MTIME OR " + w + ".SIZE<>" + x + ".SIZE" + known +
         ")))";
}

int GetSyncRecord(const char* pszPath, SyncRecord* pOut) {
  if (pszPath == nullptr || pOut == nullptr) return -22;
  *pOut = SyncRecord();
  TableList* pRaw = nullptr;
  const int rc = RunPrepared(&pRaw,
                             "SELECT ISFOLDER,SIZE,MTIME,LINODE,LCTIME,DIGEST,"
                             "RESID FROM SyncFiles WHERE PATH=?1;",
                             {pszPath});
  TableListPtr row(pRaw);
  if (rc != 0) return rc;
  if (!row || row->iCol < 7) return 1;
  char** v = row->ppszColValue;
  const auto num = [](const char* p) { return p ? strtoll(p, nullptr, 10) : 0; };
  pOut->bFolder = num(v[0]) != 0;
  pOut->iSize = num(v[1]);
  pOut->tMtime = num(v[2]);
  pOut->bIdentity = v[3] != nullptr && v[4] != nullptr;
  pOut->iInode = num(v[3]);
  pOut->iChangeTimeNs = num(v[4]);
  if (v[5] != nullptr) pOut->strDigest = v[5];
  if (v[6] != nullptr) pOut->strResourceId = v[6];
  return 0;
}

bool MatchesSyncRecord(FileInfo* pItem, const SyncRecord& rec) {
  if (pItem == nullptr || pItem->isFolder() != rec.bFolder) return false;
  if (rec.bFolder) return true;
  if (pItem->getTime() != rec.tMtime || pItem->getSize() != rec.iSize) {
    return false;
  }
  int64_t ino = 0, ctime = 0;
  if (rec.bIdentity && pItem->getIdentity(&ino, &ctime) &&
      (ino != rec.iInode || ctime != rec.iChangeTimeNs)) {
    return false;
  }
  const char* pszDigest = pItem->getDigest();
  return rec.strDigest.empty() || pszDigest == nullptr || rec.strDigest == pszDigest;
}

int InsertFileFilter(const char* pszText, const char* pszTable) {
  if (pszText == nullptr || pszTable == nullptr) return -22;
  int rc =
      SendQuery(nullptr, "INSERT INTO %s VALUES(NULL,'%q');", pszTable, pszText);
  if (rc != 0) CIR_LOG("Insert error\n");
  return rc;
}

// A path filter row has the shape of a name filter row (FID, one text).
int InsertPathFilter(const char* pszPath, const char* pszTable) {
  return InsertFileFilter(pszPath, pszTable);
}

int InsertNameFilters(const std::set<std::string>& entries) {
  for (const std::string& entry : entries) {
    if (entry.empty()) continue;
    bool bStar = entry.front() == '*';
    bool bEndStar = entry.back() == '*';
    // The asterisks are taken off before the text is cut, so a cut never
    // removes a real character in place of the asterisk.
    if (bStar && bEndStar) {
      std::string text =
          entry.size() >= 2 ? entry.substr(1, entry.size() - 2) : std::string();
      (void)InsertFileFilter(CutFilterText(text).c_str(), "MiddleNameFilter");
    } else if (bStar) {
      (void)InsertFileFilter(CutFilterText(entry.substr(1)).c_str(),
                             "ExtNameFilter");
    } else if (bEndStar) {
      (void)InsertFileFilter(
          CutFilterText(entry.substr(0, entry.size() - 1)).c_str(),
          "FrontNameFilter");
    } else {
      (void)InsertFileFilter(entry.c_str(), "NameFilter");
    }
  }
  return 0;
}

int InsertFilter(Cirrad_Setting& setting) {
  return InsertNameFilters(setting.listExExtendName);
}

std::string FilterExcludedSql(const char* pszPathExpr, const char* pszNameExpr) {
  // lower() of SQLite folds ASCII letters only; length() and substr() count
  // characters on both sides, so the comparisons line up for any text.
  const std::string p = pszPathExpr, n = pszNameExpr;
  return "(EXISTS(SELECT 1 FROM ExtNameFilter F WHERE length(" + n +
         ")>=length(F.NAME) AND lower(substr(" + n + ",length(" + n +
         ")-length(F.NAME)+1))=lower(F.NAME))"
         " OR EXISTS(SELECT 1 FROM FrontNameFilter F WHERE lower(substr(" +
         n +
         ",1,length(F.NAME)))=lower(F.NAME))"
         " OR EXISTS(SELECT 1 FROM MiddleNameFilter F WHERE instr(lower(" +
         n +
         "),lower(F.NAME))>0)"
         " OR EXISTS(SELECT 1 FROM NameFilter F WHERE F.NAME=" +
         n +
         ")"
         " OR EXISTS(SELECT 1 FROM ExtPathFilter F WHERE lower(substr(" +
         p + ",1,length(F.PATH)+1))=lower(F.PATH||'/')))";
}

// ---- database ----

namespace {

// Drops the table where it exists and makes it anew with `create`, as one
// unit: the old table stays unless an empty new one took its place. 0, or
// the failure.
int RecreateTable(const char* pszName, int (*create)(const char*)) {
  Transaction txn;
  int rc = txn.BeginResult();
  if (rc == 0) rc = SendQuery(nullptr, "DROP TABLE IF EXISTS %s;", pszName);
  if (rc == 0) rc = create(pszName);
  if (rc == 0) rc = txn.Commit();
  return rc;
}

// A table kept from an earlier version that still has exactly the columns
// `before` gains the columns of pszAlter (its ALTER TABLE statements), NULL
// for the rows it has, as one unit; pszWhat says in the log what the table
// keeps from then on. 0 when there is nothing to do or it was done, or the
// failure.
int AddColumns(const char* pszTable, std::initializer_list<const char*> before,
               const char* pszAlter, const char* pszWhat) {
  if (!IsTableExist(pszTable) || !HasColumns(pszTable, before)) return 0;
  Transaction txn;
  int rc = txn.BeginResult();
  if (rc == 0) rc = SendQuery(nullptr, "%s", pszAlter);
  if (rc == 0) rc = txn.Commit();
  if (rc == 0) {
    CIR_LOG("Table %s now keeps %s\n", pszTable, pszWhat);
  } else {
    CIR_LOG("Table %s cannot be extended\n", pszTable);
  }
  return rc;
}

// RemoteFiles of an earlier version (without the drive's digest and
// resource id) gains the two columns, empty until the drive's listing fills
// them in (a download looks the entry up while its row has none).
int UpgradeRemoteTable() {
  return AddColumns(
      "RemoteFiles",
      {"FID", "ID", "NAME", "PATH", "PARENT", "SIZE", "MTIME", "ISFOLDER"},
      "ALTER TABLE RemoteFiles ADD COLUMN DIGEST TEXT;"
      "ALTER TABLE RemoteFiles ADD COLUMN RESOURCE_ID TEXT;",
      "the drive's digests");
}

// SyncFiles of an earlier version (without what tells a change that keeps
// the time) gains the NAS file's inode and change time and the drive's
// digest. Its rows compare by time and size as before until the engine
// fills those in from sides that agree with the row (UpdateSyncData), so
// nothing is transferred again.
int UpgradeSyncTable() {
  return AddColumns(
      "SyncFiles",
      {"FID", "lID", "rID", "NAME", "PATH", "PARENT", "SIZE", "MTIME", "ISFOLDER"},
      "ALTER TABLE SyncFiles ADD COLUMN LINODE INT;"
      "ALTER TABLE SyncFiles ADD COLUMN LCTIME INT;"
      "ALTER TABLE SyncFiles ADD COLUMN DIGEST TEXT;",
      "file identities");
}

// SyncFiles without the drive's resource id gains it, NULL until the
// engine fills it in from drive items that agree with the row.
int UpgradeSyncResourceIds() {
  return AddColumns("SyncFiles",
                    {"FID", "lID", "rID", "NAME", "PATH", "PARENT", "SIZE", "MTIME",
                     "ISFOLDER", "LINODE", "LCTIME", "DIGEST"},
                    "ALTER TABLE SyncFiles ADD COLUMN RESID TEXT;",
                    "the drive's resource ids");
}

// A table kept from before: it must still have exactly its own columns
// (anything else was not written by this program and is not used), and
// gets the extra indexes it lacks. A missing one is made. 0, -1 for other
// columns, or the failure.
int KeepTable(const char* pszName, std::initializer_list<const char*> columns,
              int (*create)(const char*), int (*indexes)(const char*)) {
  if (!IsTableExist(pszName)) return create(pszName);
  if (!HasColumns(pszName, columns)) {
    CIR_LOG("Table %s has unexpected columns\n", pszName);
    return -1;
  }
  return indexes(pszName);
}

}  // namespace

int RecreateFileInfoTable(const char* pszName) {
  if (pszName == nullptr) return -22;
  return RecreateTable(pszName, CreateLocalInfoTable);
}

int InitFilesTables(const char* pszPath) {
  if (pszPath == nullptr) return -1;
  Lock guard(&g_tTableLock);
  if (g_pDB != nullptr) (void)DeinitFilesTables();
  sqlite3* pDB = nullptr;
  int rc = sqlite3_open(pszPath, &pDB);
  if (rc != SQLITE_OK) {
    CIR_LOG("Can't open database: %s\n",
            pDB ? sqlite3_errmsg(pDB) : sqlite3_errstr(rc));
    sqlite3_close(pDB);
    return -1;
  }
  g_pDB = pDB;
  // Another process holding the file (a second daemon) gets a short wait
  // instead of an immediate failure.
  sqlite3_busy_timeout(g_pDB, 2000);

  const std::string dir = FolderOfPath(pszPath);
  if (SendQuery(nullptr, "pragma temp_store_directory = '%q';", dir.c_str()) != 0) {
    CIR_LOG("Set temp dir error\n");
    return -1;
  }
  // SQLite reads the file only at the first statement that needs it: a file
  // that is no database or that another process keeps locked shows here.
  if (SendQuery(nullptr, "SELECT COUNT(*) FROM sqlite_master;") != 0) {
    CIR_LOG("Can't open database: %s\n", sqlite3_errmsg(g_pDB));
    return -1;
  }
  // Write-ahead log with syncs at checkpoints: every finished transfer
  // commits its rows, and a disk sync per commit would bound the daemon to a
  // few dozen small files a second. A power cut can only roll back the last
  // commits, never corrupt the file; the next cycle compares what is on
  // both sides again (by digest where the times disagree).
  if (SendQuery(nullptr, "PRAGMA journal_mode=WAL;") != 0 ||
      SendQuery(nullptr, "PRAGMA synchronous=NORMAL;") != 0) {
    CIR_LOG("Set journal mode error\n");
  }

  // Every table the engine uses must be there: without one, every cycle's
  // statements on it would fail. A table that cannot be made fails the
  // start.
  const auto made = [](const char* pszName, int rc) {
    if (rc != 0) CIR_LOG("Table %s cannot be made: %d\n", pszName, rc);
    return rc == 0;
  };
  if (!made("LocalFiles", RecreateFileInfoTable("LocalFiles")) ||
      !made("RemoteFiles", UpgradeRemoteTable()) ||
      !made("RemoteFiles", KeepTable("RemoteFiles",
                                     {"FID", "ID", "NAME", "PATH", "PARENT", "SIZE",
                                      "MTIME", "ISFOLDER", "DIGEST", "RESOURCE_ID"},
                                     CreateRemoteInfoTable, CreateInfoIndexes)) ||
      !made("SyncFiles", UpgradeSyncTable()) ||
      !made("SyncFiles", UpgradeSyncResourceIds()) ||
      !made("SyncFiles",
            KeepTable("SyncFiles",
                      {"FID", "lID", "rID", "NAME", "PATH", "PARENT", "SIZE",
                       "MTIME", "ISFOLDER", "LINODE", "LCTIME", "DIGEST", "RESID"},
                      CreateSyncTable, CreateSyncIndexes)) ||
      // Records of what the indexes leave out (left_out.h); the local ones
      // are rebuilt with LocalFiles.
      !made("LeftOut",
            SendQuery(nullptr,
                      "CREATE TABLE IF NOT EXISTS LeftOut(PATH TEXT NOT NULL,"
                      "SIDE INT NOT NULL,PARENT TEXT NOT NULL,ISFOLDER BOOLEAN "
                      "NOT NULL,SIZE INT DEFAULT 0 NOT NULL,REASON INT NOT "
                      "NULL,PRIMARY KEY(PATH,SIDE));"
                      "CREATE INDEX IF NOT EXISTS LeftOut_PARENT_idx ON "
                      "LeftOut(PARENT);"
                      "CREATE INDEX IF NOT EXISTS LeftOut_ISFOLDER_idx ON "
                      "LeftOut(ISFOLDER);"
                      "DELETE FROM LeftOut WHERE SIDE=%d;",
                      static_cast<int>(kLeftOutLocal))) ||
      // Stamps of written RemoteFiles rows, for the merge; they matter only
      // while this connection's merge runs.
      !made("RemoteWrites",
            SendQuery(nullptr,
                      "CREATE TEMP TABLE IF NOT EXISTS RemoteWrites(PATH TEXT "
                      "PRIMARY KEY,SEQ INTEGER NOT NULL);")) ||
      // When each drive folder was last listed, for the coverage slices.
      !made("RemoteListed",
            SendQuery(nullptr,
                      "CREATE TEMP TABLE IF NOT EXISTS RemoteListed(PATH TEXT "
                      "PRIMARY KEY,TLISTED INTEGER NOT NULL,FAILS INTEGER "
                      "DEFAULT 0 NOT NULL);"
                      "CREATE INDEX IF NOT EXISTS temp.RemoteListed_TLISTED_idx "
                      "ON RemoteListed(TLISTED,PATH);"))) {
    return -1;
  }
  for (const char* pszName :
       {"ExtNameFilter", "NameFilter", "FrontNameFilter", "MiddleNameFilter"}) {
    if (!made(pszName, RecreateTable(pszName, CreateFileFilterTable))) return -1;
  }
  if (!made("ExtPathFilter",
            RecreateTable("ExtPathFilter", CreatePathFilterTable))) {
    return -1;
  }
  return 0;
}

int DeinitFilesTables() {
  Lock guard(&g_tTableLock);
  FinalizeStatements();
  if (g_pDB == nullptr) return 0;
  int rc = sqlite3_close(g_pDB);
  if (rc == SQLITE_OK) g_pDB = nullptr;
  return rc;
}

namespace {

int CreateParameterTable() {
  return SendQuery(nullptr,
                   "CREATE TABLE %s(KEY\tTEXT\tPRIMARY\tKEY,"
                   "VALUE           TEXT    NOT NULL);",
                   "Parameters");
}

}  // namespace

int SettleSyncTable(const char* pszRoot) {
  if (pszRoot == nullptr) return -22;
  Lock guard(&g_tTableLock);
  int rc = 0;
  if (!IsTableExist("Parameters")) {
    rc = CreateParameterTable();
    if (rc != 0) {
      CIR_LOG("Creat Parmtable error\n");
      return rc;
    }
  }
  TableList* pRows = nullptr;
  rc = SendQuery(&pRows, "SELECT VALUE FROM Parameters WHERE KEY='%q';",
                 "local_root");
  TableListPtr owner(pRows);
  if (rc != 0) {
    CIR_LOG("Select error\n");
    return rc;
  }
  const char* pszOld =
      (pRows != nullptr && pRows->iCol > 0) ? pRows->ppszColValue[0] : nullptr;
  if (pRows != nullptr) {
    if (pszOld != nullptr && strcmp(pszOld, pszRoot) == 0) {
      CIR_LOG("Local No Change %s\n", pszRoot);
      return 0;
    }
    // Forgetting the old agreement and recording the new folder happen
    // together: a SyncFiles of another folder kept under the new folder's
    // name would make every path of it look deleted on one side.
    // What was recorded about the old folder (its identity, a pending
    // confirmation) goes with it.
    SqlText sql(
        sqlite3_mprintf("DROP TABLE IF EXISTS SyncFiles;"
                        "UPDATE Parameters SET VALUE='%q' WHERE KEY='%q';"
                        "DELETE FROM Parameters WHERE KEY IN('%q','%q','%q','%q');",
                        pszRoot, "local_root", kParamRootId, kParamRootHold,
                        kParamDeleteHold, kParamDeleteConfirmed));
    if (!sql) return -12;
    Transaction txn;
    rc = txn.BeginResult();
    if (rc == 0) rc = SendQuery(nullptr, "%s", sql.get());
    if (rc == 0) rc = CreateSyncTable("SyncFiles");
    if (rc == 0) rc = txn.Commit();
    if (rc != 0) {
      CIR_LOG("Update Error\n");
      return rc;
    }
    CIR_LOG("Local Change to %s from %s\n", pszRoot, pszOld ? pszOld : "");
    return 0;
  }
  CIR_LOG("Save Local %s\n", pszRoot);
  rc = SendQuery(nullptr, "INSERT INTO Parameters VALUES('%q','%q');", "local_root",
                 pszRoot);
  if (rc != 0) {
    CIR_LOG("Insert error\n");
    return rc;
  }
  return 0;
}

int GetParameter(const char* pszKey, std::string* pValue) {
  if (pszKey == nullptr || pValue == nullptr) return -22;
  pValue->clear();
  Lock guard(&g_tTableLock);
  if (!IsTableExist("Parameters")) return 1;
  TableList* pRows = nullptr;
  int rc = SendQuery(&pRows, "SELECT VALUE FROM Parameters WHERE KEY='%q';", pszKey);
  TableListPtr owner(pRows);
  if (rc != 0) return rc;
  if (pRows == nullptr || pRows->iCol < 1 || pRows->ppszColValue[0] == nullptr) {
    return 1;
  }
  *pValue = pRows->ppszColValue[0];
  return 0;
}

int ReadParameterOfFile(const char* pszDbPath, const char* pszKey,
                        std::string* pValue) {
  if (pszDbPath == nullptr || pszKey == nullptr || pValue == nullptr) return -22;
  pValue->clear();
  struct stat st;
  if (stat(pszDbPath, &st) != 0) return errno == ENOENT ? 1 : -1;
  sqlite3* pDB = nullptr;
  if (sqlite3_open_v2(pszDbPath, &pDB, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(pDB);
    return -1;
  }
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(pDB, &sqlite3_close);
  sqlite3_busy_timeout(pDB, 2000);
  sqlite3_stmt* pRaw = nullptr;
  int rc = sqlite3_prepare_v2(pDB, "SELECT VALUE FROM Parameters WHERE KEY=?1;", -1,
                              &pRaw, nullptr);
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(pRaw,
                                                                  &sqlite3_finalize);
  if (rc != SQLITE_OK) {
    // A tables file without Parameters has recorded nothing.
    return strstr(sqlite3_errmsg(pDB), "no such table") != nullptr ? 1 : -1;
  }
  if (sqlite3_bind_text(pRaw, 1, pszKey, -1, SQLITE_TRANSIENT) != SQLITE_OK)
    return -1;
  rc = sqlite3_step(pRaw);
  if (rc == SQLITE_DONE) return 1;
  if (rc != SQLITE_ROW) return -1;
  const unsigned char* pszText = sqlite3_column_text(pRaw, 0);
  if (pszText == nullptr) return 1;
  *pValue = reinterpret_cast<const char*>(pszText);
  return 0;
}

int SetParameter(const char* pszKey, const char* pszValue) {
  if (pszKey == nullptr) return -22;
  Lock guard(&g_tTableLock);
  if (pszValue == nullptr) {
    if (!IsTableExist("Parameters")) return 0;
    return SendQuery(nullptr, "DELETE FROM Parameters WHERE KEY='%q';", pszKey);
  }
  if (!IsTableExist("Parameters")) {
    int rc = CreateParameterTable();
    if (rc != 0) return rc;
  }
  return SendQuery(nullptr,
                   "INSERT OR REPLACE INTO Parameters(KEY,VALUE) "
                   "VALUES('%q','%q');",
                   pszKey, pszValue);
}
