// path_backoff.cc - the held-back paths: one entry per path and side with
// the number of failures, the retry time, the reason and the path's rows as
// they were at the failure (its "signature"). A signature that differs from
// the current rows means the user or the other side changed the path: the
// entry is dropped and the path goes again at once.
//
// Threads: g_tBackoffMutex guards g_mapEntries and g_iVersion. Signatures
// are read (SendQuery, file-table lock) before the mutex is taken; the
// board is used by the control thread only, without the mutex.
#include "path_backoff.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "change_record.h"
#include "cirrad_api.h"
#include "cirrad_log.h"
#include "cirrad_thread.h"
#include "filetable.h"
#include "status_board.h"

namespace {

struct Entry {
  int iFailures = 0;
  int64_t tDueMs = 0;  // monotonic; meaningless when bWaitChange
  bool bWaitChange = false;
  bool bAnnounced = false;  // TakeDueRetries reported it
  std::string reason;
  std::string words;  // the reason without the result
  int iResult = 0;
  std::string signature;
};

using Key = std::pair<std::string, int>;

pthread_mutex_t g_tBackoffMutex = PTHREAD_MUTEX_INITIALIZER;
// Guarded by g_tBackoffMutex.
std::map<Key, Entry> g_mapEntries;
uint64_t g_iVersion = 0;  // bumped on every change of the entries
std::mt19937 g_rng(static_cast<unsigned>(time(nullptr)) ^
                   static_cast<unsigned>(getpid()));

// Control thread only.
int g_iRowSlot[2] = {-1, -1};
uint64_t g_iShownVersion = ~0ULL;

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The path's rows in LocalFiles and RemoteFiles as one text; "-" for a
// missing row. Takes the file-table lock (through SendQuery).
std::string Signature(const char* pszPath) {
  TableList* pRaw = nullptr;
  int rc = SendQuery(
      &pRaw,
      "SELECT (SELECT MTIME||'/'||SIZE||'/'||ISFOLDER FROM LocalFiles WHERE "
      "PATH='%q'),(SELECT MTIME||'/'||SIZE||'/'||ISFOLDER FROM RemoteFiles "
      "WHERE PATH='%q');",
      pszPath, pszPath);
  std::string sig;
  if (rc == 0 && pRaw != nullptr) {
    for (int i = 0; i < pRaw->iCol && i < 2; ++i) {
      const char* v = pRaw->ppszColValue[i];
      sig += v ? v : "-";
      sig += '|';
    }
  } else {
    // Unreadable rows: a signature that never matches a real one keeps the
    // path held until the next failure or success, not released at once.
    sig = "?";
  }
  delete pRaw;
  return sig;
}

// Delay before retry number n (n >= 1), with jitter. REQUIRES: mutex held.
int64_t DelayMs(int iFailures) {
  int64_t d = kBackoffFirstMs;
  for (int i = 1; i < iFailures && d < kBackoffMaxMs; ++i) d *= 2;
  if (d > kBackoffMaxMs) d = kBackoffMaxMs;
  std::uniform_int_distribution<int64_t> jitter(-d / 10, d / 10);
  d += jitter(g_rng);
  return d > kBackoffMaxMs ? kBackoffMaxMs : d;
}

void Record(const char* pszPath, BackoffSide side, const char* pszReason,
            int iResult, bool bWaitChange) {
  if (pszPath == nullptr) return;
  // The cycles look at the paths changed since the last one: this path
  // must be among them again once its retry falls due (a hold that waits
  // for a change ends with a change, which is recorded anyway).
  if (!bWaitChange) (void)RecordChangedPath(pszPath);
  const std::string sig = Signature(pszPath);
  std::string reason = pszReason ? pszReason : "Failed";
  if (iResult != 0) reason += " (error " + std::to_string(iResult) + ")";
  Lock guard(&g_tBackoffMutex);
  Entry& e = g_mapEntries[Key(pszPath, static_cast<int>(side))];
  if (e.signature != sig) e.iFailures = 0;
  e.iFailures++;
  e.signature = sig;
  e.reason = reason;
  e.words = pszReason ? pszReason : "Failed";
  e.iResult = iResult;
  e.bWaitChange = bWaitChange;
  e.bAnnounced = false;
  // A retry never falls due while the service still asks for a pause: it
  // would only be refused again without a request.
  int64_t iDelay = bWaitChange ? 0 : DelayMs(e.iFailures);
  if (!bWaitChange && iDelay < Service_Pause_Left_Ms()) {
    iDelay = Service_Pause_Left_Ms();
  }
  e.tDueMs = NowMs() + iDelay;
  ++g_iVersion;
  if (bWaitChange) {
    CIR_LOG("Held back %s: %s, waits for a change\n", pszPath, reason.c_str());
  } else {
    CIR_LOG("Held back %s: %s, failure %d, retry in %lld ms\n", pszPath,
            reason.c_str(), e.iFailures, static_cast<long long>(e.tDueMs - NowMs()));
  }
}

// Currently held: waits for a change, or its retry lies ahead.
bool Holds(const Entry& e, int64_t now) { return e.bWaitChange || e.tDueMs > now; }

std::string RowText(const Entry& e, int64_t now) {
  std::string text = "Held back: " + e.reason + ".";
  if (e.bWaitChange) {
    text += " Waits for a change of the file.";
    return text;
  }
  time_t when = time(nullptr) + static_cast<time_t>((e.tDueMs - now + 999) / 1000);
  struct tm tmWhen;
  char buf[32] = "";
  if (localtime_r(&when, &tmWhen) != nullptr) {
    strftime(buf, sizeof(buf), "%H:%M:%S", &tmWhen);
  }
  text += std::string(" Next try at ") + buf + ".";
  return text;
}

}  // namespace

bool IsUserFailure(int iResult) {
  switch (iResult) {
    case -403:
    case -400:
    case -422:
    case -413:
    case -27:
    case -36:
      return true;
    default:
      return false;
  }
}

void PathFailed(const char* pszPath, BackoffSide side, const char* pszReason,
                int iResult) {
  Record(pszPath, side, pszReason, iResult, IsUserFailure(iResult));
}

void PathWaitsForChange(const char* pszPath, BackoffSide side,
                        const char* pszReason) {
  Record(pszPath, side, pszReason, 0, true);
}

void PathSucceeded(const char* pszPath, BackoffSide side) {
  if (pszPath == nullptr) return;
  Lock guard(&g_tBackoffMutex);
  if (g_mapEntries.erase(Key(pszPath, static_cast<int>(side))) != 0) {
    ++g_iVersion;
  }
}

bool PathHeldBack(const char* pszPath) {
  if (pszPath == nullptr) return false;
  std::vector<std::string> sigs;
  {
    Lock guard(&g_tBackoffMutex);
    if (g_mapEntries.empty()) return false;
    const int64_t now = NowMs();
    bool bAny = false;
    bool bHeld = false;
    for (int side = 0; side < 2; ++side) {
      auto it = g_mapEntries.find(Key(pszPath, side));
      if (it == g_mapEntries.end()) continue;
      bAny = true;
      bHeld = bHeld || Holds(it->second, now);
    }
    if (!bAny || !bHeld) return false;
  }
  // Held: unless the path changed since the failure.
  const std::string sig = Signature(pszPath);
  Lock guard(&g_tBackoffMutex);
  const int64_t now = NowMs();
  bool bHeld = false;
  for (int side = 0; side < 2; ++side) {
    auto it = g_mapEntries.find(Key(pszPath, side));
    if (it == g_mapEntries.end()) continue;
    if (it->second.signature != sig) {
      CIR_LOG("Path %s changed, held back no longer\n", pszPath);
      g_mapEntries.erase(it);
      ++g_iVersion;
      continue;
    }
    bHeld = bHeld || Holds(it->second, now);
  }
  return bHeld;
}

int64_t MsUntilNextRetry() {
  Lock guard(&g_tBackoffMutex);
  const int64_t now = NowMs();
  int64_t best = -1;
  for (const auto& kv : g_mapEntries) {
    const Entry& e = kv.second;
    if (e.bWaitChange || e.bAnnounced) continue;
    int64_t left = e.tDueMs > now ? e.tDueMs - now : 0;
    if (best < 0 || left < best) best = left;
  }
  return best;
}

bool TakeDueRetries() {
  Lock guard(&g_tBackoffMutex);
  const int64_t now = NowMs();
  bool bDue = false;
  for (auto& kv : g_mapEntries) {
    Entry& e = kv.second;
    if (e.bWaitChange || e.bAnnounced || e.tDueMs > now) continue;
    e.bAnnounced = true;
    bDue = true;
  }
  if (bDue) ++g_iVersion;
  return bDue;
}

int HeldPathCount() {
  Lock guard(&g_tBackoffMutex);
  const int64_t now = NowMs();
  std::string last;
  int n = 0;
  for (const auto& kv : g_mapEntries) {
    if (!Holds(kv.second, now) || kv.first.first == last) continue;
    last = kv.first.first;
    ++n;
  }
  return n;
}

std::vector<HeldPathInfo> HeldPathsNow(size_t iMax, int* piTotal) {
  std::vector<HeldPathInfo> out;
  Lock guard(&g_tBackoffMutex);
  const int64_t now = NowMs();
  int n = 0;
  for (const auto& kv : g_mapEntries) {
    const Entry& e = kv.second;
    if (!Holds(e, now)) continue;
    ++n;
    if (out.size() >= iMax) continue;
    HeldPathInfo info;
    info.path = kv.first.first;
    info.side = static_cast<BackoffSide>(kv.first.second);
    info.words = e.words;
    info.iResult = e.iResult;
    info.bWaitChange = e.bWaitChange;
    info.tRetry = e.bWaitChange ? 0
                                : static_cast<int64_t>(time(nullptr)) +
                                      (e.tDueMs - now + 999) / 1000;
    out.push_back(std::move(info));
  }
  if (piTotal != nullptr) *piTotal = n;
  return out;
}

int HeldPathCountWithResult(BackoffSide side, int iResult) {
  Lock guard(&g_tBackoffMutex);
  const int64_t now = NowMs();
  int n = 0;
  for (const auto& kv : g_mapEntries) {
    if (kv.first.second == static_cast<int>(side) && Holds(kv.second, now) &&
        kv.second.iResult == iResult) {
      ++n;
    }
  }
  return n;
}

int ReleaseHeldPaths() {
  Lock guard(&g_tBackoffMutex);
  const int64_t now = NowMs();
  int n = 0;
  for (auto& kv : g_mapEntries) {
    Entry& e = kv.second;
    if (!Holds(e, now)) continue;
    e.bWaitChange = false;
    e.bAnnounced = false;
    e.tDueMs = now;
    e.iFailures = 0;
    ++n;
  }
  if (n > 0) {
    ++g_iVersion;
    CIR_LOG("Held paths released by the user: %d\n", n);
  }
  return n;
}

int EnsureHeldPathsTable() {
  return SendQuery(nullptr,
                   "CREATE TEMP TABLE IF NOT EXISTS HeldPaths(PATH TEXT "
                   "PRIMARY KEY NOT NULL);");
}

int RefreshHeldPaths() {
  std::vector<std::string> paths;
  {
    Lock guard(&g_tBackoffMutex);
    const int64_t now = NowMs();
    for (auto it = g_mapEntries.begin(); it != g_mapEntries.end();) {
      // A retry that fell due long ago without its task coming back: the
      // path no longer needs it.
      if (!it->second.bWaitChange && it->second.bAnnounced &&
          now - it->second.tDueMs > 2 * kBackoffMaxMs) {
        it = g_mapEntries.erase(it);
        ++g_iVersion;
        continue;
      }
      if (paths.empty() || paths.back() != it->first.first) {
        paths.push_back(it->first.first);
      }
      ++it;
    }
  }
  std::vector<std::string> held;
  for (const std::string& path : paths) {
    if (PathHeldBack(path.c_str())) held.push_back(path);
  }
  int rc = EnsureHeldPathsTable();
  if (rc != 0) return rc;
  // One unit when it can be had; otherwise statement by statement.
  Transaction txn;
  rc = SendQuery(nullptr, "DELETE FROM HeldPaths;");
  for (size_t i = 0; rc == 0 && i < held.size(); ++i) {
    rc = SendQuery(nullptr, "INSERT OR IGNORE INTO HeldPaths(PATH) VALUES('%q');",
                   held[i].c_str());
  }
  if (rc != 0) return rc;
  return txn.Commit() != 0 ? -1 : 0;
}

void ShowHeldPaths() {
  std::vector<std::pair<std::string, std::string>> rows;
  int iHeld = 0;
  {
    Lock guard(&g_tBackoffMutex);
    if (g_iVersion == g_iShownVersion) return;
    g_iShownVersion = g_iVersion;
    const int64_t now = NowMs();
    std::string last;
    for (const auto& kv : g_mapEntries) {
      if (!Holds(kv.second, now) || kv.first.first == last) continue;
      last = kv.first.first;
      ++iHeld;
      if (rows.size() < 2) rows.emplace_back(last, RowText(kv.second, now));
    }
  }
  if (iHeld > 2 && rows.size() == 2) {
    rows[1].second += " " + std::to_string(iHeld - 2) + " more paths are held back.";
  }
  for (size_t i = 0; i < 2; ++i) {
    if (i < rows.size()) {
      g_StatusM.AddErrorStatus(&g_iRowSlot[i],
                               GetDisplayFileName(rows[i].first.c_str()).c_str(),
                               rows[i].second.c_str());
    } else if (g_iRowSlot[i] >= 0) {
      g_StatusM.Remove(&g_iRowSlot[i]);
    }
  }
}

void ResetBackoff() {
  {
    Lock guard(&g_tBackoffMutex);
    g_mapEntries.clear();
    ++g_iVersion;
  }
  for (int& slot : g_iRowSlot) {
    if (slot >= 0) g_StatusM.Remove(&slot);
  }
  g_iShownVersion = ~0ULL;
}
