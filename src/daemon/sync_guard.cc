// sync_guard.cc - see sync_guard.h.
#include "sync_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "cir_api.h"
#include "cirrad_log.h"
#include "cirrad_setting.h"
#include "cirrad_thread.h"
#include "daemon_index.h"
#include "filetable.h"
#include "left_out.h"
#include "localfsm.h"
#include "status_board.h"

namespace {

const char kLocal[] = "LocalFiles";
const char kRemote[] = "RemoteFiles";
const char kSync[] = "SyncFiles";

// Control thread only.
std::string g_strConfirmDir;

// Runs fn's statements as one transaction under the file-table lock:
// committed when fn returns 0, undone otherwise. fn's result, or the
// failure of opening or committing the transaction.
int InOneTransaction(const std::function<int()>& fn) {
  Transaction txn;
  if (txn.BeginResult() != 0) return txn.BeginResult();
  const int rc = fn();
  if (rc != 0) return rc;
  return txn.Commit();
}

// ---- folder identity ----

struct FolderId {
  uint64_t fsid = 0;  // file system id; 0 when the file system gives none
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t btSec = 0;  // birth time; 0 when unknown
  uint32_t btNsec = 0;
};

bool ReadFolderId(const char* pszPath, FolderId* pId) {
  if (pszPath == nullptr || pszPath[0] == '\0') return false;
  FolderId id;
  struct statx stx;
  if (statx(AT_FDCWD, pszPath, AT_STATX_SYNC_AS_STAT,
            STATX_TYPE | STATX_INO | STATX_BTIME, &stx) == 0) {
    if (!S_ISDIR(stx.stx_mode)) return false;
    id.dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    id.ino = stx.stx_ino;
    if ((stx.stx_mask & STATX_BTIME) != 0) {
      id.btSec = stx.stx_btime.tv_sec;
      id.btNsec = stx.stx_btime.tv_nsec;
    }
  } else {
    // Kernels (or emulators) without statx: no birth time.
    struct stat st;
    if (stat(pszPath, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
  }
  // The device number of a file system can change between mounts (a disk
  // plugged in elsewhere, a volume manager); its id, where it has one,
  // usually does not.
  struct statfs sfs;
  if (statfs(pszPath, &sfs) == 0) {
    uint32_t a = static_cast<uint32_t>(sfs.f_fsid.__val[0]);
    uint32_t b = static_cast<uint32_t>(sfs.f_fsid.__val[1]);
    id.fsid = (static_cast<uint64_t>(a) << 32) | b;
  }
  *pId = id;
  return true;
}

std::string FolderIdText(const FolderId& id) {
  char buf[128];
  snprintf(buf, sizeof(buf),
           "%" PRIx64 ":%" PRIx64 ":%" PRIu64 ":%" PRId64 ".%09" PRIu32, id.fsid,
           id.dev, id.ino, id.btSec, id.btNsec);
  return buf;
}

bool ParseFolderId(const std::string& text, FolderId* pId) {
  FolderId id;
  int n = sscanf(text.c_str(),
                 "%" SCNx64 ":%" SCNx64 ":%" SCNu64 ":%" SCNd64 ".%" SCNu32,
                 &id.fsid, &id.dev, &id.ino, &id.btSec, &id.btNsec);
  if (n != 5) return false;
  *pId = id;
  return true;
}

// ---- folder guard state ----

pthread_mutex_t g_tRootMutex = PTHREAD_MUTEX_INITIALIZER;
// Guarded by g_tRootMutex.
std::string g_strRoot;      // the folder the identity belongs to
std::string g_strRootId;    // its recorded identity; empty: not loaded
bool g_bRootUsable = true;  // the last check found it in place

// Control thread only.
int g_iRootState = 0;  // the last CheckSyncRoot answer
int g_iRootSlot = -1;
// The folder was missing or replaced and the walk of the returned folder
// has not been taken into account yet.
bool g_bRootReturned = false;

const char kMissingRootText[] =
    "Local Sync Folder Does not Exist. <abbr title=\"Please move back sync "
    "folder or relogin.\"><b>(?)</b></abbr>";

// What CheckSyncRoot answers for the folder at pszRoot with the identity
// current (empty: none there) against the recorded one (empty: none yet).
int RootState(const char* pszRoot, const std::string& recorded,
              const std::string& current) {
  if (current.empty()) return -2;
  if (!recorded.empty() && !SameFolderIdentity(recorded, current)) return -116;
  return LocalPathReadable(pszRoot) ? 0 : -13;
}

// The recorded identity of pszRoot from Parameters, recording the folder
// now there when none is. Empty when it cannot be had.
std::string LoadRootIdentity(const char* pszRoot, const std::string& current) {
  std::string stored;
  int rc = GetParameter(kParamRootId, &stored);
  if (rc == 0 && !stored.empty()) return stored;
  if (rc < 0 || current.empty()) return "";
  if (SetParameter(kParamRootId, current.c_str()) != 0) return "";
  CIR_LOG("Sync folder %s recorded as %s\n", pszRoot, current.c_str());
  return current;
}

// "an empty folder" or "a folder with N entries" for the board.
std::string DescribeFolder(const char* pszPath) {
  DIR* d = opendir(pszPath);
  if (d == nullptr) return "a folder that cannot be read";
  long n = 0;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++n;
  }
  closedir(d);
  if (n == 0) return "an empty folder";
  return "a folder with " + std::to_string(n) + (n == 1 ? " entry" : " entries");
}

// How to confirm, for the board. Only an explicit confirmation releases a
// hold: saving the settings does not.
std::string ConfirmHint() {
  const char* pszUser = getenv("USER");
  return std::string("run: cirradctl confirm ") +
         (pszUser != nullptr ? pszUser : "USER");
}

void ShowRootRow(int iState, const char* pszRoot) {
  if (iState == -13) {
    const char* pszUser = getenv("USER");
    const std::string text =
        std::string("The synchronised folder ") + pszRoot +
        " cannot be read (no permission): nothing is synchronised and nothing "
        "is deleted until the user " +
        (pszUser != nullptr ? pszUser : "") + " may read it again.";
    g_StatusM.AddErrorStatus(&g_iRootSlot, GetDisplayFileName("/").c_str(),
                             text.c_str());
    return;
  }
  if (iState == -2) {
    g_StatusM.Add(&g_iRootSlot, StatusManagement::Mid,
                  "<td style=\"width:15px\"><abbr title=\"%s\"><b>%s</b></abbr>"
                  "</td><td style=\"width:175px \"><pre>%s</pre></td>",
                  "ERROR", "\u2716", kMissingRootText);
    return;
  }
  const std::string text =
      "Found " + DescribeFolder(pszRoot) + " at " + pszRoot +
      " that is not the synchronised folder: nothing is synchronised. Put "
      "the synchronised folder back, or, to synchronise this folder instead, " +
      ConfirmHint() + ".";
  g_StatusM.AddErrorStatus(&g_iRootSlot, GetDisplayFileName("/").c_str(),
                           text.c_str());
}

// Adopts the folder now at pszRoot when it is the one held back: records
// it, starts over as a first synchronisation and walks it anew.
void AdoptHeldRoot(const char* pszRoot) {
  std::string held;
  if (GetParameter(kParamRootHold, &held) != 0 || held.empty()) return;
  const std::string current = FolderIdentity(pszRoot);
  if (current.empty() || !SameFolderIdentity(held, current)) {
    CIR_LOG("Confirmation: the folder held back is no longer at %s\n", pszRoot);
    return;
  }
  const int rc = InOneTransaction([&current] {
    int r = SendQuery(nullptr, "DELETE FROM %s;", kSync);
    if (r == 0) r = SetParameter(kParamRootId, current.c_str());
    if (r == 0) r = SetParameter(kParamRootHold, nullptr);
    return r;
  });
  if (rc != 0) {
    CIR_LOG("Cannot adopt the folder at %s\n", pszRoot);
    return;
  }
  {
    Lock guard(&g_tRootMutex);
    g_strRoot = pszRoot;
    g_strRootId = current;
  }
  CIR_LOG(
      "Sync folder %s adopted (%s): synchronising it as a first "
      "synchronisation\n",
      pszRoot, current.c_str());
  g_iRootState = 0;
  g_bRootReturned = false;
  RequestLocalReindex();
}

// Allows the deletions held back by the big-deletion guard, when no more
// than iMost (negative: any number) are held.
bool ConfirmHeldDeletions(int64_t iMost) {
  std::string held;
  if (GetParameter(kParamDeleteHold, &held) != 0 || held.empty()) return false;
  if (iMost >= 0 && strtoll(held.c_str(), nullptr, 10) > iMost) {
    CIR_LOG("Confirmation of %lld deletions dropped: %s are held back\n",
            static_cast<long long>(iMost), held.c_str());
    return false;
  }
  if (SetParameter(kParamDeleteConfirmed, held.c_str()) != 0 ||
      SetParameter(kParamDeleteHold, nullptr) != 0) {
    return false;
  }
  CIR_LOG("Confirmation: up to %s deletions allowed\n", held.c_str());
  return true;
}

void TakeConfirmation(const char* pszRoot) {
  std::string what;
  if (g_strConfirmDir.empty() || !TakeConfirmFile(g_strConfirmDir.c_str(), &what)) {
    return;
  }
  const bool bAll = what == kConfirmAll;
  const int64_t iDeletions = ParseDeleteConfirmation(what);
  if (!bAll && iDeletions < 0) {
    CIR_LOG("Confirmation dropped: it confirms nothing this daemon knows\n");
    return;
  }
  std::string rootHold;
  const bool bRoot =
      bAll && GetParameter(kParamRootHold, &rootHold) == 0 && !rootHold.empty();
  if (bRoot) AdoptHeldRoot(pszRoot);
  const bool bDelete = ConfirmHeldDeletions(bAll ? -1 : iDeletions);
  if (!bRoot && !bDelete)
    CIR_LOG("Confirmation taken: nothing it confirms was held back\n");
}

// ---- big deletions ----

int g_iDeleteSlot = -1;  // control thread only

int64_t ParamNumber(const char* pszKey) {
  std::string v;
  if (GetParameter(pszKey, &v) != 0 || v.empty()) return 0;
  return strtoll(v.c_str(), nullptr, 10);
}

// ---- account ----

int g_iAccountSlot = -1;  // control thread only

}  // namespace

void SetConfirmDir(const std::string& dir) { g_strConfirmDir = dir; }

bool ConfirmationWaiting() {
  return !g_strConfirmDir.empty() && ConfirmFileWaiting(g_strConfirmDir.c_str());
}

bool SyncRootStateChanged(const char* pszRoot) {
  if (pszRoot == nullptr) return false;
  const std::string current = FolderIdentity(pszRoot);
  std::string recorded;
  {
    Lock guard(&g_tRootMutex);
    if (g_strRoot != pszRoot || g_strRootId.empty()) return false;
    recorded = g_strRootId;
  }
  return RootState(pszRoot, recorded, current) != g_iRootState;
}

std::string FolderIdentity(const char* pszPath) {
  FolderId id;
  if (!ReadFolderId(pszPath, &id)) return "";
  return FolderIdText(id);
}

bool SameFolderIdentity(const std::string& a, const std::string& b) {
  FolderId x, y;
  if (!ParseFolderId(a, &x) || !ParseFolderId(b, &y)) return false;
  if (x.ino != y.ino) return false;
  if (x.fsid != 0 && y.fsid != 0) {
    if (x.fsid != y.fsid) return false;
  } else if (x.dev != y.dev) {
    return false;
  }
  // A folder removed and made again often gets the same inode back; its
  // birth time tells them apart.
  if ((x.btSec != 0 || x.btNsec != 0) && (y.btSec != 0 || y.btNsec != 0)) {
    return x.btSec == y.btSec && x.btNsec == y.btNsec;
  }
  return true;
}

int CheckSyncRoot(const char* pszRoot) {
  if (pszRoot == nullptr || pszRoot[0] == '\0') return -22;
  const std::string current = FolderIdentity(pszRoot);
  std::string recorded;
  {
    Lock guard(&g_tRootMutex);
    if (g_strRoot == pszRoot) recorded = g_strRootId;
  }
  if (recorded.empty() && !current.empty()) {
    recorded = LoadRootIdentity(pszRoot, current);
    Lock guard(&g_tRootMutex);
    g_strRoot = pszRoot;
    g_strRootId = recorded;
  }
  const int rc = RootState(pszRoot, recorded, current);
  Lock guard(&g_tRootMutex);
  g_bRootUsable = rc == 0;
  return rc;
}

void ResetSyncRootGuard() {
  g_bRootReturned = false;
  g_iRootState = 0;
  Lock guard(&g_tRootMutex);
  g_strRoot.clear();
  g_strRootId.clear();
  g_bRootUsable = true;
}

bool SyncRootUsable() {
  std::string root, recorded;
  {
    Lock guard(&g_tRootMutex);
    if (!g_bRootUsable) return false;
    if (g_strRootId.empty()) return true;
    root = g_strRoot;
    recorded = g_strRootId;
  }
  const std::string current = FolderIdentity(root.c_str());
  return !current.empty() && SameFolderIdentity(recorded, current);
}

int GuardSyncRoot(const char* pszRoot) {
  TakeConfirmation(pszRoot);
  const int state = CheckSyncRoot(pszRoot);
  if (state != g_iRootState) {
    // The local index no longer describes what is at the path: walk it
    // again (a walk of a missing folder waits until it is back).
    CIR_LOG("Sync folder %s %s\n", pszRoot ? pszRoot : "",
            state == 0      ? "is back"
            : state == -116 ? "was replaced by another folder"
            : state == -13  ? "cannot be read"
                            : "is missing");
    RequestLocalReindex();
    g_iRootState = state;
  }
  if (state != 0) {
    // Nothing is compared while the folder is away or another one is in
    // its place: its index would read as "everything deleted", or the
    // drive would be poured into a folder nobody chose.
    if (state == -116) {
      const std::string current = FolderIdentity(pszRoot);
      std::string held;
      if (GetParameter(kParamRootHold, &held) >= 0 && held != current) {
        (void)SetParameter(kParamRootHold, current.c_str());
        CIR_LOG("Holding back another folder at %s (%s)\n", pszRoot,
                current.c_str());
      }
    }
    g_bRootReturned = true;
    ShowRootRow(state, pszRoot);
    return -2;
  }
  if (g_iRootSlot >= 0) g_StatusM.Remove(&g_iRootSlot);
  if (g_bRootReturned && bLocalIndexed) {
    // What the folder lacks after it came back (a folder restored from an
    // old copy) was lost with the folder, not deleted by the user: it is
    // forgotten as synchronised, so the drive's copies come back instead of
    // being deleted.
    // Until that is done no pass may run: each would take what the folder
    // lacks for deleted by the user.
    CIR_LOG("Sync folder back, forgetting synchronised rows it lacks\n");
    const int rc = SendQuery(nullptr,
                             "DELETE FROM %s WHERE NOT EXISTS(SELECT 1 FROM %s "
                             "L WHERE L.PATH=%s.PATH) AND NOT %s;",
                             kSync, kLocal, kSync,
                             LeftOutAtOrAboveSql("SyncFiles.PATH").c_str());
    if (rc != 0) {
      CIR_LOG(
          "Synchronised rows of the returned folder not checked: nothing "
          "runs this cycle\n");
      return -2;
    }
    g_bRootReturned = false;
    if (SetParameter(kParamRootHold, nullptr) != 0) {
      CIR_LOG("Held folder identity not cleared\n");
    }
  }
  return 0;
}

bool DeletionsAllowed(int onDrive, int onNas) {
  if (onDrive < 0 || onNas < 0) return false;
  // Below the least number that can be big, the share needs no count (a
  // count reads every record).
  const int synced = onDrive < kBigDeleteMin && onNas < kBigDeleteMin
                         ? 0
                         : GetResultNumber("FROM %s WHERE ISFOLDER=0;", kSync);
  if (synced < 0) return false;
  auto big = [synced](int n) {
    return n >= kBigDeleteMin && static_cast<int64_t>(n) * 2 > synced;
  };
  const int most = onDrive > onNas ? onDrive : onNas;
  if (!big(onDrive) && !big(onNas)) {
    if (g_iDeleteSlot >= 0) g_StatusM.Remove(&g_iDeleteSlot);
    if (ParamNumber(kParamDeleteHold) != 0 ||
        ParamNumber(kParamDeleteConfirmed) != 0) {
      (void)SetParameter(kParamDeleteHold, nullptr);
      (void)SetParameter(kParamDeleteConfirmed, nullptr);
    }
    return true;
  }
  if (most <= ParamNumber(kParamDeleteConfirmed)) {
    if (g_iDeleteSlot >= 0) g_StatusM.Remove(&g_iDeleteSlot);
    return true;
  }
  if (ParamNumber(kParamDeleteHold) != most) {
    CIR_LOG(
        "Deletions held back: %d files would be deleted on the drive and "
        "%d on the NAS, of %d synchronised files\n",
        onDrive, onNas, synced);
    (void)SetParameter(kParamDeleteHold, std::to_string(most).c_str());
  }
  const bool bDrive = big(onDrive) && (!big(onNas) || onDrive >= onNas);
  const int shown = bDrive ? onDrive : onNas;
  const std::string text =
      kDeletionsPausedText + std::to_string(shown) + " of " +
      std::to_string(synced) + " synchronised files would be deleted " +
      (bDrive ? "on the drive" : "on the NAS") +
      ", more than half of them. Nothing is deleted until you confirm: press "
      "\"Delete " +
      std::to_string(shown) + " files " +
      (bDrive ? "on the cloud drive" : "on the NAS") + "\" on the page, or " +
      ConfirmHint() + ". Everything else goes on.";
  g_StatusM.AddErrorStatus(&g_iDeleteSlot, GetDisplayFileName("/").c_str(),
                           text.c_str());
  return false;
}

int SettleAccount(const std::string& strAccountId) {
  if (strAccountId.empty()) return 0;
  std::string stored;
  int rc = GetParameter(kParamAccountId, &stored);
  if (rc < 0) return rc;
  if (stored == strAccountId) return 0;
  if (stored.empty()) {
    CIR_LOG("Drive account %s recorded\n", strAccountId.c_str());
    return SetParameter(kParamAccountId, strAccountId.c_str());
  }
  // One unit: the tables never describe one account under the other's
  // name.
  rc = InOneTransaction([&strAccountId] {
    int r = SendQuery(nullptr, "DELETE FROM %s;", kSync);
    if (r == 0) r = SendQuery(nullptr, "DELETE FROM %s;", kRemote);
    if (r == 0) r = SetParameter(kParamDeleteHold, nullptr);
    if (r == 0) r = SetParameter(kParamDeleteConfirmed, nullptr);
    if (r == 0) r = SetParameter(kParamAccountId, strAccountId.c_str());
    return r;
  });
  if (rc != 0) {
    CIR_LOG("Cannot start over for drive account %s\n", strAccountId.c_str());
    return rc;
  }
  // The time map holds the old drive's times for paths the new one may
  // also have.
  if (CirApiFSM::ClearRemoteModifyTimes() != 0) {
    CIR_LOG("Time map not fully cleared\n");
  }
  CIR_LOG(
      "Drive account changed from %s to %s: starting over as a first "
      "synchronisation (both sides merged, nothing deleted)\n",
      stored.c_str(), strAccountId.c_str());
  g_StatusM.Add(&g_iAccountSlot, StatusManagement::Mid,
                "<td style=\"width:15px\"><abbr title=\"%s\"><b>%s</b></abbr>"
                "</td><td style=\"width:175px \"><pre>%s</pre></td>",
                "INFO", "\u2139",
                "Logged in to another drive account: synchronising as for the "
                "first time (both sides merged, nothing deleted).");
  return 1;
}

void EndAccountNotice() {
  if (g_iAccountSlot >= 0) g_StatusM.Remove(&g_iAccountSlot);
}
