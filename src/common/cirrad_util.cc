// Common utilities: the log statement.
#include "cirrad_util.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include <sys/types.h>

void Cirrad_Log(const char* file, int line, const char* fmt, ...) {
  int saved = errno;
  const char* base = strrchr(file, '/');
  base = base ? base + 1 : file;
  char szTime[4096];
  time_t now = time(nullptr);
  struct tm tmNow;
  if (localtime_r(&now, &tmNow) == nullptr ||
      strftime(szTime, sizeof(szTime), "%H:%M:%S", &tmNow) == 0) {
    szTime[0] = '\0';
  }
  fprintf(stderr, "[%s:%4d]-[%s]->\t", base, line, szTime);
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fflush(stderr);
  errno = saved;
  // ftello: the position is 64-bit on the 32-bit target too.
  off_t pos = ftello(stderr);
  if (pos > kLogWrapSize) {
    fseek(stderr, 0, SEEK_SET);
  }
  errno = saved;
}
