// Whole-file reads, crash-safe replacement, folder creation and removal,
// against real files, links and FIFOs.
#include "file_io.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "foundation_tmp.h"
#include "nas_platform.h"

namespace {

// Uses lstat, so a link answers with its own mode and not its target's. A missing path gives 0,
// which makes a comparison with a real mode such as 0600 fail as well.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(FileIo, ReplacementIsWholeWithItsModeAndLeavesNoTemporaryFile) {
  TempDir tmp;
  const std::string f = tmp / "conf.json";
  // Longer than the replacement on purpose: writing over it in place without truncating would
  // leave the tail of the old text behind "new".
  ASSERT_TRUE(WriteFile(f, "old content that is longer"));
  ASSERT_EQ(0, WriteFileAtomic(f, "new", 0600));
  EXPECT_EQ("new", ReadFile(f));
  EXPECT_EQ(0600u, ModeOf(f));
  // The umask does not narrow the mode asked for.
  mode_t old = umask(077);
  // Under umask 077 a file simply created with 0644 would end up 0600, so 0644 here shows that the
  // mode is set apart from the creation.
  EXPECT_EQ(0, WriteFileAtomic(f, "again", 0644));
  // The umask belongs to the whole process, so it goes back before later code creates files.
  umask(old);
  EXPECT_EQ(0644u, ModeOf(f));
  EXPECT_EQ(std::set<std::string>{"conf.json"}, DirEntries(tmp.path()));
}

TEST(FileIo, FailedReplacementKeepsTheOldFileAndRemovesTheTemporaryOne) {
  TempDir tmp;
  const std::string f = tmp / "record";
  ASSERT_TRUE(WriteFile(f, "kept"));
  // The callback fails after four bytes are already written. Its own error comes back to the
  // caller, and the partial text must never reach the target's name.
  EXPECT_EQ(-ENOSPC, ReplaceFileAtomic(f, 0644, [](int fd) {
    EXPECT_EQ(0, WriteAll(fd, "part", 4));
    return -ENOSPC;
  }));
  EXPECT_EQ("kept", ReadFile(f));
  EXPECT_EQ(std::set<std::string>{"record"}, DirEntries(tmp.path()));
  // A missing folder: nothing is made.
  EXPECT_EQ(-ENOENT, WriteFileAtomic(tmp / "absent/x", "x", 0644));
}

TEST(FileIo, LinkAtTheTargetIsReplacedNotFollowed) {
  TempDir tmp;
  ASSERT_TRUE(WriteFile(tmp / "elsewhere", "theirs"));
  ASSERT_EQ(0, symlink((tmp / "elsewhere").c_str(), (tmp / "token").c_str()));
  ASSERT_EQ(0, WriteFileAtomic(tmp / "token", "ours", 0600));
  EXPECT_EQ("theirs", ReadFile(tmp / "elsewhere"));
  struct stat st;
  // lstat is needed here: stat would follow a link left in place and report the regular file
  // behind it.
  ASSERT_EQ(0, lstat((tmp / "token").c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ("ours", ReadFile(tmp / "token"));
}

TEST(FileIo, TemporaryNamesAreNeverIndexed) {
  for (const std::string& target :
       {std::string("/a/b/settings.json"), "/x/" + std::string(250, 'n')}) {
    std::string temp = UpdateTempPath(target);
    std::string name = temp.substr(temp.rfind('/') + 1);
    // The temporary file shares the target's folder because a rename cannot cross file systems.
    EXPECT_EQ(target.substr(0, target.rfind('/')), temp.substr(0, temp.rfind('/')));
    // A name may have 255 bytes. The second target already uses 250, so the temporary name has to
    // shorten it to fit its own additions.
    EXPECT_LE(name.size(), 255u);
    EXPECT_TRUE(Is_Update_Temp_Name(name.c_str())) << name;
    // Two calls for one target differ, so two writers at the same time do not share a temporary
    // file.
    EXPECT_NE(temp, UpdateTempPath(target));
  }
}

TEST(FileIo, SmallFileReadRefusesWhatIsNotAPlainSmallFile) {
  TempDir tmp;
  ASSERT_TRUE(WriteFile(tmp / "plain", "text"));
  ASSERT_TRUE(WriteFile(tmp / "big", std::string(2000, 'x')));
  ASSERT_EQ(0, symlink((tmp / "plain").c_str(), (tmp / "link").c_str()));
  // Nothing ever opens this FIFO for writing, so a blocking open for reading would wait forever.
  ASSERT_EQ(0, mkfifo((tmp / "fifo").c_str(), 0600));
  ASSERT_EQ(0, mkdir((tmp / "dir").c_str(), 0700));
  struct Case {
    const char* name;
    int64_t limit;
    bool follow;
    int rc;
    const char* text;
  } cases[] = {
      {"plain", 100, false, 0, "text"},
      {"link", 100, true, 0, "text"},
      {"link", 100, false, -ELOOP, nullptr},
      {"fifo", 100, true, -EINVAL, nullptr},  // must not hang
      {"dir", 100, true, -EISDIR, nullptr},
      {"big", 1999, true, -EFBIG, nullptr},
      {"big", 2000, true, 0, nullptr},
      {"absent", 100, true, -ENOENT, nullptr},
  };
  // The limit is inclusive: the 2000-byte file passes with 2000 and gives -EFBIG with 1999. A null
  // text means that only the result code is checked.
  for (const Case& c : cases) {
    // Old content in the output shows that a successful read replaces it and does not append to
    // it.
    std::string out = "stale";
    EXPECT_EQ(c.rc, ReadSmallFile(tmp / c.name, &out, c.limit, c.follow))
        << c.name << " follow=" << c.follow;
    if (c.text != nullptr) {
      EXPECT_EQ(c.text, out) << c.name;
    }
  }
}

TEST(FileIo, FoldersAreMadeWithParentsAndRemovedWithoutFollowingLinks) {
  TempDir tmp;
  EXPECT_EQ(0, MkdirParents(tmp / "a/b/c", 0700));
  // A folder that already exists counts as success, so the call can be repeated.
  EXPECT_EQ(0, MkdirParents(tmp / "a/b/c", 0700));
  EXPECT_EQ(0700u, ModeOf(tmp / "a/b/c"));
  ASSERT_TRUE(WriteFile(tmp / "a/file", "x"));
  EXPECT_EQ(-ENOTDIR, MkdirParents(tmp / "a/file", 0700));
  EXPECT_EQ(-ENOTDIR, MkdirParents(tmp / "a/file/below", 0700));
  EXPECT_EQ(-EINVAL, MkdirParents("", 0700));

  ASSERT_EQ(0, mkdir((tmp / "outside").c_str(), 0700));
  ASSERT_TRUE(WriteFile(tmp / "outside/keep", "x"));
  // The link sits two levels below the folder being emptied, so a removal that followed it at any
  // depth would delete outside/keep.
  ASSERT_EQ(0, symlink((tmp / "outside").c_str(), (tmp / "a/b/link").c_str()));
  // EmptyFolder leaves the folder itself, which is why it can still be listed afterwards;
  // RemoveTree takes the folder too.
  EXPECT_EQ(0, EmptyFolder(tmp / "a"));
  EXPECT_TRUE(DirEntries(tmp / "a").empty());
  EXPECT_TRUE(Exists(tmp / "outside/keep"));
  EXPECT_EQ(0, RemoveTree(tmp / "a"));
  EXPECT_FALSE(Exists(tmp / "a"));
  EXPECT_EQ(0, RemoveTree(tmp / "a"));  // nothing there: done
  EXPECT_EQ(-ENOENT, EmptyFolder(tmp / "a"));
}

// A group flush answers for each file: a missing file or a link planted
// among the staged files fails alone, the others are flushed whole.
TEST(FileIo, GroupFlushFailsOnlyTheFilesThatCannotBeFlushed) {
  TempDir tmp;
  ASSERT_TRUE(WriteFile(tmp / "a", "A"));
  ASSERT_TRUE(WriteFile(tmp / "c", "C"));
  ASSERT_EQ(0, symlink((tmp / "a").c_str(), (tmp / "link").c_str()));
  std::vector<int> rc;
  FlushFilesTogether({tmp / "a", tmp / "gone", tmp / "link", tmp / "c"}, &rc);
  // One result per path, in the order given. The link fails although it points to a file that is
  // flushed in the same group.
  EXPECT_EQ((std::vector<int>{0, -ENOENT, -ELOOP, 0}), rc);
  EXPECT_EQ("A", ReadFile(tmp / "a"));
  EXPECT_EQ("C", ReadFile(tmp / "c"));
}

}  // namespace
