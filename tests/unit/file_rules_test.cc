// Exclusion rules, numbered names, file digests and the write test as a NAS
// user, on real files and real users.
#include "file_rules.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "foundation_tmp.h"
#include "fsmanagement.h"
#include "nas_platform.h"
#include "progress_status.h"

namespace {

// One item class for files and folders, as the file model expects of every
// side: a single FileInfo shared by its File and Folder bases.
class Item : public File, public Folder {
 public:
  // Splits at the last slash: "/a/f.txt" gives parent "/a" and name "f.txt". For "/a" the slash is
  // at 0 and the parent stays "/" instead of becoming empty. The counter, when given, must outlive
  // the item.
  Item(const std::string& full, bool folder, int* destroyed = nullptr)
      : full_(full), folder_(folder), destroyed_(destroyed) {
    size_t slash = full_.rfind('/');
    parent_ = full_.substr(0, slash == 0 ? 1 : slash);
    name_ = full_.substr(slash + 1);
  }
  ~Item() override {
    if (destroyed_) ++*destroyed_;
  }
  const char* getName() override { return name_.c_str(); }
  int64_t getSize() override { return 0; }
  int64_t getTime() override { return 0; }
  int64_t getModifiedTimeMS() override { return 0; }
  const char* getParentPath() override { return parent_.c_str(); }
  const char* getFullPath() override { return full_.c_str(); }
  const char* getID() override { return full_.c_str(); }
  bool isFolder() override { return folder_; }

 private:
  std::string full_, parent_, name_;
  bool folder_;
  int* destroyed_;
};

TEST(FileModel, ItemAnswersFromItsOwnDataThroughEveryBase) {
  int destroyed = 0;
  // This conversion compiles only while Item has a single FileInfo; with one in each of File and
  // Folder it would be ambiguous.
  FileInfo* dir = new Item("/a/dir", true, &destroyed);
  Item file("/a/f.txt", false);
  File& asFile = file;
  Folder& asFolder = file;
  // The kind comes from the item's own flag, not from the base it is seen through: even as a
  // Folder this file answers false.
  EXPECT_FALSE(asFile.isFolder());
  EXPECT_FALSE(asFolder.isFolder());
  EXPECT_TRUE(dir->isFolder());
  // Going down from a shared virtual base needs dynamic_cast; the language does not allow
  // static_cast there.
  EXPECT_TRUE(dynamic_cast<File*>(dir)->isFolder());
  EXPECT_STREQ("/a", file.getParentPath());
  delete dir;  // through FileInfo's virtual destructor
  EXPECT_EQ(1, destroyed);
}

TEST(FileRules, ExclusionTable) {
  struct Case {
    const char* path;
    bool excluded;
  } cases[] = {
      {"/#Recycle", true},
      {"/share/#RECYCLE", true},
      {"/#Recycle/a.txt", true},
      {"/a/#recycle/b", false},  // the path test is exact
      {"/a/#recycle", true},     // its own name matches, ignoring case
      {"/.Cache", true},
      {"/x/.cache/y/z", true},
      {"/x/.CACHE/y", false},
      {"/d/.desktop.ini", true},
      {"/d/.Desktop.INI", true},
      {"/d/desktop.ini", false},
      {"/d/Thumbs.DB", true},
      {"/d/thumbs.db.txt", false},
      {"/d/a:b", true},
      {"/d/a\\b", true},
      {"/d/a*b", true},
      {"/d/a<b", true},
      {"/d/a>b", true},
      {"/d/a?b", true},
      {"/d/a|b", true},
      {"/d/a\"b", false},
      {"/d/report (2).txt", false},
      {"/d/.cachex", false},
      // Temporary files of a copy into place, in progress or left by a crash.
      {"/d/.report.txt.tmp.4242.0", true},
      {"/d/.cirrad_update.tmp.17.3", true},
      {"/d/report.txt.tmp.4242.0", false},
      {"/d/.report.tmp.4242", false},
      {"/d/.report.tmp.a.1", false},
      {"/d/.tmp.1.2", false},
  };
  // Each item is built as a file, so only path and name decide. A temporary name needs a leading
  // dot, a target name, ".tmp." and two numbers: ".report.tmp.4242" lacks the second number and
  // ".tmp.1.2" has no target name, so both stay included.
  for (const Case& c : cases) {
    Item item(c.path, false);
    EXPECT_EQ(c.excluded, IsFileExcluded(&item)) << c.path;
  }
  // A name with a slash in it (as a remote listing could carry).
  class Odd : public Item {
   public:
    // Item cuts its name after the last slash and so can never hold one itself. The path "/d/x" is
    // ordinary, which leaves the overridden name as the only reason for exclusion.
    Odd() : Item("/d/x", false) {}
    const char* getName() override { return "a/b"; }
  } odd;
  EXPECT_TRUE(IsFileExcluded(&odd));
}

// The number goes before the last dot, and only a number directly there is raised: "x(12).tar.gz"
// has the stem "x(12).tar", which does not end in a number, so "(1)" is added. 2147483647 is the
// largest 32-bit int; digits beyond that, as in "big(99999999999)", are treated as plain text.
TEST(FileRules, NextNameTable) {
  struct Case {
    const char* old;
    const char* next;
  } cases[] = {
      {"report.txt", "report(1).txt"},
      {"report(2).txt", "report(3).txt"},
      {"report(2)", "report(3)"},
      {"report", "report(1)"},
      {"photo (3).jpg", "photo (4).jpg"},
      {"archive.tar.gz", "archive.tar(1).gz"},
      {"x(12).tar.gz", "x(12).tar(1).gz"},
      {".bashrc", "(1).bashrc"},
      {"file.", "file(1)."},
      {"name(abc).txt", "name(abc)(1).txt"},
      {"", "(1)"},
      {"a\\b.c\\d", "a\\b.c\\d(1)"},  // no backslash in an extension
      {"big(99999999999).txt", "big(99999999999)(1).txt"},
      {"max(2147483646)", "max(2147483647)"},
  };
  for (const Case& c : cases) {
    char buf[4096];
    ASSERT_EQ(0, GetNextFileName(c.old, buf, sizeof(buf))) << c.old;
    EXPECT_STREQ(c.next, buf) << c.old;
    // In place, the same buffer for both.
    snprintf(buf, sizeof(buf), "%s", c.old);
    // Input and output are the same memory here, so the old name must not be overwritten while it
    // is still being read.
    ASSERT_EQ(0, GetNextFileName(buf, buf, sizeof(buf)));
    EXPECT_STREQ(c.next, buf) << c.old;
  }
  char small[6];
  // Six bytes hold five characters and the terminator. "report(1).txt" is cut to "repor" and the
  // result is still 0, so the return value does not tell a caller about the cut.
  ASSERT_EQ(0, GetNextFileName("report.txt", small, sizeof(small)));
  EXPECT_STREQ("repor", small);
  EXPECT_EQ(-1, GetNextFileName(nullptr, small, sizeof(small)));
  EXPECT_EQ(-1, GetNextFileName("a", nullptr, 10));
}

TEST(FileRules, DigestOfFiles) {
  TempDir tmp;
  std::string empty = tmp / "empty";
  ASSERT_TRUE(WriteFile(empty, ""));
  char buf[41];
  // The digest itself has 32 digits, but a buffer of 40 bytes is refused and one of 41 accepted.
  // -22 is -EINVAL.
  EXPECT_EQ(-22, Get_File_Sha1(empty.c_str(), buf, 40, nullptr));
  ASSERT_EQ(0, Get_File_Sha1(empty.c_str(), buf, sizeof(buf), nullptr));
  // The MD5 of empty input, in upper case.
  EXPECT_STREQ("D41D8CD98F00B204E9800998ECF8427E", buf);

  // More than one read block, with a progress record.
  std::string big = tmp / "big";
  std::string data;
  for (int i = 0; i < 20000; i++) data += static_cast<char>('a' + i % 26);
  ASSERT_TRUE(WriteFile(big, data));
  char md[64];
  ProgressStatus ps;
  ASSERT_EQ(0, Get_File_Sha1(big.c_str(), md, sizeof(md), &ps));
  EXPECT_EQ(20000, ps.iTotal);
  EXPECT_EQ(20000, ps.iCurrent);
  std::string out = tmp / "md5";
  // The second "sh" becomes $0, so the two paths arrive as $1 and $2 and are never parsed as part
  // of the script.
  const char* argv[] = {
      "sh", "-c", "md5sum \"$1\" > \"$2\"", "sh", big.c_str(), out.c_str(), nullptr};
  ASSERT_EQ(0, Execute_Command(argv));
  // md5sum prints 32 lower-case digits followed by the file name, hence the cut here and the
  // upper-casing below.
  std::string expect = ReadFile(out).substr(0, 32);
  for (char& c : expect) c = static_cast<char>(toupper(c));
  EXPECT_EQ(expect, md);

  // A missing file gives -2, which is -ENOENT, while a folder gives the general -1.
  EXPECT_EQ(-2, Get_File_Sha1((tmp / "none").c_str(), md, sizeof(md), nullptr));
  EXPECT_EQ(-1, Get_File_Sha1(tmp.path().c_str(), md, sizeof(md), nullptr));
}

TEST(FileRules, RenameFileSkipsTakenNumbers) {
  TempDir tmp;
  ASSERT_TRUE(WriteFile(tmp / "doc.txt", "mine"));
  ASSERT_TRUE(WriteFile(tmp / "doc(1).txt", "1"));
  ASSERT_EQ(0, mkdir((tmp / "doc(2).txt").c_str(), 0755));  // any kind counts
  // The link leads nowhere. A check that follows links would take number 3 for free, and the
  // rename would then replace the link.
  ASSERT_EQ(0, symlink("nowhere", (tmp / "doc(3).txt").c_str()));
  // Numbers 1 to 3 are taken by a file, a folder and a link, so the search ends at 4.
  ASSERT_EQ(0, RenameFile((tmp / "doc.txt").c_str()));
  EXPECT_FALSE(Exists(tmp / "doc.txt"));
  EXPECT_EQ("mine", ReadFile(tmp / "doc(4).txt"));
  EXPECT_EQ("1", ReadFile(tmp / "doc(1).txt"));

  ASSERT_TRUE(WriteFile(tmp / "v(3).txt", "3"));
  // Counting goes on from the number the name already has: 3 becomes 4, not "v(3)(1).txt".
  ASSERT_EQ(0, RenameFile((tmp / "v(3).txt").c_str()));
  EXPECT_EQ("3", ReadFile(tmp / "v(4).txt"));

  EXPECT_EQ(-2, RenameFile((tmp / "absent.txt").c_str()));
  // A name that cannot grow within the name limit fails instead of looping.
  std::string longName = tmp / std::string(252, 'n');
  ASSERT_TRUE(WriteFile(longName, "x"));
  EXPECT_EQ(-1, RenameFile(longName.c_str()));
  EXPECT_TRUE(Exists(longName));
  std::string tooLong(5000, 'p');
  // Longer than the 4096 bytes Linux allows for a path. Only the sign is checked, so the exact
  // code is left open.
  EXPECT_LT(RenameFile(tooLong.c_str()), 0);
}

// Throw-away NAS user for the write test; removed again at the end.
class RealUser {
 public:
  RealUser() {
    // The process id keeps test runs going on at the same time from asking for the same account
    // name.
    name_ = "cirfnd" + std::to_string(getpid());
    const char* argv[] = {"useradd",           "-M",          "-N",   "-s",
                          "/usr/sbin/nologin", name_.c_str(), nullptr};
    // The account must also be found by getpwnam, because the test reads its uid that way later.
    ok_ = Execute_Command(argv) == 0 && getpwnam(name_.c_str()) != nullptr;
  }
  ~RealUser() {
    // Deletes only an account that this object created; when useradd failed, an existing account
    // of that name is left alone.
    if (ok_) {
      const char* argv[] = {"userdel", name_.c_str(), nullptr};
      (void)Execute_Command(argv);
    }
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  bool ok_ = false;
};

TEST(FileRules, AccessRightAsRealUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to create a user";
  const char* which[] = {"sh", "-c", "command -v setuidgid >/dev/null", nullptr};
  if (Execute_Command(which) != 0) GTEST_SKIP() << "setuidgid not installed";
  // Created after both skips, so a skipped run adds no account. Declared before the folder, it is
  // also destroyed after it, and the user's files are gone before the account is.
  RealUser user;
  ASSERT_TRUE(user.ok());
  TempDir tmp;
  // The other user has to pass through this folder to reach the two inside it.
  ASSERT_EQ(0, chmod(tmp.path().c_str(), 0755));
  std::string closed = tmp / "closed";
  std::string open = tmp / "open";
  ASSERT_EQ(0, mkdir(closed.c_str(), 0755));
  ASSERT_EQ(0, mkdir(open.c_str(), 0777));
  // mkdir applies the umask: with the usual 022, 0777 becomes 0755 and the user could not write
  // here.
  ASSERT_EQ(0, chmod(open.c_str(), 0777));

  EXPECT_EQ(-1, Check_Access_Right(user.name().c_str(), (closed + "/t").c_str()));
  EXPECT_FALSE(Exists(closed + "/t"));
  ASSERT_EQ(0, Check_Access_Right(user.name().c_str(), (open + "/t").c_str()));
  struct stat st;
  ASSERT_EQ(0, stat((open + "/t").c_str(), &st));
  // Root could write in either folder, so the owner of the new file is the proof that the write
  // ran as the user.
  EXPECT_EQ(getpwnam(user.name().c_str())->pw_uid, st.st_uid);
  // Names and paths are arguments, never shell text.
  std::string odd = open + "/-x; touch y";
  // A shell would end the path at the semicolon and run "touch y" as a command; a file with the
  // whole name shows that it stayed one argument.
  EXPECT_EQ(0, Check_Access_Right(user.name().c_str(), odd.c_str()));
  EXPECT_TRUE(Exists(odd));
  EXPECT_EQ(-1, Check_Access_Right("cirrad-no-such-user", (open + "/z").c_str()));
  // A user name that looks like an option is refused as an invalid argument, with a different code
  // from the unknown user above.
  EXPECT_EQ(-22, Check_Access_Right("-u", (open + "/z").c_str()));
}

}  // namespace
