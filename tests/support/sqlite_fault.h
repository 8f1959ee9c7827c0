// sqlite_fault.h - makes one chosen SQLite file operation fail, for tests
// of what the daemon does when its table file answers with an error.
//
// SqliteFault::Install() registers a file-system shim over the default one
// and makes it the default, so every database opened afterwards in this
// process goes through it. The shim counts the operations of the armed
// kind and makes the n-th one fail once:
//   kIoError  reads, writes, syncs and truncations; the n-th gets the I/O
//             error of its kind (SQLITE_IOERR_READ, _WRITE, ...)
//   kDiskFull writes; the n-th gets SQLITE_FULL
//   kBusy     file and shared-memory locks; the n-th gets SQLITE_BUSY
// Arm(kind, 0) only counts. Threads: any; the counters are atomic.
#ifndef CIRRAD_TESTS_SUPPORT_SQLITE_FAULT_H_
#define CIRRAD_TESTS_SUPPORT_SQLITE_FAULT_H_

namespace sqlite_fault {

enum Kind { kIoError = 0, kDiskFull = 1, kBusy = 2 };

// Registers the shim as the default file system (once). 0, or an SQLite
// error code.
int Install();
// Counts operations of `kind` from now on; the n-th fails (n = 0: none).
void Arm(Kind kind, long n);
// Operations of the armed kind counted since Arm.
long Count();
// True once the armed failure was handed out.
bool Fired();
const char* KindName(Kind kind);

}  // namespace sqlite_fault

#endif  // CIRRAD_TESTS_SUPPORT_SQLITE_FAULT_H_
