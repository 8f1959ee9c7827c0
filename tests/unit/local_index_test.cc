// The local index updater on a real folder, real inotify events and a real
// SQLite file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "daemon_index.h"
#include "filetable.h"
#include "left_out.h"
#include "localfsm.h"
#include "temp_tree.h"
#include "test_files.h"

namespace {

// One row of LocalFiles: size, mtime, folder flag.
using Row = std::tuple<int64_t, int64_t, bool>;
using Rows = std::map<std::string, Row>;

void MakeSparse(const std::string& path, off_t size) {
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
}

void MakeDir(const std::string& path) {
  ASSERT_EQ(mkdir(path.c_str(), 0775), 0) << path;
}

Rows ReadRows() {
  Rows rows;
  TableList* raw = nullptr;
  EXPECT_EQ(SendQuery(&raw, "SELECT PATH,SIZE,MTIME,ISFOLDER FROM LocalFiles;"), 0);
  std::unique_ptr<TableList> list(raw);
  for (TableList* r = raw; r; r = r->pNext) {
    rows[r->GetValue(0)] = Row(strtoll(r->GetValue(1), nullptr, 10),
                               strtoll(r->GetValue(2), nullptr, 10),
                               strtoll(r->GetValue(3), nullptr, 10) != 0);
  }
  return rows;
}

// What the table should hold for a path of the real folder.
Row RowOf(const std::string& phys) {
  struct stat st;
  EXPECT_EQ(stat(phys.c_str(), &st), 0) << phys;
  bool folder = S_ISDIR(st.st_mode);
  return Row(static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtime),
             folder);
}

// An item as the local listing hands one out.
// The local left-out records: path and reason.
std::map<std::string, int> LeftOutRows() {
  std::map<std::string, int> out;
  TableList* raw = nullptr;
  if (SendQuery(&raw, "SELECT PATH,REASON FROM LeftOut WHERE SIDE=%d;",
                static_cast<int>(kLeftOutLocal)) != 0)
    return out;
  std::unique_ptr<TableList> list(raw);
  for (TableList* r = raw; r; r = r->pNext) {
    out[r->GetValue(0)] = atoi(r->GetValue(1));
  }
  return out;
}

class Item : public virtual FileInfo {
 public:
  Item(const char* name, int64_t size, bool folder)
      : name_(name), path_(std::string("/") + name), size_(size), folder_(folder) {}
  const char* getName() override { return name_.c_str(); }
  int64_t getSize() override { return size_; }
  int64_t getTime() override { return 1; }
  int64_t getModifiedTimeMS() override { return 1000; }
  const char* getParentPath() override { return "/"; }
  const char* getFullPath() override { return path_.c_str(); }
  const char* getID() override { return path_.c_str(); }
  bool isFolder() override { return folder_; }

 private:
  std::string name_, path_;
  int64_t size_;
  bool folder_;
};

TEST(IsLocalFileVaildTest, Cases) {
  struct Case {
    const char* name;
    int64_t size;
    bool folder;
    bool valid;
  } cases[] = {
      {"a.txt", 5, false, true},
      {".", 4096, true, false},
      {"..", 4096, true, false},
      {"thumbs.DB", 10, false, false},
      {"Thumbs.db", 10, false, false},
      {"thumbs.DB", 4096, true, true},  // only files of that name are left out
      {"Thumbs.db.txt", 10, false, true},
      {"a:b.txt", 1, false, false},
      {"a:b", 4096, true, false},
      {"big", kMaxIndexedFileSize, false, true},
      {"big", kMaxIndexedFileSize + 1, false, false},
  };
  for (const Case& c : cases) {
    Item item(c.name, c.size, c.folder);
    EXPECT_EQ(IsLocalFileVaild(&item), c.valid)
        << c.name << " size " << c.size << " folder " << c.folder;
  }
  EXPECT_FALSE(IsLocalFileVaild(nullptr));
}

class LocalIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("local_index");
    ASSERT_FALSE(dir_.empty());
    root_ = dir_ + "/root";
    MakeDir(root_);
    ASSERT_EQ(InitFilesTables((dir_ + "/test.db").c_str()), 0);
    g_pLocalFSM = new LocalFSM(root_.c_str());
    bLocalIndexed = false;
    g_bReSync = false;
  }
  void TearDown() override {
    delete g_pLocalFSM;
    g_pLocalFSM = nullptr;
    (void)DeinitFilesTables();
    RemoveTestTree(dir_);
  }

  std::string P(const std::string& rel) const { return root_ + rel; }

  // The expected row of every listed relative path, read from the folder.
  Rows Expect(const std::vector<std::string>& rels) const {
    Rows rows;
    for (const std::string& rel : rels) rows[rel] = RowOf(P(rel));
    return rows;
  }

  // Waits until the watcher has a due event (changes become due more than
  // ten seconds after the last one), then a second more: the reader thread
  // takes the events of one burst in polls 100 ms apart, and more under
  // load, so the burst's last ones become due a little after its first.
  void WaitForDueEvents() {
    for (int i = 0; i < 30 && !g_pLocalFSM->HasEvent(); ++i) {
      (void)g_pLocalFSM->WaitEvent(1);
    }
    ASSERT_TRUE(g_pLocalFSM->HasEvent());
    usleep(1000 * 1000);
  }

  std::string dir_, root_;
  LocalUpdaterState state_;
};

// The first turn walks the folder: what may be synchronised is indexed,
// what may not is left out, and a link back into the tree stops the walk
// from going round in circles instead of failing it.
TEST_F(LocalIndexTest, FullWalkIndexesWhatBelongsInTheIndex) {
  EXPECT_TRUE(WriteFile(P("/a.txt"), "alpha"));
  MakeDir(P("/docs"));
  MakeDir(P("/docs/sub"));
  EXPECT_TRUE(WriteFile(P("/docs/sub/c.txt"), "gamma"));
  EXPECT_TRUE(WriteFile(P("/docs/it's.txt"), "quote"));
  EXPECT_TRUE(WriteFile(P("/thumbs.DB"), "cache of a file browser"));
  MakeDir(P("/pics"));
  EXPECT_TRUE(WriteFile(P("/odd:name.txt"), "colon"));
  MakeSparse(P("/at_limit.bin"), kMaxIndexedFileSize);
  MakeSparse(P("/over_limit.bin"), kMaxIndexedFileSize + 1);
  ASSERT_EQ(symlink("..", P("/docs/up").c_str()), 0);
  ASSERT_EQ(symlink(".", P("/docs/sub/self").c_str()), 0);

  EXPECT_EQ(LocalTableUpdaterTurn(&state_), 0);
  EXPECT_EQ(state_.iWalkResult, 0);
  EXPECT_TRUE(bLocalIndexed);
  EXPECT_TRUE(g_bReSync);
  EXPECT_TRUE(g_pLocalFSM->IsEventReady());
  EXPECT_EQ(ReadRows(), Expect({"/a.txt", "/docs", "/docs/sub", "/docs/sub/c.txt",
                                "/docs/it's.txt", "/pics", "/at_limit.bin"}));
  // What is there but left out is recorded, so that no pass reads its
  // absence as a deletion.
  EXPECT_EQ(LeftOutRows(),
            (std::map<std::string, int>{{"/docs/sub/self", kLeftOutLink},
                                        {"/docs/up", kLeftOutLink},
                                        {"/odd:name.txt", kLeftOutExcluded},
                                        {"/over_limit.bin", kLeftOutTooLarge},
                                        {"/thumbs.DB", kLeftOutExcluded}}));

  // Parents come before their children in row order.
  TableList* raw = nullptr;
  ASSERT_EQ(SendQuery(&raw, "SELECT PATH FROM LocalFiles ORDER BY FID DESC;"), 0);
  std::unique_ptr<TableList> list(raw);
  std::vector<std::string> order;
  for (TableList* r = raw; r; r = r->pNext) order.push_back(r->GetValue(0));
  auto pos = [&](const std::string& p) {
    return std::find(order.begin(), order.end(), p) - order.begin();
  };
  EXPECT_LT(pos("/docs"), pos("/docs/sub"));
  EXPECT_LT(pos("/docs/sub"), pos("/docs/sub/c.txt"));
}

// Changes made while the daemon runs reach the table in one batch once they
// are due: a folder moved in with content, a deletion that takes the
// folder's subtree but no path that merely begins with the same letters,
// and a modified file.
TEST_F(LocalIndexTest, EventBatchAppliesCreateDeleteAndModify) {
  for (const char* d : {"/A", "/A/deep", "/AB", "/a", "/A_B", "/AXB"}) {
    MakeDir(P(d));
  }
  for (const char* f :
       {"/A/x", "/A/deep/y", "/AB/z", "/a/w", "/A_B/v", "/AXB/u", "/m.txt"}) {
    EXPECT_TRUE(WriteFile(P(f), "1"));
  }
  ASSERT_EQ(LocalTableUpdaterTurn(&state_), 0);
  ASSERT_TRUE(bLocalIndexed);

  // A folder prepared elsewhere and moved in at once.
  const std::string stage = dir_ + "/stage";
  MakeDir(stage);
  MakeDir(stage + "/sub");
  EXPECT_TRUE(WriteFile(stage + "/f1", "one"));
  EXPECT_TRUE(WriteFile(stage + "/sub/f2", "two"));
  ASSERT_EQ(rename(stage.c_str(), P("/N").c_str()), 0);
  ASSERT_TRUE(RemoveTestTree(P("/A")));
  ASSERT_TRUE(RemoveTestTree(P("/A_B")));
  EXPECT_TRUE(WriteFile(P("/m.txt"), "modified, longer"));

  WaitForDueEvents();
  g_bReSync = false;
  EXPECT_EQ(LocalTableUpdaterTurn(&state_), 0);
  EXPECT_TRUE(g_bReSync);
  EXPECT_EQ(ReadRows(), Expect({"/AB", "/AB/z", "/a", "/a/w", "/AXB", "/AXB/u",
                                "/m.txt", "/N", "/N/f1", "/N/sub", "/N/sub/f2"}));

  // The new subfolder is watched: a file made in it later arrives too.
  EXPECT_TRUE(WriteFile(P("/N/sub/late.txt"), "late"));
  WaitForDueEvents();
  EXPECT_EQ(LocalTableUpdaterTurn(&state_), 0);
  Rows rows = ReadRows();
  ASSERT_EQ(rows.count("/N/sub/late.txt"), 1u);
  EXPECT_EQ(rows["/N/sub/late.txt"], RowOf(P("/N/sub/late.txt")));
}

// A folder renamed away and another of the same name made in its place
// within one quiet period: the two events merge into one creation, and the
// rows below the folder are what the new one holds, not what the old one
// held (rows of files no longer there would be taken for files on the NAS).
TEST_F(LocalIndexTest, FolderReplacedWithinOneQuietPeriod) {
  MakeDir(P("/F"));
  EXPECT_TRUE(WriteFile(P("/F/old1"), "1"));
  EXPECT_TRUE(WriteFile(P("/F/old2"), "2"));
  ASSERT_EQ(LocalTableUpdaterTurn(&state_), 0);
  ASSERT_EQ(ReadRows(), Expect({"/F", "/F/old1", "/F/old2"}));

  ASSERT_EQ(rename(P("/F").c_str(), P("/G").c_str()), 0);
  MakeDir(P("/F"));
  EXPECT_TRUE(WriteFile(P("/F/new"), "3"));
  WaitForDueEvents();
  EXPECT_EQ(LocalTableUpdaterTurn(&state_), 0);
  EXPECT_EQ(ReadRows(), Expect({"/F", "/F/new", "/G", "/G/old1", "/G/old2"}));
}

// Links and folders that appear while watching are judged as the walk
// judges them: "ln -s . loop" (which would otherwise index a second copy of
// the whole tree), links to a folder and to a file outside, and the app's
// own folder moved in are recorded as left out, and nothing below them is
// indexed.
TEST_F(LocalIndexTest, LinksAndTheAppsFolderAppearingWhileWatchedAreLeftOut) {
  MakeDir(P("/docs"));
  EXPECT_TRUE(WriteFile(P("/docs/a.txt"), "a"));
  MakeDir(dir_ + "/outside");
  EXPECT_TRUE(WriteFile(dir_ + "/outside/s.txt", "s"));
  MakeDir(dir_ + "/conf");
  EXPECT_TRUE(WriteFile(dir_ + "/conf/auth.json", "token"));
  g_pLocalFSM->SetPrivateFolders({dir_ + "/conf"});
  ASSERT_EQ(LocalTableUpdaterTurn(&state_), 0);
  ASSERT_EQ(ReadRows(), Expect({"/docs", "/docs/a.txt"}));

  ASSERT_EQ(symlink(".", P("/loop").c_str()), 0);
  ASSERT_EQ(symlink("docs", P("/docs2").c_str()), 0);
  ASSERT_EQ(symlink((dir_ + "/outside").c_str(), P("/out").c_str()), 0);
  ASSERT_EQ(symlink((dir_ + "/outside/s.txt").c_str(), P("/s.txt").c_str()), 0);
  ASSERT_EQ(rename((dir_ + "/conf").c_str(), P("/.cirrad").c_str()), 0);
  WaitForDueEvents();
  EXPECT_EQ(LocalTableUpdaterTurn(&state_), 0);
  EXPECT_EQ(ReadRows(), Expect({"/docs", "/docs/a.txt"}));
  EXPECT_EQ(LeftOutRows(),
            (std::map<std::string, int>{{"/.cirrad", kLeftOutAppFolder},
                                        {"/docs2", kLeftOutLink},
                                        {"/loop", kLeftOutLink},
                                        {"/out", kLeftOutLink},
                                        {"/s.txt", kLeftOutLink}}));
}

// A file that grows past the largest indexed size while watched leaves the
// index for the left-out records, and comes back when it shrinks again.
TEST_F(LocalIndexTest, FileGrownPastTheLimitIsRecordedAsLeftOut) {
  EXPECT_TRUE(WriteFile(P("/grow.bin"), "small"));
  ASSERT_EQ(LocalTableUpdaterTurn(&state_), 0);
  ASSERT_EQ(ReadRows(), Expect({"/grow.bin"}));

  MakeSparse(P("/grow.bin"), kMaxIndexedFileSize + 1);
  WaitForDueEvents();
  EXPECT_EQ(LocalTableUpdaterTurn(&state_), 0);
  EXPECT_TRUE(ReadRows().empty());
  EXPECT_EQ(LeftOutRows(),
            (std::map<std::string, int>{{"/grow.bin", kLeftOutTooLarge}}));

  ASSERT_EQ(truncate(P("/grow.bin").c_str(), 3), 0);
  WaitForDueEvents();
  EXPECT_EQ(LocalTableUpdaterTurn(&state_), 0);
  EXPECT_EQ(ReadRows(), Expect({"/grow.bin"}));
  EXPECT_TRUE(LeftOutRows().empty());
}

// A batch that meets an unusable event changes nothing at all, and the
// changes it swallowed are not lost: the updater pauses and then walks the
// folder again.
TEST_F(LocalIndexTest, OverflowBatchIsRolledBackAndRecoveredByAWalk) {
  EXPECT_TRUE(WriteFile(P("/old.txt"), "old"));
  ASSERT_EQ(LocalTableUpdaterTurn(&state_), 0);
  const Rows before = ReadRows();
  ASSERT_EQ(before, Expect({"/old.txt"}));

  EXPECT_TRUE(WriteFile(P("/new.txt"), "new"));
  ASSERT_EQ(unlink(P("/old.txt").c_str()), 0);
  ASSERT_EQ(g_pLocalFSM->AddEvent(new LocalEvent(
                LocalEvent::Overflow, "/", static_cast<int64_t>(time(nullptr)))),
            0);
  WaitForDueEvents();
  // Let the overflow notice become due as well.
  sleep(1);

  EXPECT_EQ(LocalTableUpdaterTurn(&state_), kIndexFailPause);
  EXPECT_EQ(ReadRows(), before);

  EXPECT_EQ(LocalTableUpdaterTurn(&state_), 0);
  EXPECT_TRUE(bLocalIndexed);
  EXPECT_EQ(ReadRows(), Expect({"/new.txt"}));
}

// A reindex request (the synchronised folder came back) makes the next turn
// walk again.
TEST_F(LocalIndexTest, ReindexRequestWalksAgain) {
  ASSERT_EQ(LocalTableUpdaterTurn(&state_), 0);
  ASSERT_TRUE(ReadRows().empty());
  EXPECT_TRUE(WriteFile(P("/while_away.txt"), "w"));
  RequestLocalReindex();
  EXPECT_FALSE(bLocalIndexed);
  EXPECT_FALSE(g_pLocalFSM->IsEventReady());
  EXPECT_EQ(LocalTableUpdaterTurn(&state_), 0);
  EXPECT_TRUE(bLocalIndexed);
  EXPECT_EQ(ReadRows(), Expect({"/while_away.txt"}));
}

// The unusable types fail the batch with -75 whatever else it holds.
TEST_F(LocalIndexTest, UnusableEventTypesFailTheBatch) {
  ASSERT_EQ(LocalTableUpdaterTurn(&state_), 0);
  for (LocalEvent::Type type : {LocalEvent::Unknow, LocalEvent::Overflow}) {
    SCOPED_TRACE(type);
    ASSERT_EQ(g_pLocalFSM->AddEvent(new LocalEvent(
                  type, "/x", static_cast<int64_t>(time(nullptr)) - 60)),
              0);
    EXPECT_EQ(UpdateLocalTable(), -75);
    EXPECT_TRUE(ReadRows().empty());
  }
}

// While the first walk runs, every other user of the database waits for
// it: a reader never sees a partly built local table.
TEST_F(LocalIndexTest, ReadersNeverSeeAPartialWalk) {
  constexpr int kFolders = 20, kFiles = 100;
  for (int d = 0; d < kFolders; ++d) {
    std::string dir = P("/d" + std::to_string(d));
    MakeDir(dir);
    for (int f = 0; f < kFiles; ++f)
      EXPECT_TRUE(WriteFile(dir + "/f" + std::to_string(f), ""));
  }
  const int kTotal = kFolders * (kFiles + 1);

  ResumeIndexUpdaters();
  std::thread updater([] { LocalTableUpdater(nullptr); });
  std::vector<int> seen;
  for (int i = 0; i < 100000 && !bLocalIndexed; ++i) {
    seen.push_back(GetResultNumber("FROM LocalFiles;"));
  }
  seen.push_back(GetResultNumber("FROM LocalFiles;"));
  StopIndexUpdaters();
  updater.join();
  ResumeIndexUpdaters();

  ASSERT_TRUE(bLocalIndexed);
  for (int n : seen) EXPECT_TRUE(n == 0 || n == kTotal) << n;
  EXPECT_EQ(seen.back(), kTotal);
}

}  // namespace
