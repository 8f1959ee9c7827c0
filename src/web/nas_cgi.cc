// CGI requests and web sessions of the NAS administration. See nas_cgi.h.
#include "nas_cgi.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "file_io.h"
#include "hex_text.h"
#include "nas_platform.h"
#include "path_rules.h"

namespace {

// The wait bound Open_Session gives Get_File_Lock; when the lock is not obtained, the sign-in ends
// with -37 and the records stay as they were.
constexpr int kRecordsLockTimeout = 5000;

int Hex_Value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 0 and the decoded text; -22 for a bad escape or a NUL.
int Url_Decode(const std::string& in, std::string* pOut) {
  pOut->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      c = ' ';
    } else if (c == '%') {
      // An escape needs two more characters: "%4" at the end of the text is refused instead of
      // being read past its end.
      if (i + 2 >= in.size()) return -22;
      int hi = Hex_Value(in[i + 1]);
      int lo = Hex_Value(in[i + 2]);
      if (hi < 0 || lo < 0) return -22;
      // "%2F" gives hi 2 and lo 15, so 2 * 16 + 15 = 47, a slash. The loop's own step passes the
      // second digit's place, hence only 2 is added below.
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // Get_Param hands values out as C strings, so a decoded NUL would silently cut one short.
    if (c == '\0') return -22;
    pOut->push_back(c);
  }
  return 0;
}

// Splits a record line into its four fields; false when it has fewer.
bool Split_Record(const std::string& line, std::string f[4]) {
  std::istringstream in(line);
  for (int i = 0; i < 4; ++i) {
    if (!(in >> f[i])) return false;
  }
  return true;
}

// Expiry of a record; 0 when the field is not a plain decimal number.
int64_t Record_Expiry(const std::string& field) {
  // Eighteen digits stay below the int64_t limit of about 9.2e18, so the sum below cannot
  // overflow. The 0 for a bad field makes callers treat the record as expired.
  if (field.empty() || field.size() > 18) return 0;
  int64_t v = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Fields in a record are separated by white space and records by newlines, so a blank or control
// character inside a field would shift the fields or start another record. Bytes from 0x80 up
// pass, which needs the unsigned comparison.
bool Is_Record_Field(const char* psz) {
  if (psz == nullptr || psz[0] == '\0') return false;
  for (const char* p = psz; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

// Gives two digits per byte: 16 bytes make the 32 digits that Is_Login_State asks for. The upper
// limit of 64 is the size of the raw buffer.
int Random_Hex(size_t nBytes, std::string* pOut) {
  if (pOut == nullptr || nBytes == 0 || nBytes > 64) return -22;
  pOut->clear();
  unsigned char raw[64];
  size_t got = 0;
  while (got < nBytes) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from what it has. A result of 0 becomes an error, or the loop could spin forever.
    ssize_t n = getrandom(raw + got, nBytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? -errno : -EIO;
    got += static_cast<size_t>(n);
  }
  *pOut += HexOfBytes(raw, nBytes);
  return 0;
}

std::string Login_Records_Path() { return Platform_Root() + "/var/run/login.log"; }

bool Is_Valid_Session_Id(const char* pszSid) {
  if (pszSid == nullptr) return false;
  size_t n = 0;
  for (const char* p = pszSid; *p; ++p, ++n) {
    char c = *p;
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // The length is tested before the character is counted, so an id of exactly kSessionIdMax
    // characters still passes.
    if (!ok || n >= kSessionIdMax) return false;
  }
  return n > 0;
}

// Splits at '&' and the first '=' before decoding, so an escaped "%26" or "%3D" stays part of its
// value. "a&b=x=%31" gives ("a", "") and ("b", "x=1"). One bad escape empties the whole list, so
// no caller works with half a request.
int Parse_Url_Encoded(const std::string& text,
                      std::vector<std::pair<std::string, std::string>>* pOut) {
  pOut->clear();
  size_t start = 0;
  // After the last part, start becomes size + 1 and ends the loop; an empty text takes one pass
  // and yields nothing.
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    if (!part.empty()) {
      size_t eq = part.find('=');
      std::string name, value;
      if (Url_Decode(part.substr(0, eq), &name) != 0 ||
          (eq != std::string::npos &&
           Url_Decode(part.substr(eq + 1), &value) != 0)) {
        pOut->clear();
        return -22;
      }
      // Repeated names are all kept, in order; Get_Param later answers with the first.
      pOut->emplace_back(name, value);
    }
    start = end + 1;
  }
  return 0;
}

// Only notes the path and line limit. The file is not opened here, so a missing one shows up first
// in Check_Record.
int O_TEXT_FILE::Attach(const char* pszPath, int iMode, int iLineMax) {
  if (pszPath == nullptr || pszPath[0] == '\0' || iMode != 0 || iLineMax < 2) {
    return -22;
  }
  m_strPath = pszPath;
  m_iLineMax = iLineMax;
  return 0;
}

// Looks for the first live record of the session and copies its user and address into the members.
// Both are emptied first, so after a failure they never hold an earlier call's user. Returns -2
// when no record fits, -22 without an attached path or with a malformed id.
int O_LOGIN_LOG::Check_Record(const char* pszSid) {
  m_szUser[0] = '\0';
  m_szAddr[0] = '\0';
  if (m_strPath.empty() || !Is_Valid_Session_Id(pszSid)) return -22;
  FILE* pf = fopen(m_strPath.c_str(), "re");
  if (pf == nullptr) return -errno;
  std::vector<char> buf(static_cast<size_t>(m_iLineMax) + 1);
  int64_t now = time(nullptr);
  int rc = -2;
  bool bSkipRest = false;
  while (fgets(buf.data(), static_cast<int>(buf.size()), pf) != nullptr) {
    size_t len = strlen(buf.data());
    bool bWhole = len > 0 && buf[len - 1] == '\n';
    if (bSkipRest) {  // the tail of an over-long line
      bSkipRest = !bWhole;
      continue;
    }
    // A last line without its newline is still accepted. Otherwise the line is over-long and
    // dropped whole: its tail must not be parsed as a record of its own.
    if (!bWhole && !feof(pf)) {
      bSkipRest = true;
      continue;
    }
    std::string f[4];
    if (!Split_Record(buf.data(), f) || f[0] != pszSid) continue;
    // The search goes on after an expired record, since a later line may hold a live one.
    if (Record_Expiry(f[3]) <= now) continue;
    // A name that does not fit is passed over, because the cut copy could be another user's name.
    if (f[1].size() >= sizeof(m_szUser) || f[2].size() >= sizeof(m_szAddr)) {
      continue;
    }
    snprintf(m_szUser, sizeof(m_szUser), "%s", f[1].c_str());
    snprintf(m_szAddr, sizeof(m_szAddr), "%s", f[2].c_str());
    rc = 0;
    break;
  }
  fclose(pf);
  return rc;
}

// Collects the parameters in a local list and hands them to m_params only at the very end. On each
// early return the request is therefore marked malformed and has no parameters at all, and
// Revive_Session refuses it.
O_CGI_AGENT::O_CGI_AGENT(int /*iFlags*/) {
  const char* pszAddr = getenv("REMOTE_ADDR");
  if (pszAddr != nullptr) m_strRemoteAddr = pszAddr;
  std::string query;
  const char* pszQuery = getenv("QUERY_STRING");
  if (pszQuery != nullptr) {
    if (strlen(pszQuery) > kCgiMaxQuery) {
      m_bMalformed = true;
      return;
    }
    query = pszQuery;
  }
  std::vector<std::pair<std::string, std::string>> params;
  if (Parse_Url_Encoded(query, &params) != 0) {
    m_bMalformed = true;
    return;
  }
  const char* pszMethod = getenv("REQUEST_METHOD");
  if (pszMethod != nullptr && strcmp(pszMethod, "POST") == 0) {
    m_bPost = true;
    const char* pszType = getenv("CONTENT_TYPE");
    const char* pszLength = getenv("CONTENT_LENGTH");
    static const char kForm[] = "application/x-www-form-urlencoded";
    char* pEnd = nullptr;
    errno = 0;
    unsigned long long iLength = pszLength ? strtoull(pszLength, &pEnd, 10) : 0;
    // strtoull alone would accept leading blanks, a sign or trailing text, so the first character
    // must be a digit and the number must reach the end of the text. errno catches overflow. The
    // null test comes first because pEnd is unset without a length.
    bool bLengthOk = pszLength != nullptr && pszLength[0] >= '0' &&
                     pszLength[0] <= '9' && *pEnd == '\0' && errno == 0;
    if (!bLengthOk || iLength > kCgiMaxBody) {
      m_bMalformed = true;
      return;
    }
    if (iLength > 0) {
      // The type must end after the form name or go on with ';', so "; charset=UTF-8" may follow
      // but a longer type name is refused.
      if (pszType == nullptr ||
          strncasecmp(pszType, kForm, sizeof(kForm) - 1) != 0 ||
          (pszType[sizeof(kForm) - 1] != '\0' &&
           pszType[sizeof(kForm) - 1] != ';')) {
        m_bMalformed = true;
        return;
      }
      std::string body(static_cast<size_t>(iLength), '\0');
      size_t got = 0;
      while (got < body.size()) {
        ssize_t n = read(0, &body[got], body.size() - got);
        if (n < 0 && errno == EINTR) continue;
        // End of input or an error leaves got short of the announced length, which the check below
        // turns into a malformed request.
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      std::vector<std::pair<std::string, std::string>> bodyParams;
      if (got != body.size() || Parse_Url_Encoded(body, &bodyParams) != 0) {
        m_bMalformed = true;
        return;
      }
      // Body parameters go behind those of the query, so with "sid" in both, Get_Param returns the
      // query's.
      params.insert(params.end(), bodyParams.begin(), bodyParams.end());
    }
  }
  m_params.swap(params);
}

// The pointer refers to text inside m_params and lasts only as long as this object. Null means
// absent, while a parameter without a value gives an empty text.
const char* O_CGI_AGENT::Get_Param(const char* pszName) const {
  if (pszName == nullptr) return nullptr;
  for (const auto& p : m_params) {
    if (p.first == pszName) return p.second.c_str();
  }
  return nullptr;
}

namespace {

// The last entry ends with the blank line that closes the header block, so it has to be printed
// after the Content-Type; anything later belongs to the body.
constexpr char kCommonHeaders[] =
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Content-Security-Policy: frame-ancestors 'none'\r\n\r\n";

std::string Lower(std::string s) {
  // tolower is undefined for negative values, which a plain char above 0x7f can be.
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// "host[:port]" with the scheme's default port left out, lower case.
std::string Normal_Authority(const std::string& scheme, std::string auth) {
  auth = Lower(auth);
  const std::string def = scheme == "https" ? ":443" : ":80";
  // With https, "NAS:443" becomes "nas" while "nas:80" keeps its port. The size test keeps a bare
  // ":443" from becoming empty.
  if (auth.size() > def.size() &&
      auth.compare(auth.size() - def.size(), def.size(), def) == 0) {
    auth.erase(auth.size() - def.size());
  }
  return auth;
}

// Scheme and authority of an absolute http(s) address; false for anything
// else ("null", a relative address, another scheme).
bool Split_Origin(const std::string& url, std::string* pScheme, std::string* pAuth) {
  size_t colon = url.find("://");
  if (colon == std::string::npos) return false;
  *pScheme = Lower(url.substr(0, colon));
  if (*pScheme != "http" && *pScheme != "https") return false;
  size_t start = colon + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string auth =
      url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // Text before an '@' is user information and not the host, so such an address is refused instead
  // of taken apart.
  if (auth.empty() || auth.find('@') != std::string::npos) return false;
  *pAuth = Normal_Authority(*pScheme, auth);
  return true;
}

}  // namespace

void O_CGI_AGENT::Print_Content_Type_Header() {
  fputs("Content-Type: application/json; charset=utf-8\r\n", stdout);
  fputs(kCommonHeaders, stdout);
}

void O_CGI_AGENT::Print_Html_Header() {
  fputs("Content-Type: text/html; charset=utf-8\r\n", stdout);
  fputs(kCommonHeaders, stdout);
}

bool O_CGI_AGENT::Is_Same_Origin() const {
  // The Referer is consulted only when Origin is missing or empty. An Origin of "null" counts as
  // present and fails in Split_Origin.
  const char* pszOrigin = getenv("HTTP_ORIGIN");
  if (pszOrigin == nullptr || pszOrigin[0] == '\0')
    pszOrigin = getenv("HTTP_REFERER");
  if (pszOrigin == nullptr || pszOrigin[0] == '\0') return true;
  const char* pszHost = getenv("HTTP_HOST");
  if (pszHost == nullptr || pszHost[0] == '\0') return false;
  const char* pszHttps = getenv("HTTPS");
  const char* pszScheme = getenv("REQUEST_SCHEME");
  std::string ownScheme = "http";
  // HTTPS set to "on" wins over REQUEST_SCHEME, and plain http is assumed when neither tells. The
  // scheme also decides which default port is dropped from the Host, so "nas" and "nas:443" match
  // under https.
  if (pszHttps != nullptr && strcasecmp(pszHttps, "on") == 0) {
    ownScheme = "https";
  } else if (pszScheme != nullptr && pszScheme[0] != '\0') {
    ownScheme = Lower(pszScheme);
  }
  std::string scheme, auth;
  if (!Split_Origin(pszOrigin, &scheme, &auth)) return false;
  return scheme == ownScheme && auth == Normal_Authority(ownScheme, pszHost);
}

int O_APP_CGI_AGENT::Revive_Session(int /*iFlags*/, const char* /*pszApp*/) {
  const char* pszSid = Get_Param("sid");
  if (m_bMalformed || !Is_Valid_Session_Id(pszSid)) return -22;
  int rc = Attach(Login_Records_Path().c_str(), 0, 256);
  if (rc == 0) rc = Check_Record(pszSid);
  if (rc != 0) return rc;
  // A session is bound to the address it was opened from.
  if (strcmp(m_szAddr, "-") != 0 && m_strRemoteAddr != m_szAddr) {
    // Check_Record has already filled in the user; clearing it keeps a caller from finding a name
    // after the refusal.
    m_szUser[0] = '\0';
    return -13;
  }
  return 0;
}

// Adds a session by rewriting the records file as a whole: the live records, then the new one. The
// id reaches *pSid only once the file is written, so a caller never holds an id without a record.
int Open_Session(const char* pszUser, const char* pszAddr, int iLifetime,
                 std::string* pSid) {
  if (!Is_Record_Field(pszUser) || strlen(pszUser) > 255 || pSid == nullptr ||
      iLifetime <= 0) {
    return -22;
  }
  // An empty address would leave the record with three fields, which Split_Record rejects. The "-"
  // fills the place and tells Revive_Session to compare no address.
  if (pszAddr == nullptr || pszAddr[0] == '\0') pszAddr = "-";
  if (!Is_Record_Field(pszAddr) || strlen(pszAddr) >= 64) return -22;

  std::string strSid;
  int rcRandom = Random_Hex(16, &strSid);
  if (rcRandom != 0) return rcRandom;
  const char* szSid = strSid.c_str();

  std::string strPath = Login_Records_Path();
  std::string strDir = strPath.substr(0, strPath.rfind('/'));
  (void)mkdir((Platform_Root() + "/var").c_str(), 0755);
  (void)mkdir(strDir.c_str(), 0755);
  int iLockFd = -1;
  // The lock spans reading and replacing the file; otherwise, of two sign-ins at once, the later
  // write would lose the other's record.
  if (Get_File_Lock("login.log", kRecordsLockTimeout, iLockFd) != 0) return -37;

  int64_t now = time(nullptr);
  std::string text;
  {
    std::ifstream in(strPath);
    std::string line;
    while (std::getline(in, line)) {
      std::string f[4];
      // Expired and malformed lines are left out here, which keeps the file from growing with each
      // sign-in.
      if (Split_Record(line, f) && Record_Expiry(f[3]) > now) {
        text += line + "\n";
      }
    }
  }
  char szLine[512];
  // The longest line fits: 32 digits, 255 for the user, 63 for the address, at most 20 for the
  // expiry, three spaces and a newline make 374.
  snprintf(szLine, sizeof(szLine), "%s %s %s %lld\n", szSid, pszUser, pszAddr,
           static_cast<long long>(now) + iLifetime);
  text += szLine;

  std::string strReal;
  int rc = Resolve_Update_Path(strPath.c_str(), &strReal);
  if (rc == 0) rc = WriteFileAtomic(strReal, text, 0600);
  Release_File_Lock(iLockFd);
  if (rc == 0) *pSid = szSid;
  return rc;
}

// Membership has two sources: the group's member list, and the primary group in the user's own
// entry, which the list need not repeat. A failed lookup of either counts as not an administrator.
bool Is_Admin_User(const char* pszUser) {
  if (pszUser == nullptr || pszUser[0] == '\0') return false;
  // sysconf may return -1 for no fixed limit, hence the fallback size.
  long lSize = sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buf(lSize > 0 ? static_cast<size_t>(lSize) : 16384);
  struct group gr;
  struct group* pGroup = nullptr;
  // ERANGE means the entry did not fit, so the buffer doubles and the lookup is repeated. From
  // 16384 bytes, six doublings reach the bound of 1048576, where it gives up.
  while (getgrnam_r(kAdminGroup, &gr, buf.data(), buf.size(), &pGroup) == ERANGE &&
         buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (pGroup == nullptr) return false;
  for (char** p = pGroup->gr_mem; p != nullptr && *p != nullptr; ++p) {
    if (strcmp(*p, pszUser) == 0) return true;
  }
  std::vector<char> pwBuf(16384);
  struct passwd pw;
  struct passwd* pUser = nullptr;
  while (getpwnam_r(pszUser, &pw, pwBuf.data(), pwBuf.size(), &pUser) == ERANGE &&
         pwBuf.size() < (1u << 20)) {
    pwBuf.resize(pwBuf.size() * 2);
  }
  return pUser != nullptr && pUser->pw_gid == pGroup->gr_gid;
}
