// login_actions.cc - the drive sign-in and the account: the login
// callback, check_login, begin_login, login_choice, logout, userinfo. See
// login_actions.h.
#include "login_actions.h"

#include <json-c/json.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app_config.h"
#include "cgi_support.h"
#include "cir_api.h"
#include "cirrad_api.h"
#include "cirrad_lib.h"
#include "cirrad_log.h"
#include "cirrad_thread.h"
#include "filetable.h"
#include "login_state.h"
#include "nas_cgi.h"
#include "nas_platform.h"
#include "raii.h"
#include "user_paths.h"

namespace {

const char kClosePage[] =
    "<script language=\"JavaScript\" type=\"text/javascript\">"
    "window.close();</script>";
const char kDonePage[] =
    "<script language='javascript' type='text/javascript'> "
    "window.open('','_parent',''); window.close();</script>";
const char kFailPageFmt[] =
    "<script language=\"JavaScript\" type=\"text/javascript\">"
    "alert(\"Please try again later.\\n%s\");window.close();</script>";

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

// The service's authorisation address for this app, without a state.
int Authorisation_Address(std::string* pUrl) {
  ServiceSettings service;
  int rc = Load_Service_Settings(&service);
  if (rc != 0) return rc;
  *pUrl = service.oauth_url +
          "/authorize?response_type=code&client_id=" + service.client_id;
  return 0;
}

}  // namespace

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

int Cgi_Check_Login(const O_CGI_AGENT& /*agent*/, const char* pszUser) {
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
int Cgi_Begin_Login(const O_CGI_AGENT& agent, const char* pszUser) {
  const char* pszSid = agent.Get_Param("sid");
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

int Cgi_Logout(const O_CGI_AGENT& /*agent*/, const char* pszUser) {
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

int Cgi_UserInfo(const O_CGI_AGENT& /*agent*/, const char* pszUser) {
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
