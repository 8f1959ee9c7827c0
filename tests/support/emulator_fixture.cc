// emulator_fixture.cc - see emulator_fixture.h.
//
// The emulator runs as a child process (fork + exec with an argument
// vector); it prints "PORT n" on its standard output once it listens, which
// Start() reads through a pipe with a time-out. The child gets SIGTERM when
// the test process dies, so no emulator outlives its test.
#include "emulator_fixture.h"

#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "run_program.h"
#include "temp_tree.h"

#ifndef CIRRAD_EMU_PATH
// Runs one emulator of the service for a test and talks to it over HTTP. Start prepares a
// temporary folder, optional certificates and the argument list, launches the child and records
// pid and iPort. BaseUrl is derived from iPort, Control sends requests to that address, and
// Counter and MoveOnDrive go through Control. WriteServiceSettings also needs the port, so it has
// to follow a successful Start and be repeated after a restart. Stop ends the child and resets pid
// and iPort, which makes these calls refuse or give an empty address.
#define CIRRAD_EMU_PATH ""
#endif

namespace {

// The first executable candidate wins: the tools folder, then the build folder, then the
// compiled-in path. An unset or empty variable falls through to the next. The last path is
// returned unchecked, so Start tests it again.
std::string EmulatorBinary() {
  // CIRRAD_TOOLS_DIR names a folder of native tools, for test programs that
  // run under emulation (32-bit build) and cannot start a 32-bit emulator.
  const char* tools = getenv("CIRRAD_TOOLS_DIR");
  if (tools != nullptr && *tools != '\0') {
    std::string p = std::string(tools) + "/cirrad_emu";
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  const char* build = getenv("CIRRAD_BUILD_DIR");
  if (build != nullptr && *build != '\0') {
    std::string p = std::string(build) + "/tools/cirrad_emu";
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return CIRRAD_EMU_PATH;
}

// The monotonic clock keeps the deadlines right when the wall clock is set. 2 s and 500000000 ns
// give 2500.
int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return -errno;
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from done, and a call interrupted
  // by a signal is repeated.
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // close may change errno, so the cause of the failed write is kept first.
      int e = errno;
      close(fd);
      return -e;
    }
    done += static_cast<size_t>(n);
  }
  // The mode given to open is reduced by the umask and ignored for an existing file; fchmod sets
  // exactly the mode asked for, which matters for the 0600 files.
  if (fchmod(fd, mode) != 0 || close(fd) != 0) return -errno;
  return 0;
}

// Makes each leading part of the path in turn and accepts those that exist. "/tmp/a" gives an
// empty part, which is skipped, then "/tmp", then "/tmp/a". The last part moves start past size,
// which ends the loop.
int MakeDirs(const std::string& path) {
  std::string cur;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    cur = path.substr(0, end);
    if (!cur.empty() && mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
      return -errno;
    }
    start = end + 1;
  }
  return 0;
}

// A throw-away CA and a server certificate for localhost and 127.0.0.1,
// signed by it: dir/ca.pem, dir/server.pem, dir/server.key.
int MakeCertificates(const std::string& dir) {
  const std::string ext = dir + "/server.ext";
  if (WriteFile(ext,
                "basicConstraints=CA:FALSE\n"
                "keyUsage=digitalSignature,keyEncipherment\n"
                "extendedKeyUsage=serverAuth\n"
                "subjectAltName=DNS:localhost,IP:127.0.0.1\n",
                0600) != 0) {
    return -5;
  }
  // The order matters: the CA comes first, then the server's key and request, and the last step
  // signs that request with the CA's key and the extension file. -nodes leaves the keys without a
  // passphrase, so no step stops to ask for one.
  const std::vector<std::vector<std::string>> steps = {
      {"openssl",
       "req",
       "-x509",
       "-newkey",
       "ec",
       "-pkeyopt",
       "ec_paramgen_curve:prime256v1",
       "-nodes",
       "-keyout",
       dir + "/ca.key",
       "-out",
       dir + "/ca.pem",
       "-days",
       "2",
       "-subj",
       "/CN=cirrad test CA",
       "-addext",
       "basicConstraints=critical,CA:TRUE",
       "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", dir + "/server.key", "-out", dir + "/server.csr",
       "-subj", "/CN=localhost"},
      {"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem",
       "-CAkey", dir + "/ca.key", "-CAcreateserial", "-out", dir + "/server.pem",
       "-days", "2", "-extfile", ext},
  };
  for (const auto& step : steps) {
    if (RunProgram(step) != 0) return -5;
  }
  return 0;
}

// The data from libcurl has no terminating NUL, so it is appended by length. Returning any other
// number than size * nmemb would make libcurl fail the transfer.
size_t CollectBody(char* data, size_t size, size_t nmemb, void* user) {
  static_cast<std::string*>(user)->append(data, size * nmemb);
  return size * nmemb;
}

}  // namespace

EmulatorProcess::EmulatorProcess() {}

EmulatorProcess::~EmulatorProcess() {
  // The child must be gone before its data folder is removed.
  Stop();
  RemoveTestTree(strTempDir);
}

int EmulatorProcess::Start(const Options& o) {
  // One object runs one child at a time; a restart needs Stop first.
  if (pid > 0) return -16;
  opt = o;
  // The folder outlives Stop, so a later Start of the same object uses the same data folder again.
  if (strTempDir.empty()) {
    strTempDir = MakeTempDir("emu");
    if (strTempDir.empty()) return -errno;
  }
  strDataDir = strTempDir + "/data";
  std::string certDir;
  if (opt.https) {
    // A folder given by the caller can be shared by several emulators, which then have the same
    // CA. Certificates are made only when server.pem, the output of the last step, cannot be read.
    certDir = opt.ca_dir.empty() ? strTempDir + "/certs" : opt.ca_dir;
    int rc = MakeDirs(certDir);
    if (rc != 0) return rc;
    if (access((certDir + "/server.pem").c_str(), R_OK) != 0) {
      rc = MakeCertificates(certDir);
      if (rc != 0) {
        fprintf(stderr,
                "EmulatorProcess: openssl could not make the test CA in %s\n",
                certDir.c_str());
        return rc;
      }
    }
    strCaFile = certDir + "/ca.pem";
  } else {
    strCaFile.clear();
  }

  std::string bin = EmulatorBinary();
  if (bin.empty() || access(bin.c_str(), X_OK) != 0) {
    fprintf(stderr,
            "EmulatorProcess: no emulator program at \"%s\" (build cirrad_emu)\n",
            bin.c_str());
    return -2;
  }
  std::vector<std::string> args = {bin,
                                   "--data",
                                   strDataDir,
                                   "--port",
                                   "0",
                                   "--client-id",
                                   opt.client_id,
                                   "--client-secret",
                                   opt.client_secret,
                                   "--redirect-url",
                                   opt.redirect_url,
                                   "--threads",
                                   std::to_string(opt.threads),
                                   "--delay-ms",
                                   std::to_string(opt.delay_ms)};
  if (!opt.token.empty()) {
    args.push_back("--token");
    args.push_back(opt.token);
  }
  if (opt.https) {
    args.insert(args.end(), {"--tls-cert", certDir + "/server.pem", "--tls-key",
                             certDir + "/server.key"});
  }
  // argv points into the strings of args, so args must not change from here on. It is built before
  // the fork because allocating memory in the child of a threaded process can deadlock.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  int fds[2];
  // Both ends close on exec. The copy that dup2 puts on descriptor 1 does not inherit that flag,
  // so it stays open in the emulator.
  if (pipe2(fds, O_CLOEXEC) != 0) return -errno;
  pid_t parent = getpid();
  pid_t child = fork();
  if (child < 0) {
    int e = errno;
    close(fds[0]);
    close(fds[1]);
    return -e;
  }
  if (child == 0) {
    // Linux sends this signal when the thread that forked ends, so Start belongs on a thread that
    // outlives the emulator.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no signal would come; a changed parent id
    // reveals that.
    if (getppid() != parent) _exit(1);
    dup2(fds[1], 1);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    // The test runner may block signals; the emulator needs SIGTERM.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    CloseInheritedFds();
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit avoids running the test program's exit handlers and
    // flushing its copied stdio buffers; the parent then sees the pipe end without a PORT line.
    _exit(127);
  }
  // While the parent held the write end, read would never report the end of the stream, and a
  // child that died early would cost the whole time-out.
  close(fds[1]);
  // Set before the port is known, so that Stop can end and reap the child when the wait below
  // fails.
  pid = child;

  std::string line;
  int64_t deadline =
      NowMs() + 60000;  // a sanitizer build on a busy machine starts slowly
  // The line may arrive in pieces, so they are collected up to the newline. Time-out, error and
  // end of stream just leave the loop; the parse below decides whether a port came.
  while (line.find('\n') == std::string::npos) {
    int64_t left = deadline - NowMs();
    if (left <= 0) break;
    struct pollfd p = {fds[0], POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[64];
    ssize_t n = read(fds[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int port = 0;
  if (sscanf(line.c_str(), "PORT %d", &port) != 1 || port <= 0) {
    fprintf(stderr, "EmulatorProcess: %s did not report its port\n", bin.c_str());
    Stop();
    return -5;
  }
  iPort = port;
  return 0;
}

void EmulatorProcess::Stop() {
  // Makes a repeated Stop harmless, as when the destructor follows an explicit call.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int64_t deadline = NowMs() + 5000;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      // A sanitizer report or a crash in the emulator shows up here.
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr,
                "EmulatorProcess: the emulator ended abnormally (status %d)\n",
                status);
      }
      break;
    }
    // Any error but an interruption means there is no child left to wait for.
    if (r < 0 && errno != EINTR) break;
    if (NowMs() > deadline) {
      fprintf(stderr, "EmulatorProcess: the emulator did not stop; killed\n");
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught or ignored, so this wait may block; it also reaps the child.
      waitpid(pid, &status, 0);
      break;
    }
    usleep(10000);
  }
  pid = -1;
  iPort = 0;
}

std::string EmulatorProcess::BaseUrl() const {
  if (iPort <= 0) return std::string();
  return std::string(opt.https ? "https://localhost:" : "http://127.0.0.1:") +
         std::to_string(iPort);
}

std::string EmulatorProcess::DataDir() const { return strDataDir; }

std::string EmulatorProcess::DiskPath(const std::string& rel) const {
  // The parts are simply joined, so rel has to begin with a slash, as in "/a.txt".
  return strDataDir + "/disk" + rel;
}

std::string EmulatorProcess::Token() const { return opt.token; }

std::string EmulatorProcess::CaFile() const { return strCaFile; }

// Gives the HTTP status of any completed exchange, error statuses such as 404 included; a negative
// result means no answer was received. *out is written only on a completed exchange.
int EmulatorProcess::Control(const std::string& pathAndQuery,
                             const std::string& body, std::string* out) {
  if (iPort <= 0) return -107;
  // Requests are POST unless the text starts with "GET ". "GET /_emu/counters" loses those four
  // characters and is sent without the body.
  bool get = pathAndQuery.compare(0, 4, "GET ") == 0;
  std::string url = BaseUrl() + (get ? pathAndQuery.substr(4) : pathAndQuery);
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return -12;
  std::string answer;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
  if (!strCaFile.empty()) {
    curl_easy_setopt(curl.get(), CURLOPT_CAINFO, strCaFile.c_str());
  }
  if (!get) {
    curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
    // The size must be set before COPYPOSTFIELDS, which copies that many bytes at once; otherwise
    // libcurl would measure the body up to its first NUL.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE,
                     static_cast<long>(body.size()));
    curl_easy_setopt(curl.get(), CURLOPT_COPYPOSTFIELDS, body.c_str());
  }
  CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) return -5;
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (out != nullptr) *out = answer;
  return static_cast<int>(status);
}

// Gives -5 when the counters cannot be fetched and -22 when the answer is not JSON or has no
// integer member of that name.
int EmulatorProcess::Counter(const std::string& kind) {
  std::string body;
  if (Control("GET /_emu/counters", "", &body) != 200) return -5;
  std::unique_ptr<json_object, int (*)(json_object*)> j(
      json_tokener_parse(body.c_str()), json_object_put);
  json_object* v = nullptr;
  if (!j || !json_object_object_get_ex(j.get(), kind.c_str(), &v) ||
      !json_object_is_type(v, json_type_int)) {
    return -22;
  }
  return static_cast<int>(json_object_get_int64(v));
}

int EmulatorProcess::MoveOnDrive(const std::string& from, const std::string& to,
                                 const std::string& account) {
  // Escaping keeps a name from breaking the query: "a b&c" becomes "a%20b%26c".
  auto escape = [](const std::string& s) {
    std::unique_ptr<char, void (*)(void*)> e(
        curl_easy_escape(nullptr, s.c_str(), static_cast<int>(s.size())), curl_free);
    return e ? std::string(e.get()) : std::string();
  };
  std::string query = "/_emu/move?from=" + escape(from) + "&to=" + escape(to);
  if (!account.empty()) query += "&account=" + escape(account);
  return Control(query);
}

int EmulatorProcess::WriteServiceSettings(const std::string& appRoot) const {
  if (iPort <= 0) return -107;
  int rc = MakeDirs(appRoot + "/etc");
  if (rc != 0) return rc;
  std::unique_ptr<json_object, int (*)(json_object*)> j(json_object_new_object(),
                                                        json_object_put);
  std::string base = BaseUrl();
  // json_object_object_add takes over the new string, so releasing the outer object frees
  // everything.
  json_object_object_add(j.get(), "oauth_url", json_object_new_string(base.c_str()));
  json_object_object_add(j.get(), "api_url", json_object_new_string(base.c_str()));
  json_object_object_add(j.get(), "web_url",
                         json_object_new_string((base + "/client/disk").c_str()));
  json_object_object_add(j.get(), "redirect_url",
                         json_object_new_string(opt.redirect_url.c_str()));
  json_object_object_add(j.get(), "client_id",
                         json_object_new_string(opt.client_id.c_str()));
  if (opt.https) {
    json_object_object_add(j.get(), "ca_file",
                           json_object_new_string(strCaFile.c_str()));
  }
  rc = WriteFile(
      appRoot + "/etc/service.json",
      json_object_to_json_string_ext(
          j.get(), JSON_C_TO_STRING_PRETTY | JSON_C_TO_STRING_NOSLASHESCAPE),
      0644);
  if (rc != 0) return rc;
  std::unique_ptr<json_object, int (*)(json_object*)> s(json_object_new_object(),
                                                        json_object_put);
  json_object_object_add(s.get(), "client_secret",
                         json_object_new_string(opt.client_secret.c_str()));
  // The secret goes into a file of its own that only the owner can read, while service.json is
  // readable by everyone.
  return WriteFile(appRoot + "/etc/service_secret.json",
                   json_object_to_json_string_ext(s.get(), JSON_C_TO_STRING_PRETTY),
                   0600);
}
