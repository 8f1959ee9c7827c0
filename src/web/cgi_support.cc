// The answers and user helpers of the web back end's actions, escaping,
// session digest and the folder picker's tree. See cgi_support.h.
#include "cgi_support.h"

#include <json-c/json.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "cir_api.h"
#include "cirrad_lib.h"
#include "cirrad_log.h"
#include "cirrad_setting.h"
#include "hex_text.h"
#include "localfsm.h"
#include "nas_platform.h"
#include "path_rules.h"
#include "raii.h"
#include "user_paths.h"

namespace {

// Pause between the stop and the start of a restart, seconds.
constexpr int kRestartPauseSec = 5;

// Pause before each thread a level starts: the only pacing of the listing
// threads.
constexpr int kThreadStartPauseMs = 100;
constexpr const char* kClsCheckedDown = "x-tree-checked-down";

// The set sorts the paths and merges those that are equal in the picker's form. A null pSetting
// gives an empty list, so the tree then shows every folder as checked.
std::vector<std::string> Excluded_Folders(const Cirrad_Setting* pSetting) {
  std::set<std::string> out;
  if (pSetting != nullptr) {
    for (const std::string& e : pSetting->listExPath) {
      out.insert(Excluded_Path_Picker_Form(e));
    }
  }
  return std::vector<std::string>(out.begin(), out.end());
}

void Put_Error(FILE* pf, int iCode, const char* pszMsg) {
  JsonPtr json(Json_Dict_Init());
  Json_Dict_Add_Bool(json.get(), "success", false);
  Json_Dict_Add_Int(json.get(), "error_code", iCode);
  Json_Dict_Add_Str(json.get(), "error_msg", pszMsg);
  fputs(Json_To_String(json.get()), pf);
}

void Put_Default_Error(FILE* pf, int iCode, int iResult) {
  char szMsg[1024];
  // Expects a negated errno: -13 gives "Permission denied (-13)."
  snprintf(szMsg, sizeof(szMsg), "%s (%d).", strerror(-iResult), iResult);
  Put_Error(pf, iCode, szMsg);
}

constexpr const char* kNotLoggedIn =
    "Authentication file is not found. User is not login!";

}  // namespace

void Put_Text(const char* pszText) { fputs(pszText, stdout); }

void Put_Fixed_Code(int iCode) {
  printf("{ \"success\": false, \"error_code\": %d }\n", iCode);
}

// pszMsg is put between the quotes as it is, so it must not hold a quote, a backslash or a control
// character. Text that is not a fixed literal belongs in a JSON object written with Put_Json.
void Put_Fixed_Code_Msg(int iCode, const char* pszMsg) {
  printf("{ \"success\": false, \"error_code\": %d, \"error_msg\": \"%s\" }\n",
         iCode, pszMsg);
}

void Put_Success() { Put_Text("{ \"success\": true }\n"); }

void Put_Json(json_object* pJson) { Put_Text(Json_To_String(pJson)); }

// Only a positive result counts as read-only; zero and negative results let the action go on.
bool Is_Volume_Read_Only() { return Is_Volume_Readonly(1) > 0; }

// True also means that the answer has been written, so the caller must return without writing
// another.
bool Is_FileSystems_ReadOnly() {
  if (!Is_Volume_Read_Only()) return false;
  Put_Fixed_Code_Msg(5026, "System is migrating");
  return true;
}

// Copies the malloc'ed path and frees it here, so callers have nothing to release. On failure
// *pHome is left as it was.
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

// The switch is for good, so whatever needs the caller's former rights has to be done before this
// call. When only the switch fails, *pstrHome is already filled; the result, not the path, tells
// whether the process is now the user.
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

// A failed stop ends the restart, so no start is tried while the old daemon may still be there. If
// the start fails, the daemon stays stopped. The caller is held up for the stop and the whole
// pause.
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

// Returns iResult unchanged, so a handler can end with this call. -2 is also -ENOENT: a caller
// whose missing file does not mean a missing sign-in has to translate it first. A number without a
// case keeps its value in the message, as in 5006 "Invalid argument (-22)."
int Error_Response_of_Get(int iResult, FILE* pf) {
  switch (iResult) {
    case -301:
      Put_Error(pf, 3201, "Deamon isn't running, please enable cirrad.");
      break;
    case -152:
      Put_Error(pf, 5042, "Server response error data.");
      break;
    case -126:
    case -2:
      Put_Error(pf, 5028, kNotLoggedIn);
      break;
    case -37:
      Put_Error(pf, 5022, "Can't lock the configuration file.");
      break;
    case -12:
      Put_Error(pf, 5402, "Out-of-memory!");
      break;
    default:
      Put_Default_Error(pf, 5006, iResult);
  }
  return iResult;
}

// The counterpart for actions that change something: it also returns iResult as it came, but a
// number without a case becomes 5401.
int Error_Response_of_Set(int iResult, FILE* pf) {
  switch (iResult) {
    case -129:
      Put_Error(pf, 5501, strerror(129));
      break;
    case -126:
    case -2:
      Put_Error(pf, 5028, kNotLoggedIn);
      break;
    case -37:
      Put_Error(pf, 5022, "Can't lock the configuration file.");
      break;
    case -12:
      Put_Error(pf, 5402, "Out-of-memory!");
      break;
    default:
      Put_Default_Error(pf, 5401, iResult);
  }
  return iResult;
}

// The result is for a double-quoted JavaScript string and is freed by the caller; null gives null.
// '<' is written as \x3c so that a "</script>" in the text cannot end the script element. JSON has
// no \x escape, so this does not serve for JSON text.
char* jsStringEscape(const char* pszText) {
  if (pszText == nullptr) return nullptr;
  std::string out;
  for (const char* p = pszText; *p; ++p) {
    switch (*p) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '<':
        out += "\\x3c";
        break;
      default:
        out += *p;
    }
  }
  return strdup(out.c_str());
}

// The 32 hex digits and the terminating zero fit the 64 bytes. An empty digest leaves an empty
// string in pszOut and gives -1.
int Get_MD5(const char* pszText, char pszOut[64]) {
  if (pszText == nullptr || pszOut == nullptr) return -22;
  const std::string strHex = Md5HexOfText(pszText);
  snprintf(pszOut, 64, "%s", strHex.c_str());
  return strHex.empty() ? -1 : 0;
}

// The picker joins its root "/" and a name with another slash, giving "//photos"; this drops one
// slash to give "/photos". "/" and "/photos" stay as they are.
std::string Picker_To_Fs_Path(const std::string& strPath) {
  if (strPath.size() > 2 && strPath[0] == '/' && strPath[1] == '/') {
    return strPath.substr(1);
  }
  return strPath;
}

// Merges the names from the excluded folders, the remote listing and the local one, then builds
// one node for each. An excluded folder therefore still shows when neither listing has it. pRemote
// and pLocal may each be null. They and pSetting are shared by the threads of all levels, so List
// can be called on one object from several threads at once. A listing that fails is not reported:
// the result is 0 with the names found.
int Get_Json_Children(const Cirrad_Setting* pSetting, CirApiFSM* pRemote,
                      LocalFSM* pLocal, json_object* pOut,
                      const std::string& strPath) {
  const std::vector<std::string> excluded = Excluded_Folders(pSetting);
  std::set<std::string> names;
  // Child lists of the levels on the way to deeper excluded folders, each
  // filled by a thread of its own; one thread per child however many
  // excluded folders lie below it.
  std::map<std::string, JsonPtr> mapChildren;
  // Declared after mapChildren so that it is destroyed first: a future from std::async waits for
  // its thread, so even when an exception leaves this function no list is released while a thread
  // fills it.
  std::vector<std::future<int>> threads;

  for (const std::string& f : excluded) {
    if (!Lies_Strictly_Inside(f, strPath)) continue;
    // Takes the next path part below strPath. With strPath "//photos" and f "//photos/2020/may",
    // rest is "2020/may/" and name is "2020".
    std::string rest = (f + "/").substr(strPath.size() + 1);
    std::string name = rest.substr(0, rest.find('/'));
    if (name.empty()) continue;
    names.insert(name);
    CIR_LOG("insert %s\n", name.c_str());
    std::string child = strPath + "/" + name;
    // A child shorter than f lies on the way to it and needs its own level: "//photos/2020" (13)
    // against "//photos/2020/may" (17). At equal length the child is the excluded folder itself,
    // and the recursion stops.
    if (child.size() < f.size() && mapChildren.count(name) == 0) {
      JsonPtr list(json_object_new_array());
      // Moving the JsonPtr into the map does not move the object, so pList stays valid for the
      // thread, the only one to fill this list.
      json_object* pList = list.get();
      mapChildren[name] = std::move(list);
      std::this_thread::sleep_for(std::chrono::milliseconds(kThreadStartPauseMs));
      threads.push_back(std::async(std::launch::async, Get_Json_Children, pSetting,
                                   pRemote, pLocal, pList, child));
    }
  }

  const std::string strFsPath = Picker_To_Fs_Path(strPath);
  if (pRemote != nullptr) {
    std::unique_ptr<CirApiFileList> list(pRemote->List(strFsPath.c_str()));
    while (list && list->HasNext()) {
      CirApiFile* pItem = list->GetFileInfo();
      if (pItem != nullptr && pItem->isFolder()) names.insert(pItem->getName());
      // An error while advancing ends the listing but keeps the names read so far.
      if (list->Next() != 0) break;
    }
  }
  if (pLocal != nullptr) {
    LocalFileList* pRaw = nullptr;
    // pRaw is taken over only when List succeeded.
    if (pLocal->List(&pRaw, strFsPath.c_str(), strFsPath.c_str()) == 0) {
      std::unique_ptr<LocalFileList> list(pRaw);
      while (list->HasNext()) {
        FileInfo* pItem = list->GetFileInfo();
        if (pItem != nullptr && pItem->isFolder() &&
            strcmp(pItem->getName(), ".") != 0 &&
            strcmp(pItem->getName(), "..") != 0) {
          names.insert(pItem->getName());
        }
        if (list->Next() != 0) break;
      }
    }
  }
  CIR_LOG("Get list over\n");

  // Wait for every level below before the nodes take their lists.
  for (auto& t : threads) (void)t.get();

  for (const std::string& name : names) {
    std::string child = strPath + "/" + name;
    bool bChecked = true;
    bool bDown = false;
    // With "//photos/2020" excluded, "//photos" stays checked and gets the class, while
    // "//photos/2020" and what lies below it are unchecked. All entries are tried, because
    // different ones can set the two flags.
    for (const std::string& f : excluded) {
      if (Is_Or_Lies_Inside(child, f)) bChecked = false;
      if (Lies_Strictly_Inside(f, child)) bDown = true;
    }
    json_object* pNode = Json_Dict_Init();
    Json_Dict_Add_Str(pNode, "text", name.c_str());
    Json_Dict_Add_Str(pNode, "path", child.c_str());
    Json_Dict_Add_Str(pNode, "id", child.c_str());
    Json_Dict_Add_Bool(pNode, "checked", bChecked);
    if (bDown) Json_Dict_Add_Str(pNode, "cls", kClsCheckedDown);
    auto it = mapChildren.find(name);
    if (it != mapChildren.end()) {
      // release() gives the list to the node, so the map no longer frees it. Names are unique in
      // the set, so each list is handed over once.
      Json_Dict_Add_List(pNode, "children", it->second.release());
    }
    Json_List_Add_Dict(pOut, pNode);
  }
  return 0;
}
