// Common utilities: the log statement.
#include "cirrad_util.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <vector>

#include <sys/types.h>

void Cirrad_Log(const char* file, int line, const char* fmt, ...) {
  int saved = errno;
  const char* base = strrchr(file, '/');
  base = base ? base + 1 : file;
  char szTime[16];
  time_t now = time(nullptr);
  struct tm tmNow;
  if (localtime_r(&now, &tmNow) == nullptr ||
      strftime(szTime, sizeof(szTime), "%H:%M:%S", &tmNow) == 0) {
    szTime[0] = '\0';
  }
  // The line is put together first and written in one piece: standard error
  // is unbuffered, so every separate print would be a write of its own, and
  // lines of two threads could interleave between head and message.
  char szLine[1024];
  int head = snprintf(szLine, sizeof(szLine), "[%s:%4d]-[%s]->\t", base, line, szTime);
  if (head < 0 || static_cast<size_t>(head) >= sizeof(szLine)) head = 0;
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  int body = vsnprintf(szLine + head, sizeof(szLine) - head, fmt, ap);
  va_end(ap);
  std::vector<char> longLine;
  const char* text = szLine;
  if (body >= 0 && static_cast<size_t>(head + body) >= sizeof(szLine)) {
    longLine.resize(static_cast<size_t>(head + body) + 1);
    memcpy(longLine.data(), szLine, static_cast<size_t>(head));
    vsnprintf(longLine.data() + head, longLine.size() - head, fmt, again);
    text = longLine.data();
  }
  va_end(again);
  const size_t len = body >= 0 ? static_cast<size_t>(head + body) : static_cast<size_t>(head);
  flockfile(stderr);
  (void)fwrite_unlocked(text, 1, len, stderr);
  fflush_unlocked(stderr);
  // ftello: the position is 64-bit on the 32-bit target too.
  off_t pos = ftello(stderr);
  if (pos > kLogWrapSize) {
    fseek(stderr, 0, SEEK_SET);
  }
  funlockfile(stderr);
  errno = saved;
}
