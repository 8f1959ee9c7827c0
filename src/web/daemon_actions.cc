// daemon_actions.cc - the user's daemon from the page: switching it on and
// off, its board, pause and resume, a look for changes now, the deletion
// hold, the failed uploads and the administrator's overview. See
// daemon_actions.h.
#include "daemon_actions.h"

#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "cgi_support.h"
#include "cirrad_lib.h"
#include "cirrad_log.h"
#include "file_io.h"
#include "nas_cgi.h"
#include "nas_platform.h"
#include "path_rules.h"
#include "raii.h"
#include "user_paths.h"

namespace {

constexpr int kDaemonStartGraceMs = 2000;

// Whether the user's daemon runs, allowing one that was started a moment
// ago the time to write its pid file: a page asking right after enabling
// must not take the starting daemon for a dead one (and disable the user).
bool Daemon_Shows_Up(const char* pszUser) {
  for (int i = 0; i < kDaemonStartGraceMs / 100; ++i) {
    if (Is_Daemon_Enabled(pszUser)) return true;
    usleep(100 * 1000);
  }
  return Is_Daemon_Enabled(pszUser);
}

// "paused" (bool) and, for a pause with an end, "paused_until" (seconds
// since the epoch). A pause that cannot be read is left out.
void Add_Pause_Keys(json_object* pJson, const char* pszUser) {
  bool bPaused = false;
  int64_t tUntil = 0;
  if (Read_Pause(pszUser, &bPaused, &tUntil) != 0) return;
  Json_Dict_Add_Bool(pJson, "paused", bPaused);
  if (bPaused && tUntil > 0) Json_Dict_Add_Int64(pJson, "paused_until", tUntil);
}

// Hour of the evening a pause "until tonight" ends (the NAS's local time).
constexpr int kTonightHour = 22;

// The end of a pause the page asks for ("for"): "" until resumed, "hour",
// "tonight" (today at kTonightHour, offered until an hour before). 0 and
// *ptUntil (0 = until resumed); -22.
int Pause_End(const char* pszFor, int64_t* ptUntil) {
  const std::string what = pszFor ? pszFor : "";
  const time_t tNow = time(nullptr);
  *ptUntil = 0;
  if (what.empty()) return 0;
  if (what == "hour") {
    *ptUntil = static_cast<int64_t>(tNow) + 3600;
    return 0;
  }
  if (what != "tonight") return -22;
  struct tm tmEnd;
  if (localtime_r(&tNow, &tmEnd) == nullptr || tmEnd.tm_hour >= kTonightHour - 1)
    return -22;
  tmEnd.tm_hour = kTonightHour;
  tmEnd.tm_min = 0;
  tmEnd.tm_sec = 0;
  tmEnd.tm_isdst = -1;
  const time_t tEnd = mktime(&tmEnd);
  if (tEnd <= tNow) return -22;
  *ptUntil = static_cast<int64_t>(tEnd);
  return 0;
}

// The "last_sync" of the user's daemon summary (query socket), or 0.
int64_t Last_Sync_Of(const char* pszUser) {
  std::string strAnswer;
  if (Query_Daemon(pszUser, "summary", &strAnswer) != 0) return 0;
  JsonPtr summary(Json_From_String(strAnswer.c_str()));
  json_object* pLast = nullptr;
  if (!summary || !json_object_object_get_ex(summary.get(), "last_sync", &pLast) ||
      !json_object_is_type(pLast, json_type_int)) {
    return 0;
  }
  return json_object_get_int64(pLast);
}

}  // namespace

int Cgi_Check_Enable(const O_CGI_AGENT& /*agent*/, const char* pszUser) {
  bool bEnabled = false;
  int rc = Check_User(pszUser, &bEnabled);
  if (rc != 0) return Error_Response_of_Get(rc);
  if (bEnabled && !Daemon_Shows_Up(pszUser)) {
    CIR_LOG("Daemon isn't running\n");
    (void)Remove_User(pszUser);
    bEnabled = false;
  }
  JsonPtr json(Json_Dict_Init());
  Json_Dict_Add_Bool(json.get(), "success", true);
  Json_Dict_Add_Bool(json.get(), "enable", bEnabled);
  Put_Json(json.get());
  return 0;
}

int Cgi_Enable(const O_CGI_AGENT& /*agent*/, const char* pszUser) {
  bool bLogin = false;
  int rc = Check_Login(pszUser, &bLogin);
  if (rc == 0 && !bLogin) rc = -2;
  if (rc == 0) rc = Add_User(pszUser);
  if (rc == 0 && !Is_Daemon_Enabled(pszUser)) rc = Start_Daemon(pszUser);
  if (rc != 0) {
    (void)Remove_User(pszUser);
    return Error_Response_of_Set(rc);
  }
  Put_Success();
  return 0;
}

int Cgi_Disable(const O_CGI_AGENT& /*agent*/, const char* pszUser) {
  int rc = Remove_User(pszUser);
  if (rc != 0) return Error_Response_of_Set(rc);
  rc = Stop_Daemon(pszUser, kStopTimeoutMs);
  if (rc != 0) {
    CIR_LOG("Stop_Daemon error\n");
    Put_Fixed_Code_Msg(5401, "Stop Daemon error.");
    return rc;
  }
  Put_Success();
  return 0;
}

// The paths of the failed-upload log that "userinfo" reports (the daemon
// appends "upload PATH failed" lines), for the page's list: "success" and
// "list" (strings, in the log's order). A missing log is an empty list. Read
// after becoming the user, so the log is read with the user's rights only.
int Cgi_ErrorList(const O_CGI_AGENT& /*agent*/, const char* pszUser) {
  if (!Is_Valid_User_Name(pszUser)) return Error_Response_of_Get(-22);
  int rc = Become_User(pszUser);
  if (rc != 0) {
    CIR_LOG("Get User Home Path Error\n");
    return Error_Response_of_Get(rc);
  }
  std::string strText;
  rc = ReadSmallFile(Failed_Upload_Log_Path(pszUser), &strText);
  if (rc != 0 && rc != -ENOENT) return Error_Response_of_Get(rc);
  const std::string strHead = "upload ";
  const std::string strTail = " failed";
  json_object* pList = Json_List_Init();
  size_t start = 0;
  while (start < strText.size()) {
    size_t end = strText.find('\n', start);
    if (end == std::string::npos) end = strText.size();
    const std::string line = strText.substr(start, end - start);
    start = end + 1;
    if (line.size() > strHead.size() + strTail.size() &&
        line.compare(0, strHead.size(), strHead) == 0 &&
        line.compare(line.size() - strTail.size(), strTail.size(), strTail) == 0) {
      const std::string path =
          line.substr(strHead.size(), line.size() - strHead.size() - strTail.size());
      Json_List_Add_Str(pList, path.c_str());
    }
  }
  JsonPtr json(Json_Dict_Init());
  Json_Dict_Add_Bool(json.get(), "success", true);
  Json_Dict_Add_List(json.get(), "list", pList);
  Put_Json(json.get());
  return 0;
}

int Cgi_Status(const O_CGI_AGENT& /*agent*/, const char* pszUser) {
  bool bLogin = false;
  int rc = Check_Login(pszUser, &bLogin);
  if (rc != 0) return Error_Response_of_Get(rc);
  if (!bLogin) return Error_Response_of_Get(-2);
  if (!Is_Daemon_Enabled(pszUser)) return Error_Response_of_Get(-301);
  char* pszStatus = nullptr;
  rc = GetStatus(pszUser, &pszStatus);
  if (rc != 0) return Error_Response_of_Get(rc);
  JsonPtr json(Json_Dict_Init());
  Json_Dict_Add_Bool(json.get(), "success", true);
  Json_Dict_Add_Str(json.get(), "status", pszStatus ? pszStatus : "");
  // A deletion hold on the board, for the page's button that confirms it.
  int64_t iHeld = 0;
  bool bOnDrive = false;
  if (Find_Deletion_Hold(pszStatus, &iHeld, &bOnDrive)) {
    json_object* pHold = Json_Dict_Init();
    Json_Dict_Add_Int64(pHold, "count", iHeld);
    Json_Dict_Add_Bool(pHold, "on_drive", bOnDrive);
    Json_Dict_Add_Dict(json.get(), "delete_hold", pHold);
  }
  free(pszStatus);
  Add_Pause_Keys(json.get(), pszUser);
  Put_Json(json.get());
  return 0;
}

int Cgi_Pause(const O_CGI_AGENT& agent, const char* pszUser) {
  int64_t tUntil = 0;
  int rc = Pause_End(agent.Get_Param("for"), &tUntil);
  if (rc != 0) return Error_Response_of_Set(rc);
  rc = Set_Pause(pszUser, tUntil);
  if (rc != 0) {
    CIR_LOG("Pause of %s not written (%d)\n", pszUser, rc);
    return Error_Response_of_Set(rc);
  }
  CIR_LOG("%s pauses synchronisation\n", pszUser);
  JsonPtr json(Json_Dict_Init());
  Json_Dict_Add_Bool(json.get(), "success", true);
  Add_Pause_Keys(json.get(), pszUser);
  Put_Json(json.get());
  return 0;
}

int Cgi_Resume(const O_CGI_AGENT& /*agent*/, const char* pszUser) {
  int rc = Clear_Pause(pszUser);
  if (rc != 0) return Error_Response_of_Set(rc);
  CIR_LOG("%s resumes synchronisation\n", pszUser);
  Put_Success();
  return 0;
}

// A look for changes now needs a running daemon to take it.
int Cgi_Check_Now(const O_CGI_AGENT& /*agent*/, const char* pszUser) {
  if (!Is_Daemon_Enabled(pszUser)) return Error_Response_of_Get(-301);
  int rc = Request_Check_Now(pszUser);
  if (rc != 0) return Error_Response_of_Set(rc);
  Put_Success();
  return 0;
}

// Every enabled user's daemon, for an administrator's session: "success"
// and "users", a list of {"user", "running", "signed_in", "status" (the
// board, empty when not running), "failed_uploads", "last_sync" (the end of
// its last complete synchronisation, 0 when unknown)}. Read-only; the boards
// come from the daemons' own sockets.
int Cgi_Admin_Overview(const O_CGI_AGENT& /*agent*/, const char* pszUser) {
  if (!Is_Admin_User(pszUser)) {
    Put_Fixed_Code_Msg(5005, "This needs an administrator's session.");
    return 0;
  }
  std::vector<std::string> users;
  int rc = List_Enabled_Users(&users);
  if (rc != 0) return Error_Response_of_Get(rc);
  json_object* pList = Json_List_Init();
  JsonPtr json(Json_Dict_Init());
  Json_Dict_Add_Bool(json.get(), "success", true);
  Json_Dict_Add_List(json.get(), "users", pList);
  for (const std::string& user : users) {
    const char* pszName = user.c_str();
    bool bLogin = false;
    (void)Check_Login(pszName, &bLogin);
    const bool bRunning = Is_Daemon_Enabled(pszName);
    char* pszStatus = nullptr;
    if (bRunning && GetStatus(pszName, &pszStatus) != 0) pszStatus = nullptr;
    struct stat st;
    const std::string strLog = Failed_Upload_Log_Path(pszName);
    json_object* pUser = Json_Dict_Init();
    Json_Dict_Add_Str(pUser, "user", pszName);
    Json_Dict_Add_Bool(pUser, "running", bRunning);
    Json_Dict_Add_Bool(pUser, "signed_in", bLogin);
    Json_Dict_Add_Str(pUser, "status", pszStatus ? pszStatus : "");
    Json_Dict_Add_Bool(pUser, "failed_uploads",
                       !strLog.empty() && stat(strLog.c_str(), &st) == 0);
    // The end of the last complete synchronisation, from the daemon's
    // summary (0 when unknown: not running, or none since its start).
    Json_Dict_Add_Int64(pUser, "last_sync", bRunning ? Last_Sync_Of(pszName) : 0);
    free(pszStatus);
    Json_List_Add_Dict(pList, pUser);
  }
  Put_Json(json.get());
  return 0;
}

// Confirms the deletion hold the user's board shows right now, of exactly
// the count the page's button named ("count"): a hold that grew or went
// since the page showed it is not confirmed. A changing action: only a
// POST from the page's own origin reaches it (Dispatch).
int Cgi_Confirm_Delete(const O_CGI_AGENT& agent, const char* pszUser) {
  const char* pszCount = agent.Get_Param("count");
  int64_t iCount = 0;
  size_t iDigits = pszCount != nullptr ? strspn(pszCount, "0123456789") : 0;
  if (iDigits == 0 || iDigits > 18 || pszCount[iDigits] != '\0') {
    return Error_Response_of_Set(-22);
  }
  for (size_t i = 0; i < iDigits; ++i) iCount = iCount * 10 + (pszCount[i] - '0');
  char* pszStatus = nullptr;
  int rc = GetStatus(pszUser, &pszStatus);
  std::unique_ptr<char, decltype(&free)> board(pszStatus, &free);
  if (rc != 0) return Error_Response_of_Get(rc);
  int64_t iHeld = -1;
  bool bOnDrive = false;
  if (!Find_Deletion_Hold(board.get(), &iHeld, &bOnDrive) || iHeld != iCount) {
    CIR_LOG("Deletion confirmation of %lld refused: the board shows %lld\n",
            static_cast<long long>(iCount), static_cast<long long>(iHeld));
    Put_Fixed_Code_Msg(
        5401,
        "The deletions are no longer held back as shown: look at the board again.");
    return -116;
  }
  rc = Confirm_Daemon(pszUser, iCount);
  if (rc != 0) return Error_Response_of_Set(rc);
  Put_Success();
  return 0;
}
