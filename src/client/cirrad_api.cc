// cirrad_api.cc - HTTP request layer and the account object.
//
// Threads: the request functions share only the cached service endpoints
// (guarded by g_EndpointMutex), the idle curl handles (guarded by their own
// mutex, held only to take or keep one, never across a transfer or a
// cleanup, so a thread cancelled inside a transfer never holds it; neither
// lock is taken while the other is held), the service pause (one atomic)
// and the status globals.
// A LiveAPI guards its token with tAccessTokenMutex (recursive: the token
// look-up refreshes while holding it); writes of access_token.json are
// serialised between processes by flock on access_token.json.lock.
#include "cirrad_api.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "app_config.h"
#include "cirrad_log.h"
#include "cirrad_thread.h"
#include "file_io.h"
#include "raii.h"
#include "user_paths.h"

// Sends HTTP requests through libcurl and keeps the login they carry. A LiveAPI request first
// takes the token from GetAccessToken, then passes through Authorised_Request, which checks the
// service pause, borrows a curl handle, runs the transfer and records the status and any new
// pause. JSON reads collect the body in memory and parse it. SetAuthFile posts the sign-in code
// outside that path and stores the answer in the form GetRefreshToken reads. A 401 recorded by one
// request makes the next token look-up read the stored login again.
std::string g_str_errnomsg;
// Status of the latest authorised request of any thread; ReloadRejectedToken compares it with 401.
// It is 0 when that transfer ended before a status arrived.
int g_iResponseCode = 0;

// Both limiters are static, so transfers of every LiveAPI object in the process draw on the same
// two allowances.
BandwidthLimiter LiveAPI::uploadBL;
BandwidthLimiter LiveAPI::downloadBL;

namespace {

constexpr int kPathLen = 4096;
// Both the default and the upper bound of Request_Timeout_Sec.
constexpr long kJsonReadTimeoutSec = 30;
// Longer than the 30 s limit of a JSON read, so a stalled look-up normally ends by its own
// time-out before CGI_UserInfo gives up waiting for it.
constexpr int kUserInfoWaitMS = 35000;
// Not an account identifier: Init stores this fixed text in pszUserID to mark that it has
// completed.
constexpr const char* kUserIdMarker = "cirrad-user";
// Handles kept idle between requests: as many as the transfer tasks that
// run at once, so that a service serving one thread per connection is not
// held up by the daemons' idle connections.
constexpr size_t kIdleHandles = 4;
// Connections idle for longer are not reused.
constexpr long kIdleConnectionSec = 4;

// ---- service endpoints, read once ----
std::mutex g_EndpointMutex;
bool g_bEndpointsLoaded = false;  // guarded by g_EndpointMutex
ServiceSettings g_Endpoints;      // guarded by g_EndpointMutex

std::string StripSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// REQUIRES: g_EndpointMutex held. After a failed load the defaults of ServiceSettings are in force
// and the loaded flag stays false, so the next call of Endpoints() tries the load again.
int LoadEndpointsLocked() {
  ServiceSettings s;
  int rc = Load_Service_Settings(&s);
  if (rc != 0) {
    CIR_LOG("Load service settings error %d\n", rc);
    g_Endpoints = ServiceSettings();
    g_bEndpointsLoaded = false;
    return rc;
  }
  s.api_url = StripSlash(s.api_url);
  s.oauth_url = StripSlash(s.oauth_url);
  g_Endpoints = s;
  g_bEndpointsLoaded = true;
  return 0;
}

// Returns a copy made under the lock, so the caller can use the strings while another thread
// reloads the settings.
ServiceSettings Endpoints() {
  std::lock_guard<std::mutex> g(g_EndpointMutex);
  if (!g_bEndpointsLoaded) (void)LoadEndpointsLocked();
  return g_Endpoints;
}

// Formats in two passes: the first only measures, the second writes. The measuring pass uses up
// its argument list, hence the va_copy. For "a=%s" with "xy", n is 4, the buffer gets 5 bytes for
// the closing NUL, and the string is cut back to 4.
std::string VFormat(const char* fmt, va_list ap) {
  va_list ap2;
  va_copy(ap2, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap2);
  va_end(ap2);
  if (n < 0) return std::string();
  std::string s(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(&s[0], s.size(), fmt, ap);
  s.resize(static_cast<size_t>(n));
  return s;
}

// Text that may be logged as it stands: nothing that looks like a token
// answer or a link. Otherwise only its size is logged.
std::string BodyForLog(const char* p) {
  if (p == nullptr) return "(null)";
  if (strstr(p, "token") || strstr(p, "href") || strstr(p, "http") ||
      strstr(p, "secret")) {
    return "<" + std::to_string(strlen(p)) + " bytes withheld>";
  }
  const size_t kMaxLogged = 1024;
  size_t n = strlen(p);
  if (n > kMaxLogged) {
    return std::string(p, kMaxLogged) + "... <" + std::to_string(n) + " bytes>";
  }
  return p;
}

bool IsSecretKey(const char* key) {
  static const char* const kWords[] = {"token", "secret", "href",
                                       "link",  "url",    "code_verifier"};
  std::string k(key);
  for (auto& c : k) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  for (const char* w : kWords) {
    if (k.find(w) != std::string::npos) return true;
  }
  return false;
}

// Catches links stored under a key that IsSecretKey lets pass. A JSON null is not of string type
// and gives false.
bool IsLinkValue(json_object* v) {
  if (!json_object_is_type(v, json_type_string)) return false;
  const char* s = json_object_get_string(v);
  return strncasecmp(s, "http://", 7) == 0 || strncasecmp(s, "https://", 8) == 0;
}

// Deep copy without secret members; the caller releases it.
json_object* CopyForLog(json_object* o) {
  if (o == nullptr) return nullptr;
  if (json_object_is_type(o, json_type_object)) {
    json_object* out = json_object_new_object();
    json_object_object_foreach(o, key, val) {
      if (IsSecretKey(key) || IsLinkValue(val)) continue;
      json_object_object_add(out, key, CopyForLog(val));
    }
    return out;
  }
  if (json_object_is_type(o, json_type_array)) {
    json_object* out = json_object_new_array();
    size_t n = json_object_array_length(o);
    for (size_t i = 0; i < n; ++i) {
      json_object* v = json_object_array_get_idx(o, i);
      // A link inside an array is replaced by null instead of being left out, so the other
      // elements keep their positions in the log.
      json_object_array_add(out, IsLinkValue(v) ? nullptr : CopyForLog(v));
    }
    return out;
  }
  if (IsLinkValue(o)) return nullptr;
  // Numbers, strings and booleans are shared with the source by taking one more reference;
  // releasing the copy drops only that reference.
  return json_object_get(o);
}

// The pointer is nulled because the members freed here are tested against null to tell whether a
// value is held, and may be freed again later.
void FreeAndClear(char** pp) {
  free(*pp);
  *pp = nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Endpoints and handles

int Reload_Service_Endpoints() {
  // Holding the lock across the load keeps other threads from reading half-replaced settings; they
  // wait in Endpoints() until it is done.
  std::lock_guard<std::mutex> g(g_EndpointMutex);
  return LoadEndpointsLocked();
}

std::string Api_Base_Url() { return Endpoints().api_url; }
std::string OAuth_Base_Url() { return Endpoints().oauth_url; }
std::string Service_Web_Url() { return Endpoints().web_url; }

namespace {

// Handles waiting for their next request, most recently used last, with
// the connections they keep open. Never destroyed: a thread may give a
// handle back while the process exits.
struct IdleHandles {
  std::mutex mtx;
  std::vector<CURL*> handles;  // guarded by mtx
  pid_t pid = 0;               // guarded by mtx: the process they belong to
};

IdleHandles& Idle() {
  static IdleHandles* p = new IdleHandles();
  return *p;
}

// Takes an idle handle of this process, or null. A forked child leaves its
// parent's handles alone (without cleaning them up, which could end the
// parent's TLS sessions): their connections are the parent's.
CURL* TakeIdleHandle() {
  IdleHandles& idle = Idle();
  std::lock_guard<std::mutex> g(idle.mtx);
  const pid_t self = getpid();
  // pid starts at 0, which is no process's own number, so the first call passes through here too,
  // clears an empty list and records the owner.
  if (idle.pid != self) {
    idle.handles.clear();
    idle.pid = self;
  }
  if (idle.handles.empty()) return nullptr;
  // Taking the most recently kept handle gives the best chance that its connection is still
  // younger than kIdleConnectionSec.
  CURL* h = idle.handles.back();
  idle.handles.pop_back();
  return h;
}

// Keeps a handle whose transfer has returned for the next request, its
// options cleared (its connections, name and TLS session caches stay);
// beyond kIdleHandles it is cleaned up.
void GiveBackHandle(CURL* h) {
  // The reset also drops the pointers to buffers, header lists and callbacks of the finished
  // request, which may already be gone. SetSharedOptions has to run again before the next use for
  // the same reason.
  curl_easy_reset(h);
  IdleHandles& idle = Idle();
  {
    std::lock_guard<std::mutex> g(idle.mtx);
    if (idle.pid == getpid() && idle.handles.size() < kIdleHandles) {
      idle.handles.push_back(h);
      return;
    }
  }
  curl_easy_cleanup(h);
}

// The options every request shares.
void SetSharedOptions(CURL* h) {
  // Without this libcurl may use signals for its time-outs, which is not usable in a process with
  // several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 demands that the certificate names the host being contacted; the peer check alone
  // accepts a valid certificate of another host.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // A server closes connections that stay idle (often after 5 s); one that
  // old is not worth the risk of sending into a connection being closed.
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleConnectionSec);
  std::string ca = Endpoints().ca_file;
  if (!ca.empty()) {
    // The configured bundle is the only trusted store.
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    // Clears the certificate folder libcurl may have as a built-in default, which would otherwise
    // be consulted besides the bundle. libcurl copies string options, so ca may go out of scope
    // afterwards.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
}

}  // namespace

// The handle stays null when there is no idle one and curl_easy_init fails, so users test the
// object before setting options on it.
CurlHandle::CurlHandle() : h(TakeIdleHandle()) {
  if (h == nullptr) h = curl_easy_init();
  if (h != nullptr) SetSharedOptions(h);
}

CurlHandle::~CurlHandle() {
  if (h == nullptr) return;
  if (bReusable) {
    GiveBackHandle(h);
  } else {
    curl_easy_cleanup(h);
  }
}

CURLcode CurlHandle::Perform() {
  // While the transfer runs the handle counts as not reusable: if the thread is cancelled and its
  // stack unwound, the destructor cleans the handle up instead of handing a half-finished one to
  // another request. A transfer that returns with an error leaves it reusable.
  bReusable = false;
  CURLcode res = curl_easy_perform(h);
  const int e = errno;
  bReusable = true;
  errno = e;  // callers report the system error the transfer left
  return res;
}

// Success means only that a status was read: a 404 or 500 also gives 0, and the caller judges
// *piStatus. This function neither checks nor records the service pause.
int Perform_For_Status(CurlHandle& h, long* piStatus) {
  *piStatus = 0;
  CURLcode res = h.Perform();
  if (res != CURLE_OK) {
    CIR_LOG("curl_easy_perform() failed: %s\n", curl_easy_strerror(res));
    return -1;
  }
  if (curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, piStatus) != CURLE_OK) {
    CIR_LOG("Get RESPONSE CODE Error\n");
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Service pause

namespace {

// The monotonic clock is used so that setting the system time cannot lengthen or cut a pause. 12 s
// and 345678901 ns give 12345.
int64_t MonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Monotonic time in ms until which no REST request goes out; 0: none.
std::atomic<int64_t> g_iPauseUntilMs{0};

}  // namespace

long Request_Timeout_Sec() {
  // Evaluated once, at the first call; later changes of the environment have no effect. The
  // variable can only shorten the limit: "10" gives 10, while "0", "abc" and "31" all give 30.
  static const long iSec = [] {
    const char* v = getenv("CIRRAD_REQUEST_TIMEOUT_SECONDS");
    long n = v != nullptr ? strtol(v, nullptr, 10) : 0;
    return n >= 1 && n <= kJsonReadTimeoutSec ? n : kJsonReadTimeoutSec;
  }();
  return iSec;
}

void Note_Service_Answer(long iStatus, long long iRetryAfterSec) {
  if ((iStatus != 429 && iStatus != 503) || iRetryAfterSec < 0) return;
  const long long iSec =
      iRetryAfterSec < kServicePauseMaxSec ? iRetryAfterSec : kServicePauseMaxSec;
  const int64_t iUntil = MonotonicMs() + iSec * 1000;
  // The latest end wins when threads record answers at once.
  int64_t iOld = g_iPauseUntilMs.load();
  while (iOld < iUntil && !g_iPauseUntilMs.compare_exchange_weak(iOld, iUntil)) {
  }
  CIR_LOG("Service asks for a pause of %lld s (status %ld)\n", iSec, iStatus);
}

// Reads status and Retry-After from a handle whose transfer has returned. It must run before the
// handle is given back, since another request may then use it.
void Note_Service_Answer(CURL* h) {
  long iCode = 0;
  curl_off_t iAfter = 0;
  if (h == nullptr ||
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &iCode) != CURLE_OK) {
    return;
  }
  if (curl_easy_getinfo(h, CURLINFO_RETRY_AFTER, &iAfter) != CURLE_OK) iAfter = 0;
  // libcurl reports 0 both for no header and for "Retry-After: 0".
  Note_Service_Answer(iCode, iAfter > 0 ? static_cast<long long>(iAfter) : -1);
}

// An end that has passed counts as no pause, so nothing has to clear g_iPauseUntilMs when the time
// is over.
int64_t Service_Pause_Left_Ms() {
  const int64_t iLeft = g_iPauseUntilMs.load() - MonotonicMs();
  return iLeft > 0 ? iLeft : 0;
}

void Reset_Service_Pause() { g_iPauseUntilMs = 0; }

int Service_Pause_Check() {
  const int64_t iLeft = Service_Pause_Left_Ms();
  if (iLeft == 0) return 0;
  CIR_LOG("Request held back: the service asked for a pause (%lld ms left)\n",
          static_cast<long long>(iLeft));
  return kServicePaused;
}

// ---------------------------------------------------------------------------
// Request layer

int Authorised_Request(const char* pszToken, const char* pszURL, long iTimeoutSec,
                       const RestOptions& fnOptions, RestAnswer* pAnswer) {
  RestAnswer local;
  RestAnswer& ans = pAnswer != nullptr ? *pAnswer : local;
  ans = RestAnswer();
  if (pszURL == nullptr) {
    CIR_LOG("GetNull\n");
    return -22;
  }
  const int iPaused = Service_Pause_Check();
  if (iPaused != 0) return iPaused;
  CurlHandle h;
  if (!h) {
    CIR_LOG("GetNull\n");
    return -22;
  }
  SlistPtr headers(
      AppendHeader(nullptr, "Authorization: OAuth %s", pszToken ? pszToken : ""));
  curl_easy_setopt(h.get(), CURLOPT_URL, pszURL);
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  if (iTimeoutSec > 0) curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, iTimeoutSec);
  if (fnOptions) fnOptions(h.get());

  int iResult = 0;
  ans.bSent = true;
  errno = 0;
  ans.iCurl = h.Perform();
  if (ans.iCurl != CURLE_OK) {
    int e = errno;
    CIR_LOG("curl_easy_perform failed: %s\n", curl_easy_strerror(ans.iCurl));
    iResult = e != 0 ? -e : -110;
  }
  long iCode = 0;
  if (curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &iCode) != CURLE_OK) {
    CIR_LOG("Get RESPONSE CODE Error\n");
  } else {
    CIR_LOG("Get RESPONSE CODE %ld\n", iCode);
    ans.bHaveStatus = true;
    ans.iStatus = iCode;
    // Requests run on several threads; the store is atomic (relaxed).
    __atomic_store_n(&g_iResponseCode, static_cast<int>(iCode), __ATOMIC_RELAXED);
    Note_Service_Answer(h.get());
    curl_off_t iSpeed = 0;
    curl_easy_getinfo(h.get(), CURLINFO_SPEED_DOWNLOAD_T, &iSpeed);
    CIR_LOG("Download speed %.3lf bytes/second\n", static_cast<double>(iSpeed));
  }
  return iResult;
}

int SendRequest(FILE* pf, const char* pszToken, long* piHttpResCode,
                const char* pszURL, double* pDPercent, curl_write_callback fnWrite,
                long iTimeoutSec) {
  if (piHttpResCode) *piHttpResCode = 0;
  if (pf == nullptr || pszURL == nullptr) {
    CIR_LOG("GetNull\n");
    return -22;
  }
  RestAnswer ans;
  int rc = Authorised_Request(
      pszToken, pszURL, iTimeoutSec,
      [&](CURL* h) {
        curl_easy_setopt(h, CURLOPT_WRITEDATA, pf);
        if (fnWrite) curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, fnWrite);
        if (pDPercent) {
          *pDPercent = 0;
          curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
          curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION,
                           Xfer_Info_To<progress_Percentage>);
          curl_easy_setopt(h, CURLOPT_XFERINFODATA, pDPercent);
        }
      },
      &ans);
  if (piHttpResCode && ans.bHaveStatus) *piHttpResCode = ans.iStatus;
  return rc;
}

namespace {

// The body of an authorised GET, NUL-terminated in *ppszResult (caller
// frees; null on failure), with the time-out of look-ups and listings.
// Results as SendRequest; the negated errno when no memory stream opens.
int SendToBuffer(char** ppszResult, const char* pszToken, const char* pszURL,
                 RestAnswer* pAnswer) {
  *ppszResult = nullptr;
  size_t iSize = 0;
  FILE* pf = open_memstream(ppszResult, &iSize);
  if (pf == nullptr) {
    int e = errno;
    CIR_LOG("open_memstream error %s\n", strerror(e));
    return e != 0 ? -e : -12;
  }
  int rc = Authorised_Request(
      pszToken, pszURL, Request_Timeout_Sec(),
      [pf](CURL* h) { curl_easy_setopt(h, CURLOPT_WRITEDATA, pf); }, pAnswer);
  if (rc == 0) {
    if (fputc('\0', pf) == EOF) rc = -12;
  } else {
    CIR_LOG("SendRequest Error\n");
  }
  // The buffer address and size of a memory stream are settled by the close, so *ppszResult is
  // used only after it. A failed flush at this point means that memory ran out.
  if (fclose(pf) != 0 && rc == 0) rc = -12;
  if (rc != 0) {
    // The stream's buffer belongs to the caller of open_memstream even when the request failed, so
    // it is released here and the caller sees null.
    free(*ppszResult);
    *ppszResult = nullptr;
  }
  return rc;
}

// An authorised GET parsed as JSON; see GetJsonFromUrl.
int ReadJson(json_object** ppJson, const char* pszToken, const char* pszURL,
             RestAnswer* pAnswer) {
  *ppJson = nullptr;
  char* pszBody = nullptr;
  int rc = SendToBuffer(&pszBody, pszToken, pszURL, pAnswer);
  if (rc != 0) {
    CIR_LOG("SendRequest error\n");
    return rc;
  }
  std::unique_ptr<char, CFree> body(pszBody);
  json_object* j = json_tokener_parse(pszBody);
  // The JSON text "null" also parses to a null pointer and is treated as a failure. A JSON error
  // description sent with an HTTP error status parses normally and gives 0, so callers have to
  // look into the object.
  if (j == nullptr) {
    CIR_LOG("Parse Json error: \n%s\n", BodyForLog(pszBody).c_str());
    return -1;
  }
  *ppJson = j;
  return 0;
}

}  // namespace

int SendRequest(char** ppszResult, const char* pszToken, const char* pszUrlFormat,
                ...) {
  if (ppszResult == nullptr || pszUrlFormat == nullptr) {
    CIR_LOG("NULL Parm\n");
    return -22;
  }
  va_list ap;
  va_start(ap, pszUrlFormat);
  std::string url = VFormat(pszUrlFormat, ap);
  va_end(ap);
  return SendToBuffer(ppszResult, pszToken, url.c_str(), nullptr);
}

int GetJsonFromUrl(json_object** ppJson, const char* pszToken,
                   const char* pszUrlFormat, ...) {
  if (ppJson == nullptr || pszUrlFormat == nullptr) {
    CIR_LOG("Null parm.\n");
    return -1;
  }
  va_list ap;
  va_start(ap, pszUrlFormat);
  std::string url = VFormat(pszUrlFormat, ap);
  va_end(ap);
  return ReadJson(ppJson, pszToken, url.c_str(), nullptr);
}

// Posts a form to the token address. A status outside 2xx also returns 0 but leaves *ppJson
// untouched, so callers set the pointer to null beforehand and test it afterwards, as SetAuthFile
// does.
int GetJsonFromCirradPost(json_object** ppJson, const char* pszQuery, ...) {
  if (ppJson == nullptr || pszQuery == nullptr) {
    CIR_LOG("Null parm.\n");
    return -1;
  }
  va_list ap;
  va_start(ap, pszQuery);
  std::string body = VFormat(pszQuery, ap);
  va_end(ap);
  // Large enough for the form of SetAuthFile: its escaped values take at most 511 + 511 + 2047 =
  // 3069 characters and the fixed text 61, together 3130 of the 4095 available.
  char szBody[kPathLen];
  snprintf(szBody, sizeof(szBody), "%s", body.c_str());

  CurlHandle h;
  if (!h) {
    CIR_LOG("curl_easy_init failed\n");
    return -1;
  }
  std::string url = OAuth_Base_Url() + "/token";
  std::string answer;
  // libcurl does not copy data given through POSTFIELDS, so szBody must stay unchanged until the
  // transfer has returned; the wipe below therefore comes after it.
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, szBody);
  curl_easy_setopt(h.get(), CURLOPT_POST, 1L);
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, CallBack_getjsonfromcirrad);
  long iCode = 0;
  int rc = Perform_For_Status(h, &iCode);
  // The posted form holds the client secret: wipe it now.
  explicit_bzero(szBody, sizeof(szBody));
  explicit_bzero(&body[0], body.size());
  if (rc != 0) return -1;
  if (iCode >= 200 && iCode <= 299) {
    json_object* j = json_tokener_parse(answer.c_str());
    if (j == nullptr) {
      CIR_LOG("Parse Json error: \n%s\n", BodyForLog(answer.c_str()).c_str());
      return -1;
    }
    *ppJson = j;
    return 0;
  }
  CIR_LOG("RESPONSE CODE = %d\n", static_cast<int>(iCode));
  g_str_errnomsg = "RESPONSE CODE not 2XX";
  return 0;
}

// libcurl delivers the body in pieces without a closing NUL, so each is appended by length.
// Returning less than the length received would make libcurl fail the transfer.
size_t CallBack_getjsonfromcirrad(void* ptr, size_t size, size_t nmemb,
                                  void* string) {
  size_t n = size * nmemb;
  static_cast<std::string*>(string)->append(static_cast<const char*>(ptr), n);
  return n;
}

curl_slist* AppendHeader(curl_slist* headers, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string line = VFormat(format, ap);
  va_end(ap);
  // curl_slist_append copies the text, which allows the line, possibly holding a token, to be
  // wiped right after. When it fails it returns null and leaves the list as it was, so the old
  // head is returned and not lost.
  curl_slist* out = curl_slist_append(headers, line.c_str());
  explicit_bzero(&line[0], line.size());
  return out ? out : headers;
}

int progress_Percentage(void* percent, double dltotal, double dlnow, double ultotal,
                        double ulnow) {
  double* p = static_cast<double*>(percent);
  double dTotal = dltotal + ultotal;
  if (p != nullptr && dTotal != 0) *p = (dlnow + ulnow) * 100.0 / dTotal;
  return 0;
}

// iLeng counts the closing NUL. "a b" becomes "a%20b" and needs 6 bytes; with 5 the result is
// "a%20" and -75. A cut may fall inside an escape, so a text returned with -75 is not for use. "/"
// is escaped as well (%2F).
int Url_Escape(char* pszDest, const char* pszSource, int iLeng) {
  if (pszSource == nullptr || pszDest == nullptr || iLeng < 1) return -22;
  static const char kHex[] = "0123456789ABCDEF";
  int o = 0;
  // Read as unsigned so that bytes above 127 give a valid index into kHex: 0xC3 becomes "%C3".
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(pszSource);
       *p; ++p) {
    unsigned char c = *p;
    bool bPlain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                  c == '~';
    char enc[3] = {static_cast<char>(c), 0, 0};
    int n = 1;
    if (!bPlain) {
      enc[0] = '%';
      enc[1] = kHex[c >> 4];
      enc[2] = kHex[c & 15];
      n = 3;
    }
    for (int i = 0; i < n; ++i) {
      if (o >= iLeng - 1) {
        pszDest[iLeng - 1] = '\0';
        return -75;
      }
      pszDest[o++] = enc[i];
    }
  }
  pszDest[o] = '\0';
  return 0;
}

std::string Json_Log_Text(json_object* obj, bool bPretty) {
  if (obj == nullptr) return "null";
  JsonPtr copy(CopyForLog(obj));
  // The text belongs to the JSON object, so it is copied into the returned string before copy
  // releases the object.
  const char* s = json_object_to_json_string_ext(
      copy.get(), bPretty ? JSON_C_TO_STRING_PRETTY : JSON_C_TO_STRING_PLAIN);
  return s ? s : "null";
}

// ---------------------------------------------------------------------------
// LiveAPI

LiveAPI::LiveAPI()
    : pszRfTokenPath(nullptr),
      pszRefreshToken(nullptr),
      pszAccessToken(nullptr),
      pszTempDir(nullptr),
      pszUserID(nullptr),
      pszHomePath(nullptr),
      tTokenRefreshTime(0) {
  if (Lock::Init(&tAccessTokenMutex) != 0) {
    pthread_mutex_init(&tAccessTokenMutex, nullptr);
  }
  SetUploadBandwidth(0);
  SetDownloadBandwidth(0);
}

LiveAPI::~LiveAPI() {
  FreeAndClear(&pszRfTokenPath);
  FreeAndClear(&pszRefreshToken);
  FreeAndClear(&pszAccessToken);
  FreeAndClear(&pszTempDir);
  FreeAndClear(&pszUserID);
  FreeAndClear(&pszHomePath);
  pthread_mutex_destroy(&tAccessTokenMutex);
}

int LiveAPI::SetAuthFile(const char* pszCode, const char* pszFilePath) {
  if (pszCode == nullptr || pszFilePath == nullptr) {
    CIR_LOG("Null parm.\n");
    return -22;
  }
  std::string secret;
  if (Load_Client_Secret(&secret) != 0) {
    CIR_LOG("Load client secret error\n");
    return -1;
  }
  std::string clientId = Endpoints().client_id;
  // Every value is form-encoded so that no outside text can add a field.
  char szId[512], szSecret[512], szCode[2048];
  if (Url_Escape(szId, clientId.c_str(), sizeof(szId)) != 0 ||
      Url_Escape(szSecret, secret.c_str(), sizeof(szSecret)) != 0 ||
      Url_Escape(szCode, pszCode, sizeof(szCode)) != 0) {
    explicit_bzero(&secret[0], secret.size());
    explicit_bzero(szSecret, sizeof(szSecret));
    CIR_LOG("Authorization code too long\n");
    return -1;
  }
  explicit_bzero(&secret[0], secret.size());
  json_object* pAnswer = nullptr;
  int rc = GetJsonFromCirradPost(
      &pAnswer, "client_id=%s&client_secret=%s&code=%s&grant_type=%s", szId,
      szSecret, szCode, "authorization_code");
  explicit_bzero(szSecret, sizeof(szSecret));
  if (rc != 0) {
    CIR_LOG("Parse response error.\n");
    json_object_put(pAnswer);
    return rc;
  }
  JsonPtr answer(pAnswer);
  json_object* jTok = nullptr;
  if (!answer || !json_object_object_get_ex(answer.get(), "access_token", &jTok) ||
      !json_object_is_type(jTok, json_type_string)) {
    CIR_LOG("Get Refresh Token Error.\n");
    json_object* jDesc = nullptr;
    if (answer &&
        json_object_object_get_ex(answer.get(), "error_description", &jDesc) &&
        json_object_is_type(jDesc, json_type_string)) {
      CIR_LOG("Error Description:%s\n", json_object_get_string(jDesc));
      g_str_errnomsg = json_object_get_string(jDesc);
    }
    CIR_LOG("%s\n", Json_Log_Text(answer.get()).c_str());
    return -129;
  }
  json_object_object_add(answer.get(), "refresh_token", json_object_get(jTok));
  std::string text =
      json_object_to_json_string_ext(answer.get(), JSON_C_TO_STRING_PLAIN);
  int wrc = WriteFileAtomic(pszFilePath, text, 0600);
  explicit_bzero(&text[0], text.size());
  if (wrc != 0) {
    CIR_LOG("Save to File %s Error.\n", pszFilePath);
    return wrc;
  }
  return 0;
}

int LiveAPI::GetJsonFromFile(json_object** ppJson, const char* pszFilePath) {
  if (ppJson == nullptr || pszFilePath == nullptr) return -1;
  *ppJson = json_object_from_file(pszFilePath);
  return *ppJson ? 0 : -1;
}

char* LiveAPI::GetRefreshToken(const char* pszFilePath) {
  if (pszFilePath == nullptr) {
    CIR_LOG("Null parm.\n");
    return nullptr;
  }
  json_object* pRaw = nullptr;
  if (GetJsonFromFile(&pRaw, pszFilePath) != 0) {
    CIR_LOG("Get Refresh Token Json File error.\n");
    return nullptr;
  }
  JsonPtr j(pRaw);
  json_object* jTok = nullptr;
  if (!json_object_is_type(j.get(), json_type_object) ||
      !json_object_object_get_ex(j.get(), "refresh_token", &jTok) ||
      !json_object_is_type(jTok, json_type_string)) {
    CIR_LOG("Get Refresh Token Json File error.\n");
    return nullptr;
  }
  // The string belongs to the JSON object released on return, so the caller gets a malloc'ed copy
  // to free.
  return strdup(json_object_get_string(jTok));
}

// Derives the login file, the token and the staging folder from the home folder. A null pszHome
// clears only pszHomePath and keeps the other values of an earlier call.
void LiveAPI::SetHomePath(const char* pszHome) {
  Lock lock(&tAccessTokenMutex);
  FreeAndClear(&pszHomePath);
  if (pszHome == nullptr) return;
  pszHomePath = strdup(pszHome);
  std::string home(pszHome);
  FreeAndClear(&pszRfTokenPath);
  pszRfTokenPath = strdup(User_Conf_Path(home, kAuthFileName).c_str());
  FreeAndClear(&pszRefreshToken);
  pszRefreshToken = GetRefreshToken(pszRfTokenPath);
  FreeAndClear(&pszTempDir);
  pszTempDir = strdup((User_Conf_Path(home, kStagingFolderName) + "/").c_str());
}

namespace {

// Empties the staging folder (a path ending in "/") of what an earlier run
// left, which is of no use any more, and makes it anew (0700). False when
// there is no usable path or the folder cannot be made.
bool ClearStagingFolder(const char* pszTempDir) {
  if (pszTempDir == nullptr || strlen(pszTempDir) >= kPathLen) return false;
  if (RemoveTree(pszTempDir) != 0 && errno != ENOENT) {
    CIR_LOG("Could not clear the temporary folder\n");
  }
  if (MkdirParents(StripSlash(pszTempDir), 0700) != 0) {
    CIR_LOG("SettleDir error: %s\n", pszTempDir);
    return false;
  }
  return true;
}

}  // namespace

int LiveAPI::Init() {
  Lock lock(&tAccessTokenMutex);
  if (pszUserID != nullptr) return 0;
  SetHomePath(getenv("HOME"));
  if (pszRfTokenPath != nullptr) {
    FreeAndClear(&pszRefreshToken);
    pszRefreshToken = GetRefreshToken(pszRfTokenPath);
  }
  if (!ClearStagingFolder(pszTempDir)) {
    CIR_LOG("Create Temp Folder Error.\n");
    FreeAndClear(&pszRefreshToken);
    FreeAndClear(&pszTempDir);
    return -20;
  }
  if (pszRefreshToken == nullptr) {
    CIR_LOG("Get Refresh Token Error.\n");
    FreeAndClear(&pszTempDir);
    return -126;
  }
  pszUserID = strdup(kUserIdMarker);
  return 0;
}

// Already true after SetHomePath has found a stored token, before Init has prepared the staging
// folder.
bool LiveAPI::IsInit() {
  Lock lock(&tAccessTokenMutex);
  return pszUserID != nullptr || pszRefreshToken != nullptr;
}

// While the service rejects the token (the last answer was 401), the token
// file is read again: a sign-in renewed through the web page writes a new
// one, which then takes over without a restart of the daemon. A missing or
// unreadable file changes nothing (signing out stops the daemon anyway).
// REQUIRES: tAccessTokenMutex held.
void LiveAPI::ReloadRejectedToken() {
  if (pszRfTokenPath == nullptr ||
      __atomic_load_n(&g_iResponseCode, __ATOMIC_RELAXED) != 401) {
    return;
  }
  char* pszStored = GetRefreshToken(pszRfTokenPath);
  if (pszStored != nullptr &&
      (pszRefreshToken == nullptr || strcmp(pszStored, pszRefreshToken) != 0)) {
    CIR_LOG("Token rejected; the stored login changed and is used now\n");
    FreeAndClear(&pszRefreshToken);
    pszRefreshToken = pszStored;
    // Ownership has moved to pszRefreshToken; null keeps the free below from releasing it. Until a
    // request records another status, later calls read the file again but find the same token and
    // change nothing.
    pszStored = nullptr;
    (void)RefreshAccessToken(-1);
  }
  free(pszStored);
}

// Gives the token in memory, or takes over the stored one first. Negative: no token, sToken
// untouched. Positive: sToken is set, but the lock file for access_token.json could not be opened.
int LiveAPI::GetAccessToken(std::string& sToken) {
  Lock lock(&tAccessTokenMutex);
  ReloadRejectedToken();
  if (pszRefreshToken == nullptr) {
    CIR_LOG("Have no Refresh token\n");
    return -126;
  }
  if (pszAccessToken != nullptr) {
    sToken = pszAccessToken;
    return 0;
  }
  int rc = RefreshAccessToken(-1);
  if (rc != 0) CIR_LOG("RefreshAccessToken Error.\n");
  if (pszAccessToken != nullptr) sToken = pszAccessToken;
  return rc;
}

int LiveAPI::RefreshAccessToken(int iOldFD) {
  Lock lock(&tAccessTokenMutex);
  FreeAndClear(&pszAccessToken);
  if (pszRefreshToken == nullptr) return -126;
  CIR_LOG("Getting new AccessToken...\n");
  pszAccessToken = strdup(pszRefreshToken);

  const std::string home = pszHomePath ? pszHomePath : "";
  int fd = iOldFD;
  int iOpenErr = 0;
  if (iOldFD == -1) {
    // Never through a link: whoever runs this, the lock is made only in
    // the configuration folder itself.
    fd = open((User_Conf_Path(home, kAccessTokenFileName) + ".lock").c_str(),
              O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) iOpenErr = errno;
  }
  tTokenRefreshTime = time(nullptr);
  CIR_LOG("New access token in place\n");
  if (fd < 0) return iOpenErr != 0 ? iOpenErr : 9;

  if (iOldFD == -1) {
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  JsonPtr rec(json_object_new_object());
  json_object_object_add(rec.get(), "access_token",
                         json_object_new_string(pszAccessToken));
  json_object_object_add(
      rec.get(), "time",
      json_object_new_int64(static_cast<int64_t>(tTokenRefreshTime)));
  std::string text =
      json_object_to_json_string_ext(rec.get(), JSON_C_TO_STRING_PRETTY);
  int wrc = WriteFileAtomic(User_Conf_Path(home, kAccessTokenFileName), text, 0600);
  explicit_bzero(&text[0], text.size());
  if (wrc != 0) CIR_LOG("Write access_token.json error %d\n", wrc);
  if (iOldFD == -1) {
    flock(fd, LOCK_UN);
    close(fd);
  }
  return 0;
}

// A token that could not be recorded in access_token.json (a positive
// result) still goes out: only a missing token stops a request.
int LiveAPI::RequestToken(std::string* pToken, RestAnswer* pAnswer) {
  // Reset here as well, because a missing token returns before Authorised_Request gets to do it.
  if (pAnswer != nullptr) *pAnswer = RestAnswer();
  int rc = GetAccessToken(*pToken);
  if (rc < 0) {
    CIR_LOG("GetAccessToken error %d\n", rc);
    return rc;
  }
  return 0;
}

int LiveAPI::Request(const std::string& url, long iTimeoutSec,
                     const RestOptions& fnOptions, RestAnswer* pAnswer) {
  std::string token;
  int rc = RequestToken(&token, pAnswer);
  if (rc != 0) return rc;
  rc = Authorised_Request(token.c_str(), url.c_str(), iTimeoutSec, fnOptions,
                          pAnswer);
  // Only this function's copy of the token is wiped; the one in pszAccessToken serves the next
  // request.
  explicit_bzero(&token[0], token.size());
  return rc;
}

int LiveAPI::GetJson(const std::string& url, json_object** ppJson,
                     RestAnswer* pAnswer) {
  if (ppJson == nullptr) return -1;
  *ppJson = nullptr;
  std::string token;
  int rc = RequestToken(&token, pAnswer);
  if (rc != 0) return rc;
  rc = ReadJson(ppJson, token.c_str(), url.c_str(), pAnswer);
  explicit_bzero(&token[0], token.size());
  return rc;
}

// Reads the description of the drive. An answer with an "error" member gives -1 but stays in
// *ppJson, so the caller has to release the object on failure too.
int LiveAPI::GetProperty(json_object** ppJson) {
  if (ppJson == nullptr) {
    CIR_LOG("PARM error\n");
    return -1;
  }
  int rc = GetJson(Api_Base_Url() + "/v1/disk/", ppJson);
  if (rc != 0) return rc;
  json_object* jErr = nullptr;
  if (json_object_object_get_ex(*ppJson, "error", &jErr)) {
    CIR_LOG("Get Property Error:\n\t%s\n", Json_Log_Text(jErr, true).c_str());
    json_object* jCode = nullptr;
    if (json_object_is_type(jErr, json_type_object) &&
        json_object_object_get_ex(jErr, "code", &jCode) &&
        json_object_is_type(jCode, json_type_string) &&
        strcmp(json_object_get_string(jCode), "request_token_expired") == 0) {
      Lock lock(&tAccessTokenMutex);
      // The recorded time is cleared before the renewal, which sets it again. The failed look-up
      // itself is not repeated; the caller gets -1 and may try again.
      tTokenRefreshTime = 0;
      int rrc = RefreshAccessToken(-1);
      if (rrc != 0) CIR_LOG("RefreshAccessToken error %d\n", rrc);
    }
    return -1;
  }
  return 0;
}

int LiveAPI::GetAccountId(std::string* pId, std::string* pName) {
  if (pId == nullptr) return -22;
  pId->clear();
  if (pName != nullptr) pName->clear();
  json_object* pRaw = nullptr;
  int rc = GetProperty(&pRaw);
  JsonPtr json(pRaw);
  if (rc != 0) return rc;
  json_object* jUser = nullptr;
  if (!json_object_object_get_ex(json.get(), "user", &jUser) ||
      !json_object_is_type(jUser, json_type_object)) {
    return -61;
  }
  json_object* jValue = nullptr;
  if (json_object_object_get_ex(jUser, "uid", &jValue) &&
      (json_object_is_type(jValue, json_type_string) ||
       json_object_is_type(jValue, json_type_int))) {
    *pId = std::string("uid:") + json_object_get_string(jValue);
  } else if (json_object_object_get_ex(jUser, "login", &jValue) &&
             json_object_is_type(jValue, json_type_string)) {
    *pId = std::string("login:") + json_object_get_string(jValue);
  }
  if (pId->empty() || pId->size() > 512) {
    pId->clear();
    return -61;
  }
  if (pName != nullptr) {
    for (const char* key : {"login", "display_name"}) {
      if (json_object_object_get_ex(jUser, key, &jValue) &&
          json_object_is_type(jValue, json_type_string) &&
          json_object_get_string_len(jValue) > 0 &&
          json_object_get_string_len(jValue) <= 256) {
        *pName = json_object_get_string(jValue);
        break;
      }
    }
    if (pName->empty()) *pName = *pId;
  }
  return 0;
}

int LiveAPI::GetAvailableSize(json_object** ppJson) {
  if (ppJson == nullptr) return -22;
  return GetProperty(ppJson);
}

// Thread entry for CGI_UserInfo: its return value carries the JSON object, which the receiver
// releases, or null on any failure.
void* LiveAPI::GetAvailableSizeTask(void* pAPI) {
  LiveAPI* api = static_cast<LiveAPI*>(pAPI);
  json_object* j = nullptr;
  if (api == nullptr) return nullptr;
  if (api->GetAvailableSize(&j) != 0) {
    json_object_put(j);
    return nullptr;
  }
  return j;
}

int LiveAPI::CGI_UserInfo(json_object** ppJsonUserInfo, const char* pszHome) {
  if (ppJsonUserInfo == nullptr) return -22;
  *ppJsonUserInfo = nullptr;
  SetHomePath(pszHome);
  curl_global_init(CURL_GLOBAL_ALL);
  Init_Crypto_Locks();
  {
    Lock lock(&tAccessTokenMutex);
    if (pszRefreshToken == nullptr && pszHome != nullptr) {
      pszRefreshToken =
          GetRefreshToken(User_Conf_Path(pszHome, kAuthFileName).c_str());
    }
    if (pszRefreshToken == nullptr) {
      CIR_LOG("Get Refresh Token Error.\n");
      return -2;
    }
  }
  void* pResult = nullptr;
  int rc = 0;
  {
    Executer pool;
    pool.AddTask(GetAvailableSizeTask, this, &pResult);
    if (pool.TryJoinAll(kUserInfoWaitMS) != 0) {
      CIR_LOG("Get UserInfo Timeout\n");
      rc = -152;
    }
    pool.CancelAll();
  }
  JsonPtr disk(static_cast<json_object*>(pResult));
  if (rc != 0) return rc;
  if (!disk) {
    CIR_LOG("Get user Data Error.\n");
    return -152;
  }
  json_object* jTotal = nullptr;
  json_object* jUsed = nullptr;
  if (!json_object_object_get_ex(disk.get(), "total_space", &jTotal) ||
      !json_object_is_type(jTotal, json_type_int)) {
    CIR_LOG("quota\n");
    return -152;
  }
  if (!json_object_object_get_ex(disk.get(), "used_space", &jUsed) ||
      !json_object_is_type(jUsed, json_type_int)) {
    CIR_LOG("available\n");
    return -152;
  }
  int64_t iTotal = json_object_get_int64(jTotal);
  int64_t iUsed = json_object_get_int64(jUsed);
  json_object* out = json_object_new_object();
  json_object_object_add(out, "quota", json_object_new_int64(iTotal));
  json_object_object_add(out, "available", json_object_new_int64(iTotal - iUsed));
  json_object_object_add(out, "link",
                         json_object_new_string(Service_Web_Url().c_str()));
  CIR_LOG("%s\n", json_object_to_json_string_ext(out, JSON_C_TO_STRING_PLAIN));
  *ppJsonUserInfo = out;
  return 0;
}

void LiveAPI::SetUploadBandwidth(double d) { uploadBL.SetBandwidth(d); }
void LiveAPI::SetDownloadBandwidth(double d) { downloadBL.SetBandwidth(d); }

size_t LiveAPI::Download_write_callback(void* data, size_t size, size_t nmemb,
                                        void* stream) {
  FILE* pf = static_cast<FILE*>(stream);
  size_t iGranted = 0;
  // libcurl takes a short count for a write error, so the callback collects grants until the whole
  // block is covered: 16384 bytes may pass as 10000 and then 6384. A grant of 0 ends the loop, and
  // the short count then fails the transfer.
  while (iGranted < nmemb) {
    size_t n = downloadBL.GetAvailableSize(size, nmemb - iGranted);
    if (n == 0) break;
    iGranted += n;
  }
  size_t iWritten = fwrite(data, size, iGranted, pf);
  if (iWritten == 0 && iGranted > 0 && ferror(pf)) {
    downloadBL.PushBack(iGranted * size);
    // Any count other than the one passed in stops the transfer; this one is far above the size of
    // a block libcurl delivers.
    return 0x10000000;
  }
  // Grants count items and PushBack takes bytes, hence the multiplication. Of 10000 granted single
  // bytes with 4000 written, 6000 go back to the allowance.
  if (iWritten < iGranted) downloadBL.PushBack((iGranted - iWritten) * size);
  return iWritten;
}

size_t LiveAPI::Upload_read_callback(void* data, size_t size, size_t nmemb,
                                     void* stream) {
  FILE* pf = static_cast<FILE*>(stream);
  // One grant is enough here, unlike in the download callback: libcurl accepts a short read and
  // asks again.
  size_t n = uploadBL.GetAvailableSize(size, nmemb);
  size_t iRead = fread(data, size, n, pf);
  // A read of 0 items can mean the end of the file or an error. Only ferror tells them apart: at
  // the end the 0 is returned and finishes the upload, while an error aborts it so that a cut file
  // does not pass as complete.
  if (iRead == 0 && ferror(pf)) {
    uploadBL.PushBack(n * size);
    return CURL_READFUNC_ABORT;
  }
  if (iRead < n) uploadBL.PushBack((n - iRead) * size);
  return iRead;
}
