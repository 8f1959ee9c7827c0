// cirrad_api.h - the HTTP request layer of the cloud drive client and the
// account object (LiveAPI) that holds one user's token.
//
// Request layer: every request uses a curl handle of its own for the call
// (CurlHandle), which keeps its connections open for later requests; peer
// and host verification always stay on (the service settings' ca_file,
// when set, is the only trusted store). Every REST request is set up and
// sent by Authorised_Request.
// The access token travels in an "Authorization: OAuth" header and is never
// logged; neither are transfer links nor the client secret.
//
// Ownership: text handed out through char** is malloc'ed and freed by the
// caller; json objects handed out are released by the caller (json_object_put).
// Threads: the request functions are reentrant (libcurl's global init and the
// TLS lock table must be in place before a second thread makes a request);
// g_str_errnomsg is a plain global without a lock; g_iResponseCode is
// stored atomically (last writer wins).
// A LiveAPI may be shared by threads: its token is guarded by a recursive
// mutex. The two limiters are process-wide.
// Results: 0 on success, negative on failure (see each call).
#ifndef CIRRAD_API_H_
#define CIRRAD_API_H_

#include <curl/curl.h>
#include <json-c/json.h>
#include <pthread.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>

#include "transfer_progress.h"

// Last user-facing error text of an account login; empty at start.
// Written and read without a lock: by the one thread of a login (CGI).
extern std::string g_str_errnomsg;
// HTTP status of the last REST request (Authorised_Request; 0 until then).
// Any thread; read and written with relaxed atomic operations.
extern int g_iResponseCode;

// ---- service endpoints ----
// The service settings (app root etc/service.json) are read once and kept.
// Threads: any; each call takes the settings' own mutex for its copy.
// Reads the settings again (tests, after a settings change): 0, or the
// settings reader's error (the endpoints are then empty).
[[nodiscard]] int Reload_Service_Endpoints();
// REST API base and OAuth base without a trailing slash; empty when the
// settings cannot be read.
[[nodiscard]] std::string Api_Base_Url();
[[nodiscard]] std::string OAuth_Base_Url();
// Web address of the service's own user interface.
[[nodiscard]] std::string Service_Web_Url();

// ---- handles and the connections they keep ----
// A curl handle for one request, with the options every request shares: no
// signals, peer and host verification on, the configured CA file as the
// only trusted store, no reuse of a connection idle for more than 4 s.
// After a request the handle is kept, with the connections it holds open,
// for a later request of any thread, so that the requests of a task and
// the tasks that follow it need not connect (TCP and TLS) again; at most
// four wait idle. Only a handle whose transfer returned (Perform) is kept:
// one left inside a transfer (a cancelled thread) is cleaned up. A forked
// child never uses its parent's handles.
// Threads: one thread uses a CurlHandle; any thread may make one (the idle
// handles have their own mutex, held only to take or keep one).
class CurlHandle {
 public:
  CurlHandle();  // null (get()) when no handle could be made
  ~CurlHandle();
  CurlHandle(const CurlHandle&) = delete;
  CurlHandle& operator=(const CurlHandle&) = delete;

  CURL* get() const { return h; }
  explicit operator bool() const { return h != nullptr; }
  // curl_easy_perform; errno is what the transfer left.
  [[nodiscard]] CURLcode Perform();

 private:
  CURL* h;
  bool bReusable = false;
};

// Performs the transfer and reads its HTTP status: 0 with *piStatus, or -1
// (logged) when the transfer failed or no status could be read.
[[nodiscard]] int Perform_For_Status(CurlHandle& h, long* piStatus);

// ---- authorised REST requests ----
// What an authorised request brought back.
struct RestAnswer {
  bool bSent = false;         // it went out (not held back, had a handle)
  CURLcode iCurl = CURLE_OK;  // the transfer's result, when sent
  bool bHaveStatus = false;   // the HTTP status could be read
  long iStatus = 0;           // the HTTP status; 0 when none
};
// The request's own options on its handle: method, body, where the answer
// goes. Called once, on the calling thread, before the transfer.
using RestOptions = std::function<void(CURL*)>;
// One authorised request to the service, the only place where a REST
// request is set up and sent: held back while the service asked for a
// pause, a handle, the "Authorization: OAuth" header with pszToken, the
// URL, the total time-out (iTimeoutSec > 0; none otherwise), fnOptions;
// then the transfer, the status (logged, stored in g_iResponseCode) and the
// service's answer noted (Retry-After). pAnswer may be null.
// Returns 0 when the transfer completed, whatever the status;
// kServicePaused (nothing sent); -22 for a null URL or no handle (nothing
// sent); after a failed transfer the negated errno it left, or -110.
// Threads: any; locks nothing of its own but the service settings.
[[nodiscard]] int Authorised_Request(const char* pszToken, const char* pszURL,
                                     long iTimeoutSec, const RestOptions& fnOptions,
                                     RestAnswer* pAnswer);

// The authorised GETs below run on the calling thread (any), through
// Authorised_Request, and lock nothing of their own.
// Stream form: GET pszURL with the token header, body into pf (or through
// fnWrite), the status in *piHttpResCode when given (0 without one).
// 0 when the transfer completed, whatever the HTTP status; -22 for a null
// stream/URL or no handle; kServicePaused (nothing sent) while the service
// asked for a pause; else the negated errno after the failed transfer, or
// -110 when errno was 0.
[[nodiscard]] int SendRequest(FILE* pf, const char* pszToken, long* piHttpResCode,
                              const char* pszURL, double* pDPercent,
                              curl_write_callback fnWrite, long iTimeoutSec);
// Buffer form: the body NUL-terminated in *ppszResult (caller frees), with
// the time-out of Request_Timeout_Sec. 0; -22 for null arguments; the
// negated errno when no memory stream opens; else the stream form's error.
// On failure *ppszResult is null.
[[nodiscard]] int SendRequest(char** ppszResult, const char* pszToken,
                              const char* pszUrlFormat, ...)
    __attribute__((format(printf, 3, 4)));
// Time-out in seconds of the look-ups, listings and link requests: 30, or
// the number in CIRRAD_REQUEST_TIMEOUT_SECONDS (1 to 30; tests), read once.
// Any thread.
[[nodiscard]] long Request_Timeout_Sec();

// ---- service pause ----
// A 429 or 503 answer with a Retry-After header asks the client to send
// nothing for that long. The request layer records such answers and, while
// the pause lasts, refuses REST requests without sending them, so every
// thread of the process waits for the service together. The pause is capped
// at kServicePauseMaxSec (a far-off or bogus date cannot stop the daemon for
// longer); answers without the header start no pause (the callers' growing
// delays apply). Threads: any; the pause is one atomic value.
constexpr int64_t kServicePauseMaxSec = 300;
constexpr int kServicePaused = -16;  // result of a request refused by the pause
// Records the answer a request got: its HTTP status and the Retry-After
// delay in seconds (-1 when there was none).
void Note_Service_Answer(long iStatus, long long iRetryAfterSec);
// As above, from a finished curl transfer.
void Note_Service_Answer(CURL* h);
// Milliseconds left of the pause; 0 when requests may go out.
[[nodiscard]] int64_t Service_Pause_Left_Ms();
// 0 when a request may go out; kServicePaused (logged) while the pause lasts.
[[nodiscard]] int Service_Pause_Check();
// Ends the pause at once (tests).
void Reset_Service_Pause();

// Authorised GET parsed as JSON, whatever the HTTP status (error bodies are
// returned too), with the time-out of Request_Timeout_Sec. 0 with *ppJson
// (caller releases); -1 on null arguments or a body that is not JSON; the
// request's error otherwise; *ppJson is null on every failure.
[[nodiscard]] int GetJsonFromUrl(json_object** ppJson, const char* pszToken,
                                 const char* pszUrlFormat, ...)
    __attribute__((format(printf, 3, 4)));
// Form POST to the OAuth token endpoint (no time-out). 0 with *ppJson for a
// 2xx JSON answer; 0 with *ppJson untouched for a non-2xx answer
// (g_str_errnomsg is then "RESPONSE CODE not 2XX"); -1 on a transport
// failure, a missing status or a 2xx body that is not JSON.
// Threads: the one thread of a login (it writes g_str_errnomsg).
[[nodiscard]] int GetJsonFromCirradPost(json_object** ppJson, const char* pszQuery,
                                        ...) __attribute__((format(printf, 2, 3)));
// libcurl write function appending to the std::string at `string`.
size_t CallBack_getjsonfromcirrad(void* ptr, size_t size, size_t nmemb,
                                  void* string);
// Appends one formatted header line; null list starts a new one. The list
// (owned by the caller, freed with curl_slist_free_all); the list passed in
// when the line cannot be added.
[[nodiscard]] curl_slist* AppendHeader(curl_slist* headers, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Progress function storing the percentage in the double at `percent`;
// always 0 (never aborts). The transfer's thread.
int progress_Percentage(void* percent, double dltotal, double dlnow, double ultotal,
                        double ulnow);
// libcurl's transfer-information function (CURLOPT_XFERINFOFUNCTION) for a
// progress function that takes its counts as doubles; passes on its result.
template <int (*Progress)(void*, double, double, double, double)>
int Xfer_Info_To(void* p, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                 curl_off_t ulnow) {
  return Progress(p, static_cast<double>(dltotal), static_cast<double>(dlnow),
                  static_cast<double>(ultotal), static_cast<double>(ulnow));
}
// Percent-encodes everything but ASCII letters, digits and "-._~".
// 0; -75 when it does not fit (pszDest then holds it cut to iLeng - 1
// bytes); -22 for a null source or destination or iLeng < 1. Any thread.
[[nodiscard]] int Url_Escape(char* pszDest, const char* pszSource, int iLeng);

// JSON text of obj for the log with every member that may carry a token, a
// secret or a link left out (keys naming a token, secret, href, link or url,
// and any string value that is an http(s) address). Pretty when asked.
// Any thread (obj is not changed).
[[nodiscard]] std::string Json_Log_Text(json_object* obj, bool bPretty = false);

// ---- account ----
// One user's account link. Threads: the members take tAccessTokenMutex
// (recursive) for the token fields, so an object may serve several threads;
// the static functions lock nothing.
class LiveAPI {
 public:
  LiveAPI();
  ~LiveAPI();
  LiveAPI(const LiveAPI&) = delete;
  LiveAPI& operator=(const LiveAPI&) = delete;

  // Exchanges an authorisation code and writes the answer (with
  // "refresh_token" = "access_token") to pszFilePath, mode 0600, crash-safe.
  // 0, -22 null argument, -1 no usable answer, -129 answer without token
  // (g_str_errnomsg then holds the service's description), or the writer's
  // error. The one thread of a login.
  [[nodiscard]] static int SetAuthFile(const char* pszCode, const char* pszFilePath);
  // New copy of the file's "refresh_token" (caller frees), or null.
  [[nodiscard]] static char* GetRefreshToken(const char* pszFilePath);
  // 0 with the parsed file (caller releases); -1 for a null argument,
  // missing file or bad JSON.
  [[nodiscard]] static int GetJsonFromFile(json_object** ppJson,
                                           const char* pszFilePath);

  // Takes the token and staging paths below pszHome's configuration
  // folder and reads the stored login (none when pszHome is null).
  void SetHomePath(const char* pszHome);
  // Once per object, with HOME: clears and makes the staging folder, reads
  // the stored login. 0 (also when done before); -126 not logged in; -20
  // staging folder not made.
  [[nodiscard]] int Init();
  // Whether Init succeeded or a login was read.
  [[nodiscard]] bool IsInit();
  // 0 with the token in sToken; -126 not logged in; a positive errno when
  // the token could not be recorded (sToken is set: it may be used). After
  // an answer 401 the token file is read again, so a renewed sign-in takes
  // over at once.
  [[nodiscard]] int GetAccessToken(std::string& sToken);
  // Takes the stored login as the access token and records it in
  // access_token.json (under its flock unless the caller holds it: iOldFD).
  // 0; -126 no token; the positive errno of a failed lock-file open.
  [[nodiscard]] int RefreshAccessToken(int iOldFD);
  // An authorised request with this account's token (Authorised_Request).
  // The token's negative code when there is none (-126 when not logged in;
  // nothing sent); else Authorised_Request's result.
  // Threads: any; takes tAccessTokenMutex while it reads the token.
  [[nodiscard]] int Request(const std::string& url, long iTimeoutSec,
                            const RestOptions& fnOptions, RestAnswer* pAnswer);
  // Authorised GET of a REST resource with this account's token, the answer
  // parsed as JSON whatever the status (error objects are answers too), with
  // the time-out of Request_Timeout_Sec. 0 with *ppJson (caller releases);
  // the token's negative code (nothing sent); the request's error; -1 for
  // an answer that is not JSON. *ppJson is null on every failure.
  // pAnswer (may be null) tells whether it went out and the status.
  // Threads: any; takes tAccessTokenMutex while it reads the token.
  [[nodiscard]] int GetJson(const std::string& url, json_object** ppJson,
                            RestAnswer* pAnswer = nullptr);
  // Disk information (/v1/disk/). 0 with the JSON (caller releases); -1
  // (JSON kept for an error answer, which the caller releases too) or the
  // request's error otherwise. An expired token is refreshed.
  [[nodiscard]] int GetProperty(json_object** ppJson);
  // The account's identity from the disk information: "user" -> "uid"
  // (a string or a number), else "user" -> "login". 0 and the identity;
  // -22 null argument; -61 when the answer names no account; GetProperty's
  // error otherwise. With pName also the name a person knows the account
  // by: "login", else "display_name", else the identity.
  [[nodiscard]] int GetAccountId(std::string* pId, std::string* pName = nullptr);
  // GetProperty; -22 for a null argument.
  [[nodiscard]] int GetAvailableSize(json_object** ppJson);
  // Thread function: the disk information of the LiveAPI at pAPI (the
  // caller releases it), or null.
  static void* GetAvailableSizeTask(void* pAPI);
  // Quota answer {"quota","available","link"} bounded at 35 s (the request
  // runs on a thread of its own, cancelled after that).
  // 0; -22; -2 not logged in; -152 no answer. The CGI's main thread.
  [[nodiscard]] int CGI_UserInfo(json_object** ppJsonUserInfo, const char* pszHome);

  // Process-wide rates in bytes per second (0: unlimited). Any thread.
  static void SetUploadBandwidth(double dBandwidth);
  static void SetDownloadBandwidth(double dBandwidth);
  // libcurl write function of downloads into the FILE* at `stream`, through
  // downloadBL; 0x10000000 on a write error.
  static size_t Download_write_callback(void* data, size_t size, size_t nmemb,
                                        void* stream);
  // libcurl read function of uploads from the FILE* at `stream`, through
  // uploadBL; CURL_READFUNC_ABORT on a read error.
  static size_t Upload_read_callback(void* data, size_t size, size_t nmemb,
                                     void* stream);

  static BandwidthLimiter uploadBL;
  static BandwidthLimiter downloadBL;

  char* pszRfTokenPath;
  char* pszRefreshToken;  // guarded by tAccessTokenMutex once threads run
  char* pszAccessToken;   // guarded by tAccessTokenMutex
  char* pszTempDir;
  char* pszUserID;
  char* pszHomePath;
  time_t tTokenRefreshTime;  // guarded by tAccessTokenMutex
  pthread_mutex_t tAccessTokenMutex;

 private:
  // Reads the token file again while the service rejects the token.
  // REQUIRES: tAccessTokenMutex held.
  void ReloadRejectedToken();
  // The token for a request: 0 (a token that could not be recorded in the
  // token file still counts), or the token's negative code, logged.
  // Clears *pAnswer when given.
  [[nodiscard]] int RequestToken(std::string* pToken, RestAnswer* pAnswer);
};

#endif  // CIRRAD_API_H_
