// Cirrad_Setting against real settings files.
#include "cirrad_setting.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation_tmp.h"

namespace {

// Each test gets a fresh temporary folder with an existing sync folder in it. That folder has to
// exist because Load resolves local_root to a physical path and returns -22 when it can't. conf is
// only a path here: no file is there until LoadText or Save writes one.
class SettingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp.path().empty());
    sync = tmp / "sync";
    ASSERT_EQ(0, mkdir(sync.c_str(), 0755));
    conf = tmp / "cirrad_setting.json";
  }
  // A complete version-2 settings text with `extra` members replacing or
  // adding to the defaults; members named in `drop` are left out.
  std::string Doc(const std::string& extra = "",
                  const std::vector<std::string>& drop = {}) {
    json_object* o = json_tokener_parse(
        ("{\"local_root\": \"" + sync +
         "\", \"size_limit\": 10, \"upload_limit\": 20, \"download_limit\": 30,"
         " \"upload\": true, \"download\": true, \"delete_remote\": true,"
         " \"delete_local\": true, \"version\": 2, \"filter_extname\": [\"*.tmp\"],"
         " \"user_def_extname\": [\"*.bak\"], \"filter_path\": [\"/skip\"]}")
            .c_str());
    if (!extra.empty()) {
      // extra is the inside of a JSON object without its braces, so a test can pass several
      // members in one string. A member that already exists gets the new value, a new one is
      // appended.
      json_object* e = json_tokener_parse(("{" + extra + "}").c_str());
      json_object_object_foreach(e, k, v) {
        // json_object_object_add takes over one reference, and json_object_put(e) below drops the
        // one e holds. The extra json_object_get keeps the value alive in o after e is gone.
        json_object_object_add(o, k, json_object_get(v));
      }
      json_object_put(e);
    }
    // Dropping comes last, so a key named in both extra and drop ends up missing.
    for (const std::string& k : drop) json_object_object_del(o, k.c_str());
    // The returned text belongs to o, so it is copied into a std::string before o is released.
    std::string text = json_object_to_json_string(o);
    json_object_put(o);
    return text;
  }
  int LoadText(Cirrad_Setting* s, const std::string& text) {
    // EXPECT, not ASSERT: a fatal gtest assertion returns without a value and does not compile in
    // a function returning int.
    EXPECT_TRUE(WriteFile(conf, text));
    return s->Load(conf.c_str());
  }

  TempDir tmp;
  std::string sync, conf;
};

TEST_F(SettingTest, ConstructorValues) {
  Cirrad_Setting s;
  EXPECT_EQ(nullptr, s.pszLocalRoot);
  EXPECT_EQ(nullptr, s.GetLocalRoot());
  EXPECT_TRUE(s.IsUploadEnabled());
  EXPECT_TRUE(s.IsDownloadEnabled());
  // Both delete switches start off, unlike upload and download, so nothing is deleted on either
  // side until the settings say so.
  EXPECT_FALSE(s.IsLocalDeleteEnabled());
  EXPECT_FALSE(s.IsRemoteDeleteEnabled());
  EXPECT_EQ(0, s.GetUploadLimit());
  EXPECT_EQ(0, s.GetDownloadLimit());
  EXPECT_EQ(0u, s.GetFileSizeLimit());
  EXPECT_EQ(2, s.GetVersion());
}

TEST_F(SettingTest, SaveWritesKeysInOrderAndLoadsBack) {
  ASSERT_EQ(0, symlink(sync.c_str(), (tmp / "link").c_str()));
  Cirrad_Setting s;
  // The / binds tighter than +, so the link's path is built first and then quoted. It replaces the
  // default local_root, which makes the configured and the physical path differ.
  ASSERT_EQ(0, LoadText(&s, Doc("\"local_root\": \"" + tmp / "link" + "\"")));
  EXPECT_EQ(sync, s.GetLocalRoot());
  // The low 32 bits of 5 << 32 are all zero, so a cut to 32 bits anywhere on the way would come
  // back as 0, not 21474836480.
  s.iFileSizeLimit = uint64_t{5} << 32;  // above 32 bits
  // The set drops the second "b" and sorts by byte value, upper case first: B, a, ab, b. The saved
  // array is compared in that order below.
  s.listExExtendName = {"b", "a", "b", "ab", "B"};
  s.listExPath = {"/z", "/a b", "/a"};
  ASSERT_EQ(0, s.Save(conf.c_str()));

  json_object* file = json_object_from_file(conf.c_str());
  ASSERT_NE(nullptr, file);
  std::vector<std::string> keys;
  // json-c walks members in the order they were added, which for a parsed file is their order in
  // the text.
  json_object_object_foreach(file, k, v) {
    (void)v;
    keys.push_back(k);
  }
  EXPECT_EQ((std::vector<std::string>{
                "local_root", "size_limit", "upload_limit", "download_limit",
                "upload", "download", "delete_remote", "delete_local", "version",
                "filter_extname", "user_def_extname", "filter_path"}),
            keys);
  // The configured form, never the physical path.
  EXPECT_STREQ((tmp / "link").c_str(),
               json_object_get_string(json_object_object_get(file, "local_root")));
  EXPECT_STREQ(
      "[ \"B\", \"a\", \"ab\", \"b\" ]",
      json_object_to_json_string_ext(json_object_object_get(file, "filter_extname"),
                                     JSON_C_TO_STRING_SPACED));
  json_object_put(file);
  EXPECT_NE(std::string::npos, ReadFile(conf).find("\n  \"size_limit\""))
      << "pretty form expected";

  Cirrad_Setting back;
  ASSERT_EQ(0, back.Load(conf.c_str()));
  EXPECT_STREQ((tmp / "link").c_str(), back.pszLocalRoot);
  EXPECT_EQ(sync, back.GetLocalRoot());
  EXPECT_EQ(uint64_t{5} << 32, back.GetFileSizeLimit());
  EXPECT_EQ(20, back.GetUploadLimit());
  EXPECT_EQ(30, back.GetDownloadLimit());
  EXPECT_TRUE(back.IsLocalDeleteEnabled());
  EXPECT_TRUE(back.IsRemoteDeleteEnabled());
  EXPECT_EQ(s.listExExtendName, back.listExExtendName);
  EXPECT_EQ((std::set<std::string>{"*.bak"}), back.listUserDefExtendName);
  EXPECT_EQ(s.listExPath, back.listExPath);

  // No temporary file is left beside the settings.
  std::set<std::string> names;
  DIR* d = opendir(tmp.path().c_str());
  ASSERT_NE(nullptr, d);
  while (struct dirent* e = readdir(d)) names.insert(e->d_name);
  closedir(d);
  EXPECT_EQ(
      (std::set<std::string>{".", "..", "cirrad_setting.json", "link", "sync"}),
      names);
}

// Return codes in this table: -2 when the file is absent or does not parse, -22 when a needed
// member is missing or unusable, -1 when the version is missing or 1, and 0 for a good load. The
// last rows are loads that must succeed despite gaps or odd types.
TEST_F(SettingTest, LoadFailureTable) {
  struct Case {
    const char* what;
    std::string text;  // empty: no file
    int rc;
    const char* log;  // expected log text, or null
  } cases[] = {
      {"missing file", "", -2, nullptr},
      {"not json", "{\"local_root\": ", -2, nullptr},
      {"json array", "[1, 2]", -22, "Load local_root error"},
      {"no local_root", Doc("", {"local_root"}), -22, "Load local_root error"},
      {"local_root null", Doc("\"local_root\": null"), -22, "Load local_root error"},
      {"local_root not found", Doc("\"local_root\": \"/nonexistent/cirrad\""), -22,
       "Get Phy root from /nonexistent/cirrad error"},
      {"local_root too long",
       Doc("\"local_root\": \"/" + std::string(5000, 'x') + "\""), -22,
       "Get Phy root from"},
      {"no size_limit", Doc("", {"size_limit"}), -22, "Load size_limit error"},
      {"no upload_limit", Doc("", {"upload_limit"}), -22, "Load upload_limit error"},
      {"no download_limit", Doc("", {"download_limit"}), -22,
       "Load download_limit error"},
      {"no upload", Doc("", {"upload"}), -22, "Load upload error"},
      {"no download", Doc("", {"download"}), -22, "Load download error"},
      {"upload on, no delete_remote", Doc("", {"delete_remote"}), -22,
       "Load delete_remote error"},
      {"download on, no delete_local", Doc("", {"delete_local"}), -22,
       "Load delete_local error"},
      {"no filter_extname", Doc("", {"filter_extname"}), -22,
       "Load filter_extname error"},
      {"filter_extname a string", Doc("\"filter_extname\": \"*.tmp\""), -22,
       "Load filter_extname error"},
      {"no filter_path", Doc("", {"filter_path"}), -22, "Load filter_path error"},
      {"filter_path an object", Doc("\"filter_path\": {}"), -22,
       "Load filter_path error"},
      {"no version", Doc("", {"version"}), -1, nullptr},
      {"version 1", Doc("\"version\": 1"), -1, nullptr},
      {"no user_def_extname", Doc("", {"user_def_extname"}), 0, nullptr},
      {"download off, no delete_local", Doc("\"download\": false", {"delete_local"}),
       0, nullptr},
      {"upload off, no delete_remote", Doc("\"upload\": false", {"delete_remote"}),
       0, nullptr},
      {"surprising types",
       Doc("\"size_limit\": \"12\", \"upload_limit\": \"abc\", "
           "\"upload\": \"yes\", \"version\": \"2\", "
           "\"filter_extname\": [1, null, \"x\", [\"y\"], {}]"),
       0, nullptr},
      {"extra keys", Doc("\"other\": [1]"), 0, nullptr},
  };
  for (const Case& c : cases) {
    // Removes the previous row's file, so that a row with empty text really meets a missing one.
    unlink(conf.c_str());
    Cirrad_Setting s;
    std::string log;
    int rc;
    {
      StderrCapture cap(tmp / "log.txt");
      rc = c.text.empty() ? s.Load(conf.c_str()) : LoadText(&s, c.text);
      log = cap.Text();
    }
    EXPECT_EQ(c.rc, rc) << c.what;
    // A null log means the output is not checked, not that it must be empty.
    if (c.log != nullptr) {
      EXPECT_NE(std::string::npos, log.find(c.log)) << c.what << ": " << log;
    }
  }
}

TEST_F(SettingTest, PartialLoadsAndConversions) {
  Cirrad_Setting s;
  // Download off: delete_local is not read, even when present and true.
  ASSERT_EQ(0, LoadText(&s, Doc("\"download\": false, \"delete_local\": true")));
  // The constructor's false is still there although the file says true, which shows the key was
  // skipped.
  EXPECT_FALSE(s.IsLocalDeleteEnabled());
  EXPECT_TRUE(s.IsRemoteDeleteEnabled());

  // A failure keeps what was read before it and the old values after it.
  s.listExPath = {"/old"};
  ASSERT_EQ(-22,
            LoadText(&s, Doc("\"upload_limit\": 99, \"filter_path\": \"/new\"")));
  // upload_limit and filter_extname are read before the bad filter_path, so their new values stay
  // although Load returned -22.
  EXPECT_EQ(99, s.GetUploadLimit());
  EXPECT_EQ((std::set<std::string>{"*.tmp"}), s.listExExtendName);
  EXPECT_EQ((std::set<std::string>{"/old"}), s.listExPath);

  // Without a version everything is loaded, yet the settings are outdated.
  ASSERT_EQ(-1, LoadText(&s, Doc("\"size_limit\": 7", {"version"})));
  EXPECT_EQ(7u, s.GetFileSizeLimit());
  // A missing version is stored as 0; the 2 from the earlier loads does not survive.
  EXPECT_EQ(0, s.GetVersion());

  ASSERT_EQ(0, LoadText(&s, Doc("\"filter_extname\": [\"b\", \"a\", \"b\", null, 5]",
                                {"user_def_extname"})));
  // The null entry is skipped, the number 5 becomes the text "5" and the repeated "b" collapses.
  EXPECT_EQ((std::set<std::string>{"5", "a", "b"}), s.listExExtendName);
  // Unlike a bad filter_path, a missing user_def_extname is no error and empties the list, which
  // held *.bak from the loads before.
  EXPECT_TRUE(s.listUserDefExtendName.empty());

  ASSERT_EQ(0, LoadText(&s, Doc("\"size_limit\": \"12\", \"upload\": \"yes\", "
                                "\"download\": 0, \"upload_limit\": \"abc\"")));
  // Values convert the json-c way: "12" reads as 12, a non-empty string as true, the number 0 as
  // false. "abc" has no number in it, so upload_limit goes from 20 to 0.
  EXPECT_EQ(12u, s.GetFileSizeLimit());
  EXPECT_TRUE(s.IsUploadEnabled());
  EXPECT_FALSE(s.IsDownloadEnabled());
  EXPECT_EQ(0, s.GetUploadLimit());

  EXPECT_EQ(-22, s.SetJson(nullptr));
}

TEST_F(SettingTest, DefaultsAndIncompleteSettings) {
  std::string home = tmp / "volume1/home/alice";
  ASSERT_EQ(0, mkdir((tmp / "volume1").c_str(), 0755));
  ASSERT_EQ(0, mkdir((tmp / "volume1/home").c_str(), 0755));
  ASSERT_EQ(0, mkdir(home.c_str(), 0755));
  // A second path to the home folder, so the checks below can tell the configured root from the
  // resolved one.
  ASSERT_EQ(0, symlink(home.c_str(), (tmp / "alice").c_str()));

  Cirrad_Setting s;
  // Starts as a non-null dummy, so the null check below proves that GetJson clears the pointer
  // when it fails.
  json_object* out = reinterpret_cast<json_object*>(1);
  EXPECT_EQ(-22, s.GetJson(&out));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(-22, s.Save(conf.c_str()));
  // Without a local root Save fails before it creates anything.
  EXPECT_FALSE(Exists(conf));

  EXPECT_EQ(-22, s.SetDefault("alice", nullptr));
  // Set to 0 so that the 2 checked below can only come from SetDefault.
  s.iVersion = 0;
  ASSERT_EQ(0, s.SetDefault("alice", (tmp / "alice").c_str()));
  EXPECT_EQ(tmp / "alice/cirrad", s.pszLocalRoot);
  // The link is resolved although the cirrad folder does not exist yet; only the home folder has
  // to.
  EXPECT_EQ(home + "/cirrad", s.GetLocalRoot());
  EXPECT_EQ(2, s.GetVersion());

  // The default folder need not exist yet for the file to be written.
  ASSERT_EQ(0, s.Save(conf.c_str()));
  Cirrad_Setting back;
  // Load is stricter than SetDefault and Save: it needs the root itself to exist, so the same file
  // loads only after the mkdir below.
  EXPECT_EQ(-22, back.Load(conf.c_str()));  // .../cirrad is not there
  ASSERT_EQ(0, mkdir((home + "/cirrad").c_str(), 0755));
  EXPECT_EQ(0, back.Load(conf.c_str()));
  EXPECT_FALSE(back.IsLocalDeleteEnabled());
  EXPECT_FALSE(back.IsRemoteDeleteEnabled());

  EXPECT_EQ(-2, s.SetDefault("alice", (tmp / "nobody").c_str()));
  // A failed SetDefault also clears the root set before, leaving s incomplete again.
  EXPECT_EQ(nullptr, s.pszLocalRoot);
  std::string tooLong = "/" + std::string(5000, 'h');
  // On Linux -36 is ENAMETOOLONG: 5001 characters exceed the 4096 of PATH_MAX.
  EXPECT_EQ(-36, s.SetDefault("alice", tooLong.c_str()));

  // back still has a valid root, so the -1 comes from the missing folder. s has lost its root and
  // would fail with -22 first.
  EXPECT_EQ(-1, back.Save((tmp / "no/such/folder/x.json").c_str()));
}

}  // namespace
