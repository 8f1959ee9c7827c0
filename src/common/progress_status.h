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
  // Zero counters, start time now.
  void Reset();
  // Takes a new speed sample once BandwidthDuration has passed since the last.
  void UpdateBandwidth();
  // Bytes per second, smoothed over the last sample period; 0 when unknown.
  [[nodiscard]] int GetSpeed();
  // 0..100 of the whole file (resumed part included); 0 before the total is
  // known.
  [[nodiscard]] double GetPercentage();
  // Seconds left at the current speed; 0 when the speed is unknown.
  [[nodiscard]] time_t GetRemainTime();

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
