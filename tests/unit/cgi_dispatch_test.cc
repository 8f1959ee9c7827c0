// The web back end's dispatch in process: CgiMain reads a request from the
// CGI environment and standard input, as the program does, and answers on
// standard output, which the test reads back. The cases are the requests
// that must be answered before any action's handler runs (another site's,
// without a session, a GET of a changing action, a read-only volume, a
// malformed body, an unknown action), for every action of the table; a
// handler that ran would write an answer of its own after the refusal.
// The session's user is a name only: no handler that acts for it is run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "cgi_main.h"
#include "cgi_support.h"
#include "nas_cgi.h"
#include "temp_tree.h"
#include "test_files.h"

namespace {

const char kUser[] = "cgi_dispatch_user";
const char kAddr[] = "127.0.0.1";
const char kHost[] = "nas.example:8080";

const std::string k5000 = "{ \"success\": false, \"error_code\": 5000 }\n";
const std::string k3202 = "{ \"success\": false, \"error_code\": 3202 }\n";
const std::string k5003 =
    "{ \"success\": false, \"error_code\": 5003, \"error_msg\": \"Request from "
    "another site refused.\" }\n";
const std::string k5004 =
    "{ \"success\": false, \"error_code\": 5004, \"error_msg\": \"This action "
    "needs a POST request.\" }\n";
const std::string k5026 =
    "{ \"success\": false, \"error_code\": 5026, \"error_msg\": \"System is "
    "migrating\" }\n";
const std::string kGet22 =
    "{\"success\":false,\"error_code\":5006,\"error_msg\":\"Invalid argument "
    "(-22).\"}";
const std::string kNotEnabled = "{\"success\":true,\"enable\":false}";
const char kClosePage[] =
    "<script language=\"JavaScript\" "
    "type=\"text/javascript\">window.close();</script>";

// The actions that change something, as the page's contract names them:
// taken only as a POST; the first six are refused on a read-only volume.
const std::vector<std::string> kChanging = {
    "enable",       "disable",   "logout",           "confirm_delete",
    "pause",        "resume",    "set_conf",         "begin_login",
    "login_choice", "check_now", "dismiss_conflict", "retry_now"};
const size_t kRefusedReadOnly = 6;

const char* const kCgiVariables[] = {
    "QUERY_STRING", "REQUEST_METHOD", "CONTENT_TYPE", "CONTENT_LENGTH",
    "REMOTE_ADDR",  "HTTP_ORIGIN",    "HTTP_REFERER", "HTTP_HOST",
    "HTTPS",        "REQUEST_SCHEME"};

struct Request {
  std::string method = "POST";
  std::string query;
  std::string body;
  std::string contentLength;                             // default: the body's size
  std::vector<std::pair<std::string, std::string>> env;  // HTTP_ORIGIN, ...
};

struct Answer {
  int rc = 0;
  std::string header;
  std::string body;
};

// Runs CgiMain with the request as its CGI environment and standard input.
Answer Run(const Request& req, const std::string& dir) {
  for (const char* name : kCgiVariables) unsetenv(name);
  setenv("REQUEST_METHOD", req.method.c_str(), 1);
  setenv("QUERY_STRING", req.query.c_str(), 1);
  setenv("REMOTE_ADDR", kAddr, 1);
  setenv("HTTP_HOST", kHost, 1);
  if (req.method == "POST") {
    setenv("CONTENT_TYPE", "application/x-www-form-urlencoded", 1);
    setenv("CONTENT_LENGTH",
           (req.contentLength.empty() ? std::to_string(req.body.size())
                                      : req.contentLength)
               .c_str(),
           1);
  }
  for (const auto& v : req.env) setenv(v.first.c_str(), v.second.c_str(), 1);

  const std::string in = dir + "/stdin";
  const std::string out = dir + "/stdout";
  WriteFile(in, req.body);
  Answer a;
  fflush(stdout);
  const int savedIn = dup(0);
  const int savedOut = dup(1);
  const int fdIn = open(in.c_str(), O_RDONLY | O_CLOEXEC);
  const int fdOut =
      open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (savedIn < 0 || savedOut < 0 || fdIn < 0 || fdOut < 0) {
    ADD_FAILURE() << "standard streams not redirected";
    return a;
  }
  dup2(fdIn, 0);
  dup2(fdOut, 1);
  a.rc = CgiMain();
  fflush(stdout);
  dup2(savedIn, 0);
  dup2(savedOut, 1);
  for (int fd : {savedIn, savedOut, fdIn, fdOut}) close(fd);

  const std::string raw = ReadFile(out);
  const size_t end = raw.find("\r\n\r\n");
  a.header = end == std::string::npos ? "" : raw.substr(0, end);
  a.body = end == std::string::npos ? raw : raw.substr(end + 4);
  return a;
}

class CgiDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    root = MakeTempDir("cgi_dispatch");
    ASSERT_FALSE(root.empty());
    for (const char* d : {"/app", "/app/etc", "/platform"}) {
      ASSERT_EQ(0, mkdir((root + d).c_str(), 0755)) << d;
    }
    setenv("CIRRAD_APP_ROOT", (root + "/app").c_str(), 1);
    setenv("CIRRAD_PLATFORM_ROOT", (root + "/platform").c_str(), 1);
    WriteFile(EnabledList(), "{\"user\": []}");
    ASSERT_EQ(0, Open_Session(kUser, kAddr, 3600, &sid));
  }
  void TearDown() override { RemoveTestTree(root); }

  std::string EnabledList() const { return root + "/app/etc/cirrad_setting.json"; }
  Answer Run(const Request& req) const { return ::Run(req, root); }
  // A POST from the page: the session and the action in the body.
  Answer Post(const std::string& params,
              std::vector<std::pair<std::string, std::string>> env = {}) const {
    Request r;
    r.body = "sid=" + sid + "&" + params;
    r.env = std::move(env);
    return Run(r);
  }

  std::string root;
  std::string sid;
};

// Every action of the table, and names that are none: another site's
// request and one without a live session get their refusal and nothing
// else, whatever the action.
TEST_F(CgiDispatch, EveryActionRefusesAnotherSiteAndAMissingSession) {
  size_t n = 0;
  const CgiAction* pActions = Cgi_Actions(&n);
  ASSERT_GT(n, kChanging.size());
  std::vector<std::string> acts = {"login", "no_such_action"};
  for (size_t i = 0; i < n; ++i) acts.push_back(pActions[i].pszName);
  for (const std::string& act : acts) {
    SCOPED_TRACE(act);
    Answer a = Post("act=" + act, {{"HTTP_ORIGIN", "http://evil.example"}});
    EXPECT_EQ(k5003, a.body);
    EXPECT_EQ(0, a.rc);
    a = Post("act=" + act, {{"HTTP_REFERER", "http://nas.example:8080.evil/"}});
    EXPECT_EQ(k5003, a.body);
    Request r;
    r.body = "sid=0123456789abcdef0123456789abcdef&act=" + act;
    EXPECT_EQ(k5000, Run(r).body);
    r.body = "act=" + act + "&code=x";
    if (act != "login") {
      EXPECT_EQ(k5000, Run(r).body);
    }
  }
}

// Each changing action sent as a GET (the session in the query, as a link
// or an image of another page would send it) is refused; on a read-only
// volume the ones that write the user's data are refused even as a POST.
TEST_F(CgiDispatch, ChangingActionsNeedAPostAndAWritableVolume) {
  for (size_t i = 0; i < kChanging.size(); ++i) {
    const std::string& act = kChanging[i];
    SCOPED_TRACE(act);
    ASSERT_NE(nullptr, Find_Cgi_Action(act.c_str()));
    Request get;
    get.method = "GET";
    get.query = "sid=" + sid + "&act=" + act;
    EXPECT_EQ(k5004, Run(get).body);
  }
  WriteFile(root + "/platform/volume1.readonly", "");
  for (size_t i = 0; i < kRefusedReadOnly; ++i) {
    SCOPED_TRACE(kChanging[i]);
    EXPECT_EQ(k5026, Post("act=" + kChanging[i]).body);
    Request get;
    get.method = "GET";
    get.query = "sid=" + sid + "&act=" + kChanging[i];
    EXPECT_EQ(k5004, Run(get).body);
  }
  // Reading goes on.
  EXPECT_EQ(kNotEnabled, Post("act=check_enable").body);
}

// A malformed request is answered once, through the Get table, and nothing
// of it is taken: not the valid session and changing action it carries.
TEST_F(CgiDispatch, MalformedRequestsAreAnsweredOnceAndTakeNothing) {
  const std::string good = "sid=" + sid + "&act=enable";
  struct Case {
    const char* name;
    Request req;
  };
  std::vector<Case> cases;
  Request r;
  r.body = good + "&x=%zz";
  cases.push_back({"bad escape after the action", r});
  r = Request();
  r.query = good;
  r.body = "x=%4";
  cases.push_back({"valid query, cut escape in the body", r});
  r = Request();
  r.body = good;
  r.contentLength = std::to_string(good.size() + 10);
  cases.push_back({"body ends before its length", r});
  r = Request();
  r.body = good;
  r.contentLength = std::to_string(good.size()) + "x";
  cases.push_back({"length with trailing text", r});
  r = Request();
  r.body = good;
  r.env = {{"CONTENT_TYPE", "text/plain"}};
  cases.push_back({"body of another type", r});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Run(c.req);
    EXPECT_EQ(kGet22, a.body);
    EXPECT_EQ(-22, a.rc);
    EXPECT_NE(std::string::npos, a.header.find("Content-Type: application/json"));
  }
  EXPECT_EQ("{\"user\": []}", ReadFile(EnabledList()));
  // A GET has no body: a stray length does not make it malformed.
  Request get;
  get.method = "GET";
  get.query = "sid=" + sid + "&act=check_enable";
  get.env = {{"CONTENT_LENGTH", "nonsense"}};
  EXPECT_EQ(kNotEnabled, Run(get).body);
}

TEST_F(CgiDispatch, UnknownActionsAndTheLoginCallback) {
  for (const char* act : {"", "CHECK_ENABLE", "check_enable%20", "check_enable%0A",
                          "check", "check_enable_"}) {
    SCOPED_TRACE(act);
    Answer a = Post(std::string("act=") + act);
    EXPECT_EQ(k3202, a.body);
    EXPECT_EQ(0, a.rc);
  }
  // The service's redirect back comes from the service's pages and without
  // a session: it is the callback, which no origin check stands before.
  Request back;
  back.method = "GET";
  back.query = "act=login&code=";
  back.env = {{"HTTP_REFERER", "https://service.example/authorize"}};
  Answer a = Run(back);
  EXPECT_EQ(kClosePage, a.body);
  EXPECT_NE(std::string::npos, a.header.find("Content-Type: text/html"));
}

}  // namespace
