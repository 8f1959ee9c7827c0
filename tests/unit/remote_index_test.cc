// The remote index updater against the project's emulator of the cloud
// drive, with a real SQLite file.
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cir_api.h"
#include "cirrad_api.h"
#include "client_env.h"
#include "daemon_index.h"
#include "filetable.h"
#include "left_out.h"

namespace {

using client_test::ClientEnv;

// One row of RemoteFiles: parent, size, mtime, folder flag.
using Row = std::tuple<std::string, int64_t, int64_t, bool>;
using Rows = std::map<std::string, Row>;

Rows ReadRows() {
  Rows rows;
  TableList* raw = nullptr;
  EXPECT_EQ(SendQuery(&raw,
                      "SELECT PATH,PARENT,SIZE,MTIME,ISFOLDER,ID FROM "
                      "RemoteFiles;"),
            0);
  std::unique_ptr<TableList> list(raw);
  for (TableList* r = raw; r; r = r->pNext) {
    EXPECT_STREQ(r->GetValue(0), r->GetValue(5));  // the path is the id
    rows[r->GetValue(0)] = Row(r->GetValue(1), strtoll(r->GetValue(2), nullptr, 10),
                               strtoll(r->GetValue(3), nullptr, 10),
                               strtoll(r->GetValue(4), nullptr, 10) != 0);
  }
  return rows;
}

// What RemoteFiles should hold: every file and folder of the drive's host
// folder, with the times the service reports for them.
thread_local Rows* tl_expect;
thread_local size_t tl_prefix;
int CollectOne(const char* p, const struct stat* st, int flag, struct FTW*) {
  std::string rel = p + tl_prefix;
  if (rel.empty()) return 0;  // the drive root has no row
  bool folder = flag == FTW_D;
  std::string parent = rel.substr(0, rel.rfind('/'));
  if (parent.empty()) parent = "/";
  (*tl_expect)[rel] = Row(parent, folder ? 0 : static_cast<int64_t>(st->st_size),
                          static_cast<int64_t>(st->st_mtime), folder);
  return 0;
}

void SetMtime(const std::string& path, time_t t) {
  struct timeval tv[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(utimes(path.c_str(), tv), 0) << path;
}

class RemoteIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(env_.Start(), 0);
    api_.SetHomePath(env_.home.c_str());
    fsm_.reset(new CirApiFSM(&api_, (env_.root + "/time_map").c_str()));
    g_pRemoteFSM = fsm_.get();
    ASSERT_EQ(InitFilesTables((env_.root + "/test.db").c_str()), 0);
    g_tRemoteLastMtime = 0;
    bRemoteIndexed = false;
    g_bReSync = false;
  }
  void TearDown() override {
    g_pRemoteFSM = nullptr;
    (void)DeinitFilesTables();
  }

  Rows DriveRows() {
    Rows rows;
    std::string disk = env_.emu.DiskPath("");
    tl_expect = &rows;
    tl_prefix = disk.size();
    nftw(disk.c_str(), CollectOne, 16, FTW_PHYS);
    return rows;
  }
  int Merge() { return UpdateRemoteTable("/", "/", 0, "RemoteFiles"); }
  void Put(const std::string& rel, const std::string& data = "x") {
    ASSERT_TRUE(env_.PutRemote(rel, data)) << rel;
  }
  std::string Disk(const std::string& rel) { return env_.emu.DiskPath(rel); }
  void ResetCounters() { ASSERT_EQ(env_.emu.Control("/_emu/reset_counters"), 200); }
  // One turn merges the drive into the table with LISTINGS folder listings;
  // the next one finds nothing new and lists nothing.
  void ExpectMergeThenIdle(RemoteUpdaterState* state, int listings) {
    ResetCounters();
    EXPECT_EQ(RemoteTableUpdaterTurn(state), kRemoteMergedPause);
    EXPECT_EQ(ReadRows(), DriveRows());
    EXPECT_EQ(env_.emu.Counter("list"), listings);
    ResetCounters();
    EXPECT_EQ(RemoteTableUpdaterTurn(state), kRemoteIdlePause);
    EXPECT_EQ(env_.emu.Counter("list"), 0);
  }

  ClientEnv env_;
  LiveAPI api_;
  std::unique_ptr<CirApiFSM> fsm_;
};

// A first merge takes in the whole drive with one listing per folder and
// page; a second one with nothing changed lists only the root.
TEST_F(RemoteIndexTest, FirstMergeTakesTheWholeDriveAndASecondListsOnlyTheRoot) {
  Put("/a.txt", "alpha");
  Put("/it's.txt", "quote");
  for (int i = 0; i < 150; ++i) Put("/F/f" + std::to_string(1000 + i));
  Put("/F/G/deep.txt", "deep");
  client_test::MkdirP(Disk("/E"));

  ResetCounters();
  ASSERT_EQ(Merge(), 0);
  EXPECT_EQ(ReadRows(), DriveRows());
  // root, /F (two pages), /F/G, /E
  EXPECT_EQ(env_.emu.Counter("list"), 5);
  // The listing tables are gone.
  EXPECT_EQ(GetResultNumber("FROM sqlite_temp_master WHERE type='table' AND "
                            "name GLOB 'TmpTable*';"),
            0);
  EXPECT_FALSE(IsTableExist("TmpTable0"));

  ResetCounters();
  ASSERT_EQ(Merge(), 0);
  EXPECT_EQ(env_.emu.Counter("list"), 1);
  EXPECT_EQ(ReadRows(), DriveRows());

  // A restart of the daemon: the first merge walks the whole drive, changed
  // or not, one listing per folder and page.
  g_tRemoteLastMtime = 0;
  RemoteUpdaterState restarted;
  ResetCounters();
  EXPECT_EQ(RemoteTableUpdaterTurn(&restarted), kRemoteMergedPause);
  EXPECT_EQ(env_.emu.Counter("list"), 5);
  EXPECT_EQ(env_.emu.Counter("last_uploaded"), 1);
}

// A stop request ends a merge at the next folder without removing rows.
TEST_F(RemoteIndexTest, StopRequestEndsTheMerge) {
  Put("/a/x.txt");
  ASSERT_EQ(Merge(), 0);
  const Rows before = ReadRows();
  ASSERT_EQ(unlink(Disk("/a/x.txt").c_str()), 0);
  StopIndexUpdaters();
  EXPECT_EQ(Merge(), -4);
  ResumeIndexUpdaters();
  EXPECT_EQ(ReadRows(), before);
}

// A folder renamed on the drive is merged under its new name completely and
// its old name goes with everything below it.
TEST_F(RemoteIndexTest, RenamedFolderArrivesWholeAndTheOldNameGoes) {
  Put("/Old/x.txt");
  Put("/Old/sub/y.txt");
  Put("/keep.txt");
  ASSERT_EQ(Merge(), 0);
  ASSERT_EQ(rename(Disk("/Old").c_str(), Disk("/New").c_str()), 0);
  ASSERT_EQ(Merge(), 0);
  Rows rows = ReadRows();
  EXPECT_EQ(rows, DriveRows());
  EXPECT_EQ(rows.count("/New/sub/y.txt"), 1u);
}

// A listing that breaks off on its second page merges nothing of that
// folder; the next merge after the fault catches up.
TEST_F(RemoteIndexTest, SecondPageFailureKeepsTheFolderRows) {
  for (int i = 0; i < 150; ++i) Put("/F/f" + std::to_string(1000 + i));
  ASSERT_EQ(Merge(), 0);
  const Rows before = ReadRows();

  ASSERT_EQ(unlink(Disk("/F/f1000").c_str()), 0);
  Put("/F/new.txt");
  SetMtime(Disk("/F"), time(nullptr) + 100);
  ASSERT_EQ(env_.emu.Control("/_emu/fault?name=list_fail&path=/F&value=100"), 200);
  EXPECT_NE(Merge(), 0);
  EXPECT_EQ(ReadRows(), before);

  env_.ClearFaults();
  ASSERT_EQ(Merge(), 0);
  EXPECT_EQ(ReadRows(), DriveRows());
}

// A merge that fails below a new folder leaves that folder marked with
// MTIME 0, so the next merge descends into it although nothing changed.
TEST_F(RemoteIndexTest, HalfFailedMergeLeavesMtimeZeroAndIsResumed) {
  Put("/F/G/deep.txt");
  Put("/F/top.txt");
  ASSERT_EQ(env_.emu.Control("/_emu/fault?name=list_fail&path=/F/G&value=0"), 200);
  EXPECT_NE(Merge(), 0);
  Rows rows = ReadRows();
  ASSERT_EQ(rows.count("/F"), 1u);
  ASSERT_EQ(rows.count("/F/G"), 1u);
  EXPECT_EQ(std::get<2>(rows["/F"]), 0);
  EXPECT_EQ(std::get<2>(rows["/F/G"]), 0);
  EXPECT_EQ(rows.count("/F/G/deep.txt"), 0u);

  env_.ClearFaults();
  ResetCounters();
  ASSERT_EQ(Merge(), 0);
  EXPECT_EQ(ReadRows(), DriveRows());
  EXPECT_EQ(env_.emu.Counter("list"), 3);  // root, /F, /F/G
}

// A row the way a task writes it (an upload's new file).
class TaskRow : public FileInfo {
 public:
  explicit TaskRow(const std::string& path)
      : path_(path),
        parent_(path.substr(0, path.rfind('/'))),
        name_(path.substr(path.rfind('/') + 1)) {}
  const char* getName() override { return name_.c_str(); }
  int64_t getSize() override { return 1; }
  int64_t getTime() override { return 1600000000; }
  int64_t getModifiedTimeMS() override { return 1600000000000LL; }
  const char* getParentPath() override { return parent_.c_str(); }
  const char* getFullPath() override { return path_.c_str(); }
  const char* getID() override { return path_.c_str(); }
  bool isFolder() override { return false; }

 private:
  std::string path_, parent_, name_;
};

// A task writes RemoteFiles while the merge lists a folder of two pages
// (each listing request takes two seconds here): the listing was begun
// before the write and cannot know of it, so the merge leaves it as it
// stands. A file uploaded meanwhile keeps its row; a folder deleted
// meanwhile is not brought back by its own older listing (the merge fails
// and is repeated instead).
TEST_F(RemoteIndexTest, RowsWrittenDuringAListingStay) {
  struct Case {
    const char* name;
    std::function<void()> write;
    int rc;  // of the merge
    size_t rowsBelowF;
  };
  const std::vector<Case> cases = {
      {"upload",
       [] {
         ASSERT_EQ(0, InsertFileInfo(std::make_unique<TaskRow>("/F/a-new").get(),
                                     "RemoteFiles"));
       },
       0, 151},
      {"folder deletion",
       [] {
         ASSERT_EQ(0, DeleteRowsBelow("RemoteFiles", "/F"));
         ASSERT_EQ(0, DeleteRow("RemoteFiles", "/F"));
       },
       -11, 0},
  };
  for (int i = 0; i < 150; ++i) Put("/F/f" + std::to_string(1000 + i));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(SendQuery(nullptr, "DELETE FROM RemoteFiles;"), 0);
    ASSERT_EQ(Merge(), 0);
    SetMtime(Disk("/F"), time(nullptr) - 1000);  // the merge descends into /F
    ResetCounters();
    ASSERT_EQ(env_.emu.Control("/_emu/fault?name=slow&kind=list&value=2000"), 200);
    int rc = 1;
    std::thread merge([&] { rc = Merge(); });
    // Requests: the root, then /F's two pages; once the second page is
    // asked for, the first one is through.
    while (env_.emu.Counter("list") < 3) usleep(10 * 1000);
    c.write();
    merge.join();
    env_.ClearFaults();
    EXPECT_EQ(rc, c.rc);
    size_t below = 0;
    for (const auto& kv : ReadRows()) below += kv.first.compare(0, 3, "/F/") == 0;
    EXPECT_EQ(below, c.rowsBelowF);
  }
}

// Removing a vanished folder's subtree treats "_" and "%" as plain
// characters and compares case exactly.
TEST_F(RemoteIndexTest, VanishedFolderTakesOnlyItsOwnSubtree) {
  for (const char* f :
       {"/A_B/x", "/A_B/sub/y", "/AXB/x", "/A_BC/x", "/a_b/x", "/A%B/x", "/AB/x"}) {
    Put(f);
  }
  ASSERT_EQ(Merge(), 0);
  ASSERT_TRUE(RemoveTestTree(Disk("/A_B")));
  ASSERT_EQ(Merge(), 0);
  Rows rows = ReadRows();
  EXPECT_EQ(rows, DriveRows());
  EXPECT_EQ(rows.count("/AXB/x"), 1u);
  EXPECT_EQ(rows.count("/A_B/sub/y"), 0u);
}

// A folder replaced by a file of the same name takes its old contents out
// of the table; a file replaced by a folder brings the folder's contents.
TEST_F(RemoteIndexTest, KindChangeReplacesTheSubtree) {
  Put("/K/x.txt");
  Put("/K/sub/y.txt");
  Put("/L");
  ASSERT_EQ(Merge(), 0);
  ASSERT_TRUE(RemoveTestTree(Disk("/K")));
  ASSERT_TRUE(RemoveTestTree(Disk("/L")));
  Put("/K", "now a file");
  Put("/L/z.txt");
  ASSERT_EQ(Merge(), 0);
  EXPECT_EQ(ReadRows(), DriveRows());
}

// An entry of a listing that does not lie directly in the listed folder is
// never stored: it is passed over, the rest of the folder is merged, and
// the entry is recorded as left out of the drive's index (under the listed
// folder, whatever path it claimed).
TEST_F(RemoteIndexTest, EntryOutsideItsFolderIsNeverStored) {
  const char* kTimes =
      "\"created\":\"2026-12-17T18:31:27+00:00\","
      "\"modified\":\"2026-12-17T18:31:28+00:00\",";
  const char* kFile =
      ",\"type\":\"file\",\"md5\":\"d41d8cd98f00b204e9800998ecf8427e\","
      "\"size\":0}";
  struct Case {
    const char* name;
    const char* path;
    const char* tail;
  } cases[] = {
      {"..", "disk:/H0/..", ",\"type\":\"dir\"}"},
      {"passwd", "disk:/H1/../../etc/passwd", kFile},
      {"b.txt", "disk:/elsewhere/b.txt", kFile},
      {"c/d.txt", "disk:/H3/c/d.txt", kFile},
  };
  Put("/a.txt");
  ASSERT_EQ(Merge(), 0);
  int i = 0;
  for (const Case& c : cases) {
    const std::string folder = "/H" + std::to_string(i);
    SCOPED_TRACE(folder);
    if (i > 0) {
      std::string prev = Disk("/H" + std::to_string(i - 1));
      ASSERT_TRUE(RemoveTestTree(prev));
    }
    client_test::MkdirP(Disk(folder));
    std::string entry = std::string("{\"resource_id\":\"r\",\"name\":\"") + c.name +
                        "\"," + kTimes + "\"path\":\"" + c.path + "\"" + c.tail;
    ASSERT_EQ(env_.emu.Control("/_emu/raw_entry?parent=" + folder, entry), 200);
    EXPECT_EQ(Merge(), 0);
    Rows rows = ReadRows();
    // Only /a.txt and the folder row /H<i>.
    EXPECT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows.count("/a.txt"), 1u);
    ASSERT_EQ(rows.count(folder), 1u);
    EXPECT_NE(std::get<2>(rows[folder]), 0);  // merged
    EXPECT_EQ(GetResultNumber("FROM LeftOut WHERE SIDE=%d AND PARENT='%q' AND "
                              "REASON=%d AND PATH='%q';",
                              static_cast<int>(kLeftOutRemote), folder.c_str(),
                              static_cast<int>(kLeftOutUnusable),
                              (folder + "/" + c.name).c_str()),
              1);
    ++i;
  }
}

// The updater's turns: a first check always merges, an unchanged drive
// waits a minute (also when its newest upload is older than six hours: the
// coverage slices list it), a failed merge is repeated without a new check,
// and a failed check pauses 20 seconds.
TEST_F(RemoteIndexTest, UpdaterScheduleFollowsTheChangeCheck) {
  Put("/a.txt");
  SetMtime(Disk("/a.txt"), time(nullptr) - 2 * 3600);
  RemoteUpdaterState state;

  EXPECT_EQ(RemoteTableUpdaterTurn(&state), kRemoteMergedPause);
  EXPECT_TRUE(bRemoteIndexed);
  EXPECT_TRUE(g_bReSync);
  EXPECT_EQ(ReadRows(), DriveRows());

  ResetCounters();
  EXPECT_EQ(RemoteTableUpdaterTurn(&state), kRemoteIdlePause);
  EXPECT_EQ(env_.emu.Counter("list"), 0);

  SetMtime(Disk("/a.txt"), time(nullptr) - 7 * 3600);
  ResetCounters();  // a new version: merged once, then left to the slices
  EXPECT_EQ(RemoteTableUpdaterTurn(&state), kRemoteMergedPause);
  EXPECT_EQ(env_.emu.Counter("list"), 1);
  ResetCounters();
  EXPECT_EQ(RemoteTableUpdaterTurn(&state), kRemoteIdlePause);
  EXPECT_EQ(env_.emu.Counter("list"), 0);

  ASSERT_EQ(env_.emu.Control("/_emu/fault?name=list_fail&path=/&value=0"), 200);
  Put("/b.txt");
  EXPECT_EQ(RemoteTableUpdaterTurn(&state), kIndexFailPause);
  EXPECT_TRUE(state.bMergePending);
  env_.ClearFaults();
  ResetCounters();
  EXPECT_EQ(RemoteTableUpdaterTurn(&state), kRemoteMergedPause);
  EXPECT_EQ(env_.emu.Counter("last_uploaded"), 0);
  EXPECT_EQ(ReadRows(), DriveRows());

  ASSERT_EQ(env_.emu.Control("/_emu/revoke?token=" + env_.emu.Token()), 200);
  EXPECT_EQ(RemoteTableUpdaterTurn(&state), kIndexFailPause);
  EXPECT_FALSE(state.bMergePending);
}

// A file uploaded deep down is found although the folders above it kept
// their times: the merge follows the path of the newest upload.
TEST_F(RemoteIndexTest, NewestUploadIsFoundThroughUnchangedFolders) {
  Put("/r/d/x.txt");
  const time_t old = time(nullptr) - 3600;
  for (const char* p : {"/r/d/x.txt", "/r/d", "/r"}) SetMtime(Disk(p), old);
  RemoteUpdaterState state;
  ASSERT_EQ(RemoteTableUpdaterTurn(&state), kRemoteMergedPause);

  Put("/r/d/y.txt");
  for (const char* p : {"/r/d", "/r"}) SetMtime(Disk(p), old);
  // root, /r, /r/d; once merged, the path is not followed again.
  ExpectMergeThenIdle(&state, 3);
}

// Every upload since the last check is followed, each through folders
// whose times did not move (as when a service moves only the direct
// parent's time), and each only once.
TEST_F(RemoteIndexTest, EveryUploadSinceTheLastCheckIsFollowed) {
  Put("/x/y/base1.txt", "one");
  Put("/x2/y2/base2.txt", "two");
  Put("/z/other.txt");
  const time_t old = time(nullptr) - 3600;
  for (const char* p : {"/x/y/base1.txt", "/x2/y2/base2.txt", "/z/other.txt", "/x/y",
                        "/x", "/x2/y2", "/x2", "/z"}) {
    SetMtime(Disk(p), old);
  }
  RemoteUpdaterState state;
  ASSERT_EQ(RemoteTableUpdaterTurn(&state), kRemoteMergedPause);

  Put("/x/y/new1.txt");
  Put("/x2/y2/new2.txt");
  Put("/x/y/base1.txt", "ONE");  // edited in place, same size
  for (const char* p : {"/x", "/x2"}) SetMtime(Disk(p), old);
  ExpectMergeThenIdle(&state, 5);  // root, /x, /x/y, /x2, /x2/y2
}

// A folder of more uploads than one change check shows, moved: by the
// daemon (which moves RemoteFiles' rows itself) it costs no listing; on
// the drive, only the listings along the new paths; neither walks the
// whole drive. A file edited on the drive after a move still counts.
// (The rows and listing records move as the move task moves them.)
TEST_F(RemoteIndexTest, MovedUploadsAreNoNewUploads) {
  const time_t old = time(nullptr) - 3600;
  for (int i = 0; i < 6; ++i) {
    const std::string f = "/o" + std::to_string(i) + "/a.txt";
    Put(f);
    SetMtime(Disk(f), old);
  }
  for (int i = 0; i < 120; ++i)
    Put("/p/f" + std::to_string(i), "c" + std::to_string(i));
  RemoteUpdaterState state;
  ASSERT_EQ(RemoteTableUpdaterTurn(&state), kRemoteMergedPause);
  ASSERT_EQ(RemoteTableUpdaterTurn(&state), kRemoteIdlePause);

  struct Step {
    const char* from;
    const char* to;
    bool bDaemon;        // the daemon's own move: its rows move too
    const char* edited;  // a file given other content after the move
    int pause;
    int listings;
  } steps[] = {
      {"/p", "/q", true, nullptr, kRemoteIdlePause, 0},
      // root, and /r's 120 entries in pages of 100
      {"/q", "/r", false, nullptr, kRemoteMergedPause, 3},
      {"/r", "/s", true, "/s/f7", kRemoteMergedPause, 3},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.to);
    ASSERT_EQ(env_.emu.MoveOnDrive(st.from, st.to), 200);
    if (st.bDaemon) {
      ASSERT_EQ(MoveRows("RemoteFiles", st.from, st.to), 0);
      ASSERT_EQ(MoveListedFolders(st.from, st.to), 0);
    }
    if (st.edited != nullptr) Put(st.edited, "edited on the drive");
    ResetCounters();
    EXPECT_EQ(RemoteTableUpdaterTurn(&state), st.pause);
    EXPECT_EQ(env_.emu.Counter("list"), st.listings);
    EXPECT_EQ(ReadRows(), DriveRows());
    // A folder the daemon moved keeps its listing time: the slices do not
    // take it for never listed (and then every folder in it).
    if (!st.bDaemon) continue;
    EXPECT_EQ(GetResultNumber("FROM temp.RemoteListed WHERE PATH='%s' AND "
                              "TLISTED>0;",
                              st.to),
              1);
    EXPECT_EQ(GetResultNumber("FROM temp.RemoteListed WHERE PATH='%s';", st.from),
              0);
  }
}

// After the start walk each turn lists the folders listed longest ago, as
// many as the time since the last slice is of the coverage period: two
// half periods list every folder once, half of them each. A deletion deep
// down arrives by a slice although the change check sees uploads only; a
// folder of the slice whose listing fails keeps its rows, is tried again
// after a delay, and the rest of the slice goes on.
TEST_F(RemoteIndexTest, CoverageSlicesListEveryFolderOncePerPeriod) {
  for (const char* p :
       {"/x/y/gone.txt", "/x/y/kept.txt", "/p/q/z.txt", "/s/t/u.txt", "/w/a.txt"}) {
    Put(p);
  }
  const int kFolders = 8;  // the root, /p, /p/q, /s, /s/t, /w, /x, /x/y
  RemoteUpdaterState state;
  ASSERT_EQ(RemoteTableUpdaterTurn(&state), kRemoteMergedPause);
  ASSERT_EQ(GetResultNumber("FROM temp.RemoteListed;"), kFolders);
  const int period = RemoteCoveragePeriod();
  // Time passes for the updater: its slice clock and the listing times.
  auto age = [&](int seconds) {
    state.tLastSlice -= seconds;
    ASSERT_EQ(SendQuery(nullptr, "UPDATE temp.RemoteListed SET TLISTED=TLISTED-%d;",
                        seconds),
              0);
  };

  for (int half = 0; half < 2; ++half) {
    age(period / 2);
    ResetCounters();
    EXPECT_EQ(RemoteTableUpdaterTurn(&state), kRemoteIdlePause) << half;
    EXPECT_EQ(env_.emu.Counter("list"), kFolders / 2) << half;
  }
  // Each one listed in one of the two halves, none left from the start.
  const long long fresh = static_cast<long long>(time(nullptr)) - period / 2 - 60;
  EXPECT_EQ(GetResultNumber("FROM temp.RemoteListed WHERE TLISTED<%lld;", fresh), 0);

  ASSERT_EQ(unlink(Disk("/x/y/gone.txt").c_str()), 0);
  ASSERT_EQ(env_.emu.Control("/_emu/fault?name=list_fail&path=/p/q&value=0"), 200);
  g_bReSync = false;
  age(period);
  EXPECT_EQ(RemoteTableUpdaterTurn(&state), kRemoteIdlePause);
  EXPECT_EQ(ReadRows(), DriveRows());  // gone.txt went; /p/q kept its rows
  EXPECT_TRUE(g_bReSync);
  EXPECT_EQ(GetResultNumber(
                "FROM temp.RemoteListed WHERE PATH='/p/q' AND "
                "FAILS=1 AND TLISTED<=%lld;",
                static_cast<long long>(time(nullptr)) - period + kIndexFailPause),
            1);
  EXPECT_EQ(GetResultNumber("FROM temp.RemoteListed WHERE FAILS>0;"), 1);

  // Nothing changed: the slice asks for no comparison.
  env_.ClearFaults();
  g_bReSync = false;
  age(period);
  ResetCounters();
  EXPECT_EQ(RemoteTableUpdaterTurn(&state), kRemoteIdlePause);
  EXPECT_EQ(env_.emu.Counter("list"), kFolders);
  EXPECT_FALSE(g_bReSync);
  EXPECT_EQ(GetResultNumber("FROM temp.RemoteListed WHERE FAILS>0;"), 0);
}

TEST_F(RemoteIndexTest, ChangeCheckResults) {
  // An empty drive has no newest upload: merge.
  EXPECT_EQ(RemoteMCheck(), 1);
  Put("/a.txt");
  const int64_t uploaded = static_cast<int64_t>(time(nullptr)) - 60;
  SetMtime(Disk("/a.txt"), uploaded);
  EXPECT_EQ(RemoteMCheck(), 1);
  EXPECT_EQ(g_tRemoteLastMtime, uploaded);
  EXPECT_EQ(RemoteMCheck(), 0);

  // An item dated in the year 2100 comes first in every answer: uploads
  // after it are still seen, and it is not taken as the newest upload.
  Put("/future.txt");
  SetMtime(Disk("/future.txt"), 4102444800);
  EXPECT_EQ(RemoteMCheck(), 1);
  EXPECT_EQ(RemoteMCheck(), 0);
  Put("/b.txt");
  SetMtime(Disk("/b.txt"), uploaded + 1);
  EXPECT_EQ(RemoteMCheck(), 1);
  EXPECT_EQ(g_tRemoteLastMtime, uploaded + 1);
  EXPECT_EQ(RemoteMCheck(), 0);

  // Without a login, and without a remote manager.
  LiveAPI nobody;
  nobody.SetHomePath((env_.root + "/nohome").c_str());
  CirApiFSM other(&nobody, (env_.root + "/time_map2").c_str());
  g_pRemoteFSM = &other;
  EXPECT_EQ(RemoteMCheck(), -126);
  g_pRemoteFSM = nullptr;
  EXPECT_EQ(RemoteMCheck(), -22);
}

TEST(RemoteIndexHelpers, ParseServiceTime) {
  struct Case {
    const char* text;
    int rc;
    int64_t t;
  } cases[] = {
      {"1970-01-01T00:00:00+00:00", 0, 0},
      {"2026-12-17T10:00:00Z", 0, 1797501600},
      {"2026-12-17T13:00:00+03:00", 0, 1797501600},
      {"2026-12-17T05:30:00-0430", 0, 1797501600},
      {"2026-12-17T10:00:00.123+00:00", 0, 1797501600},
      {"2024-02-29T00:00:00+00:00", 0, 1709164800},
      {"2026-12-17 10:00:00+00:00", -22, 0},
      {"2026-13-17T10:00:00+00:00", -22, 0},
      {"2026-12-17T10:00:00+0", -22, 0},
      {"garbage", -22, 0},
      {"", -22, 0},
  };
  for (const Case& c : cases) {
    int64_t t = -1;
    EXPECT_EQ(ParseServiceTime(c.text, &t), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_EQ(t, c.t) << c.text;
    }
  }
}

TEST(RemoteIndexHelpers, GetPathFromDir) {
  struct Case {
    const char* dir;
    size_t size;
    int rc;
    const char* out;
  } cases[] = {
      {"/", 4096, 0, "/"},      {"/a/", 4096, 0, "/a"}, {"/a/b", 4096, 0, "/a/b"},
      {"/a//", 4096, 0, "/a/"}, {"/abc", 4, -22, ""},   {"/ab", 4, 0, "/ab"},
  };
  for (const Case& c : cases) {
    char buf[4096] = "unchanged";
    EXPECT_EQ(GetPathFromDir(buf, c.dir, c.size), c.rc) << c.dir;
    EXPECT_STREQ(buf, c.out) << c.dir;
  }
  char buf[8];
  EXPECT_EQ(GetPathFromDir(nullptr, "/", 8), -22);
  EXPECT_EQ(GetPathFromDir(buf, nullptr, 8), -22);
}

}  // namespace
