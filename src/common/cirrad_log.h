// cirrad_log.h - the one diagnostic line format every program writes.
//
// CIR_LOG(fmt, ...) writes "[file:line]-[HH:MM:SS]->\t" followed by the
// printf-style message to standard error's descriptor, in one write (stdio's
// stream is not used, so nothing is left buffered). When the descriptor is a
// seekable file whose offset has passed 52,428,800 bytes after the line, it is
// moved back to offset 0: the daemon's log file wraps in place and never grows
// beyond 50 MiB plus one line.
//
// Thread safety: may be called from any thread; no lock of its own (a line is
// one write, placed by the kernel as a whole). errno is preserved across the
// call.
// Never pass a token, a client secret or a transfer link to it.
#ifndef CIRRAD_LOG_H_
#define CIRRAD_LOG_H_

#include <cstdint>
#include <cstdio>

// Position past which the log stream wraps back to its start.
constexpr int64_t kLogWrapSize = 0x3200000;  // 52,428,800 bytes

// Writes one log line; `file` may be a full path, only its base name is shown.
void Cirrad_Log(const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

#define CIR_LOG(...) Cirrad_Log(__FILE__, __LINE__, __VA_ARGS__)

#endif  // CIRRAD_LOG_H_
