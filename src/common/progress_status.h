// progress_status.h - the progress record of one long job on a file: a
// transfer (filled by the client's progress function) or the digest of a
// local file; the status board shows it.
//
// Threads: a ProgressStatus is written only by the thread running its job;
// the status board reads it without a lock (plain 64-bit reads of counters).
#ifndef CIRRAD_PROGRESS_STATUS_H_
#define CIRRAD_PROGRESS_STATUS_H_

#include <sys/time.h>

#include <cstdint>
#include <ctime>

// Seconds from `tv` to now (wall clock, may be negative if the clock went
// back). Any thread.
double SecondsSince(const struct timeval& tv);

class ProgressStatus {
 public:
  static constexpr int BandwidthDuration = 1;  // seconds between samples

  ProgressStatus();
  void Reset();
  void UpdateBandwidth();
  int GetSpeed();
  double GetPercentage();
  time_t GetRemainTime();

  double dProgress;
  time_t tStartTime;
  int64_t iTotal;
  int64_t iCurrent;
  int64_t iResumeFrom;
  int64_t iNoProgressCount;
  struct timeval tvBWLastTime;
  int64_t iBWLastLoc;
  int iBWLastBW;
  double dLastDuration;
};

#endif  // CIRRAD_PROGRESS_STATUS_H_
