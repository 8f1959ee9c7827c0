// journal.h - the daemon's account of what it did: the recent changes
// (uploaded, downloaded, moved, deleted on the NAS or on the drive, kept
// both versions, left out) newest first, and the open conflicts the user has
// not dismissed yet. Both live in the configuration folder and survive a
// restart; the status query socket (status_query.h) hands them to the page.
//
// Files (in the folder given to Open, the daemon's "~/.cirrad"):
// - "journal.jsonl": one JSON object per line, oldest first, appended with
//   one write(2) per entry. A reader takes only whole lines that parse; a
//   line cut by a crash is dropped when the file is next opened. When the
//   file holds twice the bound, it is replaced (WriteFileAtomic) by the
//   newest `bound` entries, so a crash during the rewrite leaves the old
//   file whole. Entry fields: "id" (increasing), "time" (seconds since the
//   epoch), "kind" (below), "path"; as the kind has them "size" (bytes),
//   "from" (a move's old path), "side" ("nas" or "drive": where a move
//   happened or an item was left out), "folder" (a deleted folder),
//   "copy", "at_path", "in_copy" (a conflict: the conflict copy's path and
//   which side's version is at the path and in the copy), "reason" (why an
//   item was left out, in plain words).
//   Kinds: "uploaded", "downloaded", "moved", "deleted_on_nas",
//   "deleted_on_drive", "kept_both", "left_out".
// - "conflicts.json": {"conflicts":[...]} with the open conflicts, oldest
//   first, each {"id","time","path","copy","at_path","in_copy"} (the id is
//   that of its "kept_both" entry); replaced whole (WriteFileAtomic) at each
//   change. At most `bound` are kept: a newer one pushes out the oldest.
//
// Ownership: what the readers return are copies owned by the caller.
// Threads: any thread may call anything. One mutex of the journal guards
// its memory and its files; it is a leaf lock: callers may hold the
// file-table lock or any other lock, and nothing else is taken while it is
// held. Appending does file I/O under it (one write; a rewrite every
// `bound` entries).
// Results: 0 or a negated errno. An entry is kept in memory (and served)
// also when its file cannot be written.
#ifndef CIRRAD_JOURNAL_H_
#define CIRRAD_JOURNAL_H_

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "daemon_state.h"

struct json_object;

enum class JournalKind {
  Uploaded,
  Downloaded,
  Moved,
  DeletedOnNas,
  DeletedOnDrive,
  KeptBoth,
  LeftOut,
};

// The name of a kind in the files and answers ("uploaded", ...).
const char* JournalKindName(JournalKind kind);

struct JournalEntry {
  int64_t iId = 0;
  int64_t tTime = 0;
  JournalKind kind = JournalKind::Uploaded;
  std::string path;
  std::string from;    // Moved: the old path
  std::string side;    // Moved, LeftOut: "nas" or "drive"
  std::string copy;    // KeptBoth: the conflict copy's path
  std::string atPath;  // KeptBoth: whose version is at `path`
  std::string inCopy;  // KeptBoth: whose version is in `copy`
  std::string reason;  // LeftOut
  int64_t iSize = -1;  // Uploaded, Downloaded; -1 when not known
  bool bFolder = false;
};

// The entry as the JSON object of the file and of the answers; the caller
// releases it (json_object_put).
json_object* JournalEntryJson(const JournalEntry& entry);
// An open conflict as its JSON object; the caller releases it.
json_object* ConflictJson(const JournalEntry& conflict);

class Journal {
 public:
  static constexpr size_t kDefaultBound = 500;

  explicit Journal(size_t iBound = kDefaultBound);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Loads both files from strDir (missing files: empty) and opens the
  // journal for appending, replacing it first when it held a cut or
  // unreadable line or more than the bound. Forgets what was held before.
  // 0, or the negated errno of opening the journal for appending (the
  // journal then lives in memory only).
  [[nodiscard]] int Open(const std::string& strDir);
  // Closes the files; the memory stays readable.
  void Close();

  // Adds an entry (its id and, when 0, its time are filled in). Returns the
  // new id, or a negated errno when the file could not be written.
  int64_t Add(JournalEntry entry);
  // As Add for a "kept_both" entry, and records it as an open conflict.
  int64_t AddConflict(JournalEntry entry);
  // As Add for a "left_out" entry, unless the same item (side, path and
  // reason) was already recorded as left out: the indexes record what they
  // leave out at every walk. 0 when it was known.
  int64_t AddLeftOut(JournalEntry entry);

  // The newest iLimit entries, newest first.
  [[nodiscard]] std::vector<JournalEntry> Recent(size_t iLimit) const;
  // The open conflicts, newest first.
  [[nodiscard]] std::vector<JournalEntry> Conflicts() const;
  // Forgets the open conflict iId. 0; -ENOENT when there is none; the
  // negated errno of writing the file (the conflict is forgotten anyway).
  [[nodiscard]] int Dismiss(int64_t iId);

 private:
  int64_t AddLocked(JournalEntry* pEntry);  // REQUIRES: tLock held
  int CompactLocked();                      // REQUIRES: tLock held
  int WriteConflictsLocked();               // REQUIRES: tLock held
  int OpenAppendLocked();                   // REQUIRES: tLock held
  static std::string LeftOutKey(const JournalEntry& entry);

  const size_t iBound;
  mutable pthread_mutex_t tLock;
  // Guarded by tLock.
  std::string strJournalPath;
  std::string strConflictsPath;
  int iFd = -1;
  size_t iFileLines = 0;
  int64_t iNextId = 1;
  std::deque<JournalEntry> entries;    // oldest first, at most iBound
  std::deque<JournalEntry> conflicts;  // oldest first, at most iBound
  std::set<std::string> setLeftOut;    // LeftOutKey of recorded items
};

// The daemon's journal, opened by its start-up in the configuration folder.
extern Journal g_Journal;

// The calls of the tasks and indexes, one per kind of action, on g_Journal.
// Any thread; a null path records nothing.
void JournalUploaded(const char* pszPath, int64_t iSize);
void JournalDownloaded(const char* pszPath, int64_t iSize);
// The item at pszFrom was moved or renamed to pszTo on `side`.
void JournalMoved(SyncSide side, const char* pszFrom, const char* pszTo);
// The item at pszPath was deleted on `side` (Local: on the NAS).
void JournalDeleted(SyncSide side, const char* pszPath, bool bFolder);
// Both versions of pszPath were kept: the NAS's own version was renamed
// aside to the name pszCopyName (a name in the same folder) and the
// drive's version goes to pszPath. Also an open conflict.
void JournalKeptBoth(const char* pszPath, const char* pszCopyName);
// The item at pszPath was left out of synchronisation on side iSide
// (LeftOutSide) for reason iReason (LeftOutReason, left_out.h).
void JournalLeftOut(int iSide, const char* pszPath, int iReason);

#endif  // CIRRAD_JOURNAL_H_
