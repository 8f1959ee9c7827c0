// sync_bench - figures of the synchronisation engine (not a test):
//  1. a cycle with nothing to do over N synchronised files (10k, 50k, 100k
//     rows in each of LocalFiles, RemoteFiles and SyncFiles) comparing
//     every path, as at start; beside one three-way join of the tables on
//     PATH (the floor of a change-detection pass) measured on the same
//     tables; then the cycles that compare only the paths changed since
//     the last one: after no change, one edited NAS file, one new drive
//     file;
//  2. the first full synchronisation of N small files (4 KiB) each way until
//     all are recorded in SyncFiles, against the emulator on loopback, beside
//     four libcurl workers making the same link requests and transfers, and
//     beside the same workers doing the file work the engine must do for
//     each file (an upload read back, hashed and its time recorded; a
//     download staged, hashed, flushed and moved into place);
//  3. 100 MiB in 10 files uploaded the same way;
//  4. with --latency MS: only the first synchronisation of N small files
//     each way through the real daemon (cirradd, from CIRRAD_BUILD_DIR)
//     against the emulator answering every request MS milliseconds late, as
//     the real service does, beside four libcurl workers making the link
//     request and the transfer of each file at the same delay; with the
//     requests per file of both, counted by the emulator;
//  and the peak resident memory of this process.
// Usage: sync_bench [--small N] [--latency MS] [rows...]
//        (default 1000; 10000 50000 100000)
// SYNC_BENCH_DB=PREFIX keeps the cycle's table files (PREFIXrows.db) for the
// next run, so a profile of the cycle need not wait for the tables again;
// SYNC_BENCH_DETAIL=1 adds the time of each pass; SYNC_BENCH_TRASH=DIR
// takes the transfer runs' folders instead of removing them.
// Every figure is also printed as "RESULT key value" for scripts/bench.sh.
#include <curl/curl.h>
#include <openssl/evp.h>
#include <json-c/json.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cir_api.h"
#include "change_record.h"
#include "cirrad_api.h"
#include "client_env.h"
#include "daemon_index.h"
#include "daemon_launch.h"
#include "engine_env.h"
#include "file_io.h"
#include "filetable.h"
#include "localfsm.h"
#include "run_program.h"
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

// The transfer runs' folders, removed when every run is over.
std::vector<std::string> g_kept;

// ---- 1. idle cycle ----

void IdleCycle(const std::string& dir, int rows) {
  // SYNC_BENCH_DB names a table file kept between runs (for profiling the
  // cycle without building the tables again); rows already there are used.
  const char* kept = getenv("SYNC_BENCH_DB");
  const std::string base = kept != nullptr ? std::string(kept) : dir + "/idle";
  const std::string db = base + std::to_string(rows) + ".db";
  const std::string root = kept != nullptr ? base + ".root" : dir;
  MkdirP(root);
  if (InitFilesTables(db.c_str()) != 0 || SettleSyncTable(root.c_str()) != 0) {
    fprintf(stderr, "tables failed\n");
    return;
  }
  if (GetResultNumber("FROM SyncFiles WHERE RESID IS NOT NULL;") == rows &&
      GetResultNumber("FROM RemoteFiles;") == rows) {
    // The local table is made afresh at every start, as in the daemon, with
    // the identities the records keep (a kept file of an earlier version
    // has none yet: the first cycle fills them in).
    if (SendQuery(
            nullptr,
            "INSERT INTO LocalFiles(FID,ID,NAME,PATH,PARENT,SIZE,MTIME,ISFOLDER,"
            "INODE,CTIME) SELECT R.FID,R.ID,R.NAME,R.PATH,R.PARENT,R.SIZE,"
            "R.MTIME,R.ISFOLDER,COALESCE(S.LINODE,R.FID),COALESCE(S.LCTIME,1) "
            "FROM RemoteFiles R LEFT JOIN SyncFiles S ON S.PATH=R.PATH;") != 0) {
      fprintf(stderr, "tables failed\n");
      return;
    }
  } else {
    (void)SendQuery(nullptr, "DELETE FROM SyncFiles; DELETE FROM RemoteFiles;");
    Lock guard(FileTableLock());
    (void)SendQuery(nullptr, "BEGIN;");
    for (int i = 0; i < rows; ++i) {
      char path[64];
      snprintf(path, sizeof(path), "/d%03d/f%06d.txt", i % 1000, i);
      char parent[16];
      snprintf(parent, sizeof(parent), "/d%03d", i % 1000);
      // Every record as a synchronisation writes it: with the NAS file's
      // identity, the drive's digest and its resource id.
      (void)SendQuery(
          nullptr,
          "INSERT INTO LocalFiles(ID,NAME,PATH,PARENT,SIZE,MTIME,ISFOLDER,"
          "INODE,CTIME) VALUES('%q','%q','%q','%q',4096,1600000000,0,"
          "%d,1600000000000000000);",
          path, path + 6, path, parent, i + 1);
      (void)SendQuery(
          nullptr,
          "INSERT INTO RemoteFiles(ID,NAME,PATH,PARENT,SIZE,MTIME,ISFOLDER,"
          "DIGEST,RESOURCE_ID) VALUES('%q','%q','%q','%q',4096,1600000000,0,"
          "'0123456789abcdef0123456789abcdef','r%d');",
          path, path + 6, path, parent, i + 1);
      (void)SendQuery(
          nullptr,
          "INSERT INTO SyncFiles(lID,rID,NAME,PATH,PARENT,SIZE,MTIME,"
          "ISFOLDER,LINODE,LCTIME,DIGEST,RESID) VALUES('%q','%q','%q','%q','%q',"
          "4096,1600000000,0,%d,1600000000000000000,"
          "'0123456789abcdef0123456789abcdef','r%d');",
          path, path, path + 6, path, parent, i + 1, i + 1);
    }
    (void)SendQuery(nullptr, "END;");
  }
  if (getenv("SYNC_BENCH_CACHE") != nullptr) {
    (void)SendQuery(nullptr, "PRAGMA cache_size=%d;",
                    atoi(getenv("SYNC_BENCH_CACHE")));
  }
  bLocalIndexed = true;
  bRemoteIndexed = true;
  SyncSwitches sw;
  int slot = -1;
  double best = 1e9;
  for (int k = 0; k < 3; ++k) {
    // A cycle that compares every path, as at start, after a full walk or
    // after the change watcher lost events.
    RequestFullComparison();
    double t0 = Now();
    (void)RunSyncPasses(sw, root.c_str(), &slot);
    double dt = Now() - t0;
    if (dt < best) best = dt;
    // The floor: every row of the three tables met once, joined on PATH.
    t0 = Now();
    int changed = GetResultNumber(
        "FROM LocalFiles L JOIN SyncFiles S ON S.PATH = L.PATH JOIN RemoteFiles R"
        " ON R.PATH = L.PATH WHERE L.MTIME <> S.MTIME OR R.MTIME <> S.MTIME;");
    double join = Now() - t0;
    printf("RESULT cycle.%d.s %.4f\nRESULT cycle.%d.join_s %.4f\n", rows, dt, rows,
           join);
    if (changed != 0) printf("join found %d changed rows\n", changed);
  }
  printf("idle cycle   %7d files: %.3f s (best of 3, every path compared)\n", rows,
         best);
  // Cycles over what changed since the last one: nothing; one file edited
  // on the NAS (its row in LocalFiles); one new file on the drive (a new
  // row in RemoteFiles). The size limit keeps the transfers out (this
  // benchmark has no sides to transfer between); the passes search as
  // they would for a transfer.
  const auto changedCycle = [&](const char* pszKey, const char* pszWhat,
                                const std::function<void(int)>& change) {
    double bestChanged = 1e9;
    for (int k = 0; k < 3; ++k) {
      change(k);
      const double t0 = Now();
      (void)RunSyncPasses(sw, root.c_str(), &slot);
      const double dt = Now() - t0;
      if (dt < bestChanged) bestChanged = dt;
    }
    printf("RESULT cycle.%d.%s %.4f\n", rows, pszKey, bestChanged);
    printf("cycle after %-22s %7d files: %.4f s (best of 3)\n", pszWhat, rows,
           bestChanged);
  };
  const int64_t limit = g_iFileSizeLimit;
  g_iFileSizeLimit = 1;
  changedCycle("nochange_s", "no change", [](int) {});
  changedCycle("changed_local_s", "one edited NAS file", [rows](int k) {
    (void)SendQuery(
        nullptr,
        "UPDATE LocalFiles SET MTIME=MTIME+1 WHERE PATH='/d%03d/f%06d.txt';",
        (rows / 2 + k) % 1000, rows / 2 + k);
  });
  changedCycle("new_remote_s", "one new drive file", [](int k) {
    (void)SendQuery(
        nullptr,
        "INSERT INTO RemoteFiles(ID,NAME,PATH,PARENT,SIZE,MTIME,ISFOLDER,"
        "DIGEST) VALUES('/d000/new%d.txt','new%d.txt','/d000/new%d.txt',"
        "'/d000',4096,1600000000,0,'0123456789abcdef0123456789abcdef');",
        k, k, k);
  });
  g_iFileSizeLimit = limit;
  // A kept table file stays as it was built.
  (void)SendQuery(nullptr, "DELETE FROM RemoteFiles WHERE PATH GLOB '/d000/new*';");
  printf("RESULT cycle.%d.peak_rss_mib %.1f\n", rows, PeakRssKiB() / 1024.0);
  if (getenv("SYNC_BENCH_DETAIL") != nullptr) {
    struct Step {
      const char* name;
      int (*fn)();
    } steps[] = {
        {"UpdateSyncData",
         [] { return UpdateSyncData("SyncFiles", "LocalFiles", "RemoteFiles"); }},
        {"CleanDeleteSyncData", [] { return CleanDeleteSyncData(false, false); }},
        {"VerifyFiles", [] { return VerifyFiles(); }},
        {"Modified R", [] { return FindModifiedFiles("RemoteFiles"); }},
        {"Modified L", [] { return FindModifiedFiles("LocalFiles"); }},
        {"NewFolders L",
         [] {
           return FindNewFolders("LocalFiles", "RemoteFiles", "SyncFiles",
                                 SyncSide::Remote);
         }},
        {"NewFiles L", [] { return FindNewFiles("LocalFiles", "RemoteFiles"); }},
        {"NewFiles R", [] { return FindNewFiles("RemoteFiles", "LocalFiles"); }},
        {"DelFolders L",
         [] {
           return FindDelFolders("LocalFiles", "RemoteFiles", "SyncFiles",
                                 SyncSide::Remote);
         }},
        {"DelFiles L",
         [] {
           return FindDelFiles("LocalFiles", "RemoteFiles", "SyncFiles",
                               SyncSide::Remote);
         }},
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

// What the curl workers do besides a link request and the transfer.
struct CurlWork {
  bool download = false;  // GET into the file (else PUT from it)
  bool flush = false;     // a downloaded file is flushed to the disk before it
                          // counts as done, as a placement that survives a
                          // power cut must be
  bool readBack = false;  // an upload is followed by a look-up of the new
                          // entry, as an uploader that records the drive's
                          // digest must make (the upload's answer has none)
  bool hash = false;      // an upload computes the MD5 of the bytes it sends,
                          // and a download of the bytes it receives, as one
                          // that verifies what arrived must
  std::string record;     // after an upload, a record of the drive's digest
                          // and the local time is written into this folder
                          // (a new file moved into place), as the engine's
                          // time map keeps one per uploaded file
  std::string stage;      // a download is written into this folder and moved
                          // into place once complete, so that no partial
                          // file is ever seen under its own name
};

// A transfer's file and the digest of what passed through it (none when md
// is null).
struct HashedFile {
  HashedFile(FILE* file, bool hash) : f(file) {
    if (hash) {
      md = EVP_MD_CTX_new();
      EVP_DigestInit_ex(md, EVP_md5(), nullptr);
    }
  }
  ~HashedFile() { EVP_MD_CTX_free(md); }
  HashedFile(const HashedFile&) = delete;
  HashedFile& operator=(const HashedFile&) = delete;
  // Ends the digest: false when that fails (true when nothing is hashed).
  bool Finish() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    return md == nullptr || EVP_DigestFinal_ex(md, digest, &len) == 1;
  }
  FILE* f;
  EVP_MD_CTX* md = nullptr;
};

// Writes a download's body into a file, hashing what arrives.
size_t WriteHashed(char* buf, size_t size, size_t n, void* p) {
  HashedFile* w = static_cast<HashedFile*>(p);
  const size_t got = fwrite(buf, 1, size * n, w->f);
  if (w->md != nullptr) EVP_DigestUpdate(w->md, buf, got);
  return got;
}

// Reads an upload's body from a file, hashing what it hands over.
size_t ReadHashed(char* buf, size_t size, size_t n, void* p) {
  HashedFile* r = static_cast<HashedFile*>(p);
  const size_t got = fread(buf, 1, size * n, r->f);
  if (r->md != nullptr) EVP_DigestUpdate(r->md, buf, got);
  return got;
}

// Four workers: link request, then PUT (or GET into the file), for each
// file; the remote name is prefix + index + suffix.
double CurlBaseline(const std::string& api, const std::string& token,
                    const std::vector<std::string>& files, const std::string& prefix,
                    const std::string& suffix, const CurlWork& work) {
  const bool download = work.download;
  std::atomic<size_t> next{0};
  std::atomic<int> failures{0};
  auto worker = [&]() {
    CURL* c = curl_easy_init();
    std::string auth = "Authorization: OAuth " + token;
    curl_slist* hdr = curl_slist_append(nullptr, auth.c_str());
    for (size_t i = next++; i < files.size(); i = next++) {
      char* escaped =
          curl_easy_escape(c, (prefix + std::to_string(i) + suffix).c_str(), 0);
      const std::string enc = escaped != nullptr ? escaped : "";
      curl_free(escaped);
      std::string url = api +
                        (download ? "/v1/disk/resources/download?path="
                                  : "/v1/disk/resources/upload?path=") +
                        enc + (download ? "" : "&overwrite=true");
      std::string body;
      curl_easy_reset(c);
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdr);
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, ToString);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
      long code = 0;
      if (curl_easy_perform(c) != CURLE_OK ||
          curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK ||
          code != 200) {
        failures++;
        continue;
      }
      json_object* j = json_tokener_parse(body.c_str());
      json_object* href = nullptr;
      if (!j || !json_object_object_get_ex(j, "href", &href)) {
        failures++;
        if (j) json_object_put(j);
        continue;
      }
      std::string link = json_object_get_string(href);
      json_object_put(j);
      if (download) {
        const std::string path =
            work.stage.empty() ? files[i] : work.stage + "/f" + std::to_string(i);
        FILE* f = fopen(path.c_str(), "wb");
        curl_easy_reset(c);
        curl_easy_setopt(c, CURLOPT_URL, link.c_str());
        curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
        HashedFile hashed(f, work.hash);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteHashed);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &hashed);
        if (f == nullptr || curl_easy_perform(c) != CURLE_OK || !hashed.Finish())
          failures++;
        if (f != nullptr && work.flush &&
            (fflush(f) != 0 || fsync(fileno(f)) != 0)) {
          failures++;
        }
        if (f != nullptr) fclose(f);
        if (!work.stage.empty() && rename(path.c_str(), files[i].c_str()) != 0)
          failures++;
        continue;
      }
      FILE* f = fopen(files[i].c_str(), "rb");
      struct stat st;
      fstat(fileno(f), &st);
      std::string sink;
      curl_easy_reset(c);
      curl_easy_setopt(c, CURLOPT_URL, link.c_str());
      curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
      curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
      HashedFile hashed(f, work.hash);
      curl_easy_setopt(c, CURLOPT_READFUNCTION, ReadHashed);
      curl_easy_setopt(c, CURLOPT_READDATA, &hashed);
      curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE,
                       static_cast<curl_off_t>(st.st_size));
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, ToString);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
      if (curl_easy_perform(c) != CURLE_OK || !hashed.Finish()) failures++;
      fclose(f);
      std::string entry;
      if (work.readBack) {
        curl_easy_reset(c);
        const std::string look = api + "/v1/disk/resources?path=" + enc;
        curl_easy_setopt(c, CURLOPT_URL, look.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdr);
        curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, ToString);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &entry);
        if (curl_easy_perform(c) != CURLE_OK ||
            entry.find("\"md5\"") == std::string::npos) {
          failures++;
        }
      }
      if (!work.record.empty()) {
        const std::string rec =
            work.record + "/f" + std::to_string(i) + "-mtime.txt";
        json_object* e = json_tokener_parse(entry.c_str());
        json_object* md5 = nullptr;
        if (e == nullptr || !json_object_object_get_ex(e, "md5", &md5) ||
            WriteFileAtomic(rec,
                            std::string(json_object_get_string(md5)) + " " +
                                std::to_string(st.st_mtime),
                            0644, false) != 0) {
          failures++;
        }
        if (e != nullptr) json_object_put(e);
      }
    }
    curl_slist_free_all(hdr);
    curl_easy_cleanup(c);
  };
  // Files written before (the set-up, an earlier run) are flushed first, so
  // that no timed run pays for another's write-back.
  sync();
  double t0 = Now();
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back(worker);
  for (auto& t : ts) t.join();
  if (failures) printf("curl baseline: %d transfers failed\n", failures.load());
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
  // With SYNC_BENCH_DETAIL: the number of cycles and the time spent in the
  // passes (including their waits for a free transfer slot).
  const bool detail = getenv("SYNC_BENCH_DETAIL") != nullptr;
  double passes = 0;
  int cycles = 0;
  sync();
  double t0 = Now();
  for (int cycle = 0; cycle < 40 + count / 100; ++cycle) {
    g_bReIndex = false;
    double tp = Now();
    (void)RunSyncPasses(sw, root.c_str(), &slot);
    passes += Now() - tp;
    cycles++;
    // The control loop starts the next cycle as soon as a task asks for one;
    // the transfers of the previous cycle may still run meanwhile.
    while (!g_bReSync && !g_bReIndex && TransferExecuter.RunningTasks() > 0) {
      usleep(10 * 1000);
    }
    g_bReSync = false;
    if (GetResultNumber("FROM SyncFiles WHERE ISFOLDER=0;") >= count) break;
  }
  TransferExecuter.JoinAll();
  double t = Now() - t0;
  if (detail) printf("  %d cycles, passes %.2f s\n", cycles, passes);
  return t;
}

// The files of a first synchronisation: count files of size bytes as
// /up/f<i>.bin in the synchronised folder (uploads) or on the drive
// (download). The curl workers' files: the same local files, or where their
// downloads go (ROOT/curl/f<i>).
std::vector<std::string> MakeTransferFiles(const EngineEnv& engine, int count,
                                           size_t size, bool download) {
  const ClientEnv& env = engine.env;
  std::vector<std::string> files;
  for (int i = 0; i < count; ++i) {
    std::string name = "/up/f" + std::to_string(i) + ".bin";
    std::string p = download ? env.emu.DiskPath(name) : engine.local + name;
    WriteFile(p, Pattern(size, static_cast<unsigned>(i + 1)));
    if (download) {
      files.push_back(env.root + "/curl/f" + std::to_string(i));
    } else {
      files.push_back(p);
    }
  }
  if (download) MkdirP(env.root + "/curl");
  return files;
}

// The first full synchronisation of count files of size bytes: uploads of
// new local files, or (download) downloads of new drive files, by the engine
// and by four curl workers.
void TransferRun(int count, size_t size, bool download, const char* key) {
  EngineEnv engine;
  if (engine.StartService() != 0) {
    fprintf(stderr, "emulator failed\n");
    return;
  }
  ClientEnv& env = engine.env;
  env.keepTree = true;
  g_kept.push_back(env.root);
  const std::string& local = engine.local;
  const std::vector<std::string> files =
      MakeTransferFiles(engine, count, size, download);
  // Every baseline writes fresh files, as the engine does, and nothing is
  // removed before the engine's run: a file system that has just freed
  // thousands of inodes makes each new one slower to allocate for a while.
  double tCurl;
  double tCurlFlush = 0;
  double tCurlReadBack = 0;
  double tCurlHash = 0;
  double tCurlPlaced = 0;
  double tCurlRecorded = 0;
  const std::string done = env.root + "/baselines";
  MkdirP(done);
  const std::string api = env.emu.BaseUrl(), token = env.emu.Token();
  if (download) {
    CurlWork get;
    get.download = true;
    tCurl = CurlBaseline(api, token, files, "/up/f", ".bin", get);
    std::vector<std::string> flushed;
    for (const std::string& f : files) flushed.push_back(f + ".flushed");
    get.flush = true;
    tCurlFlush = CurlBaseline(api, token, flushed, "/up/f", ".bin", get);
    // The engine's own file work: each download staged in a folder of its
    // own, verified, flushed and moved into place.
    std::vector<std::string> placed;
    for (const std::string& f : files) placed.push_back(f + ".placed");
    get.hash = true;
    get.stage = env.root + "/curl-staging";
    MkdirP(get.stage);
    tCurlPlaced = CurlBaseline(api, token, placed, "/up/f", ".bin", get);
  } else {
    CurlWork put;
    env.MkdirRemote("/base");
    tCurl = CurlBaseline(api, token, files, "/base/f", "", put);
    env.MkdirRemote("/base2");
    put.readBack = true;
    tCurlReadBack = CurlBaseline(api, token, files, "/base2/f", "", put);
    env.MkdirRemote("/base3");
    put.hash = true;
    tCurlHash = CurlBaseline(api, token, files, "/base3/f", "", put);
    env.MkdirRemote("/base4");
    put.record = env.root + "/curl-time-map";
    MkdirP(put.record);
    tCurlRecorded = CurlBaseline(api, token, files, "/base4/f", "", put);
    // The engine's drive starts empty again.
    for (const char* base : {"/base", "/base2", "/base3", "/base4"}) {
      if (rename(env.emu.DiskPath(base).c_str(), (done + base).c_str()) != 0) {
        fprintf(stderr, "baseline files cannot be moved away\n");
        return;
      }
    }
  }

  if (engine.StartEngine() != 0) {
    fprintf(stderr, "engine set-up failed\n");
    return;
  }
  // As the daemon does when staging and the synchronised folder share a
  // file system (they do here): downloads are moved into place, not copied.
  g_pLocalFSM->SetRenameEnable(true);
  double tEngine = EngineUpload(local, count);
  int recorded = GetResultNumber("FROM SyncFiles WHERE ISFOLDER=0;");
  double mib = static_cast<double>(count) * size / 1048576.0;
  printf(
      "%s %d x %zu KiB: engine %.2f s (%d of %d recorded), curl x4 %.2f s, "
      "ratio %.2f; throughput engine %.1f MiB/s, curl %.1f MiB/s (%.0f%%)\n",
      download ? "download" : "upload  ", count, size / 1024, tEngine, recorded,
      count, tCurl, tEngine / tCurl, mib / tEngine, mib / tCurl,
      100.0 * tCurl / tEngine);
  if (download) {
    printf(
        "         curl x4 with each file flushed to the disk %.2f s, ratio %.2f\n",
        tCurlFlush, tEngine / tCurlFlush);
    printf(
        "         curl x4 staging, verifying (MD5), flushing and moving each "
        "file into place %.2f s, ratio %.2f\n",
        tCurlPlaced, tEngine / tCurlPlaced);
    printf("RESULT %s.curl_flush_s %.4f\nRESULT %s.curl_placed_s %.4f\n", key,
           tCurlFlush, key, tCurlPlaced);
  } else {
    printf(
        "         curl x4 with each upload's entry read back %.2f s, ratio %.2f\n",
        tCurlReadBack, tEngine / tCurlReadBack);
    printf(
        "         curl x4 reading back and hashing what it sends (MD5) %.2f s, "
        "ratio %.2f\n",
        tCurlHash, tEngine / tCurlHash);
    printf(
        "         curl x4 reading back, hashing and writing a time record per "
        "file %.2f s, ratio %.2f\n",
        tCurlRecorded, tEngine / tCurlRecorded);
    printf(
        "RESULT %s.curl_readback_s %.4f\nRESULT %s.curl_verified_s %.4f\n"
        "RESULT %s.curl_recorded_s %.4f\n",
        key, tCurlReadBack, key, tCurlHash, key, tCurlRecorded);
  }
  if (recorded >= count) {
    printf("RESULT %s.s %.4f\nRESULT %s.curl_s %.4f\n", key, tEngine, key, tCurl);
  } else {
    printf("RESULT %s.incomplete %d\n", key, recorded);
  }
  const std::string kept = env.root;
  engine.Stop();
  // The drive's files too stay until every run is over.
  if (rename(env.emu.DataDir().c_str(), (kept + "/drive").c_str()) != 0) {
    fprintf(stderr, "the drive's files cannot be kept\n");
  }
}

// ---- 4. the real daemon at the service's latency ----

// Requests of the service the emulator answered so far (REST, OAuth and
// transfers; not its control interface, nor its byte counts), by kind; -1
// when unreadable.
int64_t ServiceRequests(EmulatorProcess& emu, const char* kind = nullptr) {
  std::string body;
  if (emu.Control("GET /_emu/counters", "", &body) != 200) return -1;
  json_object* j = json_tokener_parse(body.c_str());
  if (j == nullptr) return -1;
  int64_t n = 0;
  json_object_object_foreach(j, name, value) {
    const bool wanted = kind != nullptr
                            ? strcmp(name, kind) == 0
                            : strcmp(name, "total") != 0 &&
                                  strcmp(name, "unauthorized") != 0 &&
                                  strcmp(name, "connections") != 0 &&
                                  strcmp(name, "transfer_connections") != 0 &&
                                  strstr(name, "_bytes") == nullptr;
    if (wanted) n += json_object_get_int64(value);
  }
  json_object_put(j);
  return n;
}

// Files recorded as synchronised in the daemon's table file, read beside
// the running daemon (read-only; -1 while the file or table is not there).
int SyncedFiles(const std::string& db) {
  sqlite3* h = nullptr;
  int n = -1;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(h, 2000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h, "SELECT COUNT(*) FROM SyncFiles WHERE ISFOLDER=0;", -1,
                           &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(h);
  return n;
}

// The first synchronisation of count small files by the daemon, from its
// start until every file is recorded in SyncFiles, with the emulator
// answering each request delayMs late; beside four curl workers making the
// link request and the transfer of each file at the same delay.
void DaemonLatencyRun(int count, size_t size, bool download, int delayMs,
                      const char* key) {
  const char* build = getenv("CIRRAD_BUILD_DIR");
  if (build == nullptr) {
    fprintf(stderr, "CIRRAD_BUILD_DIR names no build folder\n");
    return;
  }
  EngineEnv engine;
  EmulatorOptions opt;
  opt.delay_ms = delayMs;
  if (engine.StartService(opt) != 0) {
    fprintf(stderr, "emulator failed\n");
    return;
  }
  ClientEnv& env = engine.env;
  const std::vector<std::string> files =
      MakeTransferFiles(engine, count, size, download);
  const std::string api = env.emu.BaseUrl(), token = env.emu.Token();
  CurlWork work;
  work.download = download;
  if (!download) env.MkdirRemote("/base");
  const int64_t c0 = ServiceRequests(env.emu);
  const double tCurl =
      CurlBaseline(api, token, files, download ? "/up/f" : "/base/f",
                   download ? ".bin" : "", work);
  const int64_t curlRequests = ServiceRequests(env.emu) - c0;
  // The daemon's drive holds only what it is to download.
  if (!download) RemoveTestTree(env.emu.DiskPath("/base"));

  const std::string user = "cirbench" + std::to_string(getpid());
  if (daemon_launch::WriteSettings(env.home, user, engine.local) != 0) {
    fprintf(stderr, "daemon settings failed\n");
    return;
  }
  const int64_t d0 = ServiceRequests(env.emu);
  const int64_t l0 = ServiceRequests(env.emu, "list");
  const std::string db = env.home + "/.cirrad/test.db";
  sync();
  const double t0 = Now();
  RunningProgram daemon(daemon_launch::Start(build, env, user));
  if (daemon.pid <= 0) {
    fprintf(stderr, "the daemon cannot be started\n");
    return;
  }
  const double limit = 60 + count * 0.5;
  int synced = 0;
  while (Now() - t0 < limit && synced < count) {
    if (waitpid(daemon.pid, nullptr, WNOHANG) != 0) {
      fprintf(stderr, "the daemon ended; its log: %s/daemon.log\n",
              env.root.c_str());
      break;
    }
    usleep(50 * 1000);
    synced = SyncedFiles(db);
  }
  const double tDaemon = Now() - t0;
  const int64_t requests = ServiceRequests(env.emu) - d0;
  const int64_t lists = ServiceRequests(env.emu, "list") - l0;
  printf(
      "%s %d x %zu KiB at %d ms a request: daemon %.2f s (%d of %d recorded), curl "
      "x4 "
      "%.2f s, ratio %.2f; requests per file: daemon %.2f (%lld listing requests in "
      "all), curl %.2f\n",
      download ? "download" : "upload  ", count, size / 1024, delayMs, tDaemon,
      synced, count, tCurl, tDaemon / tCurl, static_cast<double>(requests) / count,
      static_cast<long long>(lists), static_cast<double>(curlRequests) / count);
  printf("RESULT %s.delay_ms %d\nRESULT %s.curl_s %.4f\n", key, delayMs, key, tCurl);
  printf("RESULT %s.requests_per_file %.3f\nRESULT %s.curl_requests_per_file %.3f\n",
         key, static_cast<double>(requests) / count, key,
         static_cast<double>(curlRequests) / count);
  if (synced >= count) {
    printf("RESULT %s.s %.4f\n", key, tDaemon);
  } else {
    printf("RESULT %s.incomplete %d\n", key, synced);
  }
}

bool Wanted(const char* run) {
  const char* only = getenv("SYNC_BENCH_ONLY");
  return only == nullptr || strcmp(only, run) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The engine logs every step; keep the figures readable.
  if (getenv("SYNC_BENCH_LOG") == nullptr) {
    if (freopen("/dev/null", "w", stderr) == nullptr) return 1;
  }
  // Figures reach a log file as they are made, so an interrupted run keeps them.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<int> rows;
  int small = 1000;
  int latency = -1;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--small") == 0 && i + 1 < argc) {
      small = atoi(argv[++i]);
    } else if (strcmp(argv[i], "--latency") == 0 && i + 1 < argc) {
      latency = atoi(argv[++i]);
    } else {
      rows.push_back(atoi(argv[i]));
    }
  }
  if (latency >= 0) {
    if (Wanted("up")) DaemonLatencyRun(small, 4096, false, latency, "rtt_up");
    if (Wanted("down")) DaemonLatencyRun(small, 4096, true, latency, "rtt_down");
    return 0;
  }
  if (rows.empty()) rows = {10000, 50000, 100000};
  std::string dir = MakeTempDir("syncbench");
  if (getenv("SYNC_BENCH_UPLOAD_ONLY") != nullptr) rows.clear();
  for (int n : rows) IdleCycle(dir, n);
  RemoveTestTree(dir);
  if (getenv("SYNC_BENCH_IDLE_ONLY") != nullptr) return 0;
  if (small > 0) {
    // SYNC_BENCH_ONLY=up, down or ten runs that transfer alone (profiling).
    if (Wanted("up")) TransferRun(small, 4096, false, "small_up");
    if (Wanted("down")) TransferRun(small, 4096, true, "small_down");
  }
  if (Wanted("ten")) TransferRun(10, 10 * 1048576, false, "ten_up");
  // A file system that has just freed thousands of inodes is slow to make
  // new ones for minutes; with SYNC_BENCH_TRASH=DIR (same file system) the
  // trees go there, for the caller to remove once every run is over.
  const char* trash = getenv("SYNC_BENCH_TRASH");
  for (const std::string& tree : g_kept) {
    const std::string to = trash != nullptr ? std::string(trash) + "/" +
                                                  tree.substr(tree.rfind('/') + 1)
                                            : "";
    if (to.empty() || rename(tree.c_str(), to.c_str()) != 0) RemoveTestTree(tree);
  }
  printf("peak RSS %ld KiB\n", PeakRssKiB());
  printf("RESULT sync.peak_rss_mib %.1f\n", PeakRssKiB() / 1024.0);
  return 0;
}
