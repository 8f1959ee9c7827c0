// cgi_main.cc - the web back end's request dispatch. See cgi_main.h.
#include "cgi_main.h"

#include <cstdio>
#include <cstring>

#include "activity_actions.h"
#include "cgi_support.h"
#include "daemon_actions.h"
#include "folder_actions.h"
#include "login_actions.h"
#include "nas_cgi.h"
#include "settings_actions.h"

namespace {

constexpr const char* kAppName = "cirrad";

// Both table columns are plain bool, so the compiler would not notice a constant put in the wrong
// one. The order is that of CgiAction: method first, then read-only.
constexpr bool kPostOnly = true;
constexpr bool kAnyMethod = false;
constexpr bool kReadOnlyRefused = true;
constexpr bool kReadOnlyTaken = false;

// "login" is not listed because Dispatch takes it earlier; sent together with a "sid" it ends as
// an unknown action, 3202. The search runs from the top, so of two entries with the same name only
// the first would be reached.
const CgiAction kActions[] = {
    {"check_enable", kAnyMethod, kReadOnlyTaken, Cgi_Check_Enable},
    {"enable", kPostOnly, kReadOnlyRefused, Cgi_Enable},
    {"disable", kPostOnly, kReadOnlyRefused, Cgi_Disable},
    {"check_login", kAnyMethod, kReadOnlyTaken, Cgi_Check_Login},
    {"begin_login", kPostOnly, kReadOnlyTaken, Cgi_Begin_Login},
    {"login_choice", kPostOnly, kReadOnlyTaken, Cgi_Login_Choice},
    {"check_set", kAnyMethod, kReadOnlyTaken, Cgi_Check_Set},
    {"logout", kPostOnly, kReadOnlyRefused, Cgi_Logout},
    {"userinfo", kAnyMethod, kReadOnlyTaken, Cgi_UserInfo},
    {"error_list", kAnyMethod, kReadOnlyTaken, Cgi_ErrorList},
    {"status", kAnyMethod, kReadOnlyTaken, Cgi_Status},
    {"list_dir", kAnyMethod, kReadOnlyTaken, Cgi_ListDir},
    {"set_conf", kPostOnly, kReadOnlyTaken, Cgi_SetConf},
    {"get_conf", kAnyMethod, kReadOnlyTaken, Cgi_GetConf},
    {"confirm_delete", kPostOnly, kReadOnlyRefused, Cgi_Confirm_Delete},
    {"pause", kPostOnly, kReadOnlyRefused, Cgi_Pause},
    {"resume", kPostOnly, kReadOnlyRefused, Cgi_Resume},
    {"check_now", kPostOnly, kReadOnlyTaken, Cgi_Check_Now},
    {"admin_overview", kAnyMethod, kReadOnlyTaken, Cgi_Admin_Overview},
    {"list_nas", kAnyMethod, kReadOnlyTaken, Cgi_List_Nas},
    {"first_run_plan", kAnyMethod, kReadOnlyTaken, Cgi_First_Run_Plan},
    {"summary", kAnyMethod, kReadOnlyTaken, Cgi_Summary},
    {"journal", kAnyMethod, kReadOnlyTaken, Cgi_Journal},
    {"conflicts", kAnyMethod, kReadOnlyTaken, Cgi_Conflicts},
    {"left_out", kAnyMethod, kReadOnlyTaken, Cgi_Left_Out},
    {"dismiss_conflict", kPostOnly, kReadOnlyTaken, Cgi_Dismiss_Conflict},
    {"retry_now", kPostOnly, kReadOnlyTaken, Cgi_Retry_Now},
};

// A check that fails writes the one answer and returns 0, so the exit status does not show the
// refusal. Only Cgi_Login and the table's handlers return results of their own.
int Dispatch(O_APP_CGI_AGENT& agent) {
  const char* pszAct = agent.Get_Param("act");
  // Leaves before the content type header is printed and before the origin and session checks, so
  // the header is left to Cgi_Login.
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
  // Has to succeed before agent.m_szUser is used below. As it comes before the look at "act", a
  // request without a live session gets 5000 even for an unknown action.
  if (agent.Revive_Session(0, kAppName) != 0) {
    Put_Fixed_Code(5000);
    return 0;
  }
  if (pszAct == nullptr) {
    Put_Fixed_Code(5301);
    return 0;
  }
  const CgiAction* pAction = Find_Cgi_Action(pszAct);
  if (pAction == nullptr) {
    Put_Fixed_Code(3202);
    return 0;
  }
  if (pAction->bPostOnly && !agent.Is_Post()) {
    Put_Fixed_Code_Msg(5004, "This action needs a POST request.");
    return 0;
  }
  // The order of the two tests matters: Is_FileSystems_ReadOnly writes the 5026 answer itself, so
  // calling it for an action that is allowed would put a second answer in front of the handler's.
  if (pAction->bReadOnlyRefused && Is_FileSystems_ReadOnly()) return 0;
  return pAction->pHandler(agent, agent.m_szUser);
}

}  // namespace

const CgiAction* Cgi_Actions(size_t* pCount) {
  *pCount = sizeof(kActions) / sizeof(kActions[0]);
  return kActions;
}

// The pointer leads into the static table, so it stays valid and is not freed. Case counts:
// "Status" finds nothing.
const CgiAction* Find_Cgi_Action(const char* pszAct) {
  if (pszAct == nullptr) return nullptr;
  for (const CgiAction& action : kActions) {
    if (strcmp(action.pszName, pszAct) == 0) return &action;
  }
  return nullptr;
}

int CgiMain() {
  O_APP_CGI_AGENT agent(0);
  int rc = 0;
  if (agent.Is_Malformed()) {
    // Nothing of a malformed request is believed, not even its session.
    agent.Print_Content_Type_Header();
    rc = Error_Response_of_Get(-22);
  } else {
    rc = Dispatch(agent);
  }
  // The answers go through stdio's buffer; flushing here sends them out however the process ends
  // afterwards.
  fflush(stdout);
  return rc;
}
