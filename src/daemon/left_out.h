// left_out.h - what one side's index leaves out on purpose.
//
// An item that exists on one side but is not in that side's index (a file
// above the largest indexed size, a name that is excluded or cannot be used
// safely, an entry that could not be read) must never read as "deleted":
// the passes would then delete the other side's copy, or delete its folder
// with it. The indexes record such items in the table LeftOut of test.db,
// and every pass treats a path that is left out on either side (or lies
// below a left-out folder) as excluded: it is not transferred, not deleted,
// and it keeps the folder around it from being deleted.
//
// Table LeftOut(PATH, SIDE, PARENT, ISFOLDER, SIZE, REASON), key (PATH,
// SIDE); ISFOLDER is 0 only for an item known not to be a folder. The
// local rows are rebuilt by every full walk of the local index; the remote
// rows of a folder are replaced whenever the remote merge lists that folder
// completely, like the folder's rows in RemoteFiles. InitFilesTables
// (filetable.h) creates the table with the others and forgets the local rows
// (the local index is rebuilt at every start).
//
// Threads: every function runs statements through SendQuery (file-table
// lock); callers that already hold the lock may call them (ShowLeftOut
// excepted: it uses the board). Results: 0 or the
// failed statement's result, unless stated otherwise.
#ifndef CIRRAD_LEFT_OUT_H_
#define CIRRAD_LEFT_OUT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "filetable.h"  // LeftOutSide

enum LeftOutReason {
  kLeftOutExcluded = 0,    // a name synchronisation never touches, another kind
  kLeftOutTooLarge = 1,    // above the largest indexed size
  kLeftOutUnusable = 2,    // a drive name or path that cannot be used safely
  kLeftOutUnreadable = 3,  // a local item the daemon may not read
  kLeftOutLink = 4,        // a local link not followed (to a folder, out of
                           // the folder), a second path to a folder walked
  kLeftOutAppFolder = 5,   // the app's own configuration or staging folder
};

// Records one item (replacing an earlier record of the path on that side).
[[nodiscard]] int RecordLeftOut(LeftOutSide side, const char* pszPath,
                                const char* pszParent, bool bFolder, int64_t iSize,
                                LeftOutReason reason);
// Forgets the record of pszPath on that side and, with bBelowToo, every
// record below it. Returns the number of records the path itself had (0 or
// 1), or the failed statement's result.
[[nodiscard]] int ForgetLeftOut(LeftOutSide side, const char* pszPath,
                                bool bBelowToo);
// Forgets the records of one folder's direct entries on that side.
[[nodiscard]] int ForgetLeftOutIn(LeftOutSide side, const char* pszParent);
// Forgets every record of that side.
[[nodiscard]] int ForgetLeftOutSide(LeftOutSide side);

// SQL conditions on a path expression (for example "X.PATH"), for the
// passes. Each is true when a record of either side is the path itself or
// a folder above it (AtOrAbove), or lies below the path (Below). When the
// table is empty they are the constant 0, which costs nothing per row.
std::string LeftOutAtOrAboveSql(const char* pszPathExpr);
std::string LeftOutBelowSql(const char* pszPathExpr);

// Up to iMax paths recorded for a reason (either side, by path), and the
// total number through piTotal (-1 when the count failed).
std::vector<std::string> LeftOutPaths(LeftOutReason reason, int iMax, int* piTotal);

// Shows (or removes) the board's rows for what is left out for a reason the
// user may want to act on (every reason but kLeftOutExcluded): one row per
// reason, naming the first paths. Control thread (the rows' slots are its
// own); posts under the board's lock after the table was read.
void ShowLeftOut();

#endif  // CIRRAD_LEFT_OUT_H_
