// transfer_tasks.cc - the tasks of the transfer pool: upload of a new local
// file, download of a new remote file, update of a file changed on one side,
// verification of a conflict; the board's display name and the failed-upload
// log.
//
// Threads: each task runs on a worker of TransferExecuter and owns its row,
// its board slot, its progress record and the items it looks up. Tasks share
// the two managers (safe for concurrent use), the tables (each statement
// under the file-table lock) and the board (its own lock). The failed-upload
// log is appended and read under g_tLogMutex. No task holds two of these
// locks at once.
//
// Every task checks the real items again before it acts: its row may be
// out of date by the time it runs. The rows a task records after its work
// go in as one Transaction; a commit that fails is logged and undone by the
// file tables, and the next cycle compares the path again.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "cir_api.h"
#include "cirrad_log.h"
#include "daemon_index.h"
#include "file_rules.h"
#include "filetable.h"
#include "kind_conflicts.h"
#include "localfsm.h"
#include "path_backoff.h"
#include "status_board.h"
#include "sync_engine.h"
#include "sync_guard.h"
#include "transfer_progress.h"
#include "user_paths.h"

namespace {

#ifdef CIRRAD_TEST_TIMING
constexpr int kErrorRowSeconds = 2;
#else
constexpr int kErrorRowSeconds = 20;
#endif

const char kNoSpaceRemote[] = "Cirrad No space left.";
const char kNoSpaceLocal[] = "Disk No space left.";

pthread_mutex_t g_tLogMutex = PTHREAD_MUTEX_INITIALIZER;
// Guarded by g_tLogMutex.
std::string g_strFailedLog;

// What every task keeps for its run; the destructor is the common end:
// board slot removed before the progress record goes, items and row
// deleted. A task that failed leaves its path to the backoff and asks for no
// cycle (it changed nothing, so a cycle would only start it again); any
// other outcome forgets the path's failures and asks for another cycle.
struct TaskRun {
  explicit TaskRun(void* pArg) : row(static_cast<TableList*>(pArg)) {
    progress.Reset();
  }
  ~TaskRun() {
    g_StatusM.Remove(&slot);
    if (!bFailed) {
      if (!key.empty()) {
        PathSucceeded(key.c_str(), BackoffSide::Local);
        PathSucceeded(key.c_str(), BackoffSide::Remote);
      }
      g_bReSync = true;
      CIR_LOG("Set g_bReSync true\n");
    }
    delete row;
  }
  TaskRun(const TaskRun&) = delete;
  TaskRun& operator=(const TaskRun&) = delete;

  // Value i of the row, null when missing (no log line).
  const char* Val(int i) const {
    if (row == nullptr || i < 0 || i >= row->iCol) return nullptr;
    return row->ppszColValue[i];
  }
  int64_t Num(int i) const {
    const char* v = Val(i);
    return v ? strtoll(v, nullptr, 10) : 0;
  }

  // The task failed on `side`: the path waits for its retry (or, with
  // bWaitChange or a result no retry mends, for a change of the path).
  void Fail(BackoffSide side, const char* pszReason, int iResult,
            bool bWaitChange = false) {
    bFailed = true;
    if (key.empty()) return;
    if (bWaitChange) {
      PathWaitsForChange(key.c_str(), side, pszReason);
    } else {
      PathFailed(key.c_str(), side, pszReason, iResult);
    }
  }

  TableList* row;
  int slot = -1;
  ProgressStatus progress;
  std::string key;       // the path the backoff knows the task by
  bool bFailed = false;
};

struct FreeDeleter {
  void operator()(char* p) const { free(p); }
};
using CStr = std::unique_ptr<char, FreeDeleter>;

void PauseWithError(TaskRun* run, const std::string& name, const char* text) {
  // The error row replaces the transfer row first, so the board no longer
  // reads the progress record when it is reset.
  g_StatusM.AddErrorStatus(&run->slot, name.c_str(), text);
  run->progress.Reset();
  sleep(kErrorRowSeconds);
}

// The service's MD5 text equals the local digest: same length, letters
// compared without case. A missing or empty text never matches.
bool SameDigest(const char* pszLocal, const char* pszRemote) {
  if (pszLocal == nullptr || pszRemote == nullptr) return false;
  size_t n = strlen(pszRemote);
  if (n == 0 || n != strlen(pszLocal)) return false;
  return strncasecmp(pszLocal, pszRemote, n) == 0;
}

std::unique_ptr<LocalFile> LookLocal(const char* path) {
  if (g_pLocalFSM == nullptr || path == nullptr) return nullptr;
  return g_pLocalFSM->GetFileInfo(path);
}

std::unique_ptr<CirApiFile> LookRemote(const char* path) {
  if (g_pRemoteFSM == nullptr || path == nullptr) return nullptr;
  return g_pRemoteFSM->GetFileInfo(path);
}

bool LocalExists(const char* path) {
  if (g_pLocalFSM == nullptr || !IsSafeRelativePath(path)) return false;
  const char* root = g_pLocalFSM->GetRootPath();
  std::string phy = std::string(root) + path;
  struct stat st;
  return lstat(phy.c_str(), &st) == 0;
}

// The local file as an upload read it: its names from the item, its size
// and time from what was sent.
class SentItem : public File {
 public:
  SentItem(LocalFile* pLocal, const UploadSnapshot& sent)
      : pLocal_(pLocal), sent_(sent) {}
  const char* getName() override { return pLocal_->getName(); }
  int64_t getSize() override { return sent_.iSize; }
  int64_t getTime() override { return sent_.tMtime; }
  int64_t getModifiedTimeMS() override { return sent_.tMtime * 1000; }
  const char* getParentPath() override { return pLocal_->getParentPath(); }
  const char* getFullPath() override { return pLocal_->getFullPath(); }
  const char* getID() override { return pLocal_->getID(); }

 private:
  LocalFile* pLocal_;
  UploadSnapshot sent_;
};

// After a successful upload: when the drive's digest equals the digest of
// the bytes sent, the drive holds the local file as it was while it was
// read, so that content gets the local time of then in the time map and is
// recorded as the synchronised state (with the drive's row). A later local
// edit (even one made during the transfer, as a save by a new file renamed
// over the old one) then counts as a local change, not as a conflict.
// 1 when recorded; 0 when the drive holds other content (nothing recorded,
// its row refreshed); -1 when the drive has no file there; -2 when the time
// record cannot be written (nothing recorded).
int RecordUpload(LocalFile* pLocal, const UploadSnapshot& sent) {
  const char* path = pLocal->getFullPath();
  std::unique_ptr<CirApiFile> remote = LookRemote(path);
  if (!remote || remote->isFolder()) return -1;
  if (remote->getSize() != sent.iSize ||
      !SameDigest(sent.szMd5, remote->getSha1())) {
    CIR_LOG("Uploaded %s, but the drive holds other content (%s, sent %s)\n",
            path, remote->getSha1() ? remote->getSha1() : "", sent.szMd5);
    (void)InsertFileInfo(remote.get(), "RemoteFiles");
    return 0;
  }
  // The new record replaces any old one in one step.
  int rc = CirApiFSM::SetRemoteModifyTime(path, remote->getSha1(),
                                          static_cast<long long>(sent.tMtime));
  if (rc != 0) {
    CIR_LOG("SetRemoteModifyTime %s failed %d\n", path, rc);
    (void)InsertFileInfo(remote.get(), "RemoteFiles");
    return -2;
  }
  SentItem item(pLocal, sent);
  Transaction txn;
  (void)InsertFileInfo(remote.get(), "RemoteFiles");
  (void)InsertSyncPair(&item, remote.get());
  (void)txn.Commit();
  return 1;
}

// After an upload was aborted because its file changed: the file is likely
// still being written. Waits until it was left alone for the change
// watcher's quiet period (at most that long), so that the next attempt does
// not start in the middle of the same save.
void WaitUntilQuiet(const char* pszPhy) {
  const int kQuiet = LocalFSM::IS_EVENT_TIME_UP;
  for (int i = 0; i < kQuiet; ++i) {
    struct stat st;
    if (stat(pszPhy, &st) != 0) return;
    const time_t last = st.st_mtime > st.st_ctime ? st.st_mtime : st.st_ctime;
    if (time(nullptr) - last >= kQuiet) return;
    sleep(1);
  }
}

void SetTableTimeSize(const char* table, const char* path, int64_t t,
                      int64_t size) {
  (void)SendQuery(nullptr, "UPDATE %s SET MTIME= %lld , SIZE = %lld WHERE PATH = '%q';",
                  table, static_cast<long long>(t), static_cast<long long>(size),
                  path);
}

}  // namespace

// ---- failed-upload log ----

std::string FailedUploadLogPath() {
  Lock guard(&g_tLogMutex);
  if (g_strFailedLog.empty()) {
    // Empty (nothing is written) for a name that would lead elsewhere.
    g_strFailedLog = Failed_Upload_Log_Path(getenv("USER"));
  }
  return g_strFailedLog;
}

void SetFailedUploadLogPath(const std::string& path) {
  Lock guard(&g_tLogMutex);
  g_strFailedLog = path;
}

int IsUploadFailedBefore(const char* pszPath) {
  if (pszPath == nullptr) return -22;
  const std::string path = FailedUploadLogPath();
  const std::string want = std::string("upload ") + pszPath + " failed";
  Lock guard(&g_tLogMutex);
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return errno == ENOENT ? 0 : -errno;
  std::unique_ptr<FILE, int (*)(FILE*)> closer(f, fclose);
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  int found = 0;
  // Whole lines only: a path that is a prefix of a failed one is no match.
  while ((n = getline(&line, &cap, f)) >= 0) {
    if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    if (static_cast<size_t>(n) == want.size() && want.compare(line) == 0) {
      found = 1;
      break;
    }
  }
  free(line);
  return found;
}

int AppendFailedUpload(const char* pszPath) {
  if (pszPath == nullptr || strchr(pszPath, '\n') != nullptr) return -22;
  const std::string path = FailedUploadLogPath();
  Lock guard(&g_tLogMutex);
  FILE* f = fopen(path.c_str(), "a");
  if (f == nullptr) return -errno;
  int rc = fprintf(f, "upload %s failed\n", pszPath) < 0 ? -EIO : 0;
  if (fclose(f) != 0 && rc == 0) rc = -errno;
  return rc;
}

// ---- UploadTask ----

void* UploadTask(void* pArg) {
  TaskRun run(pArg);
  const char* id = run.Val(0);
  const char* path = run.Val(1);
  const std::string name = GetDisplayFileName(path);
  g_StatusM.AddSyncStatus(&run.slot, name.c_str(), StatusManagement::Upload,
                          &run.progress);
  if (id == nullptr || path == nullptr) {
    CIR_LOG("Get NULL value\n");
    run.bFailed = true;
    return nullptr;
  }
  run.key = path;
  if (g_pLocalFSM == nullptr || g_pRemoteFSM == nullptr) {
    run.bFailed = true;
    return nullptr;
  }
  if (!SyncRootUsable()) {
    CIR_LOG("Sync folder unusable, upload of %s skipped\n", path);
    run.Fail(BackoffSide::Remote, "Synchronised folder unusable", 0);
    return nullptr;
  }
  CStr phy(g_pLocalFSM->Get(id));
  if (!phy) {
    CIR_LOG("Get filepath error.\n");
    run.Fail(BackoffSide::Remote, "Local file unreadable", 0);
    return nullptr;
  }
  const int found = IsUploadFailedBefore(path);
  CIR_LOG("%s, iSysRet = %d\n", path, found == 1 ? 0 : 1);
  if (found == 1) {
    run.Fail(BackoffSide::Remote,
             "Upload failed before, not tried again before the daemon restarts",
             0, true);
    return nullptr;
  }

  std::unique_ptr<LocalFile> local = LookLocal(id);
  if (!local || local->isFolder()) {
    CIR_LOG("Get Local FileInfo error %s\n", path);
    run.Fail(BackoffSide::Remote, "Local file unreadable", 0);
    return nullptr;
  }
  CIR_LOG("Puting file.\n");
  UploadSnapshot sent;
  // The file is new to the drive: one saved there since the drive was last
  // listed is not replaced, it meets this one as a conflict next cycle.
  int rc = g_pRemoteFSM->Put(phy.get(), path, &run.progress, &sent, false);
  if (rc == -17) {
    std::unique_ptr<CirApiFile> there = LookRemote(path);
    if (there) {
      CIR_LOG("File already exists on the drive %s\n", path);
      (void)UpdateFileInfo(there.get(), "RemoteFiles");
      return nullptr;
    }
  }
  if (rc != 0) {
    CIR_LOG("Upload file fail.\n");
    CIR_LOG("%s %s\n", phy.get(), path);
    if (rc == -28) PauseWithError(&run, name, kNoSpaceRemote);
    if (rc == -11) {
      // The file changed while it was read: nothing went to the drive, and
      // it goes again once the file is left alone, without a backoff.
      WaitUntilQuiet(phy.get());
      return nullptr;
    }
    run.Fail(BackoffSide::Remote, "Upload failed", rc);
    return nullptr;
  }

  rc = RecordUpload(local.get(), sent);
  if (rc == 1) {
    CIR_LOG("Upload Success\n");
  } else if (rc == -2) {
    run.Fail(BackoffSide::Remote, "Time record cannot be written", rc);
  } else if (rc < 0) {
    CIR_LOG("Get Remote FileInfo error %s\n", path);
    if (AppendFailedUpload(path) != 0) {
      CIR_LOG("Cannot record the failed upload of %s\n", path);
    }
    run.Fail(BackoffSide::Remote,
             "Uploaded file not found on the drive, not tried again before the "
             "daemon restarts",
             0, true);
  }
  return nullptr;
}

// ---- DownloadTask ----

void* DownloadTask(void* pArg) {
  TaskRun run(pArg);
  const char* id = run.Val(0);
  const char* path = run.Val(1);
  const std::string name = GetDisplayFileName(path);
  g_StatusM.AddSyncStatus(&run.slot, name.c_str(), StatusManagement::Download,
                          &run.progress);
  if (id == nullptr || path == nullptr) {
    CIR_LOG("Get NULL value\n");
    run.bFailed = true;
    return nullptr;
  }
  run.key = path;
  if (g_pLocalFSM == nullptr || g_pRemoteFSM == nullptr) {
    run.bFailed = true;
    return nullptr;
  }
  // The path came from the drive; it must stay inside the synchronised
  // folder.
  if (!IsSafeRelativePath(path) || !IsSafeRelativePath(id)) {
    CIR_LOG("Unsafe remote path refused\n");
    run.Fail(BackoffSide::Local, "Name cannot be used here", 0, true);
    return nullptr;
  }
  if (!SyncRootUsable()) {
    CIR_LOG("Sync folder unusable, download of %s skipped\n", path);
    run.Fail(BackoffSide::Local, "Synchronised folder unusable", 0);
    return nullptr;
  }
  const int64_t size = run.Num(2);
  bool bNoSpace = false;
  const char* pszWhy = nullptr;  // set when the download failed
  int iWhy = 0;
  char* pszTemp = nullptr;
  do {
    long long freeBytes = 0;
    int rc = g_pLocalFSM->GetRemainingSpace(&freeBytes);
    if (rc != 0) {
      CIR_LOG("GetRemainingSpace error\n");
      bNoSpace = rc == -28 || rc == -122;
      pszWhy = "Free space unknown";
      iWhy = rc;
      break;
    }
    if (freeBytes < size) {
      CIR_LOG("Outof local space%lld %lld\n", static_cast<long long>(size),
              freeBytes);
      bNoSpace = true;
      pszWhy = "Not enough free space";
      break;
    }
    std::unique_ptr<CirApiFile> remote;
    rc = g_pRemoteFSM->GetFileInfo(path, remote);
    if (rc != 0 || !remote) {
      CIR_LOG("Get GetFileInfo %s error %d\n", path, rc);
      bNoSpace = rc == -28 || rc == -122;
      pszWhy = "Drive file not found";
      iWhy = rc;
      break;
    }
    if (remote->isFolder()) {
      CIR_LOG("Get GetFileInfo %s error %d\n", path, -21);
      pszWhy = "Drive item is a folder";
      break;
    }
    CIR_LOG("Downloading file. %s\n", path);
    rc = g_pRemoteFSM->Get(id, &run.progress, &pszTemp, remote.get());
    if (rc != 0) {
      CIR_LOG("Download file error.\n");
      bNoSpace = rc == -28 || rc == -122;
      pszWhy = "Download failed";
      iWhy = rc;
      break;
    }
    if (LocalExists(path)) {
      // The local index learns of the new local file shortly; until then
      // the path waits instead of being downloaded again.
      CIR_LOG("File already exists\n");
      pszWhy = "A local file appeared meanwhile";
      break;
    }
    CIR_LOG("Puting file.\n");
    // Never over a file saved there since the check above.
    rc = g_pLocalFSM->Put(pszTemp, path, false);
    if (rc == -17) {
      CIR_LOG("File already exists\n");
      pszWhy = "A local file appeared meanwhile";
      break;
    }
    if (rc != 0) {
      CIR_LOG("Put file fail.\n");
      bNoSpace = rc == -28 || rc == -122;
      pszWhy = "Placing the file failed";
      iWhy = rc;
      break;
    }
    CIR_LOG("Copy %s finished\n", path);
    CIR_LOG("Put file Success.\n");
    struct timespec t0;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    std::unique_ptr<LocalFile> local = LookLocal(path);
    if (local) {
      Transaction txn;
      (void)InsertSyncPair(local.get(), remote.get());
      (void)InsertFileInfo(local.get(), "LocalFiles");
      (void)txn.Commit();
      struct timespec t1;
      clock_gettime(CLOCK_MONOTONIC, &t1);
      CIR_LOG("Update download info used %lf sec\n",
              (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9);
    }
  } while (false);
  if (pszTemp != nullptr) {
    (void)g_pRemoteFSM->CleanTempFile(pszTemp);
    free(pszTemp);
  }
  if (bNoSpace) PauseWithError(&run, name, kNoSpaceLocal);
  if (pszWhy != nullptr) run.Fail(BackoffSide::Local, pszWhy, iWhy);
  return nullptr;
}

// ---- UpdateTask ----

void* UpdateTask(void* pArg) {
  TaskRun run(pArg);
  if (run.row == nullptr || run.row->iCol < 8) {
    CIR_LOG("Get NULL TableList\n");
    run.bFailed = true;
    return nullptr;
  }
  const char* lid = run.Val(0);
  const char* rid = run.Val(1);
  const char* path = run.Val(4);
  const std::string name = GetDisplayFileName(path);
  g_StatusM.AddSyncStatus(&run.slot, name.c_str(), StatusManagement::Verify,
                          &run.progress);
  if (lid == nullptr || rid == nullptr || path == nullptr ||
      g_pLocalFSM == nullptr || g_pRemoteFSM == nullptr) {
    CIR_LOG("Get NULL TableList\n");
    run.bFailed = true;
    return nullptr;
  }
  run.key = path;
  if (!IsSafeRelativePath(path) || strcmp(lid, path) != 0) {
    CIR_LOG("Unsafe path refused\n");
    run.Fail(BackoffSide::Local, "Name cannot be used here", 0, true);
    return nullptr;
  }
  std::unique_ptr<CirApiFile> remote = LookRemote(rid);
  std::unique_ptr<LocalFile> local = LookLocal(lid);
  if (!remote || !local) {
    CIR_LOG("Get File Info Error.\n");
    run.Fail(remote ? BackoffSide::Local : BackoffSide::Remote,
             remote ? "Local file unreadable" : "Drive file not found", 0);
    return nullptr;
  }
  const int64_t lt = run.Num(2), rt = run.Num(3), ls = run.Num(5),
                rs = run.Num(6);
  const int64_t st = run.Num(7), ss = run.Num(8);
  auto fresh = [&](LocalFile* l, CirApiFile* r) {
    return l->getTime() == lt && l->getSize() == ls &&
           strcmp(l->getID(), lid) == 0 && !l->isFolder() &&
           r->getTime() == rt && r->getSize() == rs &&
           strcmp(r->getID(), rid) == 0 && !r->isFolder();
  };
  auto skipModified = [&](LocalFile* l, CirApiFile* r) {
    CIR_LOG("File is Modified skip.\n");
    CIR_LOG("Local Size = %lld %lld\n", static_cast<long long>(l->getSize()),
            static_cast<long long>(ls));
    CIR_LOG("Remote Size = %lld %lld\n", static_cast<long long>(r->getSize()),
            static_cast<long long>(rs));
    CIR_LOG("Local ID = %s %s\n", l->getID(), lid);
    CIR_LOG("Remote ID = %s %s\n", r->getID(), rid);
    CIR_LOG("RT = %lld %lld\n", static_cast<long long>(r->getTime()),
            static_cast<long long>(rt));
    CIR_LOG("LT = %lld %lld\n", static_cast<long long>(l->getTime()),
            static_cast<long long>(lt));
    (void)UpdateFileInfo(l, "LocalFiles");
    (void)UpdateFileInfo(r, "RemoteFiles");
  };
  if (!fresh(local.get(), remote.get())) {
    skipModified(local.get(), remote.get());
    return nullptr;
  }
  CIR_LOG("L R S: %lld %lld %lld\n", static_cast<long long>(lt),
          static_cast<long long>(rt), static_cast<long long>(st));
  CIR_LOG("L R S: %lld %lld %lld\n", static_cast<long long>(ls),
          static_cast<long long>(rs), static_cast<long long>(ss));

  const char* md5 = remote->getSha1();
  const char* digest = nullptr;
  if (ls == rs) {
    digest = local->getSha1(&run.progress);
    if (SameDigest(digest, md5)) {
      CIR_LOG("Update %s sha1 is match\n", lid);
      int rc = CirApiFSM::SetRemoteModifyTime(rid, md5, static_cast<long long>(lt));
      if (rc != 0) {
        // Without the record both sides keep their different times and the
        // pair would be compared again at once, for ever.
        CIR_LOG("SetRemoteModifyTime %s failed %d\n", rid, rc);
        run.Fail(BackoffSide::Remote, "Time record cannot be written", rc);
        return nullptr;
      }
      Transaction txn;
      (void)UpdateFileInfo(remote.get(), "RemoteFiles");
      (void)InsertSyncPair(local.get(), remote.get());
      (void)txn.Commit();
      return nullptr;
    }
  }
  CIR_LOG("Local PhyPath %s\n", local->getPhyPath());
  CIR_LOG("Sha1 is not matched %s %s\n", digest ? digest : "", md5 ? md5 : "");
  run.progress.Reset();
  g_StatusM.AddSyncStatus(&run.slot, name.c_str(), StatusManagement::Update,
                          &run.progress);

  const bool bLocalSame = ss == ls && st == lt;
  const bool bRemoteSame = ss == rs && st == rt;
  if (!bLocalSame && bRemoteSame) {
    CIR_LOG("Local is new file.\n");
    // The digest took a while: the drive's copy may have changed meanwhile,
    // and an upload would replace that change.
    std::unique_ptr<CirApiFile> again = LookRemote(rid);
    if (!again || !fresh(local.get(), again.get())) {
      if (again) skipModified(local.get(), again.get());
      return nullptr;
    }
    UploadSnapshot sent;
    int rc = g_pRemoteFSM->Put(local->getPhyPath(), path, &run.progress, &sent);
    if (rc != 0) {
      CIR_LOG("Copy '%s' error.\n", path);
      if (rc == -28) PauseWithError(&run, name, kNoSpaceRemote);
      if (rc == -11) {
        WaitUntilQuiet(local->getPhyPath());
        return nullptr;
      }
      run.Fail(BackoffSide::Remote, "Upload failed", rc);
      return nullptr;
    }
    CIR_LOG("Upload %s Success\n", path);
    CIR_LOG("Mtime = %lld\n", static_cast<long long>(sent.tMtime));
    // Recorded as what was sent, which need not be the row's state: the
    // file may have been saved again before the upload opened it.
    if (RecordUpload(local.get(), sent) == -2) {
      run.Fail(BackoffSide::Remote, "Time record cannot be written", -2);
    }
    return nullptr;
  }
  if (bLocalSame && !bRemoteSame) {
    CIR_LOG("Remote is new file.\n");
    bool bNoSpace = false;
    int iFailed = 0;  // non-zero when the download failed
    char* pszTemp = nullptr;
    do {
      long long freeBytes = 0;
      int rc = g_pLocalFSM->GetRemainingSpace(&freeBytes);
      if (rc == -28 || rc == -122 || (rc == 0 && freeBytes < rs)) {
        bNoSpace = true;
        iFailed = rc != 0 ? rc : -28;
        break;
      }
      rc = g_pRemoteFSM->Get(rid, &run.progress, &pszTemp, remote.get());
      if (rc != 0) {
        bNoSpace = rc == -28 || rc == -122;
        CIR_LOG("Copy '%s' error.\n", path);
        iFailed = rc;
        break;
      }
      // The download took a while: a local change made meanwhile would be
      // overwritten by placing the file.
      std::unique_ptr<LocalFile> now = LookLocal(lid);
      if (!now || now->getTime() != lt || now->getSize() != ls) {
        CIR_LOG("File is Modified skip.\n");
        if (now) (void)UpdateFileInfo(now.get(), "LocalFiles");
        break;
      }
      rc = g_pLocalFSM->Put(pszTemp, path);
      if (rc != 0) {
        bNoSpace = rc == -28 || rc == -122;
        CIR_LOG("Copy '%s' error.\n", path);
        iFailed = rc;
        break;
      }
      CIR_LOG("Download %s Success\n", path);
      Transaction txn;
      SetTableTimeSize("SyncFiles", path, rt, rs);
      SetTableTimeSize("LocalFiles", path, rt, rs);
      (void)txn.Commit();
    } while (false);
    if (pszTemp != nullptr) {
      (void)g_pRemoteFSM->CleanTempFile(pszTemp);
      free(pszTemp);
    }
    if (bNoSpace) PauseWithError(&run, name, kNoSpaceLocal);
    if (iFailed != 0) run.Fail(BackoffSide::Local, "Download failed", iFailed);
    return nullptr;
  }
  CIR_LOG("Confused file %s %s\n", lid, rid);
  // Both times moved away from the record: a conflict, selected as a change
  // of one side before the other side changed too. Verification settles it
  // (both versions kept) once the path's retry falls due; holding it until
  // the file changes again would keep verification away for good. Any
  // other mix is no conflict a pass takes, and waits for a change.
  run.Fail(BackoffSide::Remote, "Changed on both sides", 0, lt == st || rt == st);
  return nullptr;
}

// ---- VerifyTask ----

void* VerifyTask(void* pArg) {
  TaskRun run(pArg);
  const char* lid = run.Val(0);
  const char* rid = run.Val(1);
  const std::string name = GetDisplayFileName(rid);
  g_StatusM.AddSyncStatus(&run.slot, name.c_str(), StatusManagement::Verify,
                          &run.progress);
  if (lid == nullptr || rid == nullptr || g_pLocalFSM == nullptr ||
      g_pRemoteFSM == nullptr) {
    CIR_LOG("Get NULL value\n");
    run.bFailed = true;
    return nullptr;
  }
  run.key = lid;
  if (!IsSafeRelativePath(lid)) {
    CIR_LOG("Unsafe path refused\n");
    run.Fail(BackoffSide::Local, "Name cannot be used here", 0, true);
    return nullptr;
  }
  std::unique_ptr<CirApiFile> remote = LookRemote(rid);
  if (!remote) {
    CIR_LOG("GetFileInfo error\n");
    run.Fail(BackoffSide::Remote, "Drive file not found", 0);
    return nullptr;
  }
  std::unique_ptr<LocalFile> local = LookLocal(lid);
  if (!local) {
    CIR_LOG("pLocalFile error\n");
    run.Fail(BackoffSide::Local, "Local file unreadable", 0);
    return nullptr;
  }
  // A file on one side and a folder on the other has no digest to compare:
  // it is recorded, kept out of later verifications and shown on the board
  // until one of them is renamed or removed.
  if (local->isFolder() != remote->isFolder()) {
    if (RecordKindConflict(lid) != 0) {
      CIR_LOG("Kind conflict of %s not recorded\n", lid);
    }
    return nullptr;
  }
  bool bChanged = false;
  if (local->getTime() != run.Num(2)) {
    CIR_LOG("Local File is Changed %s\n", lid);
    (void)UpdateFileInfo(local.get(), "LocalFiles");
    bChanged = true;
  }
  if (remote->getTime() != run.Num(3)) {
    CIR_LOG("Remote File is Changed %s\n", rid);
    (void)UpdateFileInfo(remote.get(), "RemoteFiles");
    bChanged = true;
  }
  if (bChanged) return nullptr;
  if (local->isFolder()) return nullptr;

  const char* md5 = remote->getSha1();
  const char* digest = local->getSha1(&run.progress);
  if (md5 == nullptr || digest == nullptr) {
    CIR_LOG("getSha1 error\n");
    run.Fail(digest == nullptr ? BackoffSide::Local : BackoffSide::Remote,
             "Digest unavailable", 0);
    return nullptr;
  }
  if (SameDigest(digest, md5)) {
    CIR_LOG("File: %s  sha1 is match %s\n", rid, md5);
    // The new record replaces any old one in one step (no removal first: a
    // failed write then keeps the old record rather than none).
    int rc = CirApiFSM::SetRemoteModifyTime(
        lid, md5, static_cast<long long>(local->getTime()));
    if (rc != 0) {
      CIR_LOG("SetRemoteModifyTime %s failed %d\n", lid, rc);
      run.Fail(BackoffSide::Remote, "Time record cannot be written", rc);
      return nullptr;
    }
    // The digests agree: the pair is recorded here, since equal times alone
    // never record a file pair.
    Transaction txn;
    (void)UpdateFileInfo(remote.get(), "RemoteFiles");
    (void)InsertSyncPair(local.get(), remote.get());
    (void)txn.Commit();
    return nullptr;
  }
  CIR_LOG("Rename file %s\n", local->getPhyPath());
  int rc = RenameFile(local->getPhyPath());
  if (rc != 0) {
    CIR_LOG("Rename file error %s\n", local->getPhyPath());
    run.Fail(BackoffSide::Local, "Conflict copy cannot be made", rc);
    return nullptr;
  }
  // The local file moved aside: its row goes now, so the next cycle
  // downloads the drive's version at once instead of verifying the old row
  // again until the change watcher reports the rename (the renamed copy
  // comes in through the watcher and is uploaded then).
  if (!LookLocal(lid)) {
    (void)SendQuery(nullptr, "DELETE FROM LocalFiles WHERE PATH='%q';", lid);
  }
  return nullptr;
}
