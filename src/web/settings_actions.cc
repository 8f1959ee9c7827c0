// settings_actions.cc - the user's settings from the page: check_set,
// get_conf, set_conf and the plan of a first synchronisation. See
// settings_actions.h.
#include "settings_actions.h"

#include <json-c/json.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "cgi_support.h"
#include "cir_api.h"
#include "cirrad_api.h"
#include "cirrad_lib.h"
#include "cirrad_log.h"
#include "cirrad_setting.h"
#include "file_io.h"
#include "file_rules.h"
#include "first_run.h"
#include "folder_actions.h"
#include "nas_cgi.h"
#include "nas_platform.h"
#include "path_rules.h"
#include "path_text.h"
#include "raii.h"
#include "user_paths.h"

namespace {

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

}  // namespace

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

int Cgi_Check_Set(const O_CGI_AGENT& /*agent*/, const char* pszUser) {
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

int Cgi_GetConf(const O_CGI_AGENT& /*agent*/, const char* pszUser) {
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
