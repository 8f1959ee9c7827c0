// The record of changed paths and the scopes built from it, on the daemon's
// real tables in a temporary SQLite file. Rows are written with plain
// statements, as any writer of the tables does; what the record holds comes
// from the connection's own triggers.
#include "change_record.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "filetable.h"
#include "temp_tree.h"

namespace {

using Paths = std::set<std::string>;

class ChangeRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("change_record");
    ASSERT_FALSE(dir_.empty());
    ASSERT_EQ(0, InitFilesTables((dir_ + "/test.db").c_str()));
    ASSERT_EQ(1, EnsureChangeRecord());
    ASSERT_EQ(0, EnsureChangeRecord());
  }
  void TearDown() override {
    (void)DeinitFilesTables();
    RemoveTestTree(dir_);
  }

  // A path that both sides hold as recorded: a folder, or a file of time 1,
  // size 1, inode `ino` and resource id "r<ino>".
  void Synced(const std::string& path, bool folder, int ino) {
    const std::string parent = Parent(path);
    ASSERT_EQ(
        0, SendQuery(nullptr,
                     "INSERT INTO LocalFiles(ID,NAME,PATH,PARENT,SIZE,MTIME,"
                     "ISFOLDER,INODE,CTIME) VALUES('%q','n','%q','%q',1,1,%d,"
                     "%d,1);"
                     "INSERT INTO RemoteFiles(ID,NAME,PATH,PARENT,SIZE,MTIME,"
                     "ISFOLDER,DIGEST,RESOURCE_ID) VALUES('%q','n','%q','%q',"
                     "1,1,%d,'d','r%d');"
                     "INSERT INTO SyncFiles(lID,rID,NAME,PATH,PARENT,SIZE,"
                     "MTIME,ISFOLDER,LINODE,LCTIME,DIGEST,RESID) VALUES('%q',"
                     "'%q','n','%q','%q',1,1,%d,%d,1,'d','r%d');",
                     path.c_str(), path.c_str(), parent.c_str(), folder ? 1 : 0, ino,
                     path.c_str(), path.c_str(), parent.c_str(), folder ? 1 : 0, ino,
                     path.c_str(), path.c_str(), path.c_str(), parent.c_str(),
                     folder ? 1 : 0, ino, ino));
  }
  static std::string Parent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
  }
  // Everything so far counts as looked at.
  void Settled() { ASSERT_EQ(0, ForgetChangesUpTo(ChangeRecordMark())); }

  Paths Scope() {
    TableList* pRaw = nullptr;
    EXPECT_EQ(0, SendQuery(&pRaw, "SELECT PATH FROM CycleScope;"));
    TableListPtr rows(pRaw);
    Paths out;
    for (TableList* p = rows.get(); p != nullptr; p = p->pNext) {
      out.insert(p->ppszColValue[0]);
    }
    return out;
  }
  Paths ScopeFromRecord() {
    EXPECT_GE(BuildScopeFromRecord(ChangeRecordMark(), 1000), 0);
    return Scope();
  }

  std::string dir_;
};

// A tree of settled paths, then one change each: the scope holds what the
// change touched, what it implies below (a folder that came, went or took
// a file's place; a record of something left out that went), the other end
// of a move, and the folders above all of these; nothing else.
TEST_F(ChangeRecordTest, ScopeFromTheRecordHoldsWhatAChangeImplies) {
  struct Case {
    const char* name;
    const char* change;  // statements run after the tree settled
    Paths want;
  } cases[] = {
      {"an edited file",
       "UPDATE LocalFiles SET MTIME=2 WHERE PATH='/a/b/f1';",
       {"/", "/a", "/a/b", "/a/b/f1"}},
      {"a new drive file",
       "INSERT INTO RemoteFiles(ID,NAME,PATH,PARENT,SIZE,MTIME,ISFOLDER) "
       "VALUES('/c/new','new','/c/new','/c',1,1,0);",
       {"/", "/c", "/c/new"}},
      {"a folder deleted with its files on the NAS",
       "DELETE FROM LocalFiles WHERE PATH='/a/b' OR PATH GLOB '/a/b/*';",
       {"/", "/a", "/a/b", "/a/b/f1", "/a/b/f2"}},
      {"a drive folder that took a file's place",
       "DELETE FROM RemoteFiles WHERE PATH='/c/f3';"
       "INSERT INTO RemoteFiles(ID,NAME,PATH,PARENT,SIZE,MTIME,ISFOLDER) "
       "VALUES('/c/f3','f3','/c/f3','/c',0,1,1);",
       {"/", "/c", "/c/f3"}},
      {"a file that left a drive folder's place: what the drive holds below "
       "comes along",
       "DELETE FROM LocalFiles WHERE PATH='/k';",
       {"/", "/k", "/k/x", "/k/y"}},
      {"a drive move whose new path the merge added before",
       "DELETE FROM RemoteFiles WHERE PATH='/c/f4';",
       {"/", "/c", "/c/f4", "/moved", "/moved/f4"}},
      {"a NAS move found by the new path's inode",
       "UPDATE LocalFiles SET PATH='/c/f5b',ID='/c/f5b' WHERE PATH='/c/f5';",
       {"/", "/c", "/c/f5", "/c/f5b"}},
      {"a left-out folder that is no longer left out",
       "DELETE FROM LeftOut WHERE PATH='/lo';",
       {"/", "/lo", "/lo/z"}},
      {"nothing", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, SendQuery(nullptr,
                           "DELETE FROM LocalFiles; DELETE FROM RemoteFiles; "
                           "DELETE FROM SyncFiles; DELETE FROM LeftOut;"));
    int ino = 1;
    for (const char* folder : {"/a", "/a/b", "/c", "/lo"})
      Synced(folder, true, ino++);
    for (const char* file :
         {"/a/b/f1", "/a/b/f2", "/c/f3", "/c/f4", "/c/f5", "/lo/z"}) {
      Synced(file, false, ino++);
    }
    // A kind conflict: a file on the NAS where the drive has a folder.
    ASSERT_EQ(0, SendQuery(nullptr,
                           "INSERT INTO LocalFiles(ID,NAME,PATH,PARENT,SIZE,MTIME,"
                           "ISFOLDER) VALUES('/k','k','/k','/',1,1,0);"
                           "INSERT INTO RemoteFiles(ID,NAME,PATH,PARENT,SIZE,MTIME,"
                           "ISFOLDER) VALUES('/k','k','/k','/',0,1,1),"
                           "('/k/x','x','/k/x','/k',1,1,0),"
                           "('/k/y','y','/k/y','/k',1,1,0);"
                           "INSERT INTO LeftOut(PATH,SIDE,PARENT,ISFOLDER,SIZE,"
                           "REASON) VALUES('/lo',0,'/',1,0,3);"));
    // The drive's listing already shows /c/f4 at its new path as well.
    ASSERT_EQ(0, SendQuery(nullptr,
                           "INSERT INTO RemoteFiles(ID,NAME,PATH,PARENT,SIZE,MTIME,"
                           "ISFOLDER,DIGEST,RESOURCE_ID) VALUES('/moved','moved',"
                           "'/moved','/',0,1,1,NULL,'rm'),('/moved/f4','f4',"
                           "'/moved/f4','/moved',1,1,0,'d','r8');"));
    Settled();
    ASSERT_EQ(Paths(), ScopeFromRecord());
    ASSERT_EQ(0, SendQuery(nullptr, "%s", c.change));
    EXPECT_EQ(c.want, ScopeFromRecord());
  }
}

// Above the limit the scope says so (the cycle then compares every path);
// a change recorded after the mark is kept when the record up to it is
// forgotten; a path recorded on purpose is kept the same way.
TEST_F(ChangeRecordTest, MarksLimitsAndKeptPaths) {
  for (int i = 0; i < 30; ++i) Synced("/f" + std::to_string(i), false, i + 1);
  EXPECT_GT(BuildScopeFromRecord(ChangeRecordMark(), 20), 20);
  const int64_t mark = ChangeRecordMark();
  ASSERT_EQ(0, SendQuery(nullptr, "UPDATE SyncFiles SET MTIME=2 WHERE PATH='/f1';"));
  ASSERT_EQ(0, RecordChangedPath("/f2"));
  ASSERT_EQ(0, ForgetChangesUpTo(mark));
  EXPECT_EQ((Paths{"/", "/f1", "/f2"}), ScopeFromRecord());
}

// Made anew, a table has lost its triggers: the record says it may have
// missed changes.
TEST_F(ChangeRecordTest, ATableMadeAnewMakesTheRecordIncomplete) {
  ASSERT_EQ(0, RecreateFileInfoTable("LocalFiles"));
  EXPECT_EQ(1, EnsureChangeRecord());
  EXPECT_EQ(0, EnsureChangeRecord());
  ASSERT_EQ(0, SendQuery(nullptr,
                         "INSERT INTO LocalFiles(ID,NAME,PATH,PARENT,SIZE,MTIME,"
                         "ISFOLDER) VALUES('/n','n','/n','/',1,1,0);"));
  EXPECT_EQ((Paths{"/", "/n"}), ScopeFromRecord());
}

// The scan finds every path that is not settled, whatever the record says,
// and no settled one.
TEST_F(ChangeRecordTest, ScopeFromTheScanHoldsWhatIsNotSettled) {
  int ino = 1;
  for (const char* folder : {"/a", "/b"}) Synced(folder, true, ino++);
  for (const char* file : {"/a/same", "/a/edited", "/a/goneL", "/a/goneR", "/b/x"}) {
    Synced(file, false, ino++);
  }
  ASSERT_EQ(0, SendQuery(nullptr,
                         "UPDATE RemoteFiles SET DIGEST='e' WHERE PATH='/a/edited';"
                         "DELETE FROM LocalFiles WHERE PATH='/a/goneL';"
                         "DELETE FROM RemoteFiles WHERE PATH='/a/goneR';"
                         "INSERT INTO LocalFiles(ID,NAME,PATH,PARENT,SIZE,MTIME,"
                         "ISFOLDER) VALUES('/b/newL','n','/b/newL','/b',1,1,0);"
                         "INSERT INTO RemoteFiles(ID,NAME,PATH,PARENT,SIZE,MTIME,"
                         "ISFOLDER) VALUES('/newR','n','/newR','/',1,1,0);"));
  Settled();
  ASSERT_GE(BuildScopeFromScan(1000), 0);
  EXPECT_EQ((Paths{"/", "/a", "/a/edited", "/a/goneL", "/a/goneR", "/b", "/b/newL",
                   "/newR"}),
            Scope());
  EXPECT_GT(BuildScopeFromScan(3), 3);
}

TEST(ChangeRecord, FullComparisonRequests) {
  RequestFullComparison();
  EXPECT_TRUE(TakeFullComparisonRequest());
  EXPECT_FALSE(TakeFullComparisonRequest());
}

}  // namespace
