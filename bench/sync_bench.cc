// sync_bench - figures of the synchronisation engine (not a test):
//  1. a cycle with nothing to do over N synchronised files (10k, 50k, 100k
//     rows in each of LocalFiles, RemoteFiles and SyncFiles);
//  2. 1,000 new local files of 4 KiB until all are recorded in SyncFiles,
//     against the emulator on loopback, beside four libcurl workers making
//     the same upload-link requests and uploads;
//  3. 100 MiB in 10 files the same way;
//  and the peak resident memory of this process.
// Usage: sync_bench [rows...]   (default 10000 50000 100000)
#include <curl/curl.h>
#include <json-c/json.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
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

double Now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

long PeakRssKiB() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// ---- 1. idle cycle ----

void IdleCycle(const std::string& dir, int rows) {
  std::string db = dir + "/idle" + std::to_string(rows) + ".db";
  if (InitFilesTables(db.c_str()) != 0 || SettleSyncTable(dir.c_str()) != 0) {
    fprintf(stderr, "tables failed\n");
    return;
  }
  {
    Lock guard(FileTableLock());
    (void)SendQuery(nullptr, "BEGIN;");
    for (int i = 0; i < rows; ++i) {
      char path[64];
      snprintf(path, sizeof(path), "/d%03d/f%06d.txt", i % 1000, i);
      char parent[16];
      snprintf(parent, sizeof(parent), "/d%03d", i % 1000);
      for (const char* t : {"LocalFiles", "RemoteFiles"}) {
        (void)SendQuery(nullptr,
                        "INSERT INTO %s VALUES(NULL,'%q','%q','%q','%q',4096,"
                        "1600000000,0);",
                        t, path, path + 6, path, parent);
      }
      (void)SendQuery(nullptr,
                      "INSERT INTO SyncFiles VALUES(NULL,'%q','%q','%q','%q','%q',"
                      "4096,1600000000,0);",
                      path, path, path + 6, path, parent);
    }
    (void)SendQuery(nullptr, "END;");
  }
  if (getenv("SYNC_BENCH_CACHE") != nullptr) {
    (void)SendQuery(nullptr, "PRAGMA cache_size=%d;", atoi(getenv("SYNC_BENCH_CACHE")));
  }
  bLocalIndexed = true;
  bRemoteIndexed = true;
  SyncSwitches sw;
  int slot = -1;
  double best = 1e9;
  for (int k = 0; k < 3; ++k) {
    double t0 = Now();
    (void)RunSyncPasses(sw, dir.c_str(), &slot);
    double dt = Now() - t0;
    if (dt < best) best = dt;
  }
  printf("idle cycle   %7d files: %.3f s (best of 3)\n", rows, best);
  if (getenv("SYNC_BENCH_DETAIL") != nullptr) {
    struct Step {
      const char* name;
      int (*fn)();
    } steps[] = {
        {"UpdateSyncData", [] { return UpdateSyncData("SyncFiles", "LocalFiles", "RemoteFiles"); }},
        {"CleanDeleteSyncData", [] { return CleanDeleteSyncData(false, false); }},
        {"VerifyFiles", [] { return VerifyFiles(); }},
        {"Modified R", [] { return FindModifiedFiles("RemoteFiles"); }},
        {"Modified L", [] { return FindModifiedFiles("LocalFiles"); }},
        {"NewFolders L", [] { return FindNewFolders("LocalFiles", "RemoteFiles", "SyncFiles", nullptr); }},
        {"NewFiles L", [] { return FindNewFiles("LocalFiles", "RemoteFiles"); }},
        {"NewFiles R", [] { return FindNewFiles("RemoteFiles", "LocalFiles"); }},
        {"DelFolders L", [] { return FindDelFolders("LocalFiles", "RemoteFiles", "SyncFiles", nullptr); }},
        {"DelFiles L", [] { return FindDelFiles("LocalFiles", "RemoteFiles", "SyncFiles", nullptr); }},
    };
    for (const Step& st : steps) {
      double t0 = Now();
      (void)st.fn();
      printf("  %-20s %.3f s\n", st.name, Now() - t0);
    }
  }
  (void)DeinitFilesTables();
}

// ---- 2/3. uploads: engine and libcurl baseline ----

size_t ToString(void* p, size_t s, size_t n, void* out) {
  static_cast<std::string*>(out)->append(static_cast<char*>(p), s * n);
  return s * n;
}

// Four workers: upload link request, then PUT, for each file.
double CurlBaseline(const std::string& api, const std::string& token,
                    const std::vector<std::string>& files,
                    const std::string& prefix) {
  std::atomic<size_t> next{0};
  std::atomic<int> failures{0};
  auto worker = [&]() {
    CURL* c = curl_easy_init();
    std::string auth = "Authorization: OAuth " + token;
    curl_slist* hdr = curl_slist_append(nullptr, auth.c_str());
    for (size_t i = next++; i < files.size(); i = next++) {
      char* enc = curl_easy_escape(c, (prefix + std::to_string(i)).c_str(), 0);
      std::string url = api + "/v1/disk/resources/upload?path=" + enc +
                        "&overwrite=true";
      curl_free(enc);
      std::string body;
      curl_easy_reset(c);
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdr);
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, ToString);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
      if (curl_easy_perform(c) != CURLE_OK) { failures++; continue; }
      json_object* j = json_tokener_parse(body.c_str());
      json_object* href = nullptr;
      if (!j || !json_object_object_get_ex(j, "href", &href)) {
        failures++;
        if (j) json_object_put(j);
        continue;
      }
      std::string link = json_object_get_string(href);
      json_object_put(j);
      FILE* f = fopen(files[i].c_str(), "rb");
      struct stat st;
      fstat(fileno(f), &st);
      std::string sink;
      curl_easy_reset(c);
      curl_easy_setopt(c, CURLOPT_URL, link.c_str());
      curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(c, CURLOPT_READDATA, f);
      curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(st.st_size));
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, ToString);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
      if (curl_easy_perform(c) != CURLE_OK) failures++;
      fclose(f);
    }
    curl_slist_free_all(hdr);
    curl_easy_cleanup(c);
  };
  double t0 = Now();
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back(worker);
  for (auto& t : ts) t.join();
  if (failures) fprintf(stderr, "baseline: %d failures\n", failures.load());
  return Now() - t0;
}

// Engine: one index, then cycles until every file is in SyncFiles.
double EngineUpload(const std::string& root, int count) {
  {
    Lock guard(FileTableLock());
    (void)g_pLocalFSM->ResetEvent();
    (void)MointerLocalFiles("/", "/", 0);
  }
  (void)UpdateRemoteTable("/", "/", 0, "RemoteFiles");
  bLocalIndexed = true;
  bRemoteIndexed = true;
  SyncSwitches sw;
  int slot = -1;
  double t0 = Now();
  for (int cycle = 0; cycle < 40; ++cycle) {
    g_bReIndex = false;
    (void)RunSyncPasses(sw, root.c_str(), &slot);
    // The control loop starts the next cycle as soon as a task asks for one;
    // the transfers of the previous cycle may still run meanwhile.
    while (!g_bReSync && !g_bReIndex && TransferExecuter.RunningTasks() > 0) {
      usleep(10 * 1000);
    }
    g_bReSync = false;
    if (GetResultNumber("FROM SyncFiles WHERE ISFOLDER=0;") >= count) break;
  }
  TransferExecuter.JoinAll();
  return Now() - t0;
}

void UploadRun(int count, size_t size, const char* label) {
  ClientEnv env;
  if (env.Start() != 0) {
    fprintf(stderr, "emulator failed\n");
    return;
  }
  setenv("HOME", env.home.c_str(), 1);
  std::string local = env.root + "/nas";
  std::vector<std::string> files;
  for (int i = 0; i < count; ++i) {
    std::string p = local + "/up/f" + std::to_string(i) + ".bin";
    WriteFile(p, Pattern(size, static_cast<unsigned>(i + 1)));
    files.push_back(p);
  }
  env.MkdirRemote("/base");
  double tCurl = CurlBaseline(env.emu.BaseUrl(), env.emu.Token(), files, "/base/f");
  // The engine's drive starts empty again.
  RemoveTree(env.emu.DiskPath("/base"));

  LiveAPI* api = new LiveAPI();
  if (api->Init() != 0) {
    fprintf(stderr, "login failed\n");
    delete api;
    return;
  }
  g_pLocalFSM = new LocalFSM(local.c_str());
  g_pRemoteFSM = new CirApiFSM(api, (env.home + "/.cirrad/time_map").c_str());
  MkdirP(env.root + "/stage");
  (void)g_pRemoteFSM->SetTempDir((env.root + "/stage").c_str());
  (void)InitFilesTables((env.root + "/test.db").c_str());
  (void)SettleSyncTable(local.c_str());
  if (getenv("SYNC_BENCH_WAL") != nullptr) {
    // What a write-ahead log with normal synchronisation would give.
    (void)SendQuery(nullptr, "PRAGMA journal_mode=WAL;");
    (void)SendQuery(nullptr, "PRAGMA synchronous=NORMAL;");
  }
  SetFailedUploadLogPath(env.root + "/error.log");
  ResetSyncRootGuard();
  double tEngine = EngineUpload(local, count);
  int recorded = GetResultNumber("FROM SyncFiles WHERE ISFOLDER=0;");
  double mib = static_cast<double>(count) * size / 1048576.0;
  printf("%s: engine %.2f s (%d of %d recorded), curl x4 %.2f s, ratio %.2f; "
         "throughput engine %.1f MiB/s, curl %.1f MiB/s (%.0f%%)\n",
         label, tEngine, recorded, count, tCurl, tEngine / tCurl,
         mib / tEngine, mib / tCurl, 100.0 * tCurl / tEngine);
  TransferExecuter.JoinAll();
  g_Executer.JoinAll();
  delete g_pLocalFSM;
  g_pLocalFSM = nullptr;
  delete g_pRemoteFSM;
  g_pRemoteFSM = nullptr;
  delete api;
  (void)DeinitFilesTables();
}

}  // namespace

int main(int argc, char** argv) {
  // The engine logs every step; keep the figures readable.
  if (getenv("SYNC_BENCH_LOG") == nullptr) {
    if (freopen("/dev/null", "w", stderr) == nullptr) return 1;
  }
  std::vector<int> rows;
  for (int i = 1; i < argc; ++i) rows.push_back(atoi(argv[i]));
  if (rows.empty()) rows = {10000, 50000, 100000};
  std::string dir = MakeTempDir("syncbench");
  if (getenv("SYNC_BENCH_UPLOAD_ONLY") != nullptr) rows.clear();
  for (int n : rows) IdleCycle(dir, n);
  RemoveTree(dir);
  if (getenv("SYNC_BENCH_IDLE_ONLY") != nullptr) return 0;
  UploadRun(1000, 4096, "1000 x 4 KiB");
  UploadRun(10, 10 * 1048576, "10 x 10 MiB ");
  printf("peak RSS %ld KiB\n", PeakRssKiB());
  return 0;
}
