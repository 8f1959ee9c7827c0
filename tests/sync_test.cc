// Tests of the synchronisation engine, driven on real pieces: a real
// synchronised folder (LocalFSM), a real SQLite file with the daemon's
// tables, the drive of the service emulator over real HTTP (CirApiFSM), and
// the real index updaters. Each cycle re-indexes both sides completely, runs
// the passes as the control loop does and waits for the tasks they started.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cir_api.h"
#include "cirrad_api.h"
#include "client_env.h"
#include "daemon_index.h"
#include "filetable.h"
#include "localfsm.h"
#include "status_board.h"
#include "sync_engine.h"

using namespace client_test;

namespace {

// Runs one table of situations through the real passes: each row seeds a local folder, the
// emulator's drive and the SyncFiles table, cycles until nothing changes, then compares both trees
// and the recorded paths. SyncEnv holds one such setup, but the file systems and tables it opens
// are process-wide globals, so only one may be live at a time. Start comes first, then the seeding
// calls, then Settle, which repeats Index and Cycle and compares Snapshot texts; the destructor
// stops the workers and frees the rest.
constexpr int64_t T1 = 1600000000, T2 = 1600001000, T3 = 1600002000;
const char kDir[] = "<dir>";

using Tree = std::map<std::string, std::string>;  // path -> content or kDir

// Sets access and modification time to whole seconds, so the file's time can equal the MTIME
// seeded into SyncFiles exactly.
void SetTime(const std::string& phys, int64_t t) {
  struct timeval tv[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
  utimes(phys.c_str(), tv);
}

// Collects everything below root + rel, recursing into folders. Keys are relative to root and
// start with a slash, so the trees of both sides compare directly. A folder that cannot be opened
// adds no entries.
void ReadTree(const std::string& root, const std::string& rel, Tree* out) {
  std::string dir = root + rel;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // At the top rel is "/", and "d" becomes "/d"; one level down rel is "/d", and "x.txt" becomes
    // "/d/x.txt". Without the distinction top-level keys would start with two slashes.
    std::string child = (rel == "/" ? "/" : rel + "/") + name;
    struct stat st;
    // lstat looks at the entry itself, so a link to a folder is not descended into.
    if (lstat((root + child).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      (*out)[child] = kDir;
      ReadTree(root, child, out);
    } else {
      (*out)[child] = ReadFile(root + child);
    }
  }
  closedir(d);
}

std::string Board() {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  g_StatusM.PrintMsg(f);
  // Closing the stream flushes it and fixes buf and len; before that they need not describe the
  // whole text. The buffer then belongs to this function, hence the free below.
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

// The map is sorted by path, so equal trees give equal text, such as "/d=<dir> /f.txt=A ".
// Contents are cut to 20 characters: test data must differ within those to be told apart.
std::string TreeText(const Tree& t) {
  std::string s;
  for (const auto& kv : t) s += kv.first + "=" + kv.second.substr(0, 20) + " ";
  return s;
}

// One synchronised pair: a local folder, the emulator's drive, the tables.
class SyncEnv {
 public:
  ~SyncEnv() { Stop(); }

  // A failing ASSERT returns from this method only, so the caller has to look at HasFatalFailure
  // before going on.
  void Start() {
    ASSERT_EQ(0, env.Start());
    local = env.root + "/nas";
    MkdirP(local);
    MkdirP(env.root + "/stage");
    setenv("HOME", env.home.c_str(), 1);
    api = new LiveAPI();
    ASSERT_EQ(0, api->Init());
    g_pLocalFSM = new LocalFSM(local.c_str());
    g_pRemoteFSM = new CirApiFSM(api, (env.home + "/.cirrad/time_map").c_str());
    ASSERT_EQ(0, g_pRemoteFSM->SetTempDir((env.root + "/stage").c_str()));
    ASSERT_EQ(0, InitFilesTables((env.root + "/test.db").c_str()));
    ASSERT_EQ(0, SettleSyncTable(local.c_str()));
    SetFailedUploadLogPath(env.root + "/error.log");
    // All cases share one process; the guard and the two globals below are set anew so that a row
    // does not inherit them from the one before.
    ResetSyncRootGuard();
    g_iFileSizeLimit = 0;
    g_bReIndex = false;
  }

  // The workers are joined first, so that no running task can reach a file system that is being
  // deleted. The remote file system goes before the api it was built on. The pointers are cleared,
  // which makes a later delete of them harmless.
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

  void Local(const std::string& p, const std::string& data, int64_t t) {
    ASSERT_TRUE(WriteFile(local + p, data));
    // Stamped after writing, because the write itself sets the time to now.
    SetTime(local + p, t);
  }
  void LocalDir(const std::string& p) { MkdirP(local + p); }
  void Remote(const std::string& p, const std::string& data, int64_t t) {
    ASSERT_TRUE(env.PutRemote(p, data));
    // The time is set on the file that backs the emulator's drive, not through the service.
    SetTime(env.emu.DiskPath(p), t);
  }
  void RemoteDir(const std::string& p) { env.MkdirRemote(p); }
  // Records p as if an earlier cycle had synchronised it, with the path serving as both
  // identifiers. The path must start with a slash: "/d/x.txt" gives parent "/d" and name "x.txt",
  // while "/f.txt" gives an empty parent that is turned into "/".
  void Sync(const std::string& p, bool dir, int64_t t, int64_t size) {
    std::string parent = p.substr(0, p.rfind('/'));
    if (parent.empty()) parent = "/";
    ASSERT_EQ(0, SendQuery(nullptr,
                           "INSERT INTO SyncFiles(FID,lID,rID,NAME,PATH,PARENT,"
                           "SIZE,MTIME,ISFOLDER) VALUES(NULL,'%q','%q','%q','%q',"
                           "'%q',%lld,%lld,%d);",
                           p.c_str(), p.c_str(), p.substr(p.rfind('/') + 1).c_str(),
                           p.c_str(), parent.c_str(), static_cast<long long>(size),
                           static_cast<long long>(t), dir ? 1 : 0));
  }

  // Both indexes rebuilt completely, as after a full walk and a full merge.
  void Index() {
    {
      // Held over emptying and refilling together, so that another holder of the lock does not
      // meet a half-filled local index. The block releases it before the drive is listed.
      Lock guard(FileTableLock());
      ASSERT_EQ(0, SendQuery(nullptr, "DELETE FROM LocalFiles;"));
      ASSERT_EQ(0, g_pLocalFSM->ResetEvent());
      ASSERT_EQ(0, MointerLocalFiles("/", "/", 0));
    }
    ASSERT_EQ(0, SendQuery(nullptr, "DELETE FROM RemoteFiles;"));
    ASSERT_EQ(0, UpdateRemoteTable("/", "/", 0, "RemoteFiles"));
    // Reached only when both rebuilds succeeded, since a failing ASSERT above returns early.
    bLocalIndexed = true;
    bRemoteIndexed = true;
  }

  // One cycle; its tasks are waited for. The result of RunSyncPasses.
  int Cycle(const SyncSwitches& sw) {
    Index();
    // Cleared before the passes, so that its value afterwards tells whether this cycle or its
    // tasks asked for another indexing.
    g_bReIndex = false;
    int slot = -1;
    int rc = RunSyncPasses(sw, local.c_str(), &slot);
    TransferExecuter.JoinAll();
    g_Executer.JoinAll();
    return rc;
  }

  // Puts both trees and the SyncFiles rows into one text, so that a single comparison notices a
  // change in any of the three. A NULL column shows as "-".
  std::string Snapshot() {
    TableList* p = nullptr;
    (void)SendQuery(&p, "SELECT PATH,MTIME,ISFOLDER FROM SyncFiles;");
    std::string s;
    for (TableList* q = p; q; q = q->pNext) {
      for (int i = 0; i < q->iCol; ++i) s += q->ppszColValue[i] ? q->ppszColValue[i] : "-";
      s += ";";
    }
    delete p;
    return TreeText(LocalTree()) + "|" + TreeText(RemoteTree()) + "|" + s;
  }

  // Cycles until a cycle changes nothing; the number of cycles run.
  int Settle(const SyncSwitches& sw, int iMax = 12) {
    // A cycle counts as quiet only if the passes returned 0, no new indexing was requested and the
    // snapshot stayed the same. A row needing one upload changes the snapshot in cycle 1 and, if
    // cycle 2 finds nothing to do, yields 2. Without a quiet cycle the result is iMax + 1, 13 by
    // default.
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
  // Being a set, the result shows which paths are recorded, not how many rows each has.
  std::set<std::string> SyncPaths() {
    TableList* p = nullptr;
    (void)SendQuery(&p, "SELECT PATH FROM SyncFiles;");
    std::set<std::string> s;
    for (TableList* q = p; q; q = q->pNext) s.insert(q->ppszColValue[0]);
    delete p;
    return s;
  }

  ClientEnv env;
  std::string local;
  LiveAPI* api = nullptr;
};

// For a folder, t matters only in a sync entry, where it becomes MTIME; the helpers that create
// folders take no time.
struct Entry {
  const char* path;
  const char* data;  // null for a folder
  int64_t t;
};

// The defaults let a row leave out the switches and wantRemote. An empty wantRemote means the
// drive must equal want, so it cannot express an empty drive beside a filled local folder.
struct Case {
  Case(const char* n, std::vector<Entry> l, std::vector<Entry> r,
       std::vector<Entry> s, Tree w, std::set<std::string> ws,
       bool remoteDel = true, bool localDel = true, Tree wr = Tree())
      : name(n), local(l), remote(r), sync(s), want(w), wantSync(ws),
        bRemoteDelete(remoteDel), bLocalDelete(localDel), wantRemote(wr) {}
  const char* name;
  std::vector<Entry> local, remote, sync;
  Tree want;                     // both trees afterwards
  std::set<std::string> wantSync;
  bool bRemoteDelete;
  bool bLocalDelete;
  Tree wantRemote;  // when the remote tree differs from `want`
};

}  // namespace

// The decision table: for one path, what the passes together do.
TEST(SyncDecisionTable, EveryRowEndsInAgreement) {
  // Versions differ in both size and time: "A" at T1, "BB" at T2, "CCC" at T3. A recorded "A" at
  // T1 is the reference: a local file still matching it is deleted when the drive lost it, but a
  // local "BB" at T2 is uploaded again. With "BB" locally and "CCC" on the drive both changed, so
  // "CCC" keeps /f.txt and "BB" moves to /f(1).txt.
  const std::vector<Case> cases = {
      {"equal pair recorded", {{"/f.txt", "A", T1}}, {{"/f.txt", "A", T1}}, {},
       {{"/f.txt", "A"}}, {"/f.txt"}},
      {"conflict keeps both versions", {{"/f.txt", "A", T1}}, {{"/f.txt", "BB", T2}}, {},
       {{"/f.txt", "BB"}, {"/f(1).txt", "A"}}, {"/f.txt", "/f(1).txt"}},
      {"equal content other time", {{"/f.txt", "A", T1}}, {{"/f.txt", "A", T2}}, {},
       {{"/f.txt", "A"}}, {"/f.txt"}},
      {"unchanged", {{"/f.txt", "A", T1}}, {{"/f.txt", "A", T1}}, {{"/f.txt", "A", T1}},
       {{"/f.txt", "A"}}, {"/f.txt"}},
      {"changed alike", {{"/f.txt", "BB", T2}}, {{"/f.txt", "BB", T2}},
       {{"/f.txt", "A", T1}}, {{"/f.txt", "BB"}}, {"/f.txt"}},
      {"changed on the drive", {{"/f.txt", "A", T1}}, {{"/f.txt", "BB", T2}},
       {{"/f.txt", "A", T1}}, {{"/f.txt", "BB"}}, {"/f.txt"}},
      {"changed locally", {{"/f.txt", "BB", T2}}, {{"/f.txt", "A", T1}},
       {{"/f.txt", "A", T1}}, {{"/f.txt", "BB"}}, {"/f.txt"}},
      {"changed on both sides", {{"/f.txt", "BB", T2}}, {{"/f.txt", "CCC", T3}},
       {{"/f.txt", "A", T1}}, {{"/f.txt", "CCC"}, {"/f(1).txt", "BB"}},
       {"/f.txt", "/f(1).txt"}},
      {"new local file", {{"/f.txt", "A", T1}}, {}, {}, {{"/f.txt", "A"}}, {"/f.txt"}},
      {"deleted on the drive", {{"/f.txt", "A", T1}}, {}, {{"/f.txt", "A", T1}}, {}, {}},
      {"changed locally after the drive deleted it", {{"/f.txt", "BB", T2}}, {},
       {{"/f.txt", "A", T1}}, {{"/f.txt", "BB"}}, {"/f.txt"}},
      {"new file on the drive", {}, {{"/f.txt", "A", T1}}, {}, {{"/f.txt", "A"}},
       {"/f.txt"}},
      {"deleted locally", {}, {{"/f.txt", "A", T1}}, {{"/f.txt", "A", T1}}, {}, {}},
      {"changed on the drive after a local deletion", {}, {{"/f.txt", "BB", T2}},
       {{"/f.txt", "A", T1}}, {{"/f.txt", "BB"}}, {"/f.txt"}},
      {"deleted on both sides", {}, {}, {{"/f.txt", "A", T1}, {"/d", nullptr, T1}}, {}, {}},
      {"new local folder", {{"/d", nullptr, T1}}, {}, {}, {{"/d", kDir}}, {"/d"}},
      {"new folder on the drive", {}, {{"/d", nullptr, T1}}, {}, {{"/d", kDir}}, {"/d"}},
      {"nested new local folders", {{"/a/b/c", nullptr, T1}}, {}, {},
       {{"/a", kDir}, {"/a/b", kDir}, {"/a/b/c", kDir}}, {"/a", "/a/b", "/a/b/c"}},
      {"nested new drive folders", {}, {{"/a/b/c", nullptr, T1}}, {},
       {{"/a", kDir}, {"/a/b", kDir}, {"/a/b/c", kDir}}, {"/a", "/a/b", "/a/b/c"}},
      {"folder deleted on the drive", {{"/d", nullptr, T1}, {"/d/x.txt", "A", T1}}, {},
       {{"/d", nullptr, T1}, {"/d/x.txt", "A", T1}}, {}, {}},
      {"folder deleted locally", {}, {{"/d", nullptr, T1}, {"/d/x.txt", "A", T1}},
       {{"/d", nullptr, T1}, {"/d/x.txt", "A", T1}}, {}, {}},
      {"folder on both sides", {{"/d", nullptr, T1}}, {{"/d", nullptr, T2}}, {},
       {{"/d", kDir}}, {"/d"}},
      // A folder deleted on one side while a new file was added inside it on
      // the other: the new file survives (and its folder with it); only the
      // synchronised content goes.
      {"deleted folder with new content", {{"/d/old.txt", "A", T1}, {"/d/new.txt", "BB", T2}},
       {}, {{"/d", nullptr, T1}, {"/d/old.txt", "A", T1}},
       {{"/d", kDir}, {"/d/new.txt", "BB"}}, {"/d", "/d/new.txt"}},
      {"remote deletion off brings the file back", {}, {{"/f.txt", "A", T1}},
       {{"/f.txt", "A", T1}}, {{"/f.txt", "A"}}, {"/f.txt"}, false, true},
      {"local deletion off brings the file back", {{"/f.txt", "A", T1}}, {},
       {{"/f.txt", "A", T1}}, {{"/f.txt", "A"}}, {"/f.txt"}, true, false},
      // File locally, folder on the drive: neither side is touched, and the
      // other passes still run (the new file is uploaded).
      {"kind conflict", {{"/k", "A", T1}, {"/n.txt", "N", T1}},
       {{"/k/inner.txt", "I", T1}}, {},
       {{"/k", "A"}, {"/n.txt", "N"}}, {"/n.txt"}, true, true,
       {{"/k", kDir}, {"/k/inner.txt", "I"}, {"/n.txt", "N"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncEnv e;
    e.Start();
    // Ends the whole test, not just this row: without a working environment the remaining rows
    // would say nothing.
    if (::testing::Test::HasFatalFailure()) return;
    for (const Entry& x : c.local) {
      if (x.data) e.Local(x.path, x.data, x.t); else e.LocalDir(x.path);
    }
    for (const Entry& x : c.remote) {
      if (x.data) e.Remote(x.path, x.data, x.t); else e.RemoteDir(x.path);
    }
    for (const Entry& x : c.sync) {
      e.Sync(x.path, x.data == nullptr, x.t, x.data ? strlen(x.data) : 0);
    }
    SyncSwitches sw;
    // With bRemoteDelete off, a file deleted locally is not deleted on the drive but fetched
    // again; bLocalDelete does the same for the opposite direction.
    sw.bRemoteDelete = c.bRemoteDelete;
    sw.bLocalDelete = c.bLocalDelete;
    // Settle gives 13 when no cycle was quiet, so the bound fails for passes that keep failing or
    // keep undoing each other's work. The kind conflict must settle too, hence may not make the
    // passes return an error.
    EXPECT_LE(e.Settle(sw), 12);
    EXPECT_EQ(TreeText(c.want), TreeText(e.LocalTree()));
    EXPECT_EQ(TreeText(c.wantRemote.empty() ? c.want : c.wantRemote),
              TreeText(e.RemoteTree()));
    EXPECT_EQ(c.wantSync, e.SyncPaths());
    // Both entries of this conflict stay as they were, so the trees cannot show that it was
    // noticed; the status board has to.
    if (strcmp(c.name, "kind conflict") == 0) {
      EXPECT_NE(std::string::npos, Board().find("folder on the other"));
    }
  }
}
