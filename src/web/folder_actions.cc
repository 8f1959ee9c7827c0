// folder_actions.cc - folders for the page's pickers: list_dir (the tree of
// the drive and the synchronised folder) and list_nas (the NAS folder
// chooser). See folder_actions.h.
#include "folder_actions.h"

#include <dirent.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cgi_support.h"
#include "cir_api.h"
#include "cirrad_api.h"
#include "cirrad_lib.h"
#include "cirrad_setting.h"
#include "cirrad_thread.h"
#include "localfsm.h"
#include "nas_cgi.h"
#include "nas_platform.h"
#include "path_rules.h"
#include "path_text.h"
#include "raii.h"
#include "user_paths.h"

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
