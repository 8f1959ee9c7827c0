// emu_server.h - the emulated service: OAuth, REST, transfer links and the
// test control interface, as handlers of the HTTP library's server.
//
// Threads: the HTTP library's pool (--threads, default 16) runs the
// handlers; in plain-HTTP mode RawTransferServer runs an accept thread and
// one thread per transfer connection; each upload has a HashingWriter
// thread; a signal thread waits for SIGTERM/SIGINT and stops the servers;
// background operations (deletions and moves of large folders) run on
// short-lived detached threads that the Emulator waits for when it ends. State
// shared by handlers (tokens, codes, links, faults, quota, raw entries, operations,
// account drives) is guarded by Emulator::mtx; counters are atomics; the digest
// cache has its own mutex (emu_store.h). Nothing holds mtx while touching the disk
// or the network, except DriveOf setting up a new account's drive (folders, byte
// count) once.
//
// Accounts: every token belongs to an account. Tokens given on the command
// line, made by the consent page or registered without an account open the
// main drive (DIR/disk); a token or code registered with account=NAME opens
// NAME's own drive (DIR/accounts/NAME/disk), so that many users' daemons
// can share one emulator without seeing each other's files.
// Shutdown: the main server stops (its pool joins), then the transfer
// server ends its connections and waits for their threads.
#ifndef CIRRAD_EMU_SERVER_H_
#define CIRRAD_EMU_SERVER_H_

#include <httplib.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "emu_http.h"
#include "emu_store.h"
#include "emu_upload.h"

namespace emu {

const int64_t kDefaultTotalSpace = 1LL << 40;  // 1 TiB
const int64_t kLinkLifetimeSec = 3600;
const int64_t kCodeLifetimeSec = 600;
const int64_t kDefaultListLimit = 20;
// A folder tree with more entries than this is deleted or moved in the
// background (202), as the real service does for large folders.
const int64_t kAsyncDeleteEntries = 10000;

struct Options {
  std::string dataDir;
  int port = 0;
  std::string portFile;
  std::string clientId = "0123456789abcdef0123456789abcdef";
  std::string clientSecret = "test-secret";
  std::string redirectUrl = "http://127.0.0.1/cirrad/oauth";
  std::vector<std::string> tokens;
  std::string tlsCert;
  std::string tlsKey;
  int threads = 16;
  bool noFastTransfers = false;  // links served by the main server only
  // Folder times: false moves only the direct parent's time when something
  // is created, replaced or deleted (what the host's folders do); true also
  // moves the time of every folder above it, up to the root.
  bool ancestorTimes = false;
  // Milliseconds every answer of the service waits before it is made (REST,
  // OAuth and transfers; never the control interface): the round trip of a
  // real service, which loopback does not have.
  int64_t delayMs = 0;
};

// Longest answer delay accepted (a minute).
const int64_t kMaxDelayMs = 60000;

const char* const kCounterNames[] = {
    "authorize", "token", "disk", "list", "mkdir", "delete", "download_link",
    "upload_link", "last_uploaded", "transfer_get", "transfer_put", "unauthorized",
    "total", "operation", "connections", "transfer_connections", "move",
    // Bytes, not requests: the file content that went through upload links
    // and download links, and the bodies of the REST interface's answers.
    "upload_bytes", "download_bytes", "answer_bytes"};
const size_t kCounterCount = sizeof(kCounterNames) / sizeof(kCounterNames[0]);

struct Fault {
  std::string name;
  std::string path;  // empty: any
  // Request kind (a counter name such as "list"); empty: every REST request.
  // Used by burst, cut and slow.
  std::string kind;
  int64_t retryAfter = -1;  // burst: seconds for a Retry-After header
  int64_t value = 0;
  bool hasValue = false;
  int64_t count = -1;  // fires left; -1 = always
};

struct Link {
  std::string path;
  bool upload = false;
  int64_t expires = 0;
  Store* drive = nullptr;  // the account's drive the path belongs to
};

// A one-time authorisation code and the account its token will open.
struct Code {
  int64_t expires = 0;
  std::string account;
};

// Account names of the control interface: they become a folder name.
bool ValidAccountName(const std::string& name);

// One download body: the open file and how much of it went out.
struct DownloadState {
  int fd = -1;
  int64_t size = 0;
  int64_t sent = 0;
  int64_t breakAfter = -1;  // cut the body after this many bytes
  std::vector<char> buf;
  ~DownloadState() {
    if (fd >= 0) close(fd);
  }
};

class Emulator {
 public:
  explicit Emulator(const Options& o) : opt(o), store(o.dataDir) {
    for (auto& c : counters) c = 0;
    for (const auto& t : opt.tokens) tokens[t] = "";
    bAncestorTimes = opt.ancestorTimes;
    iDelayMs = opt.delayMs;
  }
  // Background operations finish first (they are short: a delay and one
  // removal or rename).
  ~Emulator() {
    while (iBackground.load() > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  int Init() { return store.Init(); }
  // A connection was accepted: by the main server, or by the transfer
  // server (bTransfer). Any thread.
  void CountConnection(bool bTransfer) {
    Count(bTransfer ? "transfer_connections" : "connections");
  }
  void Register(httplib::Server& svr);
  // Waits out the answer delay in force (Options::delayMs, or what the
  // control interface set since). Called once per request of the service,
  // by both servers, before the request is handled. Any thread.
  void DelayAnswer() const {
    const int64_t ms = iDelayMs.load();
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  void SetScheme(bool https, int port) {
    strScheme = https ? "https" : "http";
    iPort = port;
  }

 private:
  // Counters: one more request of a kind, or n more bytes.
  void Count(const char* kind, int64_t n = 1) {
    for (size_t i = 0; i < kCounterCount; i++) {
      if (strcmp(kCounterNames[i], kind) == 0) {
        counters[i] += n;
        return;
      }
    }
  }

  std::string Base(const httplib::Request& req) const {
    std::string host = req.get_header_value("Host");
    bool ok = !host.empty() && host.size() < 256;
    for (char c : host) {
      if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != ':' &&
          c != '-' && c != '[' && c != ']') {
        ok = false;
      }
    }
    if (!ok) host = "127.0.0.1:" + std::to_string(iPort);
    return strScheme + "://" + host;
  }

  std::string TransferBase(const httplib::Request& req) const {
    if (iTransferPort > 0)
      return "http://127.0.0.1:" + std::to_string(iTransferPort);
    return Base(req);
  }

  // Takes one firing of the first armed fault that matches; *value gets its
  // value. path/value filters are applied only when given.
  bool Fire(const char* name, const std::string* path, const int64_t* value,
            int64_t* outValue) {
    std::lock_guard<std::mutex> g(mtx);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->name != name) continue;
      if (path != nullptr && !it->path.empty() && it->path != *path) continue;
      if (path == nullptr && !it->path.empty()) continue;
      if (value != nullptr && it->hasValue && it->value != *value) continue;
      if (outValue != nullptr) *outValue = it->value;
      bool hasValue = it->hasValue;
      if (it->count > 0 && --it->count == 0) faults.erase(it);
      if (outValue != nullptr && !hasValue) *outValue = -1;
      return true;
    }
    return false;
  }

  // Takes one firing of the first armed fault of that name whose kind is
  // empty or equals `kind`; *out gets a copy of it.
  bool FireKind(const char* name, const char* kind, Fault* out) {
    std::lock_guard<std::mutex> g(mtx);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (it->name != name || (!it->kind.empty() && it->kind != kind)) continue;
      *out = *it;
      if (it->count > 0 && --it->count == 0) faults.erase(it);
      return true;
    }
    return false;
  }

  // The drive of an account: "" is the main drive (DIR/disk), any other
  // name a drive of its own under DIR/accounts/NAME, made on first use.
  // Null when it cannot be made. Drives live as long as the Emulator.
  Store* DriveOf(const std::string& account) {
    if (account.empty()) return &store;
    std::lock_guard<std::mutex> g(mtx);
    auto it = drives.find(account);
    if (it != drives.end()) return it->second.get();
    mkdir((opt.dataDir + "/accounts").c_str(), 0755);
    std::unique_ptr<Store> s(new Store(opt.dataDir + "/accounts/" + account));
    if (s->Init() != 0) return nullptr;
    Store* p = s.get();
    drives[account] = std::move(s);
    return p;
  }

  // Shared start of every REST handler: counts, slows down when asked,
  // answers an armed burst, checks the token; *drive gets the drive of the
  // token's account. false when the answer was already given.
  bool RestPrelude(const httplib::Request& req, httplib::Response& res,
                   const char* kind, Store** drive) {
    Count(kind);
    Fault f;
    if (FireKind("slow", kind, &f) && f.value > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(f.value));
    }
    // A burst answers before the token is looked at, as an overloaded
    // front end of a service does.
    if (FireKind("burst", kind, &f)) {
      if (f.retryAfter >= 0) {
        res.set_header("Retry-After", std::to_string(f.retryAfter));
      }
      const int status = static_cast<int>(f.value);
      SendError(res, status, ErrorCodeFor(status), "Injected failure.");
      return false;
    }
    std::string auth = req.get_header_value("Authorization");
    std::string token;
    if (auth.compare(0, 6, "OAuth ") == 0) token = auth.substr(6);
    bool valid = false;
    bool revokedToken = false;
    std::string account;
    {
      std::lock_guard<std::mutex> g(mtx);
      auto it = token.empty() ? tokens.end() : tokens.find(token);
      valid = it != tokens.end();
      if (valid) account = it->second;
      revokedToken = !token.empty() && revoked.count(token) != 0;
    }
    if (valid) {
      *drive = DriveOf(account);
      if (*drive != nullptr) return true;
      SendError(res, 500, "InternalError", "The account's drive is missing.");
      return false;
    }
    Count("unauthorized");
    if (revokedToken) {
      // A withdrawn token is reported the way an expired one is, so that
      // a client's refresh path can be exercised.
      JsonPtr j(json_object_new_object());
      JsonPtr e(json_object_new_object());
      json_object_object_add(e.get(), "code",
                             json_object_new_string("request_token_expired"));
      json_object_object_add(j.get(), "error", e.release());
      json_object_object_add(j.get(), "description",
                             json_object_new_string("Token expired."));
      SendJson(res, 401, j.get());
    } else {
      SendError(res, 401, "Unauthorized", "Not authorized.");
    }
    return false;
  }

  // Reads and checks the "path" parameter (or another one that holds a
  // path); answers 400 when it is bad, or the status of an armed "status"
  // fault of the path.
  bool PathParam(const httplib::Request& req, httplib::Response& res,
                 std::string* path, const char* name = "path") {
    if (!req.has_param(name) ||
        !NormalizeDrivePath(req.get_param_value(name), path)) {
      SendError(res, 400, "BadRequest", "Invalid path.");
      return false;
    }
    int64_t status = 0;
    if (Fire("status", path, nullptr, &status) && status >= 100 && status <= 599) {
      SendError(res, static_cast<int>(status),
                ErrorCodeFor(static_cast<int>(status)), "Injected failure.");
      return false;
    }
    return true;
  }

  // The "<kind>_status" fault of one path (download_link_status,
  // upload_link_status, delete_status): answers its status with an error
  // object and returns true when one is armed for the path.
  bool KindFault(const char* pszFault, const std::string& path,
                 httplib::Response& res) {
    int64_t status = 0;
    if (!Fire(pszFault, &path, nullptr, &status) || status < 100 || status > 599) {
      return false;
    }
    SendError(res, static_cast<int>(status), ErrorCodeFor(static_cast<int>(status)),
              "Injected failure.");
    return true;
  }

  bool IntParam(const httplib::Request& req, const char* name, int64_t def,
                int64_t* out) {
    if (!req.has_param(name)) {
      *out = def;
      return true;
    }
    return ParseInt(req.get_param_value(name), out) && *out >= 0;
  }

  std::string NewLink(Store* drive, const std::string& path, bool upload) {
    std::string id = RandomHex(16);
    std::lock_guard<std::mutex> g(mtx);
    int64_t now = Now();
    // Every link lives equally long, so the queue is in order of expiry:
    // only its expired front is looked at, not every link handed out.
    while (!linkExpiry.empty() && linkExpiry.front().first < now) {
      auto it = links.find(linkExpiry.front().second);
      if (it != links.end() && it->second.expires < now) links.erase(it);
      linkExpiry.pop_front();
    }
    links[id] = Link{path, upload, now + kLinkLifetimeSec, drive};
    linkExpiry.emplace_back(now + kLinkLifetimeSec, id);
    return id;
  }

  bool FindLink(const std::string& id, bool upload, Link* out) {
    std::lock_guard<std::mutex> g(mtx);
    auto it = links.find(id);
    if (it == links.end() || it->second.upload != upload ||
        it->second.expires < Now()) {
      return false;
    }
    *out = it->second;
    return true;
  }

  int64_t QuotaTotal() {
    std::lock_guard<std::mutex> g(mtx);
    return quotaTotal;
  }
  // The used space the service reports: the figure set through the control
  // interface, else the running total of the bytes stored in the drive
  // (recounted first when recount is true).
  int64_t QuotaUsed(Store* drive, bool recount = false) {
    {
      std::lock_guard<std::mutex> g(mtx);
      if (quotaUsed >= 0) return quotaUsed;
    }
    return recount ? drive->RecountUsed() : drive->UsedBytes();
  }

  // After a REST handler: when a "cut" fault of the kind is armed, the
  // answer's headers go out with its full length but only the first
  // fault-value bytes of its body follow before the connection is closed.
  void CutIfArmed(const char* kind, httplib::Response& res);

  void Disk(const httplib::Request& req, httplib::Response& res);
  void GetResource(const httplib::Request& req, httplib::Response& res);
  void MakeFolder(const httplib::Request& req, httplib::Response& res);
  void Delete(const httplib::Request& req, httplib::Response& res);
  void DownloadLink(const httplib::Request& req, httplib::Response& res);
  void UploadLink(const httplib::Request& req, httplib::Response& res);
  void LastUploaded(const httplib::Request& req, httplib::Response& res);
  void Operation(const httplib::Request& req, httplib::Response& res);
  void Move(const httplib::Request& req, httplib::Response& res);
  // Whether drive's item from may move to to (replacing what is there when
  // overwrite): 0, or the HTTP status of the refusal with its reason.
  int CheckMove(Store* drive, const std::string& from, const std::string& to,
                bool overwrite, std::string* why);
  // The move itself, after CheckMove (what is at to goes first when
  // overwrite), with the folder times of both ends. 0 or -errno.
  int DoMove(Store* drive, const std::string& from, const std::string& to,
             bool overwrite);
  // Answers 202 with the link of a new operation that runs work after
  // delayMs on a thread of its own; the operation ends "success" when work
  // returns 0, "failed" otherwise.
  void StartOperation(const httplib::Request& req, httplib::Response& res,
                      int64_t delayMs, std::function<int()> work);
  void TransferGet(const httplib::Request& req, httplib::Response& res);

 public:
  // Transfer links, shared by both transfer servers. Each returns 0 or the
  // HTTP status of a refusal with its reason in *why.
  int OpenDownload(const std::string& id, struct DownloadState* state,
                   std::string* why);
  int CheckUpload(const std::string& id, int64_t length, Link* link,
                  std::string* why);
  void UploadDone(const std::string& id);
  // n bytes of file content went through a link: received on an upload
  // link (bUpload) or sent on a download link. Any thread.
  void CountTransferBytes(bool bUpload, int64_t n) {
    Count(bUpload ? "upload_bytes" : "download_bytes", n);
  }
  // Transfer links point at this port when set (the fast plain-HTTP
  // transfer server), else at the port of the main server.
  void SetTransferPort(int port) { iTransferPort = port; }

 private:
  void TransferPut(const httplib::Request& req, httplib::Response& res,
                   const httplib::ContentReader& reader);
  void Authorize(const httplib::Request& req, httplib::Response& res);
  void Token(const httplib::Request& req, httplib::Response& res);
  void Control(const httplib::Request& req, httplib::Response& res,
               const std::string& what, const std::string& body = "");

  Options opt;
  Store store;
  std::string strScheme = "http";
  int iPort = 0;
  int iTransferPort = 0;
  std::atomic<int64_t> counters[kCounterCount];
  std::atomic<int> iBackground{0};          // background operations running
  std::atomic<bool> bAncestorTimes{false};  // see Options::ancestorTimes
  std::atomic<int64_t> iDelayMs{0};         // see Options::delayMs

  // After a change of drivePath through the interface: in ancestor mode,
  // every folder above it takes the current time (the direct parent already
  // did, as a host folder).
  void FolderTimesAfterChange(Store* drive, const std::string& drivePath);

  std::mutex mtx;
  // guarded by mtx:
  std::map<std::string, std::string> tokens;  // token -> account
  std::set<std::string> revoked;
  std::map<std::string, Code> codes;
  std::map<std::string, std::unique_ptr<Store>> drives;  // account -> drive
  std::map<std::string, Link> links;
  // (expiry, id) of every link handed out, oldest first; an entry may
  // outlive its link (a finished upload), never the other way round.
  std::deque<std::pair<int64_t, std::string>> linkExpiry;
  std::vector<Fault> faults;
  int64_t quotaTotal = kDefaultTotalSpace;
  int64_t quotaUsed = -1;  // -1: bytes stored (Store::UsedBytes)
  // The account the drive belongs to, as the disk information names it.
  std::string accountUid = "1000001";
  std::string accountLogin = "test-user";
  std::map<std::string, std::vector<std::string>> rawEntries;
  // id -> "in-progress", "success" or "failed"
  std::map<std::string, std::string> operations;
};

}  // namespace emu

#endif  // CIRRAD_EMU_SERVER_H_
