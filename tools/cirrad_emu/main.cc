// cirrad_emu - the project's own emulator of the cloud drive service, for
// tests, benchmarks and demos. One process serves, on 127.0.0.1 only:
//   OAuth      GET /authorize, POST /token
//   REST       /v1/disk/ and /v1/disk/resources[/download|/upload|
//              /last-uploaded], /v1/disk/operations/<id>
//   transfers  GET/PUT /transfer/<opaque id> (links handed out by REST)
//   control    /_emu/... (faults, quota, counters, codes and tokens; tests)
// Drive storage lives in a host folder (see emu_store.h).
//
// Threads: the HTTP library's pool (--threads, default 16) runs the
// handlers; in plain-HTTP mode RawTransferServer runs an accept thread and
// one thread per transfer connection; each upload has a HashingWriter
// thread; a signal thread waits for SIGTERM/SIGINT and stops the servers;
// background deletions run on short-lived detached threads that the
// Emulator waits for when it ends. State shared by handlers (tokens, codes,
// links, faults, quota, raw entries, operations) is guarded by
// Emulator::mtx; counters are atomics; the digest cache has its own mutex
// (emu_store.h). Nothing holds mtx while touching the disk or the network.
// Shutdown: the main server stops (its pool joins), then the transfer
// server ends its connections and waits for their threads.
#include <errno.h>
#include <fcntl.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "emu_store.h"

namespace emu {
namespace {

const int64_t kDefaultTotalSpace = 1LL << 40;  // 1 TiB
const int64_t kLinkLifetimeSec = 3600;
const int64_t kCodeLifetimeSec = 600;
const int64_t kDefaultListLimit = 20;
// A folder tree with more entries than this is deleted in the background
// (202), as the real service does for large folders.
const int64_t kAsyncDeleteEntries = 10000;
const size_t kIoChunk = 1 << 20;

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
};

const char* const kCounterNames[] = {
    "authorize",     "token",       "disk",          "list",
    "mkdir",         "delete",      "download_link", "upload_link",
    "last_uploaded", "transfer_get", "transfer_put", "unauthorized",
    "total",         "operation"};
const size_t kCounterCount = sizeof(kCounterNames) / sizeof(kCounterNames[0]);

int64_t Now() { return static_cast<int64_t>(time(nullptr)); }

std::string UrlEncode(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string UrlDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && HexVal(s[i + 1]) >= 0 &&
               HexVal(s[i + 2]) >= 0) {
      out += static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::map<std::string, std::string> ParseForm(const std::string& body) {
  std::map<std::string, std::string> m;
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    std::string kv = body.substr(start, end - start);
    size_t eq = kv.find('=');
    if (!kv.empty()) {
      if (eq == std::string::npos) {
        m[UrlDecode(kv)] = "";
      } else {
        m[UrlDecode(kv.substr(0, eq))] = UrlDecode(kv.substr(eq + 1));
      }
    }
    start = end + 1;
  }
  return m;
}

// Strict decimal parse of a 64-bit number.
bool ParseInt(const std::string& s, int64_t* out) {
  if (s.empty() || s.size() > 18) return false;  // no overflow possible
  size_t i = 0;
  bool neg = false;
  if (s[0] == '-') {
    neg = true;
    i = 1;
    if (s.size() == 1) return false;
  }
  int64_t v = 0;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = neg ? -v : v;
  return true;
}

std::string JsonText(json_object* j) {
  return json_object_to_json_string_ext(
      j, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

void SendJson(httplib::Response& res, int status, json_object* j) {
  res.status = status;
  res.set_content(JsonText(j), "application/json; charset=utf-8");
}

// The service's error object: "error" (a short code), "description" and
// "message" (texts).
void SendError(httplib::Response& res, int status, const char* code,
               const std::string& description) {
  JsonPtr j(json_object_new_object());
  json_object_object_add(j.get(), "error", json_object_new_string(code));
  json_object_object_add(j.get(), "description",
                         json_object_new_string(description.c_str()));
  json_object_object_add(j.get(), "message",
                         json_object_new_string(description.c_str()));
  SendJson(res, status, j.get());
}

const char* ErrorCodeFor(int status) {
  switch (status) {
    case 400: return "BadRequest";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 409: return "Conflict";
    case 423: return "Locked";
    case 429: return "TooManyRequests";
    case 503: return "ServiceUnavailable";
    case 507: return "InsufficientStorage";
    default: return status >= 500 ? "InternalError" : "Error";
  }
}

// OAuth error answer: {"error": ..., "error_description": ...}.
void SendOAuthError(httplib::Response& res, const char* error,
                    const char* description) {
  JsonPtr j(json_object_new_object());
  json_object_object_add(j.get(), "error", json_object_new_string(error));
  json_object_object_add(j.get(), "error_description",
                         json_object_new_string(description));
  SendJson(res, 400, j.get());
}

void SendLink(httplib::Response& res, int status, const std::string& href,
              const char* method, const std::string& operationId) {
  JsonPtr j(json_object_new_object());
  if (!operationId.empty()) {
    json_object_object_add(j.get(), "operation_id",
                           json_object_new_string(operationId.c_str()));
  }
  json_object_object_add(j.get(), "href", json_object_new_string(href.c_str()));
  json_object_object_add(j.get(), "method", json_object_new_string(method));
  json_object_object_add(j.get(), "templated", json_object_new_boolean(0));
  SendJson(res, status, j.get());
}

struct Fault {
  std::string name;
  std::string path;  // empty: any
  int64_t value = 0;
  bool hasValue = false;
  int64_t count = -1;  // fires left; -1 = always
};

struct Link {
  std::string path;
  bool upload = false;
  int64_t expires = 0;
};

struct DownloadState;

class Emulator {
 public:
  Emulator(const Options& o) : opt(o), store(o.dataDir) {
    for (auto& c : counters) c = 0;
    for (const auto& t : opt.tokens) tokens.insert(t);
  }
  // Background deletions finish first (they are short: a delay and one
  // removal).
  ~Emulator() {
    while (iBackground.load() > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  int Init() { return store.Init(); }
  void Register(httplib::Server& svr);
  void SetScheme(bool https, int port) {
    strScheme = https ? "https" : "http";
    iPort = port;
  }

 private:
  // Counters.
  void Count(const char* kind) {
    for (size_t i = 0; i < kCounterCount; i++) {
      if (strcmp(kCounterNames[i], kind) == 0) {
        counters[i]++;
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
    if (iTransferPort > 0) return "http://127.0.0.1:" + std::to_string(iTransferPort);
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

  // Shared start of every REST handler: counts, slows down when asked,
  // checks the token. false when the answer was already given.
  bool RestPrelude(const httplib::Request& req, httplib::Response& res,
                   const char* kind) {
    Count(kind);
    int64_t ms = 0;
    if (Fire("slow", nullptr, nullptr, &ms) && ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    std::string auth = req.get_header_value("Authorization");
    std::string token;
    if (auth.compare(0, 6, "OAuth ") == 0) token = auth.substr(6);
    bool valid = false;
    bool revokedToken = false;
    {
      std::lock_guard<std::mutex> g(mtx);
      valid = !token.empty() && tokens.count(token) != 0;
      revokedToken = !token.empty() && revoked.count(token) != 0;
    }
    if (valid) return true;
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

  // Reads and checks the "path" parameter; answers 400 when it is bad.
  bool PathParam(const httplib::Request& req, httplib::Response& res,
                 std::string* path) {
    if (!req.has_param("path") ||
        !NormalizeDrivePath(req.get_param_value("path"), path)) {
      SendError(res, 400, "BadRequest", "Invalid path.");
      return false;
    }
    int64_t status = 0;
    if (Fire("status", path, nullptr, &status) && status >= 100 &&
        status <= 599) {
      SendError(res, static_cast<int>(status), ErrorCodeFor(static_cast<int>(status)),
                "Injected failure.");
      return false;
    }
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

  std::string NewLink(const std::string& path, bool upload) {
    std::string id = RandomHex(16);
    std::lock_guard<std::mutex> g(mtx);
    int64_t now = Now();
    for (auto it = links.begin(); it != links.end();) {
      it = it->second.expires < now ? links.erase(it) : std::next(it);
    }
    links[id] = Link{path, upload, now + kLinkLifetimeSec};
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
  int64_t QuotaUsed() {
    {
      std::lock_guard<std::mutex> g(mtx);
      if (quotaUsed >= 0) return quotaUsed;
    }
    return store.UsedBytes();
  }

  void Disk(const httplib::Request& req, httplib::Response& res);
  void GetResource(const httplib::Request& req, httplib::Response& res);
  void MakeFolder(const httplib::Request& req, httplib::Response& res);
  void Delete(const httplib::Request& req, httplib::Response& res);
  void DownloadLink(const httplib::Request& req, httplib::Response& res);
  void UploadLink(const httplib::Request& req, httplib::Response& res);
  void LastUploaded(const httplib::Request& req, httplib::Response& res);
  void Operation(const httplib::Request& req, httplib::Response& res);
  void TransferGet(const httplib::Request& req, httplib::Response& res);
 public:
  // Transfer links, shared by both transfer servers. Each returns 0 or the
  // HTTP status of a refusal with its reason in *why.
  int OpenDownload(const std::string& id, struct DownloadState* state,
                   std::string* why);
  int CheckUpload(const std::string& id, int64_t length, Link* link,
                  std::string* why);
  void UploadDone(const std::string& id);
  Store& GetStore() { return store; }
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
  std::atomic<int> iBackground{0};  // background deletions running

  std::mutex mtx;
  // guarded by mtx:
  std::set<std::string> tokens;
  std::set<std::string> revoked;
  std::map<std::string, int64_t> codes;  // code -> expiry
  std::map<std::string, Link> links;
  std::vector<Fault> faults;
  int64_t quotaTotal = kDefaultTotalSpace;
  int64_t quotaUsed = -1;  // -1: bytes stored
  std::map<std::string, std::vector<std::string>> rawEntries;
  std::map<std::string, bool> operations;  // id -> done
};

void Emulator::Disk(const httplib::Request& req, httplib::Response& res) {
  if (!RestPrelude(req, res, "disk")) return;
  JsonPtr j(json_object_new_object());
  json_object_object_add(j.get(), "total_space", json_object_new_int64(QuotaTotal()));
  json_object_object_add(j.get(), "used_space", json_object_new_int64(QuotaUsed()));
  json_object_object_add(j.get(), "trash_size", json_object_new_int64(0));
  json_object_object_add(j.get(), "max_file_size",
                         json_object_new_int64(1LL << 40));
  JsonPtr user(json_object_new_object());
  json_object_object_add(user.get(), "login", json_object_new_string("test-user"));
  json_object_object_add(user.get(), "display_name",
                         json_object_new_string("Test User"));
  json_object_object_add(j.get(), "user", user.release());
  SendJson(res, 200, j.get());
}

void Emulator::GetResource(const httplib::Request& req, httplib::Response& res) {
  if (!RestPrelude(req, res, "list")) return;
  std::string path;
  if (!PathParam(req, res, &path)) return;
  int64_t limit = 0;
  int64_t offset = 0;
  if (!IntParam(req, "limit", kDefaultListLimit, &limit) ||
      !IntParam(req, "offset", 0, &offset)) {
    SendError(res, 400, "BadRequest", "Invalid limit or offset.");
    return;
  }
  limit = std::min<int64_t>(limit, 100000);
  if (limit > 0 && Fire("list_fail", &path, &offset, nullptr)) {
    SendError(res, 500, "InternalError", "Injected listing failure.");
    return;
  }
  JsonPtr j = store.Describe(path);
  if (!j) {
    SendError(res, 404, "NotFound", "Resource not found.");
    return;
  }
  struct stat st;
  if (store.Stat(path, &st) && S_ISDIR(st.st_mode)) {
    std::vector<std::string> names;
    store.ListNames(path, &names);
    std::vector<std::string> raw;
    {
      std::lock_guard<std::mutex> g(mtx);
      auto it = rawEntries.find(path);
      if (it != rawEntries.end()) raw = it->second;
    }
    int64_t total = static_cast<int64_t>(names.size() + raw.size());
    JsonPtr items(json_object_new_array());
    for (int64_t i = offset; i < total && i < offset + limit; i++) {
      if (i < static_cast<int64_t>(names.size())) {
        std::string child = (path == "/" ? "" : path) + "/" + names[i];
        JsonPtr item = store.Describe(child);
        if (item) json_object_array_add(items.get(), item.release());
      } else {
        json_object* item =
            json_tokener_parse(raw[i - names.size()].c_str());
        if (item != nullptr) json_object_array_add(items.get(), item);
      }
    }
    JsonPtr emb(json_object_new_object());
    json_object_object_add(emb.get(), "items", items.release());
    json_object_object_add(emb.get(), "limit", json_object_new_int64(limit));
    json_object_object_add(emb.get(), "offset", json_object_new_int64(offset));
    json_object_object_add(emb.get(), "total", json_object_new_int64(total));
    json_object_object_add(emb.get(), "path",
                           json_object_new_string(("disk:" + path).c_str()));
    json_object_object_add(emb.get(), "sort", json_object_new_string("name"));
    json_object_object_add(j.get(), "_embedded", emb.release());
  }
  SendJson(res, 200, j.get());
}

void Emulator::MakeFolder(const httplib::Request& req, httplib::Response& res) {
  if (!RestPrelude(req, res, "mkdir")) return;
  std::string path;
  if (!PathParam(req, res, &path)) return;
  struct stat st;
  if (path == "/" || store.Stat(path, &st)) {
    SendError(res, 409, "Conflict", "Resource already exists.");
    return;
  }
  std::string parent = path.substr(0, path.rfind('/'));
  if (parent.empty()) parent = "/";
  if (!store.Stat(parent, &st) || !S_ISDIR(st.st_mode)) {
    SendError(res, 409, "Conflict", "Parent folder does not exist.");
    return;
  }
  if (mkdir(store.HostPath(path).c_str(), 0755) != 0) {
    if (errno == EEXIST) {
      SendError(res, 409, "Conflict", "Resource already exists.");
    } else {
      SendError(res, 500, "InternalError", strerror(errno));
    }
    return;
  }
  SendLink(res, 201,
           Base(req) + "/v1/disk/resources?path=" + UrlEncode("disk:" + path),
           "GET", "");
}

void Emulator::Delete(const httplib::Request& req, httplib::Response& res) {
  if (!RestPrelude(req, res, "delete")) return;
  std::string path;
  if (!PathParam(req, res, &path)) return;
  if (path == "/") {
    SendError(res, 403, "Forbidden", "The drive root cannot be deleted.");
    return;
  }
  struct stat st;
  if (!store.Stat(path, &st)) {
    SendError(res, 404, "NotFound", "Resource not found.");
    return;
  }
  std::string host = store.HostPath(path);
  int64_t delayMs = -1;
  bool async = Fire("delete_202", &path, nullptr, &delayMs);
  if (!async && S_ISDIR(st.st_mode) &&
      store.CountEntries(host, kAsyncDeleteEntries) > kAsyncDeleteEntries) {
    async = true;
  }
  if (!async) {
    int rc = RemoveTree(host);
    if (rc != 0 && rc != -ENOENT) {
      SendError(res, 500, "InternalError", strerror(-rc));
      return;
    }
    res.status = 204;
    return;
  }
  if (delayMs < 0) delayMs = 300;
  std::string id = RandomHex(16);
  {
    std::lock_guard<std::mutex> g(mtx);
    operations[id] = false;
  }
  iBackground++;
  std::thread([this, host, id, delayMs]() {
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    RemoveTree(host);
    {
      std::lock_guard<std::mutex> g(mtx);
      operations[id] = true;
    }
    iBackground--;
  }).detach();
  SendLink(res, 202, Base(req) + "/v1/disk/operations/" + id, "GET", "");
}

void Emulator::Operation(const httplib::Request& req, httplib::Response& res) {
  if (!RestPrelude(req, res, "operation")) return;
  std::string id = req.matches[1];
  bool found = false;
  bool done = false;
  {
    std::lock_guard<std::mutex> g(mtx);
    auto it = operations.find(id);
    found = it != operations.end();
    if (found) done = it->second;
  }
  if (!found) {
    SendError(res, 404, "NotFound", "Operation not found.");
    return;
  }
  JsonPtr j(json_object_new_object());
  json_object_object_add(j.get(), "status",
                         json_object_new_string(done ? "success" : "in-progress"));
  SendJson(res, 200, j.get());
}

void Emulator::DownloadLink(const httplib::Request& req, httplib::Response& res) {
  if (!RestPrelude(req, res, "download_link")) return;
  std::string path;
  if (!PathParam(req, res, &path)) return;
  struct stat st;
  if (!store.Stat(path, &st)) {
    SendError(res, 404, "NotFound", "Resource not found.");
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    SendError(res, 409, "Conflict", "Folders cannot be downloaded.");
    return;
  }
  SendLink(res, 200, TransferBase(req) + "/transfer/" + NewLink(path, false), "GET", "");
}

void Emulator::UploadLink(const httplib::Request& req, httplib::Response& res) {
  if (!RestPrelude(req, res, "upload_link")) return;
  std::string path;
  if (!PathParam(req, res, &path)) return;
  if (Fire("upload_507", &path, nullptr, nullptr) ||
      QuotaUsed() >= QuotaTotal()) {
    SendError(res, 507, "InsufficientStorage", "Not enough free space.");
    return;
  }
  struct stat st;
  std::string parent = path.substr(0, path.rfind('/'));
  if (parent.empty()) parent = "/";
  if (path == "/" || !store.Stat(parent, &st) || !S_ISDIR(st.st_mode)) {
    SendError(res, 409, "Conflict", "Parent folder does not exist.");
    return;
  }
  bool overwrite = req.get_param_value("overwrite") == "true";
  if (store.Stat(path, &st) && (S_ISDIR(st.st_mode) || !overwrite)) {
    SendError(res, 409, "Conflict", "Resource already exists.");
    return;
  }
  std::string id = NewLink(path, true);
  SendLink(res, 200, TransferBase(req) + "/transfer/" + id, "PUT", id);
}

void Emulator::LastUploaded(const httplib::Request& req, httplib::Response& res) {
  if (!RestPrelude(req, res, "last_uploaded")) return;
  int64_t limit = 0;
  if (!IntParam(req, "limit", kDefaultListLimit, &limit)) {
    SendError(res, 400, "BadRequest", "Invalid limit.");
    return;
  }
  std::vector<std::pair<int64_t, std::string>> files;
  store.AllFiles(&files);
  std::sort(files.begin(), files.end(),
            [](const std::pair<int64_t, std::string>& a,
               const std::pair<int64_t, std::string>& b) {
              return a.first != b.first ? a.first > b.first : a.second < b.second;
            });
  JsonPtr items(json_object_new_array());
  for (size_t i = 0; i < files.size() && static_cast<int64_t>(
                                             json_object_array_length(items.get())) < limit;
       i++) {
    std::string path;
    if (!NormalizeDrivePath(files[i].second, &path)) continue;
    JsonPtr item = store.Describe(path);
    if (item) json_object_array_add(items.get(), item.release());
  }
  JsonPtr j(json_object_new_object());
  json_object_object_add(j.get(), "items", items.release());
  json_object_object_add(j.get(), "limit", json_object_new_int64(limit));
  SendJson(res, 200, j.get());
}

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

int Emulator::OpenDownload(const std::string& id, DownloadState* state,
                           std::string* why) {
  Count("transfer_get");
  Link link;
  if (!FindLink(id, false, &link)) {
    *why = "Link not found or expired.";
    return 404;
  }
  state->fd = open(store.HostPath(link.path).c_str(),
                   O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (state->fd < 0 || fstat(state->fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *why = "Resource not found.";
    return 404;
  }
  state->size = st.st_size;
  int64_t breakAfter = -1;
  if (Fire("download_break", &link.path, nullptr, &breakAfter)) {
    state->breakAfter = breakAfter < 0 ? 0 : breakAfter;
  }
  return 0;
}

void Emulator::TransferGet(const httplib::Request& req, httplib::Response& res) {
  auto state = std::make_shared<DownloadState>();
  std::string why;
  int status = OpenDownload(req.matches[1], state.get(), &why);
  if (status != 0) {
    SendError(res, status, ErrorCodeFor(status), why);
    return;
  }
  res.set_header("Accept-Ranges", "bytes");
  if (state->size == 0) {
    res.set_content("", 0, "application/octet-stream");
    return;
  }
  state->buf.resize(kIoChunk);
  res.set_content_provider(
      static_cast<size_t>(state->size), "application/octet-stream",
      [state](size_t offset, size_t length, httplib::DataSink& sink) {
        size_t want = std::min(length, state->buf.size());
        if (state->breakAfter >= 0) {
          if (state->sent >= state->breakAfter) return false;
          want = std::min<size_t>(want,
                                  static_cast<size_t>(state->breakAfter - state->sent));
        }
        ssize_t n;
        do {
          n = pread(state->fd, state->buf.data(), want,
                    static_cast<off_t>(offset));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;  // file shrank or failed: cut the body
        state->sent += n;
        return sink.write(state->buf.data(), static_cast<size_t>(n));
      });
}

// Hashes and writes an upload's bytes on a thread of its own, so that
// receiving the body and digesting it overlap. The receiving thread hands
// over buffers of about kIoChunk bytes; at most kQueued wait at a time.
class HashingWriter {
 public:
  explicit HashingWriter(int fd) : iFd(fd) {}
  ~HashingWriter() {
    std::string ignored;
    Finish(&ignored);
  }

  bool Start() {
    pCtx = EVP_MD_CTX_new();
    if (pCtx == nullptr || EVP_DigestInit_ex(pCtx, EVP_md5(), nullptr) != 1) {
      return false;
    }
    tWorker = std::thread([this]() { Run(); });
    return true;
  }

  // false once writing failed.
  bool Push(std::vector<char>&& data) {
    std::unique_lock<std::mutex> g(mtx);
    cvSpace.wait(g, [this] { return queue.size() < kQueued || bFailed; });
    if (bFailed) return false;
    queue.push_back(std::move(data));
    cvData.notify_one();
    return true;
  }

  // Waits for every byte to be written; the digest as hex text.
  bool Finish(std::string* hex) {
    if (tWorker.joinable()) {
      {
        std::lock_guard<std::mutex> g(mtx);
        bDone = true;
        cvData.notify_one();
      }
      tWorker.join();
    }
    if (pCtx == nullptr) return false;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    bool ok = !bFailed && EVP_DigestFinal_ex(pCtx, md, &mdLen) == 1;
    EVP_MD_CTX_free(pCtx);
    pCtx = nullptr;
    static const char kHex[] = "0123456789abcdef";
    hex->clear();
    for (unsigned int i = 0; i < mdLen; i++) {
      *hex += kHex[md[i] >> 4];
      *hex += kHex[md[i] & 15];
    }
    return ok;
  }

 private:
  static const size_t kQueued = 4;

  void Run() {
    for (;;) {
      std::vector<char> data;
      {
        std::unique_lock<std::mutex> g(mtx);
        cvData.wait(g, [this] { return !queue.empty() || bDone; });
        if (queue.empty()) return;
        data = std::move(queue.front());
        queue.pop_front();
        cvSpace.notify_one();
      }
      bool ok = EVP_DigestUpdate(pCtx, data.data(), data.size()) == 1;
      size_t done = 0;
      while (ok && done < data.size()) {
        ssize_t n = write(iFd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        if (n > 0) done += static_cast<size_t>(n);
      }
      if (!ok) {
        std::lock_guard<std::mutex> g(mtx);
        bFailed = true;
        queue.clear();
        cvSpace.notify_all();
        return;
      }
    }
  }

  int iFd;
  EVP_MD_CTX* pCtx = nullptr;  // used by the worker while it runs
  std::thread tWorker;
  std::mutex mtx;
  std::condition_variable cvData;
  std::condition_variable cvSpace;
  // guarded by mtx:
  std::deque<std::vector<char>> queue;
  bool bDone = false;
  bool bFailed = false;
};

// One upload through a link: the body goes to a temporary file in
// DIR/tmp while it is hashed, and is renamed over the target when complete.
class UploadSink {
 public:
  UploadSink(Store& s) : store(s) {}
  ~UploadSink() { Abort(); }

  bool Open() {
    strTmp = store.TmpDir() + "/up-" + RandomHex(8);
    iFd = open(strTmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (iFd < 0) return false;
    pWriter.reset(new HashingWriter(iFd));
    bOk = pWriter->Start();
    buf.reserve(kIoChunk);
    return bOk;
  }

  // Takes the next bytes of the body; false once storing failed.
  bool Write(const char* data, size_t len) {
    if (!bOk) return false;
    buf.insert(buf.end(), data, data + len);
    if (buf.size() >= kIoChunk) {
      bOk = pWriter->Push(std::move(buf));
      buf = std::vector<char>();
      buf.reserve(kIoChunk);
    }
    return bOk;
  }

  // The body is complete: checks its length, puts the file in place.
  // Returns the HTTP status of the answer (201 when stored).
  int Commit(const std::string& drivePath, bool hasLength, int64_t length,
             std::string* why) {
    if (!pWriter) {
      *why = "Storing the upload failed.";
      return 500;
    }
    if (bOk && !buf.empty()) bOk = pWriter->Push(std::move(buf));
    std::string hex;
    bOk = pWriter->Finish(&hex) && bOk;
    struct stat tst;
    if (bOk && fstat(iFd, &tst) != 0) bOk = false;
    close(iFd);
    iFd = -1;
    if (!bOk) {
      *why = "Storing the upload failed.";
      return 500;
    }
    if (hasLength && tst.st_size != length) {
      *why = "Upload body incomplete.";
      return 400;
    }
    struct stat st;
    std::string parent = drivePath.substr(0, drivePath.rfind('/'));
    if (parent.empty()) parent = "/";
    if (!store.Stat(parent, &st) || !S_ISDIR(st.st_mode) ||
        (store.Stat(drivePath, &st) && S_ISDIR(st.st_mode))) {
      *why = "Target changed during the upload.";
      return 409;
    }
    std::string host = store.HostPath(drivePath);
    if (rename(strTmp.c_str(), host.c_str()) != 0) {
      *why = strerror(errno);
      return 500;
    }
    strTmp.clear();
    if (lstat(host.c_str(), &st) == 0 && st.st_ino == tst.st_ino) {
      store.RememberMd5(host, st, hex);
    }
    return 201;
  }

  void Abort() {
    if (pWriter) {
      std::string ignored;
      pWriter->Finish(&ignored);
    }
    if (iFd >= 0) {
      close(iFd);
      iFd = -1;
    }
    if (!strTmp.empty()) {
      unlink(strTmp.c_str());
      strTmp.clear();
    }
  }

 private:
  Store& store;
  std::string strTmp;
  int iFd = -1;
  std::unique_ptr<HashingWriter> pWriter;
  std::vector<char> buf;
  bool bOk = false;
};

int Emulator::CheckUpload(const std::string& id, int64_t length, Link* link,
                          std::string* why) {
  Count("transfer_put");
  if (!FindLink(id, true, link)) {
    *why = "Link not found or expired.";
    return 404;
  }
  struct stat st;
  int64_t existing = 0;
  if (store.Stat(link->path, &st) && S_ISREG(st.st_mode)) existing = st.st_size;
  if (QuotaUsed() - existing + length > QuotaTotal()) {
    *why = "Not enough free space.";
    return 507;
  }
  return 0;
}

void Emulator::UploadDone(const std::string& id) {
  std::lock_guard<std::mutex> g(mtx);
  links.erase(id);
}

void Emulator::TransferPut(const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) {
  const std::string id = req.matches[1];
  auto drain = [&reader]() {
    reader([](const char*, size_t) { return true; });
  };
  bool hasLength = req.has_header("Content-Length");
  int64_t length = 0;
  if (hasLength) ParseInt(req.get_header_value("Content-Length"), &length);
  Link link;
  std::string why;
  int status = CheckUpload(id, length, &link, &why);
  if (status != 0) {
    drain();
    SendError(res, status, ErrorCodeFor(status), why);
    return;
  }
  UploadSink sink(store);
  bool ok = sink.Open();
  bool received = reader([&](const char* data, size_t len) {
    if (ok) ok = sink.Write(data, len);
    return true;  // keep reading so that the answer can be sent
  });
  if (!received) {
    SendError(res, 400, "BadRequest", "Upload body incomplete.");
    return;
  }
  status = sink.Commit(link.path, hasLength, length, &why);
  if (status != 201) {
    SendError(res, status, ErrorCodeFor(status), why);
    return;
  }
  UploadDone(id);
  res.status = 201;
}

void Emulator::Authorize(const httplib::Request& req, httplib::Response& res) {
  Count("authorize");
  if (req.get_param_value("response_type") != "code") {
    SendOAuthError(res, "unsupported_response_type",
                   "Only response_type=code is supported");
    return;
  }
  if (req.get_param_value("client_id") != opt.clientId) {
    SendOAuthError(res, "invalid_client", "Client not found");
    return;
  }
  std::string code = RandomHex(8);
  {
    std::lock_guard<std::mutex> g(mtx);
    codes[code] = Now() + kCodeLifetimeSec;
  }
  std::string url = opt.redirectUrl;
  url += url.find('?') == std::string::npos ? "?" : "&";
  url += "code=" + code;
  if (req.has_param("state")) {
    url += "&state=" + UrlEncode(req.get_param_value("state"));
  }
  res.set_redirect(url, 302);
}

void Emulator::Token(const httplib::Request& req, httplib::Response& res) {
  Count("token");
  std::map<std::string, std::string> form = ParseForm(req.body);
  if (form["grant_type"] != "authorization_code") {
    SendOAuthError(res, "unsupported_grant_type", "Unsupported grant type");
    return;
  }
  if (form["client_id"] != opt.clientId) {
    SendOAuthError(res, "invalid_client", "Client not found");
    return;
  }
  if (form["client_secret"] != opt.clientSecret) {
    SendOAuthError(res, "invalid_client", "Wrong client secret");
    return;
  }
  std::string token = RandomHex(24);
  {
    std::lock_guard<std::mutex> g(mtx);
    auto it = codes.find(form["code"]);
    if (form["code"].empty() || it == codes.end()) {
      SendOAuthError(res, "invalid_grant", "Invalid code");
      return;
    }
    bool expired = it->second < Now();
    codes.erase(it);  // one use only, valid or not
    if (expired) {
      SendOAuthError(res, "invalid_grant", "Code has expired");
      return;
    }
    tokens.insert(token);
  }
  JsonPtr j(json_object_new_object());
  json_object_object_add(j.get(), "token_type", json_object_new_string("bearer"));
  json_object_object_add(j.get(), "access_token",
                         json_object_new_string(token.c_str()));
  json_object_object_add(j.get(), "expires_in", json_object_new_int64(31536000));
  json_object_object_add(j.get(), "refresh_token",
                         json_object_new_string(RandomHex(24).c_str()));
  SendJson(res, 200, j.get());
}

void Emulator::Control(const httplib::Request& req, httplib::Response& res,
                       const std::string& what, const std::string& body) {
  auto ok = [&res]() {
    JsonPtr j(json_object_new_object());
    json_object_object_add(j.get(), "ok", json_object_new_boolean(1));
    SendJson(res, 200, j.get());
  };
  auto bad = [&res](const char* why) { SendError(res, 400, "BadRequest", why); };
  auto num = [&req](const char* name, int64_t* out) {
    return req.has_param(name) && ParseInt(req.get_param_value(name), out);
  };
  if (what == "counters") {
    JsonPtr j(json_object_new_object());
    for (size_t i = 0; i < kCounterCount; i++) {
      json_object_object_add(j.get(), kCounterNames[i],
                             json_object_new_int64(counters[i].load()));
    }
    SendJson(res, 200, j.get());
  } else if (what == "reset_counters") {
    for (auto& c : counters) c = 0;
    ok();
  } else if (what == "quota") {
    int64_t total = 0;
    int64_t used = -1;
    if (!num("total", &total) || total < 0 ||
        (req.has_param("used") && (!num("used", &used) || used < 0))) {
      return bad("total (and used) must be numbers");
    }
    std::lock_guard<std::mutex> g(mtx);
    quotaTotal = total;
    quotaUsed = used;
    ok();
  } else if (what == "fault") {
    static const std::set<std::string> kNames = {
        "download_break", "list_fail", "slow",
        "delete_202",     "upload_507", "status"};
    Fault f;
    f.name = req.get_param_value("name");
    if (kNames.count(f.name) == 0) return bad("unknown fault name");
    if (req.has_param("value")) {
      if (!num("value", &f.value)) return bad("value must be a number");
      f.hasValue = true;
    }
    if (req.has_param("path") &&
        !NormalizeDrivePath(req.get_param_value("path"), &f.path)) {
      return bad("invalid path");
    }
    if (req.has_param("count") && (!num("count", &f.count) || f.count <= 0)) {
      return bad("count must be a positive number");
    }
    if ((f.name == "list_fail" || f.name == "delete_202" ||
         f.name == "status") && f.path.empty()) {
      return bad("this fault needs a path");
    }
    if ((f.name == "status" || f.name == "slow" ||
         f.name == "download_break") && !f.hasValue) {
      return bad("this fault needs a value");
    }
    std::lock_guard<std::mutex> g(mtx);
    faults.push_back(f);
    ok();
  } else if (what == "clear_faults") {
    std::lock_guard<std::mutex> g(mtx);
    faults.clear();
    ok();
  } else if (what == "raw_entry") {
    std::string parent;
    if (!NormalizeDrivePath(req.get_param_value("parent"), &parent)) {
      return bad("invalid parent");
    }
    JsonPtr item(json_tokener_parse(body.c_str()));
    if (!item || !json_object_is_type(item.get(), json_type_object)) {
      return bad("body must be one JSON object");
    }
    std::lock_guard<std::mutex> g(mtx);
    rawEntries[parent].push_back(body);
    ok();
  } else if (what == "clear_raw_entries") {
    std::lock_guard<std::mutex> g(mtx);
    rawEntries.clear();
    ok();
  } else if (what == "code") {
    std::string code = req.get_param_value("code");
    if (code.empty()) return bad("code missing");
    std::lock_guard<std::mutex> g(mtx);
    codes[code] = Now() + kCodeLifetimeSec;
    ok();
  } else if (what == "token") {
    std::string token = req.get_param_value("token");
    if (token.empty()) return bad("token missing");
    std::lock_guard<std::mutex> g(mtx);
    tokens.insert(token);
    revoked.erase(token);
    ok();
  } else if (what == "revoke") {
    std::string token = req.get_param_value("token");
    if (token.empty()) return bad("token missing");
    std::lock_guard<std::mutex> g(mtx);
    tokens.erase(token);
    revoked.insert(token);
    ok();
  } else {
    SendError(res, 404, "NotFound", "Unknown control request.");
  }
}

void Emulator::Register(httplib::Server& svr) {
  using httplib::Request;
  using httplib::Response;
  svr.set_pre_routing_handler([this](const Request& req, Response&) {
    if (req.path.compare(0, 6, "/_emu/") != 0) Count("total");
    return httplib::Server::HandlerResponse::Unhandled;
  });
  svr.Get("/v1/disk/?", [this](const Request& q, Response& r) { Disk(q, r); });
  svr.Get("/v1/disk/resources/?",
          [this](const Request& q, Response& r) { GetResource(q, r); });
  // Folder creation is a PUT that usually has no body and often no
  // Content-Length either; the library would refuse such a request before
  // routing it, so the body (if any) is read and dropped here.
  svr.Put("/v1/disk/resources/?",
          [this](const Request& q, Response& r, const httplib::ContentReader& c) {
            if (q.has_header("Content-Length") ||
                q.has_header("Transfer-Encoding")) {
              c([](const char*, size_t) { return true; });
            }
            MakeFolder(q, r);
          });
  svr.Delete("/v1/disk/resources/?",
             [this](const Request& q, Response& r) { Delete(q, r); });
  svr.Get("/v1/disk/resources/download/?",
          [this](const Request& q, Response& r) { DownloadLink(q, r); });
  svr.Get("/v1/disk/resources/upload/?",
          [this](const Request& q, Response& r) { UploadLink(q, r); });
  svr.Get("/v1/disk/resources/last-uploaded/?",
          [this](const Request& q, Response& r) { LastUploaded(q, r); });
  svr.Get("/v1/disk/operations/([0-9a-f]+)",
          [this](const Request& q, Response& r) { Operation(q, r); });
  svr.Get("/transfer/([0-9a-f]+)",
          [this](const Request& q, Response& r) { TransferGet(q, r); });
  svr.Put("/transfer/([0-9a-f]+)",
          [this](const Request& q, Response& r, const httplib::ContentReader& c) {
            TransferPut(q, r, c);
          });
  svr.Get("/authorize", [this](const Request& q, Response& r) { Authorize(q, r); });
  svr.Post("/token", [this](const Request& q, Response& r) { Token(q, r); });
  svr.Get("/_emu/counters",
          [this](const Request& q, Response& r) { Control(q, r, "counters"); });
  // Control requests are often sent without any body headers, which the
  // library refuses unless the handler reads the body itself.
  svr.Post("/_emu/([a-z_]+)",
           [this](const Request& q, Response& r, const httplib::ContentReader& c) {
             std::string body;
             if (q.has_header("Content-Length") ||
                 q.has_header("Transfer-Encoding")) {
               c([&body](const char* d, size_t n) {
                 body.append(d, n);
                 return body.size() < (1 << 20);
               });
             }
             Control(q, r, q.matches[1], body);
           });
  auto notFound = [](const Request&, Response& r) {
    SendError(r, 404, "NotFound", "No such endpoint.");
  };
  svr.Get(".*", notFound);
  svr.Post(".*", notFound);
  svr.Put(".*", notFound);
  svr.Delete(".*", notFound);
}

// Plain-HTTP server for the transfer links only. The HTTP library reads
// request bodies 4 KiB at a time with a poll before each read, which caps
// uploads well below what loopback and the digest allow; this server reads
// bodies in 1 MiB pieces and sends files with sendfile, so that a transfer
// benchmark measures the client and not the emulator. One thread per
// connection, HTTP/1.1 with keep-alive, single byte ranges, Expect:
// 100-continue. The main server keeps serving the same links too (and is
// the only one in HTTPS mode).
class RawTransferServer {
 public:
  explicit RawTransferServer(Emulator& e) : emu(e) {}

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
    if (bind(iListen, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(iListen, 128) != 0 ||
        getsockname(iListen, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
      int e = errno;
      close(iListen);
      iListen = -1;
      return -e;
    }
    tAccept = std::thread([this]() { AcceptLoop(); });
    return ntohs(addr.sin_port);
  }

  void Stop() {
    if (iListen < 0) return;
    bStop = true;
    shutdown(iListen, SHUT_RDWR);
    tAccept.join();
    close(iListen);
    iListen = -1;
    // Ends the open connections and waits for their threads.
    std::unique_lock<std::mutex> g(mtxConns);
    for (int fd : setConns) shutdown(fd, SHUT_RDWR);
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
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      struct timeval tv = {60, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      {
        std::lock_guard<std::mutex> g(mtxConns);
        setConns.insert(fd);
      }
      std::thread([this, fd]() {
        Serve(fd);
        std::lock_guard<std::mutex> g(mtxConns);
        setConns.erase(fd);
        close(fd);
        cvConns.notify_all();
      }).detach();
    }
  }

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

  static bool SendHead(int fd, int status, const char* reason,
                       const std::string& extra, int64_t length, bool keep) {
    std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" +
                    extra + "Content-Length: " + std::to_string(length) + "\r\n" +
                    (keep ? "" : "Connection: close\r\n") + "\r\n";
    return SendAll(fd, h.data(), h.size());
  }

  static const char* Reason(int status) {
    switch (status) {
      case 200: return "OK";
      case 201: return "Created";
      case 206: return "Partial Content";
      case 400: return "Bad Request";
      case 404: return "Not Found";
      case 405: return "Method Not Allowed";
      case 409: return "Conflict";
      case 411: return "Length Required";
      case 416: return "Range Not Satisfiable";
      case 507: return "Insufficient Storage";
      default: return "Error";
    }
  }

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
    while ((end = in->find("\r\n\r\n")) == std::string::npos) {
      if (in->size() > 65536) return false;
      char buf[8192];
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      in->append(buf, static_cast<size_t>(n));
    }
    std::string text = in->substr(0, end + 2);
    in->erase(0, end + 4);
    size_t eol = text.find("\r\n");
    std::string line = text.substr(0, eol);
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
      for (auto& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      size_t v = colon + 1;
      while (v < h.size() && (h[v] == ' ' || h[v] == '\t')) v++;
      size_t ve = h.size();
      while (ve > v && (h[ve - 1] == ' ' || h[ve - 1] == '\t')) ve--;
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
      if (!isxdigit(static_cast<unsigned char>(c)) || isupper(static_cast<unsigned char>(c))) {
        return std::string();
      }
    }
    return id;
  }

  void Serve(int fd) {
    std::string in;
    for (;;) {
      Head head;
      if (!ReadHead(fd, &in, &head)) return;
      std::string conn = Header(head, "connection");
      for (auto& c : conn) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      bool keep = head.http11 ? conn != "close" : conn == "keep-alive";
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
      if (range.compare(0, 6, "bytes=") == 0 && dash != std::string::npos &&
          range.find(',') == std::string::npos &&
          ParseInt(range.substr(6, dash - 6), &a) && a >= 0 &&
          (dash + 1 == range.size() || (ParseInt(range.substr(dash + 1), &b) && b >= a))) {
        if (a >= state.size) {
          std::string extra = "Content-Range: bytes */" + std::to_string(state.size) + "\r\n";
          return SendHead(fd, 416, Reason(416), extra, 0, keep);
        }
        first = a;
        if (b >= 0 && b < last) last = b;
        partial = true;
      }
    }
    int64_t length = state.size == 0 ? 0 : last - first + 1;
    std::string extra = "Accept-Ranges: bytes\r\nContent-Type: application/octet-stream\r\n";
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
      if (state.breakAfter >= 0) {
        if (state.sent >= state.breakAfter) return false;  // cut the body
        want = static_cast<size_t>(
            std::min<int64_t>(static_cast<int64_t>(want), state.breakAfter - state.sent));
      }
      ssize_t n = sendfile(fd, state.fd, &off, want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      left -= n;
      state.sent += n;
    }
    return true;
  }

  bool Put(int fd, const std::string& id, const Head& head, std::string* in,
           bool* keep) {
    std::string cl = Header(head, "content-length");
    int64_t length = 0;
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
    for (auto& c : expect) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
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
    UploadSink sink(emu.GetStore());
    bool ok = sink.Open();
    int64_t left = length;
    size_t fromIn = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(in->size())));
    if (fromIn > 0) {
      if (ok) ok = sink.Write(in->data(), fromIn);
      in->erase(0, fromIn);
      left -= static_cast<int64_t>(fromIn);
    }
    std::vector<char> buf(kIoChunk);
    while (left > 0) {
      size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
      ssize_t n = recv(fd, buf.data(), want, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // the client went away: sink discards
      if (ok) ok = sink.Write(buf.data(), static_cast<size_t>(n));
      left -= n;
    }
    if (!ok) return SendErrorAnswer(fd, 500, "Storing the upload failed.", *keep);
    status = sink.Commit(link.path, true, length, &why);
    if (status != 201) return SendErrorAnswer(fd, status, why, *keep);
    emu.UploadDone(id);
    return SendHead(fd, 201, Reason(201), "", 0, *keep);
  }

  Emulator& emu;
  int iListen = -1;
  std::atomic<bool> bStop{false};
  std::thread tAccept;
  std::mutex mtxConns;
  std::condition_variable cvConns;
  std::set<int> setConns;  // guarded by mtxConns: connections being served
};

int Usage() {
  fprintf(stderr,
          "usage: cirrad_emu --data DIR [--port N] [--port-file FILE]\n"
          "         [--client-id ID] [--client-secret S] [--redirect-url URL]\n"
          "         [--token TOKEN]... [--tls-cert PEM --tls-key PEM]"
          " [--threads N]\n"
          "         [--fast-transfers on|off]\n");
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

}  // namespace
}  // namespace emu

int main(int argc, char** argv) {
  emu::Options opt;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc) return emu::Usage();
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
    } else if (a == "--threads" && emu::ParseInt(v, &n) && n > 0 && n <= 1024) {
      opt.threads = static_cast<int>(n);
    } else {
      return emu::Usage();
    }
  }
  if (opt.dataDir.empty() || opt.tlsCert.empty() != opt.tlsKey.empty()) {
    return emu::Usage();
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
  svr->new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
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
  if (!opt.portFile.empty() && emu::WritePortFile(opt.portFile, port) != 0) {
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
  });
  server->listen_after_bind();
  // listen returned without a signal (a socket failure): wake the waiter.
  if (!stopping) pthread_kill(sigThread.native_handle(), SIGTERM);
  sigThread.join();
  rawServer.Stop();
  fprintf(stderr, "cirrad_emu: stopped\n");
  return 0;
}
