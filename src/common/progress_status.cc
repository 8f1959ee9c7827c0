// progress_status.cc - progress record of one transfer or digest: counters,
// percentage, and a speed smoothed over the last sample period.
#include "progress_status.h"

double SecondsSince(const struct timeval& tv) {
  struct timeval now;
  gettimeofday(&now, nullptr);
  return static_cast<double>(now.tv_sec - tv.tv_sec) +
         static_cast<double>(now.tv_usec - tv.tv_usec) / 1e6;
}

ProgressStatus::ProgressStatus() { Reset(); }

void ProgressStatus::Reset() {
  dProgress = 0;
  tStartTime = time(nullptr);
  iTotal = 0;
  iCurrent = 0;
  iResumeFrom = 0;
  iNoProgressCount = 0;
  gettimeofday(&tvBWLastTime, nullptr);
  iBWLastLoc = 0;
  iBWLastBW = 0;
  dLastDuration = 0;
}

void ProgressStatus::UpdateBandwidth() {
  struct timeval now;
  gettimeofday(&now, nullptr);
  if (now.tv_sec - tvBWLastTime.tv_sec < BandwidthDuration) return;
  iBWLastBW = GetSpeed();
  dLastDuration = SecondsSince(tvBWLastTime);
  tvBWLastTime = now;
  iBWLastLoc = iCurrent;
}

int ProgressStatus::GetSpeed() {
  double d = SecondsSince(tvBWLastTime);
  double dMoved = static_cast<double>(iCurrent - iBWLastLoc);
  double dSpeed = 0;
  if (iBWLastBW != 0) {
    double dDen = d + dLastDuration;
    if (dDen > 0) {
      dSpeed = (static_cast<double>(iBWLastBW) * dLastDuration + dMoved) / dDen;
    }
  } else if (d > 0) {
    dSpeed = dMoved / d;
  }
  if (!(dSpeed > -2147483647.0 && dSpeed < 2147483647.0)) return 0;
  return static_cast<int>(dSpeed);
}

double ProgressStatus::GetPercentage() {
  int64_t iDen = iResumeFrom + iTotal;
  // Nothing known yet: the transfer has not begun.
  if (iDen <= 0) return 0;
  double d = static_cast<double>(iResumeFrom + iCurrent) * 100.0 /
             static_cast<double>(iDen);
  // Bytes may be counted before the library has reported the total.
  return d > 100.0 ? 100.0 : d;
}

time_t ProgressStatus::GetRemainTime() {
  int iSpeed = GetSpeed();
  if (iSpeed <= 0) return 0;
  return static_cast<time_t>((iTotal - iCurrent) / iSpeed);
}
