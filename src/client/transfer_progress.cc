// transfer_progress.cc - token-bucket bandwidth limiter and libcurl's
// progress function.
//
// Design: a limiter's recursive mutex guards the bucket; a caller that has to
// wait for allowance sleeps while holding it, so every transfer of one
// direction queues behind the others and all of them together stay at the
// rate. dBandwidth is atomic so that the unlimited case never takes the lock.
#include "transfer_progress.h"

#include <unistd.h>

#include <cmath>

#include "cirrad_log.h"
#include "cirrad_thread.h"

BandwidthLimiter::BandwidthLimiter()
    : dBurstSize(0), dReserveSize(0), dBandwidth(0) {
  gettimeofday(&last_count_time, nullptr);
  if (Lock::Init(&mutexLock) != 0) {
    pthread_mutex_init(&mutexLock, nullptr);
  }
}

BandwidthLimiter::~BandwidthLimiter() { pthread_mutex_destroy(&mutexLock); }

void BandwidthLimiter::SetBandwidth(double dNew) {
  Lock lock(&mutexLock);
  if (dNew < 0) dNew = 0;
  dBandwidth = dNew;
  dBurstSize = dNew * 2;
}

double BandwidthLimiter::TimeDiff() { return SecondsSince(last_count_time); }

size_t BandwidthLimiter::GetAvailableSize(size_t s_size, size_t s_number) {
  if (s_size == 0 || s_number == 0) return 0;
  if (dBandwidth.load() == 0) return s_number;

  Lock lock(&mutexLock);
  const double dRate = dBandwidth.load();
  if (dRate == 0) return s_number;

  // One grant is at most one second's worth, and at least one item.
  size_t iPerGrant = static_cast<size_t>(dRate / static_cast<double>(s_size));
  if (iPerGrant < 1) iPerGrant = 1;
  const size_t n = iPerGrant < s_number ? iPerGrant : s_number;
  const double dRequested = static_cast<double>(n) * static_cast<double>(s_size);

  // An item larger than the bucket could never be covered: such a grant
  // waits for a full bucket and leaves the rest as debt that later grants
  // pay off, so the average rate still holds.
  const double dNeed = dRequested < dBurstSize ? dRequested : dBurstSize;
  for (;;) {
    double dRefill = dReserveSize + TimeDiff() * dRate;
    dReserveSize = dRefill < dBurstSize ? dRefill : dBurstSize;
    gettimeofday(&last_count_time, nullptr);
    if (dNeed <= dReserveSize) break;
    double dWait = (dNeed - dReserveSize) / dRate;
    unsigned int iSec = static_cast<unsigned int>(dWait);
    useconds_t iUsec = static_cast<useconds_t>(
        static_cast<long long>(dWait * 1000000.0) % 1000000LL);
    if (iSec > 0) sleep(iSec);
    if (iUsec > 0) usleep(iUsec);
  }
  dReserveSize -= dRequested;
  return n;
}

void BandwidthLimiter::PushBack(size_t s_size) {
  Lock lock(&mutexLock);
  double d = dReserveSize + static_cast<double>(s_size);
  dReserveSize = d < dBurstSize ? d : dBurstSize;
}

int DownloadProgressCallback(void* percent, double dltotal, double dlnow,
                             double ultotal, double ulnow) {
  ProgressStatus* p = static_cast<ProgressStatus*>(percent);
  if (p == nullptr) return 0;
  int iResult = 0;
  int64_t iOld = p->iCurrent;
  p->iTotal = 0;
  p->iCurrent = 0;
  if (dltotal > 0) {
    p->iTotal = static_cast<int64_t>(dltotal);
    p->iCurrent = static_cast<int64_t>(dlnow);
  }
  if (ultotal > 0) {
    p->iTotal += static_cast<int64_t>(ultotal);
    p->iCurrent += static_cast<int64_t>(ulnow);
  }
  if (p->iCurrent != iOld) {
    p->iNoProgressCount = 0;
  } else {
    p->iNoProgressCount++;
    if (p->iNoProgressCount > 64) {
      CIR_LOG("No Progress Timeout\n");
      iResult = -1;
    }
  }
  if (p->iResumeFrom == 0 && p->iTotal == 0) p->tStartTime = time(nullptr);
  p->UpdateBandwidth();
  return iResult;
}
