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
//
// Uploads and downloads of small files come in groups (TransferGroup): the
// task keeps one TaskRun per file, transfers the files one after another,
// then finishes the group at once: downloads are flushed together, placed,
// their folders flushed and their rows committed together; uploads are
// verified by one request for the drive's newest uploads and committed
// together. Each file keeps its own outcome (backoff, board, journal).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "activity.h"
#include "cir_api.h"
#include "cirrad_log.h"
#include "daemon_index.h"
#include "file_io.h"
#include "file_rules.h"
#include "filetable.h"
#include "journal.h"
#include "kind_conflicts.h"
#include "localfsm.h"
#include "path_backoff.h"
#include "path_rules.h"
#include "path_text.h"
#include "raii.h"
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

// How a step of a transfer failed: the reason the backoff keeps, the
// result, and whether it failed for want of space (the board then shows the
// side's no-space row for a while). No reason: the step did not fail.
struct StepFailure {
  const char* why = nullptr;
  int rc = 0;
  bool bNoSpace = false;
  explicit operator bool() const { return why != nullptr; }
};

// A failed step whose result tells whether the NAS volume is full.
StepFailure Failed(const char* why, int rc) {
  return {why, rc, rc == -28 || rc == -122};
}

const char kAppeared[] = "A local file appeared meanwhile";

// What every task keeps for its run; the destructor is the common end:
// board slot removed before the progress record goes, items and row
// deleted. A task that failed leaves its path to the backoff and asks for no
// cycle (it changed nothing, so a cycle would only start it again); any
// other outcome forgets the path's failures and asks for another cycle.
struct TaskRun {
  explicit TaskRun(void* pArg)
      : row(static_cast<TableList*>(pArg)),
        shown(std::make_unique<ActiveTransfer>(&progress)) {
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

  // The start every task shares: posts the board row of `kind` for
  // pszDisplay and takes pszKey as the path the backoff knows the task by.
  // False (the task ends as failed, with no backoff entry) when one of
  // `values` is missing or a side's manager does not exist.
  bool Begin(const char* pszDisplay, StatusManagement::SyncType kind,
             const char* pszKey, std::initializer_list<const char*> values) {
    name = GetDisplayFileName(pszDisplay);
    g_StatusM.AddSyncStatus(&slot, name.c_str(), kind, &progress);
    shown->Set(pszDisplay, kind);
    for (const char* v : values) {
      if (v == nullptr) {
        CIR_LOG("Get NULL value\n");
        bFailed = true;
        return false;
      }
    }
    if (g_pLocalFSM == nullptr || g_pRemoteFSM == nullptr) {
      bFailed = true;
      return false;
    }
    key = pszKey;
    return true;
  }

  // False when a name of the row cannot be used in the synchronised folder
  // (it came from the drive or an old row); the path then waits for a
  // change.
  bool NameUsable(bool bSafe) {
    if (bSafe) return true;
    CIR_LOG("Unsafe path refused\n");
    Fail(BackoffSide::Local, "Name cannot be used here", 0, true);
    return false;
  }

  // False while the synchronised folder is missing or replaced: nothing is
  // transferred into or out of a folder that may not be the synchronised
  // one. The path waits for its retry on `side`.
  bool RootUsable(BackoffSide side, const char* pszWhat) {
    if (SyncRootUsable()) return true;
    CIR_LOG("Sync folder unusable, %s of %s skipped\n", pszWhat, key.c_str());
    Fail(side, "Synchronised folder unusable", 0);
    return false;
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

  // Ends a transfer toward `side` after its steps: one that failed for want
  // of space shows the side's no-space row for a while first (once per
  // group: with pPaused, only while *pPaused is false, which it then
  // becomes); a failure then goes to the backoff.
  void EndTransfer(BackoffSide side, const StepFailure& f, bool* pPaused = nullptr) {
    if (f.bNoSpace && (pPaused == nullptr || !*pPaused)) {
      PauseWithError(side == BackoffSide::Local ? kNoSpaceLocal : kNoSpaceRemote);
      if (pPaused != nullptr) *pPaused = true;
    }
    if (f) Fail(side, f.why, f.rc);
  }

  // The file's transfer is over while its group is still being finished:
  // the board and the status query no longer show it.
  void DoneShowing() {
    g_StatusM.Remove(&slot);
    shown.reset();
  }

  void PauseWithError(const char* text) {
    // The error row replaces the transfer row first, so the board no longer
    // reads the progress record when it is reset.
    g_StatusM.AddErrorStatus(&slot, name.c_str(), text);
    progress.Reset();
    sleep(kErrorRowSeconds);
  }

  TableList* row;
  int slot = -1;
  ProgressStatus progress;
  std::string name;  // the board's display name
  std::string key;   // the path the backoff knows the task by
  bool bFailed = false;
  std::unique_ptr<ActiveTransfer> shown;  // listed for the status query
};

// One run per row of a task's argument: a single row, or the chain of a
// group (split into single rows, each owned by its run).
std::vector<std::unique_ptr<TaskRun>> RunsOf(void* pArg) {
  std::vector<std::unique_ptr<TaskRun>> runs;
  TableList* p = static_cast<TableList*>(pArg);
  if (p == nullptr) runs.push_back(std::make_unique<TaskRun>(nullptr));
  while (p != nullptr) {
    TableList* next = p->pNext;
    p->pNext = nullptr;
    runs.push_back(std::make_unique<TaskRun>(p));
    p = next;
  }
  return runs;
}

using CStr = std::unique_ptr<char, CFree>;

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

// The drive's file at path as the drive's listing last described it (its
// RemoteFiles row: as the pass read it when pRow carries the listed columns
// (NewFileColumn), else read now), or null when the row is missing, is a
// folder, or lacks the digest or resource id (rows written before the
// table kept them). A download verified against this digest needs no
// look-up of its own: if the file changed on the drive since the listing,
// the bytes fail that verification and nothing is placed.
std::unique_ptr<CirApiFile> ListedRemote(const char* path, TableList* pRow) {
  // NAME,PARENT,SIZE,MTIME,DIGEST,RESOURCE_ID
  const char* v[6] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  TableListPtr row;
  if (pRow != nullptr && pRow->iCol >= kNewDownloadColumns) {
    char** c = pRow->ppszColValue;
    const int cols[6] = {kNewName,  kNewParent, kNewSize,
                         kNewMtime, kNewDigest, kNewResourceId};
    for (int i = 0; i < 6; ++i) v[i] = c[cols[i]];
  } else {
    TableList* pRaw = nullptr;
    const int rc = RunPrepared(&pRaw,
                               "SELECT NAME,PARENT,SIZE,MTIME,DIGEST,RESOURCE_ID "
                               "FROM RemoteFiles WHERE PATH=?1 AND ISFOLDER=0;",
                               {path});
    row.reset(pRaw);
    if (rc != 0 || !row || row->iCol < 6) return nullptr;
    for (int i = 0; i < 6; ++i) v[i] = row->ppszColValue[i];
  }
  for (int i = 0; i < 6; ++i) {
    if (v[i] == nullptr) return nullptr;
  }
  const char* name = v[0];
  const char* parent = v[1];
  const char* resourceId = v[5];
  auto item = std::make_unique<CirApiFile>();
  if (strlen(path) >= sizeof(item->szPath) ||
      strlen(name) >= sizeof(item->szFilename) ||
      strlen(parent) >= sizeof(item->szDirPath) || resourceId[0] == '\0' ||
      strlen(resourceId) >= sizeof(item->szID)) {
    return nullptr;
  }
  snprintf(item->szPath, sizeof(item->szPath), "%s", path);
  snprintf(item->szFilename, sizeof(item->szFilename), "%s", name);
  snprintf(item->szDirPath, sizeof(item->szDirPath), "%s", parent);
  snprintf(item->szID, sizeof(item->szID), "%s", resourceId);
  item->iSize = strtoll(v[2], nullptr, 10);
  // The row holds the file's time as the time map gave it at the listing;
  // the map gives that time again for the same digest, or keeps this one.
  item->tMTime = strtoll(v[3], nullptr, 10);
  item->tCTime = item->tMTime;
  item->pszSha1 = strdup(v[4]);
  if (item->pszSha1 == nullptr) return nullptr;
  item->bFolder = false;
  return item;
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
  // The identity as looked up before the upload: a save after that gives
  // the file a new one, which then reads as a change, never the reverse.
  bool getIdentity(int64_t* pInode, int64_t* pChangeTimeNs) override {
    return pLocal_->getIdentity(pInode, pChangeTimeNs);
  }

 private:
  LocalFile* pLocal_;
  UploadSnapshot sent_;
};

// After a successful upload, given the drive's file at the path now (null
// when it has none): when the drive's digest equals the digest of the bytes
// sent, the drive holds the local file as it was while it was read, so that
// content gets the local time of then in the time map and is recorded as
// the synchronised state (with the drive's row). A later local edit (even
// one made during the transfer, as a save by a new file renamed over the
// old one) then counts as a local change, not as a conflict.
// 1 when to be recorded; 0 when the drive holds other content (only its
// row is to be refreshed); -1 when the drive has no file there; -2 when the
// time record cannot be written (only the drive's row).
int CheckUpload(LocalFile* pLocal, const UploadSnapshot& sent, CirApiFile* pRemote) {
  const char* path = pLocal->getFullPath();
  if (pRemote == nullptr || pRemote->isFolder()) return -1;
  if (pRemote->getSize() != sent.iSize ||
      !SameDigest(sent.szMd5, pRemote->getSha1())) {
    CIR_LOG("Uploaded %s, but the drive holds other content (%s, sent %s)\n", path,
            pRemote->getSha1() ? pRemote->getSha1() : "", sent.szMd5);
    return 0;
  }
  // The new record replaces any old one in one step.
  int rc = CirApiFSM::SetRemoteModifyTime(path, pRemote->getSha1(),
                                          static_cast<long long>(sent.tMtime));
  if (rc != 0) {
    CIR_LOG("SetRemoteModifyTime %s failed %d\n", path, rc);
    return -2;
  }
  return 1;
}

// The rows CheckUpload's result rc asks for. REQUIRES: a Transaction open
// on this thread (the caller commits).
void WriteUploadRows(LocalFile* pLocal, const UploadSnapshot& sent,
                     CirApiFile* pRemote, int rc) {
  if (rc == -1) return;
  (void)InsertFileInfo(pRemote, "RemoteFiles");
  if (rc != 1) return;
  SentItem item(pLocal, sent);
  (void)InsertSyncPair(&item, pRemote);
}

// CheckUpload and its rows for one file, looked up on the drive.
int RecordUpload(LocalFile* pLocal, const UploadSnapshot& sent) {
  std::unique_ptr<CirApiFile> remote = LookRemote(pLocal->getFullPath());
  const int rc = CheckUpload(pLocal, sent, remote.get());
  Transaction txn;
  WriteUploadRows(pLocal, sent, remote.get(), rc);
  (void)txn.Commit();
  return rc;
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

void SetTableTimeSize(const char* table, const char* path, int64_t t, int64_t size) {
  (void)RunPrepared(
      nullptr,
      std::string("UPDATE ") + table + " SET MTIME=?1,SIZE=?2 WHERE PATH=?3;",
      {static_cast<long long>(t), static_cast<long long>(size), path});
}

// Whether the NAS volume has room for `size` bytes.
StepFailure CheckRoom(int64_t size) {
  long long freeBytes = 0;
  const int rc = g_pLocalFSM->GetRemainingSpace(&freeBytes);
  if (rc != 0) {
    CIR_LOG("GetRemainingSpace error\n");
    return Failed("Free space unknown", rc);
  }
  if (freeBytes < size) {
    CIR_LOG("Outof local space%lld %lld\n", static_cast<long long>(size), freeBytes);
    return {"Not enough free space", 0, true};
  }
  return {};
}

// The staging file of one download: the drive's file goes there first and
// is placed from there. Handed to the remote side's clean-up whatever
// becomes of the download.
class Staging {
 public:
  Staging() = default;
  ~Staging() {
    if (pszPath_ != nullptr) {
      (void)g_pRemoteFSM->CleanTempFile(pszPath_);
      free(pszPath_);
    }
  }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  // Downloads the drive's file (identifier pszId, entry pRemote) with the
  // task's progress.
  StepFailure Fetch(const char* pszId, CirApiFile* pRemote,
                    ProgressStatus* pProgress) {
    const int rc = g_pRemoteFSM->Get(pszId, pProgress, &pszPath_, pRemote);
    if (rc == 0) return {};
    CIR_LOG("Download file error.\n");
    return Failed("Download failed", rc);
  }

  // Moves the download to pszPath in the synchronised folder; without
  // bReplace never over a file that is there (it may have been saved since
  // the last check), which counts as a file that appeared meanwhile. With
  // bFlushed the staged file is already on the disk.
  StepFailure PlaceAt(const char* pszPath, bool bReplace, bool bFlushed = false) {
    CIR_LOG("Puting file.\n");
    const int rc = g_pLocalFSM->Put(pszPath_, pszPath, bReplace, bFlushed);
    if (rc == -17) {
      CIR_LOG("File already exists\n");
      return {kAppeared};
    }
    if (rc != 0) {
      CIR_LOG("Put file fail.\n");
      return Failed("Placing the file failed", rc);
    }
    return {};
  }

  // The staged file's path (null before a successful Fetch).
  const char* path() const { return pszPath_; }

 private:
  char* pszPath_ = nullptr;
};

// An upload from pszPhy ended with rc (not 0). A file that changed while it
// was read (-11) sent nothing: it goes again once it is left alone, without
// a backoff. Anything else fails the task; a full drive (-28) shows its row
// for a while first (pPaused: see TaskRun::EndTransfer).
void UploadFailed(TaskRun* run, int rc, const char* pszPhy,
                  bool* pPaused = nullptr) {
  if (rc == -11) {
    WaitUntilQuiet(pszPhy);
    return;
  }
  run->EndTransfer(BackoffSide::Remote, {"Upload failed", rc, rc == -28}, pPaused);
}

// Both sides hold the same content (their digests agree): the drive's file
// takes the local time `t` in the time map, and the pair is recorded as
// synchronised with the drive's row refreshed. The new time record replaces
// any old one in one step, so a failed write keeps the old record rather
// than none; without the record both sides keep their different times and
// the pair would be compared again at once, for ever, so the task fails.
void RecordSameContent(TaskRun* run, const char* pszPath, const char* pszMd5,
                       int64_t t, LocalFile* pLocal, CirApiFile* pRemote) {
  const int rc =
      CirApiFSM::SetRemoteModifyTime(pszPath, pszMd5, static_cast<long long>(t));
  if (rc != 0) {
    CIR_LOG("SetRemoteModifyTime %s failed %d\n", pszPath, rc);
    run->Fail(BackoffSide::Remote, "Time record cannot be written", rc);
    return;
  }
  Transaction txn;
  (void)UpdateFileInfo(pRemote, "RemoteFiles");
  (void)InsertSyncPair(pLocal, pRemote);
  (void)txn.Commit();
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

namespace {

// An upload that went through and waits for its group's verification.
struct SentUpload {
  TaskRun* run;
  std::unique_ptr<LocalFile> local;
  UploadSnapshot sent;
};

// The upload of one row. True when the file was sent (*pOut then holds
// it); false when the run ended otherwise (its outcome set).
bool UploadOne(TaskRun* run, SentUpload* pOut, bool* pPaused) {
  const char* id = run->Val(kNewId);
  const char* path = run->Val(kNewPath);
  if (!run->Begin(path, StatusManagement::Upload, path, {id, path}) ||
      !run->RootUsable(BackoffSide::Remote, "upload")) {
    return false;
  }
  CStr phy(g_pLocalFSM->Get(id));
  if (!phy) {
    CIR_LOG("Get filepath error.\n");
    run->Fail(BackoffSide::Remote, "Local file unreadable", 0);
    return false;
  }
  const int found = IsUploadFailedBefore(path);
  CIR_LOG("%s, iSysRet = %d\n", path, found == 1 ? 0 : 1);
  if (found == 1) {
    run->Fail(BackoffSide::Remote,
              "Upload failed before, not tried again before the daemon restarts", 0,
              true);
    return false;
  }

  std::unique_ptr<LocalFile> local = LookLocal(id);
  if (!local || local->isFolder()) {
    CIR_LOG("Get Local FileInfo error %s\n", path);
    run->Fail(BackoffSide::Remote, "Local file unreadable", 0);
    return false;
  }
  CIR_LOG("Puting file.\n");
  UploadSnapshot sent;
  // The file is new to the drive: one saved there since the drive was last
  // listed is not replaced, it meets this one as a conflict next cycle.
  int rc = g_pRemoteFSM->Put(phy.get(), path, &run->progress, &sent, false);
  if (rc == -17) {
    std::unique_ptr<CirApiFile> there = LookRemote(path);
    if (there) {
      CIR_LOG("File already exists on the drive %s\n", path);
      // The drive's table has no row for it yet (the file came after the
      // last listing): an update would change nothing and the next cycle
      // would upload again at once, for ever. The row is written whole.
      if (InsertFileInfo(there.get(), "RemoteFiles") != 0) {
        run->Fail(BackoffSide::Remote, "Drive file cannot be recorded", -1);
      }
      return false;
    }
  }
  if (rc != 0) {
    CIR_LOG("Upload file fail.\n");
    CIR_LOG("%s %s\n", phy.get(), path);
    UploadFailed(run, rc, phy.get(), pPaused);
    return false;
  }
  pOut->run = run;
  pOut->local = std::move(local);
  pOut->sent = sent;
  return true;
}

// The drive's newest uploads by path, when a group of several files was
// sent (one request; empty for one file or when the request failed). The
// window holds this group's files while the other slots upload theirs
// meanwhile.
std::map<std::string, std::unique_ptr<CirApiFile>> NewestUploads(size_t iSent) {
  std::map<std::string, std::unique_ptr<CirApiFile>> byPath;
  if (iSent < 2) return byPath;
  std::vector<std::unique_ptr<CirApiFile>> recent;
  const int limit = static_cast<int>(iSent) * Executer::kSlots + 16;
  const int rc = g_pRemoteFSM->RecentUploads(limit, &recent);
  if (rc != 0) {
    CIR_LOG("Newest uploads not read (%d), each file is looked up\n", rc);
    return byPath;
  }
  // Newest first: an older entry of the same path is not taken.
  for (auto& item : recent) byPath.emplace(item->getFullPath(), std::move(item));
  return byPath;
}

// Verifies and records the group's sent files: each is checked against the
// drive's entry in its newest uploads when that entry holds what was sent,
// else against a look-up of its own (an entry outside the window, or one
// that says otherwise, is asked again). The rows go in with one commit.
void RecordUploads(std::vector<SentUpload>* pGroup) {
  if (pGroup->empty()) return;
  std::map<std::string, std::unique_ptr<CirApiFile>> newest =
      NewestUploads(pGroup->size());
  std::vector<std::unique_ptr<CirApiFile>> remotes;
  std::vector<int> results;
  for (SentUpload& u : *pGroup) {
    const char* path = u.local->getFullPath();
    std::unique_ptr<CirApiFile> remote;
    auto it = newest.find(path);
    if (it != newest.end() && !it->second->isFolder() &&
        it->second->getSize() == u.sent.iSize &&
        SameDigest(u.sent.szMd5, it->second->getSha1())) {
      remote = std::move(it->second);
    } else {
      remote = LookRemote(path);
    }
    results.push_back(CheckUpload(u.local.get(), u.sent, remote.get()));
    remotes.push_back(std::move(remote));
  }
  {
    Transaction txn;
    for (size_t i = 0; i < pGroup->size(); ++i) {
      SentUpload& u = (*pGroup)[i];
      WriteUploadRows(u.local.get(), u.sent, remotes[i].get(), results[i]);
    }
    (void)txn.Commit();
  }
  for (size_t i = 0; i < pGroup->size(); ++i) {
    SentUpload& u = (*pGroup)[i];
    const char* path = u.local->getFullPath();
    const int rc = results[i];
    if (rc == 1) {
      CIR_LOG("Upload Success\n");
      JournalUploaded(path, u.sent.iSize);
    } else if (rc == -2) {
      u.run->Fail(BackoffSide::Remote, "Time record cannot be written", rc);
    } else if (rc < 0) {
      CIR_LOG("Get Remote FileInfo error %s\n", path);
      if (AppendFailedUpload(path) != 0) {
        CIR_LOG("Cannot record the failed upload of %s\n", path);
      }
      u.run->Fail(BackoffSide::Remote,
                  "Uploaded file not found on the drive, not tried again before "
                  "the daemon restarts",
                  0, true);
    }
  }
}

}  // namespace

// See the rule table in sync_engine.h, rows N1, F8 and D7.
void* UploadTask(void* pArg) {
  std::vector<std::unique_ptr<TaskRun>> runs = RunsOf(pArg);
  std::vector<SentUpload> sent;
  bool bPaused = false;
  for (std::unique_ptr<TaskRun>& run : runs) {
    SentUpload u;
    if (!UploadOne(run.get(), &u, &bPaused)) continue;
    run->DoneShowing();
    sent.push_back(std::move(u));
  }
  RecordUploads(&sent);
  return nullptr;
}

// ---- DownloadTask ----

namespace {

// A download that is verified and staged, waiting for its group's flush.
struct StagedDownload {
  TaskRun* run;
  std::string path;
  std::unique_ptr<Staging> staged;
  std::unique_ptr<CirApiFile> remote;
  bool bPlaced = false;
};

// The steps of DownloadTask for one row once it is checked: the drive's
// file (identifier id) is staged for `path`, a path no local file had when
// the pass selected it. The staged file goes to *pOut (staged stays null
// when nothing is to be placed).
StepFailure DownloadNew(TaskRun* run, const char* id, const char* path,
                        StagedDownload* pOut) {
  if (StepFailure f = CheckRoom(run->Num(kNewSize))) return f;
  // The listing's description serves when the row has it; otherwise the
  // drive is asked.
  std::unique_ptr<CirApiFile> remote = ListedRemote(path, run->row);
  const bool bListed = remote != nullptr;
  if (!bListed) {
    int rc = g_pRemoteFSM->GetFileInfo(path, remote);
    if (rc != 0 || !remote) {
      CIR_LOG("Get GetFileInfo %s error %d\n", path, rc);
      return Failed("Drive file not found", rc);
    }
  }
  if (remote->isFolder()) {
    CIR_LOG("Get GetFileInfo %s error %d\n", path, -21);
    return {"Drive item is a folder"};
  }
  CIR_LOG("Downloading file. %s\n", path);
  auto staged = std::make_unique<Staging>();
  if (StepFailure f = staged->Fetch(id, remote.get(), &run->progress)) {
    if (bListed && !f.bNoSpace) {
      // The file may have changed on the drive since it was listed: then
      // its row is brought up to date and the next cycle downloads what is
      // there now, without waiting for a retry.
      std::unique_ptr<CirApiFile> now = LookRemote(path);
      if (now && !now->isFolder() &&
          (now->getSize() != remote->getSize() ||
           !SameDigest(now->getSha1(), remote->getSha1()))) {
        CIR_LOG("Drive file %s changed since it was listed\n", path);
        (void)UpdateFileInfo(now.get(), "RemoteFiles");
        return {};
      }
    }
    return f;
  }
  pOut->run = run;
  pOut->path = path;
  pOut->staged = std::move(staged);
  pOut->remote = std::move(remote);
  return {};
}

// Places a group's staged downloads. The staged files are flushed to the
// disk together first (nothing is placed before its bytes are there; a
// file whose flush fails is not placed); each is then moved into place
// unless a local file appeared there meanwhile; the folders placed into
// are flushed, so a placement is on the disk before its row says so (a row
// of a file that a power cut lost would later read as a deletion on the
// NAS); then the rows of the placed files go in with one commit.
void PlaceDownloads(std::vector<StagedDownload>* pGroup, bool* pPaused) {
  if (pGroup->empty()) return;
  std::vector<std::string> stagedPaths;
  for (StagedDownload& d : *pGroup) stagedPaths.emplace_back(d.staged->path());
  std::vector<int> flushed;
  FlushFilesTogether(stagedPaths, &flushed);
  const std::string root = g_pLocalFSM->GetRootPath();
  std::set<std::string> folders;
  for (size_t i = 0; i < pGroup->size(); ++i) {
    StagedDownload& d = (*pGroup)[i];
    StepFailure f;
    if (flushed[i] != 0) {
      CIR_LOG("Flush of the download of %s failed %d\n", d.path.c_str(), flushed[i]);
      f = Failed("Download cannot be flushed", flushed[i]);
    } else if (LocalExists(d.path.c_str())) {
      // The local index learns of the new local file shortly; until then
      // the path waits instead of being downloaded again.
      CIR_LOG("File already exists\n");
      f = {kAppeared};
    } else {
      f = d.staged->PlaceAt(d.path.c_str(), false, true);
    }
    if (f) {
      d.run->EndTransfer(BackoffSide::Local, f, pPaused);
      continue;
    }
    d.bPlaced = true;
    CIR_LOG("Copy %s finished\n", d.path.c_str());
    CIR_LOG("Put file Success.\n");
    JournalDownloaded(d.path.c_str(), d.remote->getSize());
    folders.insert(root + ParentOfPath(d.path));
  }
  std::set<std::string> unflushed;
  for (const std::string& folder : folders) {
    const int rc = FlushFolder(folder);
    if (rc != 0) {
      CIR_LOG("Flush of folder %s failed %d, its downloads not recorded\n",
              folder.c_str(), rc);
      unflushed.insert(folder);
    }
  }
  struct timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  std::vector<std::unique_ptr<LocalFile>> placed;
  for (StagedDownload& d : *pGroup) {
    placed.emplace_back();
    if (!d.bPlaced || unflushed.count(root + ParentOfPath(d.path)) != 0) continue;
    placed.back() = LookLocal(d.path.c_str());
  }
  Transaction txn;
  for (size_t i = 0; i < pGroup->size(); ++i) {
    if (!placed[i]) continue;
    (void)InsertSyncPair(placed[i].get(), (*pGroup)[i].remote.get());
    (void)InsertFileInfo(placed[i].get(), "LocalFiles");
  }
  (void)txn.Commit();
  struct timespec t1;
  clock_gettime(CLOCK_MONOTONIC, &t1);
  CIR_LOG("Update download info used %lf sec\n",
          (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9);
}

}  // namespace

// See the rule table in sync_engine.h, rows N3, F7 and D7.
void* DownloadTask(void* pArg) {
  std::vector<std::unique_ptr<TaskRun>> runs = RunsOf(pArg);
  std::vector<StagedDownload> staged;
  bool bPaused = false;
  for (std::unique_ptr<TaskRun>& run : runs) {
    const char* id = run->Val(kNewId);
    const char* path = run->Val(kNewPath);
    // The path came from the drive; it must stay inside the synchronised
    // folder.
    if (!run->Begin(path, StatusManagement::Download, path, {id, path}) ||
        !run->NameUsable(IsSafeRelativePath(path) && IsSafeRelativePath(id)) ||
        !run->RootUsable(BackoffSide::Local, "download")) {
      continue;
    }
    StagedDownload d;
    StepFailure f = DownloadNew(run.get(), id, path, &d);
    if (f || !d.staged) {
      run->EndTransfer(BackoffSide::Local, f, &bPaused);
      continue;
    }
    run->DoneShowing();
    staged.push_back(std::move(d));
  }
  PlaceDownloads(&staged, &bPaused);
  return nullptr;
}

// ---- TransferGroup ----

void TransferGroup::Add(TableList* pRow) {
  const char* size = pRow->iCol > kNewSize ? pRow->ppszColValue[kNewSize] : nullptr;
  const char* path = pRow->iCol > kNewPath ? pRow->ppszColValue[kNewPath] : nullptr;
  if (path == nullptr) return;
  if (size == nullptr || strtoll(size, nullptr, 10) > kGroupFileBytes) {
    TransferExecuter.AddTask(path, fn_, pRow->Copy(), nullptr);
    return;
  }
  vSmall_.push_back(pRow->Copy());
}

void TransferGroup::StartAll() {
  const size_t n = vSmall_.size();
  if (n == 0) return;
  // Spread over the slots: a few files still run side by side.
  size_t per = (n + Executer::kSlots - 1) / Executer::kSlots;
  if (per > kTransferGroup) per = kTransferGroup;
  for (size_t i = 0; i < n; i += per) {
    const size_t end = i + per < n ? i + per : n;
    TableList* head = nullptr;
    std::vector<std::string> names;
    for (size_t k = end; k-- > i;) {
      vSmall_[k]->pNext = head;
      head = vSmall_[k];
      names.emplace_back(head->ppszColValue[kNewPath]);
    }
    TransferExecuter.AddTask(names, fn_, head, nullptr);
  }
  vSmall_.clear();
}

// ---- UpdateTask ----

namespace {

// True when the NAS file holds what was recorded as synchronised: it
// matches the record, or only its identity moved (its status changed, or
// it was copied back in place with its time) and its content still has the
// recorded digest. pszDigest is the file's digest when already made (null:
// made here when needed).
bool LocalAsRecorded(LocalFile* pLocal, const SyncRecord& rec, const char* pszDigest,
                     ProgressStatus* pProgress) {
  if (MatchesSyncRecord(pLocal, rec)) return true;
  if (rec.bFolder || pLocal->isFolder() || rec.strDigest.empty() ||
      pLocal->getTime() != rec.tMtime || pLocal->getSize() != rec.iSize) {
    return false;
  }
  if (pszDigest == nullptr) pszDigest = pLocal->getSha1(pProgress);
  return SameDigest(pszDigest, rec.strDigest.c_str());
}

// The row of an UpdateTask (UpdateColumn): the two sides as the pass saw
// them and the state both last agreed on (S; 0 when it has none).
struct UpdateRow {
  const char* lid;
  const char* rid;
  const char* path;
  int64_t tLocal, tRemote;  // modification times
  int64_t iLocalSize, iRemoteSize;
  int64_t tSynced, iSyncedSize;  // S.MTIME, S.SIZE
};

// True when both items are still as the row describes them.
bool AsInRow(const UpdateRow& w, LocalFile* l, CirApiFile* r) {
  return l->getTime() == w.tLocal && l->getSize() == w.iLocalSize &&
         strcmp(l->getID(), w.lid) == 0 && !l->isFolder() &&
         r->getTime() == w.tRemote && r->getSize() == w.iRemoteSize &&
         strcmp(r->getID(), w.rid) == 0 && !r->isFolder();
}

// An item changed since the pass selected the row: both index rows are
// refreshed, so the next cycle compares what is there now.
void SkipModified(const UpdateRow& w, LocalFile* l, CirApiFile* r) {
  CIR_LOG("File is Modified skip.\n");
  CIR_LOG("Local Size = %lld %lld\n", static_cast<long long>(l->getSize()),
          static_cast<long long>(w.iLocalSize));
  CIR_LOG("Remote Size = %lld %lld\n", static_cast<long long>(r->getSize()),
          static_cast<long long>(w.iRemoteSize));
  CIR_LOG("Local ID = %s %s\n", l->getID(), w.lid);
  CIR_LOG("Remote ID = %s %s\n", r->getID(), w.rid);
  CIR_LOG("RT = %lld %lld\n", static_cast<long long>(r->getTime()),
          static_cast<long long>(w.tRemote));
  CIR_LOG("LT = %lld %lld\n", static_cast<long long>(l->getTime()),
          static_cast<long long>(w.tLocal));
  (void)UpdateFileInfo(l, "LocalFiles");
  (void)UpdateFileInfo(r, "RemoteFiles");
}

// The local file changed since both sides agreed: it goes over the drive's.
void UpdateDrive(TaskRun* run, const UpdateRow& w, LocalFile* local) {
  CIR_LOG("Local is new file.\n");
  // The digest took a while: the drive's copy may have changed meanwhile,
  // and an upload would replace that change.
  std::unique_ptr<CirApiFile> again = LookRemote(w.rid);
  if (!again || !AsInRow(w, local, again.get())) {
    if (again) SkipModified(w, local, again.get());
    return;
  }
  UploadSnapshot sent;
  int rc = g_pRemoteFSM->Put(local->getPhyPath(), w.path, &run->progress, &sent);
  if (rc != 0) {
    CIR_LOG("Copy '%s' error.\n", w.path);
    UploadFailed(run, rc, local->getPhyPath());
    return;
  }
  CIR_LOG("Upload %s Success\n", w.path);
  JournalUploaded(w.path, sent.iSize);
  CIR_LOG("Mtime = %lld\n", static_cast<long long>(sent.tMtime));
  // Recorded as what was sent, which need not be the row's state: the file
  // may have been saved again before the upload opened it.
  if (RecordUpload(local, sent) == -2) {
    run->Fail(BackoffSide::Remote, "Time record cannot be written", -2);
  }
}

// The drive's file changed since both sides agreed: it goes over the local
// one, unless that changed during the download.
StepFailure UpdateLocal(TaskRun* run, const UpdateRow& w, CirApiFile* remote) {
  CIR_LOG("Remote is new file.\n");
  if (StepFailure f = CheckRoom(w.iRemoteSize)) return f;
  Staging staged;
  if (StepFailure f = staged.Fetch(w.rid, remote, &run->progress)) return f;
  // The download took a while: a local change made meanwhile would be
  // overwritten by placing the file.
  std::unique_ptr<LocalFile> now = LookLocal(w.lid);
  if (!now || now->getTime() != w.tLocal || now->getSize() != w.iLocalSize) {
    CIR_LOG("File is Modified skip.\n");
    if (now) (void)UpdateFileInfo(now.get(), "LocalFiles");
    return {};
  }
  if (StepFailure f = staged.PlaceAt(w.path, true)) return f;
  CIR_LOG("Download %s Success\n", w.path);
  JournalDownloaded(w.path, w.iRemoteSize);
  // The placed file is a new one on the NAS (its own inode and change
  // time): the record takes it as it is now, with the drive's digest.
  std::unique_ptr<LocalFile> placed = LookLocal(w.lid);
  Transaction txn;
  if (!placed || InsertSyncPair(placed.get(), remote) != 0) {
    SetTableTimeSize("SyncFiles", w.path, w.tRemote, w.iRemoteSize);
  }
  if (placed) {
    (void)InsertFileInfo(placed.get(), "LocalFiles");
  } else {
    SetTableTimeSize("LocalFiles", w.path, w.tRemote, w.iRemoteSize);
  }
  (void)txn.Commit();
  return {};
}

}  // namespace

// See the rule table in sync_engine.h, rows F2 and F3.
void* UpdateTask(void* pArg) {
  TaskRun run(pArg);
  // S.SIZE may be left off (it counts as 0).
  if (run.row == nullptr || run.row->iCol < kUpdSyncSize) {
    CIR_LOG("Get NULL TableList\n");
    run.bFailed = true;
    return nullptr;
  }
  const UpdateRow w{
      run.Val(kUpdLocalId),    run.Val(kUpdRemoteId),   run.Val(kUpdPath),
      run.Num(kUpdLocalTime),  run.Num(kUpdRemoteTime), run.Num(kUpdLocalSize),
      run.Num(kUpdRemoteSize), run.Num(kUpdSyncTime),   run.Num(kUpdSyncSize)};
  if (!run.Begin(w.path, StatusManagement::Verify, w.path, {w.lid, w.rid, w.path}) ||
      !run.NameUsable(IsSafeRelativePath(w.path) && strcmp(w.lid, w.path) == 0)) {
    return nullptr;
  }
  std::unique_ptr<CirApiFile> remote = LookRemote(w.rid);
  std::unique_ptr<LocalFile> local = LookLocal(w.lid);
  if (!remote || !local) {
    CIR_LOG("Get File Info Error.\n");
    run.Fail(remote ? BackoffSide::Local : BackoffSide::Remote,
             remote ? "Local file unreadable" : "Drive file not found", 0);
    return nullptr;
  }
  if (!AsInRow(w, local.get(), remote.get())) {
    SkipModified(w, local.get(), remote.get());
    return nullptr;
  }
  CIR_LOG("L R S: %lld %lld %lld\n", static_cast<long long>(w.tLocal),
          static_cast<long long>(w.tRemote), static_cast<long long>(w.tSynced));
  CIR_LOG("L R S: %lld %lld %lld\n", static_cast<long long>(w.iLocalSize),
          static_cast<long long>(w.iRemoteSize),
          static_cast<long long>(w.iSyncedSize));

  const char* md5 = remote->getSha1();
  const char* digest = nullptr;
  if (w.iLocalSize == w.iRemoteSize) {
    digest = local->getSha1(&run.progress);
    if (SameDigest(digest, md5)) {
      CIR_LOG("Update %s sha1 is match\n", w.lid);
      RecordSameContent(&run, w.rid, md5, w.tLocal, local.get(), remote.get());
      return nullptr;
    }
  }
  CIR_LOG("Local PhyPath %s\n", local->getPhyPath());
  CIR_LOG("Sha1 is not matched %s %s\n", digest ? digest : "", md5 ? md5 : "");
  run.progress.Reset();
  g_StatusM.AddSyncStatus(&run.slot, run.name.c_str(), StatusManagement::Update,
                          &run.progress);
  run.shown->Set(w.path, StatusManagement::Update);

  // Which side changed since both agreed: besides time and size, the NAS
  // file's identity and the drive's digest tell a change that kept the
  // time. Without a record now (it went meanwhile) the row's S values serve.
  SyncRecord rec;
  if (GetSyncRecord(w.path, &rec) != 0) {
    rec = SyncRecord();
    rec.iSize = w.iSyncedSize;
    rec.tMtime = w.tSynced;
  }
  const bool bLocalSame = LocalAsRecorded(local.get(), rec, digest, &run.progress);
  const bool bRemoteSame = MatchesSyncRecord(remote.get(), rec);
  if (!bLocalSame && bRemoteSame) {
    UpdateDrive(&run, w, local.get());
    return nullptr;
  }
  if (bLocalSame && !bRemoteSame) {
    StepFailure f = UpdateLocal(&run, w, remote.get());
    if (f) CIR_LOG("Copy '%s' error.\n", w.path);
    run.EndTransfer(BackoffSide::Local, f);
    return nullptr;
  }
  CIR_LOG("Confused file %s %s\n", w.lid, w.rid);
  // Both times moved away from the record: a conflict, selected as a change
  // of one side before the other side changed too. Verification settles it
  // (both versions kept) once the path's retry falls due; holding it until
  // the file changes again would keep verification away for good. Any
  // other mix is no conflict a pass takes, and waits for a change.
  run.Fail(BackoffSide::Remote, "Changed on both sides", 0,
           w.tLocal == w.tSynced || w.tRemote == w.tSynced);
  return nullptr;
}

// ---- VerifyTask ----

// See the rule table in sync_engine.h, rows N5, N7, F4, F12 and D6.
void* VerifyTask(void* pArg) {
  TaskRun run(pArg);
  const char* lid = run.Val(kVerLocalId);
  const char* rid = run.Val(kVerRemoteId);
  if (!run.Begin(rid, StatusManagement::Verify, lid, {lid, rid}) ||
      !run.NameUsable(IsSafeRelativePath(lid))) {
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
  if (local->getTime() != run.Num(kVerLocalTime)) {
    CIR_LOG("Local File is Changed %s\n", lid);
    (void)UpdateFileInfo(local.get(), "LocalFiles");
    bChanged = true;
  }
  if (remote->getTime() != run.Num(kVerRemoteTime)) {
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
    // The digests agree: the pair is recorded here, since equal times alone
    // never record a file pair.
    RecordSameContent(&run, lid, md5, local->getTime(), local.get(), remote.get());
    return nullptr;
  }
  // The NAS file may differ from its record only in its identity (its
  // status changed) while it still holds the recorded content: then only
  // the drive changed. The record takes the file's identity, and the next
  // cycle brings the drive's version over it as a plain change.
  SyncRecord rec;
  int64_t ino = 0, ctime = 0;
  if (GetSyncRecord(lid, &rec) == 0 && !MatchesSyncRecord(local.get(), rec) &&
      LocalAsRecorded(local.get(), rec, digest, &run.progress) &&
      local->getIdentity(&ino, &ctime)) {
    CIR_LOG("Local file %s unchanged but for its status\n", lid);
    (void)RunPrepared(
        nullptr, "UPDATE SyncFiles SET LINODE=?1,LCTIME=?2 WHERE PATH=?3;",
        {static_cast<long long>(ino), static_cast<long long>(ctime), lid});
    return nullptr;
  }
  CIR_LOG("Rename file %s\n", local->getPhyPath());
  std::string aside;
  int rc = RenameFile(local->getPhyPath(), &aside);
  if (rc != 0) {
    CIR_LOG("Rename file error %s\n", local->getPhyPath());
    run.Fail(BackoffSide::Local, "Conflict copy cannot be made", rc);
    return nullptr;
  }
  JournalKeptBoth(lid, aside.c_str());
  // The local file moved aside: its row goes now, so the next cycle
  // downloads the drive's version at once instead of verifying the old row
  // again until the change watcher reports the rename (the renamed copy
  // comes in through the watcher and is uploaded then).
  if (!LookLocal(lid)) {
    (void)DeleteRow("LocalFiles", lid);
  }
  return nullptr;
}
