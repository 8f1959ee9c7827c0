// The change watcher of LocalFSM: coalescing and ordering of pending events,
// waiting, and real inotify on a temporary folder with the shipped
// 10-second quiet period.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "local_folder_test.h"
#include "localfsm.h"
#include "temp_tree.h"
#include "test_files.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t Now() { return static_cast<int64_t>(time(nullptr)); }

double SecondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

class LocalWatchTest : public LocalFolderTest {
 protected:
  LocalWatchTest() : LocalFolderTest("watch") {}

  // Watches the given folders (relative paths) as the local index does.
  void StartWatching(const std::vector<std::string>& folders) {
    ASSERT_EQ(0, pFsm->ResetEvent());
    for (const std::string& strFolder : folders) {
      ASSERT_EQ(0, pFsm->WatchFolder(strFolder.c_str())) << strFolder;
    }
    pFsm->SetEventReady();
  }

  // Waits until everything recorded up to now is due, then takes all due
  // events: path -> type, in the order delivered.
  std::vector<std::pair<std::string, LocalEvent::Type>> DrainAfterQuiet() {
    usleep(500 * 1000);  // let the reader pick up the last records
    int64_t tDue = Now() + LocalFSM::IS_EVENT_TIME_UP + 1;
    while (Now() <= tDue) usleep(100 * 1000);
    std::vector<std::pair<std::string, LocalEvent::Type>> got;
    while (LocalEvent* pEvent = pFsm->GetEvent()) {
      got.emplace_back(pEvent->GetPath(), pEvent->type);
      delete pEvent;
    }
    return got;
  }
};

TEST_F(LocalWatchTest, EventsForOnePathAreMerged) {
  using T = LocalEvent::Type;
  struct Case {
    std::vector<T> sequence;
    T result;
  } cases[] = {
      {{T::Create, T::Modify}, T::Create},
      {{T::Create, T::Delete}, T::Delete},
      {{T::Delete, T::Create}, T::Create},
      {{T::Modify, T::Delete}, T::Delete},
      {{T::Delete, T::Modify}, T::Modify},
      {{T::Modify, T::Modify}, T::Modify},
      {{T::Create, T::Modify, T::Modify, T::Modify}, T::Create},
      {{T::Create, T::Modify, T::Delete, T::Create}, T::Create},
      {{T::Create, T::Delete, T::Modify}, T::Modify},
  };
  int iCase = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(iCase++);
    for (T type : c.sequence) {
      EXPECT_EQ(0, pFsm->AddEvent(new LocalEvent(type, "/f", Now() - 20)));
    }
    ASSERT_TRUE(pFsm->HasEvent());
    std::unique_ptr<LocalEvent> pEvent(pFsm->GetEvent());
    ASSERT_NE(nullptr, pEvent);
    EXPECT_EQ("/f", pEvent->GetPath());
    EXPECT_EQ(c.result, pEvent->type);
    EXPECT_EQ(nullptr, pFsm->GetEvent());
  }

  // The merged event carries the newest time: a path that keeps changing
  // is not due.
  pFsm->AddEvent(new LocalEvent(T::Create, "/busy", Now() - 60));
  pFsm->AddEvent(new LocalEvent(T::Modify, "/busy", Now()));
  EXPECT_FALSE(pFsm->HasEvent());
  EXPECT_EQ(nullptr, pFsm->GetEvent());
  // Nor is an event exactly at the limit.
  ASSERT_EQ(0, pFsm->ResetEvent());
  pFsm->AddEvent(
      new LocalEvent(T::Modify, "/edge", Now() - LocalFSM::IS_EVENT_TIME_UP + 1));
  EXPECT_FALSE(pFsm->HasEvent());
  EXPECT_EQ(nullptr, pFsm->GetEvent());
}

TEST_F(LocalWatchTest, DueEventsComeOutOldestFirst) {
  using T = LocalEvent::Type;
  int64_t t = Now();
  pFsm->AddEvent(new LocalEvent(T::Create, "/a", t - 30));
  pFsm->AddEvent(new LocalEvent(T::Modify, "/b", t - 20));
  pFsm->AddEvent(
      new LocalEvent(T::Delete, "/c", t - 20));  // same second: stored order
  pFsm->AddEvent(new LocalEvent(T::Create, "/d", t - 25));
  pFsm->AddEvent(new LocalEvent(T::Modify, "/a", t - 15));  // merged, now newest
  pFsm->AddEvent(new LocalEvent(T::Create, "/later", t));   // not due
  std::vector<std::string> order;
  while (LocalEvent* pEvent = pFsm->GetEvent()) {
    order.push_back(pEvent->GetPath());
    delete pEvent;
  }
  EXPECT_EQ(std::vector<std::string>({"/d", "/b", "/c", "/a"}), order);
  EXPECT_FALSE(pFsm->HasEvent());
  // ResetEvent drops what is pending.
  pFsm->AddEvent(new LocalEvent(T::Create, "/old", t - 60));
  ASSERT_EQ(0, pFsm->ResetEvent());
  EXPECT_FALSE(pFsm->HasEvent());
  EXPECT_EQ(nullptr, pFsm->GetEvent());
}

TEST_F(LocalWatchTest, WaitEventFollowsTheCollectionState) {
  // Not collecting yet: -1 at once; no instance: no watch.
  // "At once" is told from the 5 s wait with room for a busy machine.
  Clock::time_point t0 = Clock::now();
  EXPECT_EQ(-1, pFsm->WaitEvent(5));
  EXPECT_LT(SecondsSince(t0), 4.0);
  EXPECT_EQ(-1, pFsm->WatchFolder("/"));
  EXPECT_FALSE(pFsm->IsEventReady());

  StartWatching({"/"});
  EXPECT_TRUE(pFsm->IsEventReady());
  EXPECT_EQ(-2, pFsm->WatchFolder("/missing"));
  EXPECT_EQ(-2, pFsm->WatchFolder("/.."));
  t0 = Clock::now();
  EXPECT_EQ(0, pFsm->WaitEvent(1));
  EXPECT_GE(SecondsSince(t0), 0.9);

  pFsm->AddEvent(new LocalEvent(LocalEvent::Create, "/x", Now() - 20));
  EXPECT_EQ(1, pFsm->WaitEvent(5));

  ASSERT_EQ(0, pFsm->ResetEvent());
  t0 = Clock::now();
  EXPECT_EQ(-1, pFsm->WaitEvent(5));
  EXPECT_LT(SecondsSince(t0), 4.0);
}

TEST_F(LocalWatchTest, ChangesBecomeOneEventPerPath) {
  for (const char* pszDir :
       {"/sub", "/gone", "/attr", "/#Recycle", "/.cache", "/unwatched"}) {
    ASSERT_EQ(0, mkdir(P(pszDir).c_str(), 0755));
  }
  EXPECT_TRUE(AppendFile(P("/sub/old.txt"), "old"));
  EXPECT_TRUE(AppendFile(P("/sub/a"), "a"));
  EXPECT_TRUE(AppendFile(P("/gone/f"), "f"));
  StartWatching({"/", "/sub", "/gone", "/attr", "/#Recycle", "/.cache"});

  const std::string strOdd = "/we\"ird name\n\xff\xfe";
  EXPECT_TRUE(AppendFile(P("/new.txt"), "new"));    // Create
  EXPECT_TRUE(AppendFile(P("/new.txt"), "more"));   // still Create
  EXPECT_TRUE(AppendFile(P("/tmp.txt"), "t"));      // Create then
  ASSERT_EQ(0, unlink(P("/tmp.txt").c_str()));      //   Delete
  ASSERT_EQ(0, chmod(P("/attr").c_str(), 0700));    // folder permissions: Modify
  ASSERT_EQ(0, chmod(P("/").c_str(), 0755));        // the root's: nothing
  ASSERT_EQ(0, mkdir(P("/newdir").c_str(), 0755));  // Create
  EXPECT_TRUE(AppendFile(P("/Thumbs.db"), "t"));    // excluded
  EXPECT_TRUE(AppendFile(P("/#Recycle/x"), "x"));   // excluded
  EXPECT_TRUE(AppendFile(P("/.cache/y"), "y"));     // excluded
  EXPECT_TRUE(AppendFile(P("/unwatched/z"), "z"));  // no watch: nothing
  EXPECT_TRUE(AppendFile(P("/sub/old.txt"), "changed"));           // Modify
  ASSERT_EQ(0, rename(P("/sub/a").c_str(), P("/sub/b").c_str()));  // Delete + Create
  EXPECT_TRUE(AppendFile(P(strOdd), "odd"));                       // Create
  ASSERT_EQ(0, unlink(P("/gone/f").c_str()));                      // Delete
  ASSERT_EQ(0, rmdir(P("/gone").c_str()));  // Delete (twice, merged)

  std::map<std::string, LocalEvent::Type> expected = {
      {"/new.txt", LocalEvent::Create}, {"/tmp.txt", LocalEvent::Delete},
      {"/newdir", LocalEvent::Create},  {"/sub/old.txt", LocalEvent::Modify},
      {"/sub/a", LocalEvent::Delete},   {"/sub/b", LocalEvent::Create},
      {strOdd, LocalEvent::Create},     {"/gone/f", LocalEvent::Delete},
      {"/gone", LocalEvent::Delete},    {"/attr", LocalEvent::Modify},
  };
  std::map<std::string, LocalEvent::Type> got;
  for (const auto& event : DrainAfterQuiet()) {
    EXPECT_EQ(0u, got.count(event.first)) << "twice: " << event.first;
    got[event.first] = event.second;
  }
  EXPECT_EQ(expected, got);
  EXPECT_TRUE(pFsm->IsEventReady());
  EXPECT_FALSE(pFsm->HasEvent());
}

TEST_F(LocalWatchTest, FileWrittenFor30SecondsGivesOneEventAfterItsLastWrite) {
  StartWatching({"/"});
  Clock::time_point tLastWrite = Clock::now();
  for (int i = 0; i < 30; ++i) {
    EXPECT_TRUE(AppendFile(P("/slow.bin"), "x"));
    tLastWrite = Clock::now();
    EXPECT_FALSE(pFsm->HasEvent()) << "due while still being written, second " << i;
    usleep(1000 * 1000);
  }
  ASSERT_EQ(1, pFsm->WaitEvent(30));
  double dQuiet = SecondsSince(tLastWrite);
  std::unique_ptr<LocalEvent> pEvent(pFsm->GetEvent());
  ASSERT_NE(nullptr, pEvent);
  EXPECT_EQ("/slow.bin", pEvent->GetPath());
  EXPECT_EQ(LocalEvent::Create, pEvent->type);
  // Never before the quiet period; well before another one has passed.
  EXPECT_GE(dQuiet, LocalFSM::IS_EVENT_TIME_UP - 1.0);
  EXPECT_LE(dQuiet, 2.0 * LocalFSM::IS_EVENT_TIME_UP);
  EXPECT_EQ(0, pFsm->WaitEvent(2));
}

TEST_F(LocalWatchTest, QueueOverflowRestartsTheWatcher) {
  int iQueueMax = 16384;
  if (FILE* f = fopen("/proc/sys/fs/inotify/max_queued_events", "r")) {
    if (fscanf(f, "%d", &iQueueMax) != 1) iQueueMax = 16384;
    fclose(f);
  }
  if (iQueueMax > 200000) GTEST_SKIP() << "kernel queue too large to overflow here";

  // Watches are set but events are not read yet, so the kernel's queue
  // fills up and overflows.
  ASSERT_EQ(0, pFsm->ResetEvent());
  ASSERT_EQ(0, pFsm->WatchFolder("/"));
  int fdDir = open(strRoot.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fdDir, 0);
  for (int i = 0; i < iQueueMax + 1000; ++i) {
    char szName[32];
    snprintf(szName, sizeof(szName), "f%06d", i);
    int fd = openat(fdDir, szName, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  close(fdDir);
  pFsm->SetEventReady();

  // The watcher notices the overflow and stops collecting, so the owner
  // walks the folder again.
  Clock::time_point t0 = Clock::now();
  while (pFsm->IsEventReady() && SecondsSince(t0) < 60) usleep(100 * 1000);
  EXPECT_FALSE(pFsm->IsEventReady());
  EXPECT_EQ(-1, pFsm->WaitEvent(1));
  EXPECT_FALSE(pFsm->HasEvent());  // what was read before is dropped
  // The owner can start again.
  EXPECT_EQ(0, pFsm->ResetEvent());
  EXPECT_EQ(0, pFsm->WatchFolder("/"));
}

}  // namespace
