// Scoped mutex guard, a task's kept worker thread, four-slot pool and the
// TLS library's lock table.
//
// Design: one controlling thread starts, polls, cancels and joins a
// Task/Executer; a task and its worker thread meet only in their shared
// TaskWorker (its own mutex), and the worker threads never touch the pool. The
// crypto lock table is a process-wide array guarded for set-up and tear-down by
// g_CryptoStateMutex; the table's mutexes themselves are taken by the TLS library
// through lock_callback.
#include "cirrad_thread.h"

#include <openssl/crypto.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>

#include "cirrad_log.h"

// ---- Lock ----

Lock::Lock(pthread_mutex_t* pMutex) : pMutex(pMutex), iType(TYPE_LOCK) { Do(); }

Lock::Lock(pthread_mutex_t& mutex) : pMutex(&mutex), iType(TYPE_LOCK) { Do(); }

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
// A Task and its worker thread share a TaskWorker: the task posts a run and
// waits for `finished`; the thread waits for a posted run (or `quit`), runs
// it and reports. Cancellation is enabled only while a run's function runs,
// so a cancelled thread always ends inside the function, never with the
// mutex held; a task whose run was cancelled never posts to that thread
// again (a request that came too late would hit its next run), it asks it
// to quit and joins it. Every run's end wakes threads waiting for a free
// slot (TaskEnds()).

namespace {

// Never destroyed: worker threads may still notify it while the process
// exits.
WakeCounter& TaskEnds() {
  static WakeCounter* pCounter = new WakeCounter();
  return *pCounter;
}

}  // namespace

struct TaskWorker {
  TaskWorker() {
    pthread_mutex_init(&mtx, nullptr);
    pthread_cond_init(&cv, nullptr);
  }
  ~TaskWorker() {
    pthread_cond_destroy(&cv);
    pthread_mutex_destroy(&mtx);
  }
  pthread_mutex_t mtx;
  pthread_cond_t cv;  // a run posted, ended, or quit asked
  // Guarded by mtx.
  TaskFunc fn = nullptr;
  void* pArg = nullptr;
  bool bPosted = false;
  bool bQuit = false;
  void* pResult = nullptr;
  // Set (under mtx, or by a cancelled thread's clean-up) when the run ends.
  std::atomic<bool> bFinished{true};
  pid_t pid = 0;  // the process the thread belongs to
};

namespace {

void MarkCancelledRunEnded(void* p) {
  TaskWorker* w = static_cast<TaskWorker*>(p);
  w->bFinished.store(true);
  TaskEnds().Notify();
}

void* WorkerMain(void* p) {
  std::unique_ptr<std::shared_ptr<TaskWorker>> owner(
      static_cast<std::shared_ptr<TaskWorker>*>(p));
  const std::shared_ptr<TaskWorker> w = *owner;
  owner.reset();
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  pthread_mutex_lock(&w->mtx);
  for (;;) {
    while (!w->bPosted && !w->bQuit) pthread_cond_wait(&w->cv, &w->mtx);
    if (!w->bPosted) break;
    w->bPosted = false;
    TaskFunc fn = w->fn;
    void* pArg = w->pArg;
    pthread_mutex_unlock(&w->mtx);
    void* ret = nullptr;
    pthread_cleanup_push(MarkCancelledRunEnded, w.get());
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    ret = fn(pArg);
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
    pthread_cleanup_pop(0);
    pthread_mutex_lock(&w->mtx);
    w->pResult = ret;
    w->bFinished.store(true);
    pthread_cond_broadcast(&w->cv);
    TaskEnds().Notify();
  }
  pthread_mutex_unlock(&w->mtx);
  return nullptr;
}

}  // namespace

Task::Task() : bCanceled(false), ppRValue(nullptr), bRunning(false) {
  memset(&t_Thread, 0, sizeof(t_Thread));
}

Task::~Task() {
  if (bRunning && !bCanceled) Join();
  (void)EndWorker();
}

int Task::EndWorker() {
  if (!pWorker) return 0;
  int rc = 0;
  if (pWorker->pid == getpid()) {
    pthread_mutex_lock(&pWorker->mtx);
    pWorker->bQuit = true;
    pthread_cond_broadcast(&pWorker->cv);
    pthread_mutex_unlock(&pWorker->mtx);
    rc = pthread_join(t_Thread, nullptr);
    if (rc != 0) CIR_LOG("Join error %d\n", rc);
  }
  // In a forked child the thread does not exist: only its record goes.
  pWorker.reset();
  memset(&t_Thread, 0, sizeof(t_Thread));
  return rc;
}

int Task::Start(TaskFunc fn, void* pArg, void** ppRet) {
  if (bRunning) {
    CIR_LOG(" Error Start a running task\n");
    return -16;
  }
  if (pWorker && pWorker->pid != getpid()) (void)EndWorker();
  if (!pWorker) {
    auto w = std::make_shared<TaskWorker>();
    w->pid = getpid();
    auto* start = new std::shared_ptr<TaskWorker>(w);
    int rc = pthread_create(&t_Thread, nullptr, WorkerMain, start);
    if (rc != 0) {
      delete start;
      memset(&t_Thread, 0, sizeof(t_Thread));
      return rc;
    }
    pWorker = std::move(w);
  }
  bCanceled = false;
  ppRValue = ppRet;
  pthread_mutex_lock(&pWorker->mtx);
  pWorker->fn = fn;
  pWorker->pArg = pArg;
  pWorker->pResult = nullptr;
  pWorker->bFinished.store(false);
  pWorker->bPosted = true;
  pthread_cond_broadcast(&pWorker->cv);
  pthread_mutex_unlock(&pWorker->mtx);
  bRunning = true;
  return 0;
}

void Task::Collect() {
  if (ppRValue != nullptr) {
    pthread_mutex_lock(&pWorker->mtx);
    *ppRValue = pWorker->pResult;
    pthread_mutex_unlock(&pWorker->mtx);
  }
  bRunning = false;
}

int Task::TryJoin() {
  if (!bRunning) {
    CIR_LOG("Join a empty task\n");
    return -22;
  }
  if (!pWorker->bFinished.load()) return EBUSY;
  if (bCanceled) {
    bRunning = false;
    return EndWorker();
  }
  Collect();
  return 0;
}

int Task::Join() {
  if (!bRunning) {
    CIR_LOG("Join a empty task\n");
    return -22;
  }
  if (bCanceled) {
    // The thread ends in the cancelled run, or right after it.
    bRunning = false;
    return EndWorker();
  }
  pthread_mutex_lock(&pWorker->mtx);
  while (!pWorker->bFinished.load()) pthread_cond_wait(&pWorker->cv, &pWorker->mtx);
  pthread_mutex_unlock(&pWorker->mtx);
  Collect();
  return 0;
}

bool Task::IsRunning() {
  if (!bRunning) return false;
  (void)TryJoin();
  return bRunning;
}

void Task::Cancel() {
  if (!IsRunning()) return;
  bCanceled = true;
  pthread_mutex_lock(&pWorker->mtx);
  pWorker->bQuit = true;
  pthread_mutex_unlock(&pWorker->mtx);
  pthread_cancel(t_Thread);
}

// ---- Executer ----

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
    if (!Tasks[i].IsRunning()) continue;
    for (const std::string& job : TaskNames[i]) {
      if (job == name) return true;
    }
  }
  return false;
}

bool Executer::IsTaskRunningWithin(const std::string& folder) {
  const std::string below = folder == "/" ? folder : folder + "/";
  for (int i = 0; i < kSlots; i++) {
    if (!Tasks[i].IsRunning()) continue;
    for (const std::string& name : TaskNames[i]) {
      if (name == folder || name.compare(0, below.size(), below) == 0) return true;
    }
  }
  return false;
}

int Executer::AddTask(TaskFunc fn, void* pArg, void** ppRet) {
  return AddTask(std::string(), fn, pArg, ppRet);
}

int Executer::AddTask(const std::string& str_JobName, TaskFunc fn, void* pArg,
                      void** ppRet) {
  return AddTask(std::vector<std::string>{str_JobName}, fn, pArg, ppRet);
}

int Executer::AddTask(const std::vector<std::string>& vJobNames, TaskFunc fn,
                      void* pArg, void** ppRet) {
  int i = 0;
  uint64_t seen = TaskEnds().Seen();
  for (;;) {
    if (!Tasks[i].IsRunning()) {
      TaskNames[i] = vJobNames;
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
  struct timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  for (;;) {
    // Read before the check: a task that ends after it bumps the count,
    // and the wait below returns at once.
    const uint64_t seen = TaskEnds().Seen();
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const int64_t elapsed =
        (now.tv_sec - t0.tv_sec) * 1000 + (now.tv_nsec - t0.tv_nsec) / 1000000;
    if (RunningTasks() == 0) {
      CIR_LOG("Tryjoin used %dms\n", static_cast<int>(elapsed));
      return 0;
    }
    if (elapsed >= iWaitTimeMS) return 1;
    // Woken when any task's thread ends, at the latest after the interval.
    TaskEnds().Wait(seen,
                    std::min<int64_t>(Is_Wait_Interval, iWaitTimeMS - elapsed));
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
