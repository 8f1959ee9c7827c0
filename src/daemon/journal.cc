// journal.cc - the recent changes and the open conflicts, in memory and in
// their two files of the configuration folder.
//
// Threads: tLock guards everything of a Journal (see journal.h); it is
// taken by every public call and held across the file writes, so appends
// and rewrites never interleave. No other lock is taken under it.
#include "journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include <json-c/json.h>

#include "cirrad_log.h"
#include "cirrad_thread.h"
#include "file_io.h"
#include "file_rules.h"
#include "left_out.h"
#include "raii.h"
#include "user_paths.h"

// Keeps a bounded history of what synchronisation did, plus a separate list of conflicts that stay
// until dismissed or pushed out by newer ones. The free functions at the end turn a task's outcome
// into a JournalEntry and hand it to g_Journal, which numbers it, keeps it in memory and appends
// it to the journal file as one line of JSON. The conflicts file is instead rewritten whole at
// each change. Open reads both files back and continues the numbering; until it has succeeded,
// entries live in memory only. Methods ending in Locked expect the caller to hold tLock.
Journal g_Journal;

namespace {

// Far above what the bound lets the files grow to (paths are at most 4096
// bytes): a bigger file is not ours.
constexpr int64_t kLoadLimit = 64 << 20;

struct KindName {
  JournalKind kind;
  const char* name;
};
// Serves both directions, writing and reading. The names are stored in the journal file, so
// renaming one makes Open drop the lines already written under the old name.
const KindName kKinds[] = {
    {JournalKind::Uploaded, "uploaded"},
    {JournalKind::Downloaded, "downloaded"},
    {JournalKind::Moved, "moved"},
    {JournalKind::DeletedOnNas, "deleted_on_nas"},
    {JournalKind::DeletedOnDrive, "deleted_on_drive"},
    {JournalKind::KeptBoth, "kept_both"},
    {JournalKind::LeftOut, "left_out"},
};

bool KindFromName(const char* pszName, JournalKind* pKind) {
  for (const KindName& k : kKinds) {
    if (strcmp(k.name, pszName) == 0) {
      *pKind = k.kind;
      return true;
    }
  }
  return false;
}

const char* SideName(SyncSide side) {
  return side == SyncSide::Local ? "nas" : "drive";
}

// An empty value is left out of the object, and GetStr reads a missing key back as empty, so the
// round trip loses nothing.
void AddStr(json_object* o, const char* key, const std::string& value) {
  if (!value.empty()) {
    json_object_object_add(o, key, json_object_new_string(value.c_str()));
  }
}

// A missing key and a value of another type both give the empty string. The object found stays
// owned by `o`.
std::string GetStr(json_object* o, const char* key) {
  json_object* v = nullptr;
  if (!json_object_object_get_ex(o, key, &v) ||
      !json_object_is_type(v, json_type_string)) {
    return std::string();
  }
  return json_object_get_string(v);
}

int64_t GetInt(json_object* o, const char* key, int64_t iDefault) {
  json_object* v = nullptr;
  if (!json_object_object_get_ex(o, key, &v) ||
      !json_object_is_type(v, json_type_int)) {
    return iDefault;
  }
  return json_object_get_int64(v);
}

// The entry an object of the files describes; false for anything that is
// not one (an unknown kind, no id or no path).
bool EntryFromJson(json_object* o, JournalEntry* pOut) {
  if (o == nullptr || !json_object_is_type(o, json_type_object)) return false;
  JournalEntry e;
  e.iId = GetInt(o, "id", 0);
  e.tTime = GetInt(o, "time", 0);
  e.path = GetStr(o, "path");
  // Ids start at 1, so the default 0 from GetInt marks a missing or non-integer id.
  if (e.iId <= 0 || e.path.empty()) return false;
  const std::string kind = GetStr(o, "kind");
  if (!kind.empty() && !KindFromName(kind.c_str(), &e.kind)) return false;
  // ConflictJson writes no kind, so its absence is accepted here. Open separately refuses journal
  // lines without one.
  if (kind.empty()) e.kind = JournalKind::KeptBoth;  // a conflict's record
  e.from = GetStr(o, "from");
  e.side = GetStr(o, "side");
  e.copy = GetStr(o, "copy");
  e.atPath = GetStr(o, "at_path");
  e.inCopy = GetStr(o, "in_copy");
  e.reason = GetStr(o, "reason");
  // -1 stands for no size; JournalEntryJson omits negative sizes but writes 0, so an empty file
  // keeps its size.
  e.iSize = GetInt(o, "size", -1);
  json_object* v = nullptr;
  e.bFolder =
      json_object_object_get_ex(o, "folder", &v) && json_object_get_boolean(v);
  *pOut = std::move(e);
  return true;
}

// json-c owns the returned text and frees it with the object, so it is copied into a string here.
// Plain format matters for the journal: it adds no line breaks, and a newline inside a path is
// escaped, so one entry is exactly one line.
std::string JsonText(json_object* o) {
  return json_object_to_json_string_ext(
      o, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

std::string EntryLine(const JournalEntry& e) {
  JsonPtr o(JournalEntryJson(e));
  return JsonText(o.get()) + "\n";
}

// The words shown for a reason an index left the item at pszPath out.
const char* LeftOutWords(int iReason, const char* pszPath) {
  // The returned words are stored in the entry and form part of LeftOutKey. After a change of
  // wording, an item already in the journal is recorded once more.
  switch (iReason) {
    case kLeftOutTooLarge:
      return "Too large to synchronise (over 10 GiB)";
    case kLeftOutUnusable:
      return "Its name cannot be used on the NAS";
    case kLeftOutUnreadable:
      return "It cannot be read on the NAS (no permission)";
    case kLeftOutLink:
      return "A link that is not followed";
    case kLeftOutAppFolder:
      return "The app's own folder";
    default:
      break;
  }
  // A folder so named is left out itself, so the whole path can be looked at.
  return strpbrk(pszPath, kDriveRefusedChars) != nullptr
             ? "Its name is not allowed on the cloud drive"
             : "A system file, or an item that is never synchronised";
}

}  // namespace

const char* JournalKindName(JournalKind kind) {
  for (const KindName& k : kKinds) {
    if (k.kind == kind) return k.name;
  }
  return "";
}

json_object* JournalEntryJson(const JournalEntry& e) {
  json_object* o = json_object_new_object();
  json_object_object_add(o, "id", json_object_new_int64(e.iId));
  json_object_object_add(o, "time", json_object_new_int64(e.tTime));
  json_object_object_add(o, "kind", json_object_new_string(JournalKindName(e.kind)));
  AddStr(o, "path", e.path);
  AddStr(o, "from", e.from);
  AddStr(o, "side", e.side);
  AddStr(o, "copy", e.copy);
  AddStr(o, "at_path", e.atPath);
  AddStr(o, "in_copy", e.inCopy);
  AddStr(o, "reason", e.reason);
  if (e.iSize >= 0)
    json_object_object_add(o, "size", json_object_new_int64(e.iSize));
  if (e.bFolder) json_object_object_add(o, "folder", json_object_new_boolean(1));
  return o;
}

json_object* ConflictJson(const JournalEntry& e) {
  json_object* o = json_object_new_object();
  json_object_object_add(o, "id", json_object_new_int64(e.iId));
  json_object_object_add(o, "time", json_object_new_int64(e.tTime));
  AddStr(o, "path", e.path);
  AddStr(o, "copy", e.copy);
  AddStr(o, "at_path", e.atPath);
  AddStr(o, "in_copy", e.inCopy);
  return o;
}

// A bound of 0 is raised to 1; otherwise every new entry would be dropped at once and every append
// would turn into a rewrite.
Journal::Journal(size_t iBoundIn) : iBound(iBoundIn < 1 ? 1 : iBoundIn) {
  pthread_mutex_init(&tLock, nullptr);
}

Journal::~Journal() {
  // Close takes tLock, so it has to run before the mutex is destroyed.
  Close();
  pthread_mutex_destroy(&tLock);
}

// The same path may be recorded again for another side or another reason, but not twice for the
// same three values.
std::string Journal::LeftOutKey(const JournalEntry& e) {
  return e.side + "|" + e.reason + "|" + e.path;
}

// May be called again: it closes the old file and forgets everything in memory before loading.
// Returns 0 or a negative errno value; after a failure iFd is -1 and the journal goes on in memory
// only.
int Journal::Open(const std::string& strDir) {
  Lock guard(&tLock);
  if (iFd >= 0) close(iFd);
  iFd = -1;
  entries.clear();
  conflicts.clear();
  setLeftOut.clear();
  iNextId = 1;
  iFileLines = 0;
  std::string dir = strDir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  strJournalPath = dir + kJournalFileName;
  strConflictsPath = dir + kConflictsFileName;

  bool bRewrite = false;
  std::string text;
  int rc = ReadSmallFile(strJournalPath, &text, kLoadLimit);
  // A missing file is the normal first start and needs no rewrite, since OpenAppendLocked creates
  // it.
  if (rc != 0 && rc != -ENOENT) {
    CIR_LOG("Journal %s unreadable (%d): started anew\n", strJournalPath.c_str(),
            rc);
    text.clear();
    bRewrite = true;
  }
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      // Appending after a cut line would glue the next entry to the fragment and spoil both, so
      // the file is rewritten first.
      bRewrite = true;  // the last line was cut
      break;
    }
    const std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    JsonPtr o(json_tokener_parse(line.c_str()));
    JournalEntry e;
    if (!EntryFromJson(o.get(), &e) || GetStr(o.get(), "kind").empty()) {
      bRewrite = true;
      continue;
    }
    // Counted before the bound can drop the entry, and again for the conflicts below, which may
    // outlive their journal lines. With a last journal id of 7 and a conflict with id 9, the next
    // id is 10.
    if (e.iId >= iNextId) iNextId = e.iId + 1;
    entries.push_back(std::move(e));
    if (entries.size() > iBound) {
      entries.pop_front();
      bRewrite = true;
    }
  }
  // Built after trimming, so an item whose entry fell out of the bound can be recorded again after
  // a restart.
  for (const JournalEntry& e : entries) {
    if (e.kind == JournalKind::LeftOut) setLeftOut.insert(LeftOutKey(e));
  }

  JsonPtr saved(nullptr);
  if (ReadSmallFile(strConflictsPath, &text, kLoadLimit) == 0) {
    saved.reset(json_tokener_parse(text.c_str()));
  }
  json_object* list = nullptr;
  if (saved && json_object_object_get_ex(saved.get(), "conflicts", &list) &&
      json_object_is_type(list, json_type_array)) {
    const size_t n = json_object_array_length(list);
    for (size_t i = 0; i < n; ++i) {
      JournalEntry c;
      if (!EntryFromJson(json_object_array_get_idx(list, i), &c)) continue;
      c.kind = JournalKind::KeptBoth;
      if (c.iId >= iNextId) iNextId = c.iId + 1;
      conflicts.push_back(std::move(c));
      if (conflicts.size() > iBound) conflicts.pop_front();
    }
  }
  // The rewrite comes before the append descriptor is opened, so that the descriptor refers to the
  // new file.
  if (bRewrite) {
    rc = CompactLocked();
    if (rc != 0) return rc;
  }
  // Holds without a rewrite too: then each line read became exactly one entry.
  iFileLines = entries.size();
  return OpenAppendLocked();
}

void Journal::Close() {
  Lock guard(&tLock);
  if (iFd >= 0) close(iFd);
  iFd = -1;
}

int Journal::OpenAppendLocked() {
  if (strJournalPath.empty()) return -EBADF;
  // O_APPEND puts each write at the current end of the file; O_NOFOLLOW makes the open fail if the
  // name is a symbolic link.
  iFd = open(strJournalPath.c_str(),
             O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (iFd < 0) {
    // Saved first, because the logging call may change errno.
    const int e = errno;
    CIR_LOG("Journal %s cannot be opened: %s\n", strJournalPath.c_str(),
            strerror(e));
    return -e;
  }
  return 0;
}

int Journal::CompactLocked() {
  std::string text;
  for (const JournalEntry& e : entries) text += EntryLine(e);
  const int rc = WriteFileAtomic(strJournalPath, text, 0600);
  if (rc != 0) {
    CIR_LOG("Journal %s not rewritten: %s\n", strJournalPath.c_str(), strerror(-rc));
    return rc;
  }
  iFileLines = entries.size();
  return 0;
}

int Journal::WriteConflictsLocked() {
  // Before Open there is no path, and a change kept only in memory counts as success.
  if (strConflictsPath.empty()) return 0;
  JsonPtr o(json_object_new_object());
  json_object* list = json_object_new_array();
  for (const JournalEntry& c : conflicts) {
    json_object_array_add(list, ConflictJson(c));
  }
  // The array now belongs to `o` and is released with it.
  json_object_object_add(o.get(), "conflicts", list);
  const int rc = WriteFileAtomic(strConflictsPath, JsonText(o.get()) + "\n", 0600);
  if (rc != 0) {
    CIR_LOG("Conflicts %s not written: %s\n", strConflictsPath.c_str(),
            strerror(-rc));
  }
  return rc;
}

// Gives the entry its id and, if unset, its time, through the pointer, so AddConflict can store
// the same values. A negative result concerns the file only: the entry is in memory either way.
int64_t Journal::AddLocked(JournalEntry* pEntry) {
  pEntry->iId = iNextId++;
  if (pEntry->tTime == 0) pEntry->tTime = static_cast<int64_t>(time(nullptr));
  entries.push_back(*pEntry);
  if (entries.size() > iBound) entries.pop_front();
  if (iFd < 0) return pEntry->iId;  // not opened: memory only
  // Lets the file grow to just under twice the bound, so rewrites stay rare. With a bound of 100,
  // the entry arriving at 199 lines triggers a rewrite down to 100. If that rewrite fails,
  // iFileLines is unchanged and the next entry tries again.
  if (iFileLines + 1 >= 2 * iBound) {
    // The rewrite holds the new entry too; the old file stays until the
    // new one is complete.
    close(iFd);
    iFd = -1;
    int rc = CompactLocked();
    // Reopened even when the rewrite failed, so later entries can still be appended to the old
    // file.
    const int rcOpen = OpenAppendLocked();
    if (rc == 0) rc = rcOpen;
    return rc != 0 ? rc : pEntry->iId;
  }
  const std::string line = EntryLine(*pEntry);
  const int rc = WriteAll(iFd, line.data(), line.size());
  if (rc != 0) {
    CIR_LOG("Journal %s not written: %s\n", strJournalPath.c_str(), strerror(-rc));
    return rc;
  }
  ++iFileLines;
  return pEntry->iId;
}

int64_t Journal::Add(JournalEntry entry) {
  Lock guard(&tLock);
  return AddLocked(&entry);
}

int64_t Journal::AddConflict(JournalEntry entry) {
  Lock guard(&tLock);
  entry.kind = JournalKind::KeptBoth;
  const int64_t id = AddLocked(&entry);
  // Pushed after AddLocked, so the conflict carries the id that its journal entry has and that
  // Dismiss looks for.
  conflicts.push_back(entry);
  if (conflicts.size() > iBound) conflicts.pop_front();
  const int rc = WriteConflictsLocked();
  // An error from the journal takes precedence; a failure of the conflicts file is reported only
  // when the journal write succeeded.
  return rc != 0 && id > 0 ? rc : id;
}

int64_t Journal::AddLeftOut(JournalEntry entry) {
  Lock guard(&tLock);
  entry.kind = JournalKind::LeftOut;
  // 0 means already recorded, which is distinct from an id (positive) and an error (negative). The
  // key stays in the set until the next Open, even after the entry has left the bounded list.
  if (!setLeftOut.insert(LeftOutKey(entry)).second) return 0;
  return AddLocked(&entry);
}

std::vector<JournalEntry> Journal::Recent(size_t iLimit) const {
  Lock guard(&tLock);
  std::vector<JournalEntry> out;
  // Walks from the back, so the newest entry comes first; a limit of 0 gives an empty list.
  for (auto it = entries.rbegin(); it != entries.rend() && out.size() < iLimit;
       ++it) {
    out.push_back(*it);
  }
  return out;
}

std::vector<JournalEntry> Journal::Conflicts() const {
  Lock guard(&tLock);
  return std::vector<JournalEntry>(conflicts.rbegin(), conflicts.rend());
}

int Journal::Dismiss(int64_t iId) {
  Lock guard(&tLock);
  for (auto it = conflicts.begin(); it != conflicts.end(); ++it) {
    if (it->iId == iId) {
      conflicts.erase(it);
      // Returns right away, as the erase invalidated the iterator. Only the open conflict goes;
      // its entry among the recent changes remains.
      return WriteConflictsLocked();
    }
  }
  return -ENOENT;
}

// ---- the calls of the tasks ----

namespace {

void Record(JournalKind kind, const char* pszPath, int64_t iSize) {
  if (pszPath == nullptr) return;
  JournalEntry e;
  e.kind = kind;
  e.path = pszPath;
  e.iSize = iSize;
  (void)g_Journal.Add(std::move(e));
}

}  // namespace

void JournalUploaded(const char* pszPath, int64_t iSize) {
  Record(JournalKind::Uploaded, pszPath, iSize);
}

void JournalDownloaded(const char* pszPath, int64_t iSize) {
  Record(JournalKind::Downloaded, pszPath, iSize);
}

void JournalMoved(SyncSide side, const char* pszFrom, const char* pszTo) {
  if (pszFrom == nullptr || pszTo == nullptr) return;
  JournalEntry e;
  e.kind = JournalKind::Moved;
  // The entry is filed under the new path, with the old one in `from`.
  e.path = pszTo;
  e.from = pszFrom;
  e.side = SideName(side);
  (void)g_Journal.Add(std::move(e));
}

void JournalDeleted(SyncSide side, const char* pszPath, bool bFolder) {
  if (pszPath == nullptr) return;
  JournalEntry e;
  // `side` is where the item was removed. RunDeletion calls this only after Remove has succeeded.
  e.kind = side == SyncSide::Local ? JournalKind::DeletedOnNas
                                   : JournalKind::DeletedOnDrive;
  e.path = pszPath;
  e.bFolder = bFolder;
  (void)g_Journal.Add(std::move(e));
}

void JournalKeptBoth(const char* pszPath, const char* pszCopyName) {
  if (pszPath == nullptr || pszCopyName == nullptr) return;
  JournalEntry e;
  e.path = pszPath;
  // The copy is placed in the folder of pszPath, whatever folder pszCopyName names. For
  // "/docs/a.txt" and "/x/b.txt" the result is "/docs/b.txt"; for "/a.txt" the folder is empty and
  // the result is "/b.txt".
  const size_t slash = e.path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? std::string() : e.path.substr(0, slash);
  const char* name = strrchr(pszCopyName, '/');
  e.copy = folder + "/" + (name ? name + 1 : pszCopyName);
  e.atPath = "drive";
  e.inCopy = "nas";
  (void)g_Journal.AddConflict(std::move(e));
}

void JournalLeftOut(int iSide, const char* pszPath, int iReason) {
  if (pszPath == nullptr) return;
  JournalEntry e;
  e.path = pszPath;
  // Any value other than kLeftOutLocal counts as the drive.
  e.side = iSide == kLeftOutLocal ? "nas" : "drive";
  e.reason = LeftOutWords(iReason, pszPath);
  (void)g_Journal.AddLeftOut(std::move(e));
}
