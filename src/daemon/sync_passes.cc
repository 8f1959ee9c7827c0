// sync_passes.cc - the comparison passes over LocalFiles (L), RemoteFiles
// (R) and SyncFiles (S), the upkeep of S and one comparison cycle.
//
// Threads: everything here runs on the control loop's thread. Table access
// goes through SendQuery (file-table lock); UpdateSyncData holds that lock
// across its transaction.
//
// Every selection names its tables through program constants only; values
// from the tables reach other statements as "%q" arguments.
#include "sync_engine.h"

#include <unistd.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cir_api.h"
#include "cirrad_log.h"
#include "change_record.h"
#include "cirrad_setting.h"
#include "daemon_index.h"
#include "file_rules.h"
#include "filetable.h"
#include "kind_conflicts.h"
#include "left_out.h"
#include "localfsm.h"
#include "path_backoff.h"
#include "status_board.h"
#include "sync_guard.h"

namespace {

const char kLocal[] = "LocalFiles";
const char kRemote[] = "RemoteFiles";
const char kSync[] = "SyncFiles";

// One of the three file tables (the passes accept no other name).
bool IsFileTable(const char* pszName) {
  return pszName != nullptr &&
         (strcmp(pszName, kLocal) == 0 || strcmp(pszName, kRemote) == 0 ||
          strcmp(pszName, kSync) == 0);
}

std::string SizeLimitSql(const char* pszSizeExpr) {
  const long long limit = static_cast<long long>(g_iFileSizeLimit);
  if (limit <= 0) return "1";
  return std::string("(") + pszSizeExpr + " < " + std::to_string(limit) + ")";
}

std::string NotFiltered(const char* pszAlias) {
  std::string a = pszAlias;
  return "NOT " + FilterExcludedSql((a + ".PATH").c_str(), (a + ".NAME").c_str());
}

// Only the folder filter, for folder passes.
std::string NotPathFiltered(const char* pszAlias) {
  std::string p = std::string(pszAlias) + ".PATH";
  return "NOT EXISTS(SELECT 1 FROM ExtPathFilter F WHERE lower(substr(" + p +
         ",1,length(F.PATH)+1))=lower(F.PATH||'/'))";
}

// "Changed since synchronised" for item X of table A against record W.
std::string Changed(const char* A, const char* X, const char* W) {
  return ChangedSinceSyncSql(X, W, strcmp(A, kLocal) == 0);
}

// True (as SQL) when the folder X of table A holds, anywhere below it, an
// item that is not as it was last synchronised and that the passes would
// transfer: a new or changed file that passes the filters and the size
// limit, or a new folder outside the folder filter. Such a folder is neither
// deleted (that would take the unsynchronised content with it) nor left
// deleted on the other side: it counts as new there.
// "Below X" is BelowFolderSql's range, which uses the PATH index.
std::string UnsyncedBelow(const char* A, const char* S, const char* X) {
  const std::string x = std::string(X) + ".PATH";
  return std::string("EXISTS(SELECT 1 FROM ") + A + " C WHERE " +
         BelowFolderSql("C.PATH", x.c_str()) +
         " AND NOT EXISTS(SELECT 1 "
         "FROM " +
         S + " W WHERE W.PATH=C.PATH AND NOT " + Changed(A, "C", "W") +
         ") AND ((C.ISFOLDER=1 AND " + NotPathFiltered("C") +
         ") OR (C.ISFOLDER=0 AND " + SizeLimitSql("C.SIZE") + " AND " +
         NotFiltered("C") + ")))";
}

// True (as SQL) when the folder X of table A holds, anywhere below it, an
// item that a deletion of X would take without the user having deleted it:
// anything not recorded in S as it is now (new or changed, whatever its
// size), and anything the filters keep out of synchronisation (it was
// never meant to follow the other side, so the other side's deletion says
// nothing about it). Such a folder is not deleted.
std::string KeepsFolder(const char* A, const char* S, const char* X) {
  const std::string x = std::string(X) + ".PATH";
  return std::string("EXISTS(SELECT 1 FROM ") + A + " C WHERE " +
         BelowFolderSql("C.PATH", x.c_str()) +
         " AND (NOT EXISTS(SELECT 1 "
         "FROM " +
         S + " W WHERE W.PATH=C.PATH AND NOT " + Changed(A, "C", "W") +
         ") OR (C.ISFOLDER=1 AND NOT " + NotPathFiltered("C") +
         ") OR (C.ISFOLDER=0 AND NOT " + NotFiltered("C") + ")))";
}

// True (as SQL) when side D has no item of kind K (an SQL expression of 0
// or 1) at path P: no row for P, or one of the other kind (P is then a path
// of KindPaths). Written so that the usual case, a row of the same kind,
// costs one probe of D's path index and one of the small KindPaths, never a
// read of D's row.
std::string GoneAsKind(const char* D, const char* P, const char* K) {
  const std::string d = D, p = P;
  return "(NOT EXISTS(SELECT 1 FROM " + d + " Y WHERE Y.PATH=" + p +
         ") OR (EXISTS(SELECT 1 FROM KindPaths K WHERE K.PATH=" + p +
         ") AND NOT EXISTS(SELECT 1 FROM " + d + " Y WHERE Y.PATH=" + p +
         " AND Y.ISFOLDER=" + K + ")))";
}

// True (as SQL) when X's path is held back after failures (path_backoff.h).
std::string NotHeld(const char* X) {
  return std::string("NOT EXISTS(SELECT 1 FROM HeldPaths H WHERE H.PATH=") + X +
         ".PATH)";
}

// True (as SQL) unless drive item X of table A is a synchronised item whose
// move the drive's listing has not finished showing: SyncFiles records X's
// resource id at another path and RemoteFiles still holds that same item
// there too. A merge adds a moved folder with its files before it drops the
// old path, and a cycle in between would take the item for a new one; once
// the old path is gone, the move pass decides (and what it does not carry
// is new from then on). Always true for the NAS's table, which has no
// resource ids.
std::string NotMovingOnDrive(const char* A, const char* X) {
  if (strcmp(A, kRemote) != 0) return "1";
  const std::string x = X, s = kSync, r = kRemote;
  return "(" + x + ".RESOURCE_ID IS NULL OR NOT EXISTS(SELECT 1 FROM " + s +
         " M CROSS JOIN " + r + " V ON V.PATH=M.PATH WHERE M.RESID=" + x +
         ".RESOURCE_ID AND M.PATH<>" + x + ".PATH AND M.ISFOLDER=" + x +
         ".ISFOLDER AND V.RESOURCE_ID=" + x + ".RESOURCE_ID))";
}

// False while the move pass has not looked at the tables the passes now
// read: it runs only with both indexes complete, and an index may
// complete, or a walk begin, while a cycle runs. Set by RunSyncPasses
// before each pass; the passes run on the control thread only.
bool g_bMovesDecided = true;

// True (as SQL) unless the moves are undecided and item X of table A is
// one whose identity SyncFiles records at another path (the NAS: the
// inode; the drive: the resource id): it may be a moved item, which the
// move pass decides once it has run, and is not new before that.
std::string NotUndecidedMove(const char* A, const char* X) {
  if (g_bMovesDecided) return "1";
  const std::string x = X, s = kSync;
  const bool bNas = strcmp(A, kLocal) == 0;
  const std::string same =
      bNas ? "U.LINODE=" + x + ".INODE" : "U.RESID=" + x + ".RESOURCE_ID";
  return "NOT EXISTS(SELECT 1 FROM " + s + " U WHERE " + same + " AND U.PATH<>" + x +
         ".PATH)";
}

void MarkReSync() {
  g_bReSync = true;
  CIR_LOG("Set g_bReSync true\n");
}

// Which paths the passes look at (change_record.h). Set by RunSyncPasses
// for its run only; a pass called on its own looks at every path.
enum class PassScope {
  kAll,     // every path
  kScan,    // the cycle's scope, from a scan of the tables
  kRecord,  // the cycle's scope, from the record of changed paths
};
PassScope g_scope = PassScope::kAll;  // control thread only
bool g_bInCycle = false;              // control thread only

// True (as SQL) when the path expression is one the passes look at.
std::string InScope(const char* pszPathExpr) {
  return g_scope == PassScope::kAll ? std::string("1")
                                    : InCycleScopeSql(pszPathExpr);
}

// A candidate passed over this cycle (a transfer of it still runs) is kept
// in the record, so that the cycle that follows looks at it again.
void KeepForNextCycle(const char* pszPath) {
  if (g_bInCycle && pszPath != nullptr) (void)RecordChangedPath(pszPath);
}

}  // namespace

// ---- upkeep of SyncFiles ----

namespace {

// Records without the NAS item's identity, the drive's digest or its
// resource id (kept from an earlier version, or written when a side did
// not know them) take them from a side whose item is still as recorded (a
// file: the same time and size): what
// an earlier version took as unchanged stays unchanged, and from now on a
// change that keeps the time is seen. Only rows still lacking them are
// visited (the partial indexes of SyncFiles), so this costs nothing once
// all have them. A cycle over the record of changes visits only the rows of
// its paths (a row lacking them that no change touched was visited
// before). REQUIRES: the caller's Transaction.
int FillInRecordedIdentities(const char* S, const char* L, const char* R) {
  const std::string scope = g_scope == PassScope::kRecord
                                ? InCycleScopeSql((std::string(S) + ".PATH").c_str())
                                : std::string("1");
  const char* in = scope.c_str();
  // Scoped, the scope's paths are looked up; "+" keeps SQLite from reading
  // every row that lacks the value through its index instead.
  const char* u = g_scope == PassScope::kRecord ? "+" : "";
  int rc = SendQuery(
      nullptr,
      "UPDATE %s SET (LINODE,LCTIME)=(SELECT L.INODE,L.CTIME FROM %s L WHERE "
      "L.PATH=%s.PATH) WHERE ISFOLDER=0 AND %sLINODE IS NULL AND EXISTS(SELECT "
      "1 FROM %s L WHERE L.PATH=%s.PATH AND L.ISFOLDER=0 AND L.MTIME=%s.MTIME "
      "AND L.SIZE=%s.SIZE AND L.INODE IS NOT NULL AND L.CTIME IS NOT NULL) AND "
      "%s;",
      S, L, S, u, L, S, S, S, in);
  if (rc != 0) return rc;
  rc = SendQuery(
      nullptr,
      "UPDATE %s SET DIGEST=(SELECT R.DIGEST FROM %s R WHERE R.PATH=%s.PATH) "
      "WHERE ISFOLDER=0 AND %sDIGEST IS NULL AND EXISTS(SELECT 1 FROM %s R WHERE "
      "R.PATH=%s.PATH AND R.ISFOLDER=0 AND R.MTIME=%s.MTIME AND R.SIZE=%s.SIZE "
      "AND R.DIGEST IS NOT NULL) AND %s;",
      S, R, S, u, R, S, S, S, in);
  if (rc != 0) return rc;
  // What the move pass finds a moved item by: a folder's inode, and the
  // drive's resource id of anything whose drive item agrees with the row
  // (a folder of the same kind, a file of the same time, size and digest).
  rc = SendQuery(
      nullptr,
      "UPDATE %s SET LINODE=(SELECT L.INODE FROM %s L WHERE L.PATH=%s.PATH "
      "AND L.ISFOLDER=1) WHERE ISFOLDER=1 AND %sLINODE IS NULL AND PATH<>'/' "
      "AND EXISTS(SELECT 1 FROM %s L WHERE L.PATH=%s.PATH AND L.ISFOLDER=1 "
      "AND L.INODE IS NOT NULL) AND %s;",
      S, L, S, u, L, S, in);
  if (rc != 0) return rc;
  return SendQuery(
      nullptr,
      "UPDATE %s SET RESID=(SELECT R.RESOURCE_ID FROM %s R WHERE "
      "R.PATH=%s.PATH) WHERE %sRESID IS NULL AND PATH<>'/' AND EXISTS(SELECT 1 "
      "FROM %s R WHERE R.PATH=%s.PATH AND R.RESOURCE_ID IS NOT NULL AND "
      "R.ISFOLDER=%s.ISFOLDER AND (R.ISFOLDER=1 OR (R.MTIME=%s.MTIME AND "
      "R.SIZE=%s.SIZE AND R.DIGEST IS %s.DIGEST))) AND %s;",
      S, R, S, u, R, S, S, S, S, S, in);
}

}  // namespace

// Files are never recorded here on the strength of equal times: whole-second
// times of two sides can agree by chance (an edit on each side within the
// same second). A file pair with equal times that is not recorded goes to
// verification, which compares digests and records the pair itself; the
// tasks that transfer or compare content record their own pairs too. Only
// folders, which need no equal times, are recorded here.
// See the rule table in sync_engine.h, rows N6, F9, F13, F14, D1 and D8.
int UpdateSyncData(const char* S, const char* L, const char* R) {
  if (!IsFileTable(S) || !IsFileTable(L) || !IsFileTable(R)) return -22;
  Transaction txn;
  int rc = txn.BeginResult();
  if (rc != 0) {
    CIR_LOG("END UpdateSyncData\n");
    return rc;
  }

  const std::string sScope = InScope((std::string(S) + ".PATH").c_str());
  const std::string lScope = InScope("L.PATH");
  const std::string zScope = InScope("S.PATH");
  CIR_LOG("Synchronized Delete File \n");
  rc = SendQuery(nullptr,
                 "DELETE FROM %s WHERE %s AND NOT EXISTS(SELECT 1 FROM %s L WHERE "
                 "L.PATH=%s.PATH) AND NOT EXISTS(SELECT 1 FROM %s R WHERE "
                 "R.PATH=%s.PATH);",
                 S, sScope.c_str(), L, S, R, S);
  if (rc == 0) {
    CIR_LOG("Synchronized New File\n");
    rc = SendQuery(nullptr,
                   "INSERT INTO %s(FID,lID,rID,NAME,PATH,PARENT,SIZE,MTIME,"
                   "ISFOLDER,LINODE,RESID) SELECT NULL,L.ID,R.ID,L.NAME,L.PATH,"
                   "L.PARENT,L.SIZE,L.MTIME,L.ISFOLDER,L.INODE,R.RESOURCE_ID "
                   "FROM %s L JOIN %s R ON "
                   "R.PATH=L.PATH WHERE %s AND L.ISFOLDER=1 AND R.ISFOLDER=1 AND "
                   "NOT EXISTS(SELECT 1 FROM %s S WHERE S.PATH=L.PATH);",
                   S, L, R, lScope.c_str(), S);
  }
  if (rc == 0) {
    CIR_LOG("Synchronized Merdify File\n");
    for (;;) {
      TableList* pRaw = nullptr;
      rc = SendQuery(&pRaw,
                     "SELECT L.ID,R.ID,L.SIZE,R.MTIME,R.ISFOLDER,R.PATH FROM "
                     "%s S JOIN %s L ON L.PATH=S.PATH JOIN %s R ON "
                     "R.PATH=S.PATH WHERE %s AND (S.MTIME<>L.MTIME OR "
                     "S.ISFOLDER<>L.ISFOLDER) AND (S.MTIME<>R.MTIME OR "
                     "S.ISFOLDER<>R.ISFOLDER) AND L.ISFOLDER=1 AND "
                     "R.ISFOLDER=1 LIMIT %d;",
                     S, L, R, zScope.c_str(), kPassBatch);
      TableListPtr rows(pRaw);
      if (rc != 0 || !rows) break;
      CIR_LOG("Many files\n");
      for (TableList* p = rows.get(); p != nullptr && rc == 0; p = p->pNext) {
        if (p->iCol < 6 || p->ppszColValue[5] == nullptr) continue;
        const char* v[6];
        for (int i = 0; i < 6; ++i)
          v[i] = p->ppszColValue[i] ? p->ppszColValue[i] : "";
        rc = SendQuery(nullptr,
                       "UPDATE %s SET lID='%q',rID='%q',SIZE=%lld,MTIME=%lld,"
                       "ISFOLDER=%d WHERE PATH='%q';",
                       S, v[0], v[1], strtoll(v[2], nullptr, 10),
                       strtoll(v[3], nullptr, 10),
                       static_cast<int>(strtol(v[4], nullptr, 10)), v[5]);
      }
      if (rc != 0) break;
    }
  }
  if (rc == 0) rc = FillInRecordedIdentities(S, L, R);
  // A failed statement leaves the unit to the destructor, which undoes it.
  if (rc == 0) rc = txn.Commit();
  CIR_LOG("END UpdateSyncData\n");
  return rc;
}

// See the rule table in sync_engine.h, "Off" of rows F5, F6, F10, F11, D2 to D5.
int CleanDeleteSyncData(bool bLocalDeleteEnabled, bool bRemoteDeleteEnabled) {
  // An incomplete index says nothing about deletions: a folder that is being
  // walked again (or a drive not yet merged) must not make S forget its rows.
  // Nor does an item the index left out.
  // An item replaced by one of the other kind is gone as that kind
  // (GoneAsKind): with deletions off the record goes too, and the path
  // meets verification as a file on one side and a folder on the other
  // (both kept, shown).
  if (EnsureKindTables() != 0) return -1;
  const std::string leftOut = LeftOutAtOrAboveSql("SyncFiles.PATH");
  const std::string scope = InScope("SyncFiles.PATH");
  if (!bLocalDeleteEnabled && bRemoteIndexed) {
    int rc = SendQuery(
        nullptr, "DELETE FROM %s WHERE %s AND %s AND NOT %s;", kSync, scope.c_str(),
        GoneAsKind(kRemote, "SyncFiles.PATH", "SyncFiles.ISFOLDER").c_str(),
        leftOut.c_str());
    if (rc != 0) return rc;
  }
  if (!bRemoteDeleteEnabled && bLocalIndexed) {
    return SendQuery(
        nullptr, "DELETE FROM %s WHERE %s AND %s AND NOT %s;", kSync, scope.c_str(),
        GoneAsKind(kLocal, "SyncFiles.PATH", "SyncFiles.ISFOLDER").c_str(),
        leftOut.c_str());
  }
  return 0;
}

namespace {

// The temporary tables the selections below name.
int EnsurePassTables() {
  if (EnsureHeldPathsTable() != 0) return -1;
  return EnsureKindTables();
}

}  // namespace

// ---- passes ----

// Paths present on both sides that no record settles: kinds differ, or two
// files with different times, or two files whose equal times were never
// confirmed by their digests.
// A path whose record agrees with the NAS side is settled whatever the
// drive holds, so the record is joined before the drive's row and that
// agreement (the first condition, implied by the full one) is tested before
// the drive's row is looked up: with nothing changed, one look-up per path
// instead of two.
// See the rule table in sync_engine.h, rows N5, N7, F4, F12 and D6.
int VerifyFiles() {
  if (EnsurePassTables() != 0) return 0;
  ShowKindConflicts();
  const std::string localChanged = ChangedSinceSyncSql("L", "S", true);
  const std::string remoteChanged = ChangedSinceSyncSql("R", "S", false);
  TableList* pRaw = nullptr;
  int rc = SendQuery(
      &pRaw,
      "SELECT L.ID,R.ID,L.MTIME,R.MTIME FROM %s L LEFT JOIN %s S ON "
      "S.PATH=L.PATH CROSS JOIN %s R ON R.PATH=L.PATH WHERE %s AND (S.PATH IS "
      "NULL OR %s) AND (L.ISFOLDER<>R.ISFOLDER OR L.ISFOLDER=0) AND (S.PATH IS "
      "NULL OR %s) AND NOT EXISTS(SELECT 1 FROM KindConflicts K WHERE "
      "K.PATH=L.PATH) AND NOT EXISTS(SELECT 1 FROM HeldPaths H WHERE "
      "H.PATH=L.PATH) LIMIT %d;",
      kLocal, kSync, kRemote, InScope("L.PATH").c_str(), localChanged.c_str(),
      remoteChanged.c_str(), kPassBatch);
  TableListPtr rows(pRaw);
  if (rc != 0 || !rows) return 0;
  // One task per path: a conflict whose verification still runs is not
  // verified again beside it (two tasks would rename the same file).
  bool bFound = false;
  for (TableList* p = rows.get(); p != nullptr; p = p->pNext) {
    const char* job = p->iCol > 0 ? p->ppszColValue[0] : nullptr;
    if (job == nullptr || PathHeldBack(job)) continue;
    bFound = true;
    if (TransferExecuter.IsTaskRunning(job)) continue;
    if (SyncPaused()) break;
    TransferExecuter.AddTask(job, VerifyTask, p->Copy(), nullptr);
  }
  return bFound ? 1 : 0;
}

// See the rule table in sync_engine.h, rows F2 and F3.
int FindModifiedFiles(const char* pszTable) {
  const char* x = nullptr;
  if (pszTable != nullptr && strcmp(pszTable, kLocal) == 0) x = "L";
  if (pszTable != nullptr && strcmp(pszTable, kRemote) == 0) x = "R";
  if (x == nullptr) {
    CIR_LOG("Table name error.\n");
    return -1;
  }
  // The changed side's table is walked first and its record looked up: a
  // path unchanged there (nearly all) costs one look-up, and the other
  // side is read only for changed ones.
  const std::string from =
      x[0] == 'L'
          ? std::string("FROM ") + kLocal + " L CROSS JOIN " + kSync +
                " S ON S.PATH=L.PATH CROSS JOIN " + kRemote + " R ON R.PATH=L.PATH"
          : std::string("FROM ") + kRemote + " R CROSS JOIN " + kSync +
                " S ON S.PATH=R.PATH CROSS JOIN " + kLocal + " L ON L.PATH=R.PATH";
  const std::string tail =
      from + " WHERE " + InScope(x[0] == 'L' ? "L.PATH" : "R.PATH") +
      " AND L.ISFOLDER=0 AND R.ISFOLDER=0 AND "
      "S.ISFOLDER=0 AND " +
      Changed(pszTable, x, "S") + " AND " + SizeLimitSql("L.SIZE") + " AND " +
      NotFiltered("L") + " AND " + NotHeld("L") + " AND NOT " +
      LeftOutAtOrAboveSql("L.PATH");
  if (EnsurePassTables() != 0) return -1;
  int count = GetResultNumber("%s;", tail.c_str());
  CIR_LOG("Unsyncfiles %d\n", count);
  if (count <= 0) return 0;
  if (count > kPassBatch) g_bReIndex = true;

  TableList* pRaw = nullptr;
  int rc = SendQuery(&pRaw,
                     "SELECT L.ID,R.ID,L.MTIME,R.MTIME,L.PATH,L.SIZE,R.SIZE,"
                     "S.MTIME,S.SIZE %s LIMIT %d;",
                     tail.c_str(), kPassBatch);
  TableListPtr rows(pRaw);
  if (rc != 0) return 0;
  for (TableList* p = rows.get(); p != nullptr; p = p->pNext) {
    const char* job = p->iCol > 0 ? p->ppszColValue[0] : nullptr;
    if (job == nullptr) continue;
    if (TransferExecuter.IsTaskRunning(job)) {
      KeepForNextCycle(job);
      continue;
    }
    if (PathHeldBack(job)) continue;
    if (SyncPaused()) break;
    MarkReSync();
    TransferExecuter.AddTask(job, UpdateTask, p->Copy(), nullptr);
  }
  return 0;
}

// See the rule table in sync_engine.h, rows N1, N3, F7, F8 and D7.
int FindNewFiles(const char* A, const char* B) {
  const bool bUpload = A != nullptr && strcmp(A, kLocal) == 0 && B != nullptr &&
                       strcmp(B, kRemote) == 0;
  const bool bDownload = A != nullptr && strcmp(A, kRemote) == 0 && B != nullptr &&
                         strcmp(B, kLocal) == 0;
  if (!bUpload && !bDownload) return -22;
  // A path with any row on the other side is not new there: a folder of the
  // same name (a kind conflict) keeps the file from being transferred.
  const std::string tail =
      std::string("FROM ") + A + " X WHERE " + InScope("X.PATH") +
      " AND X.ISFOLDER=0 AND NOT EXISTS(SELECT "
      "1 FROM " +
      B + " Y WHERE Y.PATH=X.PATH) AND NOT EXISTS(SELECT 1 FROM " + kSync +
      " Z WHERE Z.PATH=X.PATH AND NOT " + Changed(A, "X", "Z") + ") AND " +
      SizeLimitSql("X.SIZE") + " AND " + NotFiltered("X") + " AND NOT " +
      BelowKindConflictSql("X.PATH") + " AND " + NotHeld("X") + " AND NOT " +
      LeftOutAtOrAboveSql("X.PATH") + " AND " + NotMovingOnDrive(A, "X") + " AND " +
      NotUndecidedMove(A, "X");
  if (EnsurePassTables() != 0) return -1;
  int count = GetResultNumber("%s;", tail.c_str());
  CIR_LOG("Local New Files: %d\n", count);
  if (count <= 0) return 0;
  if (count > kPassBatch) g_bReIndex = true;

  TableList* pRaw = nullptr;
  // The columns of NewFileColumn: a download also takes what the listing
  // said of the file.
  const char* cols = bUpload ? "X.ID,X.PATH,X.SIZE"
                             : "X.ID,X.PATH,X.SIZE,X.NAME,X.PARENT,X.MTIME,"
                               "X.DIGEST,X.RESOURCE_ID";
  int rc =
      SendQuery(&pRaw, "SELECT %s %s LIMIT %d;", cols, tail.c_str(), kPassBatch);
  TableListPtr rows(pRaw);
  // Small files go in groups, one task each (TransferGroup).
  TransferGroup group(bUpload ? UploadTask : DownloadTask);
  for (TableList* p = rows.get(); p != nullptr; p = p->pNext) {
    const char* job = p->iCol > kNewPath ? p->ppszColValue[kNewPath] : nullptr;
    if (job == nullptr) continue;
    if (TransferExecuter.IsTaskRunning(job)) {
      KeepForNextCycle(job);
      continue;
    }
    if (PathHeldBack(job)) continue;
    if (SyncPaused()) break;
    MarkReSync();
    group.Add(p);
  }
  group.StartAll();
  return rc;
}

// See the rule table in sync_engine.h, rows N2, N4, F13 and D2.
int FindNewFolders(const char* A, const char* B, const char* S, SyncSide side) {
  if (!IsFileTable(A) || !IsFileTable(B) || !IsFileTable(S)) return -22;
  const std::string tail =
      std::string("FROM ") + A + " X WHERE " + InScope("X.PATH") +
      " AND X.ISFOLDER=1 AND X.PATH<>'/' AND "
      "NOT EXISTS(SELECT 1 FROM " +
      B +
      " Y WHERE Y.PATH=X.PATH) AND (NOT "
      "EXISTS(SELECT 1 FROM " +
      S +
      " Z WHERE Z.PATH=X.PATH AND "
      "Z.ISFOLDER=1) OR " +
      UnsyncedBelow(A, S, "X") + ") AND " + NotPathFiltered("X") + " AND NOT " +
      BelowKindConflictSql("X.PATH") + " AND " + NotHeld("X") + " AND NOT " +
      LeftOutAtOrAboveSql("X.PATH") + " AND " + NotMovingOnDrive(A, "X") + " AND " +
      NotUndecidedMove(A, "X");
  if (EnsurePassTables() != 0) return -1;
  int count = GetResultNumber("%s;", tail.c_str());
  CIR_LOG("New Folders %d\n", count);
  int slot = -1;
  int rc = 0;
  if (count > 0) {
    if (count > kPassBatch) g_bReIndex = true;
    g_StatusM.Add(&slot, StatusManagement::Top, "Creating New Folders: %d", count);
    TableList* pRaw = nullptr;
    // Descending here gives an ascending list: parents before children.
    rc = SendQuery(&pRaw, "SELECT X.PATH %s ORDER BY X.PATH DESC;", tail.c_str());
    TableListPtr rows(pRaw);
    const bool bLocal = side == SyncSide::Local;
    int ordinal = 0;
    // Creations still running in the pool. A folder whose parent is among
    // them waits for them: on the drive a folder can only be made inside an
    // existing one, and a creation that failed for that reason would be
    // retried only when some later change brings another cycle.
    std::set<std::string> running;
    for (TableList* p = rows.get(); p != nullptr; p = p->pNext) {
      const char* path = p->iCol > 0 ? p->ppszColValue[0] : nullptr;
      if (path == nullptr || PathHeldBack(path)) continue;
      std::string parent = path;
      size_t slash = parent.rfind('/');
      parent =
          slash == 0 || slash == std::string::npos ? "/" : parent.substr(0, slash);
      if (running.count(parent) != 0) {
        g_Executer.JoinAll();
        running.clear();
      }
      if (SyncPaused()) break;
      running.insert(path);
      g_Executer.AddTask(bLocal ? LocalCreateFolerTask : RemoteCreateFolerTask,
                         p->Copy(), nullptr);
      ++ordinal;
      g_StatusM.Add(&slot, StatusManagement::Top, "Creating New Folders: %d/%d",
                    ordinal, count);
    }
  }
  g_Executer.JoinAll();
  g_StatusM.Remove(&slot);
  return rc;
}

namespace {

// True (as SQL) when the folder of item X of side N is on side O.
std::string ParentOnOther(SyncSide side, const char* X) {
  const std::string o = side == SyncSide::Remote ? kRemote : kLocal, x = X;
  return "(" + x + ".PARENT='/' OR EXISTS(SELECT 1 FROM " + o +
         " P WHERE P.PATH=" + x + ".PARENT AND P.ISFOLDER=1))";
}

// The moves made on the side of table N (the new path X there, the record
// Z of the path it left) that can be carried to the side of table O (which
// still holds the synchronised item Y at Z's path and nothing at X's).
// The records are found by the new item's identity through the LINODE or
// RESID index of SyncFiles, only for items of N whose path neither O nor S
// knows (the few new ones), so a cycle without new items reads N's path
// column and two path indexes, no more. The new item's folder must be on
// O already, or be a new folder of N in a folder O has (the move pass
// makes it on O first, as the new-folders pass would); a folder that is
// itself a moved one (its identity recorded) is neither: whatever moved
// along inside a moved folder is left to it.
// A NAS folder's inode may be one a deleted folder had (and the files in a
// new folder the inodes of deleted files): a folder whose record has
// synchronised children is taken for it only when one of its children is
// one of them, by name, inode and kind and, for a file, time and size, so
// a new folder is never mistaken for a deleted one. Drive resource ids are
// never given again.
std::string MovedTail(SyncSide side) {
  const bool bOnDrive = side == SyncSide::Remote;
  const char* N = bOnDrive ? kLocal : kRemote;
  const char* O = bOnDrive ? kRemote : kLocal;
  const std::string n = N, o = O, s = kSync;
  const std::string sameChildren =
      bOnDrive ? " AND (X.ISFOLDER=0 OR NOT EXISTS(SELECT 1 FROM " + s +
                     " K WHERE K.PARENT=Z.PATH) OR EXISTS(SELECT 1 FROM " + n +
                     " C CROSS JOIN " + s +
                     " K ON K.PATH=Z.PATH||'/'||C.NAME WHERE C.PARENT=X.PATH AND "
                     "K.LINODE=C.INODE AND K.ISFOLDER=C.ISFOLDER AND (C.ISFOLDER=1 "
                     "OR (C.SIZE=K.SIZE AND C.MTIME=K.MTIME))))"
               : "";
  const std::string same =
      bOnDrive ? "X.INODE IS NOT NULL) X CROSS JOIN " + s + " Z ON Z.LINODE=X.INODE"
               : "X.RESOURCE_ID IS NOT NULL AND (X.ISFOLDER=0 OR X.MTIME<>0)) X "
                 "CROSS JOIN " +
                     s + " Z ON Z.RESID=X.RESOURCE_ID";
  const std::string content = bOnDrive ? "X.SIZE=Z.SIZE AND X.MTIME=Z.MTIME"
                                       : "X.SIZE=Z.SIZE AND X.DIGEST=Z.DIGEST";
  const std::string recorded =
      bOnDrive ? "M.LINODE=G.INODE" : "M.RESID=G.RESOURCE_ID";
  const std::string newParent =
      "EXISTS(SELECT 1 FROM " + n +
      " G WHERE G.PATH=X.PARENT AND G.ISFOLDER=1 AND NOT EXISTS(SELECT 1 FROM " + o +
      " Y WHERE Y.PATH=G.PATH) AND NOT EXISTS(SELECT 1 FROM " + s +
      " W WHERE W.PATH=G.PATH) AND NOT EXISTS(SELECT 1 FROM " + s + " M WHERE " +
      recorded + ") AND " + ParentOnOther(side, "G") + " AND " + NotHeld("G") + ")";
  return "FROM (SELECT * FROM " + n + " X WHERE " + InScope("X.PATH") +
         " AND X.PATH<>'/' AND NOT "
         "EXISTS(SELECT 1 FROM " +
         o +
         " Y WHERE Y.PATH=X.PATH) AND NOT "
         "EXISTS(SELECT 1 FROM " +
         s + " W WHERE W.PATH=X.PATH) AND " + same +
         " WHERE Z.PATH<>'/' AND Z.ISFOLDER=X.ISFOLDER AND (X.ISFOLDER=1 OR "
         "(" +
         content + "))" + sameChildren + " AND NOT EXISTS(SELECT 1 FROM " + n +
         " V WHERE V.PATH=Z.PATH) AND EXISTS(SELECT 1 FROM " + o +
         " Y WHERE Y.PATH=Z.PATH AND NOT " + Changed(O, "Y", "Z") + ") AND (" +
         ParentOnOther(side, "X") + " OR " + newParent + ") AND " +
         NotFiltered("X") + " AND " + NotFiltered("Z") + " AND " + NotHeld("X") +
         " AND " + NotHeld("Z") + " AND NOT " + LeftOutAtOrAboveSql("X.PATH") +
         " AND NOT " + LeftOutAtOrAboveSql("Z.PATH") + " AND NOT " +
         BelowKindConflictSql("X.PATH") + " AND NOT " +
         BelowKindConflictSql("Z.PATH");
}

bool AtOrBelow(const std::string& path, const std::string& folder) {
  return path == folder ||
         (path.size() > folder.size() &&
          path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/');
}

}  // namespace

// See the rule table in sync_engine.h, rows M1 and M2.
int FindMovedItems(SyncSide side) {
  if (EnsurePassTables() != 0) return -1;
  TableList* pRaw = nullptr;
  const int rc = SendQuery(&pRaw, "SELECT Z.PATH,X.PATH,X.PARENT,%s %s LIMIT %d;",
                           ParentOnOther(side, "X").c_str(), MovedTail(side).c_str(),
                           kPassBatch);
  TableListPtr rows(pRaw);
  if (rc != 0) return -1;
  // An item that matches two records, or a record that two items match
  // (links, copies), is no move anyone can tell: left to the other passes.
  std::multiset<std::string> froms, tos;
  for (TableList* p = rows.get(); p != nullptr; p = p->pNext) {
    if (p->iCol < 2 || !p->ppszColValue[0] || !p->ppszColValue[1]) continue;
    froms.insert(p->ppszColValue[0]);
    tos.insert(p->ppszColValue[1]);
  }
  struct Move {
    std::string from, to;
    std::string folderToMake;  // the new folder that `to` is in, not yet on O
  };
  std::vector<Move> moves;
  for (TableList* p = rows.get(); p != nullptr; p = p->pNext) {
    if (p->iCol < 4 || !p->ppszColValue[0] || !p->ppszColValue[1]) continue;
    const std::string from = p->ppszColValue[0], to = p->ppszColValue[1];
    if (froms.count(from) != 1 || tos.count(to) != 1) {
      CIR_LOG("Move of %s to %s is ambiguous: copied and deleted instead\n",
              EscapeControlBytes(from.c_str()).c_str(),
              EscapeControlBytes(to.c_str()).c_str());
      continue;
    }
    if (MoveRefused(from.c_str(), to.c_str(), side)) continue;
    if (TransferExecuter.IsTaskRunningWithin(from) ||
        TransferExecuter.IsTaskRunningWithin(to)) {
      KeepForNextCycle(from.c_str());
      KeepForNextCycle(to.c_str());
      continue;
    }
    if (PathHeldBack(from.c_str()) || PathHeldBack(to.c_str())) continue;
    const bool bFolderThere =
        p->ppszColValue[3] != nullptr && strcmp(p->ppszColValue[3], "0") != 0;
    moves.push_back({from, to,
                     bFolderThere || p->ppszColValue[2] == nullptr
                         ? std::string()
                         : std::string(p->ppszColValue[2])});
  }
  // Only the topmost: what moved along inside a moved folder goes with it.
  std::vector<const Move*> topmost;
  std::set<std::string> folders;
  for (const Move& m : moves) {
    bool bInside = false;
    for (const Move& other : moves) {
      bInside = bInside || (&other != &m && AtOrBelow(m.from, other.from) &&
                            AtOrBelow(m.to, other.to));
    }
    if (bInside) continue;
    topmost.push_back(&m);
    if (!m.folderToMake.empty()) folders.insert(m.folderToMake);
  }
  // The new folders the moves go into are made first (a failure leaves
  // the move to fail and fall back to a copy and a deletion).
  for (const std::string& folder : folders) {
    const char* argv[1] = {folder.c_str()};
    TableList row(1, const_cast<char**>(argv), nullptr);
    g_Executer.AddTask(
        side == SyncSide::Remote ? RemoteCreateFolerTask : LocalCreateFolerTask,
        row.Copy(), nullptr);
  }
  if (!folders.empty()) g_Executer.JoinAll();
  int started = 0;
  for (const Move* m : topmost) {
    const char* argv[2] = {m->from.c_str(), m->to.c_str()};
    TableList row(2, const_cast<char**>(argv), nullptr);
    g_Executer.AddTask(side == SyncSide::Remote ? RemoteMoveTask : LocalMoveTask,
                       row.Copy(), nullptr);
    ++started;
  }
  if (started > 0) g_Executer.JoinAll();
  return started;
}

namespace {

// The files of A that the deletion pass deletes because they went from D,
// still as they were synchronised. A file on D keeps it; a folder that took
// its place on D does not: D changed it, and the folder is carried over
// once the file is gone.
// The records are walked first and the vanished side is asked about the
// record's path, so that a path still on both sides (nearly all of them)
// costs one look-up in D's path index and no read of A's row.
std::string DelFilesTail(const char* D, const char* A, const char* S) {
  return std::string("FROM ") + S + " Z CROSS JOIN " + A +
         " X ON "
         "X.PATH=Z.PATH WHERE " +
         InScope("Z.PATH") + " AND Z.ISFOLDER=0 AND " +
         GoneAsKind(D, "Z.PATH", "0") + " AND X.ISFOLDER=0 AND NOT " +
         Changed(A, "X", "Z") + " AND " + NotFiltered("X") + " AND NOT " +
         BelowKindConflictSql("X.PATH") + " AND " + NotHeld("X") + " AND NOT " +
         LeftOutAtOrAboveSql("X.PATH");
}

}  // namespace

int CountDelFiles(const char* D, const char* A) {
  if (!IsFileTable(D) || !IsFileTable(A)) return -22;
  if (EnsurePassTables() != 0) return -1;
  return GetResultNumber("%s;", DelFilesTail(D, A, kSync).c_str());
}

// See the rule table in sync_engine.h, rows F5, F6, F10 and F11.
int FindDelFiles(const char* D, const char* A, const char* S, SyncSide side) {
  if (!IsFileTable(D) || !IsFileTable(A) || !IsFileTable(S)) return -22;
  const std::string tail = DelFilesTail(D, A, S);
  if (EnsurePassTables() != 0) return -1;
  int count = GetResultNumber("%s;", tail.c_str());
  CIR_LOG("Deleting total %d files\n", count);
  int slot = -1;
  int rc = 0;
  if (count > 0) {
    if (count > kPassBatch) g_bReIndex = true;
    g_StatusM.Add(&slot, StatusManagement::Top, "Deleting Files: %d", count);
    TableList* pRaw = nullptr;
    rc = SendQuery(&pRaw, "SELECT X.ID,X.PATH,Z.MTIME,X.PARENT %s;", tail.c_str());
    TableListPtr rows(pRaw);
    const bool bRemote = side == SyncSide::Remote;
    int ordinal = 0;
    for (TableList* p = rows.get(); p != nullptr; p = p->pNext) {
      const char* id = p->iCol > 0 && p->ppszColValue[0] ? p->ppszColValue[0] : "";
      const char* path = p->iCol > 1 ? p->ppszColValue[1] : nullptr;
      // One task per path: never delete a file while a transfer of it runs.
      if (path != nullptr && TransferExecuter.IsTaskRunning(path)) {
        KeepForNextCycle(path);
        continue;
      }
      if (path != nullptr && PathHeldBack(path)) continue;
      if (SyncPaused()) break;
      if (bRemote) {
        CIR_LOG("Delete Remote Files %s %s\n", id, A);
        g_Executer.AddTask(RemoteDeleteTask, p->Copy(), nullptr);
      } else {
        CIR_LOG("Delete Local Files %s %s\n", id, A);
        g_Executer.AddTask(LocalDeleteTask, p->Copy(), nullptr);
      }
      ++ordinal;
      g_StatusM.Add(&slot, StatusManagement::Top, "Deleting Files: %d/%d", ordinal,
                    count);
    }
  }
  g_Executer.JoinAll();
  g_StatusM.Remove(&slot);
  return rc;
}

// See the rule table in sync_engine.h, rows D2 to D5.
int FindDelFolders(const char* D, const char* A, const char* S, SyncSide side) {
  if (!IsFileTable(D) || !IsFileTable(A) || !IsFileTable(S)) return -22;
  const std::string tail =
      std::string("FROM ") + A + " X JOIN " + S + " Z ON Z.PATH=X.PATH WHERE " +
      InScope("X.PATH") + " AND X.ISFOLDER=1 AND Z.ISFOLDER=1 AND " +
      GoneAsKind(D, "X.PATH", "1") + " AND " + NotPathFiltered("X") + " AND NOT " +
      KeepsFolder(A, S, "X") + " AND NOT " + BelowKindConflictSql("X.PATH") +
      " AND " + NotHeld("X") + " AND NOT " + LeftOutAtOrAboveSql("X.PATH") +
      " AND NOT " + LeftOutBelowSql("X.PATH");
  if (EnsurePassTables() != 0) return -1;
  int count = GetResultNumber("%s;", tail.c_str());
  CIR_LOG("Deleting total %d folders\n", count);
  int slot = -1;
  int queueSlot = -1;
  int rc = 0;
  if (count > 0) {
    if (count > kPassBatch) g_bReIndex = true;
    g_StatusM.Add(&slot, StatusManagement::Top, "Deleting Folder: %d", count);
    TableList* pRaw = nullptr;
    rc = SendQuery(&pRaw, "SELECT X.ID,X.PATH,Z.MTIME,X.PARENT %s LIMIT %d;",
                   tail.c_str(), kPassBatch);
    TableListPtr rows(pRaw);
    const bool bRemote = side == SyncSide::Remote;
    int ordinal = 0;
    for (TableList* p = rows.get(); p != nullptr; p = p->pNext) {
      const char* path = p->iCol > 1 ? p->ppszColValue[1] : nullptr;
      if (path != nullptr && TransferExecuter.IsTaskRunningWithin(path)) {
        KeepForNextCycle(path);
        continue;
      }
      if (path != nullptr && PathHeldBack(path)) continue;
      if (SyncPaused()) break;
      g_Executer.AddTask(bRemote ? RemoteDelFolderTask : LocalDelFolderTask,
                         p->Copy(), nullptr);
      ++ordinal;
      g_StatusM.Add(&queueSlot, StatusManagement::Bottom, "%d Folder are Queuing",
                    count - ordinal);
      g_StatusM.Add(&slot, StatusManagement::Top, "Deleting Folder: %d/%d", ordinal,
                    count);
    }
  }
  g_StatusM.Remove(&queueSlot);
  g_Executer.JoinAll();
  g_StatusM.Remove(&slot);
  return rc;
}

// ---- one cycle ----

SyncSwitches SyncSwitchesFrom(const Cirrad_Setting& setting) {
  SyncSwitches sw;
  sw.bUpload = setting.IsUploadEnabled();
  sw.bDownload = setting.IsDownloadEnabled();
  sw.bLocalDelete = setting.IsLocalDeleteEnabled();
  sw.bRemoteDelete = setting.IsRemoteDeleteEnabled();
  return sw;
}

namespace {

// Most paths a cycle looks at one by one; above that it looks at every path
// (at a million files, about the cost of one pass over every path).
constexpr int kScopeMax = 20000;

// One comparison cycle's state. A step of the cycle that failed leaves its
// work to the next cycle (the failing statement was logged where it ran);
// the rest of the cycle goes on, as one bad item never stops the others.
struct Cycle {
  SyncSwitches sw;
  bool bDeleteOk = false;
  int onDrive = 0;  // files the deletion pass would delete on the drive
  int onNas = 0;    // and on the NAS
  bool bFailed = false;
  bool bMovesChecked = false;  // the move pass ran over both complete indexes
  // The new-folders pass of each direction ran this cycle: a new-files pass
  // waits for it, or an index that completed in between would send files
  // into folders the other side does not have yet.
  bool bUpFoldersMade = false;
  bool bDownFoldersMade = false;

  void Step(const char* pszWhat, int rc) {
    if (rc >= 0) return;
    CIR_LOG("%s failed (%d)\n", pszWhat, rc);
    bFailed = true;
  }
};

// The passes of a cycle in their order; each runs when its condition holds,
// read afresh before it (an index may complete, or a walk begin, while the
// cycle runs).
struct Pass {
  const char* pszName;
  bool (*Due)(const Cycle& c);
  int (*Run)(const Cycle& c);
  bool Cycle::*pRan = nullptr;  // set once the pass has run, if not null
};

bool DownOk(const Cycle& c) { return c.sw.bDownload && bLocalIndexed; }
bool UpOk(const Cycle& c) { return c.sw.bUpload && bRemoteIndexed; }
// A deletion on the drive of what went from the NAS, and the reverse.
bool DeleteOnDriveOk(const Cycle& c) {
  return c.sw.bUpload && bLocalIndexed && bRemoteIndexed && c.sw.bRemoteDelete &&
         c.bDeleteOk && SyncRootUsable();
}
bool DeleteOnNasOk(const Cycle& c) {
  return c.sw.bDownload && bLocalIndexed && bRemoteIndexed && c.sw.bLocalDelete &&
         c.bDeleteOk && SyncRootUsable();
}

const Pass kPasses[] = {
    {"Changed files pass", DownOk,
     [](const Cycle&) { return FindModifiedFiles(kRemote); }},
    {"Changed files pass", UpOk,
     [](const Cycle&) { return FindModifiedFiles(kLocal); }},
    {"New folders pass", UpOk,
     [](const Cycle&) {
       return FindNewFolders(kLocal, kRemote, kSync, SyncSide::Remote);
     },
     &Cycle::bUpFoldersMade},
    {"New folders pass", DownOk,
     [](const Cycle&) {
       return FindNewFolders(kRemote, kLocal, kSync, SyncSide::Local);
     },
     &Cycle::bDownFoldersMade},
    {"New files pass", [](const Cycle& c) { return UpOk(c) && c.bUpFoldersMade; },
     [](const Cycle&) { return FindNewFiles(kLocal, kRemote); }},
    {"New files pass",
     [](const Cycle& c) { return DownOk(c) && c.bDownFoldersMade; },
     [](const Cycle&) { return FindNewFiles(kRemote, kLocal); }},
    {"Deleted folders pass", DeleteOnDriveOk,
     [](const Cycle&) {
       return FindDelFolders(kLocal, kRemote, kSync, SyncSide::Remote);
     }},
    {"Deleted folders pass", DeleteOnNasOk,
     [](const Cycle&) {
       return FindDelFolders(kRemote, kLocal, kSync, SyncSide::Local);
     }},
    // A side where the count found nothing has no file deletion pass this
    // cycle: a file found gone after the count (an event applied meanwhile
    // asks for the next cycle) waits for a count that includes it.
    {"Deleted files pass",
     [](const Cycle& c) { return DeleteOnDriveOk(c) && c.onDrive > 0; },
     [](const Cycle&) {
       CIR_LOG("Find Local Deleted Files\n");
       return FindDelFiles(kLocal, kRemote, kSync, SyncSide::Remote);
     }},
    {"Deleted files pass",
     [](const Cycle& c) { return DeleteOnNasOk(c) && c.onNas > 0; },
     [](const Cycle&) {
       CIR_LOG("Find Remote Deleted Files\n");
       return FindDelFiles(kRemote, kLocal, kSync, SyncSide::Local);
     }},
};

// Sets the paths the cycle's passes look at (PassScope) for as long as it
// lives. The record of changed paths serves unless the whole tables must be
// looked at (asked for, or the record may have missed something, or it is
// too big); then a scan of the tables finds the paths that are not
// settled, and when even those are too many the passes look at every path.
// A cycle that did everything it could for its paths forgets the record up
// to its mark (Done); otherwise the record stays, and a full look that was
// owed is owed still.
class CycleScopeHold {
 public:
  CycleScopeHold() {
    g_bInCycle = true;
    const char* why = nullptr;  // why every path is compared
    bFull = TakeFullComparisonRequest();
    if (bFull) why = "asked for";
    int rc = EnsurePassTables();
    if (rc == 0) rc = EnsureChangeRecord();
    // rc: 0 all was there, 1 something had to be made, negative failed.
    for (const char* t : {"KindConflicts", "HeldPaths"}) {
      const int w = rc < 0 ? 0 : WatchDeletions(t);
      if (w < 0 || (w > 0 && rc == 0)) rc = w;
    }
    if (rc != 0 && !bFull) why = rc > 0 ? "record started" : "record failed";
    if (rc != 0) bFull = true;
    // Held paths whose retry fell due leave HeldPaths now, into the record.
    const int held = RefreshHeldPaths();
    if (held < 0) CIR_LOG("Held paths refresh failed (%d)\n", held);
    iMark = rc < 0 ? -1 : ChangeRecordMark();
    if (iMark < 0 && !bFull) why = "record failed";
    if (iMark < 0) bFull = true;
    if (!bFull && CountChangesUpTo(iMark) > kScopeMax) {
      why = "many changes";
      bFull = true;
    }
    if (!bFull) {
      const int n = BuildScopeFromRecord(iMark, kScopeMax);
      if (n >= 0 && n <= kScopeMax) {
        g_scope = PassScope::kRecord;
        CIR_LOG("Comparing %d changed paths\n", n);
        return;
      }
      why = n < 0 ? "record failed" : "many changes";
      bFull = true;
    }
    const int n = iMark < 0 ? -1 : BuildScopeFromScan(kScopeMax);
    g_scope = n >= 0 && n <= kScopeMax ? PassScope::kScan : PassScope::kAll;
    if (g_scope == PassScope::kScan) {
      CIR_LOG("Comparing all paths (%s): %d not settled\n", why, n);
    } else {
      CIR_LOG("Comparing all paths (%s)\n", why);
    }
  }
  ~CycleScopeHold() {
    g_scope = PassScope::kAll;
    g_bInCycle = false;
    if (bFull && !bDone) RequestFullComparison();
  }
  CycleScopeHold(const CycleScopeHold&) = delete;
  CycleScopeHold& operator=(const CycleScopeHold&) = delete;

  // Entries after iAfter up to iUpTo were written by the cycle itself
  // before its passes read the tables: Done forgets them too.
  void AlsoForget(int64_t iAfter, int64_t iUpTo) {
    iOwnAfter = iAfter;
    iOwnUpTo = iUpTo;
  }
  // The cycle did all it could for its paths.
  void Done() {
    if (iMark < 0 || ForgetChangesUpTo(iMark) != 0) return;
    bDone = true;
    if (iOwnAfter >= iMark && iOwnUpTo > iOwnAfter) {
      (void)ForgetChangesBetween(iOwnAfter, iOwnUpTo);
    }
  }

 private:
  bool bFull = false;
  bool bDone = false;
  int64_t iMark = -1;
  int64_t iOwnAfter = -1;
  int64_t iOwnUpTo = -1;
};

}  // namespace

int RunSyncPasses(const SyncSwitches& sw, const char* pszRoot, int* pLoopSlot) {
  if (GuardSyncRoot(pszRoot) != 0) return -2;

  // The comparisons join three tables of up to some 100,000 rows each;
  // with SQLite's default 2 MiB page cache every join reads most pages
  // again from the file. 16 MiB keeps them in memory (about four times
  // faster at 100,000 files) within the daemon's memory budget.
  (void)SendQuery(nullptr, "PRAGMA cache_size=-16384;");

  int slot = -1;
  if (pLoopSlot == nullptr) pLoopSlot = &slot;
  g_StatusM.Add(pLoopSlot, StatusManagement::Top, "Finding Modification...");
  Cycle c;
  c.sw = sw;
  const bool bLocal = bLocalIndexed;
  const bool bRemote = bRemoteIndexed;
  CycleScopeHold scope;
  if (bLocal && bRemote) {
    // What the upkeep writes, the passes below read: its own entries in the
    // record need no other look (the lock keeps every other writer out
    // between the two marks).
    Lock guard(FileTableLock());
    const int64_t iBefore = ChangeRecordMark();
    c.Step("Synchronised rows upkeep", UpdateSyncData(kSync, kLocal, kRemote));
    if (iBefore >= 0) scope.AlsoForget(iBefore, ChangeRecordMark());
  }
  // The kind paths first: the cleaning and the deletion passes read them.
  c.Step(
      "Kind conflicts refresh",
      RefreshKindPaths(g_scope == PassScope::kAll    ? KindRefresh::kEvery
                       : g_scope == PassScope::kScan ? KindRefresh::kScopeHolds
                                                     : KindRefresh::kScopeChanged));
  // Moves before the records of vanished paths are cleaned (with a
  // deletion switch off they would be forgotten) and before any pass that
  // would take a moved item for a new one and a deleted one.
  c.bMovesChecked = bLocalIndexed && bRemoteIndexed && SyncRootUsable();
  if (c.bMovesChecked) {
    if (sw.bUpload) c.Step("Moved items pass", FindMovedItems(SyncSide::Remote));
    if (sw.bDownload) c.Step("Moved items pass", FindMovedItems(SyncSide::Local));
  }
  // With both indexes only: a record forgotten while one side is still
  // being indexed could be that of an item the move pass finds moved.
  if (bLocalIndexed && bRemoteIndexed) {
    c.Step("Synchronised rows cleaning",
           CleanDeleteSyncData(sw.bLocalDelete, sw.bRemoteDelete));
  }
  ShowLeftOut();
  CIR_LOG("List over\n");
  CIR_LOG("Update Files\n");
  g_StatusM.Remove(pLoopSlot);

  if (sw.bDownload && bLocalIndexed && VerifyFiles() == 1) return 1;

  // Deletions wait for both indexes; the guard is asked once per cycle,
  // with what the deletion passes would delete on the drive (of what went
  // locally) and on the NAS. Its share is of all synchronised files, also
  // when the cycle looks only at the changed paths.
  if (bLocalIndexed && bRemoteIndexed) {
    c.onDrive = sw.bUpload && sw.bRemoteDelete ? CountDelFiles(kLocal, kRemote) : 0;
    c.onNas = sw.bDownload && sw.bLocalDelete ? CountDelFiles(kRemote, kLocal) : 0;
    c.bDeleteOk = DeletionsAllowed(c.onDrive, c.onNas);
  }
  bool bStopped = false;
  for (const Pass& pass : kPasses) {
    if (SyncPaused()) {
      bStopped = true;
      break;
    }
    // An item found new after the move pass was skipped (or before a walk
    // that began since) may be a moved one.
    g_bMovesDecided = c.bMovesChecked && bLocalIndexed && bRemoteIndexed;
    if (!pass.Due(c)) continue;
    c.Step(pass.pszName, pass.Run(c));
    if (pass.pRan != nullptr) c.*pass.pRan = true;
    if (g_bReIndex) {
      bStopped = true;
      break;
    }
  }
  // What the cycle left for later (more than one batch, a pause, a failed
  // step, an index not complete, deletions held back or not allowed here)
  // keeps the record for the next cycle.
  const bool bDeletionsHeld = !c.bDeleteOk && (c.onDrive != 0 || c.onNas != 0 ||
                                               !bLocalIndexed || !bRemoteIndexed);
  if (!bStopped && !c.bFailed && !bDeletionsHeld && bLocal && bRemote &&
      bLocalIndexed && bRemoteIndexed && SyncRootUsable() && !SyncPaused()) {
    scope.Done();
  }
  g_bMovesDecided = true;
  return 0;
}
