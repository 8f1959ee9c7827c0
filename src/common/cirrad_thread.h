// cirrad_thread.h - scoped mutex guard, a task run on a kept worker thread,
// four-slot pool and the lock table that keeps the TLS library thread safe.
//
// Threads: a Task or an Executer is driven by one controlling thread (start,
// poll, cancel, join); the worker threads never touch the pool. Lock may be
// used on any thread. Init_Crypto_Locks/Kill_Crypto_Locks are called by the
// main thread before a second thread makes a request, and at exit.
//
// Results: 0 on success, a negative error number on failure (see each call).
#ifndef CIRRAD_THREAD_H_
#define CIRRAD_THREAD_H_

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef void* (*TaskFunc)(void*);

// Scoped guard over a POSIX mutex: locks it when made, unlocks it when
// destroyed. A null mutex pointer makes it do nothing.
class Lock {
 public:
  enum { TYPE_LOCK = 0, TYPE_UNLOCK = 1 };
  explicit Lock(pthread_mutex_t* pMutex);
  explicit Lock(pthread_mutex_t& mutex);
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Initialises `pMutex` as a recursive mutex. 0, or the negated error number.
  [[nodiscard]] static int Init(pthread_mutex_t* pMutex);

 private:
  void Do();
  void Undo();
  pthread_mutex_t* pMutex;
  int iType;
};

struct TaskWorker;

// Runs one function at a time on a worker thread of its own. The thread is
// kept after a run and takes the next one, so that a stream of short runs
// (one per transferred file) does not make and end a thread each time; a
// cancelled run ends its thread, and the next start makes a new one.
class Task {
 public:
  Task();
  // Waits for a run in progress, then ends the worker thread.
  ~Task();
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;

  // Starts fn(pArg) on the worker thread (made on first use); its result
  // goes to *ppRet (when not null) once joined. 0; the thread-creation
  // error number; -16 when already running.
  [[nodiscard]] int Start(TaskFunc fn, void* pArg, void** ppRet);
  // 0 when the run had ended and was collected; EBUSY while it runs; -22
  // when not running. Never waits.
  int TryJoin();
  // Waits for the run. 0; the join error of a cancelled run's thread
  // (logged); -22 when not running. Marks the task idle either way, so a
  // caller may drop the result.
  int Join();
  // Collects an ended run first, then reports whether one still runs.
  [[nodiscard]] bool IsRunning();
  // Sends a cancellation request to the run's thread, which then ends; a
  // later join leaves *ppRet untouched.
  void Cancel();

  bool bCanceled;

 private:
  // Ends and joins the worker thread (after a run, or a cancelled one).
  int EndWorker();
  // Hands the ended run's result over and marks the task idle.
  void Collect();

  std::shared_ptr<TaskWorker> pWorker;  // null until the first start
  pthread_t t_Thread;
  void** ppRValue;
  bool bRunning;
};

// Fixed pool of four tasks. The destructor joins every started thread.
// A caller waiting for a free slot (AddTask, TryJoinAll) checks again every
// Is_Wait_Interval milliseconds, and at once when any task's thread ends.
class Executer {
 public:
  static constexpr int Is_Wait_Interval = 50;  // milliseconds
  static constexpr int kSlots = 4;

  Executer();
  ~Executer();
  Executer(const Executer&) = delete;
  Executer& operator=(const Executer&) = delete;

  // Number of slots whose thread still runs (finished ones are reaped).
  [[nodiscard]] int RunningTasks();
  // True when a running task has that job name (one of its names).
  [[nodiscard]] bool IsTaskRunning(const std::string& name);
  // True when a running task has a name that is pszFolder or a path below
  // it (pszFolder followed by "/").
  [[nodiscard]] bool IsTaskRunningWithin(const std::string& folder);
  // Blocks, waking when a task ends or every 50 ms, until a slot is free and
  // a thread started in it. Always returns 0.
  int AddTask(TaskFunc fn, void* pArg, void** ppRet);
  int AddTask(const std::string& str_JobName, TaskFunc fn, void* pArg, void** ppRet);
  // The same for a task that works on several jobs (a group of files): it
  // runs under every name of vJobNames at once.
  int AddTask(const std::vector<std::string>& vJobNames, TaskFunc fn, void* pArg,
              void** ppRet);
  // Waits for every started thread. Always returns 0.
  int JoinAll();
  // 0 when every slot ended within iWaitTimeMS, 1 on time-out (the threads
  // go on).
  [[nodiscard]] int TryJoinAll(int iWaitTimeMS);
  // Sends a cancellation request to every running thread (joined later).
  void CancelAll();

 private:
  Task Tasks[kSlots];
  std::vector<std::string> TaskNames[kSlots];
};

// A count of events that threads can wait for without polling: Notify()
// bumps it and wakes every waiter. A waiter reads Seen() first, checks its
// condition, then waits for a count other than the one it saw, so an event
// between the check and the wait is never missed. Any thread may use it.
class WakeCounter {
 public:
  WakeCounter();
  ~WakeCounter();
  WakeCounter(const WakeCounter&) = delete;
  WakeCounter& operator=(const WakeCounter&) = delete;

  uint64_t Seen() const { return iCount.load(); }
  void Notify();
  // Returns once the count differs from `seen` or after iWaitMs
  // milliseconds (monotonic clock), whichever comes first.
  void Wait(uint64_t seen, int64_t iWaitMs);

 private:
  pthread_mutex_t tMutex;
  pthread_cond_t tCond;
  std::atomic<uint64_t> iCount{0};
};

// A flag written and read by any thread without a lock, like an atomic
// bool, that also notifies FlagWakes() whenever it is stored, so a thread
// waiting for it to change wakes at once instead of polling.
class WakeFlag {
 public:
  explicit WakeFlag(bool bValue = false) : bValue(bValue) {}
  WakeFlag(const WakeFlag&) = delete;
  WakeFlag& operator=(const WakeFlag&) = delete;
  WakeFlag& operator=(bool b) {
    store(b);
    return *this;
  }
  operator bool() const { return bValue.load(); }
  bool load() const { return bValue.load(); }
  void store(bool b);

 private:
  std::atomic<bool> bValue;
};

// The counter every WakeFlag notifies (one per process).
WakeCounter& FlagWakes();

// Sets up the TLS library's lock table once per process (later calls do
// nothing until Kill_Crypto_Locks).
void Init_Crypto_Locks();
void Kill_Crypto_Locks();

#endif  // CIRRAD_THREAD_H_
