// The journal of recent changes and its open conflicts: bounded, newest
// first, kept across a reopen, a cut last line ignored, appends from many
// threads at once.
#include "journal.h"

#include <gtest/gtest.h>
#include <json-c/json.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file_io.h"

namespace {

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/journal_testXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { (void)RemoveTree(dir_); }

  std::string File() const { return dir_ + "/journal.jsonl"; }
  std::string Text() const {
    std::ifstream f(File());
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::vector<std::string> Paths(const Journal& j, size_t limit = 1000) const {
    std::vector<std::string> out;
    for (const JournalEntry& e : j.Recent(limit)) out.push_back(e.path);
    return out;
  }
  static JournalEntry Entry(JournalKind kind, const std::string& path) {
    JournalEntry e;
    e.kind = kind;
    e.path = path;
    return e;
  }

  std::string dir_;
};

TEST_F(JournalTest, BoundedNewestFirstAndKeptAcrossReopen) {
  {
    Journal j(3);
    ASSERT_EQ(0, j.Open(dir_));
    // Past twice the bound: the file is rewritten at least once.
    for (int i = 1; i <= 8; ++i) {
      EXPECT_EQ(i, j.Add(Entry(JournalKind::Uploaded, "/f" + std::to_string(i))));
    }
    EXPECT_EQ((std::vector<std::string>{"/f8", "/f7", "/f6"}), Paths(j));
    EXPECT_EQ((std::vector<std::string>{"/f8"}), Paths(j, 1));
    size_t lines = 0;
    for (char c : Text()) lines += c == '\n';
    EXPECT_LT(lines, 6u);  // never twice the bound
  }
  Journal again(3);
  ASSERT_EQ(0, again.Open(dir_));
  EXPECT_EQ((std::vector<std::string>{"/f8", "/f7", "/f6"}), Paths(again));
  // Ids go on from the newest one kept.
  EXPECT_EQ(9, again.Add(Entry(JournalKind::Downloaded, "/g")));
}

TEST_F(JournalTest, EachKindRoundTripsThroughTheFile) {
  {
    Journal j;
    ASSERT_EQ(0, j.Open(dir_));
    JournalEntry up = Entry(JournalKind::Uploaded, "/a \"quoted\"\\name");
    up.iSize = 12;
    (void)j.Add(up);
    JournalEntry mv = Entry(JournalKind::Moved, "/new");
    mv.from = "/old";
    mv.side = "drive";
    (void)j.Add(mv);
    JournalEntry del = Entry(JournalKind::DeletedOnNas, "/gone");
    del.bFolder = true;
    (void)j.Add(del);
  }
  Journal j;
  ASSERT_EQ(0, j.Open(dir_));
  const std::vector<JournalEntry> got = j.Recent(10);
  ASSERT_EQ(3u, got.size());
  EXPECT_EQ(JournalKind::DeletedOnNas, got[0].kind);
  EXPECT_TRUE(got[0].bFolder);
  EXPECT_EQ("/old", got[1].from);
  EXPECT_EQ("drive", got[1].side);
  EXPECT_EQ("/a \"quoted\"\\name", got[2].path);
  EXPECT_EQ(12, got[2].iSize);
  EXPECT_GT(got[2].tTime, 0);
  // The line of the file is the answer's object.
  json_object* o = JournalEntryJson(got[0]);
  EXPECT_STREQ("deleted_on_nas",
               json_object_get_string(json_object_object_get(o, "kind")));
  json_object_put(o);
}

// A crash in the middle of an append leaves a cut last line: the entries
// before it stay, the cut one is dropped, and the next append starts on a
// line of its own.
TEST_F(JournalTest, CutLastLineIsIgnored) {
  {
    Journal j;
    ASSERT_EQ(0, j.Open(dir_));
    (void)j.Add(Entry(JournalKind::Uploaded, "/one"));
    (void)j.Add(Entry(JournalKind::Uploaded, "/two"));
  }
  for (const char* tail :
       {"{\"id\":3,\"time\":1,\"kind\":\"upl",
        "{\"id\":3,\"time\":1,\"kind\":\"uploaded\",\"path\":\"/x\"}",
        "not json at all\n"}) {
    SCOPED_TRACE(tail);
    const std::string before = Text();
    {
      std::ofstream f(File(), std::ios::app);
      f << tail;
    }
    Journal j;
    ASSERT_EQ(0, j.Open(dir_));
    EXPECT_EQ((std::vector<std::string>{"/two", "/one"}), Paths(j));
    EXPECT_EQ(before, Text());  // rewritten without the bad line
  }
  Journal j;
  ASSERT_EQ(0, j.Open(dir_));
  (void)j.Add(Entry(JournalKind::Downloaded, "/three"));
  Journal again;
  ASSERT_EQ(0, again.Open(dir_));
  EXPECT_EQ((std::vector<std::string>{"/three", "/two", "/one"}), Paths(again));
}

TEST_F(JournalTest, ConflictsStayOpenUntilDismissed) {
  int64_t first = 0;
  {
    Journal j;
    ASSERT_EQ(0, j.Open(dir_));
    JournalEntry c = Entry(JournalKind::KeptBoth, "/doc.txt");
    c.copy = "/doc(1).txt";
    c.atPath = "drive";
    c.inCopy = "nas";
    first = j.AddConflict(c);
    c.path = "/b.txt";
    c.copy = "/b(1).txt";
    (void)j.AddConflict(c);
    ASSERT_EQ(2u, j.Conflicts().size());
    EXPECT_EQ("/b.txt", j.Conflicts()[0].path);  // newest first
    EXPECT_EQ(JournalKind::KeptBoth, j.Recent(1)[0].kind);
  }
  Journal j;
  ASSERT_EQ(0, j.Open(dir_));
  std::vector<JournalEntry> open = j.Conflicts();
  ASSERT_EQ(2u, open.size());
  EXPECT_EQ(first, open[1].iId);
  EXPECT_EQ("/doc(1).txt", open[1].copy);
  EXPECT_EQ("drive", open[1].atPath);
  EXPECT_EQ(0, j.Dismiss(first));
  EXPECT_EQ(-ENOENT, j.Dismiss(first));
  EXPECT_EQ(-ENOENT, j.Dismiss(12345));
  Journal again;
  ASSERT_EQ(0, again.Open(dir_));
  ASSERT_EQ(1u, again.Conflicts().size());
  EXPECT_EQ("/b.txt", again.Conflicts()[0].path);
  // Dismissing leaves the journal's account of it.
  EXPECT_EQ(2u, again.Recent(10).size());
}

// The indexes record what they leave out at every walk: the journal tells
// it once, also after a restart.
TEST_F(JournalTest, LeftOutItemIsToldOnce) {
  JournalEntry big = Entry(JournalKind::LeftOut, "/big.iso");
  big.side = "nas";
  big.reason = "Too large";
  {
    Journal j;
    ASSERT_EQ(0, j.Open(dir_));
    EXPECT_GT(j.AddLeftOut(big), 0);
    EXPECT_EQ(0, j.AddLeftOut(big));
    JournalEntry other = big;
    other.side = "drive";
    EXPECT_GT(j.AddLeftOut(other), 0);
  }
  Journal j;
  ASSERT_EQ(0, j.Open(dir_));
  EXPECT_EQ(0, j.AddLeftOut(big));
  EXPECT_EQ(2u, j.Recent(10).size());
}

TEST_F(JournalTest, ConcurrentAppendsKeepWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kEach = 150;
  {
    Journal j(40);
    ASSERT_EQ(0, j.Open(dir_));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&j, t] {
        for (int i = 0; i < kEach; ++i) {
          JournalEntry e;
          e.kind = JournalKind::Uploaded;
          e.path = "/t" + std::to_string(t) + "/" + std::to_string(i);
          (void)j.Add(e);
          if (i % 10 == 0) (void)j.Recent(5);
        }
      });
    }
    for (std::thread& th : threads) th.join();
    const std::vector<JournalEntry> got = j.Recent(100);
    ASSERT_EQ(40u, got.size());
    for (size_t i = 0; i + 1 < got.size(); ++i) {
      EXPECT_GT(got[i].iId, got[i + 1].iId);
    }
    EXPECT_EQ(kThreads * kEach, got[0].iId);
  }
  // Every line of the file is one whole entry.
  std::istringstream lines(Text());
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    json_object* o = json_tokener_parse(line.c_str());
    EXPECT_NE(nullptr, o) << line;
    json_object_put(o);
    ++n;
  }
  EXPECT_GE(n, 40);
  EXPECT_LT(n, 80);
  Journal again(40);
  ASSERT_EQ(0, again.Open(dir_));
  EXPECT_EQ(40u, again.Recent(100).size());
}

}  // namespace
