// emu_transfer.cc - see emu_transfer.h.
#include "emu_transfer.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "emu_server.h"

namespace emu {

// Serves upload and download bodies over plain HTTP on the loopback address, with one thread
// accepting and one detached thread per connection. Each connection thread reads a request head,
// takes the link id from the target and hands over to Get, which sends an open file with sendfile,
// or to Put, which feeds the body to an UploadSink and commits it. The Emulator decides whether a
// link may be used and keeps the counts. Open sockets are listed in setConns under mtxConns.
// Connection threads use this object, so Stop has to wait until that set is empty before the
// object may go.
class RawTransferServer::Impl {
 public:
  explicit Impl(Emulator& e) : emu(e) {}

  // Listens on 127.0.0.1 at a free port; the port, or -errno.
  int Start() {
    iListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (iListen < 0) return -errno;
    int one = 1;
    setsockopt(iListen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // The port in addr is zero, so the kernel picks a free one; getsockname then writes it back
    // into addr for the return value.
    if (bind(iListen, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) !=
            0 ||
        listen(iListen, 128) != 0 ||
        getsockname(iListen, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
      // Saved first, since close may change errno.
      int e = errno;
      close(iListen);
      iListen = -1;
      return -e;
    }
    // Started last, when the socket already listens, so that a failed Start leaves no thread
    // behind to join.
    tAccept = std::thread([this]() { AcceptLoop(); });
    return ntohs(addr.sin_port);
  }

  void Stop() {
    // Makes a second call do nothing, as when the destructor follows an explicit Stop, and covers
    // a Start that failed or was not called.
    if (iListen < 0) return;
    // Set before the shutdown: the accept call that it wakes fails, and the loop must then find
    // the flag to leave.
    bStop = true;
    shutdown(iListen, SHUT_RDWR);
    // Joined before the close, so the descriptor number cannot be reused while accept still works
    // on it. After the join no connection can be added to setConns.
    tAccept.join();
    close(iListen);
    iListen = -1;
    // Ends the open connections and waits for their threads.
    std::unique_lock<std::mutex> g(mtxConns);
    // Only shuts down: this wakes threads blocked on the socket, and each one closes its own
    // descriptor.
    for (int fd : setConns) shutdown(fd, SHUT_RDWR);
    // The wait releases mtxConns, which the connection threads need to take themselves off the
    // set.
    cvConns.wait(g, [this] { return setConns.empty(); });
  }

 private:
  struct Head {
    std::string method;
    std::string target;
    bool http11 = false;
    std::map<std::string, std::string> headers;  // names in lower case
  };

  void AcceptLoop() {
    while (!bStop) {
      int fd = accept4(iListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (bStop) return;
        // Errors such as running out of descriptors persist for a while; the pause keeps the loop
        // from spinning until some are freed.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      // A peer silent for 60 seconds makes recv fail, which ends the connection; this also limits
      // how long an idle kept-alive connection holds its thread.
      struct timeval tv = {60, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
      int one = 1;
      // Head and body go out in separate writes, and without this a small second write could wait
      // for the peer's acknowledgement of the first.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      emu.CountConnection(true);
      {
        // Entered before the thread starts; otherwise a short connection could erase its number
        // first and leave a stale entry that Stop would wait for.
        std::lock_guard<std::mutex> g(mtxConns);
        setConns.insert(fd);
      }
      std::thread([this, fd]() {
        Serve(fd);
        // Erase and close happen under one lock, so a number in setConns is an open socket and
        // Stop cannot shut down a reused one. Notifying with the lock held keeps Stop from
        // returning, and the condition variable from being destroyed, during the call.
        std::lock_guard<std::mutex> g(mtxConns);
        setConns.erase(fd);
        close(fd);
        cvConns.notify_all();
      }).detach();
    }
  }

  // Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a closed
  // connection into an error return instead of a SIGPIPE, which would by default end the process.
  static bool SendAll(int fd, const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  // extra holds complete header lines, each with its own line end, or nothing. Keeping the
  // connection is the default in HTTP/1.1, so only closing is announced.
  static bool SendHead(int fd, int status, const char* reason,
                       const std::string& extra, int64_t length, bool keep) {
    std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" +
                    extra + "Content-Length: " + std::to_string(length) + "\r\n" +
                    (keep ? "" : "Connection: close\r\n") + "\r\n";
    return SendAll(fd, h.data(), h.size());
  }

  static const char* Reason(int status) {
    switch (status) {
      case 200:
        return "OK";
      case 201:
        return "Created";
      case 206:
        return "Partial Content";
      case 400:
        return "Bad Request";
      case 404:
        return "Not Found";
      case 405:
        return "Method Not Allowed";
      case 409:
        return "Conflict";
      case 411:
        return "Length Required";
      case 416:
        return "Range Not Satisfiable";
      case 507:
        return "Insufficient Storage";
      default:
        return "Error";
    }
  }

  // The result says whether the answer was sent, not whether the request succeeded: after a sent
  // 404 it is true and Serve may read the next request.
  static bool SendErrorAnswer(int fd, int status, const std::string& why,
                              bool keep) {
    JsonPtr j(json_object_new_object());
    json_object_object_add(j.get(), "error",
                           json_object_new_string(ErrorCodeFor(status)));
    json_object_object_add(j.get(), "description",
                           json_object_new_string(why.c_str()));
    json_object_object_add(j.get(), "message", json_object_new_string(why.c_str()));
    std::string body = JsonText(j.get());
    return SendHead(fd, status, Reason(status),
                    "Content-Type: application/json; charset=utf-8\r\n",
                    static_cast<int64_t>(body.size()), keep) &&
           SendAll(fd, body.data(), body.size());
  }

  // Reads one request head; bytes after it stay in *in. false when the
  // connection ended or the head is malformed.
  static bool ReadHead(int fd, std::string* in, Head* head) {
    size_t end;
    // Looks before it reads, since the head may already have arrived together with the previous
    // request's body.
    while ((end = in->find("\r\n\r\n")) == std::string::npos) {
      if (in->size() > 65536) return false;
      char buf[8192];
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      in->append(buf, static_cast<size_t>(n));
    }
    // Keeps the line end of the last header line and drops the blank one. For "GET /x HTTP/1.1"
    // without headers, pos below then equals the text's size and the header loop does not run.
    std::string text = in->substr(0, end + 2);
    in->erase(0, end + 4);
    size_t eol = text.find("\r\n");
    std::string line = text.substr(0, eol);
    // Method and version are cut at the first and the last space; if these are the same one, a
    // part is missing and the head is refused.
    size_t sp1 = line.find(' ');
    size_t sp2 = line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return false;
    head->method = line.substr(0, sp1);
    head->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    head->http11 = line.substr(sp2 + 1) == "HTTP/1.1";
    size_t pos = eol + 2;
    while (pos < text.size()) {
      size_t e = text.find("\r\n", pos);
      if (e == std::string::npos) e = text.size();
      std::string h = text.substr(pos, e - pos);
      pos = e + 2;
      size_t colon = h.find(':');
      if (colon == std::string::npos) continue;
      std::string name = h.substr(0, colon);
      for (auto& c : name)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      size_t v = colon + 1;
      while (v < h.size() && (h[v] == ' ' || h[v] == '\t')) v++;
      size_t ve = h.size();
      while (ve > v && (h[ve - 1] == ' ' || h[ve - 1] == '\t')) ve--;
      // A header sent twice keeps its last value.
      head->headers[name] = h.substr(v, ve - v);
    }
    return true;
  }

  static std::string Header(const Head& h, const char* name) {
    auto it = h.headers.find(name);
    return it == h.headers.end() ? std::string() : it->second;
  }

  // The link id of "/transfer/<hex>[?...]"; empty when it is not one.
  static std::string LinkId(const std::string& target) {
    std::string path = target.substr(0, target.find('?'));
    const std::string prefix = "/transfer/";
    if (path.compare(0, prefix.size(), prefix) != 0) return std::string();
    std::string id = path.substr(prefix.size());
    if (id.empty()) return std::string();
    for (char c : id) {
      if (!isxdigit(static_cast<unsigned char>(c)) ||
          isupper(static_cast<unsigned char>(c))) {
        return std::string();
      }
    }
    return id;
  }

  void Serve(int fd) {
    // Lives as long as the connection, because one read may bring bytes that belong to the next
    // request.
    std::string in;
    for (;;) {
      Head head;
      if (!ReadHead(fd, &in, &head)) return;
      std::string conn = Header(head, "connection");
      for (auto& c : conn)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      // HTTP/1.1 stays open unless told to close; any other version closes unless asked to stay.
      bool keep = head.http11 ? conn != "close" : conn == "keep-alive";
      emu.DelayAnswer();
      std::string id = LinkId(head.target);
      bool ok;
      if (head.method == "GET") {
        if (!in.empty()) return;  // no pipelining
        ok = id.empty() ? SendErrorAnswer(fd, 404, "No such endpoint.", keep)
                        : Get(fd, id, head, keep);
      } else if (head.method == "PUT") {
        ok = Put(fd, id, head, &in, &keep);
      } else {
        ok = SendErrorAnswer(fd, 405, "Method not allowed.", false);
        // A body of such a request is not read, so its bytes would be taken for the next head if
        // the connection went on.
        keep = false;
      }
      if (!ok || !keep) return;
    }
  }

  bool Get(int fd, const std::string& id, const Head& head, bool keep) {
    DownloadState state;
    std::string why;
    int status = emu.OpenDownload(id, &state, &why);
    if (status != 0) return SendErrorAnswer(fd, status, why, keep);
    int64_t first = 0;
    int64_t last = state.size - 1;
    std::string range = Header(head, "range");
    bool partial = false;
    if (!range.empty()) {
      // One range, "bytes=A-" or "bytes=A-B"; others are served whole.
      int64_t a = 0;
      int64_t b = -1;
      size_t dash = range.find('-');
      // The prefix test comes first: it guarantees that the dash is at position 6 or later, so
      // dash - 6 cannot wrap around.
      if (range.compare(0, 6, "bytes=") == 0 && dash != std::string::npos &&
          range.find(',') == std::string::npos &&
          ParseInt(range.substr(6, dash - 6), &a) && a >= 0 &&
          (dash + 1 == range.size() ||
           (ParseInt(range.substr(dash + 1), &b) && b >= a))) {
        if (a >= state.size) {
          std::string extra =
              "Content-Range: bytes */" + std::to_string(state.size) + "\r\n";
          return SendHead(fd, 416, Reason(416), extra, 0, keep);
        }
        first = a;
        // With a size of 1000, "bytes=900-" leaves b at -1 and "bytes=900-5000" goes past the end;
        // both keep last at 999 and send 100 bytes.
        if (b >= 0 && b < last) last = b;
        partial = true;
      }
    }
    // An empty file is served whole with length 0; a range on it has already been answered with
    // 416, as any start is at or past its size.
    int64_t length = state.size == 0 ? 0 : last - first + 1;
    std::string extra =
        "Accept-Ranges: bytes\r\nContent-Type: application/octet-stream\r\n";
    if (partial) {
      extra += "Content-Range: bytes " + std::to_string(first) + "-" +
               std::to_string(last) + "/" + std::to_string(state.size) + "\r\n";
    }
    if (!SendHead(fd, partial ? 206 : 200, Reason(partial ? 206 : 200), extra,
                  length, keep)) {
      return false;
    }
    off_t off = static_cast<off_t>(first);
    int64_t left = length;
    while (left > 0) {
      size_t want = static_cast<size_t>(std::min<int64_t>(left, 1 << 24));
      // A breakAfter of zero or more ends the body early, after the full length was announced.
      // With breakAfter 100, sent at 0 and 300 bytes to send, at most 100 go out and the
      // connection is then dropped.
      if (state.breakAfter >= 0) {
        if (state.sent >= state.breakAfter) return false;  // cut the body
        want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want),
                                                     state.breakAfter - state.sent));
      }
      ssize_t n = sendfile(fd, state.fd, &off, want);
      if (n < 0 && errno == EINTR) continue;
      // Zero means that the file became shorter than announced; the promised length can no longer
      // be met, so the connection ends.
      if (n <= 0) return false;
      left -= n;
      state.sent += n;
      emu.CountTransferBytes(false, n);
    }
    return true;
  }

  bool Put(int fd, const std::string& id, const Head& head, std::string* in,
           bool* keep) {
    std::string cl = Header(head, "content-length");
    int64_t length = 0;
    // Without a plain length the end of the body is unknown, and so is the start of the next
    // request; hence the connection is given up.
    if (!Header(head, "transfer-encoding").empty() || !ParseInt(cl, &length) ||
        length < 0) {
      *keep = false;
      return SendErrorAnswer(fd, 411, "Content-Length required.", false);
    }
    int status = 404;
    Link link;
    std::string why = "No such endpoint.";
    if (!id.empty()) status = emu.CheckUpload(id, length, &link, &why);
    std::string expect = Header(head, "expect");
    for (auto& c : expect)
      c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    bool expects100 = expect == "100-continue";
    if (status != 0) {
      // Refused before the body: a client waiting for 100 sends no body;
      // otherwise the connection is not reused.
      if (!expects100) *keep = false;
      return SendErrorAnswer(fd, status, why, *keep);
    }
    if (expects100) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!SendAll(fd, kContinue, sizeof(kContinue) - 1)) return false;
    }
    UploadSink sink(*link.drive);
    // If opening or writing fails, the body is still read to its end, so that the client gets the
    // 500 and the connection stays in step for another request.
    bool ok = sink.Open();
    int64_t left = length;
    // Takes body bytes that came along with the head, at most length: of 14 buffered bytes and a
    // length of 10, 4 stay in *in as the start of the next head.
    size_t fromIn = static_cast<size_t>(
        std::min<int64_t>(left, static_cast<int64_t>(in->size())));
    if (fromIn > 0) {
      emu.CountTransferBytes(true, static_cast<int64_t>(fromIn));
      if (ok) ok = sink.Write(in->data(), fromIn);
      in->erase(0, fromIn);
      left -= static_cast<int64_t>(fromIn);
    }
    std::vector<char> buf(kIoChunk);
    while (left > 0) {
      // Limited to what is left of this body, so that recv does not swallow the beginning of the
      // next request.
      size_t want = static_cast<size_t>(
          std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
      ssize_t n = recv(fd, buf.data(), want, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // the client went away: sink discards
      emu.CountTransferBytes(true, n);
      if (ok) ok = sink.Write(buf.data(), static_cast<size_t>(n));
      left -= n;
    }
    if (!ok) return SendErrorAnswer(fd, 500, "Storing the upload failed.", *keep);
    status = sink.Commit(link.path, true, length, &why);
    if (status != 201) return SendErrorAnswer(fd, status, why, *keep);
    // Reported only after a commit with 201; a broken or refused upload returns earlier.
    emu.UploadDone(id);
    return SendHead(fd, 201, Reason(201), "", 0, *keep);
  }

  Emulator& emu;
  int iListen = -1;
  // Atomic because Stop sets it while the accept thread reads it without a lock.
  std::atomic<bool> bStop{false};
  std::thread tAccept;
  std::mutex mtxConns;
  std::condition_variable cvConns;
  std::set<int> setConns;  // guarded by mtxConns: connections being served
};

RawTransferServer::RawTransferServer(Emulator& e) : p(new Impl(e)) {}
// Stopping here joins the accept thread and waits for the connection threads, which would
// otherwise go on using a destroyed object.
RawTransferServer::~RawTransferServer() { p->Stop(); }
int RawTransferServer::Start() { return p->Start(); }
void RawTransferServer::Stop() { p->Stop(); }

}  // namespace emu
