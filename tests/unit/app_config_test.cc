// App root and the service settings files.
#include "app_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "foundation_tmp.h"

namespace {

// Each test gets its own app root in a temporary folder, handed to the code under test through
// CIRRAD_APP_ROOT, so the process environment is shared state that TearDown has to clear.
class AppConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp.path().empty());
    // Set with a trailing slash on purpose: RootAndPaths expects App_Root to return the path
    // without it.
    setenv("CIRRAD_APP_ROOT", (tmp.path() + "/").c_str(), 1);
    ASSERT_EQ(0, mkdir((tmp / "etc").c_str(), 0755));
  }
  void TearDown() override { unsetenv("CIRRAD_APP_ROOT"); }
  // The chmod after the write fixes the mode whatever the umask, also when an earlier call left
  // the file behind. A failed ASSERT here leaves only this helper; the calling test goes on.
  void WriteSecret(const std::string& text, mode_t mode) {
    std::string f = tmp / "etc/service_secret.json";
    ASSERT_TRUE(WriteFile(f, text));
    ASSERT_EQ(0, chmod(f.c_str(), mode));
  }
  TempDir tmp;
};

TEST_F(AppConfigTest, RootAndPaths) {
  EXPECT_EQ(tmp.path(), App_Root());
  // With or without a leading slash, the relative path is joined to the root by exactly one slash.
  EXPECT_EQ(tmp / "etc/reg_share.json", App_Path("/etc/reg_share.json"));
  EXPECT_EQ(tmp / "bin/cirradd", App_Path("bin/cirradd"));
  unsetenv("CIRRAD_APP_ROOT");
  EXPECT_EQ("/usr/local/Appstrand/cirrad", App_Root());
  EXPECT_EQ("/usr/local/Appstrand/cirrad/etc/cirrad_setting.json",
            App_Path("etc/cirrad_setting.json"));
  // An empty variable counts as unset and gives the built-in root.
  setenv("CIRRAD_APP_ROOT", "", 1);
  EXPECT_EQ("/usr/local/Appstrand/cirrad", App_Root());
}

TEST_F(AppConfigTest, ServiceSettingsTable) {
  // The members come without braces so that a case can append its own. Appending "client_id" again
  // makes a duplicate key, and the expected -22 holds only if the first, valid value does not win.
  const std::string good =
      R"("oauth_url": "https://oauth.example.test/", "api_url": "http://127.0.0.1:8080",
         "web_url": "https://web.example.test", "redirect_url": "http://127.0.0.1/cirrad/oauth",
         "client_id": "0123456789abcdef0123456789abcdef")";
  struct Case {
    const char* what;
    std::string text;  // null text: no file at all
    int rc;
  } cases[] = {
      {"complete", "{" + good + "}", 0},
      {"with ca_file", "{" + good + R"(, "ca_file": "/etc/ca.pem"})", 0},
      {"ca_file null counts as absent", "{" + good + R"(, "ca_file": null})", 0},
      {"not json", "{" + good, -2},
      {"array", "[1]", -2},
      {"empty file", "", -2},
      {"no oauth_url", R"({"api_url": "http://a", "web_url": "http://a",
         "redirect_url": "http://a", "client_id": "0123456789abcdef0123456789abcdef"})",
       -22},
      {"client_id upper case",
       "{" + good + R"(, "client_id": "0123456789ABCDEF0123456789ABCDEF"})", -22},
      {"client_id short", "{" + good + R"(, "client_id": "0123456789abcdef"})", -22},
      {"client_id number", "{" + good + R"(, "client_id": 12})", -22},
      {"url without scheme", "{" + good + R"(, "api_url": "api.example.test"})",
       -22},
      {"url file scheme", "{" + good + R"(, "web_url": "file:///etc/passwd"})", -22},
      {"url no host", "{" + good + R"(, "oauth_url": "https:///x"})", -22},
      {"url with blank", "{" + good + R"(, "oauth_url": "https://a b"})", -22},
      {"url as array", "{" + good + R"(, "oauth_url": ["https://a"]})", -22},
      {"relative ca_file", "{" + good + R"(, "ca_file": "ca.pem"})", -22},
      {"ca_file number", "{" + good + R"(, "ca_file": 3})", -22},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(WriteFile(tmp / "etc/service.json", c.text));
    // A new object per case, so no value left from an earlier row can satisfy the checks.
    ServiceSettings s;
    EXPECT_EQ(c.rc, Load_Service_Settings(&s)) << c.what;
    if (c.rc == 0) {
      // The file has this URL with a final slash; loading drops it.
      EXPECT_EQ("https://oauth.example.test", s.oauth_url) << c.what;
      EXPECT_EQ("http://127.0.0.1:8080", s.api_url);
      EXPECT_EQ("0123456789abcdef0123456789abcdef", s.client_id);
    }
  }
  // Without the file the result is -2, the same as for text that does not parse.
  unlink((tmp / "etc/service.json").c_str());
  ServiceSettings s;
  EXPECT_EQ(-2, Load_Service_Settings(&s));
}

TEST_F(AppConfigTest, ClientSecretNeedsPrivateFileAndIsNeverLogged) {
  const std::string secret = "s3cr3t-value-xyz";
  std::string got;
  EXPECT_EQ(-2, Load_Client_Secret(&got));

  std::string logText;
  {
    StderrCapture cap(tmp / "log.txt");
    // Valid JSON, so the mode 0644 alone brings the -13.
    WriteSecret(R"({"client_secret": ")" + secret + "\"}", 0644);
    EXPECT_EQ(-13, Load_Client_Secret(&got));
    WriteSecret(R"({"client_secret": ")" + secret + "\"", 0600);
    EXPECT_EQ(-2, Load_Client_Secret(&got));
    // The secret sits under another key here, so even a complaint about the wrong type must not
    // quote the file's contents.
    WriteSecret(R"({"client_secret": 5, "x": ")" + secret + "\"}", 0600);
    EXPECT_EQ(-22, Load_Client_Secret(&got));
    WriteSecret(R"({"client_secret": ")" + secret + "\"}", 0600);
    EXPECT_EQ(0, Load_Client_Secret(&got));
    logText = cap.Text();
  }
  EXPECT_EQ(secret, got);
  EXPECT_EQ(std::string::npos, logText.find(secret)) << logText;
  // Shows that messages were captured at all; with an empty log the check above would pass for
  // nothing.
  EXPECT_NE(std::string::npos, logText.find("service_secret.json")) << logText;
}

}  // namespace
