// progress_status.h - the progress record of one long job on a file: a
// transfer (filled by the client's progress function) or the digest of a
// local file; the status board shows it.
//
// Threads: a ProgressStatus is written only by the thread running its job;
// the status board reads it without a lock. Every field is atomic, so that a
// read never sees half a write (a 64-bit counter on the 32-bit target), and
// the board never waits for a transfer.
#ifndef CIRRAD_PROGRESS_STATUS_H_
#define CIRRAD_PROGRESS_STATUS_H_

#include <sys/time.h>

#include <atomic>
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

  std::atomic<double> dProgress;
  std::atomic<time_t> tStartTime;
  std::atomic<int64_t> iTotal;
  std::atomic<int64_t> iCurrent;
  std::atomic<int64_t> iResumeFrom;
  std::atomic<int64_t> iNoProgressCount;
  // Time of the last speed sample, in microseconds since the epoch (a time
  // of day in one atomic word).
  std::atomic<int64_t> iBWLastTimeUs;
  std::atomic<int64_t> iBWLastLoc;
  std::atomic<int> iBWLastBW;
  std::atomic<double> dLastDuration;

 private:
  // Seconds since the last speed sample.
  double SinceLastSample() const;
};

// The current time of day in microseconds since the epoch.
int64_t NowUs();

#endif  // CIRRAD_PROGRESS_STATUS_H_
