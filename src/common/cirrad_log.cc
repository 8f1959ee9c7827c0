// cirrad_log.cc - the log statement (see cirrad_log.h).
#include "cirrad_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

namespace {

// The "HH:MM:SS" of `now`. localtime_r takes a process-wide lock on every
// call, so each thread formats a second once and keeps the text.
const char* ClockText(time_t now) {
  thread_local time_t tShown = -1;
  thread_local char szShown[16];
  if (now != tShown) {
    struct tm tmNow;
    if (localtime_r(&now, &tmNow) == nullptr ||
        strftime(szShown, sizeof(szShown), "%H:%M:%S", &tmNow) == 0) {
      szShown[0] = '\0';
    }
    tShown = now;
  }
  return szShown;
}

// Writes the whole line to standard error's descriptor.
void WriteLine(const char* text, size_t len) {
  while (len > 0) {
    ssize_t n = write(STDERR_FILENO, text, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text += n;
    len -= static_cast<size_t>(n);
  }
}

}  // namespace

void Cirrad_Log(const char* file, int line, const char* fmt, ...) {
  int saved = errno;
  const char* base = strrchr(file, '/');
  base = base ? base + 1 : file;
  // The line is put together first and written in one piece, straight to
  // the descriptor: no stdio lock is held across the system call, so threads
  // that log at the same time do not queue behind each other's writes. A
  // file's offset moves under the kernel's own lock, so lines never overlap.
  char szLine[1024];
  int head = snprintf(szLine, sizeof(szLine), "[%s:%4d]-[%s]->\t", base, line,
                      ClockText(time(nullptr)));
  if (head < 0 || static_cast<size_t>(head) >= sizeof(szLine)) head = 0;
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  int body = vsnprintf(szLine + head, sizeof(szLine) - head, fmt, ap);
  va_end(ap);
  std::vector<char> longLine;
  const char* text = szLine;
  if (body >= 0 &&
      static_cast<size_t>(head) + static_cast<size_t>(body) >= sizeof(szLine)) {
    longLine.resize(static_cast<size_t>(head) + static_cast<size_t>(body) + 1);
    memcpy(longLine.data(), szLine, static_cast<size_t>(head));
    vsnprintf(longLine.data() + head, longLine.size() - head, fmt, again);
    text = longLine.data();
  }
  va_end(again);
  const size_t len =
      body >= 0 ? static_cast<size_t>(head + body) : static_cast<size_t>(head);
  WriteLine(text, len);
  // off_t is 64-bit on the 32-bit target too. A pipe or terminal has no
  // position (-1) and never wraps.
  if (lseek(STDERR_FILENO, 0, SEEK_CUR) > kLogWrapSize) {
    (void)lseek(STDERR_FILENO, 0, SEEK_SET);
  }
  errno = saved;
}
