// engine_env.h - the synchronisation engine's process-wide pieces set up over
// one ClientEnv, for tests and benchmarks that drive the passes in process:
// a synchronised folder `local` (LocalFSM), the drive of the emulator
// (CirApiFSM with a staging folder), the daemon's tables in a fresh SQLite
// file, the failed-upload log, and the guard, back-off and loop state as at a
// daemon's start. One EngineEnv at a time: the managers and tables are the
// engine's globals.
#ifndef CIRRAD_TESTS_SUPPORT_ENGINE_ENV_H_
#define CIRRAD_TESTS_SUPPORT_ENGINE_ENV_H_

#include <cstdlib>
#include <string>

#include "cir_api.h"
#include "cirrad_api.h"
#include "client_env.h"
#include "daemon_index.h"
#include "filetable.h"
#include "localfsm.h"
#include "path_backoff.h"
#include "sync_engine.h"

class EngineEnv {
 public:
  ~EngineEnv() { Stop(); }

  // The emulator, app root and logged-in home (ClientEnv::Start), an empty
  // synchronised folder ROOT/nas and HOME pointing at the home folder. 0
  // when ready.
  int StartService(const EmulatorOptions& opt = EmulatorOptions()) {
    int rc = env.Start(opt);
    if (rc != 0) return rc;
    local = env.root + "/nas";
    client_test::MkdirP(local);
    setenv("HOME", env.home.c_str(), 1);
    return 0;
  }

  // The engine over the running service: both managers, the staging folder
  // ROOT/stage, the tables in ROOT/test.db with the recorded state settled
  // for `local`, and the state a daemon starts with. 0 when ready, else the
  // failing step's result.
  int StartEngine() {
    client_test::MkdirP(env.root + "/stage");
    api = new LiveAPI();
    int rc = api->Init();
    if (rc != 0) return rc;
    g_pLocalFSM = new LocalFSM(local.c_str());
    g_pRemoteFSM = new CirApiFSM(api, (env.home + "/.cirrad/time_map").c_str());
    if ((rc = g_pRemoteFSM->SetTempDir((env.root + "/stage").c_str())) != 0)
      return rc;
    if ((rc = InitFilesTables((env.root + "/test.db").c_str())) != 0) return rc;
    if ((rc = SettleSyncTable(local.c_str())) != 0) return rc;
    SetFailedUploadLogPath(env.root + "/error.log");
    ResetSyncRootGuard();
    ResetBackoff();
    g_iFileSizeLimit = 0;
    g_bReIndex = false;
    return 0;
  }

  // Both of the above.
  int Start(const EmulatorOptions& opt = EmulatorOptions()) {
    int rc = StartService(opt);
    return rc != 0 ? rc : StartEngine();
  }

  // Waits for every task, frees the managers, closes the tables and stops
  // the service (its folder is removed). Safe to call more than once.
  void Stop() {
    TransferExecuter.JoinAll();
    g_Executer.JoinAll();
    delete g_pLocalFSM;
    g_pLocalFSM = nullptr;
    delete g_pRemoteFSM;
    g_pRemoteFSM = nullptr;
    delete api;
    api = nullptr;
    (void)DeinitFilesTables();
    env.Stop();
  }

  client_test::ClientEnv env;
  std::string local;
  LiveAPI* api = nullptr;
};

#endif  // CIRRAD_TESTS_SUPPORT_ENGINE_ENV_H_
