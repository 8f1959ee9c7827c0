// progress_status.cc - progress record of one transfer or digest: counters,
// percentage, and a speed smoothed over the last sample period.
#include "progress_status.h"

double SecondsSince(const struct timeval& tv) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<double>(now.tv_sec - tv.tv_sec) +
         static_cast<double>(now.tv_usec - tv.tv_usec) / 1e6;
}

int64_t NowUs() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec;
}

ProgressStatus::ProgressStatus() { Reset(); }

double ProgressStatus::SinceLastSample() const {
  return static_cast<double>(NowUs() - iBWLastTimeUs.load()) / 1e6;
}

void ProgressStatus::Reset() {
  dProgress = 0;
  tStartTime = time(nullptr);
  iTotal = 0;
  iCurrent = 0;
  iResumeFrom = 0;
  iNoProgressCount = 0;
  iBWLastTimeUs = NowUs();
  iBWLastLoc = 0;
  iBWLastBW = 0;
  dLastDuration = 0;
}

void ProgressStatus::UpdateBandwidth() {
  const int64_t iNow = NowUs();
  const int64_t iLast = iBWLastTimeUs.load();
  if (iNow / 1000000 - iLast / 1000000 < BandwidthDuration) return;
  iBWLastBW = GetSpeed();
  dLastDuration = static_cast<double>(iNow - iLast) / 1e6;
  iBWLastTimeUs = iNow;
  iBWLastLoc = iCurrent.load();
}

int ProgressStatus::GetSpeed() {
  double d = SinceLastSample();
  double dMoved = static_cast<double>(iCurrent - iBWLastLoc);
  double dSpeed = 0;
  const int iLastBW = iBWLastBW;
  if (iLastBW != 0) {
    const double dLast = dLastDuration;
    double dDen = d + dLast;
    if (dDen > 0) {
      dSpeed = (static_cast<double>(iLastBW) * dLast + dMoved) / dDen;
    }
  } else if (d > 0) {
    dSpeed = dMoved / d;
  }
  if (!(dSpeed > -2147483647.0 && dSpeed < 2147483647.0)) return 0;
  return static_cast<int>(dSpeed);
}

double ProgressStatus::GetPercentage() {
  const int64_t iFrom = iResumeFrom;
  int64_t iDen = iFrom + iTotal;
  // Nothing known yet: the transfer has not begun.
  if (iDen <= 0) return 0;
  double d =
      static_cast<double>(iFrom + iCurrent) * 100.0 / static_cast<double>(iDen);
  // Bytes may be counted before the library has reported the total.
  return d > 100.0 ? 100.0 : d;
}

time_t ProgressStatus::GetRemainTime() {
  int iSpeed = GetSpeed();
  if (iSpeed <= 0) return 0;
  return static_cast<time_t>((iTotal - iCurrent) / iSpeed);
}
