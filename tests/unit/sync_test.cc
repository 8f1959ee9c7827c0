// Tests of the synchronisation engine, driven on real pieces: a real
// synchronised folder (LocalFSM), a real SQLite file with the daemon's
// tables, the drive of the service emulator over real HTTP (CirApiFSM), and
// the real index updaters. Each cycle re-indexes both sides completely, runs
// the passes as the control loop does and waits for the tasks they started.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cirrad_setting.h"
#include "path_backoff.h"
#include "sync_env.h"
#include "sync_guard.h"
#include "wait_until.h"

using namespace sync_env;

// The decision table: for one path, what the passes together do. One test
// per row, named after it.
class SyncDecisionTable : public SyncEnvTest,
                          public ::testing::WithParamInterface<Case> {};

TEST_P(SyncDecisionTable, EndsInAgreement) {
  const Case& c = GetParam();
  for (const Entry& x : c.local) {
    if (x.data)
      e.Local(x.path, x.data, x.t);
    else
      e.LocalDir(x.path);
  }
  for (const Entry& x : c.remote) {
    if (x.data)
      e.Remote(x.path, x.data, x.t);
    else
      e.RemoteDir(x.path);
  }
  for (const Entry& x : c.sync) e.Sync(x);
  SyncSwitches sw;
  sw.bRemoteDelete = c.bRemoteDelete;
  sw.bLocalDelete = c.bLocalDelete;
  EXPECT_LE(e.Settle(sw), 12);
  EXPECT_EQ(TreeText(c.want), TreeText(e.LocalTree()));
  EXPECT_EQ(TreeText(c.wantRemote.empty() ? c.want : c.wantRemote),
            TreeText(e.RemoteTree()));
  EXPECT_EQ(c.wantSync, e.SyncPaths());
  if (c.wantBoard != nullptr) {
    EXPECT_NE(std::string::npos, Board().find(c.wantBoard));
    e.Index();
    EXPECT_EQ(0, VerifyFiles());  // what the board reports holds back no other pass
  }
  if (c.bNoTransfer) {
    EXPECT_EQ(0, e.env.emu.Counter("upload_link"));
    EXPECT_EQ(0, e.env.emu.Counter("transfer_get"));
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, SyncDecisionTable,
                         ::testing::ValuesIn(DecisionTableCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return TestName(info.param);
                         });

// The failed-upload log matches whole lines only: a path that is a prefix of
// a failed one (or contains it) is not taken for it.
TEST(FailedUploadLog, WholeLinesOnly) {
  std::string dir = MakeTempDir("synclog");
  ASSERT_FALSE(dir.empty());
  SetFailedUploadLogPath(dir + "/error.log");
  EXPECT_EQ(0, IsUploadFailedBefore("/a.txt"));  // no log yet
  ASSERT_EQ(0, AppendFailedUpload("/docs/report.txt"));
  ASSERT_EQ(0, AppendFailedUpload("/x y.txt"));
  EXPECT_EQ(-22, AppendFailedUpload("/bad\nupload /docs/a failed"));
  const struct {
    const char* path;
    int want;
  } cases[] = {
      {"/docs/report.txt", 1},
      {"/x y.txt", 1},
      {"/docs/report", 0},
      {"/docs/report.txt.bak", 0},
      {"/docs", 0},
      {"report.txt", 0},
      {"/docs/a", 0},
      {"/DOCS/report.txt", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.want, IsUploadFailedBefore(c.path)) << c.path;
  }
  RemoveTestTree(dir);
}

TEST(DisplayName, ShortenedAndEscaped) {
  const struct {
    const char* path;
    const char* want;
  } cases[] = {
      {"/d/abcdefghijklmno",
       "<abbr title=\"/d/abcdefghijklmno\">abcdefghijklmno</abbr>"},
      {"/abcdefghijklmnop",
       "<abbr title=\"/abcdefghijklmnop\">abcdefghijklmno... </abbr>"},
      {"/abcdefghijklmnop.txt",
       "<abbr title=\"/abcdefghijklmnop.txt\">abcdefghijklmno... </abbr>"},
      {"/a<b>&\"c.txt",
       "<abbr "
       "title=\"/a&lt;b&gt;&amp;&quot;c.txt\">a&lt;b&gt;&amp;&quot;c.txt</abbr>"},
      // Eight double-width characters fit, the ninth does not.
      {"/\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80"
       "\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80",
       "<abbr "
       "title=\"/"
       "\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80\xe4"
       "\xb8\x80\xe4\xb8\x80\xe4\xb8\x80\">"
       "\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80\xe4\xb8\x80\xe4"
       "\xb8\x80\xe4\xb8\x80... </abbr>"},
      // A cut-off multi-byte character at the end is not shown half.
      {"/ab\xe4\xb8", "<abbr title=\"/ab\xe4\xb8\">ab... </abbr>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.want, GetDisplayFileName(c.path)) << c.path;
}

using SyncPasses = SyncEnvTest;
using SyncTasks = SyncEnvTest;

// A synchronised folder with a file and a file in a folder, settled: the
// drive holds the same three items (`before`).
class SyncRootGuard : public SyncEnvTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SyncEnvTest::SetUp());
    e.Local("/f.txt", "A", T1);
    e.Local("/d/g.txt", "G", T1);
    e.Settle(sw);
    before = e.RemoteTree();
    ASSERT_EQ(3u, before.size());
  }
  SyncSwitches sw;
  Tree before;
};

// While the synchronised folder is away, its emptied index must not read as
// "everything was deleted": nothing is deleted on the drive, the board shows
// the missing folder, and a different folder put in its place is walked
// before any deletion pass runs.
TEST_F(SyncRootGuard, VanishedFolderDeletesNothing) {
  ASSERT_EQ(3u, e.SyncPaths().size());

  ASSERT_EQ(0, rename(e.local.c_str(), (e.local + ".away").c_str()));
  // What the event batch does once the folder's deletion events are due.
  ASSERT_EQ(0, SendQuery(nullptr, "DELETE FROM LocalFiles;"));
  bLocalIndexed = true;
  bRemoteIndexed = true;
  int slot = -1;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(-2, e.Passes(sw));
  EXPECT_NE(std::string::npos, Board().find("Local Sync Folder Does not Exist."));
  EXPECT_EQ(TreeText(before), TreeText(e.RemoteTree()));
  EXPECT_EQ(3u, e.SyncPaths().size());
  EXPECT_FALSE(bLocalIndexed);  // a new walk is required

  // An empty folder appears under the same name (a mount point without its
  // volume): it is another folder; nothing is compared while it is there.
  MkdirP(e.local);
  bLocalIndexed = true;  // as if an event batch had finished meanwhile
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(-2, RunSyncPasses(sw, e.local.c_str(), &slot));
  }
  EXPECT_NE(std::string::npos, Board().find("an empty folder at " + e.local +
                                            " that is not the synchronised folder"));
  EXPECT_EQ(std::string::npos, Board().find("Local Sync Folder Does not Exist."));
  EXPECT_EQ(TreeText(before), TreeText(e.RemoteTree()));

  // The real folder comes back: walked again, everything stays.
  ASSERT_EQ(0, rmdir(e.local.c_str()));
  ASSERT_EQ(0, rename((e.local + ".away").c_str(), e.local.c_str()));
  EXPECT_EQ(0, RunSyncPasses(sw, e.local.c_str(), &slot));
  EXPECT_FALSE(bLocalIndexed);  // a new walk is required
  EXPECT_EQ(std::string::npos, Board().find("not the synchronised folder"));
  e.Settle(sw);
  EXPECT_EQ(TreeText(before), TreeText(e.RemoteTree()));
  EXPECT_EQ(TreeText(before), TreeText(e.LocalTree()));
  EXPECT_EQ(3u, e.SyncPaths().size());
}

// The synchronised folder deleted and made again empty (it may even get the
// old folder's inode number back): nothing is poured into it and nothing
// deleted until a confirmation adopts it; then the drive's content comes
// into it and the drive keeps everything.
TEST_F(SyncRootGuard, ReplacedFolderWaitsForConfirmation) {
  const std::string conf = e.env.root + "/conf";
  MkdirP(conf);
  SetConfirmDir(conf);

  // A confirmation given before anything was held back confirms nothing.
  ASSERT_EQ(0, WriteConfirmFile(conf.c_str(), kConfirmAll));
  e.Cycle(sw);
  EXPECT_FALSE(Exists(conf + "/confirm"));

  RemoveTestTree(e.local);
  MkdirP(e.local);
  EXPECT_EQ(3, e.Settle(sw, 2));  // never settles: every cycle is held back
  EXPECT_EQ("", TreeText(e.LocalTree()));
  EXPECT_EQ(TreeText(before), TreeText(e.RemoteTree()));
  EXPECT_NE(std::string::npos, Board().find("not the synchronised folder"));

  // A confirmation of deletions does not adopt a folder.
  ASSERT_EQ(0, WriteConfirmFile(conf.c_str(), DeleteConfirmation(100)));
  EXPECT_EQ(3, e.Settle(sw, 2));
  EXPECT_FALSE(Exists(conf + "/confirm"));
  EXPECT_EQ("", TreeText(e.LocalTree()));

  ASSERT_EQ(0, WriteConfirmFile(conf.c_str(), kConfirmAll));
  e.Settle(sw);
  EXPECT_EQ(std::string::npos, Board().find("not the synchronised folder"));
  EXPECT_EQ(TreeText(before), TreeText(e.RemoteTree()));
  EXPECT_EQ(TreeText(before), TreeText(e.LocalTree()));
  EXPECT_EQ(3u, e.SyncPaths().size());
  SetConfirmDir("");
}

// Another drive account behind the same login: the recorded state of the
// first one is dropped (both sides are then merged as at a first
// synchronisation) and the board says so until the first merge is done.
TEST_F(SyncRootGuard, AnotherAccountStartsOverAndSaysSo) {
  const char kNotice[] = "Logged in to another drive account";
  ASSERT_EQ(3u, e.SyncPaths().size());
  ASSERT_EQ(0, SettleAccount("first"));  // the first identity is recorded
  EXPECT_EQ(0, SettleAccount("first"));
  EXPECT_EQ(3u, e.SyncPaths().size());
  EXPECT_EQ(std::string::npos, Board().find(kNotice));

  EXPECT_EQ(1, SettleAccount("second"));
  EXPECT_TRUE(e.SyncPaths().empty());
  EXPECT_NE(std::string::npos, Board().find(kNotice)) << Board();
  EXPECT_EQ(0, SettleAccount("second"));
  EndAccountNotice();
  EXPECT_EQ(std::string::npos, Board().find(kNotice));
  e.Settle(sw);
  EXPECT_EQ(TreeText(before), TreeText(e.RemoteTree()));
  EXPECT_EQ(TreeText(before), TreeText(e.LocalTree()));
}

// 600 new local files: the first cycle dispatches 512 and asks for the next
// cycle at once; later cycles upload the rest.
TEST_F(SyncPasses, ManyNewFilesOverSeveralCycles) {
  for (int i = 0; i < 600; ++i) {
    e.Local("/many/f" + std::to_string(i) + ".txt", "x" + std::to_string(i), T1);
  }
  SyncSwitches sw;
  e.Cycle(sw);
  EXPECT_TRUE(g_bReIndex);
  EXPECT_GE(e.RemoteTree().size(), 513u);
  EXPECT_LE(e.Settle(sw), 12);
  Tree remote = e.RemoteTree();
  EXPECT_EQ(601u, remote.size());
  EXPECT_EQ("x599", remote["/many/f599.txt"]);
  EXPECT_EQ(601u, e.SyncPaths().size());
}

// Filters and the size limit keep files from being transferred, but a file
// over the limit that was synchronised is still deleted on the other side.
TEST_F(SyncPasses, FiltersAndSizeLimit) {
  ASSERT_EQ(0, InsertFileFilter(".tmp", "ExtNameFilter"));
  ASSERT_EQ(0, InsertPathFilter("/skip", "ExtPathFilter"));
  g_iFileSizeLimit = 1000;
  const std::string big(2000, 'b');
  e.Local("/a.tmp", "T", T1);
  e.Remote("/b.TMP", "T", T1);
  e.Local("/skip/x.txt", "S", T1);
  e.Local("/skipped.txt", "K", T1);  // not below /skip
  e.Local("/big.bin", big, T1);
  e.Remote("/big2.bin", big, T1);
  e.Remote("/big3.bin", big, T1);  // deleted locally since synchronised
  e.Sync("/big3.bin", false, T1, 2000);
  e.Remote("/c.tmp", "C", T1);  // filtered: its local deletion is not carried
  e.Sync("/c.tmp", false, T1, 1);
  SyncSwitches sw;
  e.Settle(sw);
  g_iFileSizeLimit = 0;
  Tree local = e.LocalTree(), remote = e.RemoteTree();
  EXPECT_EQ(0u, remote.count("/a.tmp"));
  EXPECT_EQ(0u, local.count("/b.TMP"));
  EXPECT_EQ(0u, remote.count("/skip/x.txt"));
  EXPECT_EQ(1u, remote.count("/skipped.txt"));
  EXPECT_EQ(0u, remote.count("/big.bin"));
  EXPECT_EQ(0u, local.count("/big2.bin"));
  EXPECT_EQ(0u, remote.count("/big3.bin"));
  EXPECT_EQ(1u, remote.count("/c.tmp"));
}

// A folder deleted on the drive is not deleted on the NAS while it holds a
// file that was never synchronised: one over the size limit (known to the
// index), or one saved after the index was last brought up to date (found
// only by looking at the folder right before the deletion). The
// synchronised file in it follows the drive's deletion.
TEST_F(SyncPasses, FolderDeletionKeepsWhatWasNeverSynchronised) {
  g_iFileSizeLimit = 1000;
  e.Local("/s/big.bin", std::string(2000, 'b'), T1);
  e.Sync("/s", true, T1, 0);
  e.Local("/e/a.txt", "A", T1);
  e.Sync("/e", true, T1, 0);
  e.Sync("/e/a.txt", false, T1, 1);
  e.Index();
  e.Local("/e/late.txt", "L", T2);  // not indexed yet
  SyncSwitches sw;
  int slot = -1;
  EXPECT_EQ(0, RunSyncPasses(sw, e.local.c_str(), &slot));
  g_Executer.JoinAll();
  TransferExecuter.JoinAll();
  g_iFileSizeLimit = 0;
  Tree local = e.LocalTree();
  EXPECT_EQ(TreeText({{"/e", kDir},
                      {"/e/late.txt", "L"},
                      {"/s", kDir},
                      {"/s/big.bin", std::string(2000, 'b')}}),
            TreeText(local));
}

// The real NAS side, whose folder creations stand for the moment the
// drive's index completes (its updater thread sets the flag at any time).
class DriveIndexedOnMkdir : public LocalFSM {
 public:
  using LocalFSM::LocalFSM;
  [[nodiscard]] int Mkdir(const char* path) override {
    const int rc = LocalFSM::Mkdir(path);
    bRemoteIndexed = true;
    return rc;
  }
};

// The drive's index completes within a cycle that left out the drive's
// new-folders pass (the index was not complete then), while the NAS gets a
// folder of the drive: the new files of a NAS folder the drive lacks wait
// for the next cycle, which makes the folder first. Uploaded in that cycle,
// each would fail for want of its folder and be held back unsynchronised.
TEST_F(SyncPasses, NewFilesWaitForTheFolderPassOfTheirCycle) {
  e.Local("/n/a.txt", "A", T1);
  e.Local("/n/b.txt", "B", T1);
  e.RemoteDir("/r");
  e.Index();
  delete g_pLocalFSM;
  g_pLocalFSM = new DriveIndexedOnMkdir(e.local.c_str());
  bRemoteIndexed = false;  // the drive's walk still runs
  SyncSwitches sw;
  ASSERT_EQ(0, e.Passes(sw));
  ASSERT_TRUE(bRemoteIndexed);  // it completed during the cycle
  EXPECT_FALSE(PathHeldBack("/n/a.txt"));
  EXPECT_FALSE(PathHeldBack("/n/b.txt"));
  e.Cycle(sw);
  EXPECT_EQ(
      TreeText({{"/n", kDir}, {"/n/a.txt", "A"}, {"/n/b.txt", "B"}, {"/r", kDir}}),
      TreeText(e.RemoteTree()));
}

// A drive that refuses an upload for lack of space and a drive file bigger
// than the NAS volume's free space both show their error row; the upload
// goes through in a later cycle once the drive has room again.
TEST_F(SyncTasks, NoSpaceRowsOnTheBoard) {
  ASSERT_EQ(200, e.env.emu.Control("/_emu/fault?name=upload_507"));
  ASSERT_EQ(200, e.env.AddPebibyteEntry());
  e.Local("/u.txt", "U", T1);
  SyncSwitches sw;
  e.Index();
  int slot = -1;
  ASSERT_EQ(0, RunSyncPasses(sw, e.local.c_str(), &slot));
  // The board is read once both tasks reached their error rows: the
  // progress figures of a running transfer are read without a lock by
  // design (display only), which the thread sanitizer would report.
  for (int i = 0; i < 100 && e.env.emu.Counter("upload_link") < 1; ++i) {
    usleep(100 * 1000);
  }
  sleep(2);
  bool bRemoteFull = false, bLocalFull = false;
  for (int i = 0; i < 100 && !(bRemoteFull && bLocalFull); ++i) {
    std::string b = Board();
    bRemoteFull =
        bRemoteFull || b.find("Cirrad No space left.") != std::string::npos;
    // 1 PiB is also above the largest file the NAS side takes in: it is
    // never downloaded and the board says so.
    bLocalFull =
        bLocalFull || b.find("Too large to synchronise") != std::string::npos;
    usleep(100 * 1000);
  }
  EXPECT_TRUE(bRemoteFull);
  EXPECT_TRUE(bLocalFull);
  TransferExecuter.JoinAll();
  EXPECT_EQ(std::string::npos, Board().find("No space left."));
  EXPECT_EQ(0u, e.RemoteTree().count("/u.txt"));
  EXPECT_EQ(0u, e.LocalTree().count("/huge.bin"));

  e.env.ClearFaults();
  ASSERT_EQ(200, e.env.emu.Control("/_emu/clear_raw_entries"));
  ResetBackoff();  // as after a restart: the failed paths go at once
  e.Settle(sw);
  EXPECT_EQ("U", e.RemoteTree()["/u.txt"]);
}

// Downloads that do not fit the NAS volume (a file new on the drive, and a
// drive edit of a synchronised file) show the volume's error row and place
// nothing; both arrive once the volume has room. The synchronised folder is
// a small memory file system of its own (needs the right to mount).
TEST_F(SyncTasks, DownloadsThatDoNotFitTheVolumeWait) {
  if (mount("cirrad_test", e.local.c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "cannot mount a small volume: " << strerror(errno);
  }
  struct Unmount {
    std::string dir;
    ~Unmount() { (void)umount2(dir.c_str(), MNT_DETACH); }
  } unmount{e.local};
  const std::string big(1 << 20, 'd');
  e.Remote("/new.bin", big, T1);
  e.Local("/upd.txt", "A", T1);
  e.Remote("/upd.txt", big, T2);
  e.Sync("/upd.txt", false, T1, 1);
  SyncSwitches sw;
  e.Index();
  int slot = -1;
  ASSERT_EQ(0, RunSyncPasses(sw, e.local.c_str(), &slot));
  // Read once the tasks are past their transfer rows (see above).
  usleep(500 * 1000);
  auto rows = [] {
    const std::string b = Board();
    int n = 0;
    for (size_t at = b.find("Disk No space left."); at != std::string::npos;
         at = b.find("Disk No space left.", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_TRUE(WaitUntil([&] { return rows() == 2; }, std::chrono::seconds(10)));
  TransferExecuter.JoinAll();
  EXPECT_EQ(TreeText({{"/upd.txt", "A"}}), TreeText(e.LocalTree()));

  // The same volume made larger keeps its identity: the synchronised
  // folder is still the one it was.
  ASSERT_EQ(0,
            mount("cirrad_test", e.local.c_str(), "tmpfs", MS_REMOUNT, "size=8m"));
  ResetBackoff();
  e.Settle(sw);
  EXPECT_EQ(TreeText({{"/new.bin", big}, {"/upd.txt", big}}),
            TreeText(e.LocalTree()));
}

// A conflict can reach the update task: the pass selected the path as
// changed on one side, and by the time the task compares, the other side
// changed too. The task must leave the path to verification, which keeps
// both versions, rather than hold it back until the file changes again.
TEST_F(SyncTasks, ConflictFoundByTheUpdateTaskIsSettled) {
  e.Local("/f.txt", "BB", T2);
  e.Remote("/f.txt", "CCC", T3);
  e.Sync("/f.txt", false, T1, 1);
  e.Index();
  TableList* row = nullptr;
  ASSERT_EQ(0, SendQuery(&row,
                         "SELECT L.ID,R.ID,L.MTIME,R.MTIME,L.PATH,L.SIZE,R.SIZE,"
                         "S.MTIME,S.SIZE FROM LocalFiles L JOIN RemoteFiles R ON "
                         "R.PATH=L.PATH JOIN SyncFiles S ON S.PATH=L.PATH;"));
  ASSERT_NE(nullptr, row);
  TransferExecuter.AddTask("/f.txt", UpdateTask, row->Copy(), nullptr);
  delete row;
  TransferExecuter.JoinAll();
  // At most a retry's delay later the path is free for the passes again.
  EXPECT_TRUE(sync_e2e::WaitFor([] { return !PathHeldBack("/f.txt"); }, 15));
  SyncSwitches sw;
  e.Settle(sw);
  EXPECT_EQ(TreeText({{"/f.txt", "CCC"}, {"/f(1).txt", "BB"}}),
            TreeText(e.LocalTree()));
  EXPECT_EQ(TreeText({{"/f.txt", "CCC"}, {"/f(1).txt", "BB"}}),
            TreeText(e.RemoteTree()));
}

// A file new on the NAS whose path was saved on the drive too, after the
// drive was last listed: the upload does not replace the drive's file; the
// two meet as a conflict and both versions remain on both sides.
TEST_F(SyncTasks, UploadOfANewFileNeverReplacesOneSavedOnTheDriveMeanwhile) {
  e.Local("/n.txt", "NAS", T1);
  e.Index();
  e.Remote("/n.txt", "DRIVE", T2);  // not listed yet
  SyncSwitches sw;
  EXPECT_EQ(0, e.Passes(sw));
  EXPECT_EQ("DRIVE", e.RemoteTree()["/n.txt"]);
  // The refused upload leaves the drive's file in the drive's table, so the
  // next cycle verifies the pair instead of uploading again and again.
  EXPECT_EQ(1, GetResultNumber("FROM RemoteFiles WHERE PATH='/n.txt';"));
  e.Settle(sw);
  const Tree both = {{"/n.txt", "DRIVE"}, {"/n(1).txt", "NAS"}};
  EXPECT_EQ(TreeText(both), TreeText(e.LocalTree()));
  EXPECT_EQ(TreeText(both), TreeText(e.RemoteTree()));
}

// A deletion task asks the side where the item went missing once more
// right before it deletes: an item that side holds again (its table was
// behind it) is not deleted, and neither is one that side cannot be asked
// about. Each row: the item as synchronised, the same path put back on the
// side where it went missing after the tables were read, and what both
// sides hold after one round of passes.
struct DeletionRecheckCase {
  const char* name;
  std::function<void(SyncEnv&)> synchronised;  // before the tables are read
  std::function<void(SyncEnv&)> meanwhile;     // after
  Tree local, remote;
  bool bHeld;  // the path waits in the backoff
};

void PrintTo(const DeletionRecheckCase& c, std::ostream* os) { *os << c.name; }

std::vector<DeletionRecheckCase> DeletionRecheckCases() {
  // The file /a.txt, or the folder /d with /d/x.txt, on one side only.
  auto synchronised = [](bool bOnNas, bool bFolder) {
    return [bOnNas, bFolder](SyncEnv& e) {
      const std::string file = bFolder ? "/d/x.txt" : "/a.txt";
      const std::string data = bFolder ? "X" : "A";
      if (bOnNas) {
        e.Local(file, data, T1);
      } else {
        e.Remote(file, data, T1);
      }
      if (bFolder) e.Sync("/d", true, T1, 0);
      e.Sync(file, false, T1, 1);
    };
  };
  auto file = [synchronised](bool bOnNas) { return synchronised(bOnNas, false); };
  auto folder = [synchronised](bool bOnNas) { return synchronised(bOnNas, true); };
  const Tree a = {{"/a.txt", "A"}};
  const Tree d = {{"/d", kDir}, {"/d/x.txt", "X"}};
  return {
      {"FileGoneFromTheDrive", file(true), nullptr, {}, {}, false},
      {"FileBackOnTheDrive",
       file(true),
       [](SyncEnv& e) { e.Remote("/a.txt", "B", T2); },
       a,
       {{"/a.txt", "B"}},
       false},
      {"FileBackOnTheNas",
       file(false),
       [](SyncEnv& e) { e.Local("/a.txt", "N", T2); },
       {{"/a.txt", "N"}},
       a,
       true},
      {"FolderBackOnTheDrive", folder(true),
       [](SyncEnv& e) { e.Remote("/d/x.txt", "X", T1); }, d, d, false},
      {"FolderBackOnTheNas", folder(false),
       [](SyncEnv& e) { e.Local("/d/x.txt", "X", T1); }, d, d, true},
      {"DriveCannotBeAsked",
       file(true),
       [](SyncEnv& e) {
         ASSERT_EQ(200, e.env.emu.Control(
                            "/_emu/fault?name=status&path=/a.txt&value=500"));
       },
       a,
       {},
       true},
  };
}

class DeletionRecheck : public SyncEnvTest,
                        public ::testing::WithParamInterface<DeletionRecheckCase> {};

TEST_P(DeletionRecheck, NothingIsDeletedThatTheOtherSideStillHolds) {
  const DeletionRecheckCase& c = GetParam();
  c.synchronised(e);
  e.Index();
  if (c.meanwhile) {
    ASSERT_NO_FATAL_FAILURE(c.meanwhile(e));
  }
  SyncSwitches sw;
  EXPECT_EQ(0, e.Passes(sw));
  EXPECT_EQ(TreeText(c.local), TreeText(e.LocalTree()));
  EXPECT_EQ(TreeText(c.remote), TreeText(e.RemoteTree()));
  const char* path = c.local.count("/d") || c.remote.count("/d") ? "/d" : "/a.txt";
  EXPECT_EQ(c.bHeld, PathHeldBack(path));
}

INSTANTIATE_TEST_SUITE_P(Cases, DeletionRecheck,
                         ::testing::ValuesIn(DeletionRecheckCases()),
                         [](const ::testing::TestParamInfo<DeletionRecheckCase>& i) {
                           return std::string(i.param.name);
                         });

// An upload whose result cannot be found on the drive afterwards is logged
// and not tried again; a path the log names is skipped, its prefix is not.
TEST_F(SyncTasks, FailedUploadIsNotRepeated) {
  ASSERT_EQ(0, AppendFailedUpload("/docs/report.txt"));
  e.Local("/docs/report.txt", "R", T1);
  e.Local("/docs/report", "P", T1);
  SyncSwitches sw;
  e.Settle(sw);
  Tree remote = e.RemoteTree();
  EXPECT_EQ(0u, remote.count("/docs/report.txt"));
  EXPECT_EQ("P", remote["/docs/report"]);
}

// What the first synchronisation of small files asks of the service, per
// file: an upload takes its link and its transfer, and the digests the
// drive computed are checked with one request for its newest uploads per
// group (the eight files go in four groups, one per slot); a download takes
// its link and its transfer only, verified against the digest of the
// drive's listing. A row written before the table kept the digest (NULL)
// costs the download one look-up.
TEST(SyncTransfers, RequestsPerNewSmallFile) {
  struct Case {
    const char* name;
    bool bListedDigest;
    int iLookUpsPerDownload;
  };
  for (const Case& c :
       {Case{"listed digest", true, 0}, Case{"row without digest", false, 1}}) {
    SCOPED_TRACE(c.name);
    SyncEnv e;
    e.Start();
    if (::testing::Test::HasFatalFailure()) return;
    const int n = 8;
    for (int i = 0; i < n; ++i) {
      e.Local("/up" + std::to_string(i) + ".txt", "nas " + std::to_string(i), T1);
      e.Remote("/down" + std::to_string(i) + ".txt", "drive " + std::to_string(i),
               T2);
    }
    e.Index();
    if (!c.bListedDigest) {
      ASSERT_EQ(0, SendQuery(nullptr, "UPDATE RemoteFiles SET DIGEST=NULL;"));
    }
    std::map<std::string, int> before;
    const char* kKinds[] = {"list",         "upload_link",  "download_link",
                            "transfer_put", "transfer_get", "last_uploaded",
                            "total"};
    for (const char* k : kKinds) before[k] = e.env.emu.Counter(k);
    SyncSwitches sw;
    EXPECT_EQ(0, e.Passes(sw));
    std::map<std::string, int> used;
    for (const char* k : kKinds) used[k] = e.env.emu.Counter(k) - before[k];
    EXPECT_EQ(n, used["upload_link"]);
    EXPECT_EQ(n, used["transfer_put"]);
    EXPECT_EQ(n, used["download_link"]);
    EXPECT_EQ(n, used["transfer_get"]);
    EXPECT_EQ(n * c.iLookUpsPerDownload, used["list"]);
    EXPECT_EQ(4, used["last_uploaded"]);
    // No other request of the service's interface (transfers count apart).
    EXPECT_EQ(used["upload_link"] + used["download_link"] + used["list"] +
                  used["last_uploaded"],
              used["total"]);
    EXPECT_EQ(2u * n, e.SyncPaths().size());
    EXPECT_EQ(TreeText(e.LocalTree()), TreeText(e.RemoteTree()));
  }
}

// A group of small downloads in which one file's bytes fail the digest the
// listing gave: the others of the group are placed and recorded, that one
// is not placed (no file, no row); its row takes the drive's digest and the
// next pass places it.
TEST(SyncTransfers, GroupWithOneBadDigestPlacesTheOthers) {
  SyncEnv e;
  e.Start();
  if (::testing::Test::HasFatalFailure()) return;
  const int n = 12;  // three to a slot
  for (int i = 0; i < n; ++i) {
    e.Remote("/g/f" + std::to_string(i) + ".txt", "drive " + std::to_string(i), T2);
  }
  e.Index();
  ASSERT_EQ(0, SendQuery(nullptr,
                         "UPDATE RemoteFiles SET "
                         "DIGEST='0123456789abcdef0123456789abcdef' WHERE "
                         "PATH='/g/f5.txt';"));
  SyncSwitches sw;
  EXPECT_EQ(0, e.Passes(sw));
  Tree local = e.LocalTree();
  std::set<std::string> synced = e.SyncPaths();
  for (int i = 0; i < n; ++i) {
    const std::string path = "/g/f" + std::to_string(i) + ".txt";
    SCOPED_TRACE(path);
    if (i == 5) {
      EXPECT_EQ(0u, local.count(path));
      EXPECT_EQ(0u, synced.count(path));
    } else {
      EXPECT_EQ("drive " + std::to_string(i), local[path]);
      EXPECT_EQ(1u, synced.count(path));
    }
  }
  EXPECT_EQ(0, e.Passes(sw));
  EXPECT_EQ("drive 5", e.LocalTree()["/g/f5.txt"]);
}

// A drive file changed after the listing that a download relies on: the
// bytes fail the listed digest and nothing is placed; the row is brought up
// to date and the following cycle places what the drive holds now.
TEST(SyncTransfers, DownloadOfAFileChangedSinceTheListing) {
  for (const char* now : {"NEW", "LONGER"}) {  // same size, other size
    SCOPED_TRACE(now);
    SyncEnv e;
    e.Start();
    if (::testing::Test::HasFatalFailure()) return;
    e.Remote("/f.txt", "OLD", T1);
    e.Index();
    e.Remote("/f.txt", now, T2);
    SyncSwitches sw;
    EXPECT_EQ(0, e.Passes(sw));
    // Never the listed version's bytes, nor a mix: nothing, or what is there.
    Tree after = e.LocalTree();
    if (after.count("/f.txt") != 0) {
      EXPECT_EQ(now, after["/f.txt"]);
    }
    // The next pass places what the drive holds now, without a new listing.
    EXPECT_EQ(0, e.Passes(sw));
    EXPECT_EQ(now, e.LocalTree()["/f.txt"]);
    e.Settle(sw);
    EXPECT_EQ(TreeText({{"/f.txt", now}}), TreeText(e.LocalTree()));
    EXPECT_EQ(TreeText({{"/f.txt", now}}), TreeText(e.RemoteTree()));
  }
}

// Two synchronised files with the same time and size swapped by name, and a
// file rewritten in place with its old time put back: neither changes the
// time or the size, only the NAS file's identity. Both reach the drive as
// changes (no conflict copies). The same holds for tables of an earlier
// version, which opened without a single transfer and took the identities
// from the files that agree with them.
TEST(SyncChanges, ChangesThatKeepTimeAndSizeReachTheDrive) {
  for (bool bUpgraded : {false, true}) {
    SCOPED_TRACE(bUpgraded ? "tables of an earlier version" : "tables of now");
    SyncEnv e;
    e.Start();
    if (::testing::Test::HasFatalFailure()) return;
    const Tree before = {{"/a.jpg", "AAAA"}, {"/b.jpg", "BBBB"}, {"/c.txt", "CCCC"}};
    for (const auto& kv : before) e.Local(kv.first, kv.second, T1);
    SyncSwitches sw;
    e.Settle(sw);
    ASSERT_EQ(TreeText(before), TreeText(e.RemoteTree()));
    ASSERT_EQ(3u, e.SyncPaths().size());
    if (bUpgraded) {
      // SyncFiles as an earlier version wrote it: without the new columns.
      const std::string db = e.env.root + "/test.db";
      ASSERT_EQ(0, DeinitFilesTables());
      sqlite3* old = nullptr;
      ASSERT_EQ(SQLITE_OK, sqlite3_open(db.c_str(), &old));
      ASSERT_EQ(
          SQLITE_OK,
          sqlite3_exec(old,
                       "CREATE TABLE Kept AS SELECT FID,lID,rID,NAME,PATH,PARENT,"
                       "SIZE,MTIME,ISFOLDER FROM SyncFiles;"
                       "DROP TABLE SyncFiles;"
                       "CREATE TABLE SyncFiles(FID INTEGER PRIMARY KEY "
                       "AUTOINCREMENT,lID TEXT NOT NULL,rID TEXT NOT NULL,NAME "
                       "TEXT NOT NULL,PATH TEXT UNIQUE NOT NULL,PARENT TEXT NOT "
                       "NULL,SIZE INT DEFAULT 0 NOT NULL,MTIME INT DEFAULT 0 NOT "
                       "NULL,ISFOLDER BOOLEAN NOT NULL);"
                       "INSERT INTO SyncFiles SELECT * FROM Kept;DROP TABLE Kept;",
                       nullptr, nullptr, nullptr));
      sqlite3_close(old);
      ASSERT_EQ(0, InitFilesTables(db.c_str()));
      ASSERT_EQ(0, SettleSyncTable(e.local.c_str()));
      const int up = e.env.emu.Counter("upload_link");
      const int down = e.env.emu.Counter("transfer_get");
      e.Settle(sw);
      EXPECT_EQ(up, e.env.emu.Counter("upload_link"));
      EXPECT_EQ(down, e.env.emu.Counter("transfer_get"));
      EXPECT_EQ(3u, e.SyncPaths().size());
      EXPECT_EQ(0, GetResultNumber("FROM SyncFiles WHERE LINODE IS NULL OR "
                                   "LCTIME IS NULL OR DIGEST IS NULL;"));
    }

    const std::string a = e.local + "/a.jpg", b = e.local + "/b.jpg";
    ASSERT_EQ(0, rename(a.c_str(), (a + ".swap").c_str()));
    ASSERT_EQ(0, rename(b.c_str(), a.c_str()));
    ASSERT_EQ(0, rename((a + ".swap").c_str(), b.c_str()));
    e.Local("/c.txt", "DDDD", T1);
    e.Settle(sw);
    const Tree after = {{"/a.jpg", "BBBB"}, {"/b.jpg", "AAAA"}, {"/c.txt", "DDDD"}};
    EXPECT_EQ(TreeText(after), TreeText(e.RemoteTree()));
    EXPECT_EQ(TreeText(after), TreeText(e.LocalTree()));
  }
}

// ---- cycles over the changed paths ----

// The engine as the daemon runs it once started: the local index follows
// the change watcher's events, the drive's listing is merged into the
// table as it stands, and the cycles after the first full one look at what
// changed. A witness tells which paths a cycle looked at: /w.txt is
// settled on both sides, and its record is then altered behind the
// engine's back (through a connection of its own, which no change record
// sees), so that only a cycle comparing every path meets it (and, finding
// equal digests, records the pair again).
class ChangedPaths : public SyncEnvTest {
 protected:
  // Both sides hold `files` (content, or kDir) and /w.txt, alike, at T1;
  // the first cycles settle them.
  void StartSettled(Tree files) {
    files["/w.txt"] = "witness";
    for (const auto& kv : files) {
      if (kv.second == kDir) {
        e.LocalDir(kv.first);
        e.RemoteDir(kv.first);
      } else {
        e.Local(kv.first, kv.second, T1);
        e.Remote(kv.first, kv.second, T1);
      }
    }
    ASSERT_EQ(0, LocalTableUpdaterTurn(&state_));
    ASSERT_EQ(0, UpdateRemoteTable("/", "/", 0, "RemoteFiles"));
    bLocalIndexed = true;
    bRemoteIndexed = true;
    for (int i = 0; i < 4 && e.SyncPaths().size() < files.size(); ++i) {
      e.Passes(sw_);
    }
    ASSERT_EQ(files.size(), e.SyncPaths().size());
    ASSERT_EQ(0, e.Passes(sw_));
    PlantWitness();
  }

  void PlantWitness() {
    sqlite3* other = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_open((e.env.root + "/test.db").c_str(), &other));
    const int rc = sqlite3_exec(
        other, "UPDATE SyncFiles SET MTIME=MTIME-1 WHERE PATH='/w.txt';", nullptr,
        nullptr, nullptr);
    sqlite3_close(other);
    ASSERT_EQ(SQLITE_OK, rc);
    ASSERT_TRUE(WitnessUnseen());
  }
  bool WitnessUnseen() {
    return GetResultNumber("FROM SyncFiles WHERE PATH='/w.txt' AND MTIME=%lld;",
                           static_cast<long long>(T1 - 1)) == 1;
  }

  // The change watcher's events once due, applied; then the drive merged.
  void IndexChanges() {
    for (int i = 0; i < 40 && !g_pLocalFSM->HasEvent(); ++i) {
      (void)g_pLocalFSM->WaitEvent(1);
    }
    ASSERT_TRUE(g_pLocalFSM->HasEvent());
    // The burst's last events become due a little after its first.
    usleep(1500 * 1000);
    while (g_pLocalFSM->HasEvent()) ASSERT_EQ(0, LocalTableUpdaterTurn(&state_));
    ASSERT_EQ(0, UpdateRemoteTable("/", "/", 0, "RemoteFiles"));
  }

  void Cycles(int n) {
    for (int i = 0; i < n; ++i) {
      e.Passes(sw_);
      ASSERT_EQ(0, UpdateRemoteTable("/", "/", 0, "RemoteFiles"));
    }
  }

  SyncSwitches sw_;
  LocalUpdaterState state_;
};

// Every kind of change after a settled cycle is carried by cycles that look
// at the changed paths only: an edit, a new file and a deletion on the NAS,
// a folder deleted with its files, a folder renamed (one move on the drive),
// a new file on the drive.
TEST_F(ChangedPaths, EachChangeIsCarried) {
  ASSERT_NO_FATAL_FAILURE(StartSettled({{"/edit.txt", "old"},
                                        {"/gone.txt", "gone"},
                                        {"/dirgone", kDir},
                                        {"/dirgone/a.txt", "a"},
                                        {"/dirgone/b.txt", "b"},
                                        {"/dirmoved", kDir},
                                        {"/dirmoved/c.txt", "c"},
                                        {"/keep", kDir},
                                        {"/keep/k.txt", "k"}}));
  const int moves = e.env.emu.Counter("move");
  e.Local("/edit.txt", "edited", T2);
  e.Local("/new.txt", "new", T2);
  ASSERT_EQ(0, unlink((e.local + "/gone.txt").c_str()));
  ASSERT_EQ(0, unlink((e.local + "/dirgone/a.txt").c_str()));
  ASSERT_EQ(0, unlink((e.local + "/dirgone/b.txt").c_str()));
  ASSERT_EQ(0, rmdir((e.local + "/dirgone").c_str()));
  ASSERT_EQ(
      0, rename((e.local + "/dirmoved").c_str(), (e.local + "/dirrenamed").c_str()));
  e.Remote("/fromdrive.txt", "drive", T2);
  ASSERT_NO_FATAL_FAILURE(IndexChanges());
  ASSERT_NO_FATAL_FAILURE(Cycles(3));

  const Tree want = {{"/dirrenamed", kDir},   {"/dirrenamed/c.txt", "c"},
                     {"/edit.txt", "edited"}, {"/fromdrive.txt", "drive"},
                     {"/keep", kDir},         {"/keep/k.txt", "k"},
                     {"/new.txt", "new"},     {"/w.txt", "witness"}};
  EXPECT_EQ(TreeText(want), TreeText(e.RemoteTree()));
  EXPECT_EQ(TreeText(want), TreeText(e.LocalTree()));
  EXPECT_EQ(moves + 1, e.env.emu.Counter("move"));
  EXPECT_TRUE(WitnessUnseen());
}

// Sixty deletions among the changed paths are sixty of a hundred
// synchronised files: they wait for the administrator as they would in a
// cycle over every path.
TEST_F(ChangedPaths, MassDeletionStillWaitsForConfirmation) {
  Tree files;
  for (int i = 0; i < 100; ++i) files["/m/f" + std::to_string(i)] = "x";
  files["/m"] = kDir;
  ASSERT_NO_FATAL_FAILURE(StartSettled(files));
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(0, unlink((e.local + "/m/f" + std::to_string(i)).c_str()));
  }
  ASSERT_NO_FATAL_FAILURE(IndexChanges());
  ASSERT_NO_FATAL_FAILURE(Cycles(2));
  EXPECT_EQ(files.size() + 1, e.RemoteTree().size());
  EXPECT_NE(std::string::npos, Board().find(kDeletionsPausedText));
  EXPECT_TRUE(WitnessUnseen());
}

// A walk of the folder anew (as after the change watcher lost events)
// makes the next cycle compare every path; a cycle without one does not.
TEST_F(ChangedPaths, ARewalkComparesEveryPath) {
  ASSERT_NO_FATAL_FAILURE(StartSettled({{"/a.txt", "a"}}));
  ASSERT_NO_FATAL_FAILURE(Cycles(1));
  EXPECT_TRUE(WitnessUnseen());
  RequestLocalReindex();
  ASSERT_EQ(0, LocalTableUpdaterTurn(&state_));
  ASSERT_TRUE(bLocalIndexed);
  ASSERT_NO_FATAL_FAILURE(Cycles(2));
  EXPECT_FALSE(WitnessUnseen());
  EXPECT_EQ(2u, e.SyncPaths().size());
}

// An upload that failed is tried again once its retry falls due, by a cycle
// over the changed paths (nothing else changed meanwhile).
TEST_F(ChangedPaths, AFailedTransferIsTriedAgainWhenItsRetryFallsDue) {
  ASSERT_NO_FATAL_FAILURE(StartSettled({}));
  ASSERT_EQ(200,
            e.env.emu.Control("/_emu/fault?name=status&path=%2Fr.txt&value=500"));
  e.Local("/r.txt", "r", T2);
  ASSERT_NO_FATAL_FAILURE(IndexChanges());
  ASSERT_NO_FATAL_FAILURE(Cycles(1));
  ASSERT_TRUE(PathHeldBack("/r.txt"));
  e.env.ClearFaults();
  for (int i = 0; i < 600 && MsUntilNextRetry() > 0; ++i) usleep(100 * 1000);
  ASSERT_TRUE(TakeDueRetries());
  ASSERT_NO_FATAL_FAILURE(Cycles(1));
  EXPECT_EQ("r", e.RemoteTree()["/r.txt"]);
  EXPECT_TRUE(WitnessUnseen());
}
