// transfer_bench: throughput of the cloud drive client's download and upload
// against the project's emulator on loopback, beside the curl command line
// measured in the same run against the same emulator; the bandwidth limiter's
// rate under a cap, for one transfer and for four sharing it; and the peak
// memory of the process before and after the large transfers.
//
// Baselines (same emulator, same file):
//   download: curl writing to a pipe that this program reads, writes to a
//             file and hashes with MD5 (what a verified download must do),
//             and curl -o FILE alone (no hashing);
//   upload:   curl -T FILE to an upload link.
// Limiter: downloads (and uploads) capped at 100 KiB/s and at 1 MiB/s; the rate is
// taken over a window of the given length that starts two seconds in (the
// bucket may hand out up to two seconds' worth at the start), and also over
// the whole transfer.
//
// Usage: transfer_bench [--size MiB] [--window seconds] [--skip-limiter]
// (--size 0: the limiter alone)
// Every figure is also printed as "RESULT key value" for scripts/bench.sh.
// The client's log lines go to transfer_bench.log in the working folder.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cir_api.h"
#include "cirrad_api.h"
#include "client_env.h"

namespace {

using client_test::ClientEnv;

double Now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

long PeakRssKiB() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// A file of the given size with non-repeating content, written in 1 MiB
// blocks.
bool MakeFile(const std::string& path, int64_t size) {
  client_test::MkdirP(path.substr(0, path.rfind('/')));
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  std::string block = client_test::Pattern(1 << 20, 7);
  for (int64_t done = 0, i = 0; done < size; ++i) {
    size_t n = static_cast<size_t>(std::min<int64_t>(size - done, block.size()));
    memcpy(&block[0], &i, sizeof(i));
    if (fwrite(block.data(), 1, n, f) != n) {
      fclose(f);
      return false;
    }
    done += static_cast<int64_t>(n);
  }
  return fclose(f) == 0;
}

std::string Link(const std::string& token, const char* kind,
                 const std::string& path) {
  char enc[4096 * 3];
  if (Url_Escape(enc, path.c_str(), sizeof(enc)) != 0) return "";
  json_object* j = nullptr;
  std::string extra = strcmp(kind, "upload") == 0 ? "&overwrite=true" : "";
  if (GetJsonFromUrl(&j, token.c_str(), "%s/v1/disk/resources/%s?path=%s%s",
                     Api_Base_Url().c_str(), kind, enc, extra.c_str()) != 0) {
    return "";
  }
  json_object* href = nullptr;
  std::string out;
  if (json_object_object_get_ex(j, "href", &href))
    out = json_object_get_string(href);
  json_object_put(j);
  return out;
}

// Runs curl with the given arguments; when pipeTo is given, curl's output
// goes through a pipe into that file and an MD5 computed here.
int RunCurl(const std::vector<std::string>& args, const std::string& pipeTo) {
  int fds[2] = {-1, -1};
  if (!pipeTo.empty() && pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (!pipeTo.empty()) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("curl"));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp("curl", argv.data());
    _exit(127);
  }
  int rc = 0;
  if (!pipeTo.empty()) {
    close(fds[1]);
    int out = open(pipeTo.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
    std::vector<char> buf(1 << 20);
    for (;;) {
      ssize_t n = read(fds[0], buf.data(), buf.size());
      if (n <= 0) break;
      EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n));
      if (write(out, buf.data(), static_cast<size_t>(n)) != n) rc = -1;
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    close(out);
    close(fds[0]);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) rc = -1;
  return rc;
}

struct Rates {
  double window = 0;  // bytes/s over the window
  double whole = 0;   // bytes/s over the whole transfer
};

// Runs n transfers at once under a cap and samples their progress.
Rates Limited(CirApiFSM* fsm, bool upload, int n, double cap, double window,
              const std::vector<std::string>& srcs) {
  if (upload) {
    LiveAPI::SetUploadBandwidth(cap);
  } else {
    LiveAPI::SetDownloadBandwidth(cap);
  }
  std::vector<ProgressStatus> ps(static_cast<size_t>(n));
  std::vector<std::thread> th;
  std::atomic<int> failures(0);
  double t0 = Now();
  for (int i = 0; i < n; ++i) {
    th.emplace_back([&, i] {
      int rc;
      if (upload) {
        rc = fsm->Put(srcs[i].c_str(), ("/bench/lim_up" + std::to_string(i)).c_str(),
                      &ps[i]);
      } else {
        char* staged = nullptr;
        rc = fsm->Get(srcs[i].c_str(), &ps[i], &staged);
        if (staged) unlink(staged);
        free(staged);
      }
      if (rc != 0) failures++;
    });
  }
  auto moved = [&] {
    int64_t s = 0;
    for (auto& p : ps) s += p.iCurrent;
    return s;
  };
  usleep(2000000);
  int64_t a = moved();
  double ta = Now();
  usleep(static_cast<useconds_t>(window * 1e6));
  int64_t b = moved();
  double tb = Now();
  for (auto& t : th) t.join();
  double t1 = Now();
  int64_t total = 0;
  for (auto& p : ps) total += p.iTotal;
  Rates r;
  r.window = static_cast<double>(b - a) / (tb - ta);
  r.whole = static_cast<double>(total) / (t1 - t0);
  if (failures) fprintf(stdout, "  (%d transfers failed)\n", failures.load());
  if (upload) {
    LiveAPI::SetUploadBandwidth(0);
  } else {
    LiveAPI::SetDownloadBandwidth(0);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t sizeMiB = 1024;
  double window = 10;
  bool limiter = true;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--size") == 0 && i + 1 < argc) {
      sizeMiB = atoll(argv[++i]);
    } else if (strcmp(argv[i], "--window") == 0 && i + 1 < argc) {
      window = atof(argv[++i]);
    } else if (strcmp(argv[i], "--skip-limiter") == 0) {
      limiter = false;
    } else {
      fprintf(stderr, "usage: %s [--size MiB] [--window s] [--skip-limiter]\n",
              argv[0]);
      return 2;
    }
  }
  if (!freopen("transfer_bench.log", "w", stderr)) return 1;
  setvbuf(stdout, nullptr, _IOLBF, 0);
  ClientEnv env;
  if (env.Start() != 0) {
    fprintf(stdout, "emulator did not start\n");
    return 1;
  }
  LiveAPI api;
  api.SetHomePath(env.home.c_str());
  CirApiFSM fsm(&api, (env.root + "/time_map").c_str());
  if (fsm.SetTempDir((env.root + "/staging").c_str()) != 0) return 1;
  std::string token = env.emu.Token();
  const int64_t size = sizeMiB << 20;
  const double MB = 1e6;

  // Warm-up and the memory figure of a small transfer.
  std::string small = env.root + "/small.bin";
  MakeFile(small, 16 << 20);
  env.MkdirRemote("/bench");
  char* staged = nullptr;
  if (fsm.Put(small.c_str(), "/bench/small.bin", nullptr) != 0 ||
      fsm.Get("/bench/small.bin", nullptr, &staged) != 0) {
    printf("warm-up transfer failed (see transfer_bench.log)\n");
    return 1;
  }
  unlink(staged);
  free(staged);
  long rssSmall = PeakRssKiB();

  // --size 0 leaves the large transfers out (limiter figures only).
  if (sizeMiB > 0) {
    std::string big = env.emu.DiskPath("/bench/big.bin");
    if (!MakeFile(big, size)) return 1;
    std::unique_ptr<CirApiFile> info;
    if (fsm.GetFileInfo("/bench/big.bin", info) != 0)
      return 1;  // emulator hashes it

    printf("transfer_bench: %lld MiB over loopback, emulator %s\n",
           static_cast<long long>(sizeMiB), env.emu.BaseUrl().c_str());
    // Download.
    double t = Now();
    int rc = fsm.Get("/bench/big.bin", nullptr, &staged, info.get());
    double dGet = Now() - t;
    if (rc != 0) {
      printf("client download failed: %d\n", rc);
      return 1;
    }
    unlink(staged);
    free(staged);
    std::string out = env.root + "/curl_out.bin";
    t = Now();
    if (RunCurl({"-sSf", Link(token, "download", "/bench/big.bin")}, out) != 0)
      return 1;
    double dCurlMd5 = Now() - t;
    t = Now();
    if (RunCurl({"-sSf", "-o", out, Link(token, "download", "/bench/big.bin")},
                "") != 0)
      return 1;
    double dCurlPlain = Now() - t;
    unlink(out.c_str());
    printf("download  client Get (write+MD5+verify) %8.1f MB/s\n", size / dGet / MB);
    printf("          curl | write + MD5            %8.1f MB/s   ratio %.2f\n",
           size / dCurlMd5 / MB, dCurlMd5 / dGet);
    printf("          curl -o file (no MD5)         %8.1f MB/s   ratio %.2f\n",
           size / dCurlPlain / MB, dCurlPlain / dGet);
    printf(
        "RESULT download.s %.4f\nRESULT download.curl_md5_s %.4f\n"
        "RESULT download.curl_s %.4f\n",
        dGet, dCurlMd5, dCurlPlain);

    // Upload from a local copy.
    std::string local = env.root + "/upload_src.bin";
    if (!MakeFile(local, size)) return 1;
    t = Now();
    rc = fsm.Put(local.c_str(), "/bench/up_client.bin", nullptr);
    double dPut = Now() - t;
    if (rc != 0) {
      printf("client upload failed: %d\n", rc);
      return 1;
    }
    t = Now();
    if (RunCurl({"-sSf", "-o", "/dev/null", "-T", local,
                 Link(token, "upload", "/bench/up_curl.bin")},
                "") != 0) {
      return 1;
    }
    double dCurlPut = Now() - t;
    printf("upload    client Put                    %8.1f MB/s\n", size / dPut / MB);
    printf("          curl -T file                  %8.1f MB/s   ratio %.2f\n",
           size / dCurlPut / MB, dCurlPut / dPut);
    printf("RESULT upload.s %.4f\nRESULT upload.curl_s %.4f\n", dPut, dCurlPut);
    unlink(local.c_str());
    unlink(env.emu.DiskPath("/bench/up_client.bin").c_str());
    unlink(env.emu.DiskPath("/bench/up_curl.bin").c_str());
    unlink(big.c_str());
    printf(
        "peak RSS  after 16 MiB transfers %ld KiB, after %lld MiB transfers %ld "
        "KiB\n",
        rssSmall, static_cast<long long>(sizeMiB), PeakRssKiB());
    printf("RESULT transfer.peak_rss_mib %.1f\n", PeakRssKiB() / 1024.0);
  }

  for (int capKiB : {100, 1024}) {
    if (!limiter) break;
    const double cap = capKiB * 1024.0;
    int64_t per = static_cast<int64_t>(cap * (window + 5));  // outlasts the window
    std::vector<std::string> downs, ups1, downs4, ups4;
    std::string d1 = "/bench/lim_d1.bin";
    MakeFile(env.emu.DiskPath(d1), per);
    downs.push_back(d1);
    std::string u1 = env.root + "/lim_u1.bin";
    MakeFile(u1, per);
    ups1.push_back(u1);
    for (int i = 0; i < 4; ++i) {
      std::string d = "/bench/lim_d4_" + std::to_string(i);
      MakeFile(env.emu.DiskPath(d), per / 4 + 1);
      downs4.push_back(d);
      std::string u = env.root + "/lim_u4_" + std::to_string(i);
      MakeFile(u, per / 4 + 1);
      ups4.push_back(u);
    }
    printf(
        "limiter   cap %d KiB/s, window %.0f s from second 2 (whole transfer in "
        "brackets)\n",
        capKiB, window);
    struct Row {
      const char* name;
      const char* key;
      bool upload;
      int n;
      std::vector<std::string>* srcs;
    } rows[] = {{"1 download ", "down1", false, 1, &downs},
                {"4 downloads", "down4", false, 4, &downs4},
                {"1 upload   ", "up1", true, 1, &ups1},
                {"4 uploads  ", "up4", true, 4, &ups4}};
    for (Row& r : rows) {
      Rates x = Limited(&fsm, r.upload, r.n, cap, window, *r.srcs);
      printf("          %s %7.1f KiB/s  (%+.1f%%)   [%7.1f KiB/s]\n", r.name,
             x.window / 1024, (x.window / cap - 1) * 100, x.whole / 1024);
      printf("RESULT limiter.%d.%s_kib_s %.2f\nRESULT limiter.%d.cap_kib_s %d\n",
             capKiB, r.key, x.window / 1024, capKiB, capKiB);
    }
  }
  return 0;
}
