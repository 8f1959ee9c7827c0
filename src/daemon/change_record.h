// change_record.h - the record of the paths whose rows changed since the
// last comparison cycle, and the set of paths one cycle looks at.
//
// A comparison cycle need not look at a path whose rows in LocalFiles,
// RemoteFiles and SyncFiles are as they were when the last cycle looked at
// them: its passes would decide what they decided then. The record makes
// that knowable. Temporary triggers of the connection append the path of
// every row inserted, deleted or updated in those three tables (an update
// that moves a row: both paths), and of every change to LeftOut, to the
// temporary table ChangedPaths(SEQ, PATH, DEEP), so every writer is
// covered, whatever statement it runs (the local walk and events, the
// remote merge, the tasks, the upkeep of SyncFiles). DEEP marks a path
// whose change can change what the passes decide below it (a record of
// something left out, a path that left a list of exclusions).
//
// A cycle takes a mark (ChangeRecordMark), builds its scope from the record
// up to the mark or, when it must look at everything, from one scan of the
// tables (BuildScopeFromRecord, BuildScopeFromScan), and once it has done
// all it could for those paths forgets the record up to the mark
// (ForgetChangesUpTo): what changed meanwhile stays for the next cycle.
//
// A record is only as good as its triggers. Dropping a table drops its
// triggers too (LocalFiles is made anew by every full walk), and the
// temporary objects end with the connection: EnsureChangeRecord makes what
// is missing and says so, and the cycle then looks at everything.
// RequestFullComparison asks the same of the next cycle explicitly (a full
// walk of either index, a confirmation, the synchronised folder's state).
//
// Threads: statements run through SendQuery (file-table lock), so any
// thread may write the tables while a cycle runs; the scope and the mark
// are used by the control thread only. RequestFullComparison and
// TakeFullComparisonRequest are atomic and may be called from any thread.
// Results: 0 (or a count) on success, a negative number on failure.
#ifndef CIRRAD_CHANGE_RECORD_H_
#define CIRRAD_CHANGE_RECORD_H_

#include <cstdint>
#include <string>

// Makes ChangedPaths, the cycle's scope table CycleScope and the triggers
// on LocalFiles, RemoteFiles, SyncFiles and LeftOut where they are missing.
// 1 when anything had to be made (the record may have missed changes), 0
// when all was there, negative on failure.
[[nodiscard]] int EnsureChangeRecord();
// Records the deletions of rows of the temporary table pszTable (its path
// column PATH) as deep changes, so that a path leaving a list of
// exclusions is looked at again with what lies below it. Makes the
// trigger when it is missing: 1 then, 0 when it was there, negative on
// failure. pszTable is a program constant naming an existing table.
[[nodiscard]] int WatchDeletions(const char* pszTable);
// Adds pszPath to the record, as changed now (after any mark taken
// before): a path a cycle had to pass over (a transfer of it still runs)
// stays for the next one. 0, -22 for null, or the failure.
[[nodiscard]] int RecordChangedPath(const char* pszPath);
// The number of the newest entry of the record (0 when empty; -1 on
// failure).
[[nodiscard]] int64_t ChangeRecordMark();
// The number of entries up to iMark (a path may have several).
[[nodiscard]] int CountChangesUpTo(int64_t iMark);
// Forgets the entries up to iMark. 0 or the failure.
[[nodiscard]] int ForgetChangesUpTo(int64_t iMark);
// Forgets the entries after iAfter up to iUpTo. 0 or the failure.
[[nodiscard]] int ForgetChangesBetween(int64_t iAfter, int64_t iUpTo);

// The cycle's scope from the record up to iMark: the recorded paths; the
// paths of the same item elsewhere (a move: the record of a vanished path
// and the item with that record's inode or resource id, and the reverse);
// everything below a recorded path that is a folder on one side but not a
// folder on all three, or whose change was deep; and every folder above
// all of these. Stops adding once more than iMax paths are in it. The
// number of paths in the scope, or negative on failure.
[[nodiscard]] int BuildScopeFromRecord(int64_t iMark, int iMax);
// The cycle's scope from the tables themselves: every path that is not on
// all three with the same kind and unchanged on both sides since
// synchronised (for folders: also unless the synchronised time agrees
// with one side), and every folder above those. Such a settled path is no
// candidate of any pass. The number of paths, or negative on failure.
[[nodiscard]] int BuildScopeFromScan(int iMax);
// An SQL condition true when the path expression (a program constant such
// as "L.PATH") is in the cycle's scope; written so that SQLite looks the
// scope's paths up in the table's PATH index instead of reading the table.
std::string InCycleScopeSql(const char* pszPathExpr);

// Asks the next cycle to look at everything. Any thread.
void RequestFullComparison();
// True (and the request cleared) when a full comparison was asked for
// since the last call. Control thread.
[[nodiscard]] bool TakeFullComparisonRequest();

#endif  // CIRRAD_CHANGE_RECORD_H_
