// cirrad_emu - the project's own emulator of the cloud drive service, for
// tests, benchmarks and demos. One process serves, on 127.0.0.1 only:
//   OAuth      GET /authorize (consent page), POST /authorize (the
//              decision: on to the app's redirect address), POST /token
//   REST       /v1/disk/ and /v1/disk/resources[/download|/upload|
//              /last-uploaded|/move], /v1/disk/operations/<id>
//   transfers  GET/PUT /transfer/<opaque id> (links handed out by REST)
//   control    /_emu/... (faults, quota, counters, answer delay, codes and
//              tokens, moves as in the service's web interface; tests)
// Drive storage lives in a host folder (see emu_store.h).
//
// Threads, locks and shutdown: see emu_server.h.
#include <dirent.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "emu_server.h"
#include "emu_transfer.h"

namespace {

int Usage() {
  fprintf(stderr,
          "usage: cirrad_emu --data DIR [--port N] [--port-file FILE]\n"
          "         [--client-id ID] [--client-secret S] [--redirect-url URL]\n"
          "         [--token TOKEN]... [--tls-cert PEM --tls-key PEM]"
          " [--threads N]\n"
          "         [--fast-transfers on|off] [--folder-times parent|ancestors]\n"
          "         [--delay-ms MS]\n");
  return 2;
}

int WritePortFile(const std::string& file, int port) {
  std::string tmp = file + ".tmp";
  FILE* f = fopen(tmp.c_str(), "w");
  if (f == nullptr) return -errno;
  fprintf(f, "%d\n", port);
  if (fclose(f) != 0) return -errno;
  return rename(tmp.c_str(), file.c_str()) == 0 ? 0 : -errno;
}

// The server's pool, counting the connections it is handed: the HTTP
// library queues one task per accepted connection, which then serves every
// request that arrives on it.
class CountingQueue : public httplib::TaskQueue {
 public:
  CountingQueue(int threads, emu::Emulator* e)
      : pool(static_cast<size_t>(threads)), emu(e) {}
  void enqueue(std::function<void()> fn) override {
    emu->CountConnection(false);
    pool.enqueue(std::move(fn));
  }
  void shutdown() override { pool.shutdown(); }

 private:
  httplib::ThreadPool pool;
  emu::Emulator* emu;
};

// Ends reading on every connection of the process. The HTTP library's
// workers wait out a kept connection's idle time (seconds) before they
// see that the server stopped; at the end of their reading they look at
// once. Only the servers' connections are sockets here.
void EndKeptConnections() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return;
  while (struct dirent* e = readdir(d)) {
    char* end = nullptr;
    long fd = strtol(e->d_name, &end, 10);
    struct stat st;
    if (end == e->d_name || *end != '\0' || fd == dirfd(d) ||
        fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) {
      continue;
    }
    shutdown(static_cast<int>(fd), SHUT_RD);
  }
  closedir(d);
}

}  // namespace

int main(int argc, char** argv) {
  emu::Options opt;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string v = argv[++i];
    int64_t n = 0;
    if (a == "--data") {
      opt.dataDir = v;
    } else if (a == "--port" && emu::ParseInt(v, &n) && n >= 0 && n < 65536) {
      opt.port = static_cast<int>(n);
    } else if (a == "--port-file") {
      opt.portFile = v;
    } else if (a == "--client-id") {
      opt.clientId = v;
    } else if (a == "--client-secret") {
      opt.clientSecret = v;
    } else if (a == "--redirect-url") {
      opt.redirectUrl = v;
    } else if (a == "--token") {
      opt.tokens.push_back(v);
    } else if (a == "--tls-cert") {
      opt.tlsCert = v;
    } else if (a == "--tls-key") {
      opt.tlsKey = v;
    } else if (a == "--fast-transfers" && (v == "on" || v == "off")) {
      opt.noFastTransfers = v == "off";
    } else if (a == "--folder-times" && (v == "parent" || v == "ancestors")) {
      opt.ancestorTimes = v == "ancestors";
    } else if (a == "--delay-ms" && emu::ParseInt(v, &n) && n >= 0 &&
               n <= emu::kMaxDelayMs) {
      opt.delayMs = n;
    } else if (a == "--threads" && emu::ParseInt(v, &n) && n > 0 && n <= 1024) {
      opt.threads = static_cast<int>(n);
    } else {
      return Usage();
    }
  }
  if (opt.dataDir.empty() || opt.tlsCert.empty() != opt.tlsKey.empty()) {
    return Usage();
  }

  // Signals are taken by one thread with sigwait; every other thread,
  // including the HTTP library's pool, inherits the blocked mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  emu::Emulator emulator(opt);
  int rc = emulator.Init();
  if (rc != 0) {
    fprintf(stderr, "cirrad_emu: cannot prepare %s: %s\n", opt.dataDir.c_str(),
            strerror(-rc));
    return 1;
  }
  std::unique_ptr<httplib::Server> svr;
  bool https = !opt.tlsCert.empty();
  if (https) {
    svr.reset(new httplib::SSLServer(opt.tlsCert.c_str(), opt.tlsKey.c_str()));
  } else {
    svr.reset(new httplib::Server());
  }
  if (!svr->is_valid()) {
    fprintf(stderr, "cirrad_emu: the TLS certificate or key is not usable\n");
    return 1;
  }
  int threads = opt.threads;
  emu::Emulator* pEmu = &emulator;
  svr->new_task_queue = [threads, pEmu] { return new CountingQueue(threads, pEmu); };
  svr->set_keep_alive_max_count(1000);
  svr->set_keep_alive_timeout(5);
  svr->set_read_timeout(60);
  svr->set_write_timeout(60);
  svr->set_tcp_nodelay(true);
  emulator.Register(*svr);

  int port = opt.port;
  if (port == 0) {
    port = svr->bind_to_any_port("127.0.0.1");
    if (port <= 0) {
      fprintf(stderr, "cirrad_emu: cannot bind a port on 127.0.0.1\n");
      return 1;
    }
  } else if (!svr->bind_to_port("127.0.0.1", port)) {
    fprintf(stderr, "cirrad_emu: cannot bind 127.0.0.1:%d\n", port);
    return 1;
  }
  emulator.SetScheme(https, port);
  emu::RawTransferServer rawServer(emulator);
  if (!https && !opt.noFastTransfers) {
    int rawPort = rawServer.Start();
    if (rawPort <= 0) {
      fprintf(stderr, "cirrad_emu: cannot start the transfer server\n");
      return 1;
    }
    emulator.SetTransferPort(rawPort);
  }
  if (!opt.portFile.empty() && WritePortFile(opt.portFile, port) != 0) {
    fprintf(stderr, "cirrad_emu: cannot write %s\n", opt.portFile.c_str());
    return 1;
  }
  printf("PORT %d\n", port);
  fflush(stdout);
  fprintf(stderr, "cirrad_emu: serving %s on %s://127.0.0.1:%d\n",
          opt.dataDir.c_str(), https ? "https" : "http", port);

  httplib::Server* server = svr.get();
  std::atomic<bool> stopping{false};
  std::thread sigThread([&sigs, &stopping, server]() {
    int sig = 0;
    sigwait(&sigs, &sig);
    stopping = true;
    server->stop();
    EndKeptConnections();
  });
  server->listen_after_bind();
  // listen returned without a signal (a socket failure): wake the waiter.
  if (!stopping) pthread_kill(sigThread.native_handle(), SIGTERM);
  sigThread.join();
  rawServer.Stop();
  fprintf(stderr, "cirrad_emu: stopped\n");
  return 0;
}
