// status_query.cc - the query socket's server and its answers.
//
// Threads: the query thread serves; Status_Query_Stop may be called from
// any thread (g_QueryStop locks itself). g_tQueryLock guards the cached
// counts. Lock order: g_tQueryLock is taken alone, or before the
// file-table lock while the counts are made (nothing takes g_tQueryLock
// under the file-table lock). The journal, the activity registry and the
// backoff lock themselves (leaf locks).
#include "status_query.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <json-c/json.h>

#include "activity.h"
#include "cirrad_log.h"
#include "cirrad_thread.h"
#include "daemon_state.h"
#include "file_io.h"
#include "filetable.h"
#include "journal.h"
#include "left_out.h"
#include "path_backoff.h"
#include "raii.h"
#include "status_board.h"
#include "sync_guard.h"
#include "user_paths.h"

namespace {

#ifdef CIRRAD_TEST_TIMING
constexpr int64_t kCountMinAge = 1;
#else
constexpr int64_t kCountMinAge = 10;
#endif
constexpr size_t kMaxRequest = 255;
constexpr size_t kJournalDefault = 100;
constexpr size_t kHeldShown = 20;

// What is left to carry to one side.
struct Pending {
  long long iFiles = -1;  // -1: not counted
  long long iBytes = -1;
};

pthread_mutex_t g_tQueryLock = PTHREAD_MUTEX_INITIALIZER;
ListenerStop g_QueryStop;
// Guarded by g_tQueryLock.
Pending g_toUpload;
Pending g_toDownload;
int64_t g_tCounted = 0;
uint64_t g_iCountedCycle = ~0ULL;

int64_t Now() { return static_cast<int64_t>(time(nullptr)); }

void Add(json_object* o, const char* key, json_object* v) {
  json_object_object_add(o, key, v);
}
json_object* Str(const std::string& s) { return json_object_new_string(s.c_str()); }
json_object* Int(long long v) { return json_object_new_int64(v); }
json_object* Bool(bool b) { return json_object_new_boolean(b ? 1 : 0); }

std::string Text(json_object* o) {
  return json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN |
                                               JSON_C_TO_STRING_NOSLASHESCAPE);
}

std::string Failure(const char* pszError) {
  JsonPtr o(json_object_new_object());
  Add(o.get(), "ok", Bool(false));
  Add(o.get(), "error", Str(pszError));
  return Text(o.get());
}

// The files of pszNew that the next cycles carry to the other side (and
// their bytes): new there (no synchronised row, nothing on the other side),
// or changed there since both agreed while the other side is as it was;
// filtered, left-out and over-sized files excepted. One statement over the
// table with index look-ups in the two others.
Pending CountPending(const char* pszNew, const char* pszOther) {
  std::string sql = std::string("SELECT COUNT(*),COALESCE(SUM(N.SIZE),0) FROM ") +
                    pszNew + " N LEFT JOIN SyncFiles S ON S.PATH=N.PATH LEFT JOIN " +
                    pszOther +
                    " O ON O.PATH=N.PATH WHERE N.ISFOLDER=0 AND ((S.PATH IS NULL "
                    "AND O.PATH IS NULL) OR (S.PATH IS NOT NULL AND O.ISFOLDER=0 "
                    "AND (N.MTIME<>S.MTIME OR N.SIZE<>S.SIZE) AND "
                    "O.MTIME=S.MTIME AND O.SIZE=S.SIZE)) AND NOT " +
                    FilterExcludedSql("N.PATH", "N.NAME") + " AND NOT " +
                    LeftOutAtOrAboveSql("N.PATH");
  if (g_iFileSizeLimit > 0) {
    sql += " AND N.SIZE<=" + std::to_string(static_cast<long long>(g_iFileSizeLimit));
  }
  sql += ";";
  TableList* pRaw = nullptr;
  const int rc = SendQuery(&pRaw, "%s", sql.c_str());
  TableListPtr rows(pRaw);
  Pending p;
  if (rc != 0 || !rows || rows->iCol < 2 || rows->ppszColValue[0] == nullptr ||
      rows->ppszColValue[1] == nullptr) {
    return p;
  }
  p.iFiles = strtoll(rows->ppszColValue[0], nullptr, 10);
  p.iBytes = strtoll(rows->ppszColValue[1], nullptr, 10);
  return p;
}

// Counts again when a cycle ended since the last count and that count is
// old enough; nothing while neither side is indexed (the tables may not be
// open yet).
void RefreshCounts(const ActivityNow& act) {
  if (!bLocalIndexed && !bRemoteIndexed) return;
  Lock guard(&g_tQueryLock);
  const int64_t now = Now();
  if (g_iCountedCycle == act.iCycles && g_tCounted != 0) return;
  if (g_tCounted != 0 && now - g_tCounted < kCountMinAge && now >= g_tCounted) {
    return;
  }
  g_toUpload = CountPending("LocalFiles", "RemoteFiles");
  g_toDownload = CountPending("RemoteFiles", "LocalFiles");
  g_tCounted = now;
  g_iCountedCycle = act.iCycles;
}

json_object* PendingJson(const Pending& p) {
  if (p.iFiles < 0) return nullptr;
  json_object* o = json_object_new_object();
  Add(o, "files", Int(p.iFiles));
  Add(o, "bytes", Int(p.iBytes));
  return o;
}

json_object* Error(const char* kind, const std::string& text,
                   const std::string& detail) {
  json_object* o = json_object_new_object();
  Add(o, "kind", Str(kind));
  Add(o, "text", Str(text));
  Add(o, "detail", Str(detail));
  return o;
}

// What the user may need to act on, most general first.
json_object* ErrorsJson(bool bRootUsable, int* piHeld) {
  json_object* list = json_object_new_array();
  if (!bRootUsable) {
    json_object_array_add(
        list, Error("folder",
                    "The synchronised folder is missing, or another folder is "
                    "in its place: nothing is synchronised until it is back "
                    "or you confirm the new one.",
                    "synchronised folder unusable"));
  }
  std::string held;
  if ((bLocalIndexed || bRemoteIndexed) &&
      GetParameter(kParamDeleteHold, &held) == 0 && !held.empty() &&
      held != "0") {
    json_object_array_add(
        list, Error("deletions_held",
                    "Deletions are paused: " + held +
                        " files would be deleted at once. Confirm to let "
                        "them go; everything else goes on.",
                    "delete_hold " + held));
  }
  int iTotal = 0;
  for (const HeldPathInfo& h : HeldPathsNow(kHeldShown, &iTotal)) {
    std::string text = h.words + ": " + h.path + ".";
    text += h.bWaitChange ? " Tried again when the file changes."
                          : " Tried again later.";
    json_object* o = Error("held_path", text,
                           h.iResult != 0 ? "error " + std::to_string(h.iResult)
                                          : h.words);
    Add(o, "path", Str(h.path));
    Add(o, "side", Str(h.side == BackoffSide::Local ? "nas" : "drive"));
    Add(o, "retry", Int(static_cast<long long>(h.tRetry)));
    Add(o, "waits_for_change", Bool(h.bWaitChange));
    json_object_array_add(list, o);
  }
  *piHeld = iTotal;
  return list;
}

std::string Summary() {
  const ActivityNow act = ActivitySnapshot();
  RefreshCounts(act);
  Pending up, down;
  int64_t tCounted = 0;
  {
    Lock guard(&g_tQueryLock);
    up = g_toUpload;
    down = g_toDownload;
    tCounted = g_tCounted;
  }
  const std::vector<TransferNow> transfers = TransfersNow();
  const bool bRootUsable = SyncRootUsable();
  const bool bIndexing = !(bLocalIndexed && bRemoteIndexed);
  const bool bLeft = (act.bUpload && up.iFiles > 0) ||
                     (act.bDownload && down.iFiles > 0);
  const char* state = "idle";
  if (!bRootUsable) {
    state = "error";
  } else if (bIndexing || !transfers.empty() || g_bReSync || bLeft) {
    state = "synchronising";
  }

  JsonPtr o(json_object_new_object());
  Add(o.get(), "ok", Bool(true));
  Add(o.get(), "state", Str(state));
  Add(o.get(), "indexing", Bool(bIndexing));
  json_object* indexed = json_object_new_object();
  Add(indexed, "nas", Bool(bLocalIndexed));
  Add(indexed, "drive", Bool(bRemoteIndexed));
  Add(o.get(), "indexed", indexed);
  // Paused: by the user (pause_file.h), with its end (0: until resumed).
  int64_t tPausedUntil = 0;
  const bool bPaused = SyncPaused(&tPausedUntil);
  Add(o.get(), "paused", Bool(bPaused));
  Add(o.get(), "paused_until", Int(static_cast<long long>(tPausedUntil)));
  Add(o.get(), "uploads_enabled", Bool(act.bUpload));
  Add(o.get(), "downloads_enabled", Bool(act.bDownload));
  Add(o.get(), "to_upload", PendingJson(up));
  Add(o.get(), "to_download", PendingJson(down));
  Add(o.get(), "counted_at", Int(static_cast<long long>(tCounted)));
  json_object* list = json_object_new_array();
  for (const TransferNow& t : transfers) {
    json_object* j = json_object_new_object();
    Add(j, "path", Str(t.path));
    Add(j, "kind", Str(t.kind));
    Add(j, "done", Int(t.iDone));
    Add(j, "total", Int(t.iTotal));
    Add(j, "percent", json_object_new_double(t.dPercent));
    Add(j, "speed", Int(t.iSpeed));
    Add(j, "started", Int(static_cast<long long>(t.tStarted)));
    json_object_array_add(list, j);
  }
  Add(o.get(), "transfers", list);
  Add(o.get(), "last_sync", Int(static_cast<long long>(act.tLastSync)));
  Add(o.get(), "next_drive_look", Int(static_cast<long long>(act.tNextDriveLook)));
  int iHeld = 0;
  json_object* errors = ErrorsJson(bRootUsable, &iHeld);
  Add(o.get(), "held_count", Int(iHeld));
  Add(o.get(), "open_conflicts",
      Int(static_cast<long long>(g_Journal.Conflicts().size())));
  Add(o.get(), "errors", errors);
  return Text(o.get());
}

// A whole decimal number of at most 18 digits; false for anything else.
bool ParseCount(const std::string& s, long long* pOut) {
  if (s.empty() || s.size() > 18) return false;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *pOut = v;
  return true;
}

// Reads the request line: up to "\n", end of stream, kMaxRequest bytes or
// the receive time-out. False when nothing came.
bool ReadRequest(int fd, std::string* pOut) {
  pOut->clear();
  char buf[kMaxRequest + 1];
  size_t n = 0;
  while (n < kMaxRequest) {
    const ssize_t r = recv(fd, buf + n, kMaxRequest - n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    n += static_cast<size_t>(r);
    if (memchr(buf, '\n', n) != nullptr) break;
  }
  pOut->assign(buf, n);
  const size_t nl = pOut->find('\n');
  if (nl != std::string::npos) pOut->resize(nl);
  if (!pOut->empty() && pOut->back() == '\r') pOut->pop_back();
  return n > 0;
}

}  // namespace

std::string Status_Query_Answer(const std::string& strRequest) {
  const size_t sp = strRequest.find(' ');
  const std::string verb = strRequest.substr(0, sp);
  const std::string arg =
      sp == std::string::npos ? std::string() : strRequest.substr(sp + 1);
  if (verb == "summary" && arg.empty()) return Summary();
  if (verb == "journal") {
    long long limit = static_cast<long long>(kJournalDefault);
    if (!arg.empty() && !ParseCount(arg, &limit)) return Failure("bad request");
    if (limit > static_cast<long long>(Journal::kDefaultBound)) {
      limit = static_cast<long long>(Journal::kDefaultBound);
    }
    JsonPtr o(json_object_new_object());
    Add(o.get(), "ok", Bool(true));
    json_object* list = json_object_new_array();
    for (const JournalEntry& e : g_Journal.Recent(static_cast<size_t>(limit))) {
      json_object_array_add(list, JournalEntryJson(e));
    }
    Add(o.get(), "entries", list);
    return Text(o.get());
  }
  if (verb == "conflicts" && arg.empty()) {
    JsonPtr o(json_object_new_object());
    Add(o.get(), "ok", Bool(true));
    json_object* list = json_object_new_array();
    for (const JournalEntry& c : g_Journal.Conflicts()) {
      json_object_array_add(list, ConflictJson(c));
    }
    Add(o.get(), "conflicts", list);
    return Text(o.get());
  }
  if (verb == "dismiss") {
    long long id = 0;
    if (!ParseCount(arg, &id)) return Failure("bad request");
    const int rc = g_Journal.Dismiss(id);
    if (rc == -ENOENT) return Failure("no such conflict");
    JsonPtr o(json_object_new_object());
    Add(o.get(), "ok", Bool(true));
    return Text(o.get());
  }
  return Failure("unknown request");
}

int Status_Query_Serve(int iListenFd) {
  if (iListenFd < 0) return -22;
  int iErr = 0;
  for (;;) {
    const int fd = accept4(iListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      iErr = errno;
      break;
    }
    FdCloser closer(fd);
    if (!Status_Peer_Allowed(fd)) continue;
    // A client that neither writes nor reads holds the others up for a few
    // seconds at most.
    struct timeval tvIn = {2, 0};
    struct timeval tvOut = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tvIn, sizeof(tvIn));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tvOut, sizeof(tvOut));
    std::string request;
    const std::string answer = ReadRequest(fd, &request)
                                   ? Status_Query_Answer(request)
                                   : Failure("no request");
    Status_Send_All(fd, answer.data(), answer.size());
  }
  close(iListenFd);
  if (iErr != 0) CIR_LOG("Query socket: exit code %d\n", -iErr);
  return -iErr;
}

void Status_Query_Stop() { g_QueryStop.Stop(); }

void* Status_Query_Server(void* /*pArg*/) {
  const char* pszHome = getenv("HOME");
  if (pszHome == nullptr || pszHome[0] == '\0') return nullptr;
  const std::string path = User_Conf_Path(pszHome, kQuerySocketName);
  const int fd = Status_Listen(path.c_str());
  if (fd < 0) return nullptr;
  if (!g_QueryStop.Arm(fd)) return nullptr;
  (void)Status_Query_Serve(fd);
  return nullptr;
}
