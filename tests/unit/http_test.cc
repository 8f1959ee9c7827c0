// Request layer: percent-encoding, progress, log filtering, and real HTTP
// and HTTPS reads against the emulator of the service.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "cir_api.h"
#include "cirrad_api.h"
#include "client_env.h"
#include "client_suite.h"

using client_test::ClientEnv;

namespace {

TEST(UrlEscape, Table) {
  struct Case {
    const char* src;
    // The size passed to Url_Escape, counting the terminator. It can be smaller than the real
    // 128-byte buffer, so truncation is tested without overrunning memory. "/a b" escapes to 3 + 1
    // + 3 + 1 = 8 characters, so it needs 9.
    int len;
    int rc;
    const char* out;
  } cases[] = {
      {"/a b/c", 64, 0, "%2Fa%20b%2Fc"},
      {"Az09-._~", 64, 0, "Az09-._~"},
      {"\xc3\xbc&=?#%+", 64, 0, "%C3%BC%26%3D%3F%23%25%2B"},
      {"", 1, 0, ""},
      {"/a b", 9, 0, "%2Fa%20b"},   // exactly fits with its NUL
      {"/a b", 8, -75, "%2Fa%20"},  // one byte short: cut to len - 1
      {"/a b", 1, -75, ""},
  };
  for (const Case& c : cases) {
    char buf[128];
    // The filler makes a missing terminator visible: the string compare would run on into the X's.
    memset(buf, 'X', sizeof(buf));
    EXPECT_EQ(c.rc, Url_Escape(buf, c.src, c.len)) << c.src << " " << c.len;
    EXPECT_STREQ(c.out, buf) << c.src << " " << c.len;
  }
  char buf[8];
  EXPECT_EQ(-22, Url_Escape(buf, nullptr, sizeof(buf)));
  EXPECT_EQ(-22, Url_Escape(nullptr, "a", 8));
}

TEST(ProgressPercentage, Table) {
  struct Case {
    double dltotal, dlnow, ultotal, ulnow, expect;
  } cases[] = {
      {0, 0, 0, 0, 5},  // both totals 0: left unchanged
      {200, 50, 0, 0, 25},
      {0, 0, 60, 30, 50},
      {100, 100, 100, 0, 50},
  };
  for (const Case& c : cases) {
    // Preset to a value no computed row expects, so the row with zero totals shows that the output
    // was not written.
    double d = 5;
    EXPECT_EQ(0, progress_Percentage(&d, c.dltotal, c.dlnow, c.ultotal, c.ulnow));
    EXPECT_DOUBLE_EQ(c.expect, d);
  }
  EXPECT_EQ(0, progress_Percentage(nullptr, 10, 5, 0, 0));
}

TEST(JsonLogText, LeavesOutTokensAndLinks) {
  // Every value that must vanish carries the same marker, so one search covers them all. The error
  // code contains the word token but is an ordinary value and has to survive, as does the plain
  // string sitting beside a link in the array.
  json_object* j = json_tokener_parse(
      "{\"access_token\":\"SECRET1\",\"refresh_token\":\"SECRET2\","
      "\"href\":\"https://x/transfer/SECRET3\",\"method\":\"GET\","
      "\"error\":{\"code\":\"request_token_expired\",\"file\":\"http://h/SECRET4\"},"
      "\"items\":[\"https://h/SECRET5\",\"keep\"],\"client_secret\":\"SECRET6\"}");
  ASSERT_NE(nullptr, j);
  std::string s = Json_Log_Text(j, true);
  EXPECT_EQ(std::string::npos, s.find("SECRET")) << s;
  EXPECT_NE(std::string::npos, s.find("request_token_expired")) << s;
  EXPECT_NE(std::string::npos, s.find("keep")) << s;
  EXPECT_NE(std::string::npos, s.find("GET")) << s;
  json_object_put(j);
}

int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialising leaves the port at 0, which asks the kernel to pick a free one.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t l = sizeof(a);
  // Reads back the port the kernel chose; this has to happen while the socket is still open. The
  // socket never listens, so connecting to the port after the close finds no server.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  int port = ntohs(a.sin_port);
  close(fd);
  return port;
}

class HttpTest : public ClientSuite {
 protected:
  // The download link the service hands out for the drive file whose
  // escaped path is ESCAPED ("%2Fread%2Fx"), asked for through the request
  // layer.
  static void DownloadLink(const std::string& escaped, std::string* url) {
    json_object* link = nullptr;
    // The escaped path goes in as an argument, not as part of the format, because its percent
    // signs would otherwise be read as conversions.
    ASSERT_EQ(0, GetJsonFromUrl(&link, env->emu.Token().c_str(),
                                "%s/v1/disk/resources/download?path=%s",
                                Api_Base_Url().c_str(), escaped.c_str()));
    json_object* href = nullptr;
    // href is borrowed from link, so the text must be copied into the caller's string before link
    // is released. A failed ASSERT only leaves this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(json_object_object_get_ex(link, "href", &href));
    *url = json_object_get_string(href);
    json_object_put(link);
  }
};

TEST_F(HttpTest, JsonReadReturnsBodyForAnyStatus) {
  ASSERT_TRUE(env->PutRemote("/read/a.txt", "hello"));
  struct Case {
    const char* path;
    std::string token;
    int status;
    const char* member;
  } cases[] = {
      {"/v1/disk/", env->emu.Token(), 200, "total_space"},
      {"/v1/disk/resources?path=%2Fread%2Fa.txt", env->emu.Token(), 200, "md5"},
      {"/v1/disk/resources?path=%2Fno%20such", env->emu.Token(), 404, "error"},
      {"/v1/disk/", "wrong-token", 401, "error"},
  };
  for (const Case& c : cases) {
    json_object* j = nullptr;
    // Cleared for each row so that a status left by the previous one cannot pass: the first two
    // rows both expect 200.
    g_iResponseCode = 0;
    // The return value covers the transfer and the parsing, not the HTTP status: the 404 and 401
    // rows also return 0 and deliver the error body.
    ASSERT_EQ(0, GetJsonFromUrl(&j, c.token.c_str(), "%s%s", Api_Base_Url().c_str(),
                                c.path))
        << c.path;
    ASSERT_NE(nullptr, j) << c.path;
    EXPECT_EQ(c.status, g_iResponseCode) << c.path;
    EXPECT_TRUE(json_object_object_get_ex(j, c.member, nullptr)) << c.path;
    json_object_put(j);
  }
}

TEST_F(HttpTest, BodyThatIsNotJsonFails) {
  ASSERT_TRUE(env->PutRemote("/read/plain.txt", "plain text, not json"));
  std::string url;
  ASSERT_NO_FATAL_FAILURE(DownloadLink("%2Fread%2Fplain.txt", &url));

  char* body = nullptr;
  // Fetching the same link as raw text first shows that the transfer works, so the -1 further down
  // comes from the parsing.
  ASSERT_EQ(0, SendRequest(&body, env->emu.Token().c_str(), "%s", url.c_str()));
  ASSERT_NE(nullptr, body);
  EXPECT_STREQ("plain text, not json", body);
  free(body);

  // A non-null dummy pointer proves that the failing call itself resets the output to null.
  json_object* j = reinterpret_cast<json_object*>(1);
  EXPECT_EQ(-1, GetJsonFromUrl(&j, env->emu.Token().c_str(), "%s", url.c_str()));
  EXPECT_EQ(nullptr, j);
}

TEST_F(HttpTest, TransportFailuresAndNullArguments) {
  std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/v1/disk/";
  json_object* j = reinterpret_cast<json_object*>(1);
  int rc = GetJsonFromUrl(&j, "t", "%s", url.c_str());
  EXPECT_LT(rc, 0);
  EXPECT_EQ(nullptr, j);

  char* body = reinterpret_cast<char*>(1);
  EXPECT_LT(SendRequest(&body, "t", "%s", url.c_str()), 0);
  EXPECT_EQ(nullptr, body);

  // Starts non-zero to show that the status is cleared even when the call is rejected for its null
  // stream.
  long code = 7;
  EXPECT_EQ(-22, SendRequest(static_cast<FILE*>(nullptr), "t", &code, url.c_str(),
                             nullptr, nullptr, 0));
  EXPECT_EQ(0, code);
  EXPECT_EQ(-22, SendRequest(stdout, "t", nullptr, nullptr, nullptr, nullptr, 0));
  EXPECT_EQ(-22, SendRequest(static_cast<char**>(nullptr), "t", "%s", "x"));
  // A null output gives -1 in the JSON form, unlike the -22 of the SendRequest forms.
  EXPECT_EQ(-1, GetJsonFromUrl(nullptr, "t", "%s", "x"));
}

TEST_F(HttpTest, StreamFormReportsStatusAndProgress) {
  std::string data = client_test::Pattern(200000);
  ASSERT_TRUE(env->PutRemote("/read/big.bin", data));
  std::string url;
  ASSERT_NO_FATAL_FAILURE(DownloadLink("%2Fread%2Fbig.bin", &url));

  char* buf = nullptr;
  size_t size = 0;
  // The memory stream lets the FILE* form be checked without a disk file. buf and size are only
  // dependable after a flush or close, so fclose comes before the comparison, and the buffer is
  // then freed here.
  FILE* pf = open_memstream(&buf, &size);
  long code = 0;
  double pct = -1;
  EXPECT_EQ(0, SendRequest(pf, env->emu.Token().c_str(), &code, url.c_str(), &pct,
                           nullptr, 10));
  fclose(pf);
  EXPECT_EQ(200, code);
  EXPECT_DOUBLE_EQ(100.0, pct);
  EXPECT_EQ(data, std::string(buf, size));
  free(buf);
}

// The service settings' CA file is the only trusted store: the emulator's
// own CA passes, another CA and the system store fail.
TEST(HttpsTest, PeerIsVerified) {
  ClientEnv a;
  ClientEnv b;
  EmulatorOptions opt;
  opt.https = true;
  // b serves only to supply a CA that did not sign a's certificate. It must start first, since the
  // environment started last owns the settings.
  ASSERT_EQ(0, b.Start(opt));
  ASSERT_EQ(0, a.Start(opt));  // settings now point at a
  std::string settings = a.appRoot + "/etc/service.json";
  json_object* orig = json_object_from_file(settings.c_str());
  ASSERT_NE(nullptr, orig);

  struct Case {
    std::string ca;
    bool ok;
  } cases[] = {{a.emu.CaFile(), true}, {b.emu.CaFile(), false}, {"", false}};
  for (const Case& c : cases) {
    // Serialising and reparsing gives each row its own deep copy, so edits to ca_file never reach
    // orig, which is written back after the loop.
    json_object* s = json_tokener_parse(json_object_to_json_string(orig));
    if (c.ca.empty()) {
      json_object_object_del(s, "ca_file");
    } else {
      json_object_object_add(s, "ca_file", json_object_new_string(c.ca.c_str()));
    }
    ASSERT_EQ(0, json_object_to_file(settings.c_str(), s));
    json_object_put(s);
    // The changed file must be on disk before this call, which makes the client take up the row's
    // CA.
    ASSERT_EQ(0, Reload_Service_Endpoints());
    // Guards the accepted row: over plain http it would succeed without any certificate check.
    ASSERT_EQ(0, Api_Base_Url().compare(0, 8, "https://"));

    json_object* j = nullptr;
    int rc = GetJsonFromUrl(&j, a.emu.Token().c_str(), "%s/v1/disk/",
                            Api_Base_Url().c_str());
    if (c.ok) {
      EXPECT_EQ(0, rc) << c.ca;
      EXPECT_TRUE(json_object_object_get_ex(j, "total_space", nullptr));
    } else {
      EXPECT_LT(rc, 0) << c.ca;
      EXPECT_EQ(nullptr, j);
    }
    // j is null in the rejected rows, which json_object_put accepts.
    json_object_put(j);
  }

  // Transfers over HTTPS use the same trust: upload and download a file.
  ASSERT_EQ(0, json_object_to_file(settings.c_str(), orig));
  json_object_put(orig);
  // The last row left the settings without a CA, so the restored file has to be loaded before any
  // transfer can succeed.
  ASSERT_EQ(0, Reload_Service_Endpoints());
  // Declared before fsm, which receives its address, so it is destroyed after it.
  LiveAPI api;
  api.SetHomePath(a.home.c_str());
  CirApiFSM fsm(&api, (a.root + "/map").c_str());
  ASSERT_EQ(0, fsm.SetTempDir((a.root + "/staging").c_str()));
  std::string data = client_test::Pattern(100000);
  ASSERT_TRUE(client_test::WriteFile(a.root + "/src.bin", data));
  ASSERT_EQ(0, fsm.Put((a.root + "/src.bin").c_str(), "/tls.bin", nullptr));
  // Get hands back the path of the downloaded copy; the caller frees that string.
  char* staged = nullptr;
  ASSERT_EQ(0, fsm.Get("/tls.bin", nullptr, &staged));
  EXPECT_EQ(data, client_test::ReadFile(staged));
  free(staged);

  // Later requests and transfers go over the kept TLS connection (reading
  // the counter connects once itself).
  const int iConnections = a.emu.Counter("connections");
  ASSERT_EQ(0, fsm.Put((a.root + "/src.bin").c_str(), "/tls2.bin", nullptr));
  ASSERT_EQ(0, fsm.Get("/tls2.bin", nullptr, &staged));
  free(staged);
  // The one extra connection is this second reading of the counter. If the first reading gave 3,
  // this gives 4; a fresh connection for the Put or Get would make it 5 or more.
  EXPECT_EQ(iConnections + 1, a.emu.Counter("connections"));
}

}  // namespace
