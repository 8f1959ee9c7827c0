// Account object: code exchange and auth.json, token files under flock,
// start-up, and the quota answer, against the emulator of the service.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "cirrad_api.h"
#include "client_env.h"
#include "client_suite.h"

using client_test::Exists;
using client_test::ReadFile;

namespace {

class LiveApiTest : public ClientSuite {
 protected:
  // Gives the permission bits alone, or -1 if the path cannot be examined; -1 matches no real
  // mode, so a missing file fails the comparison.
  static int Mode(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }
};

// The emulator is first told which code to accept, then SetAuthFile trades that code for a token
// and writes it to the given path, readable and writable by the owner only.
TEST_F(LiveApiTest, CodeExchangeWritesPrivateAuthFile) {
  ASSERT_EQ(200, env->emu.Control("/_emu/code?code=goodcode1"));
  std::string path = env->root + "/auth_new.json";
  ASSERT_EQ(0, LiveAPI::SetAuthFile("goodcode1", path.c_str()));
  EXPECT_EQ(0600, Mode(path));
  json_object* j = json_object_from_file(path.c_str());
  ASSERT_NE(nullptr, j);
  json_object* acc = nullptr;
  json_object* ref = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(j, "access_token", &acc));
  ASSERT_TRUE(json_object_object_get_ex(j, "refresh_token", &ref));
  std::string token = json_object_get_string(acc);
  EXPECT_FALSE(token.empty());
  // The file carries one and the same token under both names.
  EXPECT_EQ(token, json_object_get_string(ref));
  json_object_put(j);

  // The new token works for a request.
  LiveAPI api;
  // Reads the file just written, without an account object; the caller frees the returned string.
  char* tok = LiveAPI::GetRefreshToken(path.c_str());
  ASSERT_NE(nullptr, tok);
  json_object* disk = nullptr;
  EXPECT_EQ(0, GetJsonFromUrl(&disk, tok, "%s/v1/disk/", Api_Base_Url().c_str()));
  // Checked separately because GetJsonFromUrl also returns 0 for a 401 with a JSON body.
  EXPECT_EQ(200, g_iResponseCode);
  json_object_put(disk);
  free(tok);
}

// The successful exchange at the start uses up "onceonly", which makes the first row a repeated
// use. The other rows are a code never issued and one containing characters that separate form
// fields.
TEST_F(LiveApiTest, RefusedExchangesLeaveNoFile) {
  ASSERT_EQ(200, env->emu.Control("/_emu/code?code=onceonly"));
  std::string first = env->root + "/auth_once.json";
  ASSERT_EQ(0, LiveAPI::SetAuthFile("onceonly", first.c_str()));
  struct Case {
    const char* code;
  } cases[] = {{"onceonly"}, {"neverissued"}, {"bad&code=onceonly"}};
  for (const Case& c : cases) {
    std::string path = env->root + "/auth_refused.json";
    // Cleared so that the message compared below comes from this exchange.
    g_str_errnomsg.clear();
    EXPECT_EQ(-129, LiveAPI::SetAuthFile(c.code, path.c_str())) << c.code;
    // A 400 answer is not parsed: the message is the generic one.
    EXPECT_EQ("RESPONSE CODE not 2XX", g_str_errnomsg) << c.code;
    EXPECT_FALSE(Exists(path)) << c.code;
  }
}

// The code is freshly issued, so the refusal comes from the secret and not from the code. The real
// secret is saved first and put back at the end.
TEST_F(LiveApiTest, WrongClientSecretIsRefused) {
  ASSERT_EQ(200, env->emu.Control("/_emu/code?code=secretcheck"));
  std::string secretFile = env->appRoot + "/etc/service_secret.json";
  std::string saved = ReadFile(secretFile);
  ASSERT_TRUE(client_test::WriteFile(secretFile, "{\"client_secret\":\"not-it\"}"));
  chmod(secretFile.c_str(), 0600);
  std::string path = env->root + "/auth_secret.json";
  EXPECT_EQ(-129, LiveAPI::SetAuthFile("secretcheck", path.c_str()));
  EXPECT_FALSE(Exists(path));
  ASSERT_TRUE(client_test::WriteFile(secretFile, saved));
  chmod(secretFile.c_str(), 0600);
}

// No file, a file without refresh_token and a file that is not JSON all count as not signed in:
// -126, with nothing sent to the service.
TEST_F(LiveApiTest, NotLoggedInMakesNoRequest) {
  struct Case {
    const char* content;  // null: no auth.json at all
  } cases[] = {{nullptr}, {"{\"access_token\":\"x\"}"}, {"not json"}};
  for (const Case& c : cases) {
    // Removed for each row, so that no row sees the file of the one before.
    unlink(env->AuthPath().c_str());
    if (c.content) {
      ASSERT_TRUE(client_test::WriteFile(env->AuthPath(), c.content));
    }
    int before = env->emu.Counter("total");
    // A new object per row, so no state is carried over from an earlier one.
    LiveAPI api;
    api.SetHomePath(env->home.c_str());
    std::string tok;
    EXPECT_EQ(-126, api.GetAccessToken(tok));
    json_object* j = nullptr;
    EXPECT_EQ(-126, api.GetProperty(&j));
    EXPECT_EQ(nullptr, j);
    EXPECT_FALSE(api.IsInit());
    // Equal readings mean no request went out; reading this counter does not raise it, unlike
    // "connections".
    EXPECT_EQ(before, env->emu.Counter("total"));
  }
}

TEST_F(LiveApiTest, InitOnceAndTokenRecord) {
  // Init takes no path, so HOME must point at the test's folder before the call.
  setenv("HOME", env->home.c_str(), 1);
  LiveAPI api;
  ASSERT_EQ(0, api.Init());
  std::string tmp = env->home + "/.cirrad/tmp";
  ASSERT_TRUE(Exists(tmp));
  // A marker: if the second Init emptied the folder, this file would be gone.
  ASSERT_TRUE(client_test::WriteFile(tmp + "/keep", "x"));
  EXPECT_EQ(0, api.Init());  // second call touches nothing
  EXPECT_TRUE(Exists(tmp + "/keep"));
  EXPECT_TRUE(api.IsInit());

  std::string tok;
  ASSERT_EQ(0, api.GetAccessToken(tok));
  EXPECT_EQ(env->emu.Token(), tok);
  std::string rec = env->home + "/.cirrad/access_token.json";
  EXPECT_EQ(0600, Mode(rec));
  EXPECT_EQ(0600, Mode(rec + ".lock"));
  json_object* j = json_object_from_file(rec.c_str());
  ASSERT_NE(nullptr, j);
  json_object* t = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(j, "access_token", &t));
  EXPECT_EQ(env->emu.Token(), json_object_get_string(t));
  ASSERT_TRUE(json_object_object_get_ex(j, "time", &t));
  EXPECT_TRUE(json_object_is_type(t, json_type_int));
  json_object_put(j);

  // A fresh start without a token: -126 and the temporary folder is cleared.
  unlink(env->AuthPath().c_str());
  // A new object is needed, since api is already initialised and its Init returns 0 again.
  LiveAPI api2;
  EXPECT_EQ(-126, api2.Init());
  EXPECT_FALSE(api2.IsInit());
}

// Several processes refreshing at once: every state of access_token.json a
// reader can see is a complete record.
TEST_F(LiveApiTest, ConcurrentRefreshFromProcesses) {
  // Three children make 200 refreshes each, 600 in all, while the parent keeps reading the same
  // file without taking a lock itself.
  std::string rec = env->home + "/.cirrad/access_token.json";
  pid_t kids[3];
  for (pid_t& k : kids) {
    k = fork();
    if (k == 0) {
      LiveAPI api;
      api.SetHomePath(env->home.c_str());
      for (int i = 0; i < 200; ++i) {
        if (api.RefreshAccessToken(-1) != 0) _exit(1);
      }
      // _exit ends the child at once, so it neither goes on with the parent's tests nor runs the
      // exit handlers it inherited.
      _exit(0);
    }
    ASSERT_GT(k, 0);
  }
  int seen = 0;
  for (int i = 0; i < 300; ++i) {
    std::string text = ReadFile(rec);
    // Nothing to read yet, for instance before a child has written the first record; such rounds
    // are not counted.
    if (text.empty()) continue;
    json_object* j = json_tokener_parse(text.c_str());
    // A record caught half written would not parse and would stop the test here.
    ASSERT_NE(nullptr, j) << text;
    EXPECT_TRUE(json_object_object_get_ex(j, "access_token", nullptr));
    json_object_put(j);
    ++seen;
  }
  for (pid_t k : kids) {
    int st = 0;
    ASSERT_EQ(k, waitpid(k, &st, 0));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  // Without this the test would pass even if every read had come back empty.
  EXPECT_GT(seen, 0);
}

// The service reports total and used, and the answer gives total and the difference: 10 GiB less 3
// GiB leaves 7 GiB. 10 GiB is 10737418240 bytes, more than 32 bits hold, so the values are read as
// 64-bit.
TEST_F(LiveApiTest, QuotaAnswer) {
  const int64_t kGiB = 1LL << 30;
  ASSERT_EQ(200, env->emu.Control("/_emu/quota?total=" + std::to_string(10 * kGiB) +
                                  "&used=" + std::to_string(3 * kGiB)));
  LiveAPI api;
  json_object* j = nullptr;
  ASSERT_EQ(0, api.CGI_UserInfo(&j, env->home.c_str()));
  ASSERT_NE(nullptr, j);
  int64_t v = 0;
  json_object* m = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(j, "quota", &m));
  v = json_object_get_int64(m);
  EXPECT_EQ(10 * kGiB, v);
  ASSERT_TRUE(json_object_object_get_ex(j, "available", &m));
  EXPECT_EQ(7 * kGiB, json_object_get_int64(m));
  ASSERT_TRUE(json_object_object_get_ex(j, "link", &m));
  EXPECT_EQ(Service_Web_Url(), json_object_get_string(m));
  json_object_put(j);
}

// The service stops accepting the token (it expired) and the user signs in
// again through the web page, which writes a new token file: the running
// account object takes the new token at its next request; without a new
// file it keeps the old one.
TEST_F(LiveApiTest, RenewedSignInReplacesARejectedToken) {
  ASSERT_EQ(200, env->emu.Control("/_emu/token?token=old-token"));
  ASSERT_EQ(0, env->WriteAuth("old-token"));
  LiveAPI api;
  api.SetHomePath(env->home.c_str());
  json_object* j = nullptr;
  // This request succeeds with the old token, so the object is already in use when that token is
  // revoked.
  EXPECT_EQ(0, api.GetProperty(&j));
  json_object_put(j);
  ASSERT_EQ(200, env->emu.Control("/_emu/revoke?token=old-token"));
  // The second round shows that a rejection repeats as long as the file is unchanged. Each call
  // must set j anew, because the previous object has already been released.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(-1, api.GetProperty(&j));
    json_object_put(j);
  }
  std::string tok;
  ASSERT_EQ(0, api.GetAccessToken(tok));
  EXPECT_EQ("old-token", tok);

  // The service must know the new token before the file offers it, or the next request would be
  // rejected too.
  ASSERT_EQ(200, env->emu.Control("/_emu/token?token=new-token"));
  ASSERT_EQ(0, env->WriteAuth("new-token"));
  // The same object succeeds at its first call, with no new SetHomePath or Init.
  EXPECT_EQ(0, api.GetProperty(&j));
  json_object_put(j);
  ASSERT_EQ(0, api.GetAccessToken(tok));
  EXPECT_EQ("new-token", tok);
}

// Three failures with three codes: -22 for a null output, -152 when the service rejects the token,
// and -2 when not signed in, a state for which GetProperty gives -126.
TEST_F(LiveApiTest, QuotaAnswerFailures) {
  EXPECT_EQ(-22, LiveAPI().CGI_UserInfo(nullptr, env->home.c_str()));

  // Revoked token: the service answers with an error object.
  ASSERT_EQ(0, env->WriteAuth("revoked-token"));
  ASSERT_EQ(200, env->emu.Control("/_emu/token?token=revoked-token"));
  ASSERT_EQ(200, env->emu.Control("/_emu/revoke?token=revoked-token"));
  {
    LiveAPI api;
    // Invalid on purpose: the null check below then proves that the call resets the output.
    json_object* j = reinterpret_cast<json_object*>(1);
    EXPECT_EQ(-152, api.CGI_UserInfo(&j, env->home.c_str()));
    EXPECT_EQ(nullptr, j);
  }
  // Not logged in.
  unlink(env->AuthPath().c_str());
  {
    LiveAPI api;
    json_object* j = reinterpret_cast<json_object*>(1);
    EXPECT_EQ(-2, api.CGI_UserInfo(&j, env->home.c_str()));
    EXPECT_EQ(nullptr, j);
  }
}

}  // namespace
