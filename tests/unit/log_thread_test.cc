// Log line format and in-place wrap, the mutex guard, Task and the four-slot
// Executer, and the crypto lock table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cirrad_log.h"
#include "cirrad_thread.h"
#include "foundation_tmp.h"

namespace {

int64_t FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Every line logged from one call site has the same length.
void LogOneLine() { CIR_LOG("wrap probe %d\n", 42); }

TEST(Log, LineFormatAndErrnoKept) {
  std::string text;
  {
    TempDir tmp;
    StderrCapture cap(tmp / "log.txt");
    errno = EACCES;
    CIR_LOG("hello %s\n", "world");
    EXPECT_EQ(EACCES, errno);
    text = cap.Text();
  }
  regex_t re;
  ASSERT_EQ(0, regcomp(&re,
                       "^\\[log_thread_test\\.cc:[ 0-9]{4}\\]-"
                       "\\[[0-9]{2}:[0-9]{2}:[0-9]{2}\\]->\thello world\n$",
                       REG_EXTENDED | REG_NOSUB));
  EXPECT_EQ(0, regexec(&re, text.c_str(), 0, nullptr, 0)) << text;
  regfree(&re);
}

TEST(Log, LongLinesArriveWhole) {
  // Longer than the line's own buffer: written from a second one.
  const std::string longText(5000, 'x');
  std::string text;
  {
    TempDir tmp;
    StderrCapture cap(tmp / "log.txt");
    CIR_LOG("%s|%d\n", longText.c_str(), 7);
    text = cap.Text();
  }
  const size_t at = text.find('\t');
  ASSERT_NE(std::string::npos, at);
  EXPECT_EQ(longText + "|7\n", text.substr(at + 1));
}

TEST(Log, WrapsOnlyPastFiftyMebibytes) {
  TempDir tmp;
  StderrCapture cap(tmp / "log.txt");
  auto at = [] { return lseek(STDERR_FILENO, 0, SEEK_CUR); };
  LogOneLine();
  off_t len = at();
  ASSERT_GT(len, 0);

  // A line ending exactly at 52,428,800 leaves the offset there.
  ASSERT_EQ(kLogWrapSize - len, lseek(STDERR_FILENO, kLogWrapSize - len, SEEK_SET));
  LogOneLine();
  EXPECT_EQ(kLogWrapSize, at());

  // One byte further and the log goes back to the start.
  ASSERT_EQ(kLogWrapSize + 1 - len,
            lseek(STDERR_FILENO, kLogWrapSize + 1 - len, SEEK_SET));
  LogOneLine();
  EXPECT_EQ(0, at());

  // The next line overwrites the start; the file keeps its old length.
  CIR_LOG("after wrap\n");
  off_t end = at();
  cap.Restore();
  EXPECT_EQ(kLogWrapSize + 1, FileSize(tmp / "log.txt"));
  std::string head = cap.Text().substr(0, static_cast<size_t>(end));
  EXPECT_NE(std::string::npos, head.find("after wrap\n"));
  EXPECT_EQ(head.size() - 11, head.find("after wrap\n"));
}

TEST(Log, LinesOfThreadsNeverMix) {
  // Four threads log at once into one file: every line arrives whole, and
  // none is lost.
  constexpr int kThreads = 4, kLines = 2000;
  // Each thread's lines have a length of their own.
  auto fill = [](int t) {
    return std::string(static_cast<size_t>(40 + 300 * t),
                       static_cast<char>('a' + t));
  };
  std::string text;
  {
    TempDir tmp;
    StderrCapture cap(tmp / "log.txt");
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &fill] {
        const std::string body = fill(t);
        for (int i = 0; i < kLines; ++i) CIR_LOG("%d %s %d\n", t, body.c_str(), i);
      });
    }
    for (std::thread& th : threads) th.join();
    text = cap.Text();
  }
  int lines = 0;
  size_t from = 0;
  for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
    const std::string one = text.substr(from, nl - from);
    const size_t tab = one.find('\t');
    ASSERT_NE(std::string::npos, tab) << one;
    const int t = one[tab + 1] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << one;
    const std::string want = std::to_string(t) + " " + fill(t) + " ";
    ASSERT_EQ(0, one.compare(tab + 1, want.size(), want)) << one;
    ++lines;
  }
  EXPECT_EQ(from, text.size());
  EXPECT_EQ(kThreads * kLines, lines);
}

TEST(Lock, NullGuardAndRecursiveInit) {
  { Lock guard(static_cast<pthread_mutex_t*>(nullptr)); }  // must not crash

  pthread_mutex_t m;
  ASSERT_EQ(0, Lock::Init(&m));
  {
    Lock outer(&m);
    Lock inner(m);  // recursive: the same thread takes it again
  }
  // Released by both guards: another thread can take it.
  int rc = -1;
  std::thread t([&] {
    rc = pthread_mutex_trylock(&m);
    if (rc == 0) pthread_mutex_unlock(&m);
  });
  t.join();
  EXPECT_EQ(0, rc);
  pthread_mutex_destroy(&m);
}

// A thread that waits until its gate opens and returns its argument.
struct Gate {
  std::atomic<bool> open{false};
  std::atomic<bool> started{false};
};

void* WaitGate(void* p) {
  Gate* g = static_cast<Gate*>(p);
  g->started = true;
  while (!g->open) usleep(1000);
  return p;
}

void* ReturnArg(void* p) { return p; }

void* SleepForever(void*) {
  for (;;) {
    pthread_testcancel();
    usleep(1000);
  }
  return nullptr;
}

TEST(Task, StateErrorsAndResult) {
  Task t;
  EXPECT_EQ(-22, t.TryJoin());
  EXPECT_EQ(-22, t.Join());
  EXPECT_FALSE(t.IsRunning());

  Gate g;
  void* result = nullptr;
  ASSERT_EQ(0, t.Start(WaitGate, &g, &result));
  EXPECT_EQ(-16, t.Start(WaitGate, &g, &result));
  EXPECT_EQ(EBUSY, t.TryJoin());
  EXPECT_TRUE(t.IsRunning());
  g.open = true;
  EXPECT_EQ(0, t.Join());
  EXPECT_EQ(&g, result);
  EXPECT_FALSE(t.IsRunning());
}

TEST(Task, CancelLeavesResultSlotUntouched) {
  Task t;
  int marker = 0;
  void* result = &marker;
  ASSERT_EQ(0, t.Start(SleepForever, nullptr, &result));
  t.Cancel();
  EXPECT_TRUE(t.bCanceled);
  EXPECT_EQ(0, t.Join());
  EXPECT_EQ(&marker, result);  // not PTHREAD_CANCELED

  // A new start clears the mark and delivers results again.
  int arg = 7;
  ASSERT_EQ(0, t.Start(ReturnArg, &arg, &result));
  EXPECT_FALSE(t.bCanceled);
  EXPECT_EQ(0, t.Join());
  EXPECT_EQ(&arg, result);
}

void* RecordThread(void* p) {
  *static_cast<pthread_t*>(p) = pthread_self();
  return p;
}

// Sleeps (a cancellation point) and returns its argument.
void* NapThenReturn(void* p) {
  usleep(2000);
  return p;
}

TEST(Task, RunsReuseTheThreadUntilOneIsCancelled) {
  Task t;
  pthread_t first{}, second{};
  ASSERT_EQ(0, t.Start(RecordThread, &first, nullptr));
  ASSERT_EQ(0, t.Join());
  ASSERT_EQ(0, t.Start(RecordThread, &second, nullptr));
  ASSERT_EQ(0, t.Join());
  EXPECT_TRUE(pthread_equal(first, second));

  // A cancellation that arrives as a run ends, or before it starts, never
  // reaches the run after it.
  for (int i = 0; i < 200; i++) {
    int arg = i;
    ASSERT_EQ(0, t.Start(ReturnArg, &arg, nullptr));
    if (i % 2 == 1) usleep(50);
    t.Cancel();
    (void)t.Join();
    void* result = nullptr;
    ASSERT_EQ(0, t.Start(NapThenReturn, &arg, &result));
    ASSERT_EQ(0, t.Join());
    ASSERT_EQ(&arg, result) << "run " << i;
  }
}

TEST(Executer, AddTaskBlocksWhileFourSlotsBusy) {
  Executer ex;
  Gate gates[Executer::kSlots + 1];
  for (int i = 0; i < Executer::kSlots; i++) {
    ASSERT_EQ(0,
              ex.AddTask("job" + std::to_string(i), WaitGate, &gates[i], nullptr));
  }
  EXPECT_EQ(4, ex.RunningTasks());

  std::atomic<bool> added{false};
  std::thread adder([&] {
    // Only this thread drives the pool from here until it is joined.
    EXPECT_EQ(0, ex.AddTask("fifth", WaitGate, &gates[4], nullptr));
    added = true;
  });
  usleep(300 * 1000);
  EXPECT_FALSE(added.load());
  EXPECT_FALSE(gates[4].started.load());

  gates[2].open = true;  // frees slot 2 only
  adder.join();
  EXPECT_TRUE(added.load());
  EXPECT_TRUE(ex.IsTaskRunning("fifth"));
  EXPECT_FALSE(ex.IsTaskRunning("job2"));  // its slot now runs "fifth"
  EXPECT_TRUE(ex.IsTaskRunning("job0"));

  EXPECT_NE(0, ex.TryJoinAll(100));  // four still wait at their gates
  for (auto& g : gates) g.open = true;
  EXPECT_EQ(0, ex.TryJoinAll(60 * 1000));
  EXPECT_EQ(0, ex.RunningTasks());
}

TEST(Executer, EndedThreadIsNotRunningUnderItsName) {
  Executer ex;
  int arg = 1;
  ASSERT_EQ(0, ex.AddTask("/a/b.txt", ReturnArg, &arg, nullptr));
  for (int i = 0; i < 60000 && ex.IsTaskRunning("/a/b.txt"); i++) usleep(1000);
  EXPECT_FALSE(ex.IsTaskRunning("/a/b.txt"));
  EXPECT_FALSE(ex.IsTaskRunning(""));
  EXPECT_EQ(0, ex.RunningTasks());
}

TEST(Executer, CancelAllAndDestructorJoin) {
  if (getenv("CIRRAD_TEST_EMULATED") != nullptr) {
    GTEST_SKIP() << "user-mode emulation hangs on concurrent cancellation";
  }
  void* results[Executer::kSlots] = {};
  {
    Executer ex;
    for (int i = 0; i < Executer::kSlots; i++) {
      ASSERT_EQ(0, ex.AddTask(SleepForever, nullptr, &results[i]));
    }
    ex.CancelAll();
  }  // the destructor joins the canceled threads
  for (void* r : results) EXPECT_EQ(nullptr, r);
}

TEST(CryptoLocks, SecondInitDoesNothing) {
  std::string text;
  {
    TempDir tmp;
    StderrCapture cap(tmp / "log.txt");
    Init_Crypto_Locks();
    Init_Crypto_Locks();
    Kill_Crypto_Locks();
    Kill_Crypto_Locks();
    Init_Crypto_Locks();  // may be set up again after a tear-down
    Kill_Crypto_Locks();
    text = cap.Text();
  }
  size_t first = text.find("CRYPTO_num_locks");
  ASSERT_NE(std::string::npos, first);
  size_t second = text.find("CRYPTO_num_locks", first + 1);
  ASSERT_NE(std::string::npos, second);
  EXPECT_EQ(std::string::npos, text.find("CRYPTO_num_locks", second + 1));
}

}  // namespace
