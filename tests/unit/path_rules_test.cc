// The rules a text meets before it names something, side by side: each row
// is one text and what every rule says of it, so that where two rules
// differ the table shows it.
#include "path_rules.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "foundation_tmp.h"

namespace {

constexpr bool T = true;
constexpr bool F = false;

std::string Long(char c, size_t n) { return std::string(n, c); }

TEST(PathRules, EveryRuleOnEveryText) {
  // Columns: IsSafeRelativePath, IsSafeLocalPath, Is_Safe_Remote_Path,
  // Is_Picker_Path, IsSafeRemoteName, IsSafeResourceId, Is_Valid_User_Name;
  // then the text.
  struct Case {
    bool rel, local, remote, picker, name, id, user;
    std::string text;
  } cases[] = {
      // Paths inside the folder.
      {T, T, T, T, F, F, F, "/"},
      {T, T, T, T, F, F, F, "/a"},
      {T, T, T, T, F, F, F, "/a/b.txt"},
      {T, T, T, T, F, F, F, "/..."},
      {T, T, T, T, F, F, F, "/a/..b/c.."},
      {T, T, T, T, F, F, F, "/.hidden/x"},
      {T, T, T, T, F, F, F, "/" + Long('p', 4094)},
      // Too long for the path buffers, or holding a control byte: only the
      // drive's paths and the picker's are held to that.
      {T, T, F, F, F, F, F, "/" + Long('p', 4095)},
      {T, T, F, F, F, F, F, "/a\tb"},
      {T, T, F, F, F, F, F, "/del\x7f"},
      // Climbing out, or not below the folder at all.
      {F, F, F, F, F, F, F, ""},
      {F, F, F, F, F, F, F, "a/b"},
      {F, F, F, F, F, F, F, ".."},
      {F, F, F, F, F, F, F, "/.."},
      {F, F, F, F, F, F, F, "/../etc/passwd"},
      {F, F, F, F, F, F, F, "/a/../../b"},
      {F, F, F, F, F, F, F, "/a/.."},
      {F, F, F, F, F, F, F, "/a/../"},
      {F, F, F, F, F, F, F, "/."},
      {F, F, F, F, F, F, F, "/a/./b"},
      // An item named twice: the local side and the picker fold the
      // slashes, the tables and the drive do not take them.
      {F, T, F, T, F, F, F, "//a"},
      {F, T, F, T, F, F, F, "/a//b"},
      {F, T, F, T, F, F, F, "/a/"},
      // Names, resource ids and user names.
      {F, F, F, F, T, T, T, "alice"},
      {F, F, F, F, T, T, T, "cirrad_t1"},
      {F, F, F, F, T, T, T, "a.b-c"},
      {F, F, F, F, T, T, T, "user with space"},
      {F, F, F, F, T, T, T, Long('u', 226)},
      {F, F, F, F, T, T, F, Long('u', 227)},
      {F, F, F, F, T, T, F, Long('n', 255)},
      {F, F, F, F, T, F, F, Long('n', 256)},
      {F, F, F, F, T, F, F, Long('n', 4095)},
      {F, F, F, F, F, F, F, Long('n', 4096)},
      {F, F, F, F, F, F, F, "."},
      {F, F, F, F, T, T, F, ".hidden"},
      {F, F, F, F, T, T, F, "-rf"},
      {F, F, F, F, T, T, F, "a..b"},
      {F, F, F, F, F, F, F, "../etc"},
      {F, F, F, F, F, F, F, "tab\there"},
      {F, F, F, F, F, F, F, "del\x7f"},
  };
  for (const Case& c : cases) {
    const char* s = c.text.c_str();
    const std::string tag = c.text.size() > 40
                                ? c.text.substr(0, 8) + "... (" +
                                      std::to_string(c.text.size()) + " bytes)"
                                : c.text;
    EXPECT_EQ(c.rel, IsSafeRelativePath(s)) << tag;
    EXPECT_EQ(c.local, IsSafeLocalPath(s)) << tag;
    EXPECT_EQ(c.remote, Is_Safe_Remote_Path(s)) << tag;
    EXPECT_EQ(c.picker, Is_Picker_Path(c.text)) << tag;
    EXPECT_EQ(c.name, IsSafeRemoteName(s, c.text.size())) << tag;
    EXPECT_EQ(c.id, IsSafeResourceId(s, c.text.size())) << tag;
    EXPECT_EQ(c.user, Is_Valid_User_Name(s)) << tag;
  }
  EXPECT_FALSE(IsSafeRelativePath(nullptr));
  EXPECT_FALSE(IsSafeLocalPath(nullptr));
  EXPECT_FALSE(Is_Safe_Remote_Path(nullptr));
  EXPECT_FALSE(Is_Valid_User_Name(nullptr));
  // A NUL inside what the drive sent is a control byte, not the end.
  EXPECT_FALSE(IsSafeRemoteName("a\0b", 3));
  EXPECT_FALSE(IsSafeResourceId("a\0b", 3));
}

// The picker's folders compared on whole components, in its own form:
// the folders below the root are "//name".
TEST(PathRules, PickerFoldersInside) {
  struct Case {
    const char* path;
    const char* folder;
    bool atOrInside, strictlyInside;
  } cases[] = {
      {"//a", "//a", T, F},   {"//a/b", "//a", T, T}, {"//ab", "//a", F, F},
      {"//a", "//a/b", F, F}, {"//a", "/", T, T},     {"/", "/", T, F},
      {"/a", "/", F, F},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.atOrInside, Is_Or_Lies_Inside(c.path, c.folder))
        << c.path << " in " << c.folder;
    EXPECT_EQ(c.strictlyInside, Lies_Strictly_Inside(c.path, c.folder))
        << c.path << " in " << c.folder;
  }
}

// Where a crash-safe update writes: through links, to the real file.
TEST(PathRules, UpdatePathResolvesLinks) {
  TempDir tmp;
  ASSERT_EQ(0, mkdir((tmp / "real").c_str(), 0755));
  ASSERT_EQ(0, symlink((tmp / "real").c_str(), (tmp / "link").c_str()));
  std::string real;
  ASSERT_EQ(0, Resolve_Update_Path((tmp / "link/reg.json").c_str(), &real));
  EXPECT_EQ(tmp / "real/reg.json", real);
  std::string longName = tmp / std::string(255, 'b');
  ASSERT_EQ(0, Resolve_Update_Path(longName.c_str(), &real));
  EXPECT_EQ(longName, real);

  std::string tooLong = tmp.path() + "/" + std::string(5000, 'a');
  EXPECT_EQ(-36, Resolve_Update_Path(tooLong.c_str(), &real));
  EXPECT_EQ(-2, Resolve_Update_Path((tmp / "absent/x").c_str(), &real));
  // A file not there yet needs a name of its own.
  EXPECT_EQ(-22, Resolve_Update_Path((tmp / "absent/.").c_str(), &real));
  EXPECT_EQ(-22, Resolve_Update_Path((tmp / "absent/").c_str(), &real));
  EXPECT_EQ(-22, Resolve_Update_Path("", &real));
  EXPECT_EQ(-22, Resolve_Update_Path(nullptr, &real));
}

}  // namespace
