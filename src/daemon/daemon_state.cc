// daemon_state.cc - the daemon's shared state (see daemon_state.h).
#include "daemon_state.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "cirrad_log.h"
#include "pause_file.h"

WakeFlag g_bReSync{false};
std::atomic<bool> g_bReIndex{false};
WakeFlag bLocalIndexed{false};
WakeFlag bRemoteIndexed{false};

LocalFSM* g_pLocalFSM = nullptr;
CirApiFSM* g_pRemoteFSM = nullptr;

Executer TransferExecuter;
Executer g_Executer;

int64_t g_iFileSizeLimit = 0;

namespace {

std::mutex g_pauseMutex;
// Guarded by g_pauseMutex.
std::string g_strPauseFile;
// No clock reading equals -1, so the first call with a path set reads the file.
int64_t g_tPauseRead = -1;  // when the file was last read
bool g_bPauseHolds = false;
int64_t g_tPauseUntil = 0;

}  // namespace

void SetPauseFilePath(const std::string& strPath) {
  std::lock_guard<std::mutex> lock(g_pauseMutex);
  g_strPauseFile = strPath;
  // Without this, a call in the same second as the last reading would answer from the old file's
  // result.
  g_tPauseRead = -1;
  g_bPauseHolds = false;
}

bool SyncPaused(int64_t* ptUntil) {
  std::lock_guard<std::mutex> lock(g_pauseMutex);
  const int64_t tNow = static_cast<int64_t>(time(nullptr));
  // Tests for a different second, not a later one: calls at 100, 100 and 101 read twice, and a
  // clock set back to 90 reads again at once instead of keeping the old answer until 101 has
  // passed.
  if (!g_strPauseFile.empty() && tNow != g_tPauseRead) {
    g_tPauseRead = tNow;
    int64_t tUntil = 0;
    const bool bFile = Read_Pause_File(g_strPauseFile, &tUntil) == 0;
    const bool bHolds = bFile && Pause_Holds(tUntil, tNow);
    // A file that could not be read counts as no pause but stays in place; only one that was read
    // and no longer holds is removed. If removal fails, the next reading tries again.
    if (bFile && !bHolds && unlink(g_strPauseFile.c_str()) != 0 && errno != ENOENT) {
      CIR_LOG("Ended pause not removed: %s\n", strerror(errno));
    }
    g_bPauseHolds = bHolds;
    g_tPauseUntil = bHolds ? tUntil : 0;
  }
  if (ptUntil != nullptr) *ptUntil = g_tPauseUntil;
  return g_bPauseHolds;
}
