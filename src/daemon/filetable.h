// filetable.h - the daemon's file tables in one SQLite database ("test.db"):
// LocalFiles, RemoteFiles and the listing tables "TmpTable%d" (one row per
// item of a tree), SyncFiles (each path as it was when both sides last
// agreed), the exclusion filter tables and the Parameters table.
//
// Statements go through SendQuery or, where one shape runs again and again
// (the row writers of every transfer), through RunPrepared. Values that come
// from a file name, a path, an identifier or a setting are always passed as
// "%q" arguments of SendQuery (quoted, single quotes doubled) or bound to a
// "?" parameter of RunPrepared; table names are program constants and go in
// through "%s" or as part of the statement's text.
//
// Ownership: a result list returned through SendQuery belongs to the caller;
// deleting its first node deletes the whole list. TableList::Copy hands out
// a new single node owned by the caller.
// Threads: one connection serves the process. Each statement runs under the
// file-table lock, a recursive mutex (FileTableLock()). A thread that needs
// several statements together opens a Transaction, which holds that lock
// across all of them; the helpers below take it again without blocking. A
// result list is used without the lock.
// Results: 0 (or a count) on success, a negative number on failure; see each
// function.
#ifndef CIRRAD_FILETABLE_H_
#define CIRRAD_FILETABLE_H_

#include <pthread.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>

#include "cirrad_thread.h"

class FileInfo;
class Cirrad_Setting;

// One row of a query result; rows are chained into a singly linked list.
class TableList {
 public:
  // Copies the argc values (nulls stay null) into a new node placed in front
  // of pAppend.
  TableList(int argc, char** argv, TableList* pAppend);
  // Frees this node's values and every node behind it (iteratively).
  ~TableList();
  TableList(const TableList&) = delete;
  TableList& operator=(const TableList&) = delete;

  // A new single node with copies of this node's values, owned by the caller.
  TableList* Copy();
  // Value i of the row; null (and a log line) for a NULL value or an index
  // outside the row.
  const char* GetValue(int i);

  int iCol;             // number of values in this row
  int iTotalRow;        // rows from the end of the list up to this node
  char** ppszColValue;  // iCol separately allocated values, or nulls
  TableList* pNext;
};

// Owner of a result list: deleting the first node deletes the whole list.
using TableListPtr = std::unique_ptr<TableList>;

// The file-table lock (recursive). Hold it with `Lock guard(FileTableLock());`
// around a transaction.
pthread_mutex_t* FileTableLock();

// Several statements of one thread as one unit. Construction takes the
// file-table lock and opens a savepoint: a transaction of its own when none
// is open, a nested one inside this thread's own transaction. The lock is
// held until destruction, so no other thread's statement falls inside.
// Unless Commit() succeeded, the destructor undoes every statement run since
// construction. When opening failed (BeginResult() != 0) the statements run
// one by one, each committed by itself; callers that need the unit check
// BeginResult() first. Any thread; one Transaction is used by one thread.
class Transaction {
 public:
  Transaction();
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // 0 when the unit is open, else the failure of opening it.
  int BeginResult() const { return iBegin; }
  // Ends the unit keeping its statements. 0 (also when no unit was open);
  // else the failure of the commit, after which everything since
  // construction is undone and the connection is left outside any
  // transaction it was not inside before (a failed commit never leaves a
  // transaction open that no caller knows of). Call at most once.
  [[nodiscard]] int Commit();

 private:
  void Undo();

  Lock guard;
  bool bOutermost = false;
  int iBegin = -1;
  bool bEnded = false;
};

// Formats the statement with sqlite3_vmprintf ("%q", "%s", "%d", "%lld") and
// runs it. 0, or -1 when SQLite reported an error (logged with the
// statement). When ppReturnTable is given it receives the rows, last row
// first (null when there were none); rows delivered before an error stay.
// (No printf format check: "%q" is SQLite's own conversion.)
[[nodiscard]] int SendQuery(TableList** ppReturnTable, const char* pszFormat, ...);

// A value for one "?" parameter of RunPrepared: a text (a null pointer is
// SQL NULL) or an integer. A text is used in place, not copied: it must
// outlive the call. The constructors are implicit so that the values are
// written as a plain braced list.
struct SqlValue {
  SqlValue(const char* psz) : pszText(psz), bText(true) {}
  SqlValue(int i) : llInt(i) {}
  SqlValue(long l) : llInt(l) {}
  SqlValue(long long ll) : llInt(ll) {}

  const char* pszText = nullptr;
  long long llInt = 0;
  bool bText = false;
};

// Runs one statement with `values` bound in order to its "?" parameters,
// through a prepared form kept on the connection under the statement's text
// (so the text is parsed once, not at every call). strSql is one statement
// made of program constants only (a table name may be part of it); every
// value goes in through a parameter. Results and rows as SendQuery: 0, or -1
// when SQLite reported an error (logged with the statement), after which the
// prepared form is dropped and made again at the next call (a table dropped
// and made anew, or gone, never leaves a broken form behind). The kept forms
// are finalised by DeinitFilesTables. Takes the file-table lock; any thread.
[[nodiscard]] int RunPrepared(TableList** ppReturnTable, const std::string& strSql,
                              std::initializer_list<SqlValue> values);

// Runs "SELECT COUNT(*) " followed by the formatted tail; the count or -1.
[[nodiscard]] int GetResultNumber(const char* pszFormat, ...);

[[nodiscard]] bool IsTableExist(const char* pszName);
[[nodiscard]] int DeleteTable(const char* pszName);
[[nodiscard]] int CreateFileInfoTable(const char* pszName);
// A file description table for the drive's items (RemoteFiles): the same
// columns followed by DIGEST (the drive's content digest of a file) and
// RESOURCE_ID (the resource's identifier), both NULL where not known.
[[nodiscard]] int CreateRemoteInfoTable(const char* pszName);
// A file description table for the NAS's items (LocalFiles): the same
// columns followed by INODE and CTIME (the file's inode number and status
// change time in nanoseconds, FileInfo::getIdentity), NULL where not known.
[[nodiscard]] int CreateLocalInfoTable(const char* pszName);
// A table of RemoteFiles' columns in SQLite's temporary database, with an
// index on ID: a table of the connection only, so filling and dropping it
// costs no disk sync.
[[nodiscard]] int CreateTempFileInfoTable(const char* pszName);
// Drops the table of the NAS's items where it exists and makes it anew
// (CreateLocalInfoTable), empty, as one unit (the old table stays when that
// fails). 0, -22 for a null name, or the failure.
[[nodiscard]] int RecreateFileInfoTable(const char* pszName);
// SyncFiles: each path as both sides last agreed on it. Besides kind, size
// and time, a file's row keeps what tells a later change that keeps the
// time: LINODE and LCTIME (the NAS file's identity, as INODE and CTIME of
// LocalFiles) and DIGEST (the drive's digest); NULL where not known. Files
// and folders also keep RESID (the drive item's resource id) and folders
// LINODE: what finds an item that moved to another path on either side.
[[nodiscard]] int CreateSyncTable(const char* pszName);
[[nodiscard]] int CreateFileFilterTable(const char* pszName);
[[nodiscard]] int CreatePathFilterTable(const char* pszName);

// Replaces the table's rows with the item's identifier or path by one row
// describing the item (RemoteFiles: and stamps the path, see
// RemoteWriteMark); an item with a resource id (one of the drive) also
// fills DIGEST and RESOURCE_ID, an item with an identity (one of the NAS)
// INODE and CTIME, so the table must have them. 0, -22 for a null
// argument, or the failed result.
[[nodiscard]] int InsertFileInfo(FileInfo* pFile, const char* pszTable);
// As InsertFileInfo for a folder, with MTIME 0 (contents not yet known).
// -22 when the item is not a folder.
[[nodiscard]] int InsertUnsyncFolderInfo(FileInfo* pFile, const char* pszTable);
// Rewrites the row with the item's path (with the extra columns of the
// item's side, as InsertFileInfo). The UPDATE's result, -22 for null.
[[nodiscard]] int UpdateFileInfo(FileInfo* pFile, const char* pszTable);

// Records in SyncFiles that the local and the remote item agree (same path,
// size, time and kind), with the local item's identity and the remote
// item's digest and resource id where they have them. 0; -22 when either is null or
// they differ; or the failed result.
[[nodiscard]] int InsertSyncPair(FileInfo* pLocal, FileInfo* pRemote);

// "Changed since synchronised": an SQL condition, true when the item row
// pszItem (an alias of LocalFiles when bNasSide, else of RemoteFiles) is not
// what the SyncFiles row pszSync recorded: another kind, or a file with
// another time or size, or (where both rows know it) another inode or
// change time on the NAS, another digest on the drive. Both aliases are
// program constants. A NULL the row does not know never counts as a change.
std::string ChangedSinceSyncSql(const char* pszItem, const char* pszSync,
                                bool bNasSide);

// What SyncFiles recorded for one path.
struct SyncRecord {
  bool bFolder = false;
  int64_t iSize = 0;
  int64_t tMtime = 0;
  bool bIdentity = false;  // iInode and iChangeTimeNs are known
  int64_t iInode = 0;
  int64_t iChangeTimeNs = 0;
  std::string strDigest;      // the drive's digest; empty when not known
  std::string strResourceId;  // the drive item's resource id; empty: unknown
};
// Reads the record of pszPath: 0, 1 when there is none (*pOut cleared), -22
// for a null argument, or the failed statement's result. Any thread.
[[nodiscard]] int GetSyncRecord(const char* pszPath, SyncRecord* pOut);
// True when the item, as a side hands it out right now, is what the record
// describes: the same kind and, for a file, the same time and size, and the
// same identity (an item of the NAS) or digest (an item of the drive) where
// both know it. The same test as ChangedSinceSyncSql, for one item.
[[nodiscard]] bool MatchesSyncRecord(FileInfo* pItem, const SyncRecord& rec);

[[nodiscard]] int InsertFileFilter(const char* pszText, const char* pszTable);
[[nodiscard]] int InsertPathFilter(const char* pszPath, const char* pszTable);
// Fills the four name filter tables from the settings' excluded names
// (listExExtendName): "*text*" contains, "*text" ends with, "text*" begins
// with, anything else the exact name. Always 0.
int InsertFilter(Cirrad_Setting& setting);
int InsertNameFilters(const std::set<std::string>& entries);

// An SQL condition that is true when the item is excluded by the filter
// tables: its name (pszNameExpr) ends with an ExtNameFilter text, begins with
// a FrontNameFilter text, contains a MiddleNameFilter text (ASCII letters
// compared without case), equals a NameFilter text exactly, or its path
// (pszPathExpr) lies below an ExtPathFilter folder. Both expressions are
// program constants such as "L.NAME" and "L.PATH".
std::string FilterExcludedSql(const char* pszPathExpr, const char* pszNameExpr);

// Rows below a folder: an SQL condition that is true when the path
// pszPathExpr begins with the folder's path and "/" (anything at any depth
// below it, not the folder itself). Written as the range
// folder||'/' <= path < folder||'0' ('0' is the byte after '/'), so no
// character of a name acts as a pattern, letter case counts, and the PATH
// index serves it. pszFolderExpr is an SQL expression ("X.PATH");
// BelowPathSql takes the folder's path as a value and quotes it. Both
// expressions are program constants. The root "/" has nothing below it in
// this form: callers never ask for it.
std::string BelowFolderSql(const char* pszPathExpr, const char* pszFolderExpr);
std::string BelowPathSql(const char* pszPathExpr, const char* pszFolder);
// Deletes the rows of pszTable below the folder pszPath (see BelowFolderSql;
// the folder's own row stays). 0, -22 for a null argument, or the failed
// statement's result.
[[nodiscard]] int DeleteRowsBelow(const char* pszTable, const char* pszPath);
// Deletes the row of pszTable with the path pszPath (none: nothing to do).
// 0, -22 for a null argument, or the failed statement's result.
[[nodiscard]] int DeleteRow(const char* pszTable, const char* pszPath);

// Moves the row of pszFrom and every row below it to pszTo, the way a
// rename moves the items: the top row takes pszTo's name and folder, a row
// below keeps the part of its path (and folder) after pszFrom; identifiers
// follow the paths. Rows that were at or below pszTo go first. One
// Transaction (RemoteFiles: stamps both paths, see RemoteWriteMark). 0,
// -22 for a null argument or the root, or the failed statement's result
// (nothing moved).
[[nodiscard]] int MoveRows(const char* pszTable, const char* pszFrom,
                           const char* pszTo);

// Stamps of RemoteFiles rows written while the merge of the drive's listing
// runs. Every row writer above (InsertFileInfo, InsertUnsyncFolderInfo,
// UpdateFileInfo, DeleteRow, DeleteRowsBelow) that changes RemoteFiles also
// stamps the path (the folder's own for DeleteRowsBelow) with the next write
// number, in the temporary table RemoteWrites(PATH, SEQ), under the same
// hold of the file-table lock as the write. A merge takes RemoteWriteMark()
// before it lists a folder and leaves alone every row stamped after that
// (RemoteWrittenSinceSql): its listing may be older than they are.
// The number of the last stamp (0 before any). Any thread.
[[nodiscard]] int64_t RemoteWriteMark();
// An SQL condition true when the path pszPathExpr (a program constant such
// as "R.PATH") was stamped after iMark.
std::string RemoteWrittenSinceSql(const char* pszPathExpr, int64_t iMark);
// Forgets the stamps up to iMark. 0 or the statement's failure.
[[nodiscard]] int ForgetRemoteWrites(int64_t iMark);
// The remote updater's record of when each drive folder was last listed
// completely, the temporary table RemoteListed(PATH, TLISTED, FAILS): the
// folder's path ("/" for the root), the time its last complete listing
// began (0: never) and the listings that failed since. It lasts as long as
// the connection (a start walks the whole drive anyway).
// Rows inserted, changed or deleted through the connection since it was
// opened, in every table (the temporary ones too); 0 while none is open.
// Any thread.
[[nodiscard]] int64_t TableChangeCount();

// The SIDE column of the table LeftOut (left_out.h), which InitFilesTables
// makes: which side's index left the item out.
enum LeftOutSide { kLeftOutLocal = 0, kLeftOutRemote = 1 };

// Opens the database file and prepares the tables for a start: LocalFiles and
// the filter tables anew, RemoteFiles and SyncFiles kept (made when
// missing), LeftOut kept without its local rows. 0, or -1 (logged) when the
// file cannot be opened or used as a database, a kept table has columns
// other than its own, or a table cannot be made.
[[nodiscard]] int InitFilesTables(const char* pszPath);
// Finalises the kept prepared statements and closes the connection; 0 when
// closed or none was open, else SQLite's result of the close.
int DeinitFilesTables();
// Makes SyncFiles belong to the synchronised folder pszRoot: empties it when
// the folder recorded in Parameters differs. 0, or the failed result.
[[nodiscard]] int SettleSyncTable(const char* pszRoot);

// Keys of the Parameters table besides "local_root" (older versions read
// only that one and keep working with a file that has the others).
// The identity of the synchronised folder when it was first synchronised.
constexpr const char* kParamRootId = "local_root_id";
// The identity of another folder found in its place, until confirmed.
constexpr const char* kParamRootHold = "local_root_hold";
// The number of deletions held back by the big-deletion guard, and the
// number the administrator confirmed.
constexpr const char* kParamDeleteHold = "delete_hold";
constexpr const char* kParamDeleteConfirmed = "delete_confirmed";
// The identity of the drive account the tables describe.
constexpr const char* kParamAccountId = "account_id";

// 0 and the value stored under pszKey in Parameters; 1 (value empty) when
// there is none; -22 for a null argument; or the failed statement's result.
[[nodiscard]] int GetParameter(const char* pszKey, std::string* pValue);
// Stores pszValue under pszKey (creating Parameters when needed); a null
// value removes the key. 0, -22, or the failed statement's result.
[[nodiscard]] int SetParameter(const char* pszKey, const char* pszValue);
// For another process (the web back end, as the user): the value stored
// under pszKey in the tables file at pszDbPath, read through a read-only
// connection of its own (not the daemon's), which waits up to 2 s for a
// daemon holding the file. 0 and the value; 1 (value empty) when the file,
// Parameters or the key is missing; -22 null argument; -1 unreadable file.
[[nodiscard]] int ReadParameterOfFile(const char* pszDbPath, const char* pszKey,
                                      std::string* pValue);

#endif  // CIRRAD_FILETABLE_H_
