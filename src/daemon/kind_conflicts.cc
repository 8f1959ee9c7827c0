// kind_conflicts.cc - see kind_conflicts.h.
#include "kind_conflicts.h"

#include <memory>
#include <string>

#include "change_record.h"
#include "cirrad_log.h"
#include "filetable.h"
#include "status_board.h"

namespace {

int g_iKindConflictSlot = -1;  // control thread only

}  // namespace

int EnsureKindTables() {
  return SendQuery(nullptr,
                   "CREATE TEMP TABLE IF NOT EXISTS KindConflicts(PATH TEXT "
                   "PRIMARY KEY NOT NULL);"
                   "CREATE TEMP TABLE IF NOT EXISTS KindPaths(PATH TEXT "
                   "PRIMARY KEY NOT NULL);");
}

int RecordKindConflict(const char* pszPath) {
  if (pszPath == nullptr) return -22;
  int rc = EnsureKindTables();
  if (rc != 0) return rc;
  CIR_LOG("Kind conflict %s\n", pszPath);
  return SendQuery(
      nullptr, "INSERT OR IGNORE INTO KindConflicts(PATH) VALUES('%q');", pszPath);
}

int CountKindConflicts() {
  if (EnsureKindTables() != 0) return -1;
  // A path leaves the list as soon as it is no longer a file on one side and
  // a folder on the other.
  if (SendQuery(nullptr,
                "DELETE FROM KindConflicts WHERE NOT EXISTS(SELECT 1 FROM "
                "LocalFiles L JOIN RemoteFiles R ON R.PATH=L.PATH WHERE "
                "L.PATH=KindConflicts.PATH AND L.ISFOLDER<>R.ISFOLDER);") != 0) {
    return -1;
  }
  return GetResultNumber("FROM KindConflicts;");
}

int RefreshKindPaths(KindRefresh how) {
  const bool bScoped = how != KindRefresh::kEvery;
  const std::string lScope = bScoped ? InCycleScopeSql("L.PATH") : "1";
  const std::string rScope = bScoped ? InCycleScopeSql("R.PATH") : "1";
  const std::string kScope =
      how == KindRefresh::kScopeChanged ? InCycleScopeSql("PATH") : "1";
  int rc = EnsureKindTables();
  if (rc == 0)
    rc = SendQuery(nullptr, "DELETE FROM KindPaths WHERE %s;", kScope.c_str());
  if (rc == 0) {
    // A kind conflict has a folder on one side (kinds are 0 or 1). Each
    // half walks one table and looks up only its folders on the other side,
    // instead of looking up every file.
    rc = SendQuery(nullptr,
                   "INSERT OR IGNORE INTO KindPaths(PATH) SELECT L.PATH FROM "
                   "LocalFiles L CROSS JOIN RemoteFiles R ON R.PATH=L.PATH "
                   "WHERE %s AND L.ISFOLDER=1 AND R.ISFOLDER<>L.ISFOLDER UNION ALL "
                   "SELECT R.PATH FROM RemoteFiles R CROSS JOIN LocalFiles L ON "
                   "L.PATH=R.PATH WHERE %s AND R.ISFOLDER=1 AND "
                   "L.ISFOLDER<>R.ISFOLDER;",
                   lScope.c_str(), rScope.c_str());
  }
  return rc;
}

void ShowKindConflicts() {
  int n = CountKindConflicts();
  if (n <= 0) {
    if (g_iKindConflictSlot >= 0) g_StatusM.Remove(&g_iKindConflictSlot);
    return;
  }
  TableList* pRaw = nullptr;
  const int rc =
      SendQuery(&pRaw, "SELECT PATH FROM KindConflicts ORDER BY PATH DESC LIMIT 1;");
  TableListPtr row(pRaw);
  if (rc != 0) return;
  const char* path =
      row && row->iCol > 0 && row->ppszColValue[0] ? row->ppszColValue[0] : "/";
  std::string text =
      "A file on one side is a folder on the other: both are kept, not "
      "synchronised. Rename or remove one of them.";
  if (n > 1) text += " (" + std::to_string(n) + " paths)";
  g_StatusM.AddErrorStatus(&g_iKindConflictSlot, GetDisplayFileName(path).c_str(),
                           text.c_str());
}

std::string BelowKindConflictSql(const char* pszPathExpr) {
  return "EXISTS(SELECT 1 FROM KindPaths K WHERE " +
         BelowFolderSql(pszPathExpr, "K.PATH") + ")";
}
