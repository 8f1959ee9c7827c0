// nas_cgi.h - our own layer for the NAS platform's CGI services: the
// request of one CGI/1.1 call (parameters from the query string and from a
// URL-encoded POST body, the answer's header) and the web sessions of the
// NAS administration, kept in the login records file.
//
// Login records: Platform_Root() + "/var/run/login.log", one line per
// session, four fields separated by one blank:
//   SESSION_ID USER CLIENT_ADDRESS EXPIRY
// SESSION_ID is 32 lower-case hex digits (at most 63 characters of
// [A-Za-z0-9] are accepted), USER a NAS user name, CLIENT_ADDRESS the
// address the session was opened from ("-" for any), EXPIRY seconds since
// the epoch. A session counts only while its record exists and has not
// expired. The file belongs to root, mode 0600; it is replaced whole under
// the platform lock "login.log".
//
// Request limits: a query string longer than kCgiMaxQuery or a body longer
// than kCgiMaxBody, a bad percent escape, an escape that decodes to NUL, a
// body whose CONTENT_LENGTH is missing or malformed, or a body of another
// content type makes the whole request malformed (Is_Malformed); no
// parameter is then offered.
//
// Same origin: a request that carries an "Origin" header (or, without one,
// a "Referer") counts as the page's own only when its scheme, host and port
// are the request's own (HTTPS or REQUEST_SCHEME, and HTTP_HOST; a default
// port may be written or left out). A request with neither header (a
// script, a tool) is not a browser's request from another site and counts
// too; "Origin: null" does not.
//
// Ownership: strings handed out belong to the object.
// Threads: one object per thread; the session functions are reentrant.
// Results: 0 on success, non-zero (negative) on failure.
#ifndef CIRRAD_NAS_CGI_H_
#define CIRRAD_NAS_CGI_H_

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

constexpr size_t kCgiMaxQuery = 64 * 1024;
constexpr size_t kCgiMaxBody = 1024 * 1024;
constexpr size_t kSessionIdMax = 63;
// Lifetime of a session the admin-login stand-in opens, seconds.
constexpr int kSessionLifetime = 8 * 3600;

// The login records file below the platform folder.
[[nodiscard]] std::string Login_Records_Path();

// nBytes (1..64) from the kernel's random source as 2*nBytes lower-case hex
// digits in *pOut. 0; -22; the negated errno.
[[nodiscard]] int Random_Hex(size_t nBytes, std::string* pOut);

// True for a text that may be a session id: 1..63 ASCII letters and digits.
[[nodiscard]] bool Is_Valid_Session_Id(const char* pszSid);

// Splits and decodes "a=1&b=x%20y" into pairs (in order; "+" is a blank).
// 0, or -22 for a bad escape or one that decodes to NUL (*pOut then empty).
[[nodiscard]] int Parse_Url_Encoded(
    const std::string& text, std::vector<std::pair<std::string, std::string>>* pOut);

// A text file read line by line.
class O_TEXT_FILE {
 public:
  O_TEXT_FILE() = default;
  virtual ~O_TEXT_FILE() = default;
  // Binds the object to a file. iMode 0 (read; the only mode), iLineMax the
  // longest line that is taken whole (longer lines are skipped). 0; -22.
  [[nodiscard]] int Attach(const char* pszPath, int iMode, int iLineMax);

 protected:
  std::string m_strPath;
  int m_iLineMax = 4096;
};

// The web session records.
class O_LOGIN_LOG : public O_TEXT_FILE {
 public:
  // 0 when the attached records hold an unexpired record of the session;
  // m_szUser and m_szAddr are then filled, otherwise emptied. -22 bad id or
  // nothing attached; -2 no such live record; a negated errno when the file
  // cannot be read. Reads the file without a lock: it is only ever
  // replaced whole.
  [[nodiscard]] int Check_Record(const char* pszSid);

  char m_szUser[256] = {0};
  char m_szAddr[64] = {0};
};

// One CGI request.
class O_CGI_AGENT : public O_LOGIN_LOG {
 public:
  // Reads the request from the CGI environment and, for a POST, standard
  // input. iFlags is unused (0).
  explicit O_CGI_AGENT(int iFlags);
  // The first value of the parameter (query string before body), or null.
  [[nodiscard]] const char* Get_Param(const char* pszName) const;
  // True when the request broke the rules above; nothing was taken from it.
  [[nodiscard]] bool Is_Malformed() const { return m_bMalformed; }
  // The header block of a JSON answer (content type, no caching, no
  // sniffing, no framing) and the blank line that ends it.
  void Print_Content_Type_Header();
  // The same header block for an HTML answer (the login callback's page).
  static void Print_Html_Header();
  // True for a POST request.
  [[nodiscard]] bool Is_Post() const { return m_bPost; }
  // True when the request comes from the page's own origin (above).
  [[nodiscard]] bool Is_Same_Origin() const;
  // The client's address (REMOTE_ADDR), empty when unknown.
  const std::string& Remote_Addr() const { return m_strRemoteAddr; }

 protected:
  std::vector<std::pair<std::string, std::string>> m_params;
  std::string m_strRemoteAddr;
  bool m_bMalformed = false;
  bool m_bPost = false;
};

// A request of an app page of the NAS administration.
class O_APP_CGI_AGENT : public O_CGI_AGENT {
 public:
  explicit O_APP_CGI_AGENT(int iFlags) : O_CGI_AGENT(iFlags) {}
  // 0 when the request's "sid" names a live session opened from the
  // request's client address (a record with address "-" fits any);
  // m_szUser then names the session's user. Non-zero otherwise. iFlags and
  // pszApp (the app asking) are unused.
  [[nodiscard]] int Revive_Session(int iFlags, const char* pszApp);
};

// The NAS's administrators: the members of this group (as their primary
// group or a supplementary one). Their sessions may see every user's
// synchronisation.
constexpr char kAdminGroup[] = "administrators";
// True when the user belongs to kAdminGroup; false for an unknown user or
// when the group does not exist.
[[nodiscard]] bool Is_Admin_User(const char* pszUser);

// Opens a session for the user from the address (null or empty: any) for
// iLifetime seconds: the records file is rewritten without expired records
// and with the new one. 0 and the new id in *pSid; -22 bad argument; -37
// lock not taken; a negated errno.
[[nodiscard]] int Open_Session(const char* pszUser, const char* pszAddr,
                               int iLifetime, std::string* pSid);

#endif  // CIRRAD_NAS_CGI_H_
