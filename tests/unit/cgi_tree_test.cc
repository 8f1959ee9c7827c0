// The folder picker's tree in process, against the emulator of the service
// and a local folder: the levels on the way to excluded folders are listed
// by threads of their own (so this also runs under ThreadSanitizer).
#include <json-c/json.h>

#include <gtest/gtest.h>

#include <string>

#include "cgi_support.h"
#include "cir_api.h"
#include "cirrad_setting.h"
#include "cirrad_thread.h"
#include "client_env.h"
#include "client_suite.h"
#include "localfsm.h"

using client_test::MkdirP;

namespace {

class FolderTree : public ClientSuite {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(ClientSuite::SetUpTestSuite());
    for (const char* p : {"/A/x/1/deep", "/A/x/keep", "/A/y/2", "/B/c", "/C"}) {
      env->MkdirRemote(p);
    }
    ASSERT_TRUE(env->PutRemote("/A/file.txt", "f"));
    for (const char* p : {"/local/A/y/3", "/local/D"}) MkdirP(env->root + p);
    curl_global_init(CURL_GLOBAL_ALL);
    Init_Crypto_Locks();
  }
  static std::string Tree(const std::set<std::string>& excluded,
                          const std::string& path, bool bLocal);
};

std::string FolderTree::Tree(const std::set<std::string>& excluded,
                             const std::string& path, bool bLocal) {
  Cirrad_Setting setting;
  setting.listExPath = excluded;
  LiveAPI api;
  api.SetHomePath(env->home.c_str());
  CirApiFSM remote(&api, (env->root + "/time_map").c_str());
  std::unique_ptr<LocalFSM> local;
  if (bLocal) local.reset(new LocalFSM((env->root + "/local").c_str()));
  json_object* out = json_object_new_array();
  EXPECT_EQ(0, Get_Json_Children(&setting, &remote, local.get(), out, path));
  std::string text = json_object_to_json_string_ext(
      out, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
  json_object_put(out);
  return text;
}

std::string Node(const std::string& path, bool checked, bool down = false,
                 const std::string& children = "") {
  std::string name = path.substr(path.rfind('/') + 1);
  return "{\"text\":\"" + name + "\",\"path\":\"" + path + "\",\"id\":\"" + path +
         "\",\"checked\":" + (checked ? "true" : "false") +
         (down ? ",\"cls\":\"x-tree-checked-down\"" : "") +
         (children.empty() ? "" : ",\"children\":[" + children + "]") + "}";
}

TEST_F(FolderTree, LevelsOnTheWayToExcludedFoldersComeAtOnce) {
  // Two excluded folders below A (through x and y), one below B, one gone
  // from both sides (Z/gone, still shown on the way) and one in the index
  // form (/C).
  std::string tree =
      Tree({"//A/x/1", "//A/y/2", "//B/c", "//Z/gone", "/C"}, "/", true);
  std::string a = Node("//A/x", true, true,
                       Node("//A/x/1", false) + "," + Node("//A/x/keep", true)) +
                  "," +
                  Node("//A/y", true, true,
                       Node("//A/y/2", false) + "," + Node("//A/y/3", true));
  EXPECT_EQ("[" + Node("//A", true, true, a) + "," +
                Node("//B", true, true, Node("//B/c", false)) + "," +
                Node("//C", false) + "," + Node("//D", true) + "," +
                Node("//Z", true, true, Node("//Z/gone", false)) + "]",
            tree);
  // One level inside an excluded folder, drive only.
  EXPECT_EQ("[" + Node("//A/x/1/deep", false) + "]",
            Tree({"//A/x"}, "//A/x/1", false));
  // Nothing excluded: one level, no threads.
  EXPECT_EQ("[" + Node("//A/x", true) + "," + Node("//A/y", true) + "]",
            Tree({}, "//A", false));
}

}  // namespace
