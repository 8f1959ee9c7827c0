// left_out.cc - the table of items an index left out on purpose, the
// conditions that keep the passes away from them, and their board rows.
#include "left_out.h"

#include <memory>
#include <string>
#include <vector>

#include "cirrad_thread.h"
#include "file_rules.h"
#include "filetable.h"
#include "journal.h"
#include "status_board.h"

namespace {

// "Below" is the range test of BelowFolderSql (filetable.h). The path itself
// is found through the key; only folders can be above it, so a folder of
// many left-out files costs nothing per row.
std::string AtOrAbove(const std::string& x) {
  return "(EXISTS(SELECT 1 FROM LeftOut O WHERE O.PATH=" + x +
         ") OR "
         "EXISTS(SELECT 1 FROM LeftOut O WHERE O.ISFOLDER=1 AND " +
         BelowFolderSql(x.c_str(), "O.PATH") + "))";
}

std::string Below(const std::string& x) {
  return "EXISTS(SELECT 1 FROM LeftOut O WHERE " +
         BelowFolderSql("O.PATH", x.c_str()) + ")";
}

// False only when the table is known to be empty.
bool MayHoldRecords() {
  return GetResultNumber("FROM (SELECT 1 FROM LeftOut LIMIT 1);") != 0;
}

}  // namespace

int RecordLeftOut(LeftOutSide side, const char* pszPath, const char* pszParent,
                  bool bFolder, int64_t iSize, LeftOutReason reason) {
  if (pszPath == nullptr || pszParent == nullptr) return -22;
  JournalLeftOut(side, pszPath, reason);
  return SendQuery(nullptr,
                   "INSERT OR REPLACE INTO LeftOut(PATH,SIDE,PARENT,ISFOLDER,"
                   "SIZE,REASON) VALUES('%q',%d,'%q',%d,%lld,%d);",
                   pszPath, static_cast<int>(side), pszParent, bFolder ? 1 : 0,
                   static_cast<long long>(iSize), static_cast<int>(reason));
}

int ForgetLeftOut(LeftOutSide side, const char* pszPath, bool bBelowToo) {
  if (pszPath == nullptr) return -22;
  Lock guard(FileTableLock());
  int had = GetResultNumber("FROM LeftOut WHERE PATH='%q' AND SIDE=%d;", pszPath,
                            static_cast<int>(side));
  if (had < 0) return -1;
  int rc = SendQuery(nullptr, "DELETE FROM LeftOut WHERE PATH='%q' AND SIDE=%d;",
                     pszPath, static_cast<int>(side));
  if (rc == 0 && bBelowToo) {
    rc = SendQuery(nullptr, "DELETE FROM LeftOut WHERE SIDE=%d AND %s;",
                   static_cast<int>(side), BelowPathSql("PATH", pszPath).c_str());
  }
  return rc != 0 ? rc : had;
}

int ForgetLeftOutIn(LeftOutSide side, const char* pszParent) {
  if (pszParent == nullptr) return -22;
  return SendQuery(nullptr, "DELETE FROM LeftOut WHERE PARENT='%q' AND SIDE=%d;",
                   pszParent, static_cast<int>(side));
}

int ForgetLeftOutSide(LeftOutSide side) {
  return SendQuery(nullptr, "DELETE FROM LeftOut WHERE SIDE=%d;",
                   static_cast<int>(side));
}

std::string LeftOutAtOrAboveSql(const char* pszPathExpr) {
  if (!MayHoldRecords()) return "0";
  return AtOrAbove(pszPathExpr);
}

std::string LeftOutBelowSql(const char* pszPathExpr) {
  if (!MayHoldRecords()) return "0";
  return Below(pszPathExpr);
}

std::vector<std::string> LeftOutPaths(LeftOutReason reason, int iMax, int* piTotal) {
  std::vector<std::string> out;
  int total = GetResultNumber(
      "FROM (SELECT DISTINCT PATH FROM LeftOut WHERE "
      "REASON=%d);",
      static_cast<int>(reason));
  if (piTotal != nullptr) *piTotal = total;
  if (total <= 0 || iMax <= 0) return out;
  TableList* pRaw = nullptr;
  // Descending here: the result list runs backwards (ascending paths).
  int rc = SendQuery(&pRaw,
                     "SELECT PATH FROM (SELECT DISTINCT PATH FROM LeftOut "
                     "WHERE REASON=%d ORDER BY PATH LIMIT %d) ORDER BY PATH "
                     "DESC;",
                     static_cast<int>(reason), iMax);
  TableListPtr rows(pRaw);
  if (rc != 0) return out;
  for (TableList* p = rows.get(); p != nullptr; p = p->pNext) {
    if (p->iCol > 0 && p->ppszColValue[0] != nullptr) {
      out.push_back(p->ppszColValue[0]);
    }
  }
  return out;
}

// ---- board rows ----

namespace {

// Board slots of the rows below. Control thread only.
int g_iTooLargeSlot = -1;
int g_iUnusableSlot = -1;
int g_iUnreadableSlot = -1;
int g_iLinkSlot = -1;
int g_iAppFolderSlot = -1;

// Shows (or removes) one error row for the left-out items of a reason: the
// first path as the row's name, and up to a few of them in its text.
void ShowLeftOutRow(int* piSlot, LeftOutReason reason, const char* pszText) {
  int total = 0;
  const std::vector<std::string> paths = LeftOutPaths(reason, 3, &total);
  if (total <= 0 || paths.empty()) {
    if (*piSlot >= 0) g_StatusM.Remove(piSlot);
    return;
  }
  std::string text = pszText;
  text += " (" + std::to_string(total) + (total == 1 ? " item: " : " items: ");
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) text += ", ";
    text += EscapeControlBytes(paths[i]);
  }
  if (static_cast<size_t>(total) > paths.size()) text += ", ...";
  text += ")";
  g_StatusM.AddErrorStatus(
      piSlot, GetDisplayFileName(EscapeControlBytes(paths[0]).c_str()).c_str(),
      text.c_str());
}

}  // namespace

void ShowLeftOut() {
  ShowLeftOutRow(&g_iTooLargeSlot, kLeftOutTooLarge,
                 "Too large to synchronise (over 10 GiB): left alone on both "
                 "sides.");
  ShowLeftOutRow(&g_iUnusableSlot, kLeftOutUnusable,
                 "Drive name that cannot be used here: skipped and left alone "
                 "on both sides. Rename it on the drive.");
  ShowLeftOutRow(&g_iUnreadableSlot, kLeftOutUnreadable,
                 "Cannot be read here (no permission): left alone on both "
                 "sides until it can be read.");
  ShowLeftOutRow(&g_iLinkSlot, kLeftOutLink,
                 "Link not followed (it leads to a folder, or out of the "
                 "synchronised folder): left alone on both sides.");
  ShowLeftOutRow(&g_iAppFolderSlot, kLeftOutAppFolder,
                 "The app's own folder (settings, login, file list, staged "
                 "downloads): never synchronised, left alone on both sides.");
}
