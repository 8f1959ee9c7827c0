// transfer_progress.h - token-bucket bandwidth limiter shared by all
// transfers of one direction, and libcurl's progress function, which fills a
// transfer's ProgressStatus (progress_status.h).
//
// Threads: a BandwidthLimiter may be used from any thread; its recursive
// mutex guards every field and is held while a caller waits for allowance,
// so concurrent transfers queue behind each other and share one rate.
#ifndef CIRRAD_TRANSFER_PROGRESS_H_
#define CIRRAD_TRANSFER_PROGRESS_H_

#include <pthread.h>
#include <sys/time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "progress_status.h"

class BandwidthLimiter {
 public:
  BandwidthLimiter();
  ~BandwidthLimiter();
  BandwidthLimiter(const BandwidthLimiter&) = delete;
  BandwidthLimiter& operator=(const BandwidthLimiter&) = delete;

  // Bytes per second; 0 means unlimited. Bucket capacity becomes twice that.
  void SetBandwidth(double dBandwidth);
  // Grants up to s_number items of s_size bytes, waiting as needed (with
  // the mutex held); returns the number granted (0 when either argument is
  // 0), which the caller moves or gives back.
  [[nodiscard]] size_t GetAvailableSize(size_t s_size, size_t s_number);
  // Gives back bytes that were granted but not moved.
  void PushBack(size_t s_size);

 private:
  double TimeDiff();

  // All fields guarded by mutexLock.
  struct timeval last_count_time;
  pthread_mutex_t mutexLock;
  double dBurstSize;
  double dReserveSize;
  // Also read without the mutex to let unlimited grants skip it.
  std::atomic<double> dBandwidth;
};

// Progress function of downloads and uploads (libcurl's old-style progress
// callback); `percent` is the transfer's ProgressStatus. 0 to go on, -1 to
// abort a transfer that saw no progress in more than 64 calls.
int DownloadProgressCallback(void* percent, double dltotal, double dlnow,
                             double ultotal, double ulnow);

#endif  // CIRRAD_TRANSFER_PROGRESS_H_
