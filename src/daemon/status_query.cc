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
#include "file_rules.h"
#include "filetable.h"
#include "journal.h"
#include "kind_conflicts.h"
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
constexpr int kLeftOutShown = 5;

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

// One group of items left alone for one reason, as the left_out answer
// lists it.
struct LeftOutGroup {
  const char* reason;  // key of the group
  const char* text;    // what it is, in plain words
  const char* todo;    // what the user can do
  int iCount = 0;
  std::vector<std::string> paths;  // the first few, by path
};
// Guarded by g_tQueryLock: the groups as last counted (same policy as the
// pending counts).
std::vector<LeftOutGroup> g_vLeftOut;
int64_t g_tLeftOutCounted = 0;
uint64_t g_iLeftOutCycle = ~0ULL;

int64_t Now() { return static_cast<int64_t>(time(nullptr)); }

void Add(json_object* o, const char* key, json_object* v) {
  json_object_object_add(o, key, v);
}
json_object* Str(const std::string& s) { return json_object_new_string(s.c_str()); }
json_object* Int(long long v) { return json_object_new_int64(v); }
json_object* Bool(bool b) { return json_object_new_boolean(b ? 1 : 0); }

std::string Text(json_object* o) {
  return json_object_to_json_string_ext(
      o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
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
// filtered, left-out and over-sized files excepted, and so are the paths
// held back (the left_out answer lists them) and those below a file that
// is a folder on the other side (nothing goes there until the user acts):
// what is left is what the next cycles will carry. One statement over the
// table with index look-ups in the others.
Pending CountPending(const char* pszNew, const char* pszOther) {
  Pending p;
  if (EnsureHeldPathsTable() != 0 || EnsureKindTables() != 0) return p;
  std::string sql = std::string("SELECT COUNT(*),COALESCE(SUM(N.SIZE),0) FROM ") +
                    pszNew + " N LEFT JOIN SyncFiles S ON S.PATH=N.PATH LEFT JOIN " +
                    pszOther +
                    " O ON O.PATH=N.PATH WHERE N.ISFOLDER=0 AND ((S.PATH IS NULL "
                    "AND O.PATH IS NULL) OR (S.PATH IS NOT NULL AND O.ISFOLDER=0 "
                    "AND (N.MTIME<>S.MTIME OR N.SIZE<>S.SIZE) AND "
                    "O.MTIME=S.MTIME AND O.SIZE=S.SIZE)) AND NOT " +
                    FilterExcludedSql("N.PATH", "N.NAME") + " AND NOT " +
                    LeftOutAtOrAboveSql("N.PATH") +
                    " AND N.PATH NOT IN (SELECT PATH FROM HeldPaths) AND NOT " +
                    BelowKindConflictSql("N.PATH");
  if (g_iFileSizeLimit > 0) {
    sql +=
        " AND N.SIZE<=" + std::to_string(static_cast<long long>(g_iFileSizeLimit));
  }
  sql += ";";
  TableList* pRaw = nullptr;
  const int rc = SendQuery(&pRaw, "%s", sql.c_str());
  TableListPtr rows(pRaw);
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

// A held path's failure in plain words, and what the user can do.
struct Words {
  std::string text;
  std::string todo;
};
Words HeldWords(const HeldPathInfo& h) {
  const bool bDrive = h.side == BackoffSide::Remote;
  switch (h.iResult) {
    case -28:
    case -122:
      return bDrive ? Words{"The cloud drive is full",
                            "Free space on the drive or raise its quota."}
                    : Words{"The NAS volume is full", "Free space on the NAS."};
    case -13:
    case -1:
    case -403:
      return {bDrive ? "The cloud drive refused it" : "The NAS refused access",
              bDrive ? "Check the item on the drive's web page."
                     : "Check who may read and write it on the NAS."};
    case -413:
    case -27:
      return {"Too large for the cloud drive", "Make it smaller or leave it out."};
    case -400:
    case -422:
    case -36:
      return {"The cloud drive refused its name", "Rename it."};
    default:
      break;
  }
  return {h.words, h.bWaitChange ? "It is tried again when it changes."
                                 : "Cirrad tries again by itself."};
}

std::string HeldDetail(const HeldPathInfo& h) {
  return h.iResult != 0 ? h.words + " (error " + std::to_string(h.iResult) + ")"
                        : h.words;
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
      GetParameter(kParamDeleteHold, &held) == 0 && !held.empty() && held != "0") {
    json_object_array_add(
        list, Error("deletions_held",
                    "Deletions are paused: " + held +
                        " files would be deleted at once. Confirm to let "
                        "them go; everything else goes on.",
                    "delete_hold " + held));
  }
  const ActivityNow act = ActivitySnapshot();
  if (act.iDriveFailure == -126) {
    json_object_array_add(
        list, Error("signed_out",
                    "The cloud drive no longer accepts this NAS's sign-in: "
                    "sign in again.",
                    "error " + std::to_string(act.iDriveFailure)));
  } else if (act.iDriveFailure != 0) {
    json_object* o =
        Error("drive_unreachable",
              "Cannot reach the cloud drive: Cirrad tries again by itself. "
              "If this stays, check the NAS's internet connection.",
              "error " + std::to_string(act.iDriveFailure));
    Add(o, "since", Int(static_cast<long long>(act.tDriveFailedSince)));
    Add(o, "retry", Int(static_cast<long long>(act.tNextDriveLook)));
    json_object_array_add(list, o);
  }
  const int iFull = HeldPathCountWithResult(BackoffSide::Remote, -28);
  if (iFull > 0) {
    json_object* o = Error("drive_full",
                           "The cloud drive is full: free space on the drive "
                           "or raise its quota; " +
                               std::to_string(iFull) +
                               (iFull == 1 ? " file waits." : " files wait."),
                           "upload refused (error -28)");
    Add(o, "count", Int(iFull));
    json_object_array_add(list, o);
  }
  int iTotal = 0;
  for (const HeldPathInfo& h : HeldPathsNow(kHeldShown, &iTotal)) {
    const Words w = HeldWords(h);
    json_object* o =
        Error("held_path", w.text + ": " + h.path + ". " + w.todo, HeldDetail(h));
    Add(o, "path", Str(h.path));
    Add(o, "side", Str(h.side == BackoffSide::Local ? "nas" : "drive"));
    Add(o, "retry", Int(static_cast<long long>(h.tRetry)));
    Add(o, "waits_for_change", Bool(h.bWaitChange));
    json_object_array_add(list, o);
  }
  *piHeld = iTotal;
  return list;
}

// The first kLeftOutShown paths of a query that selects PATH, by path.
std::vector<std::string> FirstPaths(const std::string& select) {
  std::vector<std::string> out;
  TableList* pRaw = nullptr;
  // Descending here: the result list runs backwards (ascending paths).
  const std::string sql = "SELECT PATH FROM (" + select + " ORDER BY PATH LIMIT " +
                          std::to_string(kLeftOutShown) + ") ORDER BY PATH DESC;";
  const int rc = SendQuery(&pRaw, "%s", sql.c_str());
  TableListPtr rows(pRaw);
  if (rc != 0) return out;
  for (TableList* p = rows.get(); p != nullptr; p = p->pNext) {
    if (p->iCol > 0 && p->ppszColValue[0] != nullptr)
      out.push_back(p->ppszColValue[0]);
  }
  return out;
}

// The items of one reason in LeftOut that match `extra` (an SQL condition
// on PATH, "1" for all): their number and the first few paths.
void CountLeftOut(LeftOutGroup* g, int iReason, const char* extra) {
  const std::string where = "REASON=" + std::to_string(iReason) + " AND " + extra;
  const int n = GetResultNumber("FROM (SELECT DISTINCT PATH FROM LeftOut WHERE %s);",
                                where.c_str());
  g->iCount = n > 0 ? n : 0;
  if (g->iCount > 0) {
    g->paths = FirstPaths("SELECT DISTINCT PATH FROM LeftOut WHERE " + where);
  }
}

// Files of either side's table that a condition on the row X picks: their
// number (each path once) and the first few paths.
void CountInTables(LeftOutGroup* g, const std::string& cond) {
  const std::string select =
      "SELECT X.PATH AS PATH FROM LocalFiles X WHERE " + cond +
      " UNION SELECT X.PATH AS PATH FROM RemoteFiles X WHERE " + cond;
  const int n = GetResultNumber("FROM (%s);", select.c_str());
  g->iCount = n > 0 ? n : 0;
  if (g->iCount > 0) g->paths = FirstPaths("SELECT PATH FROM (" + select + ")");
}

// Names the drive refuses hold one of these; a folder so named is left out
// itself (nothing below it is walked), so the whole path can be tested.
// (In a GLOB set every character but "]" stands for itself.)
const std::string kRefusedNameGlob =
    std::string("PATH GLOB '*[") + kDriveRefusedChars + "]*'";

// Every group of items left alone, in the order the page shows them, with
// counts. Runs statements under the file-table lock.
std::vector<LeftOutGroup> CountLeftOutGroups() {
  std::vector<LeftOutGroup> groups;
  auto add = [&groups](const char* reason, const char* text, const char* todo) {
    groups.push_back(LeftOutGroup{reason, text, todo, 0, {}});
    return &groups.back();
  };
  CountLeftOut(add("name_not_allowed",
                   "Name not allowed on the cloud drive (it holds one of "
                   "\\ * < > ? : |)",
                   "Rename it on the NAS to synchronise it."),
               kLeftOutExcluded, kRefusedNameGlob.c_str());
  CountLeftOut(add("name_unusable_here",
                   "Name on the cloud drive that cannot be used on the NAS",
                   "Rename it on the cloud drive to synchronise it."),
               kLeftOutUnusable, "1");
  CountLeftOut(
      add("too_large", "Larger than 10 GiB, the largest file Cirrad synchronises",
          "Keep it on one side only, or split it."),
      kLeftOutTooLarge, "1");
  if (g_iFileSizeLimit > 0) {
    CountInTables(
        add("over_size_limit", "Larger than the size limit in your settings",
            "Raise the limit in the settings to synchronise it."),
        "X.ISFOLDER=0 AND X.SIZE>" +
            std::to_string(static_cast<long long>(g_iFileSizeLimit)));
  }
  CountInTables(add("excluded_by_settings", "Excluded by your settings",
                    "Change the names and folders left out in the settings."),
                FilterExcludedSql("X.PATH", "X.NAME"));
  CountLeftOut(add("unreadable", "Cannot be read on the NAS (no permission)",
                   "Give your NAS user the right to read it."),
               kLeftOutUnreadable, "1");
  CountLeftOut(add("link_not_followed",
                   "A link not followed (it leads to a folder, or out of the "
                   "synchronised folder)",
                   "Put the item itself in the folder to synchronise it."),
               kLeftOutLink, "1");
  CountLeftOut(add("never_synchronised",
                   "System files that are never synchronised (Thumbs.db, "
                   ".cache, #Recycle, desktop.ini) and items that are not "
                   "plain files or folders",
                   "Nothing to do."),
               kLeftOutExcluded, ("NOT " + kRefusedNameGlob).c_str());
  CountLeftOut(add("app_folder",
                   "The app's own folder (settings, login, file list, staged "
                   "downloads)",
                   "Nothing to do."),
               kLeftOutAppFolder, "1");
  return groups;
}

// The left_out answer: the groups (counted at most once per cycle, as the
// pending counts) and the paths held back now.
std::string LeftOutAnswer() {
  const ActivityNow act = ActivitySnapshot();
  std::vector<LeftOutGroup> groups;
  if (bLocalIndexed || bRemoteIndexed) {
    Lock guard(&g_tQueryLock);
    const int64_t now = Now();
    const bool bFresh =
        g_tLeftOutCounted != 0 &&
        (g_iLeftOutCycle == act.iCycles ||
         (now - g_tLeftOutCounted < kCountMinAge && now >= g_tLeftOutCounted));
    if (!bFresh) {
      g_vLeftOut = CountLeftOutGroups();
      g_tLeftOutCounted = now;
      g_iLeftOutCycle = act.iCycles;
    }
    groups = g_vLeftOut;
  }
  JsonPtr o(json_object_new_object());
  Add(o.get(), "ok", Bool(true));
  json_object* list = json_object_new_array();
  for (const LeftOutGroup& g : groups) {
    if (g.iCount <= 0) continue;
    json_object* j = json_object_new_object();
    Add(j, "reason", Str(g.reason));
    Add(j, "text", Str(g.text));
    Add(j, "todo", Str(g.todo));
    Add(j, "count", Int(g.iCount));
    json_object* paths = json_object_new_array();
    for (const std::string& p : g.paths) json_object_array_add(paths, Str(p));
    Add(j, "paths", paths);
    json_object_array_add(list, j);
  }
  Add(o.get(), "groups", list);
  int iHeld = 0;
  json_object* held = json_object_new_array();
  for (const HeldPathInfo& h : HeldPathsNow(kHeldShown, &iHeld)) {
    const Words w = HeldWords(h);
    json_object* j = json_object_new_object();
    Add(j, "path", Str(h.path));
    Add(j, "side", Str(h.side == BackoffSide::Local ? "nas" : "drive"));
    Add(j, "text", Str(w.text));
    Add(j, "todo", Str(w.todo));
    Add(j, "detail", Str(HeldDetail(h)));
    Add(j, "retry", Int(static_cast<long long>(h.tRetry)));
    Add(j, "waits_for_change", Bool(h.bWaitChange));
    json_object_array_add(held, j);
  }
  Add(o.get(), "held_count", Int(iHeld));
  Add(o.get(), "held", held);
  return Text(o.get());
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
  const bool bLeft =
      (act.bUpload && up.iFiles > 0) || (act.bDownload && down.iFiles > 0);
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
  if (verb == "left_out" && arg.empty()) return LeftOutAnswer();
  if (verb == "retry" && arg.empty()) {
    const int n = ReleaseHeldPaths();
    g_bReSync = true;
    JsonPtr o(json_object_new_object());
    Add(o.get(), "ok", Bool(true));
    Add(o.get(), "released", Int(n));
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
