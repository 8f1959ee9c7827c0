// sync_env.h - the synchronisation engine driven in-process on real
// pieces: a real synchronised folder (LocalFSM), a real SQLite file with the
// daemon's tables, the drive of the service emulator over real HTTP
// (CirApiFSM), and the real index updaters. Each cycle re-indexes both sides
// completely, runs the passes as the control loop does and waits for the
// tasks they started.
#ifndef CIRRAD_TESTS_SUPPORT_SYNC_ENV_H_
#define CIRRAD_TESTS_SUPPORT_SYNC_ENV_H_

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "cir_api.h"
#include "cirrad_api.h"
#include "client_env.h"
#include "daemon_index.h"
#include "engine_env.h"
#include "filetable.h"
#include "localfsm.h"
#include "path_backoff.h"
#include "status_board.h"
#include "sync_e2e_util.h"
#include "sync_engine.h"

namespace sync_env {

using namespace client_test;
using namespace sync_cases;
using sync_e2e::ReadTree;
using sync_e2e::SetTime;
using sync_e2e::TreeText;

// The in-process board as the status socket would serve it.
inline std::string Board() {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  g_StatusM.PrintMsg(f);
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

// One synchronised pair: a local folder, the emulator's drive, the tables
// (see EngineEnv), with the steps of a test.
class SyncEnv : public EngineEnv {
 public:
  void Start() { ASSERT_EQ(0, EngineEnv::Start()); }

  void Local(const std::string& p, const std::string& data, int64_t t) {
    ASSERT_TRUE(WriteFile(local + p, data));
    SetTime(local + p, t);
  }
  void LocalDir(const std::string& p) { MkdirP(local + p); }
  void Remote(const std::string& p, const std::string& data, int64_t t) {
    ASSERT_TRUE(env.PutRemote(p, data));
    SetTime(env.emu.DiskPath(p), t);
  }
  void RemoteDir(const std::string& p) { env.MkdirRemote(p); }
  void Sync(const std::string& p, bool dir, int64_t t, int64_t size) {
    ASSERT_EQ(0, sync_e2e::InsertSyncRow(p, dir, t, size));
  }
  void Sync(const Entry& x) { ASSERT_EQ(0, sync_e2e::InsertSyncEntry(x)); }

  // Both indexes rebuilt completely, as after a full walk and a full merge.
  // A side whose walk or merge failed counts as not indexed, as in the
  // daemon; such a failure fails the test unless bTolerateErrors is set.
  void Index() {
    int rcLocal, rcRemote;
    {
      Lock guard(FileTableLock());
      rcLocal = SendQuery(nullptr, "DELETE FROM LocalFiles;");
      if (rcLocal == 0) rcLocal = g_pLocalFSM->ResetEvent();
      if (rcLocal == 0) rcLocal = MointerLocalFiles("/", "/", 0);
    }
    rcRemote = SendQuery(nullptr, "DELETE FROM RemoteFiles;");
    if (rcRemote == 0) rcRemote = UpdateRemoteTable("/", "/", 0, "RemoteFiles");
    bLocalIndexed = rcLocal == 0;
    bRemoteIndexed = rcRemote == 0;
    if (!bTolerateErrors) {
      ASSERT_EQ(0, rcLocal);
      ASSERT_EQ(0, rcRemote);
    }
  }

  // The passes once over the tables as they stand; their tasks are waited
  // for. The result of RunSyncPasses.
  int Passes(const SyncSwitches& sw) {
    int slot = -1;
    int rc = RunSyncPasses(sw, local.c_str(), &slot);
    TransferExecuter.JoinAll();
    g_Executer.JoinAll();
    return rc;
  }

  // One cycle: both sides indexed anew, then the passes. The result of
  // RunSyncPasses.
  int Cycle(const SyncSwitches& sw) {
    Index();
    g_bReIndex = false;
    return Passes(sw);
  }

  std::string Snapshot() {
    TableList* p = nullptr;
    (void)SendQuery(&p, "SELECT PATH,MTIME,ISFOLDER FROM SyncFiles;");
    std::string s;
    for (TableList* q = p; q; q = q->pNext) {
      for (int i = 0; i < q->iCol; ++i)
        s += q->ppszColValue[i] ? q->ppszColValue[i] : "-";
      s += ";";
    }
    delete p;
    return TreeText(LocalTree()) + "|" + TreeText(RemoteTree()) + "|" + s;
  }

  // Cycles until a cycle changes nothing; the number of cycles run.
  int Settle(const SyncSwitches& sw, int iMax = 12) {
    for (int i = 1; i <= iMax; ++i) {
      Index();
      std::string before = Snapshot();
      int rc = Cycle(sw);
      bool reindex = g_bReIndex;
      if (rc == 0 && !reindex && before == Snapshot()) return i;
    }
    return iMax + 1;
  }

  Tree LocalTree() {
    Tree t;
    ReadTree(local, "/", &t);
    return t;
  }
  Tree RemoteTree() {
    Tree t;
    ReadTree(env.emu.DiskPath(""), "/", &t);
    return t;
  }
  std::set<std::string> SyncPaths() {
    TableList* p = nullptr;
    (void)SendQuery(&p, "SELECT PATH FROM SyncFiles;");
    std::set<std::string> s;
    for (TableList* q = p; q; q = q->pNext) s.insert(q->ppszColValue[0]);
    delete p;
    return s;
  }

  bool bTolerateErrors = false;
};

// A test with its own started SyncEnv `e`; a failed start skips the body.
class SyncEnvTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(e.Start()); }
  SyncEnv e;
};

}  // namespace sync_env

#endif  // CIRRAD_TESTS_SUPPORT_SYNC_ENV_H_
