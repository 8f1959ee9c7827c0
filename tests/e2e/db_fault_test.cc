// The engine when its table file fails: for i = 1, 2, 3, ... the i-th
// operation of one kind (I/O error, disk full, busy) on the table file fails
// once during a whole synchronisation. Afterwards the following cycles must
// reach the same state as a run without faults: the same files on both
// sides and the same synchronised rows, so nothing was transferred, renamed
// aside or deleted because of the failed call.
// CIRRAD_DB_FAULT_STRIDE=1 tries every i (the long form); the default tries
// a spread of them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "sqlite_fault.h"
#include "sync_env.h"

using namespace sync_env;

namespace {

// One of each kind of work: new files and folders both ways, an edit, and
// a deletion carried over each way.
void Prepare(SyncEnv& e) {
  e.Local("/new_local.txt", "NL", T1);
  e.LocalDir("/ldir");
  e.Local("/ldir/a.txt", "LA", T1);
  e.Remote("/new_remote.txt", "NR", T1);
  e.RemoteDir("/rdir");
  e.Remote("/rdir/b.txt", "RB", T1);
  e.Local("/same.txt", "S", T1);
  e.Remote("/same.txt", "S", T1);
  e.Sync("/same.txt", false, T1, 1);
  e.Local("/gone_on_drive.txt", "G1", T1);
  e.Sync("/gone_on_drive.txt", false, T1, 2);
  e.Remote("/gone_locally.txt", "G2", T1);
  e.Sync("/gone_locally.txt", false, T1, 2);
  e.Local("/edit.txt", "E2", T2);
  e.Remote("/edit.txt", "E1", T1);
  e.Sync("/edit.txt", false, T1, 2);
}

SyncSwitches Switches() {
  SyncSwitches sw;
  sw.bRemoteDelete = true;
  sw.bLocalDelete = true;
  return sw;
}

struct Outcome {
  Tree local, remote;
  std::set<std::string> sync;
  long ops = 0;  // operations of the armed kind counted
};

// One whole synchronisation with the n-th operation of `kind` failing
// (n = 0: none), then cycles without faults until nothing changes.
Outcome SyncWithFault(sqlite_fault::Kind kind, long n) {
  Outcome out;
  SyncEnv e;
  e.Start();
  if (::testing::Test::HasFatalFailure()) return out;
  Prepare(e);
  e.bTolerateErrors = true;
  sqlite_fault::Arm(kind, n);
  const SyncSwitches sw = Switches();
  for (int i = 0; i < 6; ++i) (void)e.Cycle(sw);
  out.ops = sqlite_fault::Count();
  sqlite_fault::Arm(kind, 0);
  EXPECT_LE(e.Settle(sw), 12) << "no quiet point after the fault";
  out.local = e.LocalTree();
  out.remote = e.RemoteTree();
  out.sync = e.SyncPaths();
  if (getenv("CIRRAD_DB_FAULT_DUMP") != nullptr) {
    for (const char* t :
         {"LocalFiles", "RemoteFiles", "SyncFiles", "KindConflicts"}) {
      TableList* p = nullptr;
      (void)SendQuery(&p, "SELECT * FROM %s;", t);
      printf("== %s\n", t);
      for (TableList* q = p; q; q = q->pNext) {
        for (int i = 0; i < q->iCol; ++i)
          printf("%s|", q->ppszColValue[i] ? q->ppszColValue[i] : "-");
        printf("\n");
      }
      delete p;
    }
  }
  return out;
}

long Stride(long total) {
  const char* s = getenv("CIRRAD_DB_FAULT_STRIDE");
  if (s != nullptr && atol(s) > 0) return atol(s);
  return total / 25 + 1;  // about 25 runs per kind
}

long First() {
  const char* s = getenv("CIRRAD_DB_FAULT_FIRST");
  return s != nullptr && atol(s) > 0 ? atol(s) : 1;
}

}  // namespace

TEST(TableFileFaults, EachFailedCallConvergesToTheSameState) {
  ASSERT_EQ(0, sqlite_fault::Install());
  for (sqlite_fault::Kind kind :
       {sqlite_fault::kIoError, sqlite_fault::kDiskFull, sqlite_fault::kBusy}) {
    SCOPED_TRACE(sqlite_fault::KindName(kind));
    const Outcome ref = SyncWithFault(kind, 0);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_GT(ref.ops, 0) << "nothing of this kind to fail";
    const Tree want = {{"/new_local.txt", "NL"}, {"/ldir", kDir},
                       {"/ldir/a.txt", "LA"},    {"/new_remote.txt", "NR"},
                       {"/rdir", kDir},          {"/rdir/b.txt", "RB"},
                       {"/same.txt", "S"},       {"/edit.txt", "E2"}};
    EXPECT_EQ(TreeText(want), TreeText(ref.local));
    EXPECT_EQ(TreeText(want), TreeText(ref.remote));
    const long stride = Stride(ref.ops);
    for (long n = First(); n <= ref.ops; n += stride) {
      SCOPED_TRACE("operation " + std::to_string(n) + " of " +
                   std::to_string(ref.ops));
      const Outcome got = SyncWithFault(kind, n);
      EXPECT_EQ(TreeText(ref.local), TreeText(got.local));
      EXPECT_EQ(TreeText(ref.remote), TreeText(got.remote));
      EXPECT_EQ(ref.sync, got.sync);
    }
  }
}
