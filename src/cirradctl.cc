// cirradctl: the control tool. Starts and stops the daemons of all enabled
// users, prints the login address, completes a login with a code, and
// enables, disables and inspects single users, and confirms what a user's
// daemon holds back until the administrator agrees. The exit status is the
// command's result modulo 256; diagnostics go to standard error.
#include <json-c/json.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app_config.h"
#include "cirrad_lib.h"
#include "cirrad_log.h"
#include "cirrad_setting.h"
#include "nas_platform.h"
#include "user_paths.h"

namespace {

void Print_Usage(const char* pszProg) {
  printf("Usage:\n");
  printf("\t%s startall|stopall\n", pszProg);
  printf("\t%s loginurl\n", pszProg);
  printf("\t%s check_enable user\n", pszProg);
  printf("\t%s enable|disable user\n", pszProg);
  printf("\t%s userinfo user\n", pszProg);
  printf("\t%s status user\n", pszProg);
  printf("\t%s confirm user\n", pszProg);
}

int Cmd_Check_Enable(const char* pszUser) {
  bool bEnabled = false;
  int rc = Check_User(pszUser, &bEnabled);
  if (rc != 0) CIR_LOG("Check_User error %d\n", rc);
  printf("%s\n", bEnabled ? "true" : "false");
  return rc;
}

int Cmd_Login_Url() {
  ServiceSettings settings;
  int rc = Load_Service_Settings(&settings);
  if (rc != 0) {
    CIR_LOG("Load service settings error %d\n", rc);
    return rc;
  }
  printf("%s/authorize?response_type=code&client_id=%s\n",
         settings.oauth_url.c_str(), settings.client_id.c_str());
  return 0;
}

int Cmd_Status(const char* pszUser) {
  char* pszStatus = nullptr;
  int rc = GetStatus(pszUser, &pszStatus);
  if (rc != 0) return -1;
  printf("%s\n", pszStatus ? pszStatus : "");
  free(pszStatus);
  return 0;
}

// Prints {"userinfo": ...} with the account answer for the home folder
// (null: no login). The query's result.
int Print_User_Info(const char* pszHome) {
  json_object* pInfo = nullptr;
  int rc = Query_User_Info(pszHome, &pInfo);
  json_object* pOut = Json_Dict_Init();
  json_object_object_add(pOut, "userinfo", pInfo);  // takes pInfo, may be null
  const char* pszText = Json_To_String(pOut);
  printf("%s", pszText ? pszText : "");
  Json_Free(pOut);
  return rc;
}

// Prints the settings JSON of the file at strConf (empty: none; the fresh
// object's values when it cannot be loaded). GetJson's result.
int Print_Conf(const std::string& strConf) {
  Cirrad_Setting setting;
  if (strConf.empty() || setting.Load(strConf.c_str()) != 0) {
    CIR_LOG("Load error\n");
  }
  json_object* pJson = nullptr;
  int rc = setting.GetJson(&pJson);
  if (rc != 0) CIR_LOG("Get Json error\n");
  if (pJson != nullptr) {
    const char* pszText = Json_To_String(pJson);
    printf("%s", pszText ? pszText : "");
    Json_Free(pJson);
  }
  return rc;
}

// The user's token files and settings are read, and the token record
// written, by a child that became the user: a link the user planted in the
// home folder never makes root read or write elsewhere, and every file
// made belongs to the user. Without a home folder nothing of it is touched.
int Cmd_User_Info(const char* pszUser) {
  char* pszHome = nullptr;
  if (Get_Home_By_User(pszUser, &pszHome) != 0) return Print_User_Info(nullptr);
  const std::string strHome = pszHome;
  free(pszHome);
  return Run_As_User(pszUser,
                     [&strHome] { return Print_User_Info(strHome.c_str()); });
}

int Cmd_Print_Conf(const char* pszUser) {
  char* pszHome = nullptr;
  if (Get_Home_By_User(pszUser, &pszHome) != 0) return Print_Conf("");
  const std::string strConf = User_Conf_Path(pszHome, kSettingFileName);
  free(pszHome);
  return Run_As_User(pszUser, [&strConf] { return Print_Conf(strConf); });
}

// One command: its name, how many words it takes with the program's and
// its own (0: any number) and what it runs on them.
struct Command {
  const char* name;
  int words;
  int (*run)(char** argv);
};

// Commands that name one user take exactly three words, "login" four.
const Command kCommands[] = {
    {"check_enable", 3, [](char** a) { return Cmd_Check_Enable(a[2]); }},
    {"enable", 3, [](char** a) { return Add_User(a[2]); }},
    {"disable", 3, [](char** a) { return Remove_User(a[2]); }},
    {"startall", 0,
     [](char**) {
       CIR_LOG("Start Daemon\n");
       return Start_All();
     }},
    {"login", 4, [](char** a) { return Login(a[2], a[3]); }},
    {"loginurl", 0, [](char**) { return Cmd_Login_Url(); }},
    {"status", 3, [](char** a) { return Cmd_Status(a[2]); }},
    {"userinfo", 3, [](char** a) { return Cmd_User_Info(a[2]); }},
    {"stopall", 0,
     [](char**) {
       CIR_LOG("Stop Daemon\n");
       return Stop_All();
     }},
    {"setconf", 3, [](char** a) { return Cmd_Print_Conf(a[2]); }},
    // The administrator's confirmation: the daemon then adopts a folder
    // found in the synchronised folder's place, and carries out a deletion
    // of most files that it held back.
    {"confirm", 3, [](char** a) { return Confirm_Daemon(a[2]); }},
};

int Run(int argc, char** argv) {
  const char* pszProg = argv[0] ? argv[0] : "cirradctl";
  if (argc < 2) {
    Print_Usage(pszProg);
    return -1;
  }
  for (const Command& c : kCommands) {
    if (strcmp(argv[1], c.name) != 0) continue;
    if (c.words != 0 && argc != c.words) {
      Print_Usage(pszProg);
      return -1;
    }
    return c.run(argv);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rc = Run(argc, argv);
  fflush(stdout);
  return static_cast<int>(static_cast<unsigned>(rc) & 0xffu);
}
