// cirrad_cgi: the web back end of the app's page. The web server runs it
// once per request, with root's rights as the NAS runs its own CGIs; it
// acts only for the NAS user of the request's web session, writes one
// answer (a JSON object, or the login callback's small page) and exits with
// the handler's result.
//
// Every step that reads or writes the user's own files either runs in a
// child process that became the user, or after this process became the
// user for good (Become_User), so nothing a user can plant in a home folder
// makes root's rights reach further. The session id is never logged.
//
// Other sites: an action that changes something is taken only as a POST,
// and no action is taken from a request whose Origin (or Referer) is
// another site's (O_CGI_AGENT::Is_Same_Origin). A drive sign-in is started
// by the page ("begin_login"), which makes a one-time state
// (login_state.h); the login callback acts only on a state it can take,
// for the live session the sign-in was started from. A sign-in to another
// drive account than the one the user's tables belong to is kept aside
// until the user answers on the page ("login_choice").
#include <dirent.h>
#include <json-c/json.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "activity_actions.h"
#include "app_config.h"
#include "cgi_support.h"
#include "cir_api.h"
#include "cirrad_api.h"
#include "cirrad_lib.h"
#include "cirrad_log.h"
#include "cirrad_setting.h"
#include "cirrad_thread.h"
#include "file_io.h"
#include "file_rules.h"
#include "first_run.h"
#include "filetable.h"
#include "localfsm.h"
#include "path_rules.h"
#include "path_text.h"
#include "login_state.h"
#include "nas_cgi.h"
#include "nas_platform.h"
#include "raii.h"
#include "user_paths.h"

namespace {

constexpr const char* kAppName = "cirrad";
constexpr int kStopTimeoutMs = 10000;
constexpr int kRestartPauseSec = 5;
constexpr int kDaemonStartGraceMs = 2000;
// Largest "conf" text taken (the settings of one user).
constexpr size_t kMaxConfText = 256 * 1024;

const char kClosePage[] =
    "<script language=\"JavaScript\" type=\"text/javascript\">"
    "window.close();</script>";
const char kDonePage[] =
    "<script language='javascript' type='text/javascript'> "
    "window.open('','_parent',''); window.close();</script>";
const char kFailPageFmt[] =
    "<script language=\"JavaScript\" type=\"text/javascript\">"
    "alert(\"Please try again later.\\n%s\");window.close();</script>";

void Put_Text(const char* pszText) { fputs(pszText, stdout); }

void Put_Fixed_Code(int iCode) {
  printf("{ \"success\": false, \"error_code\": %d }\n", iCode);
}

void Put_Fixed_Code_Msg(int iCode, const char* pszMsg) {
  printf("{ \"success\": false, \"error_code\": %d, \"error_msg\": \"%s\" }\n",
         iCode, pszMsg);
}

void Put_Success() { Put_Text("{ \"success\": true }\n"); }

void Put_Json(json_object* pJson) { Put_Text(Json_To_String(pJson)); }

bool Is_Volume_Read_Only() { return Is_Volume_Readonly(1) > 0; }

// The read-only refusal of the changing actions: true when it answered.
bool Is_FileSystems_ReadOnly() {
  if (!Is_Volume_Read_Only()) return false;
  Put_Fixed_Code_Msg(5026, "System is migrating");
  return true;
}

// The user's home folder as a string; 0 or the lookup's error.
int Home_Of(const char* pszUser, std::string* pHome) {
  char* pszHome = nullptr;
  int rc = Get_Home_By_User(pszUser, &pszHome);
  if (rc != 0) return rc;
  *pHome = pszHome;
  free(pszHome);
  return 0;
}

std::string Setting_File(const std::string& strHome) {
  return User_Conf_Path(strHome, kSettingFileName);
}

// ---------------------------------------------------------------------------
// Login callback

// The session whose digest is pszDigest, with its user; 0 or -5000.
int Find_Login_Session(const char* pszDigest, const std::string& strAddr,
                       std::string* pUser) {
  const std::string strRecords = Login_Records_Path();
  FILE* pf = fopen(strRecords.c_str(), "re");
  if (pf == nullptr) return -errno;
  std::string strSid;
  char szLine[4096];
  bool bSkipRest = false;
  while (strSid.empty() && fgets(szLine, sizeof(szLine), pf) != nullptr) {
    size_t len = strlen(szLine);
    bool bWhole = len > 0 && szLine[len - 1] == '\n';
    if (bSkipRest) {
      bSkipRest = !bWhole;
      continue;
    }
    bSkipRest = !bWhole;
    size_t n = strcspn(szLine, " \t\r\n");
    if (n == 0 || n > kSessionIdMax) continue;
    std::string field(szLine, n);
    char szDigest[64];
    if (Get_MD5(field.c_str(), szDigest) == 0 && strcmp(szDigest, pszDigest) == 0) {
      strSid = field;
    }
  }
  fclose(pf);
  if (strSid.empty()) return -5000;
  O_LOGIN_LOG log;
  if (log.Attach(strRecords.c_str(), 0, 256) != 0 ||
      log.Check_Record(strSid.c_str()) != 0 || log.m_szUser[0] == '\0') {
    return -5000;
  }
  if (strcmp(log.m_szAddr, "-") != 0 && strAddr != log.m_szAddr) return -5000;
  *pUser = log.m_szUser;
  return 0;
}

// The drive account the user's file tables belong to, as the daemon
// recorded it; empty when none is recorded (no tables yet). Read as the user.
int Tables_Account(const char* pszUser, std::string* pId) {
  std::string strHome;
  int rc = Home_Of(pszUser, &strHome);
  if (rc != 0) return rc;
  const std::string strDb = User_Conf_Path(strHome, kTableFileName);
  return Run_As_User_Output(
      pszUser,
      [&strDb](std::string* pText) {
        int r = ReadParameterOfFile(strDb.c_str(), kParamAccountId, pText);
        return r == 1 ? 0 : r;
      },
      pId);
}

// What a person calls the account the tables belong to: the stored sign-in's
// name when it is that account, else the identity without its kind.
std::string Tables_Account_Name(const char* pszUser, const std::string& strId) {
  LoginAccounts accounts;
  if (Read_Login_Accounts(pszUser, &accounts) == 0 &&
      accounts.strAccountId == strId && !accounts.strAccountName.empty()) {
    return accounts.strAccountName;
  }
  size_t colon = strId.find(':');
  return colon == std::string::npos ? strId : strId.substr(colon + 1);
}

// The user takes the sign-in: enabled, as after any sign-in (the daemon is
// started by the page, or by the periodic start).
int Enable_After_Login(const char* pszUser) {
  bool bEnabled = false;
  int rc = Check_User(pszUser, &bEnabled);
  if (rc != 0) return rc;
  return bEnabled ? 0 : Add_User(pszUser);
}

int Do_Login(const O_CGI_AGENT& agent, const char* pszCode) {
  // Nothing is believed, written or asked of the service before the state
  // is one this program handed out for a live session of the same user.
  const char* pszState = agent.Get_Param("state");
  if (!Is_Login_State(pszState)) return -22;
  if (Is_Volume_Read_Only()) return -30;
  std::string strUser, strDigest, strSessionUser;
  int rc = Take_Login_State(pszState, &strUser, &strDigest);
  if (rc != 0) return rc;
  rc = Find_Login_Session(strDigest.c_str(), agent.Remote_Addr(), &strSessionUser);
  if (rc != 0) return rc;
  if (strSessionUser != strUser) return -5000;
  const char* pszUser = strUser.c_str();

  DriveLogin login;
  rc = Exchange_Login_Code(pszCode, &login);
  if (rc != 0) return rc;
  std::string strTables;
  rc = Tables_Account(pszUser, &strTables);
  if (rc != 0) {
    CIR_LOG("Drive account of %s's tables not readable (%d)\n", pszUser, rc);
    return rc;
  }
  if (!strTables.empty() && !login.strAccountId.empty() &&
      strTables != login.strAccountId) {
    // Another account: the daemon goes on with the stored sign-in until the
    // user chose on the page.
    CIR_LOG("Sign-in of %s to another drive account kept until the user decides\n",
            pszUser);
    return Store_Pending_Login(pszUser, login,
                               Tables_Account_Name(pszUser, strTables));
  }
  rc = Store_Login(pszUser, login);
  if (rc != 0) return rc;
  // An older sign-in still waiting for an answer is replaced by this one.
  if (Drop_Pending_Login(pszUser) != 0)
    CIR_LOG("Pending sign-in of %s kept\n", pszUser);
  return Enable_After_Login(pszUser);
}

int Cgi_Login(const O_CGI_AGENT& agent) {
  O_CGI_AGENT::Print_Html_Header();
  const char* pszCode = agent.Get_Param("code");
  if (pszCode == nullptr || pszCode[0] == '\0') {
    Put_Text(kClosePage);
    return 0;
  }
  g_str_errnomsg.clear();
  int rc = Do_Login(agent, pszCode);
  if (rc == 0) {
    Put_Text(kDonePage);
  } else {
    CIR_LOG("Login failed: %d\n", rc);
    std::unique_ptr<char, decltype(&free)> text(
        jsStringEscape(g_str_errnomsg.c_str()), &free);
    printf(kFailPageFmt, text ? text.get() : "");
  }
  return 0;
}

// ---------------------------------------------------------------------------
// JSON actions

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

// Stops the user's daemon and starts it again, so that it reads the new
// settings or sign-in. 0 or the failing step's result (logged).
int Restart_Daemon(const char* pszUser) {
  int rc = Stop_Daemon(pszUser, kStopTimeoutMs);
  if (rc != 0) {
    CIR_LOG("Stop Daemon error\n");
    return rc;
  }
  sleep(kRestartPauseSec);
  rc = Start_Daemon(pszUser);
  if (rc != 0) CIR_LOG("Start Daemon error\n");
  return rc;
}

int Cgi_Check_Enable(const char* pszUser) {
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

int Cgi_Enable(const char* pszUser) {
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

int Cgi_Disable(const char* pszUser) {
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

// The service's authorisation address for this app, without a state.
int Authorisation_Address(std::string* pUrl) {
  ServiceSettings service;
  int rc = Load_Service_Settings(&service);
  if (rc != 0) return rc;
  *pUrl = service.oauth_url +
          "/authorize?response_type=code&client_id=" + service.client_id;
  return 0;
}

int Cgi_Check_Login(const char* pszUser) {
  std::string strHome;
  int rc = Home_Of(pszUser, &strHome);
  bool bLogin = false;
  if (rc == 0) rc = Check_Login(pszUser, &bLogin);
  if (rc != 0) return Error_Response_of_Get(rc);
  // A stored sign-in counts only while the service takes it: one request
  // tells. A refused one (withdrawn, expired) is not signed in, and the
  // page offers to sign in again, which replaces the token only. When the
  // service gives no answer the stored sign-in is believed.
  const char* pszReason = bLogin ? nullptr : "none";
  bool bUnconfirmed = false;
  if (bLogin) {
    // The token files belong to the user: the refresh runs as the user.
    rc = Run_As_User(pszUser, [&strHome] {
      LiveAPI api;
      api.SetHomePath(strHome.c_str());
      return api.RefreshAccessToken(-1) == 0 ? 0 : -ECANCELED;
    });
    if (rc == -ECANCELED) {
      CIR_LOG("GetAccessToken Error\n");
      bLogin = false;
      pszReason = "none";
    } else if (rc != 0) {
      CIR_LOG("Get User Home Path Error\n");
      return Error_Response_of_Get(rc);
    }
  }
  if (bLogin) {
    DriveVerdict verdict = DriveVerdict::Unknown;
    rc = Ask_Drive_Sign_In(pszUser, &verdict);
    if (rc == -2) {
      bLogin = false;
      pszReason = "none";
    } else if (rc != 0) {
      CIR_LOG("Drive sign-in of %s not asked (%d)\n", pszUser, rc);
      bUnconfirmed = true;
    } else if (verdict == DriveVerdict::Refused) {
      CIR_LOG("The drive refuses the sign-in of %s\n", pszUser);
      bLogin = false;
      pszReason = "refused";
    } else if (verdict == DriveVerdict::Unknown) {
      bUnconfirmed = true;
    }
  }
  LoginAccounts accounts;
  if (Read_Login_Accounts(pszUser, &accounts) != 0) accounts = LoginAccounts();
  JsonPtr json(Json_Dict_Init());
  Json_Dict_Add_Bool(json.get(), "success", true);
  Json_Dict_Add_Bool(json.get(), "login", bLogin);
  if (!bLogin) {
    // A sign-in starts with "begin_login", whose address carries its state;
    // this one names the service only.
    std::string strUrl;
    rc = Authorisation_Address(&strUrl);
    if (rc != 0) return Error_Response_of_Get(rc);
    Json_Dict_Add_Str(json.get(), "url", strUrl.c_str());
    Json_Dict_Add_Str(json.get(), "reason", pszReason);
    // A refused sign-in keeps everything of the user's: signing in again
    // goes on where it stopped.
    if (strcmp(pszReason, "none") == 0 &&
        RegisterShareFolder(pszUser, nullptr) != 0) {
      CIR_LOG("Remove %s RegisterShareFolder error.\n", pszUser);
    }
  } else if (!accounts.strAccountName.empty()) {
    Json_Dict_Add_Str(json.get(), "account", accounts.strAccountName.c_str());
  }
  if (accounts.bPending) {
    json_object* pPending = Json_Dict_Init();
    Json_Dict_Add_Str(pPending, "account", accounts.strPendingName.c_str());
    Json_Dict_Add_Str(pPending, "old_account", accounts.strOldName.c_str());
    Json_Dict_Add_Dict(json.get(), "pending", pPending);
  }
  if (bLogin && bUnconfirmed) Json_Dict_Add_Bool(json.get(), "unconfirmed", true);
  Put_Json(json.get());
  return 0;
}

// Starts a sign-in from the page: a one-time state bound to this session,
// and the authorisation address that carries it: "success", "url".
int Cgi_Begin_Login(const char* pszUser, const char* pszSid) {
  char szDigest[64];
  if (Get_MD5(pszSid, szDigest) != 0) return Error_Response_of_Set(-1);
  std::string strUrl;
  int rc = Authorisation_Address(&strUrl);
  if (rc != 0) return Error_Response_of_Set(rc);
  std::string strState;
  rc = Make_Login_State(pszUser, szDigest, &strState);
  if (rc != 0) {
    CIR_LOG("Sign-in state not made (%d)\n", rc);
    return Error_Response_of_Set(rc);
  }
  strUrl += "&state=" + strState;
  JsonPtr json(Json_Dict_Init());
  Json_Dict_Add_Bool(json.get(), "success", true);
  Json_Dict_Add_Str(json.get(), "url", strUrl.c_str());
  Put_Json(json.get());
  return 0;
}

// The user's answer to a sign-in to another drive account ("use": "new"
// takes it, and a running daemon is restarted to merge both sides as at a
// first synchronisation; "old" drops it and keeps the stored sign-in).
int Cgi_Login_Choice(const O_CGI_AGENT& agent, const char* pszUser) {
  const char* pszUse = agent.Get_Param("use");
  const std::string use = pszUse ? pszUse : "";
  if (use == "old") {
    int rc = Drop_Pending_Login(pszUser);
    if (rc != 0) return Error_Response_of_Set(rc);
    CIR_LOG("%s keeps the stored drive sign-in\n", pszUser);
    Put_Success();
    return 0;
  }
  if (use != "new") return Error_Response_of_Set(-22);
  int rc = Use_Pending_Login(pszUser);
  // No sign-in waiting is a request this page did not mean.
  if (rc == -2) return Error_Response_of_Set(-22);
  if (rc != 0) return Error_Response_of_Set(rc);
  CIR_LOG("%s takes the sign-in to another drive account\n", pszUser);
  rc = Enable_After_Login(pszUser);
  if (rc != 0) return Error_Response_of_Set(rc);
  if (Is_Daemon_Enabled(pszUser)) {
    rc = Restart_Daemon(pszUser);
    if (rc != 0) return Error_Response_of_Set(rc);
  }
  Put_Success();
  return 0;
}

// Looks up the user's home folder and becomes the user for the rest of the
// request. 0, or the failing step's result (already logged).
int Enter_User(const char* pszUser, std::string* pstrHome) {
  int rc = Home_Of(pszUser, pstrHome);
  if (rc != 0) {
    CIR_LOG("Get Home Path error\n");
    return rc;
  }
  rc = Become_User(pszUser);
  if (rc != 0) CIR_LOG("Get User Home Path Error\n");
  return rc;
}

int Cgi_Check_Set(const char* pszUser) {
  std::string strHome;
  int rc = Enter_User(pszUser, &strHome);
  if (rc != 0) return Error_Response_of_Set(rc);
  Cirrad_Setting setting;
  bool bSettled =
      setting.Load(Setting_File(strHome).c_str()) == 0 && setting.GetVersion() > 1;
  JsonPtr json(Json_Dict_Init());
  Json_Dict_Add_Bool(json.get(), "success", true);
  Json_Dict_Add_Bool(json.get(), "settle", bSettled);
  Put_Json(json.get());
  Put_Text("\n");
  return 0;
}

int Cgi_Logout(const char* pszUser) {
  int iPid = 0;
  if (Is_Daemon_Enabled(pszUser, &iPid) && iPid > 0) {
    kill(iPid, SIGTERM);
    // The folder is removed below: the daemon has to be gone first, or it
    // writes into the folder while it is being removed.
    if (Stop_Daemon(pszUser, kStopTimeoutMs) != 0) CIR_LOG("Stop Daemon error\n");
  }
  bool bEnabled = false;
  int rc = Check_User(pszUser, &bEnabled);
  if (rc != 0) return Error_Response_of_Set(rc);
  if (bEnabled) {
    rc = Remove_User(pszUser);
    if (rc != 0) return Error_Response_of_Set(rc);
  }
  rc = Logout(pszUser);
  if (rc != 0) return Error_Response_of_Set(rc);
  if (RegisterShareFolder(pszUser, nullptr) != 0) {
    CIR_LOG("Remove %s RegisterShareFolder error.\n", pszUser);
  }
  Put_Success();
  return 0;
}

int Cgi_UserInfo(const char* pszUser) {
  std::string strHome;
  int rc = Enter_User(pszUser, &strHome);
  if (rc != 0) return Error_Response_of_Get(rc);
  curl_global_init(CURL_GLOBAL_ALL);
  Init_Crypto_Locks();
  LiveAPI api;
  api.SetHomePath(strHome.c_str());
  std::string strToken;
  rc = api.GetAccessToken(strToken);
  if (rc != 0) {
    CIR_LOG("GetAccessToken Error\n");
    return Error_Response_of_Get(rc < 0 ? rc : -rc);
  }
  json_object* pInfo = nullptr;
  rc = api.CGI_UserInfo(&pInfo, strHome.c_str());
  if (rc != 0) return Error_Response_of_Get(rc);
  // The page names the folder of the failed-upload log and the file apart.
  const std::string strLog = Failed_Upload_Log_Path(pszUser);
  const std::string strConf = strLog.substr(0, strLog.rfind('/'));
  struct stat st;
  bool bLog = !strLog.empty() && stat(strLog.c_str(), &st) == 0;
  JsonPtr json(Json_Dict_Init());
  Json_Dict_Add_Bool(json.get(), "success", true);
  Json_Dict_Add_Dict(json.get(), "userinfo", pInfo);
  Json_Dict_Add_Bool(json.get(), "log", bLog);
  Json_Dict_Add_Str(json.get(), "path", strConf.c_str());
  Json_Dict_Add_Str(json.get(), "file", kFailedUploadLogName);
  Put_Json(json.get());
  return 0;
}

// The paths of the failed-upload log that "userinfo" reports (the daemon
// appends "upload PATH failed" lines), for the page's list: "success" and
// "list" (strings, in the log's order). A missing log is an empty list. Read
// after becoming the user, so the log is read with the user's rights only.
int Cgi_ErrorList(const char* pszUser) {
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

// "paused" (bool) and, for a pause with an end, "paused_until" (seconds
// since the epoch). A pause that cannot be read is left out.
void Add_Pause_Keys(json_object* pJson, const char* pszUser) {
  bool bPaused = false;
  int64_t tUntil = 0;
  if (Read_Pause(pszUser, &bPaused, &tUntil) != 0) return;
  Json_Dict_Add_Bool(pJson, "paused", bPaused);
  if (bPaused && tUntil > 0) Json_Dict_Add_Int64(pJson, "paused_until", tUntil);
}

int Cgi_Status(const char* pszUser) {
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

// ---------------------------------------------------------------------------
// Pause, resume, look for changes now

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

int Cgi_Resume(const char* pszUser) {
  int rc = Clear_Pause(pszUser);
  if (rc != 0) return Error_Response_of_Set(rc);
  CIR_LOG("%s resumes synchronisation\n", pszUser);
  Put_Success();
  return 0;
}

// A look for changes now needs a running daemon to take it.
int Cgi_Check_Now(const char* pszUser) {
  if (!Is_Daemon_Enabled(pszUser)) return Error_Response_of_Get(-301);
  int rc = Request_Check_Now(pszUser);
  if (rc != 0) return Error_Response_of_Set(rc);
  Put_Success();
  return 0;
}

// ---------------------------------------------------------------------------
// Administrator's overview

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

// Every enabled user's daemon, for an administrator's session: "success"
// and "users", a list of {"user", "running", "signed_in", "status" (the
// board, empty when not running), "failed_uploads", "last_sync" (the end of
// its last complete synchronisation, 0 when unknown)}. Read-only; the boards
// come from the daemons' own sockets.
int Cgi_Admin_Overview(const char* pszUser) {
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

int Cgi_GetConf(const char* pszUser) {
  std::string strHome;
  int rc = Enter_User(pszUser, &strHome);
  if (rc != 0) return Error_Response_of_Set(rc);
  std::unique_ptr<Cirrad_Setting> setting(new Cirrad_Setting());
  if (setting->Load(Setting_File(strHome).c_str()) != 0) {
    CIR_LOG("Load error\n");
    setting.reset(new Cirrad_Setting());
    (void)setting->SetDefault(pszUser, strHome.c_str());
  }
  json_object* pConf = nullptr;
  rc = setting->GetJson(&pConf);
  if (rc != 0) {
    CIR_LOG("Get Json error\n");
    return Error_Response_of_Set(rc);
  }
  JsonPtr json(Json_Dict_Init());
  Json_Dict_Add_Bool(json.get(), "success", true);
  Json_Dict_Add_Dict(json.get(), "conf", pConf);
  Put_Json(json.get());
  return 0;
}

bool Is_Member(json_object* pConf, const char* pszKey, json_type type) {
  json_object* pValue = nullptr;
  return json_object_object_get_ex(pConf, pszKey, &pValue) &&
         json_object_is_type(pValue, type);
}

bool Is_String_List(json_object* pConf, const char* pszKey, bool bPaths) {
  json_object* pList = nullptr;
  if (!json_object_object_get_ex(pConf, pszKey, &pList) ||
      !json_object_is_type(pList, json_type_array)) {
    return false;
  }
  size_t n = json_object_array_length(pList);
  for (size_t i = 0; i < n; ++i) {
    const char* psz = Json_Get_String(json_object_array_get_idx(pList, i));
    if (psz == nullptr || psz[0] == '\0' || strlen(psz) >= 4096 ||
        HasControlByte(psz, strlen(psz)) || (bPaths && !Is_Picker_Path(psz))) {
      return false;
    }
  }
  return true;
}

bool Is_Non_Negative(json_object* pConf, const char* pszKey, int64_t iMax) {
  json_object* pValue = nullptr;
  if (!json_object_object_get_ex(pConf, pszKey, &pValue) ||
      !json_object_is_type(pValue, json_type_int)) {
    return false;
  }
  int64_t v = json_object_get_int64(pValue);
  return v >= 0 && v <= iMax;
}

// The settings the page sends, with the JSON types of the settings file and
// values this program can act on; anything else is refused before a file or
// folder is touched.
bool Is_Conf_Well_Formed(json_object* pConf) {
  if (!json_object_is_type(pConf, json_type_object)) return false;
  json_object* pRoot = nullptr;
  if (!json_object_object_get_ex(pConf, "local_root", &pRoot)) return false;
  const char* pszRoot = Json_Get_String(pRoot);
  if (pszRoot == nullptr || !Is_Picker_Path(pszRoot) || strcmp(pszRoot, "/") == 0) {
    return false;
  }
  if (!Is_Non_Negative(pConf, "size_limit", INT64_MAX) ||
      !Is_Non_Negative(pConf, "upload_limit", INT32_MAX) ||
      !Is_Non_Negative(pConf, "download_limit", INT32_MAX)) {
    return false;
  }
  for (const char* key : {"upload", "download"}) {
    if (!Is_Member(pConf, key, json_type_boolean)) return false;
  }
  for (const char* key : {"delete_local", "delete_remote"}) {
    json_object* pValue = nullptr;
    if (json_object_object_get_ex(pConf, key, &pValue) &&
        !json_object_is_type(pValue, json_type_boolean)) {
      return false;
    }
  }
  if (!Is_String_List(pConf, "filter_extname", false) ||
      !Is_String_List(pConf, "filter_path", true)) {
    return false;
  }
  json_object* pUserDef = nullptr;
  if (json_object_object_get_ex(pConf, "user_def_extname", &pUserDef) &&
      !Is_String_List(pConf, "user_def_extname", false)) {
    return false;
  }
  return true;
}

bool Same_Text(const char* a, const char* b) {
  return strcmp(a ? a : "", b ? b : "") == 0;
}

// Whether the change needs the daemon restarted (bandwidth caps and the
// page's own name list alone do not: the daemon applies new caps itself).
bool Needs_Restart(const Cirrad_Setting& o, const Cirrad_Setting& n) {
  return !Same_Text(o.pszLocalRoot, n.pszLocalRoot) ||
         !Same_Text(o.pszLocalRootPath, n.pszLocalRootPath) ||
         o.bEnableDownload != n.bEnableDownload ||
         o.bEnableUpload != n.bEnableUpload || o.bDeleteLocal != n.bDeleteLocal ||
         o.bDeleteRemote != n.bDeleteRemote ||
         o.iFileSizeLimit != n.iFileSizeLimit ||
         o.listExExtendName != n.listExExtendName || o.listExPath != n.listExPath;
}

int Cgi_SetConf(const O_CGI_AGENT& agent, const char* pszUser) {
  const char* pszConf = agent.Get_Param("conf");
  if (pszConf == nullptr || strlen(pszConf) > kMaxConfText) {
    return Error_Response_of_Set(-22);
  }
  JsonPtr conf(Json_From_String(pszConf));
  if (!conf || !Is_Conf_Well_Formed(conf.get())) return Error_Response_of_Set(-22);
  json_object_object_add(conf.get(), "version",
                         json_object_new_int(kSettingVersion));

  std::string strHome;
  int rc = Home_Of(pszUser, &strHome);
  if (rc != 0) {
    CIR_LOG("Get User Home Path Error\n");
    Put_Fixed_Code(5302);
    return rc;
  }
  const char* pszRoot =
      Json_Get_String(json_object_object_get(conf.get(), "local_root"));
  const std::string strRoot = pszRoot;
  // Everything that can refuse the settings is asked before the folder is
  // made: the settings themselves (read with a folder that exists, since
  // only an existing folder has a physical path) and the share that has to
  // hold the folder.
  {
    json_object* pCopy = nullptr;
    if (json_object_deep_copy(conf.get(), &pCopy, nullptr) != 0) {
      return Error_Response_of_Set(-12);
    }
    JsonPtr copy(pCopy);
    json_object_object_add(copy.get(), "local_root", json_object_new_string("/"));
    Cirrad_Setting trial;
    rc = trial.SetJson(copy.get());
    if (rc != 0) return Error_Response_of_Set(rc);
  }
  char szShare[4096];
  rc = Get_Share_Name_From_Path(0, strRoot.c_str(), sizeof(szShare), szShare);
  if (rc != 0) {
    CIR_LOG("RegisterShareFolder %d\n", rc);
    return Error_Response_of_Set(rc);
  }
  rc = Run_As_User(pszUser, [&strRoot] { return MkdirParents(strRoot, 0775); });
  if (rc != 0) {
    CIR_LOG("Create Local Root %s Error\n", strRoot.c_str());
    Put_Fixed_Code(5025);
    return rc;
  }
  Cirrad_Setting setting;
  rc = setting.SetJson(conf.get());
  if (rc != 0) return Error_Response_of_Set(rc);
  if (Check_Access_Right(pszUser, setting.GetLocalRoot()) != 0) {
    CIR_LOG("Access Local Root %s Error\n", setting.GetLocalRoot());
    Put_Fixed_Code(5025);
    return -13;
  }

  // Old settings: none (or never saved by the page) is the first setup;
  // settings that no longer load whole (their folder is gone) count as
  // changed, so a daemon waiting for that folder is restarted.
  Cirrad_Setting old;
  const int rcOld = old.Load(Setting_File(strHome).c_str());
  const bool bOldLoaded = rcOld == 0;
  const bool bFirst = rcOld == -2 || rcOld == -1;
  bool bRestart = false;
  if (!bFirst && (!bOldLoaded || Needs_Restart(old, setting))) {
    bool bEnabled = false;
    bRestart = Check_User(pszUser, &bEnabled) == 0 && bEnabled;
  }

  rc = RegisterShareFolder(pszUser, setting.pszLocalRoot);
  if (rc != 0) {
    CIR_LOG("RegisterShareFolder %d\n", rc);
    return Error_Response_of_Set(rc);
  }
  rc = SaveConf(&setting, pszUser, strHome.c_str());
  if (rc != 0) {
    CIR_LOG("Save Json error %s\n", strerror(rc < 0 ? -rc : rc));
    if (bOldLoaded) (void)RegisterShareFolder(pszUser, old.pszLocalRoot);
    return Error_Response_of_Set(rc);
  }
  if (bFirst) {
    rc = Add_User(pszUser);
    if (rc != 0) {
      CIR_LOG("Add_User %s ERROR\n", pszUser);
      return Error_Response_of_Set(rc);
    }
    // A daemon already running (on the defaults it wrote itself) has to
    // read the settings just saved.
    rc =
        Is_Daemon_Enabled(pszUser) ? Restart_Daemon(pszUser) : Start_Daemon(pszUser);
    if (rc != 0) {
      CIR_LOG("Start Daemon error\n");
      return Error_Response_of_Set(rc);
    }
  } else if (bRestart) {
    rc = Restart_Daemon(pszUser);
    if (rc != 0) return Error_Response_of_Set(rc);
  }
  Put_Success();
  return 0;
}

int Nas_Folder(const char* pszPath, std::string* pReal);

int Cgi_ListDir(const O_CGI_AGENT& agent, const char* pszUser) {
  const char* pszPath = agent.Get_Param("path");
  if (agent.Get_Param("id") == nullptr || pszPath == nullptr) {
    return Error_Response_of_Get(-22);
  }
  std::string strPath = pszPath;
  if (!strPath.empty() && !Is_Picker_Path(strPath))
    return Error_Response_of_Get(-22);
  std::string strHome;
  int rc = Enter_User(pszUser, &strHome);
  if (rc != 0) return Error_Response_of_Get(rc);

  // "root" (optional): the NAS folder the user is choosing, listed instead
  // of the saved one (before the first save there is none).
  std::string strChosen;
  const char* pszChosen = agent.Get_Param("root");
  if (pszChosen != nullptr && pszChosen[0] != '\0' &&
      Nas_Folder(pszChosen, &strChosen) != 0) {
    // A folder that is not made yet has no subfolders to show.
    strChosen.clear();
    pszChosen = nullptr;
  }
  std::unique_ptr<Cirrad_Setting> setting(new Cirrad_Setting());
  std::unique_ptr<LocalFSM> local;
  if (!strChosen.empty()) local.reset(new LocalFSM(strChosen.c_str()));
  if (setting->Load(Setting_File(strHome).c_str()) != 0) {
    // No usable settings: nothing is excluded and only the drive is listed.
    setting.reset(new Cirrad_Setting());
    (void)setting->SetDefault(pszUser, strHome.c_str());
  } else {
    // Only a synchronised folder that exists is listed; listing never
    // creates it.
    struct stat st;
    const char* pszRoot = setting->GetLocalRoot();
    if (pszChosen == nullptr && pszRoot != nullptr && stat(pszRoot, &st) == 0 &&
        S_ISDIR(st.st_mode)) {
      local.reset(new LocalFSM(pszRoot));
    }
  }
  curl_global_init(CURL_GLOBAL_ALL);
  Init_Crypto_Locks();
  LiveAPI api;
  api.SetHomePath(strHome.c_str());
  std::string strTimeMap = User_Conf_Path(strHome, kTimeMapName);
  CirApiFSM remote(&api, strTimeMap.c_str());

  JsonPtr json(Json_Dict_Init());
  Json_Dict_Add_Bool(json.get(), "success", true);
  json_object* pChildren = Json_List_Init();
  Json_Dict_Add_List(json.get(), "children", pChildren);
  if (!strPath.empty()) {
    (void)Get_Json_Children(setting.get(), &remote, local.get(), pChildren, strPath);
  } else {
    json_object* pRoot = Json_Dict_Init();
    Json_Dict_Add_Str(pRoot, "text", "Cirrad");
    Json_Dict_Add_Str(pRoot, "id", "/");
    Json_Dict_Add_Str(pRoot, "path", "/");
    Json_Dict_Add_Bool(pRoot, "checked", true);
    if (!setting->listExPath.empty()) {
      Json_Dict_Add_Str(pRoot, "cls", "x-tree-checked-down");
      json_object* pList = Json_List_Init();
      (void)Get_Json_Children(setting.get(), &remote, local.get(), pList, "/");
      Json_Dict_Add_List(pRoot, "children", pList);
    }
    Json_List_Add_Dict(pChildren, pRoot);
  }
  Put_Json(json.get());
  return 0;
}

// ---------------------------------------------------------------------------
// First run: the NAS folder chooser and the plan of the first synchronisation

// The real path of a NAS folder the user named, when it is a folder that
// lies in a share (links resolved first, so none leads out). 0; -22.
int Nas_Folder(const char* pszPath, std::string* pReal) {
  if (pszPath == nullptr || !Is_Picker_Path(pszPath) || strcmp(pszPath, "/") == 0) {
    return -22;
  }
  char* pszPhy = nullptr;
  if (Get_Phy_Path(pszPath, &pszPhy) != 0) return -22;
  std::string real = pszPhy;
  free(pszPhy);
  char szShare[4096];
  struct stat st;
  if (Get_Share_Name_From_Path(0, real.c_str(), sizeof(szShare), szShare) != 0 ||
      stat(real.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return -22;
  }
  *pReal = real;
  return 0;
}

// Folders of the NAS for the synchronised folder's chooser, read as the
// user: "path" empty gives the shares the user may open, else the
// subfolders of that folder (which must lie in a share). Names beginning
// with "." or "@" (the NAS's own folders) are not offered. "success",
// "folders": [{"name", "path"}] sorted by name.
int Cgi_List_Nas(const O_CGI_AGENT& agent, const char* pszUser) {
  const char* pszPath = agent.Get_Param("path");
  std::string strHome;
  int rc = Enter_User(pszUser, &strHome);
  if (rc != 0) return Error_Response_of_Get(rc);
  std::set<std::pair<std::string, std::string>> folders;
  if (pszPath == nullptr || pszPath[0] == '\0') {
    std::vector<SHARE_INFO> shares;
    rc = Get_Share_List(&shares);
    if (rc != 0) return Error_Response_of_Get(rc);
    for (const SHARE_INFO& share : shares) {
      if (access(share.path.c_str(), R_OK | X_OK) == 0) {
        folders.insert({share.name, share.path});
      }
    }
  } else {
    std::string real;
    if (Nas_Folder(pszPath, &real) != 0) return Error_Response_of_Get(-22);
    DIR* d = opendir(real.c_str());
    if (d == nullptr) return Error_Response_of_Get(-errno);
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' || e->d_name[0] == '@') continue;
      const std::string child = real + "/" + e->d_name;
      struct stat st;
      if (lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
          !HasControlByte(e->d_name, strlen(e->d_name))) {
        folders.insert({e->d_name, child});
      }
    }
    closedir(d);
  }
  json_object* pList = Json_List_Init();
  JsonPtr json(Json_Dict_Init());
  Json_Dict_Add_Bool(json.get(), "success", true);
  Json_Dict_Add_List(json.get(), "folders", pList);
  for (const auto& f : folders) {
    json_object* pItem = Json_Dict_Init();
    Json_Dict_Add_Str(pItem, "name", f.first.c_str());
    Json_Dict_Add_Str(pItem, "path", f.second.c_str());
    Json_List_Add_Dict(pList, pItem);
  }
  Put_Json(json.get());
  return 0;
}

// What the first synchronisation of the settings in "conf" (as set_conf
// takes them) would do, counted as the user before anything starts:
// "success", "upload" and "download" ({"files", "bytes"}), "both" (files
// on both sides, compared), "complete" (false when a side was cut at
// "limit" entries: the figures are then lower bounds).
int Cgi_First_Run_Plan(const O_CGI_AGENT& agent, const char* pszUser) {
  const char* pszConf = agent.Get_Param("conf");
  if (pszConf == nullptr || strlen(pszConf) > kMaxConfText)
    return Error_Response_of_Get(-22);
  JsonPtr conf(Json_From_String(pszConf));
  if (!conf || !Is_Conf_Well_Formed(conf.get())) return Error_Response_of_Get(-22);
  std::string strHome;
  int rc = Enter_User(pszUser, &strHome);
  if (rc != 0) return Error_Response_of_Get(rc);
  std::set<std::string> excluded;
  json_object* pList = json_object_object_get(conf.get(), "filter_path");
  for (size_t i = 0; i < json_object_array_length(pList); ++i) {
    excluded.insert(Json_Get_String(json_object_array_get_idx(pList, i)));
  }
  // A folder not made yet has nothing to upload.
  std::string strRoot;
  const char* pszRoot =
      Json_Get_String(json_object_object_get(conf.get(), "local_root"));
  if (Nas_Folder(pszRoot, &strRoot) != 0) strRoot = "/nonexistent";
  curl_global_init(CURL_GLOBAL_ALL);
  LiveAPI api;
  api.SetHomePath(strHome.c_str());
  const std::string strTimeMap = User_Conf_Path(strHome, kTimeMapName);
  CirApiFSM remote(&api, strTimeMap.c_str());
  FirstRunPlan plan;
  rc = Count_First_Run(strRoot, &remote, excluded, &plan);
  if (rc != 0) return Error_Response_of_Get(rc);
  auto side = [](const FilePlanSide& s) {
    json_object* p = Json_Dict_Init();
    Json_Dict_Add_Int64(p, "files", s.iFiles);
    Json_Dict_Add_Int64(p, "bytes", s.iBytes);
    return p;
  };
  JsonPtr json(Json_Dict_Init());
  Json_Dict_Add_Bool(json.get(), "success", true);
  Json_Dict_Add_Dict(json.get(), "upload", side(plan.up));
  Json_Dict_Add_Dict(json.get(), "download", side(plan.down));
  Json_Dict_Add_Int64(json.get(), "both", plan.iBoth);
  Json_Dict_Add_Bool(json.get(), "complete", plan.bComplete);
  Json_Dict_Add_Int(json.get(), "limit", kPlanItemLimit);
  Put_Json(json.get());
  return 0;
}

// Actions that change something: taken only as a POST.
bool Is_Changing_Action(const std::string& act) {
  static const std::set<std::string> kChanging = {
      "enable",           "disable",  "logout", "set_conf",  "begin_login",
      "login_choice",     "pause",    "resume", "check_now", "confirm_delete",
      "dismiss_conflict", "retry_now"};
  return kChanging.count(act) != 0;
}

int Dispatch(O_APP_CGI_AGENT& agent) {
  const char* pszAct = agent.Get_Param("act");
  if (agent.Get_Param("sid") == nullptr && pszAct != nullptr &&
      strcmp(pszAct, "login") == 0) {
    return Cgi_Login(agent);
  }
  agent.Print_Content_Type_Header();
  // Another site's page may send the user's browser here, never with the
  // user's session.
  if (!agent.Is_Same_Origin()) {
    Put_Fixed_Code_Msg(5003, "Request from another site refused.");
    return 0;
  }
  if (agent.Revive_Session(0, kAppName) != 0) {
    Put_Fixed_Code(5000);
    return 0;
  }
  const char* pszUser = agent.m_szUser;
  if (pszAct == nullptr) {
    Put_Fixed_Code(5301);
    return 0;
  }
  const std::string act = pszAct;
  if (Is_Changing_Action(act) && !agent.Is_Post()) {
    Put_Fixed_Code_Msg(5004, "This action needs a POST request.");
    return 0;
  }
  if (act == "check_enable") return Cgi_Check_Enable(pszUser);
  if (act == "enable") return Is_FileSystems_ReadOnly() ? 0 : Cgi_Enable(pszUser);
  if (act == "disable") return Is_FileSystems_ReadOnly() ? 0 : Cgi_Disable(pszUser);
  if (act == "check_login") return Cgi_Check_Login(pszUser);
  if (act == "begin_login") return Cgi_Begin_Login(pszUser, agent.Get_Param("sid"));
  if (act == "login_choice") return Cgi_Login_Choice(agent, pszUser);
  if (act == "check_set") return Cgi_Check_Set(pszUser);
  if (act == "logout") return Is_FileSystems_ReadOnly() ? 0 : Cgi_Logout(pszUser);
  if (act == "userinfo") return Cgi_UserInfo(pszUser);
  if (act == "error_list") return Cgi_ErrorList(pszUser);
  if (act == "status") return Cgi_Status(pszUser);
  if (act == "list_dir") return Cgi_ListDir(agent, pszUser);
  if (act == "set_conf") return Cgi_SetConf(agent, pszUser);
  if (act == "get_conf") return Cgi_GetConf(pszUser);
  if (act == "confirm_delete") {
    return Is_FileSystems_ReadOnly() ? 0 : Cgi_Confirm_Delete(agent, pszUser);
  }
  if (act == "pause")
    return Is_FileSystems_ReadOnly() ? 0 : Cgi_Pause(agent, pszUser);
  if (act == "resume") return Is_FileSystems_ReadOnly() ? 0 : Cgi_Resume(pszUser);
  if (act == "check_now") return Cgi_Check_Now(pszUser);
  if (act == "admin_overview") return Cgi_Admin_Overview(pszUser);
  if (act == "list_nas") return Cgi_List_Nas(agent, pszUser);
  if (act == "first_run_plan") return Cgi_First_Run_Plan(agent, pszUser);
  if (act == "summary") return Cgi_Summary(pszUser);
  if (act == "journal") return Cgi_Journal(agent, pszUser);
  if (act == "conflicts") return Cgi_Conflicts(pszUser);
  if (act == "left_out") return Cgi_Left_Out(pszUser);
  if (act == "dismiss_conflict") return Cgi_Dismiss_Conflict(agent, pszUser);
  if (act == "retry_now") return Cgi_Retry_Now(pszUser);
  Put_Fixed_Code(3202);
  return 0;
}

}  // namespace

int main() {
  O_APP_CGI_AGENT agent(0);
  int rc = 0;
  if (agent.Is_Malformed()) {
    // Nothing of a malformed request is believed, not even its session.
    agent.Print_Content_Type_Header();
    rc = Error_Response_of_Get(-22);
  } else {
    rc = Dispatch(agent);
  }
  fflush(stdout);
  return rc;
}
