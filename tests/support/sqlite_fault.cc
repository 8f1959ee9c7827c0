// The file-system shim of sqlite_fault.h: every call goes to the real
// default file system; counted calls may be answered with an error instead.
#include "sqlite_fault.h"

#include <sqlite3.h>

#include <atomic>
#include <cstring>

namespace sqlite_fault {
namespace {

// Arm() writes these four and Hit() reads them from whichever thread SQLite runs on. Until the
// first Arm() the target is 0, so I/O operations are counted but nothing fails.
std::atomic<int> g_kind{kIoError};
std::atomic<long> g_target{0};
std::atomic<long> g_count{0};
std::atomic<bool> g_fired{false};
// Null until Install() succeeds in finding the default file system. The functions below use it
// unchecked, so they may run only after that.
sqlite3_vfs* g_real = nullptr;

// True when this call of `kind` is the one that must fail.
bool Hit(Kind kind) {
  // Operations of other kinds leave the count alone, so n refers to the armed kind only.
  if (g_kind.load() != kind) return false;
  // The atomic increment gives each concurrent call its own number, so a single call can match the
  // target. After Arm(kBusy, 3), lock requests 1 and 2 pass, request 3 gets n = 3 and fails, and
  // request 4 passes again.
  long n = ++g_count;
  if (g_target.load() == 0 || n != g_target.load()) return false;
  g_fired = true;
  return true;
}

// SQLite sees only `base`, which must stay the first member: Real() casts the sqlite3_file pointer
// back to this struct.
struct ShimFile {
  sqlite3_file base;
  sqlite3_file* real;  // the real file's object follows this struct
};

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<ShimFile*>(f)->real; }

int Close(sqlite3_file* f) {
  int rc = Real(f)->pMethods ? Real(f)->pMethods->xClose(Real(f)) : SQLITE_OK;
  return rc;
}
int Read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  if (Hit(kIoError)) return SQLITE_IOERR_READ;
  return Real(f)->pMethods->xRead(Real(f), buf, n, off);
}
int Write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  // Only one kind is armed at a time, so a write is counted by one of these two checks at most. A
  // refused write returns before the real file is touched.
  if (Hit(kIoError)) return SQLITE_IOERR_WRITE;
  if (Hit(kDiskFull)) return SQLITE_FULL;
  return Real(f)->pMethods->xWrite(Real(f), buf, n, off);
}
int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (Hit(kIoError)) return SQLITE_IOERR_TRUNCATE;
  return Real(f)->pMethods->xTruncate(Real(f), size);
}
int Sync(sqlite3_file* f, int flags) {
  if (Hit(kIoError)) return SQLITE_IOERR_FSYNC;
  return Real(f)->pMethods->xSync(Real(f), flags);
}
int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  return Real(f)->pMethods->xFileSize(Real(f), size);
}
// Shares the kBusy count with ShmLock(), so file locks and shared-memory locks are numbered in one
// sequence.
int LockFile(sqlite3_file* f, int level) {
  if (Hit(kBusy)) return SQLITE_BUSY;
  return Real(f)->pMethods->xLock(Real(f), level);
}
int Unlock(sqlite3_file* f, int level) {
  return Real(f)->pMethods->xUnlock(Real(f), level);
}
int CheckReserved(sqlite3_file* f, int* out) {
  return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
}
int FileControl(sqlite3_file* f, int op, void* arg) {
  return Real(f)->pMethods->xFileControl(Real(f), op, arg);
}
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceChars(sqlite3_file* f) {
  return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
}
int ShmMap(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  return Real(f)->pMethods->xShmMap(Real(f), page, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  // Only taking a lock can be refused; releasing always works.
  if ((flags & SQLITE_SHM_LOCK) != 0 && Hit(kBusy)) return SQLITE_BUSY;
  return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int del) {
  return Real(f)->pMethods->xShmUnmap(Real(f), del);
}
// Pages obtained through the memory map bypass Read() and are not counted.
int Fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  return Real(f)->pMethods->xFetch(Real(f), off, n, out);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  return Real(f)->pMethods->xUnfetch(Real(f), off, p);
}

// Version 3 announces the shared-memory and fetch methods to SQLite. They are forwarded without a
// check, so the real file's table must have them too.
const sqlite3_io_methods kMethods = {
    3,           Close,      Read,        Write,  Truncate,
    Sync,        FileSize,   LockFile,    Unlock, CheckReserved,
    FileControl, SectorSize, DeviceChars, ShmMap, ShmLock,
    ShmBarrier,  ShmUnmap,   Fetch,       Unfetch};

int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags,
         int* outFlags) {
  (void)vfs;
  ShimFile* shim = reinterpret_cast<ShimFile*>(f);
  shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
  // Zeroed so that pMethods reads as null below if the real open fails before setting it.
  memset(shim->real, 0, static_cast<size_t>(g_real->szOsFile));
  // The real file system is passed itself, not the shim, because it may look up its own data
  // through that pointer.
  int rc = g_real->xOpen(g_real, name, shim->real, flags, outFlags);
  // SQLite calls xClose only when pMethods is set, also after a failed open.
  shim->base.pMethods = shim->real->pMethods ? &kMethods : nullptr;
  return rc;
}

// Everything else goes straight to the real file system.
int Delete(sqlite3_vfs*, const char* name, int sync) {
  return g_real->xDelete(g_real, name, sync);
}
int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_real->xAccess(g_real, name, flags, out);
}
int FullPath(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real->xFullPathname(g_real, name, n, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) {
  return g_real->xDlOpen(g_real, name);
}
void DlError(sqlite3_vfs*, int n, char* out) { g_real->xDlError(g_real, n, out); }
void (*DlSym(sqlite3_vfs*, void* h, const char* sym))(void) {
  return g_real->xDlSym(g_real, h, sym);
}
void DlClose(sqlite3_vfs*, void* h) { g_real->xDlClose(g_real, h); }
int Randomness(sqlite3_vfs*, int n, char* out) {
  return g_real->xRandomness(g_real, n, out);
}
int Sleep(sqlite3_vfs*, int us) { return g_real->xSleep(g_real, us); }
int CurrentTime(sqlite3_vfs*, double* out) {
  return g_real->xCurrentTime(g_real, out);
}
int LastError(sqlite3_vfs*, int n, char* out) {
  // This method is optional in a file system; 0 stands in when the real one has none.
  return g_real->xGetLastError ? g_real->xGetLastError(g_real, n, out) : 0;
}
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return g_real->xCurrentTimeInt64(g_real, out);
}

// SQLite keeps a pointer to this object after registration, hence static storage.
sqlite3_vfs g_shim;

}  // namespace

int Install() {
  // A second lookup would find the shim as the default, and every forwarded call would then
  // recurse into itself.
  if (g_real != nullptr) return SQLITE_OK;
  g_real = sqlite3_vfs_find(nullptr);
  if (g_real == nullptr) return SQLITE_ERROR;
  memset(&g_shim, 0, sizeof(g_shim));
  g_shim.iVersion = 2;
  // SQLite allocates this many bytes per open file, and Open() places the real object right behind
  // the ShimFile. With a 16-byte ShimFile and a real object of 120 bytes, that makes 136.
  g_shim.szOsFile = static_cast<int>(sizeof(ShimFile)) + g_real->szOsFile;
  g_shim.mxPathname = g_real->mxPathname;
  g_shim.zName = "cirrad_fault";
  g_shim.xOpen = Open;
  g_shim.xDelete = Delete;
  g_shim.xAccess = Access;
  g_shim.xFullPathname = FullPath;
  g_shim.xDlOpen = DlOpen;
  g_shim.xDlError = DlError;
  g_shim.xDlSym = DlSym;
  g_shim.xDlClose = DlClose;
  g_shim.xRandomness = Randomness;
  g_shim.xSleep = Sleep;
  g_shim.xCurrentTime = CurrentTime;
  g_shim.xGetLastError = LastError;
  g_shim.xCurrentTimeInt64 = CurrentTimeInt64;
  return sqlite3_vfs_register(&g_shim, 1);
}

void Arm(Kind kind, long n) {
  // Disarmed first and given the new target last, so that an old target cannot match while the
  // count and kind are being replaced.
  g_target = 0;
  g_count = 0;
  g_fired = false;
  g_kind = kind;
  g_target = n;
}

// Includes the failed operation and keeps rising after it, so it can exceed the armed n.
long Count() { return g_count.load(); }
bool Fired() { return g_fired.load(); }

const char* KindName(Kind kind) {
  switch (kind) {
    case kIoError:
      return "I/O error";
    case kDiskFull:
      return "disk full";
    case kBusy:
      return "busy";
  }
  // Reached only by a value outside the enum.
  return "?";
}

}  // namespace sqlite_fault
