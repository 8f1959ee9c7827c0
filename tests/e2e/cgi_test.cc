// The web back end as the web server runs it: the built cirrad_cgi started
// as a process with CGI environment variables, for throw-away Unix users
// with web sessions in the login records, against the emulator of the cloud
// drive service, the real daemon and, once, behind lighttpd. Runs as root.
#include <dirent.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board_socket.h"
#include "cgi_support.h"
#include "cirrad_lib.h"
#include "cirrad_setting.h"
#include "emulator_fixture.h"
#include "file_io.h"
#include "filetable.h"
#include "nas_cgi.h"
#include "nas_platform.h"
#include "nas_env.h"
#include "run_program.h"
#include "temp_tree.h"
#include "test_files.h"
#include "test_user.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;

// Set once in CgiEnvironment::SetUp, before the first test, and still empty while static objects
// are built. The helpers below read it together with g_strBuild and g_strSource when they are
// called, so call them only from a running test and not from a global initialiser.
std::string g_strRoot;    // the test run's temporary folder
std::string g_strBuild;   // build folder (programs)
std::string g_strSource;  // source folder (scripts, web)
// Owned here: SetUp creates it, TearDown deletes and nulls it. The tests share this one emulator,
// so tokens, codes and drive files from one test are still there in the next. That is why tests
// empty the drive first or put the user's name into the names they use.
EmulatorProcess* g_pEmu = nullptr;

// Given to the emulator as its redirect address. It already has a query part, so the code comes
// back as "&code=...", not "?code=...". No test fetches this address: they cut off what follows
// the "?" and run the CGI with it as QUERY_STRING.
const char kRedirect[] = "http://127.0.0.1/cgi-bin/cirrad.cgi?act=login";

std::string Md5(const std::string& text) {
  char sz[64];
  EXPECT_EQ(0, Get_MD5(text.c_str(), sz));
  return sz;
}

// One run of the CGI.
struct CgiAnswer {
  int status = -1;     // exit status
  std::string header;  // up to the blank line
  std::string body;    // after it
  // The program's whole output. When it has no blank line after a header, RunCgi leaves header
  // empty and puts all of this into body, so a failed comparison still shows what was printed.
  std::string raw;
};

struct CgiRequest {
  std::string query;
  std::string body;    // POST when set (or when method says so)
  std::string method;  // default GET, POST with a body
  std::string contentType = "application/x-www-form-urlencoded";
  // Used for a POST only. A text of its own makes the declared length differ from the body that is
  // sent: "100" with the six bytes of "conf=x" announces 94 bytes that do not come.
  std::string contentLength;  // default: the body's size
  std::string addr = "127.0.0.1";
  // Appended after the variables RunCgi builds. Giving HTTP_ORIGIN, HTTP_REFERER or HTTP_HOST here
  // also stops RunCgi from listing that name without a value.
  std::vector<std::string> env;  // more variables ("HTTP_ORIGIN=...")
};

CgiAnswer RunCgi(const CgiRequest& req) {
  // An empty method follows the body: none gives GET, some gives POST. A POST without a body
  // therefore has to name its method, as the "conf missing" case does; otherwise it would go out
  // as a GET and be refused for that reason instead.
  std::string method =
      req.method.empty() ? (req.body.empty() ? "GET" : "POST") : req.method;
  std::string length = req.contentLength.empty() ? std::to_string(req.body.size())
                                                 : req.contentLength;
  std::vector<std::string> vars = {
      "GATEWAY_INTERFACE=CGI/1.1", "QUERY_STRING=" + req.query,
      "REQUEST_METHOD=" + method, "REMOTE_ADDR=" + req.addr};
  // Only a POST announces a body. For other methods the two names are listed bare, without "=" and
  // a value, so that the request declares no length and no type.
  if (method == "POST") {
    vars.push_back("CONTENT_LENGTH=" + length);
    vars.push_back("CONTENT_TYPE=" + req.contentType);
  } else {
    vars.push_back("CONTENT_LENGTH");
    vars.push_back("CONTENT_TYPE");
  }
  vars.insert(vars.end(), req.env.begin(), req.env.end());
  // The three headers that decide the same-origin question are listed bare unless the request sets
  // them, so the answer depends on the case and not on what the test process inherited. The search
  // from position 0 is a prefix test with the "=" included: "HTTP_HOST=nas.example" counts as
  // HTTP_HOST, a longer variable name starting the same way does not.
  for (const char* name : {"HTTP_ORIGIN", "HTTP_REFERER", "HTTP_HOST"}) {
    bool bSet = false;
    for (const std::string& v : req.env)
      bSet = bSet || v.rfind(std::string(name) + "=", 0) == 0;
    if (!bSet) vars.push_back(name);
  }
  CgiAnswer a;
  a.status = RunProgram({g_strBuild + "/cirrad_cgi"}, &a.raw, req.body, vars);
  // The first CR LF CR LF ends the header block, and the 4 skips just those bytes. The body is
  // taken unchanged, because many tests compare it to the last newline.
  size_t end = a.raw.find("\r\n\r\n");
  if (end != std::string::npos) {
    a.header = a.raw.substr(0, end);
    a.body = a.raw.substr(end + 4);
  } else {
    a.body = a.raw;
  }
  return a;
}

// One action as the page sends it: a POST with the session id in the body.
CgiAnswer Act(const std::string& sid, const std::string& query) {
  CgiRequest r;
  // With the query "act=check_enable" the body becomes "sid=S&act=check_enable"; with an empty one
  // it is "sid=S" alone. Nothing is encoded here, so a caller passes values through UrlEncode
  // first or writes the escapes itself.
  r.body = "sid=" + sid + (query.empty() ? "" : "&" + query);
  return RunCgi(r);
}

// Parsed JSON answer (null when the body is not JSON).
json_object* Parse(const std::string& body) {
  // The caller owns the object and releases it with json_object_put, which accepts null too.
  return json_tokener_parse(body.c_str());
}

std::string UrlEncode(const std::string& s) {
  std::string out;
  char hex[4];
  // The loop variable is unsigned on purpose: a negative char is not a valid argument for isalnum,
  // and %02X would print it with leading F digits that do not fit. hex holds "%", two digits and
  // the terminator, so a blank becomes "%20" and a quote "%22".
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      snprintf(hex, sizeof(hex), "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

size_t Collect(char* p, size_t size, size_t n, void* s) {
  // libcurl may deliver one answer in several pieces, so this appends and leaves clearing the
  // string to the caller. The return value has to be the number of bytes taken; any other value
  // makes libcurl abort the transfer. Http uses it for header lines as well.
  static_cast<std::string*>(s)->append(p, size * n);
  return size * n;
}

// The program's own list of enabled users, not the cirrad_setting.json in a user's Conf() folder.
// It may not exist before someone is enabled, so the tests check Exists before they search it for
// a user's name.
std::string ListPath() { return g_strRoot + "/app/etc/cirrad_setting.json"; }

// The user's sign-in states in the store (none when it was never made).
int StateCount(const std::string& user) {
  // There is one file per sign-in, named by its state, and its text starts with the user's name
  // and a blank. The blank belongs to the comparison: without it the user "cg1" would also be
  // counted for the states of "cg12".
  const std::string dir = g_strRoot + "/app/var/login";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  int n = 0;
  while (struct dirent* e = readdir(d)) {
    // Skips "." and ".." and other names that start with a dot. The comparison yields 0 or 1,
    // which is added to the count.
    if (e->d_name[0] != '.')
      n += ReadFile(dir + "/" + e->d_name).rfind(user + " ", 0) == 0;
  }
  closedir(d);
  return n;
}

// googletest runs SetUp before the first test and TearDown after the last, so the folders, the
// share list and the emulator are built once and shared. A step that fails inside an ASSERT ends
// SetUp at that point.
class CgiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    NasFolders nas;
    // MakeNas reports through assertions of its own, which leave only MakeNas. The wrapper makes
    // SetUp stop too, before it copies empty folder names into the globals.
    ASSERT_NO_FATAL_FAILURE(
        MakeNas("cgi", {"/app/www", "/vol", "/vol/volume1", "/vol/volume1/.@tmp"},
                {"cirradd", "cirrad_cgi"}, &nas));
    g_strRoot = nas.root;
    g_strBuild = nas.build;
    g_strSource = nas.source;
    // chmod is not cut down by the umask as a mode given to mkdir is. The users of the tests all
    // have to be able to write here, and the sticky bit keeps them from removing each other's
    // entries.
    chmod((g_strRoot + "/vol/volume1/.@tmp").c_str(), 01777);
    // The WebServer test expects exactly these bytes back when it asks lighttpd for "/", so a
    // change here needs the same change there.
    WriteFile(g_strRoot + "/app/www/index.html",
              "<!doctype html><title>cirrad</title>\n");
    // The only share covers the folder that holds the users' homes. set_conf and the folder
    // chooser measure paths against it: a folder in a home is inside, while "/open/..." or the
    // test root itself is outside and has to be refused.
    WriteFile(g_strRoot + "/platform/shares.json",
              "{\"shares\": [{\"name\": \"Home\", \"path\": \"" + g_strRoot +
                  "/homes\"}]}");
    setenv("CIRRAD_VOLUME_ROOT", (g_strRoot + "/vol").c_str(), 1);
    g_pEmu = new EmulatorProcess();
    EmulatorOptions opt;
    // The redirect address is an option of the emulator, so it has to be set before Start.
    // ConsentRedirect and the login tests later compare what comes back with the same constant.
    opt.redirect_url = kRedirect;
    ASSERT_EQ(0, g_pEmu->Start(opt));
    ASSERT_EQ(0, g_pEmu->WriteServiceSettings(g_strRoot + "/app"));
  }
  void TearDown() override {
    // The emulator goes first and the folder tree after it, so the tree is removed when the
    // emulator no longer runs on it.
    delete g_pEmu;
    g_pEmu = nullptr;
    RemoveTestTree(g_strRoot);
  }
};

::testing::Environment* const g_env =
    ::testing::AddGlobalTestEnvironment(new CgiEnvironment);

// A throw-away NAS user with a home folder and a web session.
class TestUser : public NasUser {
 public:
  TestUser() : NasUser("cg", g_strRoot + "/homes", 0700) {
    bOk = bOk && Open_Session(name.c_str(), "127.0.0.1", 3600, &sid) == 0;
  }
  ~TestUser() {
    // A derived destructor runs before that of its base, so the user is taken off the list of
    // enabled users before NasUser's destructor gets its turn.
    if (bOk) (void)Remove_User(name.c_str());
  }
  void LogIn() const {
    // Writes the token file directly, without the login callback. The user is then signed in but
    // not on the list of enabled users, which the first set_conf of the Round tests depends on.
    // The emulator's one token serves as access and as refresh token.
    WriteAuth("{\"access_token\": \"" + g_pEmu->Token() +
              "\", \"refresh_token\": \"" + g_pEmu->Token() + "\"}");
  }
  // Stores settings for the user: sync folder home/sync, the given
  // excluded folders.
  void WriteSettings(const std::vector<std::string>& excluded) const {
    MakeDir(Conf());
    // The folder has to exist before the settings name it, because only an existing folder has a
    // physical path that can be stored and loaded again.
    MakeDir(home + "/sync");
    Cirrad_Setting s;
    // An ASSERT in this helper leaves only the helper. The test that called it goes on with the
    // failure recorded.
    ASSERT_EQ(0, s.SetDefault(name.c_str(), home.c_str()));
    // The setting holds its texts as malloc'd strings. The ones from SetDefault are released
    // before they are replaced, and strdup gives new ones that can be released the same way.
    free(s.pszLocalRoot);
    free(s.pszLocalRootPath);
    s.pszLocalRoot = strdup((home + "/sync").c_str());
    s.pszLocalRootPath = strdup((home + "/sync").c_str());
    // The member is a set, so a folder given twice is stored once and the order of the list does
    // not matter.
    s.listExPath = std::set<std::string>(excluded.begin(), excluded.end());
    ASSERT_EQ(0, SaveConf(&s, name.c_str(), home.c_str()));
  }
  // The "::" is needed: inside the class the name Act finds this method first, which takes one
  // argument and hides the free function.
  CgiAnswer Act(const std::string& query) const { return ::Act(sid, query); }

  std::string sid;
};

// The callback's answer when there is nothing to complete: no code, an empty code, or a consent
// the user denied. It only closes the pop-up, while kDonePage is the answer after a sign-in went
// through. Both are compared byte for byte.
const char kClosePage[] =
    "<script language=\"JavaScript\" "
    "type=\"text/javascript\">window.close();</script>";
const char kDonePage[] =
    "<script language='javascript' type='text/javascript'> "
    "window.open('','_parent',''); window.close();</script>";
std::string FailPage(const std::string& text) {
  // "\\n" puts a backslash and an "n" into the page, so the line break is made by the script's
  // alert and not in the page source. The tests here pass an empty text: a failed callback shows
  // the user no detail about the reason.
  return "<script language=\"JavaScript\" type=\"text/javascript\">alert(\"Please "
         "try again later.\\n" +
         text + "\");window.close();</script>";
}

// The one-time state of a sign-in the user's page starts ("begin_login").
std::string BeginLogin(const std::string& sid) {
  // begin_login answers with the service's address, and the state is what follows "&state=" in it;
  // 7 is the length of that key. The text is taken to the end of the address, so if another
  // parameter came after the state, the check for 32 hex digits below would fail.
  CgiAnswer a = Act(sid, "act=begin_login");
  json_object* j = json_tokener_parse(a.body.c_str());
  const char* url = nullptr;
  std::string state;
  if (j != nullptr && Json_Dict_Find_Str(j, "url", &url) == 0 && url != nullptr) {
    std::string u = url;
    size_t at = u.find("&state=");
    if (at != std::string::npos) state = u.substr(at + 7);
  }
  json_object_put(j);
  // EXPECT does not stop the caller. After a failure the returned state may be empty, and the
  // tests that go on with it then fail at the callback.
  EXPECT_TRUE(std::regex_match(state, std::regex("[0-9a-f]{32}"))) << a.body;
  return state;
}

// The address the service sends the browser back to after the user agreed
// to the sign-in whose state is given.
std::string ConsentRedirect(const std::string& state,
                            const char* decision = "allow") {
  // The same form the consent page would post, with the client id from the service settings.
  // Sending it directly takes the place of a user pressing "allow" or "deny" in a browser.
  std::string form =
      "response_type=code&client_id=0123456789abcdef0123456789abcdef"
      "&state=" +
      UrlEncode(state) + "&decision=" + decision;
  std::string location;
  std::string ignored;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, (g_pEmu->BaseUrl() + "/authorize").c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.c_str());
  // Without a callback libcurl writes the answer's body to standard output. The body itself is of
  // no interest here.
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &ignored);
  EXPECT_EQ(CURLE_OK, curl_easy_perform(c));
  char* loc = nullptr;
  // Redirects are not followed, so the transfer ends at the emulator's redirect answer and libcurl
  // reports where it would have gone. The pointer belongs to the handle and is copied into
  // location before curl_easy_cleanup makes it invalid.
  curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &loc);
  if (loc) location = loc;
  curl_easy_cleanup(c);
  return location;
}

// ---------------------------------------------------------------------------

TEST(Pieces, EscapeDigestAndErrorTables) {
  // Quote, backslash, newline and carriage return get a backslash form, and "<" becomes \x3c, so
  // that a text with "</script>" cannot end the script block it is put into. ">" and the single
  // quote stay as they are. The result is malloc'd and belongs to the caller.
  char* esc = jsStringEscape("a\"b\\c\nd\re<f>'");
  EXPECT_STREQ("a\\\"b\\\\c\\nd\\re\\x3cf>'", esc);
  free(esc);
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", Md5(""));
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", Md5("abc"));

  // One result code may be told differently by the two functions: -5 is 5006 for a reading action
  // and 5401 for a changing one, while -2, -126, -37 and -12 read the same in both. The "\\/" in
  // the expected texts is how json-c writes a slash by default.
  struct Case {
    int result;
    const char* get;
    const char* set;
  } cases[] = {
      {-301,
       "{\"success\":false,\"error_code\":3201,\"error_msg\":\"Deamon isn't "
       "running, please enable cirrad.\"}",
       "{\"success\":false,\"error_code\":5401,\"error_msg\":\"Unknown error 301 "
       "(-301).\"}"},
      {-152,
       "{\"success\":false,\"error_code\":5042,\"error_msg\":\"Server response "
       "error data.\"}",
       "{\"success\":false,\"error_code\":5401,\"error_msg\":\"Unknown error 152 "
       "(-152).\"}"},
      {-129,
       "{\"success\":false,\"error_code\":5006,\"error_msg\":\"Key was rejected by "
       "service (-129).\"}",
       "{\"success\":false,\"error_code\":5501,\"error_msg\":\"Key was rejected by "
       "service\"}"},
      {-126,
       "{\"success\":false,\"error_code\":5028,\"error_msg\":\"Authentication file "
       "is not found. User is not login!\"}",
       "{\"success\":false,\"error_code\":5028,\"error_msg\":\"Authentication file "
       "is not found. User is not login!\"}"},
      {-2,
       "{\"success\":false,\"error_code\":5028,\"error_msg\":\"Authentication file "
       "is not found. User is not login!\"}",
       "{\"success\":false,\"error_code\":5028,\"error_msg\":\"Authentication file "
       "is not found. User is not login!\"}"},
      {-37,
       "{\"success\":false,\"error_code\":5022,\"error_msg\":\"Can't lock the "
       "configuration file.\"}",
       "{\"success\":false,\"error_code\":5022,\"error_msg\":\"Can't lock the "
       "configuration file.\"}"},
      {-12,
       "{\"success\":false,\"error_code\":5402,\"error_msg\":\"Out-of-memory!\"}",
       "{\"success\":false,\"error_code\":5402,\"error_msg\":\"Out-of-memory!\"}"},
      {-5,
       "{\"success\":false,\"error_code\":5006,\"error_msg\":\"Input\\/output error "
       "(-5).\"}",
       "{\"success\":false,\"error_code\":5401,\"error_msg\":\"Input\\/output error "
       "(-5).\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    for (int set = 0; set < 2; ++set) {
      char* text = nullptr;
      size_t len = 0;
      // The text and its length are only valid once the stream was flushed or closed, so fclose
      // comes before the comparison. The buffer is malloc'd by the stream and released here in
      // each round.
      FILE* pf = open_memstream(&text, &len);
      ASSERT_NE(nullptr, pf);
      int rc = set ? Error_Response_of_Set(c.result, pf)
                   : Error_Response_of_Get(c.result, pf);
      fclose(pf);
      // The response functions hand their argument back, which lets an action write its answer and
      // return the failure in one statement.
      EXPECT_EQ(c.result, rc);
      EXPECT_EQ(set ? c.set : c.get, std::string(text, len));
      free(text);
    }
  }
}

TEST(Dispatch, FixedAnswersAndSessionChecks) {
  TestUser u;
  REQUIRE_USER(u);
  const std::string records = Login_Records_Path();
  // Records of the other cases: expired, opened elsewhere, any address.
  std::string expired = "0123456789abcdef0123456789abcdef";
  std::string elsewhere = "fedcba9876543210fedcba9876543210";
  std::string anyaddr = "00112233445566778899aabbccddeeff";
  // The records are kept as they were and written back after the loop, so that the three extra
  // sessions do not stay valid for later tests. The user's own session is part of this text and
  // works throughout.
  std::string old = ReadFile(records);
  WriteFile(records,
            old + expired + " " + u.name + " 127.0.0.1 " +
                std::to_string(time(nullptr) - 1) + "\n" + elsewhere + " " + u.name +
                " 10.1.2.3 " + std::to_string(time(nullptr) + 600) + "\n" + anyaddr +
                " " + u.name + " - " + std::to_string(time(nullptr) + 600) + "\n");
  const std::string k5000 = "{ \"success\": false, \"error_code\": 5000 }\n";
  // The ids in the last cases each miss a live session in a different way: one character too many,
  // one too few, a path in front, a blank behind. "Check_Enable" shows that action names are
  // compared with their case, and an unknown action is answered differently (3202) from a missing
  // one (5301).
  struct Case {
    std::string query;
    std::string body;  // exact answer
    // Only the low eight bits of a return value reach the parent, so the action's -2 arrives as
    // 256 - 2 = 254. The fixed refusals, such as 5000, exit with 0 although they report a failure.
    int status;
  } cases[] = {
      {"act=login&code=", kClosePage, 0},
      {"act=login", kClosePage, 0},
      {"sid=" + u.sid + "&act=login&code=x",
       "{ \"success\": false, \"error_code\": 3202 }\n", 0},
      {"sid=" + u.sid, "{ \"success\": false, \"error_code\": 5301 }\n", 0},
      {"sid=" + u.sid + "&act=Check_Enable",
       "{ \"success\": false, \"error_code\": 3202 }\n", 0},
      {"sid=" + u.sid + "&act=check_enable", "{\"success\":true,\"enable\":false}",
       0},
      {"sid=" + u.sid + "&act=check_set", "{\"success\":true,\"settle\":false}\n",
       0},
      {"sid=" + anyaddr + "&act=check_enable", "{\"success\":true,\"enable\":false}",
       0},
      {"sid=" + u.sid + "&act=status",
       "{\"success\":false,\"error_code\":5028,\"error_msg\":\"Authentication file "
       "is not found. User is not login!\"}",
       256 - 2},
      {"act=check_enable", k5000, 0},
      {"sid=&act=check_enable", k5000, 0},
      {"sid=" + expired + "&act=check_enable", k5000, 0},
      {"sid=" + elsewhere + "&act=check_enable", k5000, 0},
      {"sid=" + u.sid + "x&act=check_enable", k5000, 0},
      {"sid=" + u.sid.substr(0, 31) + "&act=check_enable", k5000, 0},
      {"sid=..%2F" + u.sid + "&act=check_enable", k5000, 0},
      {"sid=" + u.sid + "%20&act=enable", k5000, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    CgiRequest r;
    // The parameters go into the query string, so these are GET requests. The "act=enable" case is
    // answered with 5000 and not with the refusal of a GET, which shows that the session is
    // checked before the method.
    r.query = c.query;
    CgiAnswer a = RunCgi(r);
    EXPECT_EQ(c.body, a.body);
    EXPECT_EQ(c.status, a.status);
    // JSON answers and the callback's page alike: typed, never cached,
    // sniffed or framed.
    EXPECT_NE(std::string::npos,
              a.header.find(c.body[0] == '{' ? "Content-Type: application/json"
                                             : "Content-Type: text/html"));
    EXPECT_NE(std::string::npos, a.header.find("Cache-Control: no-store"));
    EXPECT_NE(std::string::npos, a.header.find("X-Content-Type-Options: nosniff"));
    EXPECT_NE(std::string::npos,
              a.header.find("Content-Security-Policy: frame-ancestors 'none'"));
  }
  // Nothing above enabled anyone.
  EXPECT_FALSE(Exists(ListPath()) &&
               ReadFile(ListPath()).find(u.name) != std::string::npos);
  // Takes the three added records away again; the session from the constructor stays.
  WriteFile(records, old);
  // Enabled but no daemon running (after a short grace for one starting):
  // reported and listed as not enabled.
  ASSERT_EQ(0, Add_User(u.name.c_str()));
  // The user is on the list now, yet the answer is false, since enabled also requires a running
  // daemon. Check_User below reports the same combination.
  EXPECT_EQ("{\"success\":true,\"enable\":false}", u.Act("act=check_enable").body);
  bool enabled = true;
  ASSERT_EQ(0, Check_User(u.name.c_str(), &enabled));
  EXPECT_FALSE(enabled);
}

// A page of another site can make the user's browser send requests here:
// changing actions are taken only as a POST, and nothing is taken from a
// request whose Origin (or Referer) is not the page's own.
TEST(Dispatch, ChangesOnlyByPostFromThePagesOwnOrigin) {
  TestUser u;
  REQUIRE_USER(u);
  u.LogIn();
  const std::string k5003 =
      "{ \"success\": false, \"error_code\": 5003, \"error_msg\": \"Request from "
      "another "
      "site refused.\" }\n";
  const std::string k5004 =
      "{ \"success\": false, \"error_code\": 5004, \"error_msg\": \"This action "
      "needs a POST "
      "request.\" }\n";
  const std::string kEnabled = "{\"success\":true,\"enable\":false}";
  // The host carries a port, so a case can differ from the page's own origin in the port or the
  // scheme alone.
  const std::string host = "HTTP_HOST=nas.example:8081";
  // The refused cases differ from the page's origin in one part each.
  // "nas.example:8081.evil.example" begins with the right host and port, so a comparison of
  // prefixes would accept it. The accepted ones show that host names ignore case, that the path of
  // a Referer does not count, and that port 443 may be written or left out when HTTPS is on.
  struct Case {
    std::string name;
    bool post;
    std::string act;
    std::vector<std::string> env;
    std::string body;  // exact answer, empty: not checked
  } cases[] = {
      {"GET enable", false, "enable", {}, k5004},
      {"GET disable", false, "disable", {}, k5004},
      {"GET logout", false, "logout", {}, k5004},
      {"GET set_conf", false, "set_conf&conf=%7B%7D", {}, k5004},
      {"GET begin_login", false, "begin_login", {}, k5004},
      {"GET login_choice", false, "login_choice&use=new", {}, k5004},
      {"GET read-only action", false, "check_enable", {}, kEnabled},
      {"other site's origin",
       true,
       "logout",
       {host, "HTTP_ORIGIN=http://evil.example"},
       k5003},
      {"other port",
       true,
       "logout",
       {host, "HTTP_ORIGIN=http://nas.example:8082"},
       k5003},
      {"other scheme",
       true,
       "logout",
       {host, "HTTP_ORIGIN=https://nas.example:8081"},
       k5003},
      {"null origin", true, "logout", {host, "HTTP_ORIGIN=null"}, k5003},
      {"origin, no host",
       true,
       "logout",
       {"HTTP_ORIGIN=http://nas.example:8081"},
       k5003},
      {"other site's referer",
       true,
       "disable",
       {host, "HTTP_REFERER=http://evil.example/page?x=1"},
       k5003},
      {"lookalike referer",
       true,
       "disable",
       {host, "HTTP_REFERER=http://nas.example:8081.evil.example/"},
       k5003},
      {"other site, read-only action",
       false,
       "check_enable",
       {host, "HTTP_ORIGIN=http://evil.example"},
       k5003},
      {"own origin",
       true,
       "check_enable",
       {host, "HTTP_ORIGIN=http://NAS.example:8081"},
       kEnabled},
      {"own referer",
       true,
       "check_enable",
       {host, "HTTP_REFERER=http://nas.example:8081/?x"},
       kEnabled},
      {"own origin over https, default port",
       true,
       "check_enable",
       {"HTTP_HOST=nas.example", "HTTPS=on", "HTTP_ORIGIN=https://nas.example:443"},
       kEnabled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CgiRequest r;
    // The same parameters are sent either way, so a difference in the answer comes from the method
    // or the headers. An act may bring further parameters along, such as "login_choice&use=new".
    std::string params = "sid=" + u.sid + "&act=" + c.act;
    if (c.post) {
      r.body = params;
    } else {
      r.query = params;
    }
    r.env = c.env;
    EXPECT_EQ(c.body, RunCgi(r).body);
  }
  // None of the refused requests changed anything.
  EXPECT_TRUE(Exists(u.Conf() + "/auth.json"));
  // The token file above would be gone after a logout that went through, and the user would be on
  // the list after an enable. The state count below does the same for begin_login.
  EXPECT_FALSE(Exists(ListPath()) &&
               ReadFile(ListPath()).find(u.name) != std::string::npos);
  EXPECT_EQ(0, StateCount(u.name));
}

TEST(Dispatch, ReadOnlyVolumeRefusesChangesOnly) {
  TestUser u;
  REQUIRE_USER(u);
  u.LogIn();
  // The existence of this file is what marks the volume as read-only for the program; its contents
  // stay empty. It lies in the folder tree shared by the tests, so it has to be removed before the
  // test ends.
  const std::string flag = g_strRoot + "/platform/volume1.readonly";
  WriteFile(flag, "");
  const std::string k5026 =
      "{ \"success\": false, \"error_code\": 5026, \"error_msg\": \"System is "
      "migrating\" }\n";
  EXPECT_EQ(k5026, u.Act("act=enable").body);
  EXPECT_EQ(k5026, u.Act("act=disable").body);
  EXPECT_EQ(k5026, u.Act("act=logout").body);
  EXPECT_EQ("{\"success\":true,\"enable\":false}", u.Act("act=check_enable").body);
  EXPECT_TRUE(Exists(u.Conf() + "/auth.json"));
  // The login callback fails before asking the service; nothing written.
  TestUser v;
  REQUIRE_USER(v);
  // begin_login is a change itself and would be refused, so the flag is lifted for it and set
  // again before the callback. ConsentRedirect speaks to the emulator directly and does not depend
  // on the flag.
  unlink(flag.c_str());
  std::string state = BeginLogin(v.sid);
  WriteFile(flag, "");
  std::string back = ConsentRedirect(state);
  CgiRequest r;
  // Leaves "act=login&code=...&state=...", the query string the web server would pass on.
  r.query = back.substr(back.find('?') + 1);
  EXPECT_EQ(FailPage(""), RunCgi(r).body);
  EXPECT_FALSE(Exists(v.Conf()));
  // The same request is sent once more after this. It can only succeed if the refused attempt
  // consumed neither the code at the service nor the state in the store.
  unlink(flag.c_str());
  // Neither the code nor the state was used up.
  EXPECT_EQ(kDonePage, RunCgi(r).body);
  EXPECT_FALSE(Exists(ListPath()) &&
               ReadFile(ListPath()).find(u.name) != std::string::npos);
}

TEST(Dispatch, CheckLoginGivesTheServicesAddressWithoutState) {
  TestUser u;
  REQUIRE_USER(u);
  // A token file without a refresh token: not logged in.
  u.WriteAuth("{\"access_token\": \"x\"}");
  // The file written above has an access token only. The answer must treat that as not signed in,
  // since without a refresh token no new access token can be fetched.
  CgiAnswer a = u.Act("act=check_login");
  json_object* j = Parse(a.body);
  ASSERT_NE(nullptr, j) << a.body;
  json_object* v = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(j, "login", &v));
  EXPECT_FALSE(json_object_get_boolean(v));
  ASSERT_TRUE(json_object_object_get_ex(j, "url", &v));
  // The text belongs to the JSON object, so it is copied before the object is released at the end
  // of this block.
  std::string url = json_object_get_string(v);
  // A sign-in starts with begin_login; this address carries no state.
  EXPECT_EQ(
      g_pEmu->BaseUrl() +
          "/authorize?response_type=code&client_id=0123456789abcdef0123456789abcdef",
      url);
  json_object_put(j);

  u.LogIn();
  // No "account" is part of this answer: the token file was written by hand. After a sign-in
  // through the callback the account's name follows, as the LoginCallback tests expect.
  EXPECT_EQ("{\"success\":true,\"login\":true}", u.Act("act=check_login").body);
  // The refresh ran as the user: its record belongs to the user.
  struct stat st;
  // The CGI starts as root. A file left with root as its owner could not be renewed by the user's
  // daemon, so the owner is checked and not just the existence.
  ASSERT_EQ(0, stat((u.Conf() + "/access_token.json").c_str(), &st));
  EXPECT_EQ(u.uid, st.st_uid);
}

// ---------------------------------------------------------------------------
// Login callback against the emulator

TEST(LoginCallback, OnlyASignInThePageStartedCompletesOnce) {
  TestUser u;
  REQUIRE_USER(u);
  // Each sign-in gets a state of its own, which names no session.
  std::string state = BeginLogin(u.sid);
  // The second begin_login replaces the state taken just before, which is why the count below is 1
  // and a third state is fetched for the sign-in itself.
  EXPECT_NE(state, BeginLogin(u.sid));
  EXPECT_EQ(1, StateCount(u.name));  // the newer replaced the older
  state = BeginLogin(u.sid);
  // The state must not be derivable from the session id.
  EXPECT_NE(Md5(u.sid), state);
  std::string back = ConsentRedirect(state);
  // find has to return 0: the service's answer has to start with the configured address, and the
  // code is appended with "&" because that address already has a query.
  ASSERT_EQ(0u, back.find(std::string(kRedirect) + "&code=")) << back;
  CgiRequest r;
  r.query = back.substr(back.find('?') + 1);
  CgiAnswer a = RunCgi(r);
  EXPECT_EQ(kDonePage, a.body);
  EXPECT_NE(std::string::npos, a.header.find("Content-Type: text/html"));
  EXPECT_EQ(0, a.status);
  bool login = false;
  ASSERT_EQ(0, Check_Login(u.name.c_str(), &login));
  EXPECT_TRUE(login);
  struct stat st;
  ASSERT_EQ(0, stat((u.Conf() + "/auth.json").c_str(), &st));
  EXPECT_EQ(u.uid, st.st_uid);
  bool enabled = false;
  ASSERT_EQ(0, Check_User(u.name.c_str(), &enabled));
  // The callback puts the user on the list of enabled users, but starts no daemon. That happens
  // when the first settings are saved.
  EXPECT_TRUE(enabled);
  EXPECT_FALSE(Is_Daemon_Enabled(u.name.c_str()));  // not started here
  // A state is good for one callback. Its file is gone after the success, which the "state used"
  // case below relies on.
  EXPECT_EQ(0, StateCount(u.name));
  // The page names the account.
  EXPECT_EQ("{\"success\":true,\"login\":true,\"account\":\"test-user\"}",
            u.Act("act=check_login").body);

  // Refused, with nothing written and nothing asked of the service (the
  // code each carries stays usable): the same state again, the session's
  // digest as the state (the old form), another user's state from another
  // address, an expired state, a state of a session that ended, none.
  TestUser v;
  REQUIRE_USER(v);
  const std::string vState = BeginLogin(v.sid);
  // Makes the emulator accept this code once it is asked. The refused cases all send it, and the
  // sign-in at the end succeeds with it, so none of them can have spent it at the service.
  ASSERT_EQ(200, g_pEmu->Control("/_emu/code?code=spare-code-1"));
  const std::string expired = BeginLogin(u.sid);
  const std::string statePath = g_strRoot + "/app/var/login/" + expired;
  // Overwrites the state just issued with the same user and session digest but an expiry one
  // second ago. Setting the mode below keeps the expiry as the only thing that distinguishes it
  // from a valid one.
  WriteFile(statePath, u.name + " " + Md5(u.sid) + " " +
                           std::to_string(time(nullptr) - 1) + "\n");
  chmod(statePath.c_str(), 0600);
  TestUser w;
  REQUIRE_USER(w);
  const std::string wState = BeginLogin(w.sid);
  // Ends w's session by cutting its line out of the records. The count runs from the id up to and
  // including the newline, so the other lines stay whole. The lambda has finished reading before
  // WriteFile is entered, so the file is not emptied under it.
  WriteFile(Login_Records_Path(), [&] {
    std::string text = ReadFile(Login_Records_Path());
    size_t at = text.find(w.sid);
    return at == std::string::npos ? text
                                   : text.erase(at, text.find('\n', at) + 1 - at);
  }());
  struct Case {
    std::string name;
    std::string query;
    std::string addr;
  } cases[] = {
      {"state used", "act=login&code=spare-code-1&state=" + state, "127.0.0.1"},
      {"session digest", "act=login&code=spare-code-1&state=id%3D" + Md5(v.sid),
       "127.0.0.1"},
      {"digest as id", "act=login&code=spare-code-1&id=" + Md5(v.sid), "127.0.0.1"},
      {"bare digest", "act=login&code=spare-code-1&state=" + Md5(v.sid),
       "127.0.0.1"},
      {"no state", "act=login&code=spare-code-1", "127.0.0.1"},
      {"state with a path", "act=login&code=spare-code-1&state=..%2F..%2Fetc",
       "127.0.0.1"},
      {"expired", "act=login&code=spare-code-1&state=" + expired, "127.0.0.1"},
      {"session ended", "act=login&code=spare-code-1&state=" + wState, "127.0.0.1"},
      {"other address", "act=login&code=spare-code-1&state=" + vState, "10.9.9.9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    r.query = c.query;
    r.addr = c.addr;
    // The answer is the same page for each reason, so the browser learns only that the sign-in
    // failed.
    EXPECT_EQ(FailPage(""), RunCgi(r).body);
  }
  EXPECT_FALSE(Exists(v.Conf()));
  EXPECT_FALSE(Exists(w.Conf()));
  ASSERT_EQ(0, Check_User(v.name.c_str(), &enabled));
  EXPECT_FALSE(enabled);
  // The other address took v's state all the same: a new sign-in is needed.
  EXPECT_EQ(0, StateCount(v.name));
  // The last case left the foreign address in the request, which would make this sign-in fail as
  // well.
  r.addr = "127.0.0.1";
  r.query = "act=login&code=spare-code-1&state=" + BeginLogin(v.sid);
  EXPECT_EQ(kDonePage, RunCgi(r).body);
  ASSERT_EQ(0, Check_Login(v.name.c_str(), &login));
  EXPECT_TRUE(login);
  // A denied consent only closes the pop-up.
  std::string denied = ConsentRedirect(BeginLogin(v.sid), "deny");
  // A denied consent comes back without a code to exchange, and is answered like a callback with
  // no code at all.
  r.query = denied.substr(denied.find('?') + 1);
  EXPECT_EQ(kClosePage, RunCgi(r).body);
}

// The user's tables belong to one drive account; a sign-in to another is
// kept aside, nothing of it reaches the daemon, until the user chose.
TEST(LoginCallback, AnotherAccountWaitsForTheUsersChoice) {
  TestUser u;
  REQUIRE_USER(u);
  // A complete sign-in without the consent page: the code has to be registered with the emulator
  // beforehand, and a new state is fetched for each call since a state works once.
  auto signIn = [&](const std::string& code) {
    CgiRequest r;
    r.query = "act=login&code=" + code + "&state=" + BeginLogin(u.sid);
    return RunCgi(r).body;
  };
  ASSERT_EQ(200, g_pEmu->Control("/_emu/code?code=acct-first"));
  ASSERT_EQ(kDonePage, signIn("acct-first"));
  // Kept to tell the two accounts apart later: unchanged contents mean the first account is still
  // in force, changed contents mean the other one took its place.
  const std::string firstAuth = ReadFile(u.Conf() + "/auth.json");
  // The tables, as the daemon records them, belong to the first account.
  {
    // Builds the table file as root in this process, where normally the user's daemon would make
    // it. The account id stored in it is what a later sign-in is compared with.
    const std::string db = u.Conf() + "/test.db";
    ASSERT_EQ(0, InitFilesTables(db.c_str()));
    EXPECT_EQ(0, SetParameter(kParamAccountId, "uid:1000001"));
    DeinitFilesTables();
    // The file was created by root, but the CGI opens it after becoming the user. The "-wal" and
    // "-shm" companions are handed over too if they are there; when they are not, chown fails and
    // the result is ignored. A group of -1 leaves the group as it is.
    for (const char* tail : {"", "-wal", "-shm"}) {
      (void)chown((db + tail).c_str(), u.uid, static_cast<gid_t>(-1));
    }
  }
  const std::string kAsk =
      "{\"success\":true,\"login\":true,\"account\":\"test-user\",\"pending\":{"
      "\"account\":"
      "\"other\",\"old_account\":\"test-user\"}}";
  // "old" has to come first. It drops the waiting sign-in and keeps the first account, so the
  // second round meets the same question again. After "new" the other account is the user's own
  // and there would be nothing left to ask.
  for (const char* choice : {"old", "new"}) {
    SCOPED_TRACE(choice);
    // A code of its own for each round, because a code that was exchanged once is used up.
    const std::string code = std::string("acct-other-") + choice;
    ASSERT_EQ(200, g_pEmu->Control("/_emu/code?code=" + code + "&account=other"));
    EXPECT_EQ(kDonePage, signIn(code));
    // The sign-in reported success to the browser, but the token file is still the first
    // account's. The other one waits in pending_login.json until login_choice removes that file
    // either way.
    EXPECT_EQ(firstAuth, ReadFile(u.Conf() + "/auth.json"));
    EXPECT_EQ(kAsk, u.Act("act=check_login").body);
    EXPECT_EQ("{ \"success\": true }\n",
              u.Act(std::string("act=login_choice&use=") + choice).body);
    EXPECT_FALSE(Exists(u.Conf() + "/pending_login.json"));
  }
  // "new" took the other account's sign-in.
  EXPECT_NE(firstAuth, ReadFile(u.Conf() + "/auth.json"));
  EXPECT_EQ("{\"success\":true,\"login\":true,\"account\":\"other\"}",
            u.Act("act=check_login").body);
  // Nothing waiting: an answer is refused.
  EXPECT_EQ(
      "{\"success\":false,\"error_code\":5401,\"error_msg\":\"Invalid argument "
      "(-22).\"}",
      u.Act("act=login_choice&use=new").body);
}

// ---------------------------------------------------------------------------
// Folder picker

json_object* ListDir(const TestUser& u, const std::string& path) {
  // The id parameter is required: a request without it is refused, as the "list_dir no id" case of
  // BadInput shows. The caller owns the returned object and gets null when the answer was no JSON,
  // which is recorded as a failure here.
  CgiAnswer a = u.Act("act=list_dir&id=1&path=" + UrlEncode(path));
  json_object* j = Parse(a.body);
  EXPECT_NE(nullptr, j) << a.body;
  return j;
}

std::string Text(json_object* j) {
  // Prints without blanks and without escaping slashes, so that paths can be compared as "//Music"
  // and not as "\\/\\/Music". The printed text belongs to the object; the returned string is a
  // copy that outlives it.
  return json_object_to_json_string_ext(
      j, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

void MakeDriveFolders(const std::vector<std::string>& paths) {
  // Each test starts from an empty drive.
  ASSERT_TRUE(RemoveContents(g_pEmu->DiskPath("")));
  for (const auto& p : paths) {
    // "-p" makes the parents too, so "/Photos/2015/a" alone yields three folders.
    ASSERT_EQ(0, RunProgram({"mkdir", "-p", g_pEmu->DiskPath(p)}));
  }
}

TEST(ListDir, TreeNodesFromBothSidesWithExcludedFolders) {
  TestUser u;
  REQUIRE_USER(u);
  u.LogIn();
  MakeDriveFolders({"/Photos/2015/a", "/Photos/2016", "/Music"});
  // A plain file at the top of the drive. None of the expected answers contains it, because the
  // picker offers folders only.
  WriteFile(g_pEmu->DiskPath("/file.txt"), "x");

  // Without settings: the drive's folders only, all checked.
  u.MakeDir(u.home + "/cirrad");
  // A folder that exists locally while no settings are stored. The next answer must not show it,
  // as without settings there is no synchronised folder to read from.
  u.MakeDir(u.home + "/cirrad/OnlyLocal");
  json_object* j = ListDir(u, "/");
  EXPECT_EQ(
      "{\"success\":true,\"children\":["
      "{\"text\":\"Music\",\"path\":\"//Music\",\"id\":\"//"
      "Music\",\"checked\":true},"
      "{\"text\":\"Photos\",\"path\":\"//Photos\",\"id\":\"//"
      "Photos\",\"checked\":true}]}",
      Text(j));
  json_object_put(j);

  // No exclusions: the top is the root alone.
  u.WriteSettings({});
  // An empty path asks for the root node itself, "/" for the folders inside it. Paths in the
  // answers start with two slashes, which is the picker's form and also the one filter_path takes.
  j = ListDir(u, "");
  EXPECT_EQ(
      "{\"success\":true,\"children\":[{\"text\":\"Cirrad\",\"id\":\"/"
      "\",\"path\":\"/\","
      "\"checked\":true}]}",
      Text(j));
  json_object_put(j);

  // A folder on both sides is listed once; local-only folders too.
  u.MakeDir(u.home + "/sync/Music");
  u.MakeDir(u.home + "/sync/Local");
  WriteFile(u.home + "/sync/notes.txt", "x");
  // Music exists on both sides and must appear once. Local is only on the NAS, Photos only on the
  // drive, and notes.txt is left out as a file. The result is in alphabetical order whichever side
  // an entry came from.
  j = ListDir(u, "/");
  EXPECT_EQ(
      "{\"success\":true,\"children\":["
      "{\"text\":\"Local\",\"path\":\"//Local\",\"id\":\"//"
      "Local\",\"checked\":true},"
      "{\"text\":\"Music\",\"path\":\"//Music\",\"id\":\"//"
      "Music\",\"checked\":true},"
      "{\"text\":\"Photos\",\"path\":\"//Photos\",\"id\":\"//"
      "Photos\",\"checked\":true}]}",
      Text(j));
  json_object_put(j);

  // //Photos/2015 excluded: the top shows the way to it at once.
  u.WriteSettings({"//Photos/2015"});
  // With an exclusion below the root, the answer opens the branches that lead to it: "/" and
  // "//Photos" carry their children and the mark "x-tree-checked-down", while Music and Local come
  // without any. 2015 is unchecked and its neighbour 2016 stays checked.
  j = ListDir(u, "");
  EXPECT_EQ(
      "{\"success\":true,\"children\":[{\"text\":\"Cirrad\",\"id\":\"/"
      "\",\"path\":\"/\","
      "\"checked\":true,\"cls\":\"x-tree-checked-down\",\"children\":["
      "{\"text\":\"Local\",\"path\":\"//Local\",\"id\":\"//"
      "Local\",\"checked\":true},"
      "{\"text\":\"Music\",\"path\":\"//Music\",\"id\":\"//"
      "Music\",\"checked\":true},"
      "{\"text\":\"Photos\",\"path\":\"//Photos\",\"id\":\"//"
      "Photos\",\"checked\":true,"
      "\"cls\":\"x-tree-checked-down\",\"children\":["
      "{\"text\":\"2015\",\"path\":\"//Photos/2015\",\"id\":\"//Photos/"
      "2015\",\"checked\":false},"
      "{\"text\":\"2016\",\"path\":\"//Photos/2016\",\"id\":\"//Photos/"
      "2016\",\"checked\":true}]}]}]}",
      Text(j));
  json_object_put(j);

  // //Photos excluded (written by hand in the index form): everything in it
  // is unchecked.
  u.WriteSettings({"/Photos"});
  // The stored form "/Photos" has to match the asked form "//Photos", and the exclusion of a
  // parent has to reach both children although neither is listed itself.
  j = ListDir(u, "//Photos");
  EXPECT_EQ(
      "{\"success\":true,\"children\":["
      "{\"text\":\"2015\",\"path\":\"//Photos/2015\",\"id\":\"//Photos/"
      "2015\",\"checked\":false},"
      "{\"text\":\"2016\",\"path\":\"//Photos/2016\",\"id\":\"//Photos/"
      "2016\",\"checked\":false}]}",
      Text(j));
  json_object_put(j);
}

TEST(BadInput, FailureObjectsAndNothingWritten) {
  TestUser u;
  REQUIRE_USER(u);
  u.LogIn();
  // The two texts tell where a request was stopped. A malformed request gets this one (5006) even
  // when it asks for set_conf, since it is refused before the action is known. The 5401 form below
  // comes from set_conf after it looked at "conf".
  const std::string kGet22 =
      "{\"success\":false,\"error_code\":5006,\"error_msg\":\"Invalid argument "
      "(-22).\"}";
  const std::string kSet22 =
      "{\"success\":false,\"error_code\":5401,\"error_msg\":\"Invalid argument "
      "(-22).\"}";
  // Complete settings that would be accepted. The bad cases change one place in them, so a refusal
  // can only come from that place.
  std::string goodConf =
      "{\"local_root\":\"" + u.home +
      "/sync\",\"size_limit\":0,\"upload_limit\":0,"
      "\"download_limit\":0,\"upload\":true,\"download\":true,\"delete_remote\":"
      "false,"
      "\"delete_local\":false,\"filter_extname\":[],\"filter_path\":[]}";
  // Replaces the first occurrence of from in a fresh copy of goodConf. A text that does not occur
  // is reported by the EXPECT, and std::string::replace then throws for the position npos.
  auto conf = [&](const std::string& from, const std::string& to) {
    std::string c = goodConf;
    size_t pos = c.find(from);
    EXPECT_NE(std::string::npos, pos) << from;
    return c.replace(pos, from.size(), to);
  };
  // One byte over the limit by itself, so the query is too long whatever precedes it.
  std::string big(kCgiMaxQuery + 1, 'a');
  struct Case {
    std::string name;
    CgiRequest req;
    std::string body;
  };
  auto get = [&](const std::string& q) {
    CgiRequest r;
    r.query = q;
    return r;
  };
  auto post = [&](const std::string& b) {
    CgiRequest r;
    // Session and action are in the query string and "conf" in the body; the CGI merges both
    // sources. The method is given because the "conf missing" case has an empty body.
    r.query = "sid=" + u.sid + "&act=set_conf";
    r.body = b;
    r.method = "POST";
    return r;
  };
  // A folder the user may make that no share holds.
  const std::string open = g_strRoot + "/open";
  (void)mkdir(open.c_str(), 0755);
  // Open to all users, so making a folder here as the user would succeed. The refusal then has to
  // come from the missing share and not from the file permissions.
  chmod(open.c_str(), 01777);
  const std::string outside = open + "/" + u.name;
  const std::string kNoShare =
      "{\"success\":false,\"error_code\":5028,\"error_msg\":\"Authentication file "
      "is not "
      "found. User is not login!\"}";
  // The case without delete_local passes Is_Conf_Well_Formed, where that key may be absent, and is
  // stopped by the trial SetJson in Cgi_SetConf with -22. The root outside every share passes even
  // that and stops at Get_Share_Name_From_Path. Both happen before MkdirParents, so no folder may
  // be left behind.
  std::vector<Case> cases = {
      {"bad escape", get("sid=" + u.sid + "&act=check_enable&x=%zz"), kGet22},
      {"cut escape", get("sid=" + u.sid + "&act=check_enable&x=%4"), kGet22},
      {"NUL escape", get("sid=" + u.sid + "%00&act=check_enable"), kGet22},
      {"oversized query", get("sid=" + u.sid + "&act=check_enable&x=" + big),
       kGet22},
      {"list_dir ..", get("sid=" + u.sid + "&act=list_dir&id=1&path=%2F..%2Fx"),
       kGet22},
      {"list_dir .", get("sid=" + u.sid + "&act=list_dir&id=1&path=%2F.%2Fx"),
       kGet22},
      {"list_dir control", get("sid=" + u.sid + "&act=list_dir&id=1&path=%2Fa%0Ab"),
       kGet22},
      {"list_dir relative", get("sid=" + u.sid + "&act=list_dir&id=1&path=a"),
       kGet22},
      {"list_dir no id", get("sid=" + u.sid + "&act=list_dir&path="), kGet22},
      {"conf missing", post(""), kSet22},
      {"conf not JSON", post("conf=" + UrlEncode("{\"local_root\": ")), kSet22},
      {"conf a list", post("conf=" + UrlEncode("[1,2]")), kSet22},
      {"conf string bool",
       post("conf=" + UrlEncode(conf("\"upload\":true", "\"upload\":\"no\""))),
       kSet22},
      {"conf negative cap",
       post("conf=" + UrlEncode(conf("\"upload_limit\":0", "\"upload_limit\":-1"))),
       kSet22},
      {"conf relative root",
       post("conf=" + UrlEncode(conf(u.home + "/sync", "sync"))), kSet22},
      {"conf root with ..",
       post("conf=" + UrlEncode(conf(u.home + "/sync", u.home + "/../x"))), kSet22},
      {"conf path filter not list",
       post("conf=" +
            UrlEncode(conf("\"filter_path\":[]", "\"filter_path\":\"//a\""))),
       kSet22},
      {"conf path filter ..",
       post("conf=" +
            UrlEncode(conf("\"filter_path\":[]", "\"filter_path\":[\"//a/..\"]"))),
       kSet22},
      {"conf name filter number",
       post("conf=" +
            UrlEncode(conf("\"filter_extname\":[]", "\"filter_extname\":[5]"))),
       kSet22},
      // Refused settings make no folder.
      {"conf without delete_local",
       post("conf=" + UrlEncode(conf(",\"delete_local\":false", ""))), kSet22},
      {"conf root outside every share",
       post("conf=" + UrlEncode(conf(u.home + "/sync", outside + "/sync"))),
       kNoShare},
  };
  CgiRequest longBody = post("conf=x");
  // Declares 1048577 bytes while six are sent: the declared length alone has to be enough for the
  // refusal, before a body is read.
  longBody.contentLength = std::to_string(kCgiMaxBody + 1);
  cases.push_back({"oversized body", longBody, kGet22});
  CgiRequest shortBody = post("conf=x");
  // The input ends after six of the 100 announced bytes. A partial body must not be taken as a
  // complete one.
  shortBody.contentLength = "100";
  cases.push_back({"body shorter than its length", shortBody, kGet22});
  CgiRequest badLength = post("conf=x");
  badLength.contentLength = "-1";
  cases.push_back({"negative length", badLength, kGet22});
  CgiRequest otherType = post("conf=x");
  otherType.contentType = "multipart/form-data; boundary=x";
  cases.push_back({"other content type", otherType, kGet22});
  // The length 8 is needed, as a string built from the literal alone would end at the NUL and send
  // "conf=a". This is a raw zero byte in the body, where the "NUL escape" case above sends "%00".
  CgiRequest nulBody = post(std::string("conf=a\0b", 8));
  cases.push_back({"NUL in body", nulBody, kGet22});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CgiAnswer a = RunCgi(c.req);
    EXPECT_EQ(c.body, a.body);
    EXPECT_NE(std::string::npos, a.header.find("Content-Type: application/json"));
  }
  // Checked once after all cases: no settings stored, neither the synchronised folder nor the one
  // outside the shares made, and the user not enabled.
  EXPECT_FALSE(Exists(u.Conf() + "/cirrad_setting.json"));
  EXPECT_FALSE(Exists(u.home + "/sync"));
  EXPECT_FALSE(Exists(u.home + "/x"));
  EXPECT_FALSE(Exists(outside));
  EXPECT_FALSE(Exists(ListPath()) &&
               ReadFile(ListPath()).find(u.name) != std::string::npos);
}

TEST(SafeForms, SettingsCannotReachAnotherUsersData) {
  TestUser a;
  TestUser b;
  REQUIRE_USER(a);
  REQUIRE_USER(b);
  a.LogIn();
  // a's settings naming a folder in b's private home: made as a, so refused.
  std::string conf =
      "{\"local_root\":\"" + b.home +
      "/stolen\",\"size_limit\":0,\"upload_limit\":0,"
      "\"download_limit\":0,\"upload\":true,\"download\":true,\"delete_remote\":"
      "false,"
      "\"delete_local\":false,\"filter_extname\":[],\"filter_path\":[]}";
  CgiRequest r;
  r.query = "sid=" + a.sid + "&act=set_conf";
  // The body also names b in a "user" parameter. Had it any effect, the folder could be made with
  // b's rights.
  r.body = "conf=" + UrlEncode(conf) + "&user=" + b.name;
  // The path is well formed and lies inside the Home share, so Cgi_SetConf gets as far as making
  // the folder. It does so as user a, who may not enter b's home with mode 0700, and MkdirParents
  // fails: 5025. It returns before SaveConf, so no settings of a's are written either.
  EXPECT_EQ("{ \"success\": false, \"error_code\": 5025 }\n", RunCgi(r).body);
  EXPECT_FALSE(Exists(b.home + "/stolen"));
  EXPECT_FALSE(Exists(a.Conf() + "/cirrad_setting.json"));
  // A "user" parameter changes nothing: the session decides.
  EXPECT_EQ("{\"success\":true,\"login\":true}",
            a.Act("act=check_login&user=" + b.name).body);
}

// ---------------------------------------------------------------------------
// The user's round with the real daemon: first settings start it, a cap
// alone restarts nothing, a changed exclusion restarts it and the excluded
// folder is left alone on both sides; status, disable, enable, logout.

std::string DaemonPid(const TestUser& u) {
  // An empty text means no running daemon. Comparing two results tells whether the same process
  // still runs, which is how the restart checks below work.
  int pid = 0;
  return Is_Daemon_Enabled(u.name.c_str(), &pid) ? std::to_string(pid) : "";
}

TEST(Round, SettingsStartTheDaemonAndAnUncheckedFolderIsNotSynchronised) {
  TestUser u;
  REQUIRE_USER(u);
  u.LogIn();
  std::string sync = u.home + "/sync";
  // Drive and local content before the first start.
  MakeDriveFolders({"/keep", "/skip"});
  WriteFile(g_pEmu->DiskPath("/keep/down.txt"), "down");
  WriteFile(g_pEmu->DiskPath("/skip/down.txt"), "not me");
  // filter is inserted as it stands between the brackets, so the caller writes JSON strings with
  // their quotes, separated by commas: "\"//skip\",\"//other\"". cap becomes upload_limit.
  auto conf = [&](const std::string& filter, int cap) {
    return "{\"local_root\":\"" + sync +
           "\",\"size_limit\":0,\"upload_limit\":" + std::to_string(cap) +
           ",\"download_limit\":0,\"upload\":true,\"download\":true,"
           "\"delete_remote\":false,\"delete_local\":false,\"filter_extname\":[],"
           "\"user_def_extname\":[\"*.bak\"],\"filter_path\":[" +
           filter + "]}";
  };
  auto setConf = [&](const std::string& c) {
    CgiRequest r;
    r.query = "sid=" + u.sid + "&act=set_conf";
    r.body = "conf=" + UrlEncode(c);
    return RunCgi(r);
  };
  CgiAnswer a = setConf(conf("\"//skip\"", 0));
  // No settings file exists yet, so Cgi_SetConf treats this as the first setup: it registers the
  // share, saves, adds the user to the list and starts the daemon. LogIn had done none of these.
  ASSERT_EQ("{ \"success\": true }\n", a.body);
  EXPECT_EQ(0, a.status);
  // Asked at once, as the page does: the daemon just started counts.
  EXPECT_EQ("{\"success\":true,\"enable\":true}", u.Act("act=check_enable").body);
  ASSERT_TRUE(WaitUntil([&] { return !DaemonPid(u).empty(); }, 60s, 100ms));
  std::string pid = DaemonPid(u);
  EXPECT_EQ("{\"success\":true,\"settle\":true}\n", u.Act("act=check_set").body);
  json_object* j = Parse(u.Act("act=get_conf").body);
  ASSERT_NE(nullptr, j);
  // Read back through get_conf in the picker's form with two slashes, just as it was sent.
  EXPECT_NE(std::string::npos, Text(j).find("\"filter_path\":[\"//skip\"]"));
  EXPECT_NE(std::string::npos, Text(j).find("\"user_def_extname\":[\"*.bak\"]"));
  json_object_put(j);
  // The folder was made as the user.
  struct stat st;
  ASSERT_EQ(0, stat(sync.c_str(), &st));
  EXPECT_EQ(u.uid, st.st_uid);

  // Local files: one in a synchronised folder, one in the excluded one.
  u.MakeDir(sync + "/keep");
  u.MakeDir(sync + "/skip");
  WriteFile(sync + "/keep/up.txt", "up");
  WriteFile(sync + "/skip/up.txt", "not me either");
  // Waits for both directions in the folder that is not excluded. Only after that do the two
  // checks on the excluded folder mean something: the daemon has then been at work both ways and
  // still left /skip alone.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return ReadFile(sync + "/keep/down.txt") == "down" &&
               ReadFile(g_pEmu->DiskPath("/keep/up.txt")) == "up";
      },
      60s, 100ms))
      << ReadFile(u.Conf() + "/cir_log.txt");
  EXPECT_FALSE(Exists(sync + "/skip/down.txt"));
  EXPECT_FALSE(Exists(g_pEmu->DiskPath("/skip/up.txt")));

  // The status board of the running daemon.
  j = Parse(u.Act("act=status").body);
  ASSERT_NE(nullptr, j);
  json_object* v = nullptr;
  // The member v points into j and is not released separately.
  EXPECT_TRUE(json_object_object_get_ex(j, "status", &v) &&
              json_object_is_type(v, json_type_string));
  json_object_put(j);

  // A cap alone: saved, no restart.
  ASSERT_EQ("{ \"success\": true }\n", setConf(conf("\"//skip\"", 100)).body);
  // Only upload_limit changed, from 0 to 100. Needs_Restart does not look at the caps, so
  // Cgi_SetConf saves and leaves the daemon alone. The file is read directly below to show that
  // the new value was stored nonetheless.
  EXPECT_EQ(pid, DaemonPid(u));
  j = json_object_from_file((u.Conf() + "/cirrad_setting.json").c_str());
  ASSERT_NE(nullptr, j);
  EXPECT_TRUE(json_object_object_get_ex(j, "upload_limit", &v));
  EXPECT_EQ(100, json_object_get_int(v));
  json_object_put(j);
  // Another exclusion: restarted.
  ASSERT_EQ("{ \"success\": true }\n",
            setConf(conf("\"//skip\",\"//other\"", 100)).body);
  ASSERT_TRUE(WaitUntil([&] { return !DaemonPid(u).empty(); }, 60s, 100ms));
  // The list grew from "//skip" to "//other" and "//skip". listExPath is one of the members
  // Needs_Restart compares, and the user is enabled with a daemon running, so the daemon is
  // stopped and a new process takes its place.
  EXPECT_NE(pid, DaemonPid(u));

  // Disable stops it; enable starts it again.
  EXPECT_EQ("{ \"success\": true }\n", u.Act("act=disable").body);
  // No waiting here: by the time disable answers, the daemon has to be gone already.
  EXPECT_EQ("", DaemonPid(u));
  EXPECT_EQ(
      "{\"success\":false,\"error_code\":3201,\"error_msg\":\"Deamon isn't running, "
      "please enable cirrad.\"}",
      u.Act("act=status").body);
  EXPECT_EQ("{\"success\":true,\"enable\":false}", u.Act("act=check_enable").body);
  EXPECT_EQ("{ \"success\": true }\n", u.Act("act=enable").body);
  EXPECT_TRUE(WaitUntil([&] { return !DaemonPid(u).empty(); }, 60s, 100ms));

  // Logout stops it and removes the user's app data, not the files.
  EXPECT_EQ("{ \"success\": true }\n", u.Act("act=logout").body);
  EXPECT_TRUE(WaitUntil([&] { return DaemonPid(u).empty(); }, 60s, 100ms));
  EXPECT_FALSE(Exists(u.Conf()));
  EXPECT_EQ("up", ReadFile(sync + "/keep/up.txt"));
  EXPECT_EQ("{\"success\":true,\"enable\":false}", u.Act("act=check_enable").body);
}

// The daemon of a folder that went missing waits for it; saving another
// folder has to bring the daemon to that folder.
TEST(Round, ANewFolderWhileTheOldOneIsMissingIsSynchronised) {
  TestUser u;
  REQUIRE_USER(u);
  u.LogIn();
  // The user's name is part of it because the drive is shared with the other tests and may still
  // hold their files.
  const std::string name = "/" + u.name + "-moved.txt";
  WriteFile(g_pEmu->DiskPath(name), "moved");
  auto setConf = [&](const std::string& root) {
    std::string c =
        "{\"local_root\":\"" + root +
        "\",\"size_limit\":0,\"upload_limit\":0,"
        "\"download_limit\":0,\"upload\":true,\"download\":true,"
        "\"delete_remote\":false,\"delete_local\":false,\"filter_extname\":[],"
        "\"filter_path\":[]}";
    return u.Act("act=set_conf&conf=" + UrlEncode(c)).body;
  };
  const std::string first = u.home + "/first";
  const std::string second = u.home + "/second";
  ASSERT_EQ("{ \"success\": true }\n", setConf(first));
  ASSERT_TRUE(
      WaitUntil([&] { return ReadFile(first + name) == "moved"; }, 60s, 100ms))
      << ReadFile(u.Conf() + "/cir_log.txt");
  // With the folder gone, the old settings no longer load whole. Cgi_SetConf must not take that
  // for a first setup, which it accepts only for the results -2 and -1. It counts them as changed
  // instead and restarts the daemon of the enabled user.
  ASSERT_EQ(0, RemoveTree(first));
  ASSERT_EQ("{ \"success\": true }\n", setConf(second));
  EXPECT_TRUE(
      WaitUntil([&] { return ReadFile(second + name) == "moved"; }, 60s, 100ms))
      << ReadFile(u.Conf() + "/cir_log.txt");
  // The old folder must not come back: neither the save nor the restarted daemon may make it
  // again.
  EXPECT_FALSE(Exists(first));
  (void)Stop_Daemon(u.name.c_str(), 10000);
  // Leaves the shared drive without this test's file.
  unlink(g_pEmu->DiskPath(name).c_str());
}

// ---------------------------------------------------------------------------
// Behind lighttpd

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick an unused one, and getsockname tells which. The socket is closed
  // again before the return so that lighttpd can bind the port. A failure gives -1, which the
  // caller's check for a positive port catches.
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  close(fd);
  return ntohs(addr.sin_port);
}

// Returns the HTTP status, or -1 when the transfer itself failed, for instance while the server is
// not up yet. Body and header lines are appended to the two strings, so a caller that uses them
// again has to clear them first.
long Http(const std::string& url, const std::string& post, std::string* pBody,
          std::string* pHeader) {
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, pBody);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, pHeader);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  // Setting the fields turns the request into a POST. libcurl keeps only the pointer, which is
  // fine here because post lives until the transfer is done.
  if (!post.empty()) curl_easy_setopt(c, CURLOPT_POSTFIELDS, post.c_str());
  long code = -1;
  if (curl_easy_perform(c) == CURLE_OK)
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(c);
  return code;
}

// A stand-in for the user's daemon: as the user, in its configuration
// folder, listens on the socket NAME there and hands every connection to
// ANSWER until it is stopped; with bPidFile it writes the pid file too, so
// that it counts as the user's running daemon. The pid, or -1.
pid_t ServeAsUser(const TestUser& u, const char* name, bool bPidFile,
                  const std::function<void(int)>& answer) {
  u.MakeConf();
  // The child reports through this pipe once it listens. Without it the test could send its first
  // request before the socket exists.
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    // The group is changed first: once the process has given up root with setuid, it may no longer
    // change its group.
    if (setgid(u.gid) != 0 || setuid(u.uid) != 0 || chdir(u.Conf().c_str()) != 0)
      _exit(1);
    // A process that changed its user is not dumpable, which closes its
    // /proc entries (where the daemon check looks) to the user; an exec'd
    // daemon is dumpable again.
    (void)prctl(PR_SET_DUMPABLE, 1);
    int s = ListenBoardSocket(u.Conf() + "/" + name);
    if (s < 0) _exit(2);
    // Written before the ready byte, so that the daemon check already finds the pid when
    // ServeAsUser returns to the test.
    if (bPidFile) WriteFile(u.Conf() + "/pid", std::to_string(getpid()) + "\n");
    (void)!write(ready[1], "r", 1);
    // The child stays in this loop until it is killed and never returns from the function. The
    // references that answer captured in the caller therefore remain valid in the child's copy of
    // the stack, even after the caller in the parent has gone on.
    for (;;) {
      int c = accept(s, nullptr, nullptr);
      if (c < 0) continue;
      answer(c);
      close(c);
    }
  }
  // The parent gives up its own writing end before it reads. Otherwise a child that exits early
  // would leave the pipe open and the read would wait forever. As it is, the read ends with 0
  // bytes, ch stays 0 and the result is -1. A failed fork takes the same way out.
  close(ready[1]);
  char ch = 0;
  (void)!read(ready[0], &ch, 1);
  close(ready[0]);
  return ch == 'r' ? pid : -1;
}

// Serves BOARD on the user's status socket.
pid_t ServeBoard(const TestUser& u, const std::string& board) {
  // The board is sent as soon as someone connects, without reading a request. No pid file is
  // written, so this child serves the socket but is not taken for the user's running daemon.
  return ServeAsUser(u, "local_socket", false, [&board](int c) {
    (void)!write(c, board.data(), board.size());
  });
}

TEST(WebServer, PageAndBackEndThroughLighttpd) {
  TestUser u;
  REQUIRE_USER(u);
  int port = FreePort();
  ASSERT_GT(port, 0);
  std::string state = g_strRoot + "/web-" + std::to_string(port);
  // Stopped on every way out of the test, a failed check included.
  RunningProgram web(StartProgram(
      "/bin/bash",
      {g_strSource + "/scripts/run-web.sh", "--port", std::to_string(port),
       "--app-root", g_strRoot + "/app", "--state-dir", state},
      EnvironmentWith(std::vector<std::string>{}), state + ".log"));
  ASSERT_GT(web.pid, 0);
  const pid_t pid = web.pid;
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::string body, header;
  ASSERT_TRUE(WaitUntil(
      [&] {
        // Cleared in each try, because Http appends and an earlier attempt may have left an error
        // page. After the wait both strings hold the successful answer only.
        body.clear();
        header.clear();
        return Http(base + "/", "", &body, &header) == 200;
      },
      60s, 100ms));
  EXPECT_EQ("<!doctype html><title>cirrad</title>\n", body);
  EXPECT_NE(std::string::npos,
            header.find("Content-Security-Policy: default-src 'self'"));
  // The number in the pid file is that of the process started here, so the script has turned into
  // lighttpd and not started it as a child. Stopping web.pid therefore stops the server itself.
  EXPECT_EQ(pid, atoi(ReadFile(state + "/lighttpd.pid").c_str()));

  body.clear();
  header.clear();
  EXPECT_EQ(200, Http(base + "/cgi-bin/cirrad.cgi?act=check_enable&sid=" + u.sid, "",
                      &body, &header));
  EXPECT_EQ("{\"success\":true,\"enable\":false}", body);
  EXPECT_NE(std::string::npos, header.find("Content-Type: application/json"));
  body.clear();
  EXPECT_EQ(200, Http(base + "/cgi-bin/cirrad.cgi", "act=check_set&sid=" + u.sid,
                      &body, &header));
  EXPECT_EQ("{\"success\":true,\"settle\":false}\n", body);
  body.clear();
  EXPECT_EQ(200,
            Http(base + "/cgi-bin/cirrad.cgi?act=check_enable", "", &body, &header));
  EXPECT_EQ("{ \"success\": false, \"error_code\": 5000 }\n", body);
  body.clear();
  EXPECT_EQ(200,
            Http(base + "/cgi-bin/cirrad.cgi?act=login&code=", "", &body, &header));
  EXPECT_EQ(kClosePage, body);
  EXPECT_NE(std::string::npos,
            header.find("Content-Security-Policy: frame-ancestors 'none'"));
  // The program itself is never served as a file.
  body.clear();
  // Neither the folder nor the path of the program below the application's root is mapped to a
  // file the server would hand out.
  EXPECT_EQ(404, Http(base + "/cgi-bin/", "", &body, &header));
  body.clear();
  EXPECT_EQ(404, Http(base + "/bin/cirrad_cgi", "", &body, &header));

  // The page's confirmation of held deletions: a POST naming exactly the
  // count the board shows; anything else confirms nothing.
  RunningProgram daemon(ServeBoard(
      u,
      "<table><tr><td><pre>Deletions paused: 60 of 61 synchronised files would be "
      "deleted on the drive, more than half of them.</pre></td></tr></table>"));
  ASSERT_GT(daemon.pid, 0);
  const std::string confirm = u.Conf() + "/confirm";
  // The board speaks of 60 deletions. The confirmed case has to come last: the file it makes
  // stays, and the refused ones check that it does not exist.
  struct Case {
    bool post;
    const char* count;
    bool confirmed;
  } cases[] = {{false, "60", false},
               {true, "59", false},
               {true, "", false},
               {true, "60", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.post ? "POST " : "GET ") + c.count);
    body.clear();
    const std::string query =
        "act=confirm_delete&sid=" + u.sid + "&count=" + c.count;
    EXPECT_EQ(200, c.post ? Http(base + "/cgi-bin/cirrad.cgi", query, &body, &header)
                          : Http(base + "/cgi-bin/cirrad.cgi?" + query, "", &body,
                                 &header));
    struct stat st;
    if (!c.confirmed) {
      EXPECT_NE(std::string::npos, body.find("\"error_code\"")) << body;
      // lstat looks at the name itself, so a symbolic link in this place would be noticed as well.
      // The file belongs to the user because the action writes it as the user.
      EXPECT_NE(0, lstat(confirm.c_str(), &st));
      continue;
    }
    EXPECT_EQ("{ \"success\": true }\n", body);
    ASSERT_EQ(0, lstat(confirm.c_str(), &st));
    EXPECT_EQ(u.uid, st.st_uid);
    // The count is passed on to the daemon in the file, so the confirmation covers these 60
    // deletions and no other number.
    EXPECT_EQ("delete 60\n", ReadFile(confirm));
  }
}

// A stand-in for the user's daemon as the page's activity actions reach
// it: answers each request line on the query socket from ANSWERS
// ("unknown request" otherwise) and appends the line to requests.log in the
// configuration folder.
pid_t ServeQueries(const TestUser& u,
                   const std::map<std::string, std::string>& answers) {
  // Captured by value below. The path is made before the fork and the file is written by the child
  // as the user.
  const std::string log = u.Conf() + "/requests.log";
  return ServeAsUser(u, "query_socket", true, [&answers, log](int c) {
    std::string line;
    char ch;
    while (read(c, &ch, 1) == 1 && ch != '\n') line += ch;
    // The line is logged before the answer is sent, and the temporary stream is closed at the end
    // of this statement. Once the CGI has its answer, the test can therefore read the log without
    // waiting.
    std::ofstream(log, std::ios::app) << line << "\n";
    // The whole line has to match, arguments included: "journal", "journal 5" and "journal 6" are
    // different keys.
    auto it = answers.find(line);
    const std::string answer = it != answers.end()
                                   ? it->second
                                   : "{\"ok\":false,\"error\":\"unknown request\"}";
    (void)!write(c, answer.data(), answer.size());
  });
}

// The activity actions hand the daemon's object on with "success" added;
// the changing ones (dismiss_conflict, retry_now) only as a POST from the
// page's own origin, with a checked id; nothing else reaches the daemon.
TEST(Activity, DaemonAnswersPassThroughAndChangesNeedAPost) {
  TestUser u;
  REQUIRE_USER(u);
  u.LogIn();
  const std::string k3201 = "\"error_code\":3201";
  // No daemon: the page is told synchronisation is not running.
  EXPECT_NE(std::string::npos, u.Act("act=summary").body.find(k3201))
      << u.Act("act=summary").body;

  // Some answers are broken on purpose: "journal 6" gives an array and "journal 7" an object that
  // is cut off. "journal 500" is not listed, so the capped request gets "unknown request", which
  // is enough to show what number was sent.
  RunningProgram daemon(ServeQueries(
      u, {{"summary", "{\"ok\":true,\"state\":\"idle\",\"errors\":[]}"},
          {"journal", "{\"ok\":true,\"entries\":[{\"id\":2},{\"id\":1}]}"},
          {"journal 5", "{\"ok\":true,\"entries\":[{\"id\":2}]}"},
          {"journal 6", "[\"not\",\"an\",\"object\"]"},
          {"journal 7", "{\"ok\":true,"},
          {"conflicts",
           "{\"ok\":true,\"conflicts\":[{\"id\":7,\"path\":\"/a<b>.txt\"}]}"},
          {"left_out", "{\"ok\":true,\"groups\":[],\"held_count\":0,\"held\":[]}"},
          {"dismiss 7", "{\"ok\":true}"},
          {"dismiss 8", "{\"ok\":false,\"error\":\"no such conflict\"}"},
          {"retry", "{\"ok\":true,\"released\":2}"}}));
  ASSERT_GT(daemon.pid, 0);
  const std::string host = "HTTP_HOST=nas.example:8081";
  const std::string kBadArg = "{\"success\":false,\"error_code\":5401";
  struct Case {
    const char* name;
    bool post;
    std::string act;
    std::vector<std::string> env;
    std::string body;     // the answer begins with it
    // Two sorts of refusal are told apart here: those the CGI makes itself, where the daemon must
    // not hear anything, and those the daemon gives, where the line is logged. "5%0Aretry" and
    // "7%0Aretry" decode to a text with a newline in it, which would be a second request line if
    // it were passed on.
    const char* request;  // the line the daemon got; null: none
  } cases[] = {
      {"summary by GET",
       false,
       "summary",
       {},
       "{\"ok\":true,\"state\":\"idle\",\"errors\":[],\"success\":true}",
       "summary"},
      {"journal",
       true,
       "journal",
       {},
       "{\"ok\":true,\"entries\":[{\"id\":2},{\"id\":1}],\"success\":true}",
       "journal"},
      {"journal with a limit",
       true,
       "journal&limit=5",
       {},
       "{\"ok\":true,\"entries\":[{\"id\":2}],\"success\":true}",
       "journal 5"},
      {"journal limit capped",
       true,
       "journal&limit=99999",
       {},
       "{\"success\":false",
       "journal 500"},
      {"journal limit not a number",
       true,
       "journal&limit=5%0Aretry",
       {},
       "{\"success\":false,\"error_code\":5006",
       nullptr},
      {"an array is no answer",
       true,
       "journal&limit=6",
       {},
       "{\"success\":false,\"error_code\":5006",
       "journal 6"},
      {"half an object is no answer",
       true,
       "journal&limit=7",
       {},
       "{\"success\":false,\"error_code\":5006",
       "journal 7"},
      {"conflicts",
       false,
       "conflicts",
       {},
       "{\"ok\":true,\"conflicts\":[{\"id\":7,\"path\":\"\\/"
       "a<b>.txt\"}],\"success\":true}",
       "conflicts"},
      {"left_out",
       false,
       "left_out",
       {},
       "{\"ok\":true,\"groups\":[],\"held_count\":0,\"held\":[],\"success\":true}",
       "left_out"},
      {"GET dismiss",
       false,
       "dismiss_conflict&id=7",
       {},
       "{ \"success\": false, \"error_code\": 5004",
       nullptr},
      {"GET retry",
       false,
       "retry_now",
       {},
       "{ \"success\": false, \"error_code\": 5004",
       nullptr},
      {"dismiss from another site",
       true,
       "dismiss_conflict&id=7",
       {host, "HTTP_ORIGIN=http://evil.example"},
       "{ \"success\": false, \"error_code\": 5003",
       nullptr},
      {"retry from another site",
       true,
       "retry_now",
       {host, "HTTP_REFERER=http://evil.example/"},
       "{ \"success\": false, \"error_code\": 5003",
       nullptr},
      {"dismiss without an id", true, "dismiss_conflict", {}, kBadArg, nullptr},
      {"dismiss with a second request",
       true,
       "dismiss_conflict&id=7%0Aretry",
       {},
       kBadArg,
       nullptr},
      {"dismiss with a sign", true, "dismiss_conflict&id=-7", {}, kBadArg, nullptr},
      {"dismiss",
       true,
       "dismiss_conflict&id=7",
       {host, "HTTP_ORIGIN=http://nas.example:8081"},
       "{\"ok\":true,\"success\":true}",
       "dismiss 7"},
      {"dismiss refused by the daemon",
       true,
       "dismiss_conflict&id=8",
       {},
       "{\"success\":false,\"error_code\":5401,\"error_msg\":\"no such conflict\"}",
       "dismiss 8"},
      {"retry",
       true,
       "retry_now",
       {},
       "{\"ok\":true,\"released\":2,\"success\":true}",
       "retry"},
  };
  // Grows with the cases. Comparing the whole log after each one also catches a line that should
  // not have been sent, or one sent twice.
  std::string expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CgiRequest r;
    const std::string params = "sid=" + u.sid + "&act=" + c.act;
    (c.post ? r.body : r.query) = params;
    r.env = c.env;
    const std::string body = RunCgi(r).body;
    // Searching backwards from position 0 is a prefix test, so a case may give only the start of
    // the answer.
    EXPECT_EQ(0u, body.rfind(c.body, 0)) << body;
    if (c.request != nullptr) expected += std::string(c.request) + "\n";
    EXPECT_EQ(expected, ReadFile(u.Conf() + "/requests.log"));
  }
  // Without a session nothing reaches the daemon.
  EXPECT_EQ("{ \"success\": false, \"error_code\": 5000 }\n",
            ::Act("0123456789abcdef", "act=retry_now").body);
  EXPECT_EQ(expected, ReadFile(u.Conf() + "/requests.log"));
}

TEST(AdminLogin, OpensASessionForAKnownUserOnly) {
  TestUser u;
  REQUIRE_USER(u);
  std::string tool = g_strBuild + "/tools/cirrad_adminlogin";
  std::string out;
  ASSERT_EQ(0, RunProgram({tool, "--no-password", u.name}, &out));
  // 32 hex digits and a newline. The digits alone are the session id, which the next request
  // proves by using it.
  ASSERT_EQ(33u, out.size());
  std::string sid = out.substr(0, 32);
  EXPECT_EQ("{\"success\":true,\"enable\":false}",
            Act(sid, "act=check_enable").body);
  // Wrong password (the account has none that matches), unknown user, usage.
  EXPECT_EQ(1, RunProgram({tool, u.name}, &out, "wrong\n"));
  EXPECT_EQ("", out);
  EXPECT_EQ(1, RunProgram({tool, "--no-password", "no-such-user-cirrad"}, &out));
  EXPECT_EQ(2, RunProgram({tool}, &out));
  // The records never grow with expired sessions.
  WriteFile(Login_Records_Path(),
            ReadFile(Login_Records_Path()) + "aaaa " + u.name + " - 1\n");
  // Opening a session rewrites the records and drops expired ones. The line "aaaa" added above
  // expired in second 1 of the epoch, so it has to be gone afterwards.
  ASSERT_EQ(0, RunProgram({tool, "--no-password", u.name}, &out));
  EXPECT_EQ(std::string::npos, ReadFile(Login_Records_Path()).find("aaaa "));
  struct stat st;
  ASSERT_EQ(0, stat(Login_Records_Path().c_str(), &st));
  // Root writes this file anew each time, so the mode has to be right after a rewrite and not just
  // once. WriteFile changed the contents just before.
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

}  // namespace

namespace {

// One key of an answer as JSON text ("" when missing).
std::string Key(const std::string& body, const char* key) {
  // The value comes back as JSON text, so a string keeps its quotes ("\"refused\"") while true,
  // 5004 or an object come as they are. A missing key and an answer that is no JSON both give an
  // empty text. The copy in out is made before the object is released.
  json_object* j = Parse(body);
  json_object* v = nullptr;
  std::string out =
      j && json_object_object_get_ex(j, key, &v)
          ? json_object_to_json_string_ext(
                v, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE)
          : "";
  json_object_put(j);
  return out;
}

CgiAnswer ActConf(const TestUser& u, const std::string& act,
                  const std::string& conf) {
  CgiRequest r;
  // "conf" is encoded as a whole, because its quotes, braces and possible "&" would otherwise
  // break the form body.
  r.body = "sid=" + u.sid + "&act=" + act + "&conf=" + UrlEncode(conf);
  return RunCgi(r);
}

std::string SyncConf(const std::string& root, const std::string& filter) {
  // root and filter are put in unchanged. filter is the inside of the JSON list, so it is either
  // empty or quoted paths separated by commas.
  return "{\"local_root\":\"" + root +
         "\",\"size_limit\":0,\"upload_limit\":0,"
         "\"download_limit\":0,\"upload\":true,\"download\":true,"
         "\"delete_remote\":false,\"delete_local\":false,\"filter_extname\":[],"
         "\"user_def_extname\":[],\"filter_path\":[" +
         filter + "]}";
}

}  // namespace

// A token the service no longer takes is not a sign-in: the page is told
// why, and nothing of the user's (settings, tables) goes; the same token
// taken again is a sign-in again.
TEST(SignIn, ARefusedTokenIsNotSignedInAndKeepsTheUsersFiles) {
  TestUser u;
  REQUIRE_USER(u);
  // A token of this test's own. The emulator's common token must not be revoked, since the other
  // tests sign in with it.
  const std::string token = "refused-" + u.name;
  ASSERT_EQ(200, g_pEmu->Control("/_emu/token?token=" + token));
  u.WriteAuth("{\"access_token\": \"" + token + "\", \"refresh_token\": \"" + token +
              "\"}");
  // Settings are there before the token is refused, so the checks below can show that they survive
  // it with their contents.
  u.WriteSettings({"//Old"});
  EXPECT_EQ("true", Key(u.Act("act=check_login").body, "login"));

  ASSERT_EQ(200, g_pEmu->Control("/_emu/revoke?token=" + token));
  // The token file is unchanged; only the service's answer to it is different now. The page gets
  // login false with the reason and an address to sign in again.
  const std::string body = u.Act("act=check_login").body;
  EXPECT_EQ("false", Key(body, "login")) << body;
  EXPECT_EQ("\"refused\"", Key(body, "reason")) << body;
  EXPECT_NE("", Key(body, "url"));
  EXPECT_TRUE(Exists(u.Conf() + "/cirrad_setting.json"));
  EXPECT_TRUE(Exists(u.Conf() + "/auth.json"));
  EXPECT_NE(std::string::npos,
            ReadFile(u.Conf() + "/cirrad_setting.json").find("Old"));

  // Makes the same token valid once more. Nothing was written again on the NAS, so the success
  // shows that the refusal left no lasting mark.
  ASSERT_EQ(200, g_pEmu->Control("/_emu/token?token=" + token));
  EXPECT_EQ("true", Key(u.Act("act=check_login").body, "login"));
  // Never signed in: the reason says so.
  TestUser fresh;
  REQUIRE_USER(fresh);
  EXPECT_EQ("\"none\"", Key(fresh.Act("act=check_login").body, "reason"));
}

// Pause, resume and look now are changes (POST only, the page's origin);
// while paused the daemon starts nothing, says so on its board, and a file
// made meanwhile goes up once resumed.
TEST(Round, PausedDaemonSendsNothingUntilResumed) {
  TestUser u;
  REQUIRE_USER(u);
  u.LogIn();
  const std::string sync = u.home + "/sync";
  // Each action is tried twice: as a GET it gives 5004, as a POST from another origin 5003. No
  // daemon runs yet, and both refusals come before that is looked at.
  for (const char* act : {"pause", "resume", "check_now"}) {
    CgiRequest get;
    get.query = "sid=" + u.sid + "&act=" + act;
    EXPECT_EQ("5004", Key(RunCgi(get).body, "error_code")) << act;
    CgiRequest other;
    other.body = "sid=" + u.sid + "&act=" + act;
    other.env = {"HTTP_ORIGIN=http://evil.example", "HTTP_HOST=127.0.0.1"};
    EXPECT_EQ("5003", Key(RunCgi(other).body, "error_code")) << act;
  }
  EXPECT_EQ("3201", Key(u.Act("act=check_now").body, "error_code"));
  // "never" is not a duration the action takes, so the argument is refused.
  EXPECT_EQ("5401", Key(u.Act("act=pause&for=never").body, "error_code"));

  ASSERT_EQ("{ \"success\": true }\n",
            ActConf(u, "set_conf", SyncConf(sync, "")).body);
  ASSERT_TRUE(WaitUntil([&] { return !DaemonPid(u).empty(); }, 15s, 100ms));
  // A file that goes up before the pause shows that uploading works, so the absence of the next
  // one can be put down to the pause.
  WriteFile(sync + "/before.txt", "before");
  ASSERT_TRUE(WaitUntil(
      [&] { return ReadFile(g_pEmu->DiskPath("/before.txt")) == "before"; }, 60s,
      100ms));

  // Taken before the request is sent, so the end of the pause cannot lie before tAsked + 3600. The
  // upper bound leaves five seconds for the CGI to start and answer.
  const int64_t tAsked = static_cast<int64_t>(time(nullptr));
  const std::string paused = u.Act("act=pause&for=hour").body;
  EXPECT_EQ("true", Key(paused, "paused")) << paused;
  const int64_t tUntil = std::atoll(Key(paused, "paused_until").c_str());
  EXPECT_GE(tUntil, tAsked + 3600);
  EXPECT_LE(tUntil, tAsked + 3605);
  // The action has answered, but the daemon learns of the pause a little later, so its board is
  // asked until the text appears.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return u.Act("act=status").body.find("Synchronisation paused until") !=
               std::string::npos;
      },
      15s, 200ms));
  EXPECT_EQ("true", Key(u.Act("act=status").body, "paused"));

  WriteFile(sync + "/while-paused.txt", "later");
  EXPECT_EQ("{ \"success\": true }\n", u.Act("act=check_now").body);
  // The log line shows that the daemon has picked the request up, and the request file has to be
  // gone by then. A pause does not stop it from looking, only from transferring.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return ReadFile(u.Conf() + "/cir_log.txt").find("Looking for changes now") !=
               std::string::npos;
      },
      15s, 200ms));
  EXPECT_FALSE(Exists(u.Conf() + "/check_now"));
  // The walk is done and a cycle would long have run: nothing went up.
  std::this_thread::sleep_for(5s);
  EXPECT_FALSE(Exists(g_pEmu->DiskPath("/while-paused.txt")));

  EXPECT_EQ("{ \"success\": true }\n", u.Act("act=resume").body);
  EXPECT_TRUE(WaitUntil(
      [&] { return ReadFile(g_pEmu->DiskPath("/while-paused.txt")) == "later"; },
      60s, 100ms))
      << ReadFile(u.Conf() + "/cir_log.txt");
  EXPECT_EQ("false", Key(u.Act("act=status").body, "paused"));
  // Stops the daemon before the user and the home folder are removed at the end of the test.
  EXPECT_EQ("{ \"success\": true }\n", u.Act("act=disable").body);
}

// The NAS folder chooser offers the shares and folders inside them, never
// a place outside; the first run's plan counts what would go each way,
// leaving the excluded folders out.
TEST(FirstRun, ChooserStaysInSharesAndThePlanCountsBothSides) {
  TestUser u;
  REQUIRE_USER(u);
  u.LogIn();
  const std::string root = u.home + "/photos";
  u.MakeDir(root);
  u.MakeDir(root + "/big");
  u.MakeDir(u.home + "/.hidden");
  WriteFile(root + "/a.jpg", "12345");
  WriteFile(root + "/b.jpg", "123");
  WriteFile(root + "/big/huge.bin", "0123456789");
  // Put at the top of the drive, which the plan counts as something to download. The user's name
  // keeps it apart from other tests' files.
  const std::string drive = "plan-" + u.name;
  WriteFile(g_pEmu->DiskPath("/" + drive + ".txt"), "on the drive");

  // An empty path asks for the list of shares, here the one from shares.json with its name and
  // folder.
  std::string shares = Key(u.Act("act=list_nas&path=").body, "folders");
  EXPECT_NE(std::string::npos,
            shares.find("{\"name\":\"Home\",\"path\":\"" + g_strRoot + "/homes\"}"))
      << shares;
  std::string inside =
      Key(u.Act("act=list_nas&path=" + UrlEncode(u.home)).body, "folders");
  EXPECT_NE(std::string::npos, inside.find("\"name\":\"photos\"")) << inside;
  EXPECT_EQ(std::string::npos, inside.find(".hidden"));
  // Four ways to leave the shares: a system folder, the folder above the share, a path that climbs
  // out with "..", and a relative path.
  for (const std::string& bad :
       {std::string("/etc"), g_strRoot, u.home + "/../..", std::string("rel")}) {
    EXPECT_EQ("false",
              Key(u.Act("act=list_nas&path=" + UrlEncode(bad)).body, "success"))
        << bad;
  }

  const std::string plan =
      ActConf(u, "first_run_plan", SyncConf(root, "\"//big\"")).body;
  // a.jpg with 5 bytes and b.jpg with 3 make two files and 8 bytes. huge.bin with its 10 bytes
  // lies in the excluded folder; counted by mistake, it would give 3 and 18.
  EXPECT_EQ("{\"files\":2,\"bytes\":8}", Key(plan, "upload")) << plan;
  EXPECT_EQ("true", Key(plan, "complete"));
  json_object* j = Parse(plan);
  json_object* down = nullptr;
  json_object* v = nullptr;
  ASSERT_TRUE(j && json_object_object_get_ex(j, "download", &down) &&
              json_object_object_get_ex(down, "files", &v));
  // Only a lower bound, as the shared drive may hold files of other tests as well.
  EXPECT_GE(json_object_get_int64(v), 1);
  json_object_put(j);
  // Nothing was written for the plan.
  EXPECT_FALSE(Exists(u.Conf() + "/cirrad_setting.json"));
  // The root "/etc" alone would pass as a path, but size_limit and the other members are absent,
  // so Is_Conf_Well_Formed refuses the settings before anything is counted.
  EXPECT_EQ("false",
            Key(ActConf(u, "first_run_plan", "{\"local_root\":\"/etc\"}").body,
                "success"));
}

// Only an administrator's session sees the overview of every enabled user.
TEST(Admin, OverviewOfEveryEnabledUserForAdministratorsOnly) {
  TestUser admin;
  TestUser one;
  TestUser two;
  REQUIRE_USER(admin);
  REQUIRE_USER(one);
  REQUIRE_USER(two);
  // The same session is refused here, accepted after the user joined the group and refused again
  // after leaving it. Membership is thus looked up with each request and not kept in the session.
  EXPECT_EQ("5005", Key(admin.Act("act=admin_overview").body, "error_code"));
  std::string out;
  (void)RunProgram({"groupadd", "-f", kAdminGroup}, &out);
  ASSERT_EQ(0, RunProgram({"gpasswd", "-a", admin.name, kAdminGroup}, &out)) << out;
  // one has a token and two has none, which the signed_in members below tell apart. Both are only
  // put on the list and have no daemon, so running is false for each.
  one.LogIn();
  ASSERT_EQ(0, Add_User(one.name.c_str()));
  ASSERT_EQ(0, Add_User(two.name.c_str()));
  const std::string body = admin.Act("act=admin_overview").body;
  (void)RunProgram({"gpasswd", "-d", admin.name, kAdminGroup}, &out);
  EXPECT_NE(std::string::npos,
            body.find("{\"user\":\"" + one.name +
                      "\",\"running\":false,\"signed_in\":true,"
                      "\"status\":\"\",\"failed_uploads\":false,\"last_sync\":0}"))
      << body;
  EXPECT_NE(std::string::npos, body.find("\"user\":\"" + two.name +
                                         "\",\"running\":false,"
                                         "\"signed_in\":false"))
      << body;
  // The administrator was not enabled, and the overview lists enabled users, so asking for it does
  // not put the asker into it.
  EXPECT_EQ(std::string::npos, body.find("\"user\":\"" + admin.name + "\""));
  EXPECT_EQ("5005", Key(admin.Act("act=admin_overview").body, "error_code"));
}
