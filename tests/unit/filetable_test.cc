// File tables on a real SQLite file in a temporary folder.
#include "filetable.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cirrad_setting.h"
#include "cirrad_thread.h"
#include "fsmanagement.h"
#include "sqlite_fault.h"
#include "temp_tree.h"

namespace {

// A plain item of the file model, as either side would hand one out.
class Item : public virtual FileInfo {
 public:
  Item(std::string path, int64_t size, int64_t mtime, bool folder,
       std::string id = "")
      : path_(std::move(path)),
        id_(id.empty() ? path_ : std::move(id)),
        size_(size),
        mtime_(mtime),
        folder_(folder) {
    size_t slash = path_.rfind('/');
    name_ = path_.substr(slash + 1);
    parent_ = slash == 0 ? "/" : path_.substr(0, slash);
  }
  const char* getName() override { return name_.c_str(); }
  int64_t getSize() override { return size_; }
  int64_t getTime() override { return mtime_; }
  int64_t getModifiedTimeMS() override { return mtime_ * 1000; }
  const char* getParentPath() override { return parent_.c_str(); }
  const char* getFullPath() override { return path_.c_str(); }
  const char* getID() override { return id_.c_str(); }
  bool isFolder() override { return folder_; }

 private:
  std::string path_, id_, name_, parent_;
  int64_t size_, mtime_;
  bool folder_;
};

// An item of the drive: it carries the drive's digest and resource id.
class DriveItem : public Item {
 public:
  DriveItem(std::string path, int64_t size, int64_t mtime, std::string digest,
            std::string rid)
      : Item(std::move(path), size, mtime, false),
        digest_(std::move(digest)),
        rid_(std::move(rid)) {}
  const char* getDigest() override { return digest_.c_str(); }
  const char* getResourceId() override { return rid_.c_str(); }

 private:
  std::string digest_, rid_;
};

// Rows of a query as vectors of strings ("NULL" for a null value), in the
// order SQLite returned them.
std::vector<std::vector<std::string>> RowsOf(TableList* p) {
  std::unique_ptr<TableList> owner(p);
  std::vector<std::vector<std::string>> rows;
  for (; p != nullptr; p = p->pNext) {
    std::vector<std::string> row;
    for (int i = 0; i < p->iCol; ++i)
      row.push_back(p->ppszColValue[i] ? p->ppszColValue[i] : "NULL");
    rows.insert(rows.begin(), row);
  }
  return rows;
}

std::vector<std::vector<std::string>> Rows(const char* sql) {
  TableList* p = nullptr;
  EXPECT_EQ(SendQuery(&p, "%s", sql), 0) << sql;
  return RowsOf(p);
}

// The same through a prepared statement with bound values.
std::vector<std::vector<std::string>> PreparedRows(
    const std::string& sql, std::initializer_list<SqlValue> values) {
  TableList* p = nullptr;
  EXPECT_EQ(RunPrepared(&p, sql, values), 0) << sql;
  return RowsOf(p);
}

class FileTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("filetable");
    ASSERT_FALSE(dir_.empty());
    db_ = dir_ + "/test.db";
    ASSERT_EQ(InitFilesTables(db_.c_str()), 0);
  }
  void TearDown() override {
    EXPECT_EQ(DeinitFilesTables(), 0);
    EXPECT_TRUE(RemoveTestTree(dir_));
  }
  std::string dir_, db_;
};

TEST_F(FileTableTest, ResultListRunsBackwardsWithCounts) {
  ASSERT_EQ(SendQuery(nullptr,
                      "CREATE TABLE T(V TEXT);"
                      "INSERT INTO T VALUES('A'),('B'),(NULL),('C');"),
            0);
  TableList* p = nullptr;
  ASSERT_EQ(SendQuery(&p, "SELECT V, 7 FROM T ORDER BY rowid;"), 0);
  std::unique_ptr<TableList> owner(p);
  const char* expect[] = {"C", nullptr, "B", "A"};
  int n = 0;
  for (TableList* q = p; q != nullptr; q = q->pNext, ++n) {
    ASSERT_LT(n, 4);
    EXPECT_EQ(q->iCol, 2);
    EXPECT_EQ(q->iTotalRow, 4 - n);
    if (expect[n] == nullptr) {
      EXPECT_EQ(q->ppszColValue[0], nullptr);
      EXPECT_EQ(q->GetValue(0), nullptr);
    } else {
      EXPECT_STREQ(q->GetValue(0), expect[n]);
    }
    EXPECT_STREQ(q->GetValue(1), "7");
    EXPECT_EQ(q->GetValue(2), nullptr);
    EXPECT_EQ(q->GetValue(-1), nullptr);
  }
  EXPECT_EQ(n, 4);

  std::unique_ptr<TableList> copy(p->pNext->pNext->Copy());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->iTotalRow, 1);
  EXPECT_EQ(copy->pNext, nullptr);
  EXPECT_STREQ(copy->GetValue(0), "B");
  EXPECT_NE(copy->GetValue(0), p->pNext->pNext->GetValue(0));
}

TEST_F(FileTableTest, EmptyResultAndErrors) {
  TableList* p = reinterpret_cast<TableList*>(0x1);
  EXPECT_EQ(SendQuery(&p, "SELECT * FROM LocalFiles;"), 0);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(SendQuery(&p, "SELECT * FROM NoSuchTable;"), -1);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(GetResultNumber("FROM LocalFiles;"), 0);
  EXPECT_EQ(GetResultNumber("FROM NoSuchTable;"), -1);
  EXPECT_TRUE(IsTableExist("SyncFiles"));
  EXPECT_FALSE(IsTableExist("NoSuchTable"));
  EXPECT_FALSE(IsTableExist("x' OR '1'='1"));
}

TEST_F(FileTableTest, LongResultIsFreedWithoutRecursion) {
  ASSERT_EQ(SendQuery(nullptr,
                      "CREATE TABLE N(V INT);"
                      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 "
                      "FROM c WHERE x<200000) INSERT INTO N SELECT x FROM c;"),
            0);
  TableList* p = nullptr;
  ASSERT_EQ(SendQuery(&p, "SELECT V FROM N;"), 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->iTotalRow, 200000);
  EXPECT_STREQ(p->GetValue(0), "200000");
  delete p;  // a recursive destructor would overflow the stack here
}

// Names that must be stored and found again exactly as they are, through
// every row writer (values formatted in and values bound to parameters).
TEST_F(FileTableTest, ValuesAreQuoted) {
  const char* names[] = {"it's.txt",
                         "''",
                         "a'); DROP TABLE LocalFiles;--",
                         "%s%d%q",
                         "\xE6\x96\x87\xE4\xBB\xB6 '1'.txt",
                         "two\nlines\r",
                         "?1 ?2 :a @b $c",
                         "100%",
                         "\\x"};
  for (const char* name : names) {
    std::string path = std::string("/it's dir/") + name;
    Item item(path, 12, 1700000000, false);
    ASSERT_EQ(InsertFileInfo(&item, "LocalFiles"), 0) << name;
    DriveItem drive(path, 12, 1700000000, name, path);
    ASSERT_EQ(InsertFileInfo(&drive, "RemoteFiles"), 0) << name;
    ASSERT_EQ(UpdateFileInfo(&drive, "RemoteFiles"), 0) << name;
    ASSERT_EQ(InsertSyncPair(&item, &drive), 0) << name;
    EXPECT_EQ(PreparedRows("SELECT R.NAME,R.DIGEST,R.RESOURCE_ID,S.NAME,"
                           "S.PARENT FROM RemoteFiles R JOIN SyncFiles S ON "
                           "S.PATH=R.PATH WHERE R.PATH=?1;",
                           {path.c_str()}),
              (std::vector<std::vector<std::string>>{
                  {name, name, path, name, "/it's dir"}}))
        << name;
    TableList* p = nullptr;
    ASSERT_EQ(SendQuery(&p,
                        "SELECT NAME, PARENT, ID FROM LocalFiles WHERE "
                        "PATH='%q' AND NAME='%q';",
                        path.c_str(), name),
              0);
    std::unique_ptr<TableList> owner(p);
    ASSERT_NE(p, nullptr) << name;
    EXPECT_EQ(p->iTotalRow, 1);
    EXPECT_STREQ(p->GetValue(0), name);
    EXPECT_STREQ(p->GetValue(1), "/it's dir");
    EXPECT_STREQ(p->GetValue(2), path.c_str());
  }
  EXPECT_TRUE(IsTableExist("LocalFiles"));
  EXPECT_EQ(GetResultNumber("FROM LocalFiles WHERE NAME LIKE '%q%%';", "it'"), 1);
}

TEST_F(FileTableTest, InsertFileInfoReplacesByPathAndById) {
  Item a("/A/x.txt", 1, 100, false, "id-1");
  Item b("/A/y.txt", 2, 200, false, "id-2");
  ASSERT_EQ(InsertFileInfo(&a, "RemoteFiles"), 0);
  ASSERT_EQ(InsertFileInfo(&b, "RemoteFiles"), 0);
  // Same path, new content: one row for the path.
  Item a2("/A/x.txt", 5, 500, false, "id-3");
  ASSERT_EQ(InsertFileInfo(&a2, "RemoteFiles"), 0);
  // Same identifier under another path (a rename): the old path goes.
  Item b2("/B/y.txt", 2, 200, false, "id-2");
  ASSERT_EQ(InsertFileInfo(&b2, "RemoteFiles"), 0);
  auto rows = Rows(
      "SELECT ID,NAME,PATH,PARENT,SIZE,MTIME,ISFOLDER FROM RemoteFiles "
      "ORDER BY PATH;");
  std::vector<std::vector<std::string>> expect = {
      {"id-3", "x.txt", "/A/x.txt", "/A", "5", "500", "0"},
      {"id-2", "y.txt", "/B/y.txt", "/B", "2", "200", "0"}};
  EXPECT_EQ(rows, expect);

  EXPECT_EQ(InsertFileInfo(nullptr, "RemoteFiles"), -22);
  EXPECT_EQ(InsertFileInfo(&a, nullptr), -22);
}

TEST_F(FileTableTest, UnsyncFolderAndUpdate) {
  Item file("/f.txt", 3, 300, false);
  Item folder("/Docs", 4096, 400, true);
  EXPECT_EQ(InsertUnsyncFolderInfo(&file, "LocalFiles"), -22);
  EXPECT_EQ(InsertUnsyncFolderInfo(nullptr, "LocalFiles"), -22);
  ASSERT_EQ(InsertUnsyncFolderInfo(&folder, "LocalFiles"), 0);
  EXPECT_EQ(Rows("SELECT PATH,PARENT,MTIME,ISFOLDER FROM LocalFiles;"),
            (std::vector<std::vector<std::string>>{{"/Docs", "/", "0", "1"}}));

  ASSERT_EQ(UpdateFileInfo(&folder, "LocalFiles"), 0);
  EXPECT_EQ(Rows("SELECT MTIME FROM LocalFiles WHERE PATH='/Docs';"),
            (std::vector<std::vector<std::string>>{{"400"}}));
  // No row for the path: success, nothing added.
  EXPECT_EQ(UpdateFileInfo(&file, "LocalFiles"), 0);
  EXPECT_EQ(GetResultNumber("FROM LocalFiles;"), 1);
  EXPECT_EQ(UpdateFileInfo(&file, nullptr), -22);
}

TEST_F(FileTableTest, InsertSyncPairOnlyForIdenticalItems) {
  struct Case {
    const char* what;
    Item remote;
    int expect;
  } cases[] = {
      {"identical", Item("/d/a.txt", 10, 1000, false, "r-1"), 0},
      {"other path", Item("/d/b.txt", 10, 1000, false, "r-1"), -22},
      {"other size", Item("/d/a.txt", 11, 1000, false, "r-1"), -22},
      {"other time", Item("/d/a.txt", 10, 1001, false, "r-1"), -22},
      {"folder vs file", Item("/d/a.txt", 10, 1000, true, "r-1"), -22},
  };
  Item local("/d/a.txt", 10, 1000, false, "l-1");
  for (auto& c : cases) {
    EXPECT_EQ(InsertSyncPair(&local, &c.remote), c.expect) << c.what;
  }
  // Inserting again replaces the row.
  ASSERT_EQ(InsertSyncPair(&local, &cases[0].remote), 0);
  EXPECT_EQ(Rows("SELECT lID,rID,NAME,PATH,PARENT,SIZE,MTIME,ISFOLDER FROM "
                 "SyncFiles;"),
            (std::vector<std::vector<std::string>>{
                {"l-1", "r-1", "a.txt", "/d/a.txt", "/d", "10", "1000", "0"}}));
  EXPECT_EQ(InsertSyncPair(nullptr, &local), -22);
}

// The settings' excluded names as filter rows, and the condition the
// comparison passes use to skip them.
TEST_F(FileTableTest, FilterRowsFromSettings) {
  Cirrad_Setting setting;
  setting.listExExtendName = {"*.tmp", "~*", "*cache*", "Thumbs.db", "*", ""};
  setting.listUserDefExtendName = {"*.user"};  // never a filter row
  ASSERT_EQ(InsertFilter(setting), 0);
  EXPECT_EQ(Rows("SELECT NAME FROM ExtNameFilter;"),
            (std::vector<std::vector<std::string>>{{".tmp"}}));
  // The asterisks go before a long entry is cut to 254 bytes.
  ASSERT_EQ(SendQuery(nullptr, "DELETE FROM ExtNameFilter;"), 0);
  ASSERT_EQ(InsertNameFilters({"*" + std::string(300, 'e'),
                               "*" + std::string(253, 'm') + "\xC3\xA9*"}),
            0);
  EXPECT_EQ(Rows("SELECT length(NAME) FROM ExtNameFilter;"),
            (std::vector<std::vector<std::string>>{{"254"}}));
  // A two-byte character across the cut goes whole.
  EXPECT_EQ(Rows("SELECT NAME FROM MiddleNameFilter WHERE length(NAME)>10;"),
            (std::vector<std::vector<std::string>>{{std::string(253, 'm')}}));
  ASSERT_EQ(SendQuery(nullptr,
                      "DELETE FROM ExtNameFilter;"
                      "DELETE FROM MiddleNameFilter WHERE length(NAME)>10;"),
            0);
  EXPECT_EQ(Rows("SELECT NAME FROM FrontNameFilter;"),
            (std::vector<std::vector<std::string>>{{"~"}}));
  EXPECT_EQ(Rows("SELECT NAME FROM MiddleNameFilter ORDER BY NAME;"),
            (std::vector<std::vector<std::string>>{{""}, {"cache"}}));
  EXPECT_EQ(Rows("SELECT NAME FROM NameFilter;"),
            (std::vector<std::vector<std::string>>{{"Thumbs.db"}}));
  // The empty middle text excludes every name.
  std::string sql = "SELECT " + FilterExcludedSql("'/a/x'", "'x'") + ";";
  EXPECT_EQ(Rows(sql.c_str()), (std::vector<std::vector<std::string>>{{"1"}}));

  ASSERT_EQ(SendQuery(nullptr, "DELETE FROM MiddleNameFilter;"), 0);
  ASSERT_EQ(InsertNameFilters({"**"}), 0);
  EXPECT_EQ(Rows("SELECT NAME FROM MiddleNameFilter;"),
            (std::vector<std::vector<std::string>>{{""}}));
}

TEST_F(FileTableTest, FilterMatching) {
  ASSERT_EQ(InsertNameFilters({"*.JPG", "~$*", "*Cache*", "Thumbs.db", "*%_x*"}), 0);
  ASSERT_EQ(InsertPathFilter("/My_Docs", "ExtPathFilter"), 0);
  ASSERT_EQ(InsertPathFilter("/it's", "ExtPathFilter"), 0);
  ASSERT_EQ(CreateFileInfoTable("Probe"), 0);
  struct Case {
    const char* path;
    bool excluded;
  } cases[] = {
      {"/photo.jpg", true},
      {"/photo.JPG", true},
      {"/photo.jpgx", false},
      {"/.JPG", true},
      {"/jpg", false},
      {"/~$report.doc", true},
      {"/a~$b", false},
      {"/web.cACHE.db", true},
      {"/Thumbs.db", true},
      {"/thumbs.db", false},
      {"/a%_xb", true},
      {"/aZZxb", false},
      {"/My_Docs/a.txt", true},
      {"/my_docs/deep/b.txt", true},
      {"/MyXDocs/a.txt", false},
      {"/My_Docs", false},
      {"/My_Docs2/a.txt", false},
      {"/it's/a", true},
      {"/\xC3\xA9t\xC3\xA9.txt", false},
  };
  for (const auto& c : cases) {
    Item item(c.path, 1, 1, false);
    ASSERT_EQ(InsertFileInfo(&item, "Probe"), 0) << c.path;
  }
  std::string sql = "SELECT PATH FROM Probe P WHERE " +
                    FilterExcludedSql("P.PATH", "P.NAME") + ";";
  auto rows = Rows(sql.c_str());
  for (const auto& c : cases) {
    bool found = false;
    for (const auto& r : rows) found = found || r[0] == c.path;
    EXPECT_EQ(found, c.excluded) << c.path;
  }
}

TEST_F(FileTableTest, LookupsByIdAndParentUseAnIndex) {
  const char* queries[] = {
      "DELETE FROM LocalFiles WHERE ID='x' OR PATH='y';",
      "SELECT * FROM LocalFiles WHERE PARENT='/a';",
      "SELECT * FROM RemoteFiles WHERE ID='x';",
      "SELECT * FROM RemoteFiles WHERE PARENT='/a';",
      "SELECT * FROM SyncFiles WHERE PARENT='/a';",
      "SELECT * FROM SyncFiles WHERE PATH='/a';",
  };
  for (const char* q : queries) {
    std::string plan;
    for (const auto& r : Rows((std::string("EXPLAIN QUERY PLAN ") + q).c_str()))
      plan += r.back() + ";";
    EXPECT_EQ(plan.find("SCAN"), std::string::npos) << q << " -> " << plan;
  }
}

TEST_F(FileTableTest, RestartKeepsRemoteAndRebuildsLocalAndFilters) {
  Item item("/a", 1, 1, false);
  ASSERT_EQ(InsertFileInfo(&item, "LocalFiles"), 0);
  ASSERT_EQ(InsertFileInfo(&item, "RemoteFiles"), 0);
  ASSERT_EQ(InsertFileFilter(".tmp", "ExtNameFilter"), 0);
  ASSERT_EQ(InsertPathFilter("/x", "ExtPathFilter"), 0);
  ASSERT_EQ(SettleSyncTable("/volume1/home/u/cirrad"), 0);
  ASSERT_EQ(InsertSyncPair(&item, &item), 0);
  ASSERT_EQ(DeinitFilesTables(), 0);

  ASSERT_EQ(InitFilesTables(db_.c_str()), 0);
  EXPECT_EQ(GetResultNumber("FROM LocalFiles;"), 0);
  EXPECT_EQ(GetResultNumber("FROM RemoteFiles;"), 1);
  EXPECT_EQ(GetResultNumber("FROM SyncFiles;"), 1);
  EXPECT_EQ(GetResultNumber("FROM ExtNameFilter;"), 0);
  EXPECT_EQ(GetResultNumber("FROM ExtPathFilter;"), 0);
  // The table as created keeps exactly its columns.
  EXPECT_EQ(Rows("SELECT name FROM pragma_table_info('SyncFiles');"),
            (std::vector<std::vector<std::string>>{{"FID"},
                                                   {"lID"},
                                                   {"rID"},
                                                   {"NAME"},
                                                   {"PATH"},
                                                   {"PARENT"},
                                                   {"SIZE"},
                                                   {"MTIME"},
                                                   {"ISFOLDER"},
                                                   {"LINODE"},
                                                   {"LCTIME"},
                                                   {"DIGEST"},
                                                   {"RESID"}}));
}

TEST_F(FileTableTest, SettleSyncTableKeepsOrEmptiesSyncFiles) {
  Item item("/a's", 1, 1, false);
  ASSERT_EQ(SettleSyncTable("/volume1/it's"), 0);
  EXPECT_EQ(
      Rows("SELECT KEY,VALUE FROM Parameters;"),
      (std::vector<std::vector<std::string>>{{"local_root", "/volume1/it's"}}));
  ASSERT_EQ(InsertSyncPair(&item, &item), 0);
  ASSERT_EQ(InsertFileInfo(&item, "RemoteFiles"), 0);

  ASSERT_EQ(SetParameter(kParamRootId, "1:2:3:4.5"), 0);
  ASSERT_EQ(SetParameter(kParamAccountId, "uid:'7"), 0);

  // Same folder at the next start: kept, with what was recorded about it.
  ASSERT_EQ(DeinitFilesTables(), 0);
  ASSERT_EQ(InitFilesTables(db_.c_str()), 0);
  ASSERT_EQ(SettleSyncTable("/volume1/it's"), 0);
  EXPECT_EQ(GetResultNumber("FROM SyncFiles;"), 1);
  std::string value;
  EXPECT_EQ(GetParameter(kParamRootId, &value), 0);
  EXPECT_EQ(value, "1:2:3:4.5");

  // Another folder: SyncFiles emptied (and still usable), RemoteFiles kept;
  // the old folder's identity is forgotten, the account's is not.
  ASSERT_EQ(SettleSyncTable("/volume2/other"), 0);
  EXPECT_EQ(GetResultNumber("FROM SyncFiles;"), 0);
  EXPECT_EQ(GetResultNumber("FROM RemoteFiles;"), 1);
  EXPECT_EQ(GetParameter(kParamRootId, &value), 1);
  EXPECT_EQ(value, "");
  EXPECT_EQ(GetParameter(kParamAccountId, &value), 0);
  EXPECT_EQ(value, "uid:'7");
  ASSERT_EQ(SetParameter(kParamAccountId, nullptr), 0);
  EXPECT_EQ(GetParameter(kParamAccountId, &value), 1);
  EXPECT_EQ(Rows("SELECT VALUE FROM Parameters WHERE KEY='local_root';"),
            (std::vector<std::vector<std::string>>{{"/volume2/other"}}));
  EXPECT_EQ(InsertSyncPair(&item, &item), 0);
  EXPECT_EQ(Rows("EXPLAIN QUERY PLAN SELECT * FROM SyncFiles WHERE "
                 "PARENT='/';")[0]
                .back()
                .find("SCAN"),
            std::string::npos);
}

// The row writers keep their statements prepared. On a table dropped and
// made anew (the merge's listing tables for every folder) they write into
// the new table; while it is gone they fail; on a table of other columns
// a writer that needs missing columns fails as one unit (the row it would
// have replaced stays).
TEST_F(FileTableTest, KeptStatementsFollowTheirTable) {
  using R = std::vector<std::vector<std::string>>;
  struct Case {
    const char* what;
    const char* table;
    int (*make)(const char*);
  } cases[] = {
      {"table in the file", "ListingA", CreateRemoteInfoTable},
      {"temporary table", "ListingB", CreateTempFileInfoTable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string all =
        std::string("SELECT PATH,SIZE,DIGEST FROM ") + c.table + " ORDER BY PATH;";
    ASSERT_EQ(c.make(c.table), 0);
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      const std::string path = "/r" + std::to_string(round);
      DriveItem item(path, round, 7, "d", "rid");
      ASSERT_EQ(InsertFileInfo(&item, c.table), 0);
      ASSERT_EQ(UpdateFileInfo(&item, c.table), 0);
      EXPECT_EQ(PreparedRows(all, {}), (R{{path, std::to_string(round), "d"}}));
      ASSERT_EQ(DeleteTable(c.table), 0);
      EXPECT_EQ(InsertFileInfo(&item, c.table), -1);
      EXPECT_EQ(UpdateFileInfo(&item, c.table), -1);
      TableList* p = reinterpret_cast<TableList*>(0x1);
      EXPECT_EQ(RunPrepared(&p, all, {}), -1);
      EXPECT_EQ(p, nullptr);
      ASSERT_EQ(c.make(c.table), 0);
    }
    // Made anew without the drive's columns.
    ASSERT_EQ(DeleteTable(c.table), 0);
    ASSERT_EQ(CreateFileInfoTable(c.table), 0);
    Item plain("/p", 1, 1, false);
    ASSERT_EQ(InsertFileInfo(&plain, c.table), 0);
    DriveItem drive("/p", 2, 2, "d", "rid");
    EXPECT_EQ(InsertFileInfo(&drive, c.table), -1);
    EXPECT_EQ(UpdateFileInfo(&drive, c.table), -1);
    EXPECT_EQ(Rows((std::string("SELECT PATH,SIZE FROM ") + c.table + ";").c_str()),
              (R{{"/p", "1"}}));
    ASSERT_EQ(DeleteTable(c.table), 0);
  }
}

// The kept statements belong to their connection: the close succeeds with
// statements kept, and after the open of another file the writers write
// into that file only.
TEST_F(FileTableTest, KeptStatementsEndWithTheirConnection) {
  using R = std::vector<std::vector<std::string>>;
  Item a("/a", 1, 1, false);
  ASSERT_EQ(InsertFileInfo(&a, "RemoteFiles"), 0);
  ASSERT_EQ(InsertSyncPair(&a, &a), 0);
  ASSERT_EQ(DeinitFilesTables(), 0);
  ASSERT_EQ(InitFilesTables((dir_ + "/other.db").c_str()), 0);
  Item b("/b", 2, 2, false);
  ASSERT_EQ(InsertFileInfo(&b, "RemoteFiles"), 0);
  ASSERT_EQ(InsertSyncPair(&b, &b), 0);
  EXPECT_EQ(Rows("SELECT PATH FROM RemoteFiles;"), (R{{"/b"}}));
  EXPECT_EQ(Rows("SELECT PATH FROM SyncFiles;"), (R{{"/b"}}));
  // An open over an open connection closes it first.
  ASSERT_EQ(InitFilesTables(db_.c_str()), 0);
  EXPECT_EQ(Rows("SELECT PATH FROM RemoteFiles;"), (R{{"/a"}}));
  EXPECT_EQ(Rows("SELECT PATH FROM SyncFiles;"), (R{{"/a"}}));
}

// A file that cannot serve as the tables gives a negative result.
TEST(FileTableBadFile, UnusableDatabaseFails) {
  TempTree tmp("filetable");
  const std::string& dir = tmp.path();
  ASSERT_FALSE(dir.empty());
  struct Case {
    const char* what;
    const char* setup_sql;  // run through a second connection, or null
    const char* content;    // raw file content, or null
    bool init_fails;
  } cases[] = {
      {"not a database", nullptr, "this is not a database, just text\n", true},
      {"remote table of another shape", "CREATE TABLE RemoteFiles(A, B);", nullptr,
       true},
      {"sync table of another shape",
       "CREATE TABLE SyncFiles(FID INTEGER PRIMARY KEY, PATH TEXT);", nullptr, true},
      {"parameters of another shape", "CREATE TABLE Parameters(X TEXT);", nullptr,
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string db = dir + "/case" + std::to_string(n++) + ".db";
    if (c.content) {
      FILE* f = fopen(db.c_str(), "w");
      ASSERT_NE(f, nullptr);
      fputs(c.content, f);
      fclose(f);
    }
    if (c.setup_sql) {
      sqlite3* other = nullptr;
      ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(other, c.setup_sql, nullptr, nullptr, nullptr),
                SQLITE_OK);
      sqlite3_close(other);
    }
    int rc = InitFilesTables(db.c_str());
    if (c.init_fails) {
      EXPECT_EQ(rc, -1) << c.what;
    } else {
      ASSERT_EQ(rc, 0) << c.what;
      EXPECT_LT(SettleSyncTable("/volume1/x"), 0) << c.what;
    }
    EXPECT_EQ(DeinitFilesTables(), 0);
  }

  // Held with an exclusive lock by another connection.
  std::string db = dir + "/locked.db";
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE X(A); BEGIN EXCLUSIVE;", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  EXPECT_EQ(InitFilesTables(db.c_str()), -1);
  EXPECT_EQ(DeinitFilesTables(), 0);
  sqlite3_exec(other, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(other);

  // A folder that does not exist.
  EXPECT_EQ(InitFilesTables((dir + "/missing/test.db").c_str()), -1);
  EXPECT_EQ(DeinitFilesTables(), 0);
  // No database open at all.
  EXPECT_EQ(SendQuery(nullptr, "SELECT 1;"), -1);
  EXPECT_EQ(SettleSyncTable("/x"), -1);
}

// A start whose table file fails during the set-up (each write, sync or
// read in turn, on a new file and on one kept from before) either fails or
// leaves every table the engine uses in place: never a start without one.
TEST(FileTableBadFile, StartFailsWithoutItsTables) {
  ASSERT_EQ(sqlite_fault::Install(), 0);
  // Hundreds of starts: on the memory file system where there is one, so
  // that their syncs cost nothing.
  const TempTree tmp("filetable", "/dev/shm");
  const std::string& dir = tmp.path();
  ASSERT_FALSE(dir.empty());
  const char* const tables[] = {
      "LocalFiles",      "RemoteFiles",      "SyncFiles",
      "LeftOut",         "ExtNameFilter",    "NameFilter",
      "FrontNameFilter", "MiddleNameFilter", "ExtPathFilter"};
  int files = 0;
  for (sqlite_fault::Kind kind : {sqlite_fault::kIoError, sqlite_fault::kDiskFull}) {
    for (bool kept : {false, true}) {
      SCOPED_TRACE(std::string(sqlite_fault::KindName(kind)) +
                   (kept ? ", kept file" : ", new file"));
      long total = 0;
      for (long n = 0; n == 0 || n <= total; ++n) {
        const std::string db = dir + "/" + std::to_string(files++) + ".db";
        if (kept) {
          ASSERT_EQ(InitFilesTables(db.c_str()), 0);
          ASSERT_EQ(DeinitFilesTables(), 0);
        }
        sqlite_fault::Arm(kind, n);
        const int rc = InitFilesTables(db.c_str());
        if (n == 0) total = sqlite_fault::Count();
        sqlite_fault::Arm(kind, 0);
        if (rc == 0) {
          for (const char* t : tables) {
            EXPECT_TRUE(IsTableExist(t)) << t << " missing after fault " << n;
          }
        } else {
          EXPECT_EQ(rc, -1);
        }
        EXPECT_EQ(DeinitFilesTables(), 0);
      }
      EXPECT_GT(total, 0);
    }
  }
}

// The tables of an earlier version open: RemoteFiles gains the drive's
// digest and resource id, SyncFiles the NAS file's identity and the drive's
// digest (empty for the rows they have); both keep their rows and take the
// new columns from then on.
TEST(FileTableUpgrade, EarlierTablesGainTheNewColumns) {
  TempTree tmp("filetable");
  ASSERT_FALSE(tmp.path().empty());
  const std::string db = tmp.path() + "/test.db";
  sqlite3* old = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &old), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(
                old,
                "CREATE TABLE RemoteFiles(FID INTEGER PRIMARY KEY AUTOINCREMENT,"
                "ID TEXT NOT NULL,NAME TEXT NOT NULL,PATH TEXT UNIQUE NOT NULL,"
                "PARENT TEXT NOT NULL,SIZE INT DEFAULT 0 NOT NULL,"
                "MTIME INT DEFAULT 0 NOT NULL,ISFOLDER BOOLEAN NOT NULL);"
                "INSERT INTO RemoteFiles VALUES(NULL,'/a','a','/a','/',1,5,0);"
                "CREATE TABLE SyncFiles(FID INTEGER PRIMARY KEY AUTOINCREMENT,"
                "lID TEXT NOT NULL,rID TEXT NOT NULL,NAME TEXT NOT NULL,"
                "PATH TEXT UNIQUE NOT NULL,PARENT TEXT NOT NULL,"
                "SIZE INT DEFAULT 0 NOT NULL,MTIME INT DEFAULT 0 NOT NULL,"
                "ISFOLDER BOOLEAN NOT NULL);"
                "INSERT INTO SyncFiles VALUES(NULL,'/a','/a','a','/a','/',1,5,0);",
                nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(old);

  for (int start = 0; start < 2; ++start) {  // upgraded, then as it is
    SCOPED_TRACE(start);
    ASSERT_EQ(InitFilesTables(db.c_str()), 0);
    EXPECT_EQ(Rows("SELECT name FROM pragma_table_info('RemoteFiles');"),
              (std::vector<std::vector<std::string>>{{"FID"},
                                                     {"ID"},
                                                     {"NAME"},
                                                     {"PATH"},
                                                     {"PARENT"},
                                                     {"SIZE"},
                                                     {"MTIME"},
                                                     {"ISFOLDER"},
                                                     {"DIGEST"},
                                                     {"RESOURCE_ID"}}));
    EXPECT_EQ(Rows("SELECT PATH,SIZE,MTIME,DIGEST,RESOURCE_ID FROM RemoteFiles "
                   "WHERE PATH='/a';"),
              (std::vector<std::vector<std::string>>{{"/a", "1", "5",
                                                      start == 0 ? "NULL" : "d'2",
                                                      start == 0 ? "NULL" : "r2"}}));
    EXPECT_EQ(Rows("SELECT PATH,SIZE,MTIME,LINODE,LCTIME,DIGEST FROM SyncFiles;"),
              (std::vector<std::vector<std::string>>{
                  {"/a", "1", "5", "NULL", "NULL", start == 0 ? "NULL" : "d'2"}}));
    if (start == 0) {
      // New rows and updated rows of the drive's items carry both.
      DriveItem b("/b", 2, 7, "d1", "r1");
      ASSERT_EQ(InsertFileInfo(&b, "RemoteFiles"), 0);
      DriveItem a("/a", 1, 5, "d'2", "r2");
      ASSERT_EQ(UpdateFileInfo(&a, "RemoteFiles"), 0);
      EXPECT_EQ(Rows("SELECT PATH,DIGEST,RESOURCE_ID FROM RemoteFiles WHERE "
                     "PATH='/b';"),
                (std::vector<std::vector<std::string>>{{"/b", "d1", "r1"}}));
      // Items of the NAS go into LocalFiles as before.
      Item local("/a", 1, 5, false);
      EXPECT_EQ(InsertFileInfo(&local, "LocalFiles"), 0);
      EXPECT_EQ(UpdateFileInfo(&local, "LocalFiles"), 0);
      // A pair recorded now keeps the drive's digest.
      EXPECT_EQ(InsertSyncPair(&local, &a), 0);
    }
    EXPECT_EQ(DeinitFilesTables(), 0);
  }
}

// Transactions of one thread never take in another thread's statements.
TEST_F(FileTableTest, TransactionHoldsOutOtherThreads) {
  constexpr int kRows = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kRows; ++i) {
        Item item("/w" + std::to_string(t) + "/" + std::to_string(i), i, i, false);
        EXPECT_EQ(InsertFileInfo(&item, "RemoteFiles"), 0);
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    Transaction txn;  // left without a commit: undone
    ASSERT_EQ(txn.BeginResult(), 0);
    for (int i = 0; i < 10; ++i) {
      Item item("/tx/" + std::to_string(round * 10 + i), 1, 1, false);
      ASSERT_EQ(InsertFileInfo(&item, "LocalFiles"), 0);
    }
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(GetResultNumber("FROM LocalFiles;"), 0);
  EXPECT_EQ(GetResultNumber("FROM RemoteFiles;"), 3 * kRows);
}

// The unit keeps its statements only when committed; nested units undo
// only their own statements; a commit that fails leaves the connection
// outside any transaction, so later units still reach the file.
TEST_F(FileTableTest, TransactionCommitsOrUndoes) {
  auto add = [](const char* path) {
    Item item(path, 1, 1, false);
    return InsertFileInfo(&item, "LocalFiles");
  };
  {
    Transaction txn;
    ASSERT_EQ(add("/kept"), 0);
    EXPECT_EQ(txn.Commit(), 0);
  }
  {
    Transaction txn;
    ASSERT_EQ(add("/dropped"), 0);
  }
  {
    Transaction outer;
    ASSERT_EQ(add("/outer"), 0);
    {
      Transaction inner;
      ASSERT_EQ(add("/inner-undone"), 0);
    }
    {
      Transaction inner;
      ASSERT_EQ(add("/inner-kept"), 0);
      EXPECT_EQ(inner.Commit(), 0);
    }
    EXPECT_EQ(outer.Commit(), 0);
  }
  EXPECT_EQ(Rows("SELECT PATH FROM LocalFiles ORDER BY PATH;"),
            (std::vector<std::vector<std::string>>{
                {"/inner-kept"}, {"/kept"}, {"/outer"}}));

  // A deferred constraint fails only at the commit.
  ASSERT_EQ(SendQuery(nullptr,
                      "PRAGMA foreign_keys=ON;"
                      "CREATE TABLE P(ID INTEGER PRIMARY KEY);"
                      "CREATE TABLE C(PID INTEGER REFERENCES P(ID) "
                      "DEFERRABLE INITIALLY DEFERRED);"),
            0);
  {
    Transaction txn;
    ASSERT_EQ(add("/lost-with-commit"), 0);
    ASSERT_EQ(SendQuery(nullptr, "INSERT INTO C VALUES(7);"), 0);
    EXPECT_NE(txn.Commit(), 0);
  }
  {
    Transaction txn;
    ASSERT_EQ(add("/after"), 0);
    EXPECT_EQ(txn.Commit(), 0);
  }
  // What the file holds, seen through a second connection.
  ASSERT_EQ(DeinitFilesTables(), 0);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &other), SQLITE_OK);
  auto count = [other](const char* sql) {
    int n = -1;
    sqlite3_exec(
        other, sql,
        [](void* p, int, char** v, char**) {
          *static_cast<int*>(p) = atoi(v[0]);
          return 0;
        },
        &n, nullptr);
    return n;
  };
  EXPECT_EQ(count("SELECT COUNT(*) FROM LocalFiles WHERE PATH='/after';"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM LocalFiles WHERE "
                  "PATH='/lost-with-commit';"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM C;"), 0);
  sqlite3_close(other);
  ASSERT_EQ(InitFilesTables(db_.c_str()), 0);
}

// "Below a folder" is every path that begins with the folder's path and
// "/", at any depth, and nothing else: not the folder, not a sibling whose
// name sorts just before or after "/" or differs in letter case. The same
// rule for a folder given as a value and as a column, and for deletions.
TEST_F(FileTableTest, RowsBelowAFolder) {
  const char* paths[] = {"/a",  "/a/",  "/a/b",  "/a/b/c",  "/a!b",   "/a.b", "/a0",
                         "/ab", "/A/b", "/it's", "/it's/x", "/it'sx", "/b"};
  for (const char* p : paths) {
    Item item(p, 1, 1, false);
    ASSERT_EQ(InsertFileInfo(&item, "RemoteFiles"), 0) << p;
  }
  auto below = [](const char* folder) {
    std::string sql = "SELECT PATH FROM RemoteFiles WHERE " +
                      BelowPathSql("PATH", folder) + " ORDER BY PATH;";
    return Rows(sql.c_str());
  };
  using R = std::vector<std::vector<std::string>>;
  const R underA{{"/a/"}, {"/a/b"}, {"/a/b/c"}};
  EXPECT_EQ(below("/a"), underA);
  EXPECT_EQ(below("/it's"), (R{{"/it's/x"}}));
  EXPECT_EQ(below("/a/b"), (R{{"/a/b/c"}}));
  EXPECT_EQ(Rows(("SELECT C.PATH FROM RemoteFiles C JOIN RemoteFiles X ON "
                  "X.PATH='/a' WHERE " +
                  BelowFolderSql("C.PATH", "X.PATH") + " ORDER BY C.PATH;")
                     .c_str()),
            underA);
  // The PATH index serves the range.
  const std::string plan =
      Rows(("EXPLAIN QUERY PLAN SELECT * FROM RemoteFiles WHERE " +
            BelowPathSql("PATH", "/a") + ";")
               .c_str())[0]
          .back();
  EXPECT_EQ(plan.find("SCAN"), std::string::npos) << plan;
  // Also with the folder bound to a parameter, as the deletion has it.
  const std::string bound =
      PreparedRows("EXPLAIN QUERY PLAN DELETE FROM RemoteFiles WHERE " +
                       BelowFolderSql("PATH", "?1") + ";",
                   {"/a"})[0]
          .back();
  EXPECT_EQ(bound.find("SCAN"), std::string::npos) << bound;

  ASSERT_EQ(DeleteRowsBelow("RemoteFiles", "/a"), 0);
  ASSERT_EQ(DeleteRowsBelow("RemoteFiles", "/it's"), 0);
  EXPECT_EQ(Rows("SELECT PATH FROM RemoteFiles ORDER BY PATH;"), (R{{"/A/b"},
                                                                    {"/a"},
                                                                    {"/a!b"},
                                                                    {"/a.b"},
                                                                    {"/a0"},
                                                                    {"/ab"},
                                                                    {"/b"},
                                                                    {"/it's"},
                                                                    {"/it'sx"}}));
  EXPECT_EQ(DeleteRowsBelow(nullptr, "/a"), -22);
}

}  // namespace

namespace {

// An item of the NAS: it carries its inode and change time.
class NasItem : public Item {
 public:
  NasItem(std::string path, int64_t size, int64_t mtime, int64_t ino, int64_t ctime,
          bool folder = false)
      : Item(std::move(path), size, mtime, folder), ino_(ino), ctime_(ctime) {}
  bool getIdentity(int64_t* pInode, int64_t* pChangeTimeNs) override {
    *pInode = ino_;
    *pChangeTimeNs = ctime_;
    return true;
  }

 private:
  int64_t ino_, ctime_;
};

}  // namespace

// "Changed since synchronised" is one test in SQL (the passes) and for one
// item (the tasks' checks right before they act): both agree on every case.
// Time, size and kind always count; the NAS file's inode and change time and
// the drive's digest count where the record knows them.
TEST_F(FileTableTest, ChangeSinceSynchronisedInSqlAndForOneItem) {
  struct Case {
    const char* name;
    const char*
        record;  // SyncFiles values: ISFOLDER,SIZE,MTIME,LINODE,LCTIME,DIGEST
    std::unique_ptr<FileInfo> item;
    bool bChanged;
  };
  const char* kFull = "0,1,5,10,20,'d'";
  const char* kOld = "0,1,5,NULL,NULL,NULL";  // a row of an earlier version
  std::vector<Case> cases;
  cases.push_back({"NAS file as recorded", kFull,
                   std::make_unique<NasItem>("/f", 1, 5, 10, 20), false});
  cases.push_back({"NAS file of another inode", kFull,
                   std::make_unique<NasItem>("/f", 1, 5, 11, 20), true});
  cases.push_back({"NAS file with a new change time", kFull,
                   std::make_unique<NasItem>("/f", 1, 5, 10, 21), true});
  cases.push_back({"NAS file of another size", kFull,
                   std::make_unique<NasItem>("/f", 2, 5, 10, 20), true});
  cases.push_back({"NAS file of another time", kFull,
                   std::make_unique<NasItem>("/f", 1, 6, 10, 20), true});
  cases.push_back({"NAS folder where a file was", kFull,
                   std::make_unique<NasItem>("/f", 1, 5, 10, 20, true), true});
  cases.push_back({"record without identity", kOld,
                   std::make_unique<NasItem>("/f", 1, 5, 11, 21), false});
  cases.push_back({"record without identity, other size", kOld,
                   std::make_unique<NasItem>("/f", 2, 5, 11, 21), true});
  cases.push_back({"drive file as recorded", kFull,
                   std::make_unique<DriveItem>("/f", 1, 5, "d", "r"), false});
  cases.push_back({"drive file of another digest", kFull,
                   std::make_unique<DriveItem>("/f", 1, 5, "e", "r"), true});
  cases.push_back({"record without digest", kOld,
                   std::make_unique<DriveItem>("/f", 1, 5, "e", "r"), false});
  cases.push_back({"drive file of another size", kOld,
                   std::make_unique<DriveItem>("/f", 3, 5, "d", "r"), true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool bNas = c.item->getResourceId() == nullptr;
    const char* table = bNas ? "LocalFiles" : "RemoteFiles";
    ASSERT_EQ(SendQuery(nullptr, "DELETE FROM %s; DELETE FROM SyncFiles;", table),
              0);
    ASSERT_EQ(InsertFileInfo(c.item.get(), table), 0);
    ASSERT_EQ(
        SendQuery(nullptr,
                  "INSERT INTO SyncFiles(lID,rID,NAME,PATH,PARENT,ISFOLDER,SIZE,"
                  "MTIME,LINODE,LCTIME,DIGEST) VALUES('/f','/f','f','/f','/',%s);",
                  c.record),
        0);
    const std::string sql = "SELECT " + ChangedSinceSyncSql("X", "W", bNas) +
                            " FROM " + table +
                            " X JOIN SyncFiles W ON W.PATH=X.PATH;";
    EXPECT_EQ(Rows(sql.c_str()),
              (std::vector<std::vector<std::string>>{{c.bChanged ? "1" : "0"}}));
    SyncRecord rec;
    ASSERT_EQ(GetSyncRecord("/f", &rec), 0);
    EXPECT_EQ(MatchesSyncRecord(c.item.get(), rec), !c.bChanged);
  }
  SyncRecord none;
  EXPECT_EQ(GetSyncRecord("/none", &none), 1);
}
