// sync_cases.h - the decision table of the synchronisation engine as test
// cases: the local tree, the drive and the recorded state of a path before,
// and both trees and the recorded paths once everything settled. Shared by
// the engine test (passes driven directly) and the daemon test (the real
// cirradd process).
#ifndef CIRRAD_TESTS_SYNC_CASES_H_
#define CIRRAD_TESTS_SYNC_CASES_H_

#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace sync_cases {

constexpr int64_t T1 = 1600000000, T2 = 1600001000, T3 = 1600002000;
constexpr char kDir[] = "<dir>";

using Tree = std::map<std::string, std::string>;  // path -> content or kDir

struct Entry {
  const char* path;
  const char* data;  // null for a folder
  int64_t t;
};

struct Case {
  Case(const char* n, std::vector<Entry> l, std::vector<Entry> r,
       std::vector<Entry> s, Tree w, std::set<std::string> ws, bool remoteDel = true,
       bool localDel = true, Tree wr = Tree())
      : name(n),
        local(l),
        remote(r),
        sync(s),
        want(w),
        wantSync(ws),
        bRemoteDelete(remoteDel),
        bLocalDelete(localDel),
        wantRemote(wr) {}
  const char* name;
  std::vector<Entry> local, remote, sync;
  Tree want;  // both trees afterwards
  std::set<std::string> wantSync;
  bool bRemoteDelete;
  bool bLocalDelete;
  Tree wantRemote;  // when the remote tree differs from `want`
  // Text the status board shows once the row settled (null: none asked).
  const char* wantBoard = nullptr;
  // Settles without a single transfer link (nothing moves either way).
  bool bNoTransfer = false;
};

inline Case ShownOnBoard(Case c, const char* text) {
  c.wantBoard = text;
  return c;
}

inline Case WithoutTransfer(Case c) {
  c.bNoTransfer = true;
  return c;
}

// How a failing parameterised test names its row.
inline void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The row's name as a test name: "changed on the drive" -> ChangedOnTheDrive.
inline std::string TestName(const Case& c) {
  std::string out;
  bool upper = true;
  for (const char* p = c.name; *p != '\0'; ++p) {
    const char ch = *p;
    const bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                       (ch >= '0' && ch <= '9');
    if (!alnum) {
      upper = true;
    } else {
      out +=
          upper && ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
      upper = false;
    }
  }
  return out;
}

inline std::vector<Case> DecisionTableCases() {
  return {
      {"equal pair recorded",
       {{"/f.txt", "A", T1}},
       {{"/f.txt", "A", T1}},
       {},
       {{"/f.txt", "A"}},
       {"/f.txt"}},
      {"conflict keeps both versions",
       {{"/f.txt", "A", T1}},
       {{"/f.txt", "BB", T2}},
       {},
       {{"/f.txt", "BB"}, {"/f(1).txt", "A"}},
       {"/f.txt", "/f(1).txt"}},
      {"equal content other time",
       {{"/f.txt", "A", T1}},
       {{"/f.txt", "A", T2}},
       {},
       {{"/f.txt", "A"}},
       {"/f.txt"}},
      {"unchanged",
       {{"/f.txt", "A", T1}},
       {{"/f.txt", "A", T1}},
       {{"/f.txt", "A", T1}},
       {{"/f.txt", "A"}},
       {"/f.txt"}},
      {"changed alike",
       {{"/f.txt", "BB", T2}},
       {{"/f.txt", "BB", T2}},
       {{"/f.txt", "A", T1}},
       {{"/f.txt", "BB"}},
       {"/f.txt"}},
      {"changed on the drive",
       {{"/f.txt", "A", T1}},
       {{"/f.txt", "BB", T2}},
       {{"/f.txt", "A", T1}},
       {{"/f.txt", "BB"}},
       {"/f.txt"}},
      {"changed locally",
       {{"/f.txt", "BB", T2}},
       {{"/f.txt", "A", T1}},
       {{"/f.txt", "A", T1}},
       {{"/f.txt", "BB"}},
       {"/f.txt"}},
      // Changed locally, but to what the drive already holds: recorded
      // without an upload.
      WithoutTransfer({"local edit equal to the drive",
                       {{"/f.txt", "BB", T2}},
                       {{"/f.txt", "BB", T1}},
                       {{"/f.txt", "A", T1}},
                       {{"/f.txt", "BB"}},
                       {"/f.txt"}}),
      {"changed on both sides",
       {{"/f.txt", "BB", T2}},
       {{"/f.txt", "CCC", T3}},
       {{"/f.txt", "A", T1}},
       {{"/f.txt", "CCC"}, {"/f(1).txt", "BB"}},
       {"/f.txt", "/f(1).txt"}},
      // Equal whole-second times with different contents (edited on both
      // sides within one second): a conflict, never recorded as one file.
      {"equal times, other content",
       {{"/f.txt", "AA", T1}},
       {{"/f.txt", "BB", T1}},
       {},
       {{"/f.txt", "BB"}, {"/f(1).txt", "AA"}},
       {"/f.txt", "/f(1).txt"}},
      {"changed on both sides within one second",
       {{"/f.txt", "BB", T2}},
       {{"/f.txt", "CC", T2}},
       {{"/f.txt", "A", T1}},
       {{"/f.txt", "CC"}, {"/f(1).txt", "BB"}},
       {"/f.txt", "/f(1).txt"}},
      {"new local file",
       {{"/f.txt", "A", T1}},
       {},
       {},
       {{"/f.txt", "A"}},
       {"/f.txt"}},
      {"deleted on the drive",
       {{"/f.txt", "A", T1}},
       {},
       {{"/f.txt", "A", T1}},
       {},
       {}},
      {"changed locally after the drive deleted it",
       {{"/f.txt", "BB", T2}},
       {},
       {{"/f.txt", "A", T1}},
       {{"/f.txt", "BB"}},
       {"/f.txt"}},
      {"new file on the drive",
       {},
       {{"/f.txt", "A", T1}},
       {},
       {{"/f.txt", "A"}},
       {"/f.txt"}},
      {"deleted locally", {}, {{"/f.txt", "A", T1}}, {{"/f.txt", "A", T1}}, {}, {}},
      {"changed on the drive after a local deletion",
       {},
       {{"/f.txt", "BB", T2}},
       {{"/f.txt", "A", T1}},
       {{"/f.txt", "BB"}},
       {"/f.txt"}},
      {"deleted on both sides",
       {},
       {},
       {{"/f.txt", "A", T1}, {"/d", nullptr, T1}},
       {},
       {}},
      {"new local folder", {{"/d", nullptr, T1}}, {}, {}, {{"/d", kDir}}, {"/d"}},
      {"new folder on the drive",
       {},
       {{"/d", nullptr, T1}},
       {},
       {{"/d", kDir}},
       {"/d"}},
      {"nested new local folders",
       {{"/a/b/c", nullptr, T1}},
       {},
       {},
       {{"/a", kDir}, {"/a/b", kDir}, {"/a/b/c", kDir}},
       {"/a", "/a/b", "/a/b/c"}},
      {"nested new drive folders",
       {},
       {{"/a/b/c", nullptr, T1}},
       {},
       {{"/a", kDir}, {"/a/b", kDir}, {"/a/b/c", kDir}},
       {"/a", "/a/b", "/a/b/c"}},
      {"folder deleted on the drive",
       {{"/d", nullptr, T1}, {"/d/x.txt", "A", T1}},
       {},
       {{"/d", nullptr, T1}, {"/d/x.txt", "A", T1}},
       {},
       {}},
      {"folder deleted locally",
       {},
       {{"/d", nullptr, T1}, {"/d/x.txt", "A", T1}},
       {{"/d", nullptr, T1}, {"/d/x.txt", "A", T1}},
       {},
       {}},
      {"folder on both sides",
       {{"/d", nullptr, T1}},
       {{"/d", nullptr, T2}},
       {},
       {{"/d", kDir}},
       {"/d"}},
      // A folder deleted on one side while a new file was added inside it on
      // the other: the new file survives (and its folder with it); only the
      // synchronised content goes.
      {"deleted folder with new content",
       {{"/d/old.txt", "A", T1}, {"/d/new.txt", "BB", T2}},
       {},
       {{"/d", nullptr, T1}, {"/d/old.txt", "A", T1}},
       {{"/d", kDir}, {"/d/new.txt", "BB"}},
       {"/d", "/d/new.txt"}},
      {"remote deletion off brings the file back",
       {},
       {{"/f.txt", "A", T1}},
       {{"/f.txt", "A", T1}},
       {{"/f.txt", "A"}},
       {"/f.txt"},
       false,
       true},
      {"local deletion off brings the file back",
       {{"/f.txt", "A", T1}},
       {},
       {{"/f.txt", "A", T1}},
       {{"/f.txt", "A"}},
       {"/f.txt"},
       true,
       false},
      // A change that keeps the modification time (a copy with its times, an
      // archive unpacked again): a different size, or on the drive a
      // different digest, is a change too, and the side that changed wins.
      {"local edit keeping the time",
       {{"/f.txt", "BB", T1}},
       {{"/f.txt", "A", T1}},
       {{"/f.txt", "A", T1}},
       {{"/f.txt", "BB"}},
       {"/f.txt"}},
      {"drive edit keeping the time",
       {{"/f.txt", "A", T1}},
       {{"/f.txt", "BB", T1}},
       {{"/f.txt", "A", T1}},
       {{"/f.txt", "BB"}},
       {"/f.txt"}},
      {"drive edit keeping the time and size",
       {{"/f.txt", "A", T1}},
       {{"/f.txt", "B", T1}},
       {{"/f.txt", "A", T1}},
       {{"/f.txt", "B"}},
       {"/f.txt"}},
      // Such a change also beats a deletion on the other side.
      {"deleted on the drive after a local edit keeping the time",
       {{"/f.txt", "BB", T1}},
       {},
       {{"/f.txt", "A", T1}},
       {{"/f.txt", "BB"}},
       {"/f.txt"}},
      {"deleted locally after a drive edit keeping the time",
       {},
       {{"/f.txt", "B", T1}},
       {{"/f.txt", "A", T1}},
       {{"/f.txt", "B"}},
       {"/f.txt"}},
      // A synchronised file replaced by a folder of the same name, or a
      // folder by a file, on one side: that side wins; the replaced item on
      // the other side is deleted (NAS: recycle bin) and the new kind
      // carried over.
      {"file replaced by a folder locally",
       {{"/k/in.txt", "I", T1}},
       {{"/k", "A", T1}},
       {{"/k", "A", T1}},
       {{"/k", kDir}, {"/k/in.txt", "I"}},
       {"/k", "/k/in.txt"}},
      {"folder replaced by a file locally",
       {{"/k", "A", T2}},
       {{"/k/in.txt", "I", T1}},
       {{"/k", nullptr, T1}, {"/k/in.txt", "I", T1}},
       {{"/k", "A"}},
       {"/k"}},
      {"file replaced by a folder on the drive",
       {{"/k", "A", T1}},
       {{"/k/in.txt", "I", T1}},
       {{"/k", "A", T1}},
       {{"/k", kDir}, {"/k/in.txt", "I"}},
       {"/k", "/k/in.txt"}},
      {"folder replaced by a file on the drive",
       {{"/k/in.txt", "I", T1}},
       {{"/k", "A", T2}},
       {{"/k", nullptr, T1}, {"/k/in.txt", "I", T1}},
       {{"/k", "A"}},
       {"/k"}},
      // With the deletion switch of the other side off, nothing is deleted:
      // both are kept and the board says so.
      ShownOnBoard({"file replaced by a folder locally, drive deletion off",
                    {{"/k/in.txt", "I", T1}},
                    {{"/k", "A", T1}},
                    {{"/k", "A", T1}},
                    {{"/k", kDir}, {"/k/in.txt", "I"}},
                    {},
                    false,
                    true,
                    {{"/k", "A"}}},
                   "both are kept"),
      ShownOnBoard({"folder replaced by a file on the drive, local deletion off",
                    {{"/k/in.txt", "I", T1}},
                    {{"/k", "A", T2}},
                    {{"/k", nullptr, T1}, {"/k/in.txt", "I", T1}},
                    {{"/k", kDir}, {"/k/in.txt", "I"}},
                    {},
                    true,
                    false,
                    {{"/k", "A"}}},
                   "both are kept"),
      // Replaced on one side and changed on the other: both kept, shown.
      ShownOnBoard({"file replaced by a folder locally and changed on the drive",
                    {{"/k/in.txt", "I", T1}},
                    {{"/k", "BB", T2}},
                    {{"/k", "A", T1}},
                    {{"/k", kDir}, {"/k/in.txt", "I"}},
                    {"/k"},
                    true,
                    true,
                    {{"/k", "BB"}}},
                   "both are kept"),
      // File locally, folder on the drive: neither side is touched, and the
      // other passes still run (the new file is uploaded).
      ShownOnBoard({"kind conflict",
                    {{"/k", "A", T1}, {"/n.txt", "N", T1}},
                    {{"/k/inner.txt", "I", T1}},
                    {},
                    {{"/k", "A"}, {"/n.txt", "N"}},
                    {"/n.txt"},
                    true,
                    true,
                    {{"/k", kDir}, {"/k/inner.txt", "I"}, {"/n.txt", "N"}}},
                   "both are kept"),
      // Kind conflicts both ways: nothing below the folder of either moves
      // (it would have to be made below the other side's file).
      WithoutTransfer(
          ShownOnBoard({"kind conflicts both ways",
                        {{"/k", "A", T1}, {"/j/inner.txt", "J", T1}},
                        {{"/k/inner.txt", "I", T1}, {"/j", "B", T1}},
                        {},
                        {{"/k", "A"}, {"/j", kDir}, {"/j/inner.txt", "J"}},
                        {},
                        true,
                        true,
                        {{"/k", kDir}, {"/k/inner.txt", "I"}, {"/j", "B"}}},
                       "both are kept")),
  };
}

}  // namespace sync_cases

#endif  // CIRRAD_TESTS_SYNC_CASES_H_
