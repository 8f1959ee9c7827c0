// Scoped mutex guard, joinable worker thread, four-slot pool and the TLS
// library's lock table.
//
// Design: a Task/Executer has no lock of its own; one controlling thread
// starts, polls, cancels and joins, and the worker threads never touch the
// pool. The crypto lock table is a process-wide array guarded for set-up and
// tear-down by g_CryptoStateMutex; the table's mutexes themselves are taken
// by the TLS library through lock_callback.
#include "cirrad_thread.h"

#include <openssl/crypto.h>
#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "cirrad_log.h"

// ---- Lock ----

Lock::Lock(pthread_mutex_t* pMutex) : pMutex(pMutex), iType(TYPE_LOCK) {
  Do();
}

Lock::Lock(pthread_mutex_t& mutex) : pMutex(&mutex), iType(TYPE_LOCK) {
  Do();
}

Lock::~Lock() { Undo(); }

void Lock::Do() {
  if (pMutex == nullptr) return;
  if (iType == TYPE_LOCK) {
    pthread_mutex_lock(pMutex);
  } else {
    pthread_mutex_unlock(pMutex);
  }
}

void Lock::Undo() {
  if (pMutex == nullptr) return;
  if (iType == TYPE_LOCK) {
    pthread_mutex_unlock(pMutex);
  } else {
    pthread_mutex_lock(pMutex);
  }
}

int Lock::Init(pthread_mutex_t* pMutex) {
  pthread_mutexattr_t attr;
  int rc = pthread_mutexattr_init(&attr);
  if (rc != 0) {
    CIR_LOG("pthread_mutexattr_init error %s\n", strerror(rc));
    return -rc;
  }
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  rc = pthread_mutex_init(pMutex, &attr);
  pthread_mutexattr_destroy(&attr);
  if (rc != 0) {
    CIR_LOG("pthread_mutex_init error %s\n", strerror(rc));
    return -rc;
  }
  return 0;
}

// ---- Task ----
//
// Every worker thread runs its function through TaskEntry, which marks the
// task finished and wakes threads waiting for a free slot (TaskEnds()) when
// the function returns or the thread is cancelled.

namespace {

// Never destroyed: worker threads may still notify it while the process
// exits.
WakeCounter& TaskEnds() {
  static WakeCounter* pCounter = new WakeCounter();
  return *pCounter;
}

struct TaskStart {
  TaskFunc fn;
  void* pArg;
  std::shared_ptr<std::atomic<bool>> pFinished;
};

void NotifyTaskEnd(void* p) {
  static_cast<std::atomic<bool>*>(p)->store(true);
  TaskEnds().Notify();
}

void* TaskEntry(void* p) {
  std::unique_ptr<TaskStart> start(static_cast<TaskStart*>(p));
  void* ret = nullptr;
  pthread_cleanup_push(NotifyTaskEnd, start->pFinished.get());
  ret = start->fn(start->pArg);
  pthread_cleanup_pop(1);
  return ret;
}

}  // namespace

Task::Task() : ppRValue(nullptr), bRunning(false), bCanceled(false) {
  memset(&t_Thread, 0, sizeof(t_Thread));
}

int Task::Start(TaskFunc fn, void* pArg, void** ppRet) {
  if (bRunning) {
    CIR_LOG(" Error Start a running task\n");
    return -16;
  }
  memset(&t_Thread, 0, sizeof(t_Thread));
  bCanceled = false;
  ppRValue = ppRet;
  pFinished = std::make_shared<std::atomic<bool>>(false);
  TaskStart* start = new TaskStart{fn, pArg, pFinished};
  int rc = pthread_create(&t_Thread, nullptr, TaskEntry, start);
  if (rc != 0) {
    delete start;
    return rc;
  }
  bRunning = true;
  return 0;
}

int Task::TryJoin() {
  if (!bRunning) {
    CIR_LOG("Join a empty task\n");
    return -22;
  }
  int rc = pthread_tryjoin_np(t_Thread, bCanceled ? nullptr : ppRValue);
  if (rc == 0) {
    bRunning = false;
    memset(&t_Thread, 0, sizeof(t_Thread));
  }
  return rc;
}

int Task::Join() {
  if (!bRunning) {
    CIR_LOG("Join a empty task\n");
    return -22;
  }
  int rc = pthread_join(t_Thread, bCanceled ? nullptr : ppRValue);
  if (rc != 0) CIR_LOG("Join error %d\n", rc);
  bRunning = false;
  memset(&t_Thread, 0, sizeof(t_Thread));
  return rc;
}

bool Task::IsRunning() {
  if (!bRunning) return false;
  if (pFinished && pFinished->load()) {
    // The function has ended; the thread is leaving, so the join is short.
    Join();
  } else {
    TryJoin();
  }
  return bRunning;
}

void Task::Cancel() {
  if (IsRunning()) {
    bCanceled = true;
    pthread_cancel(t_Thread);
  }
}

// ---- Executer ----

namespace {

void SleepMs(int ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

Executer::Executer() {}

Executer::~Executer() { JoinAll(); }

int Executer::RunningTasks() {
  int n = 0;
  for (int i = 0; i < kSlots; i++) {
    if (Tasks[i].IsRunning()) n++;
  }
  return n;
}

bool Executer::IsTaskRunning(const std::string& name) {
  for (int i = 0; i < kSlots; i++) {
    if (Tasks[i].IsRunning() && TaskNames[i] == name) return true;
  }
  return false;
}

bool Executer::IsTaskRunningWithin(const std::string& folder) {
  const std::string below = folder == "/" ? folder : folder + "/";
  for (int i = 0; i < kSlots; i++) {
    if (!Tasks[i].IsRunning()) continue;
    const std::string& name = TaskNames[i];
    if (name == folder || name.compare(0, below.size(), below) == 0) return true;
  }
  return false;
}

int Executer::AddTask(TaskFunc fn, void* pArg, void** ppRet) {
  return AddTask(std::string(), fn, pArg, ppRet);
}

int Executer::AddTask(const std::string& str_JobName, TaskFunc fn, void* pArg,
                      void** ppRet) {
  int i = 0;
  uint64_t seen = TaskEnds().Seen();
  for (;;) {
    if (!Tasks[i].IsRunning()) {
      TaskNames[i] = str_JobName;
      int rc = Tasks[i].Start(fn, pArg, ppRet);
      CIR_LOG("Task add, %d tasks are running\n", RunningTasks());
      if (rc == 0) return 0;
    }
    i++;
    if (i >= kSlots) {
      TaskEnds().Wait(seen, Is_Wait_Interval);
      seen = TaskEnds().Seen();
      i = 0;
    }
  }
}

int Executer::JoinAll() {
  for (int i = 0; i < kSlots; i++) {
    if (Tasks[i].IsRunning()) Tasks[i].Join();
  }
  return 0;
}

int Executer::TryJoinAll(int iWaitTimeMS) {
  int elapsed = 0;
  for (;;) {
    if (RunningTasks() == 0) {
      CIR_LOG("Tryjoin used %dms\n", elapsed);
      return 0;
    }
    if (elapsed >= iWaitTimeMS) return 1;
    SleepMs(Is_Wait_Interval);
    elapsed += Is_Wait_Interval;
  }
}

void Executer::CancelAll() {
  for (int i = 0; i < kSlots; i++) {
    if (Tasks[i].IsRunning()) Tasks[i].Cancel();
  }
}

// ---- WakeCounter, WakeFlag ----
//
// The count is bumped before the broadcast and read by a waiter under the
// mutex, so a waiter that saw the old count is always woken.

WakeCounter::WakeCounter() {
  pthread_mutex_init(&tMutex, nullptr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&tCond, &attr);
  pthread_condattr_destroy(&attr);
}

WakeCounter::~WakeCounter() {
  pthread_cond_destroy(&tCond);
  pthread_mutex_destroy(&tMutex);
}

void WakeCounter::Notify() {
  iCount.fetch_add(1);
  pthread_mutex_lock(&tMutex);
  pthread_cond_broadcast(&tCond);
  pthread_mutex_unlock(&tMutex);
}

void WakeCounter::Wait(uint64_t seen, int64_t iWaitMs) {
  if (iWaitMs <= 0) return;
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(iWaitMs / 1000);
  deadline.tv_nsec += static_cast<long>(iWaitMs % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec++;
    deadline.tv_nsec -= 1000000000L;
  }
  Lock guard(&tMutex);
  while (iCount.load() == seen) {
    if (pthread_cond_timedwait(&tCond, &tMutex, &deadline) == ETIMEDOUT) break;
  }
}

WakeCounter& FlagWakes() {
  // Never destroyed, like TaskEnds().
  static WakeCounter* pCounter = new WakeCounter();
  return *pCounter;
}

void WakeFlag::store(bool b) {
  bValue.store(b);
  FlagWakes().Notify();
}

// ---- crypto lock table ----
//
// With the OpenSSL 3 of these machines the library locks itself and the
// callback registrations compile to nothing; the table is still set up so
// that a build against an older library gets the callbacks it needs.

namespace {

pthread_mutex_t g_CryptoStateMutex = PTHREAD_MUTEX_INITIALIZER;
// Guarded by g_CryptoStateMutex.
pthread_mutex_t* g_pCryptoLocks = nullptr;
int g_iCryptoLockCount = 0;
bool g_bCryptoLocksSet = false;

[[maybe_unused]] unsigned long thread_id() {
  return static_cast<unsigned long>(pthread_self());
}

[[maybe_unused]] void lock_callback(int mode, int n, const char* /*file*/,
                                    int /*line*/) {
  if (g_pCryptoLocks == nullptr || n < 0 || n >= g_iCryptoLockCount) return;
  if (mode & CRYPTO_LOCK) {
    pthread_mutex_lock(&g_pCryptoLocks[n]);
  } else {
    pthread_mutex_unlock(&g_pCryptoLocks[n]);
  }
}

}  // namespace

void Init_Crypto_Locks() {
  Lock guard(&g_CryptoStateMutex);
  if (g_bCryptoLocksSet) return;
  int count = CRYPTO_num_locks();
  g_pCryptoLocks = static_cast<pthread_mutex_t*>(
      OPENSSL_malloc(static_cast<size_t>(count) * sizeof(pthread_mutex_t)));
  CIR_LOG("CRYPTO_num_locks %d\n", count);
  if (g_pCryptoLocks != nullptr) {
    for (int i = 0; i < count; i++) pthread_mutex_init(&g_pCryptoLocks[i], nullptr);
    g_iCryptoLockCount = count;
  }
  CRYPTO_set_id_callback(thread_id);
  CRYPTO_set_locking_callback(lock_callback);
  g_bCryptoLocksSet = true;
}

void Kill_Crypto_Locks() {
  Lock guard(&g_CryptoStateMutex);
  if (!g_bCryptoLocksSet) return;
  if (g_pCryptoLocks != nullptr) {
    CRYPTO_set_locking_callback(nullptr);
    for (int i = 0; i < g_iCryptoLockCount; i++) {
      pthread_mutex_destroy(&g_pCryptoLocks[i]);
    }
    OPENSSL_free(g_pCryptoLocks);
    g_pCryptoLocks = nullptr;
    g_iCryptoLockCount = 0;
  }
  g_bCryptoLocksSet = false;
}
