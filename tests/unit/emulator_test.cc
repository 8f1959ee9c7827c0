// The emulator of the cloud drive service, over real HTTP(S) with libcurl:
// request kinds and their error answers, paging, transfers with Range, the
// OAuth code exchange, faults, counters and HTTPS peer verification.
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "emulator_fixture.h"

namespace {

// The transfer result and the HTTP status are independent: a body cut short leaves an error in
// curl next to status 200, and a failed TLS handshake leaves status at 0 because no answer came.
// Tests of broken transfers check both fields.
struct Answer {
  CURLcode curl = CURLE_OK;
  long status = 0;
  std::string body;
  std::string headers;
  std::string location;
};

// libcurl treats a return value other than the number of bytes offered as a write error and
// aborts, so the full count goes back. It serves both the body and the header lines, and user
// selects which string grows.
size_t Collect(char* data, size_t size, size_t nmemb, void* user) {
  static_cast<std::string*>(user)->append(data, size * nmemb);
  return size * nmemb;
}

// The read position of one upload. The data is borrowed and must outlive the transfer.
struct Upload {
  const std::string* data;
  size_t pos;
};

// Hands libcurl the next piece, at most what its buffer holds. Once pos reaches the end, n is 0,
// which libcurl reads as the end of the body.
size_t ReadBody(char* buf, size_t size, size_t nmemb, void* user) {
  Upload* u = static_cast<Upload*>(user);
  size_t n = std::min(size * nmemb, u->data->size() - u->pos);
  memcpy(buf, u->data->data() + u->pos, n);
  u->pos += n;
  return n;
}

// One request as plain values, so a test can keep it, change a field and send it again. A set
// putBody takes precedence over method in Send(), which is why the uploads leave method at "GET".
struct Req {
  std::string method = "GET";
  std::string url;
  std::string token;  // "Authorization: OAuth <token>" when set
  std::string range;  // e.g. "100-"
  // Borrowed, not copied: the string must still exist when Send() runs. Null means no upload,
  // while a pointer to an empty string is an upload of zero bytes.
  const std::string* putBody = nullptr;
  std::string postFields;
  // Left empty, libcurl keeps its default trust store.
  std::string caFile;
};

// Performs one request on a fresh handle, so no option or connection carries over from an earlier
// call. Redirects are not followed, which lets tests look at a 303 and its target. A failure is
// reported in Answer::curl and whatever arrived before it is kept.
Answer Send(const Req& r) {
  Answer a;
  std::unique_ptr<CURL, void (*)(CURL*)> c(curl_easy_init(), curl_easy_cleanup);
  // libcurl does not copy this list, so it has to live until the transfer is over and is freed at
  // the end. A null list simply means no extra headers.
  curl_slist* hdr = nullptr;
  if (!r.token.empty()) {
    hdr = curl_slist_append(hdr, ("Authorization: OAuth " + r.token).c_str());
  }
  curl_easy_setopt(c.get(), CURLOPT_URL, r.url.c_str());
  // Keeps libcurl from using signals for its timeouts. The 60 second limit below covers the whole
  // transfer, so an answer that never comes turns into a curl error instead of a hanging test.
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, hdr);
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(c.get(), CURLOPT_HEADERFUNCTION, Collect);
  curl_easy_setopt(c.get(), CURLOPT_HEADERDATA, &a.headers);
  if (!r.caFile.empty()) curl_easy_setopt(c.get(), CURLOPT_CAINFO, r.caFile.c_str());
  if (!r.range.empty()) curl_easy_setopt(c.get(), CURLOPT_RANGE, r.range.c_str());
  // Declared outside the branch because libcurl keeps its address and reads through it during the
  // perform call below.
  Upload up{r.putBody, 0};
  if (r.putBody != nullptr) {
    curl_easy_setopt(c.get(), CURLOPT_UPLOAD, 1L);
    // The size is announced in advance, so the request carries a Content-Length, also when it is
    // 0.
    curl_easy_setopt(c.get(), CURLOPT_INFILESIZE_LARGE,
                     static_cast<curl_off_t>(r.putBody->size()));
    curl_easy_setopt(c.get(), CURLOPT_READFUNCTION, ReadBody);
    curl_easy_setopt(c.get(), CURLOPT_READDATA, &up);
  } else if (r.method == "POST") {
    // Also switches the request to POST with a form content type. libcurl keeps the pointer
    // without copying the text, which works because r outlives the transfer. Empty fields give a
    // POST without a body, as the move request uses.
    curl_easy_setopt(c.get(), CURLOPT_POSTFIELDS, r.postFields.c_str());
  } else if (r.method != "GET") {
    // Replaces just the method word of a request that has no body. DELETE and the folder-creating
    // PUT go this way.
    curl_easy_setopt(c.get(), CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  a.curl = curl_easy_perform(c.get());
  // Read even after a failed transfer: the tests of cut answers need the status that arrived
  // before the connection closed.
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &a.status);
  // The absolute address a redirect would lead to. The string belongs to the handle, so it is
  // copied into the answer before the handle is cleaned up.
  char* loc = nullptr;
  if (curl_easy_getinfo(c.get(), CURLINFO_REDIRECT_URL, &loc) == CURLE_OK &&
      loc != nullptr) {
    a.location = loc;
  }
  curl_slist_free_all(hdr);
  return a;
}

using Json = std::unique_ptr<json_object, int (*)(json_object*)>;

// Text that is not JSON gives an empty holder. Str(), Int() and Items() accept the null pointer
// from it, so a bad answer shows up as a failed expectation and not as a crash. The holder
// releases the whole tree, and pointers obtained from inside it end with it.
Json Parse(const std::string& s) {
  return Json(json_tokener_parse(s.c_str()), json_object_put);
}

// Returns "<missing>" for a null object, an absent key, a JSON null or a value that is not a
// string. Tests compare against that marker to show that a field is present. The result is a copy,
// so it outlives the parsed tree.
std::string Str(json_object* j, const char* key) {
  json_object* v = nullptr;
  if (j == nullptr || !json_object_object_get_ex(j, key, &v) ||
      !json_object_is_type(v, json_type_string)) {
    return "<missing>";
  }
  return json_object_get_string(v);
}

// Returns -1 where the key is absent or not an integer. A test can therefore expect -1 to state
// that a field is left out, as for the size of a folder.
int64_t Int(json_object* j, const char* key) {
  json_object* v = nullptr;
  if (j == nullptr || !json_object_object_get_ex(j, key, &v) ||
      !json_object_is_type(v, json_type_int)) {
    return -1;
  }
  return json_object_get_int64(v);
}

// The entries of a folder description, borrowed from j. Null means the answer has no such list,
// which differs from an empty list of length 0, so tests check for null before asking the length.
json_object* Items(json_object* j) {
  json_object* emb = nullptr;
  json_object* items = nullptr;
  if (j == nullptr || !json_object_object_get_ex(j, "_embedded", &emb) ||
      !json_object_object_get_ex(emb, "items", &items)) {
    return nullptr;
  }
  return items;
}

// Lower-case hexadecimal, the form the service's md5 field is compared in: 16 digest bytes give 32
// characters. The three-byte buffer holds two digits and the terminating zero.
std::string Md5(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
  char hex[3];
  std::string s;
  for (unsigned int i = 0; i < n; i++) {
    snprintf(hex, sizeof(hex), "%02x", md[i]);
    s += hex;
  }
  return s;
}

// "2026-12-17T18:31:27+00:00"
bool IsTimeForm(const std::string& s) {
  // Each 'd' stands for a digit and the other characters for themselves. The form is checked, not
  // the calendar, and the offset has to be literally +00:00.
  const std::string form = "dddd-dd-ddTdd:dd:dd+00:00";
  if (s.size() != form.size()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    // The cast is needed because isdigit() is undefined for negative values, which a plain char
    // may hold.
    if (form[i] == 'd' ? !isdigit(static_cast<unsigned char>(s[i]))
                       : s[i] != form[i]) {
      return false;
    }
  }
  return true;
}

// Percent-encodes slashes and spaces too, so "/a/b c.txt" becomes "%2Fa%2Fb%20c.txt" and fits into
// one query value. The result is allocated by libcurl and has to go back through curl_free.
std::string Escape(const std::string& s) {
  char* e = curl_easy_escape(nullptr, s.c_str(), static_cast<int>(s.size()));
  std::string out = e;
  curl_free(e);
  return out;
}

// Repeatable test data: byte i is the low eight bits of (i * 131 + seed) / 8. Seed 7 starts 0, 17,
// 33, while seed 9 starts with 1, so their digests differ. The sequence repeats after 2048 bytes;
// the range tests start at 100, 1000 and 5000, none a multiple of that, so a body sent from offset
// 0 would not match.
std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + seed) >> 3);
  return s;
}

// Writes through the host file system, past the emulator, replacing earlier content. The stream
// closes on return, so a request sent afterwards finds the data in the file.
void PutHostFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty data also
// checks that the file exists.
std::string ReadHostFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Google Test builds a new fixture object for each test, so every test here has its own emulator
// process, and neither drive content nor counters or faults pass from one test to the next.
class EmulatorTest : public ::testing::Test {
 protected:
  // A fatal failure here makes Google Test skip the test body, so no test runs against an emulator
  // that did not start.
  void SetUp() override { ASSERT_EQ(0, emu.Start()); }

  // Sends a request with the emulator's own token and adds the body size to restBytes, which one
  // test compares with the emulator's counter. The query has to be percent-encoded already.
  // Requests made directly with Send() are not in that sum.
  Answer Rest(const std::string& method, const std::string& pathAndQuery) {
    Req r;
    r.method = method;
    r.url = emu.BaseUrl() + pathAndQuery;
    r.token = emu.Token();
    Answer a = Send(r);
    restBytes += static_cast<int64_t>(a.body.size());
    return a;
  }
  // Asks for a transfer link and returns its address, or "<missing>" when the request is refused;
  // status then tells why. Because overwrite=true is sent along, an upload link is also given for
  // a file that exists.
  std::string Link(const std::string& kind, const std::string& path,
                   long* status = nullptr) {
    Answer a = Rest("GET", "/v1/disk/resources/" + kind + "?path=" + Escape(path) +
                               "&overwrite=true");
    if (status != nullptr) *status = a.status;
    return Str(Parse(a.body).get(), "href");
  }

  EmulatorProcess emu;
  int64_t restBytes = 0;  // body bytes of every answer Rest() received
};

// The rows run in order on one drive and depend on it: /new is created (201) before the same
// request conflicts (409), and /dir/f.txt is deleted (204) only after the rows that need it, then
// is missing (404).
TEST_F(EmulatorTest, RestStatusTable) {
  ASSERT_EQ(0, mkdir(emu.DiskPath("/dir").c_str(), 0755));
  PutHostFile(emu.DiskPath("/dir/f.txt"), "hello");
  // An outside file that no request may reach, also not through a
  // symbolic link placed in the drive folder.
  PutHostFile(emu.DataDir() + "/outside.txt", "x");
  // The link points at the folder that holds outside.txt, so on the host "/link/outside.txt" does
  // resolve to that file. The table expects the emulator to act as if the link were absent: 404
  // for reading and deleting, 409 for a parent folder that is not there.
  ASSERT_EQ(0, symlink(emu.DataDir().c_str(), emu.DiskPath("/link").c_str()));
  // Queries are written out in encoded form, so that sequences such as "%2F.." or "%00" reach the
  // emulator exactly as shown.
  struct Case {
    const char* method;
    std::string query;
    long status;
  } cases[] = {
      {"GET", "/v1/disk/resources?path=%2Fdir%2Ff.txt", 200},
      {"GET", "/v1/disk/resources?path=disk%3A%2Fdir", 200},
      {"GET", "/v1/disk/resources?path=%2Fmissing", 404},
      {"GET", "/v1/disk/resources?path=%2F..%2Foutside.txt", 400},
      {"GET", "/v1/disk/resources?path=%2Fdir%2F%2Ff.txt", 400},
      {"GET", "/v1/disk/resources?path=%2Fdir%2F.%2Ff.txt", 400},
      {"GET", "/v1/disk/resources?path=%2Fdir%00x", 400},
      {"GET", "/v1/disk/resources?path=relative", 400},
      {"DELETE", "/v1/disk/resources?path=%2F..", 400},
      {"PUT", "/v1/disk/resources/?path=disk%3A%2Fnew", 201},
      {"PUT", "/v1/disk/resources/?path=disk%3A%2Fnew", 409},
      {"PUT", "/v1/disk/resources/?path=disk%3A%2Fno%2Fparent", 409},
      {"PUT", "/v1/disk/resources/?path=disk%3A%2Fdir%2Ff.txt%2Fsub", 409},
      {"GET", "/v1/disk/resources/download?path=%2Fmissing", 404},
      {"GET", "/v1/disk/resources/upload?path=%2Fno%2Fparent&overwrite=true", 409},
      {"GET", "/v1/disk/resources/upload?path=%2Fdir%2Ff.txt", 409},
      {"GET", "/v1/disk/resources/upload?path=%2Fdir&overwrite=true", 409},
      {"DELETE", "/v1/disk/resources?path=%2Fdir%2Ff.txt", 204},
      {"DELETE", "/v1/disk/resources?path=%2Fdir%2Ff.txt", 404},
      {"DELETE", "/v1/disk/resources?path=%2F", 403},
      {"GET", "/v1/disk/resources?path=%2Flink%2Foutside.txt", 404},
      {"GET", "/v1/disk/resources/download?path=%2Flink%2Foutside.txt", 404},
      {"GET", "/v1/disk/resources/upload?path=%2Flink%2Fnew&overwrite=true", 409},
      {"PUT", "/v1/disk/resources/?path=disk%3A%2Flink%2Fsub", 409},
      {"DELETE", "/v1/disk/resources?path=%2Flink", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.query);
    Answer a = Rest(c.method, c.query);
    EXPECT_EQ(c.status, a.status) << a.body;
    // A refusal must carry both texts in JSON, not just the status.
    if (c.status >= 400) {
      Json j = Parse(a.body);
      EXPECT_NE("<missing>", Str(j.get(), "error")) << a.body;
      EXPECT_NE("<missing>", Str(j.get(), "description")) << a.body;
    }
  }
  EXPECT_EQ("x", ReadHostFile(emu.DataDir() + "/outside.txt"));
  struct stat st;
  // Had the folder creation followed the link, "/link/sub" would have appeared here, next to
  // outside.txt.
  EXPECT_NE(0, stat((emu.DataDir() + "/sub").c_str(), &st));
  // The limit of 100 replaces the default page of 20, so the whole root is in one answer and the
  // missing link cannot just be on a later page.
  Json root = Parse(Rest("GET", "/v1/disk/resources?path=%2F&limit=100").body);
  ASSERT_NE(nullptr, Items(root.get()));
  for (size_t i = 0; i < json_object_array_length(Items(root.get())); i++) {
    EXPECT_NE("link", Str(json_object_array_get_idx(Items(root.get()), i), "name"));
  }
  EXPECT_EQ(0, stat(emu.DiskPath("/new").c_str(), &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_NE(0, stat(emu.DiskPath("/dir/f.txt").c_str(), &st));
}

// The empty token sends no Authorization header at all, the other a wrong one. Two tokens times
// three addresses give the 6 refusals expected in the counter.
TEST_F(EmulatorTest, TokenIsCheckedOnEveryRestCall) {
  for (const std::string& token : {std::string(), std::string("wrong")}) {
    for (const char* q : {"/v1/disk/", "/v1/disk/resources?path=%2F",
                          "/v1/disk/resources/last-uploaded?limit=1"}) {
      Req r;
      r.url = emu.BaseUrl() + q;
      r.token = token;
      Answer a = Send(r);
      EXPECT_EQ(401, a.status) << q;
      EXPECT_NE("<missing>", Str(Parse(a.body).get(), "error")) << a.body;
    }
  }
  EXPECT_EQ(6, emu.Counter("unauthorized"));
  // A revoked token stops working; a registered one starts working.
  ASSERT_EQ(200, emu.Control("/_emu/token?token=other"));
  // Registering another token leaves the first one valid. It is refused only after its own
  // revocation below.
  EXPECT_EQ(200, Rest("GET", "/v1/disk/").status);
  ASSERT_EQ(200, emu.Control("/_emu/revoke?token=" + emu.Token()));
  EXPECT_EQ(401, Rest("GET", "/v1/disk/").status);
}

TEST_F(EmulatorTest, DescriptionsDiskInfoAndLastUploaded) {
  ASSERT_EQ(0, mkdir(emu.DiskPath("/a").c_str(), 0755));
  std::string data = Pattern(1000, 7);
  PutHostFile(emu.DiskPath("/a/b c.txt"), data);
  Answer a = Rest("GET", "/v1/disk/resources?path=" + Escape("/a/b c.txt"));
  ASSERT_EQ(200, a.status);
  Json j = Parse(a.body);
  EXPECT_EQ("b c.txt", Str(j.get(), "name"));
  EXPECT_EQ("disk:/a/b c.txt", Str(j.get(), "path"));
  EXPECT_EQ("file", Str(j.get(), "type"));
  EXPECT_EQ(1000, Int(j.get(), "size"));
  EXPECT_EQ(Md5(data), Str(j.get(), "md5"));
  EXPECT_NE("<missing>", Str(j.get(), "resource_id"));
  EXPECT_TRUE(IsTimeForm(Str(j.get(), "modified"))) << a.body;
  EXPECT_TRUE(IsTimeForm(Str(j.get(), "created"))) << a.body;

  // A change on the host is seen at once (the digest cache notices it).
  std::string data2 = Pattern(1000, 9);
  // The new content has the same length as the old, so the size alone cannot reveal the change and
  // the digest has to be computed again.
  PutHostFile(emu.DiskPath("/a/b c.txt"), data2);
  a = Rest("GET", "/v1/disk/resources?path=" + Escape("/a/b c.txt"));
  EXPECT_EQ(Md5(data2), Str(Parse(a.body).get(), "md5"));

  // With a limit of 0 the list is still present but empty. The folder itself has no size field,
  // hence the -1 below.
  a = Rest("GET", "/v1/disk/resources?path=%2Fa&limit=0");
  j = Parse(a.body);
  EXPECT_EQ("dir", Str(j.get(), "type"));
  EXPECT_EQ(-1, Int(j.get(), "size"));
  ASSERT_NE(nullptr, Items(j.get()));
  EXPECT_EQ(0u, json_object_array_length(Items(j.get())));

  a = Rest("GET", "/v1/disk/");
  j = Parse(a.body);
  EXPECT_EQ(1000, Int(j.get(), "used_space"));
  EXPECT_GT(Int(j.get(), "total_space"), 1000);
  // The used space given here replaces the 1000 bytes that are really on the drive.
  ASSERT_EQ(200, emu.Control("/_emu/quota?total=5000&used=3000"));
  j = Parse(Rest("GET", "/v1/disk/").body);
  EXPECT_EQ(5000, Int(j.get(), "total_space"));
  EXPECT_EQ(3000, Int(j.get(), "used_space"));

  // last-uploaded: the newest file first; an empty drive gives no items.
  // The file written on the host is made a minute older first: the kernel
  // may stamp a new file with its coarse clock, which can read earlier than
  // the fine time a file changed a few milliseconds before was given.
  const timespec older[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, emu.DiskPath("/a/b c.txt").c_str(), older, 0));
  std::string href = Link("upload", "/a/new.bin");
  std::string body = "new";
  Req put;
  put.url = href;
  put.putBody = &body;
  ASSERT_EQ(201, Send(put).status);
  j = Parse(Rest("GET", "/v1/disk/resources/last-uploaded?limit=1").body);
  json_object* items = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(j.get(), "items", &items));
  ASSERT_EQ(1u, json_object_array_length(items));
  EXPECT_EQ("disk:/a/new.bin", Str(json_object_array_get_idx(items, 0), "path"));
  // Deletes the folder with both files in one request, which leaves the drive without files for
  // the next query.
  EXPECT_EQ(204, Rest("DELETE", "/v1/disk/resources?path=%2Fa").status);
  j = Parse(Rest("GET", "/v1/disk/resources/last-uploaded?limit=1").body);
  // Assigning j above released the previous tree, and items pointed into it, so it has to be
  // fetched again.
  ASSERT_TRUE(json_object_object_get_ex(j.get(), "items", &items));
  EXPECT_EQ(0u, json_object_array_length(items));
}

// The files are created from f249 down to f000, so a listing in creation order would fail.
// Three-digit padding makes the order of names equal to the order of numbers.
TEST_F(EmulatorTest, PagingByLimitAndOffsetInNameOrder) {
  ASSERT_EQ(0, mkdir(emu.DiskPath("/many").c_str(), 0755));
  for (int i = 249; i >= 0; i--) {
    char name[32];
    snprintf(name, sizeof(name), "/many/f%03d", i);
    PutHostFile(emu.DiskPath(name), "");
  }
  ASSERT_EQ(0, mkdir(emu.DiskPath("/empty").c_str(), 0755));
  // A null first name marks a page that is expected to be empty. At offset 200 there are 250 - 200
  // = 50 entries left, and offset 250 is past the last one yet still answers 200.
  struct Case {
    std::string query;
    size_t count;
    const char* first;
  } cases[] = {
      {"path=%2Fmany&limit=100&offset=0", 100, "f000"},
      {"path=%2Fmany&limit=100&offset=100", 100, "f100"},
      {"path=%2Fmany&limit=100&offset=200", 50, "f200"},
      {"path=%2Fmany&limit=100&offset=250", 0, nullptr},
      {"path=%2Fmany", 20, "f000"},  // default limit
      {"path=%2Fempty&limit=100&offset=0", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    Answer a = Rest("GET", "/v1/disk/resources?" + c.query);
    ASSERT_EQ(200, a.status);
    Json j = Parse(a.body);
    json_object* items = Items(j.get());
    ASSERT_NE(nullptr, items);
    EXPECT_EQ(c.count, json_object_array_length(items));
    if (c.first != nullptr) {
      EXPECT_EQ(c.first, Str(json_object_array_get_idx(items, 0), "name"));
    }
    json_object* emb = nullptr;
    json_object_object_get_ex(j.get(), "_embedded", &emb);
    // The total counts the whole folder, not the page: it stays 250 for the empty page at offset
    // 250. A missing total would read as -1.
    EXPECT_EQ(c.query.find("many") != std::string::npos ? 250 : 0,
              Int(emb, "total"));
  }
  EXPECT_EQ(400, Rest("GET", "/v1/disk/resources?path=%2Fmany&offset=-1").status);

  // A failing page fails only at its offset, as often as asked.
  ASSERT_EQ(
      200, emu.Control("/_emu/fault?name=list_fail&path=%2Fmany&value=100&count=1"));
  EXPECT_EQ(
      200, Rest("GET", "/v1/disk/resources?path=%2Fmany&limit=100&offset=0").status);
  EXPECT_EQ(
      500,
      Rest("GET", "/v1/disk/resources?path=%2Fmany&limit=100&offset=100").status);
  EXPECT_EQ(
      200,
      Rest("GET", "/v1/disk/resources?path=%2Fmany&limit=100&offset=100").status);
}

// The byte counters: what went through the links (a range as sent), and
// the bodies of the REST answers.
TEST_F(EmulatorTest, UploadAndDownloadThroughLinks) {
  ASSERT_EQ(0, mkdir(emu.DiskPath("/d").c_str(), 0755));
  // Running sums of what went over the transfer links, kept to compare with the emulator's
  // counters at the end.
  int64_t up = 0, down = 0;
  // An empty file, a single byte and 3145735 bytes. The three share one path, so the later rounds
  // also replace an existing file, and each round asks for a new upload link because a link is
  // good for one upload.
  for (size_t size : {size_t(0), size_t(1), size_t(3 << 20) + 7}) {
    SCOPED_TRACE(size);
    std::string data = Pattern(size, static_cast<unsigned>(size));
    std::string href = Link("upload", "/d/file.bin");
    ASSERT_NE("<missing>", href);
    Req put;
    put.url = href;
    put.putBody = &data;
    Answer a = Send(put);
    ASSERT_EQ(CURLE_OK, a.curl);
    EXPECT_EQ(201, a.status);
    up += static_cast<int64_t>(size);
    EXPECT_EQ(data, ReadHostFile(emu.DiskPath("/d/file.bin")));
    Json j = Parse(Rest("GET", "/v1/disk/resources?path=%2Fd%2Ffile.bin").body);
    EXPECT_EQ(Md5(data), Str(j.get(), "md5"));
    EXPECT_EQ(static_cast<int64_t>(size), Int(j.get(), "size"));

    Req get;
    get.url = Link("download", "/d/file.bin");
    a = Send(get);
    EXPECT_EQ(200, a.status);
    EXPECT_TRUE(a.body == data);
    down += static_cast<int64_t>(size);
    if (size > 100) {
      // The download link is used a second time, which upload links do not allow. The range adds
      // only the bytes sent: 3145735 - 100 = 3145635.
      get.range = "100-";
      a = Send(get);
      down += static_cast<int64_t>(size) - 100;
      EXPECT_EQ(206, a.status);
      EXPECT_TRUE(a.body == data.substr(100));
      // The last position in Content-Range is inclusive, so the header ends in
      // "100-3145734/3145735".
      EXPECT_NE(std::string::npos, a.headers.find("Content-Range: bytes 100-" +
                                                  std::to_string(size - 1) + "/" +
                                                  std::to_string(size)));
    }
  }
  // An upload link is used once; an unknown link is 404.
  std::string body = "x";
  Req put;
  put.url = Link("upload", "/d/once");
  put.putBody = &body;
  EXPECT_EQ(201, Send(put).status);
  EXPECT_EQ(404, Send(put).status);
  Req get;
  get.url = emu.BaseUrl() + "/transfer/0123456789abcdef";
  EXPECT_EQ(404, Send(get).status);
  // The extra 1 is the body sent to /d/once. The second attempt on that link was refused and adds
  // nothing.
  EXPECT_EQ(up + 1, emu.Counter("upload_bytes"));
  EXPECT_EQ(down, emu.Counter("download_bytes"));
  EXPECT_GT(restBytes, 0);
  // The two sums agree because this test makes its REST requests through Rest(), also those inside
  // Link(); what it sends directly goes to transfer addresses, which this counter leaves out.
  EXPECT_EQ(restBytes, emu.Counter("answer_bytes"));
  // Nothing of the uploads is left behind in the staging folder.
  EXPECT_EQ(0, rmdir((emu.DataDir() + "/tmp").c_str()));
}

// Folder times: by default a change moves only its direct parent's time;
// in ancestor mode every folder above it moves too. Checked for an upload,
// a folder creation and a deletion deep down.
TEST_F(EmulatorTest, FolderTimesOfParentOrAncestors) {
  ASSERT_EQ(0, mkdir(emu.DiskPath("/a").c_str(), 0755));
  ASSERT_EQ(0, mkdir(emu.DiskPath("/a/b").c_str(), 0755));
  // Uses EXPECT because a fatal assertion cannot appear in a function that returns a value.
  auto mtimeOf = [this](const char* p) {
    struct stat st;
    EXPECT_EQ(0, stat(emu.DiskPath(p).c_str(), &st));
    return static_cast<int64_t>(st.st_mtime);
  };
  // Sets a fixed time far in the past. A change seen later is then certain even within the same
  // second, which comparing with a recent time would not show.
  auto age = [this](const char* p) {
    struct timeval tv[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(0, utimes(emu.DiskPath(p).c_str(), tv));
  };
  // Order matters: the upload makes f.txt, which the third step deletes, and the second step makes
  // the folder c. After a round only c is left, and it is removed on the host so that the next
  // mode can create it again without a conflict.
  const std::function<void()> changes[] = {
      [&] {
        std::string body = "x";
        Req put;
        put.url = Link("upload", "/a/b/f.txt");
        put.putBody = &body;
        EXPECT_EQ(201, Send(put).status);
      },
      [&] {
        EXPECT_EQ(201,
                  Rest("PUT", "/v1/disk/resources?path=disk%3A%2Fa%2Fb%2Fc").status);
      },
      [&] {
        EXPECT_EQ(204,
                  Rest("DELETE", "/v1/disk/resources?path=%2Fa%2Fb%2Ff.txt").status);
      },
  };
  EXPECT_EQ(400, emu.Control("/_emu/folder_times?mode=sideways"));
  for (const char* mode : {"parent", "ancestors"}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(200, emu.Control(std::string("/_emu/folder_times?mode=") + mode));
    const bool all = strcmp(mode, "ancestors") == 0;
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      // Repeated before each change, since the previous one has already moved some of these times.
      for (const char* p : {"/", "/a", "/a/b"}) age(p);
      changes[i]();
      EXPECT_NE(1000000000, mtimeOf("/a/b"));
      // Compares two booleans, so both directions are tested: the time must have moved in ancestor
      // mode and must have stayed in parent mode.
      EXPECT_EQ(all, mtimeOf("/a") != 1000000000);
      EXPECT_EQ(all, mtimeOf("/") != 1000000000);
    }
    ASSERT_EQ(0, rmdir(emu.DiskPath("/a/b/c").c_str()));
  }
}

TEST_F(EmulatorTest, FaultsBreakDownloadsAndRefuseUploads) {
  std::string data = Pattern(200000, 3);
  PutHostFile(emu.DiskPath("/big"), data);
  // A fault for another file leaves this one alone.
  ASSERT_EQ(200,
            emu.Control("/_emu/fault?name=download_break&value=10&path=%2Fother"));
  Req get;
  get.url = Link("download", "/big");
  Answer a = Send(get);
  EXPECT_EQ(CURLE_OK, a.curl);
  EXPECT_TRUE(a.body == data);
  ASSERT_EQ(200, emu.Control("/_emu/clear_faults"));

  // Here value is the number of body bytes sent before the connection breaks. The status and
  // headers are out by then, so curl reports an error next to status 200 and 5000 received bytes.
  ASSERT_EQ(200, emu.Control("/_emu/fault?name=download_break&value=5000&count=2"));
  a = Send(get);
  EXPECT_NE(CURLE_OK, a.curl);
  EXPECT_EQ(200, a.status);
  EXPECT_EQ(5000u, a.body.size());
  get.range = "5000-";
  a = Send(get);
  EXPECT_NE(CURLE_OK, a.curl);
  EXPECT_EQ(206, a.status);
  // The break is counted from the start of the answer, not of the file: a range from 5000 delivers
  // bytes 5000 to 9999. The same link goes on working after each broken download.
  EXPECT_TRUE(a.body == data.substr(5000, 5000));
  a = Send(get);  // the fault fired twice and is gone
  EXPECT_EQ(CURLE_OK, a.curl);
  EXPECT_TRUE(a.body == data.substr(5000));

  long status = 0;
  // This refusal comes at the request for the link, so there is no address to upload to. The next
  // request passes because the single firing is used up.
  ASSERT_EQ(200, emu.Control("/_emu/fault?name=upload_507&count=1"));
  EXPECT_EQ("<missing>", Link("upload", "/u", &status));
  EXPECT_EQ(507, status);
  EXPECT_NE("<missing>", Link("upload", "/u", &status));
  // A total below the 200000 bytes already stored refuses the link itself. To test a refusal of
  // the transfer, the link is fetched below while the quota is 300000, and only then is the total
  // lowered to 200100, which leaves 100 bytes free.
  ASSERT_EQ(200, emu.Control("/_emu/quota?total=1000"));
  Link("upload", "/u", &status);
  EXPECT_EQ(507, status);
  ASSERT_EQ(200, emu.Control("/_emu/quota?total=300000"));
  std::string href = Link("upload", "/u");
  ASSERT_EQ(200, emu.Control("/_emu/quota?total=200100"));
  // More bytes than fit beside /big: refused after the body, and (for a
  // body large enough that curl waits for "100 Continue") before it.
  std::string large = Pattern(3 << 20, 5);
  // Both bodies go to the same address. The second still gets 507 and not 404, so a refused upload
  // does not spend the link.
  for (const std::string* body : {&data, &large}) {
    Req put;
    put.url = href;
    put.putBody = body;
    Answer refused = Send(put);
    // The refusal has to reach the client as a complete answer, not as a broken connection, even
    // though the body does not fit.
    EXPECT_EQ(CURLE_OK, refused.curl);
    EXPECT_EQ(507, refused.status);
    EXPECT_EQ("InsufficientStorage", Str(Parse(refused.body).get(), "error"));
  }
  struct stat st;
  EXPECT_NE(0, stat(emu.DiskPath("/u").c_str(), &st));

  // Without a count the fault keeps firing until it is cleared. It hits the description and the
  // download link of that path alike.
  ASSERT_EQ(200, emu.Control("/_emu/fault?name=status&path=%2Fbig&value=503"));
  EXPECT_EQ(503, Rest("GET", "/v1/disk/resources?path=%2Fbig").status);
  EXPECT_EQ(503, Rest("GET", "/v1/disk/resources/download?path=%2Fbig").status);
  ASSERT_EQ(200, emu.Control("/_emu/clear_faults"));
  EXPECT_EQ(200, Rest("GET", "/v1/disk/resources?path=%2Fbig").status);

  EXPECT_EQ(400, emu.Control("/_emu/fault?name=no_such_fault"));
  EXPECT_EQ(400, emu.Control("/_emu/fault?name=list_fail&value=0"));
}

// Space used follows the emulator's own uploads, replacements and
// deletions (a running total): a quota of 1500 bytes takes 1000 + 400, then
// refuses 200 more, and takes them once the 1000 are deleted or replaced
// by a smaller file.
TEST_F(EmulatorTest, UsedSpaceFollowsUploadsAndDeletions) {
  ASSERT_EQ(200, emu.Control("/_emu/quota?total=1500"));
  // Gets a link, sends the body and returns the status of the transfer. Were the link itself
  // refused, the address would be "<missing>" and the status 0, so a 507 here comes from the
  // upload.
  auto put = [&](const std::string& path, size_t size) {
    std::string body = Pattern(size, 4);
    Req r;
    r.url = Link("upload", path);
    r.putBody = &body;
    return Send(r).status;
  };
  // Used space step by step: 1000, then 1400; 1600 would exceed 1500. Replacing /a leaves 500 and
  // /c makes it 700; adding 900 again reaches 1600. Deleting /b leaves 300, so /d fits and the end
  // is 1200.
  EXPECT_EQ(201, put("/a", 1000));
  EXPECT_EQ(201, put("/b", 400));
  EXPECT_EQ(507, put("/c", 200));
  EXPECT_EQ(201, put("/a", 100));  // replaces 1000 bytes by 100
  EXPECT_EQ(201, put("/c", 200));
  EXPECT_EQ(507, put("/d", 900));
  EXPECT_EQ(204, Rest("DELETE", "/v1/disk/resources?path=%2Fb").status);
  EXPECT_EQ(201, put("/d", 900));
  EXPECT_EQ(1200, Int(Parse(Rest("GET", "/v1/disk/").body).get(), "used_space"));
  ASSERT_EQ(200, emu.Control("/_emu/quota?total=1099511627776"));
}

// Service-wide faults: bursts of an error status (with Retry-After), answers
// cut off mid-body, and slow answers, for every REST request or one kind.
TEST_F(EmulatorTest, ServiceWideBurstsCutsAndSlowAnswers) {
  ASSERT_EQ(0, mkdir(emu.DiskPath("/d").c_str(), 0755));
  const std::string list = "/v1/disk/resources?path=%2Fd";
  // The kind limits the fault to listings. The request for the disk information in between passes
  // and does not use up one of the two firings.
  ASSERT_EQ(200, emu.Control("/_emu/fault?name=burst&value=429&kind=list&count=2"
                             "&retry_after=7"));
  Answer a = Rest("GET", list);
  EXPECT_EQ(429, a.status);
  // The line end is part of the search, so the value has to be exactly 7.
  EXPECT_NE(std::string::npos, a.headers.find("Retry-After: 7\r\n")) << a.headers;
  EXPECT_EQ("TooManyRequests", Str(Parse(a.body).get(), "error"));
  EXPECT_EQ(200, Rest("GET", "/v1/disk/").status);  // another kind
  EXPECT_EQ(429, Rest("GET", list).status);
  EXPECT_EQ(200, Rest("GET", list).status);  // two firings, then gone

  // Without a kind, every REST request; a burst refuses before the token
  // is looked at, and changes nothing.
  ASSERT_EQ(200, emu.Control("/_emu/fault?name=burst&value=503"));
  for (const char* m : {"GET", "DELETE", "PUT"}) {
    // DELETE targets the existing /d and PUT the absent /e. The host checks below can then show
    // that the refused requests neither removed nor created anything.
    a = Rest(m, std::string(m) == "PUT" ? "/v1/disk/resources?path=%2Fe" : list);
    EXPECT_EQ(503, a.status) << m;
    EXPECT_EQ(std::string::npos, a.headers.find("Retry-After")) << m;
  }
  // No token is set: an answer of 503 and not 401 shows that the burst comes before the token
  // check.
  Req anon;
  anon.url = emu.BaseUrl() + list;
  EXPECT_EQ(503, Send(anon).status);
  ASSERT_EQ(200, emu.Control("/_emu/clear_fault?name=burst"));
  struct stat st;
  EXPECT_EQ(0, stat(emu.DiskPath("/d").c_str(), &st));
  EXPECT_NE(0, stat(emu.DiskPath("/e").c_str(), &st));

  // A cut: the status and the full length go out, then part of the body
  // (or none) and the connection closes.
  const std::string whole = Rest("GET", list).body;
  // A value of 0 is meaningful here: headers only. The disk information asked first passes
  // untouched, and the single firing is left for the listing.
  for (int keep : {0, 10}) {
    ASSERT_EQ(200, emu.Control("/_emu/fault?name=cut&kind=list&count=1&value=" +
                               std::to_string(keep)));
    EXPECT_EQ(200, Rest("GET", "/v1/disk/").status);
    a = Rest("GET", list);
    EXPECT_NE(CURLE_OK, a.curl) << keep;
    EXPECT_EQ(200, a.status);
    EXPECT_EQ(whole.substr(0, static_cast<size_t>(keep)), a.body);
  }
  EXPECT_EQ(whole, Rest("GET", list).body);

  // Slow answers of one kind only: the listing leaves the single firing to
  // the disk request.
  ASSERT_EQ(200, emu.Control("/_emu/fault?name=slow&kind=disk&value=1500&count=1"));
  EXPECT_EQ(200, Rest("GET", list).status);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(200, Rest("GET", "/v1/disk/").status);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));

  // Refused settings: a missing value for burst and cut, a burst status that is no error, an
  // unknown kind, a kind on a fault bound to a path, and retry_after on a fault other than a
  // burst.
  for (const char* bad :
       {"name=burst", "name=burst&value=200", "name=burst&value=503&kind=nope",
        "name=cut", "name=status&path=%2Fd&value=500&kind=list",
        "name=slow&value=5&retry_after=3"}) {
    EXPECT_EQ(400, emu.Control(std::string("/_emu/fault?") + bad)) << bad;
  }
}

// The answer delay stands for the real service's round trip: every request
// of the service waits it out, the REST interface, OAuth and both transfer
// links alike (a lower bound only: a busy machine adds to it), from the
// command line or set through the control interface. Control requests are
// never delayed: with a minute set they still answer (the fixture gives
// them 30 s).
TEST(EmulatorDelayTest, EveryServiceAnswerWaitsControlsDoNot) {
  // A plain test without the fixture, because the delay has to be given when the emulator starts.
  const int kDelayMs = 300;
  EmulatorProcess emu;
  EmulatorOptions opt;
  opt.delay_ms = kDelayMs;
  ASSERT_EQ(0, emu.Start(opt));
  ASSERT_EQ(0, mkdir(emu.DiskPath("/d").c_str(), 0755));
  PutHostFile(emu.DiskPath("/d/f.bin"), "old");
  auto link = [&emu](const std::string& kind) {
    Req r;
    r.url = emu.BaseUrl() + "/v1/disk/resources/" + kind +
            "?path=%2Fd%2Ff.bin&overwrite=true";
    r.token = emu.Token();
    return Str(Parse(Send(r).body).get(), "href");
  };
  // Declared before the cases because the upload case keeps a pointer to it.
  const std::string body = "new body";
  struct Case {
    const char* what;
    Req req;
    long status;
  };
  // The links for the transfer cases are fetched while this list is built, outside the timed part,
  // so the time of each case covers one request only. The first entry is used again further down
  // and must stay a request that answers 200.
  std::vector<Case> cases;
  auto rest = [&](const char* what, const std::string& pathAndQuery, long status) {
    Req r;
    r.url = emu.BaseUrl() + pathAndQuery;
    r.token = emu.Token();
    cases.push_back({what, r, status});
  };
  rest("disk information", "/v1/disk/", 200);
  rest("listing", "/v1/disk/resources?path=%2Fd", 200);
  rest("download link", "/v1/disk/resources/download?path=%2Fd%2Ff.bin", 200);
  rest("change check", "/v1/disk/resources/last-uploaded?limit=1", 200);
  rest("refused request", "/v1/disk/resources?path=%2Fmissing", 404);
  Req download;
  download.url = link("download");
  cases.push_back({"download", download, 200});
  Req upload;
  upload.url = link("upload");
  upload.putBody = &body;
  cases.push_back({"upload", upload, 201});
  // The code is unknown, so this one ends in 400: error answers of the OAuth part have to wait as
  // well.
  Req token;
  token.method = "POST";
  token.url = emu.BaseUrl() + "/token";
  token.postFields = "grant_type=authorization_code&code=none";
  cases.push_back({"token exchange", token, 400});
  for (const Case& c : cases) {
    // The steady clock does not jump when the system time is set, so the measured span cannot come
    // out too short.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.status, Send(c.req).status) << c.what;
    EXPECT_GE(std::chrono::steady_clock::now() - t0,
              std::chrono::milliseconds(kDelayMs))
        << c.what;
  }
  // The delayed upload did replace the old content.
  EXPECT_EQ(body, ReadHostFile(emu.DiskPath("/d/f.bin")));

  // Set at run time: off, then a minute, under which controls still answer.
  ASSERT_EQ(200, emu.Control("/_emu/delay?ms=0"));
  ASSERT_EQ(200, emu.Control("/_emu/delay?ms=60000"));
  EXPECT_EQ(200, emu.Control("/_emu/reset_counters"));
  // Still 0 after further control requests, so these are not counted. For the same reason the
  // count below is exactly 1, from the single service request.
  EXPECT_EQ(0, emu.Counter("total"));
  ASSERT_EQ(200, emu.Control("/_emu/delay?ms=" + std::to_string(kDelayMs)));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(200, Send(cases[0].req).status);
  EXPECT_GE(std::chrono::steady_clock::now() - t0,
            std::chrono::milliseconds(kDelayMs));
  EXPECT_EQ(1, emu.Counter("total"));
  // The largest accepted delay is 60000, as set above; one more is refused, as are a missing, a
  // negative and a non-numeric value.
  for (const char* bad : {"", "ms=-1", "ms=60001", "ms=x"}) {
    EXPECT_EQ(400, emu.Control(std::string("/_emu/delay?") + bad)) << bad;
  }
}

// A move, through the REST request or the way a user moves an item in the
// service's web interface, keeps what the item is (id, digest, times, also
// of what a folder holds) and moves the times of both parent folders; a
// file put later where an item moved away from is another item.
TEST_F(EmulatorTest, MovesKeepIdentityAndMoveBothParentTimes) {
  for (const char* d : {"/src", "/src/dir", "/dst"}) {
    ASSERT_EQ(0, mkdir(emu.DiskPath(d).c_str(), 0755));
  }
  PutHostFile(emu.DiskPath("/src/a.txt"), "aaa");
  PutHostFile(emu.DiskPath("/src/dir/b.txt"), Pattern(5000, 3));
  // The limit of 0 keeps the entries of a folder out of its description.
  auto describe = [this](const std::string& p) {
    return Parse(
        Rest("GET", "/v1/disk/resources?path=" + Escape(p) + "&limit=0").body);
  };
  // Joins the fields a move must keep into one string to compare. A folder has no digest to
  // compare, so that part may read "<missing>" on both sides.
  auto identity = [&](const std::string& p) {
    Json j = describe(p);
    return Str(j.get(), "resource_id") + " " + Str(j.get(), "md5") + " " +
           Str(j.get(), "modified") + " " + Str(j.get(), "created");
  };
  // Taken before the first move and compared after the last one. By then a.txt has moved twice,
  // and b.txt has travelled along inside its folder.
  const std::string a = identity("/src/a.txt");
  const std::string dir = identity("/src/dir");
  const std::string b = identity("/src/dir/b.txt");
  auto aged = [this](const char* p) {
    struct stat st;
    EXPECT_EQ(0, stat(emu.DiskPath(p).c_str(), &st));
    return st.st_mtime == 1000000000;
  };
  // The moves build on each other: the third takes the file from where the first put it and places
  // it in the folder the second brought over.
  struct Case {
    bool rest;  // the REST request; else the web interface's move
    const char* from;
    const char* to;
    const char* fromParent;
    const char* toParent;
  } cases[] = {
      {false, "/src/a.txt", "/dst/a.txt", "/src", "/dst"},
      {true, "/src/dir", "/dst/dir2", "/src", "/dst"},
      {false, "/dst/a.txt", "/dst/dir2/a again.txt", "/dst", "/dst/dir2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    // Both parents are set back before each move, so a time that differs afterwards was changed by
    // this move and not by an earlier one.
    for (const char* p : {c.fromParent, c.toParent}) {
      struct timeval tv[2] = {{1000000000, 0}, {1000000000, 0}};
      ASSERT_EQ(0, utimes(emu.DiskPath(p).c_str(), tv));
    }
    if (c.rest) {
      Answer ans = Rest("POST", "/v1/disk/resources/move?from=" + Escape(c.from) +
                                    "&path=" + Escape(c.to) + "&overwrite=false");
      EXPECT_EQ(201, ans.status);
      // The answer links to the item at its new place, with the "disk:" prefix and the path
      // percent-encoded.
      EXPECT_EQ(emu.BaseUrl() +
                    "/v1/disk/resources?path=" + Escape(std::string("disk:") + c.to),
                Str(Parse(ans.body).get(), "href"));
    } else {
      EXPECT_EQ(200, emu.MoveOnDrive(c.from, c.to));
    }
    EXPECT_EQ(404, Rest("GET", "/v1/disk/resources?path=" + Escape(c.from)).status);
    EXPECT_FALSE(aged(c.fromParent));
    EXPECT_FALSE(aged(c.toParent));
  }
  EXPECT_EQ(a, identity("/dst/dir2/a again.txt"));
  EXPECT_EQ(dir, identity("/dst/dir2"));
  EXPECT_EQ(b, identity("/dst/dir2/b.txt"));

  // A file written where one moved away from has an id of its own.
  PutHostFile(emu.DiskPath("/src/a.txt"), "aaa");
  EXPECT_NE(Str(describe("/src/a.txt").get(), "resource_id"),
            Str(describe("/dst/dir2/a again.txt").get(), "resource_id"));

  // Refusals of the web interface's move leave everything where it was.
  struct Refusal {
    const char* from;
    const char* to;
    int status;
  } refusals[] = {
      {"/nothing", "/dst/x", 404},
      {"/src/a.txt", "/dst/dir2/b.txt", 409},   // something is there
      {"/src/a.txt", "/no folder/a.txt", 409},  // no folder for it
      {"/dst/dir2", "/dst/dir2/inside", 409},   // into itself
      {"/src/a.txt", "/dst/../a.txt", 400},
      {"/", "/dst/root", 403},
  };
  // The refusals run on the state the moves left behind. The two content checks after the loop
  // cover the file that was to be moved and the one that stood in its way.
  for (const Refusal& r : refusals) {
    EXPECT_EQ(r.status, emu.MoveOnDrive(r.from, r.to)) << r.from << " " << r.to;
  }
  EXPECT_EQ("aaa", ReadHostFile(emu.DiskPath("/src/a.txt")));
  EXPECT_EQ(Pattern(5000, 3), ReadHostFile(emu.DiskPath("/dst/dir2/b.txt")));
}

TEST_F(EmulatorTest, BackgroundDeletionAndRawEntries) {
  ASSERT_EQ(0, mkdir(emu.DiskPath("/slow").c_str(), 0755));
  PutHostFile(emu.DiskPath("/slow/x"), "x");
  ASSERT_EQ(200, emu.Control("/_emu/fault?name=delete_202&path=%2Fslow&value=200"));
  Answer a = Rest("DELETE", "/v1/disk/resources?path=%2Fslow");
  EXPECT_EQ(202, a.status);
  EXPECT_NE("<missing>", Str(Parse(a.body).get(), "href"));
  // The folder is still there right after the 202: the deletion has been accepted but not yet
  // carried out.
  EXPECT_EQ(200, Rest("GET", "/v1/disk/resources?path=%2Fslow").status);
  int status = 200;
  // Polls until the folder is gone, with at most 100 pauses of 50 ms, about 5 s, so a deletion
  // that never finishes fails the test instead of blocking it.
  for (int i = 0; i < 100 && status == 200; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    status = Rest("GET", "/v1/disk/resources?path=%2Fslow").status;
  }
  EXPECT_EQ(404, status);

  // Raw entries follow the real ones, exactly as given.
  PutHostFile(emu.DiskPath("/real"), "r");
  // The adjacent literals join into one JSON object. It has no md5, and the last check shows that
  // the emulator adds none.
  const std::string hostile =
      R"({"name":"..","path":"disk:/../x","type":"file","size":1,)"
      R"("resource_id":"r","created":"x","modified":"y"})";
  ASSERT_EQ(200, emu.Control("/_emu/raw_entry?parent=%2F", hostile));
  EXPECT_EQ(400, emu.Control("/_emu/raw_entry?parent=%2F", "not json"));
  Json j = Parse(Rest("GET", "/v1/disk/resources?path=%2F&limit=100").body);
  json_object* items = Items(j.get());
  ASSERT_NE(nullptr, items);
  // One real file and one raw entry. The refused text that was not JSON has left no entry behind.
  ASSERT_EQ(2u, json_object_array_length(items));
  EXPECT_EQ("real", Str(json_object_array_get_idx(items, 0), "name"));
  json_object* raw = json_object_array_get_idx(items, 1);
  EXPECT_EQ("disk:/../x", Str(raw, "path"));
  EXPECT_EQ("<missing>", Str(raw, "md5"));
}

TEST_F(EmulatorTest, OAuthCodeExchange) {
  const std::string base = emu.BaseUrl();
  const std::string client = "client_id=0123456789abcdef0123456789abcdef";
  // The authorisation address shows a consent page carrying the state,
  // escaped, into its form.
  Req r;
  // The state decodes to s 1"<b>. Unescaped, the quote would end the attribute value and the tag
  // would become part of the page, so the checks below expect the escaped form and no plain tag.
  r.url =
      base + "/authorize?response_type=code&" + client + "&state=s%201%22%3Cb%3E";
  Answer a = Send(r);
  ASSERT_EQ(200, a.status);
  EXPECT_NE(std::string::npos,
            a.body.find("<form method=\"post\" action=\"/authorize\">"));
  EXPECT_NE(std::string::npos,
            a.body.find("name=\"state\" value=\"s 1&quot;&lt;b&gt;\""));
  EXPECT_EQ(std::string::npos, a.body.find("<b>"));
  // An unknown client gets an error at once and is not sent on to a redirect address.
  r.url = base + "/authorize?response_type=code&client_id=ffff&state=s";
  EXPECT_EQ(400, Send(r).status);

  // Its buttons post the decision; the browser goes on to the redirect
  // address with a code (allow) or an error (deny), and the state.
  Req post;
  post.method = "POST";
  post.url = base + "/authorize";
  post.postFields = "response_type=code&" + client + "&state=s%201&decision=deny";
  a = Send(post);
  EXPECT_EQ(303, a.status);
  // Send() does not follow the redirect, so nothing has to listen at that address. The state comes
  // back encoded again, with its space as %20.
  EXPECT_EQ("http://127.0.0.1/cirrad/oauth?error=access_denied&state=s%201",
            a.location);
  post.postFields = "response_type=code&client_id=ffff&state=s%201&decision=allow";
  EXPECT_EQ(400, Send(post).status);
  post.postFields = "response_type=code&" + client + "&state=s%201&decision=allow";
  a = Send(post);
  ASSERT_EQ(303, a.status);
  const std::string prefix = "http://127.0.0.1/cirrad/oauth?code=";
  const std::string suffix = "&state=s%201";
  // Checked before the cuts below: the location has to be longer than both known parts together,
  // or the length of the code in between would be zero or wrap around.
  ASSERT_GT(a.location.size(), prefix.size() + suffix.size()) << a.location;
  ASSERT_EQ(prefix, a.location.substr(0, prefix.size())) << a.location;
  ASSERT_EQ(suffix, a.location.substr(a.location.size() - suffix.size()));
  const std::string code = a.location.substr(
      prefix.size(), a.location.size() - prefix.size() - suffix.size());
  ASSERT_FALSE(code.empty());

  // The order is part of the test: the wrong secret and the wrong grant type must not spend the
  // code, the third request does, and repeating the same form is then refused.
  struct Case {
    std::string form;
    long status;
    const char* error;
  } cases[] = {
      {"client_id=0123456789abcdef0123456789abcdef&client_secret=bad&code=" + code +
           "&grant_type=authorization_code",
       400, "invalid_client"},
      {"client_id=0123456789abcdef0123456789abcdef&client_secret=test-secret&code=" +
           code + "&grant_type=password",
       400, "unsupported_grant_type"},
      {"client_id=0123456789abcdef0123456789abcdef&client_secret=test-secret&code=" +
           code + "&grant_type=authorization_code",
       200, nullptr},
      // The code is spent.
      {"client_id=0123456789abcdef0123456789abcdef&client_secret=test-secret&code=" +
           code + "&grant_type=authorization_code",
       400, "invalid_grant"},
  };
  std::string token;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    Req p;
    p.method = "POST";
    p.url = base + "/token";
    p.postFields = c.form;
    a = Send(p);
    EXPECT_EQ(c.status, a.status);
    Json j = Parse(a.body);
    if (c.error != nullptr) {
      EXPECT_EQ(c.error, Str(j.get(), "error"));
      EXPECT_NE("<missing>", Str(j.get(), "error_description"));
    } else {
      token = Str(j.get(), "access_token");
      EXPECT_EQ("bearer", Str(j.get(), "token_type"));
      EXPECT_GT(Int(j.get(), "expires_in"), 0);
      EXPECT_NE("<missing>", Str(j.get(), "refresh_token"));
    }
  }
  // The token obtained by the exchange has to open the REST interface like the emulator's own.
  Req rest;
  rest.url = base + "/v1/disk/";
  rest.token = token;
  EXPECT_EQ(200, Send(rest).status);
  // Refused requests count too: two page requests and three posted decisions make 5, and the four
  // exchanges make 4.
  EXPECT_EQ(5, emu.Counter("authorize"));
  EXPECT_EQ(4, emu.Counter("token"));
  ASSERT_EQ(200, emu.Control("/_emu/reset_counters"));
  EXPECT_EQ(0, emu.Counter("token"));
}

// Tokens registered for an account open that account's drive only: what
// one uploads, lists or fetches never comes from or lands in another's.
TEST_F(EmulatorTest, AccountsHaveDrivesOfTheirOwn) {
  // Two ways into an account: a token registered directly for alice, and for bob a code that is
  // first exchanged for a token.
  ASSERT_EQ(200, emu.Control("/_emu/token?token=tok-a&account=alice"));
  ASSERT_EQ(200, emu.Control("/_emu/code?code=code-b&account=bob"));
  // Refused account names: a parent folder, a name with a slash and one with a space. Names appear
  // as folders below the data folder, as the host checks further down show.
  for (const char* bad :
       {"/_emu/token?token=t&account=..", "/_emu/token?token=t&account=a%2Fb",
        "/_emu/code?code=c&account=a%20b"}) {
    EXPECT_EQ(400, emu.Control(bad)) << bad;
  }
  Req p;
  p.method = "POST";
  p.url = emu.BaseUrl() + "/token";
  p.postFields =
      "client_id=0123456789abcdef0123456789abcdef&client_secret="
      "test-secret&code=code-b&grant_type=authorization_code";
  const std::string tokB = Str(Parse(Send(p).body).get(), "access_token");
  ASSERT_NE("<missing>", tokB);

  // Like Rest(), but with the token of a chosen account.
  auto as = [&](const std::string& token, const std::string& method,
                const std::string& pathAndQuery) {
    Req r;
    r.method = method;
    r.url = emu.BaseUrl() + pathAndQuery;
    r.token = token;
    return Send(r);
  };
  const std::string data = "alice's own";
  Req put;
  put.url =
      Str(Parse(as("tok-a", "GET", "/v1/disk/resources/upload?path=%2Fx.txt").body)
              .get(),
          "href");
  // No token is set on the transfer: the link alone decides whose drive the body lands in.
  put.putBody = &data;
  ASSERT_EQ(201, Send(put).status);
  EXPECT_EQ(201, as(tokB, "PUT", "/v1/disk/resources?path=%2Fbobs").status);

  EXPECT_EQ(data, ReadHostFile(emu.DataDir() + "/accounts/alice/disk/x.txt"));
  struct stat st;
  EXPECT_EQ(0, stat((emu.DataDir() + "/accounts/bob/disk/bobs").c_str(), &st));
  // DiskPath() belongs to the emulator's own token, a third drive that must hold neither item.
  EXPECT_NE(0, stat(emu.DiskPath("/x.txt").c_str(), &st));
  EXPECT_NE(0, stat(emu.DiskPath("/bobs").c_str(), &st));
  EXPECT_EQ(404, as(tokB, "GET", "/v1/disk/resources?path=%2Fx.txt").status);
  EXPECT_EQ(
      404,
      as(emu.Token(), "GET", "/v1/disk/resources/download?path=%2Fx.txt").status);
  Json root = Parse(as(tokB, "GET", "/v1/disk/resources?path=%2F").body);
  // The folder bob created is the single entry; alice's file does not show.
  EXPECT_EQ(1u, json_object_array_length(Items(root.get())));
  Req get;
  get.url =
      Str(Parse(as("tok-a", "GET", "/v1/disk/resources/download?path=%2Fx.txt").body)
              .get(),
          "href");
  EXPECT_EQ(data, Send(get).body);
  // Each account is named in its disk information.
  Json disk = Parse(as(tokB, "GET", "/v1/disk/").body);
  json_object* user = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(disk.get(), "user", &user));
  EXPECT_EQ("bob", Str(user, "login"));
  EXPECT_EQ("bob", Str(user, "uid"));
}

// Empty because the test starts its two emulators itself, with HTTPS switched on.
class EmulatorHttpsTest : public ::testing::Test {};

TEST_F(EmulatorHttpsTest, PeerIsVerifiedAgainstTheTestCa) {
  EmulatorProcess emu;
  EmulatorProcess::Options o;
  o.https = true;
  ASSERT_EQ(0, emu.Start(o));
  ASSERT_EQ(0, emu.BaseUrl().compare(0, 8, "https://"));
  EmulatorProcess other;  // only for a CA that did not sign emu's certificate
  ASSERT_EQ(0, other.Start(o));
  ASSERT_NE(emu.CaFile(), other.CaFile());

  Req r;
  r.url = emu.BaseUrl() + "/v1/disk/";
  r.token = emu.Token();
  r.caFile = emu.CaFile();
  EXPECT_EQ(200, Send(r).status);
  r.caFile = other.CaFile();
  // The handshake fails before a request is sent, so there is no HTTP status and it stays 0.
  Answer a = Send(r);
  EXPECT_NE(CURLE_OK, a.curl);
  EXPECT_EQ(0, a.status);
  r.caFile.clear();  // the system's trust store does not know the test CA
  EXPECT_NE(CURLE_OK, Send(r).curl);
  // Links handed out over HTTPS are HTTPS links on the same name, and
  // carry bodies both ways (with ranges) under the same verification.
  ASSERT_EQ(0, mkdir(emu.DiskPath("/d").c_str(), 0755));
  r.url = emu.BaseUrl() + "/v1/disk/resources/upload?path=%2Fd%2Fx&overwrite=true";
  // The CA was cleared for the previous check, and the requests from here on need it again.
  r.caFile = emu.CaFile();
  a = Send(r);
  ASSERT_EQ(200, a.status);
  std::string href = Str(Parse(a.body).get(), "href");
  // The link must begin with the full base address, so scheme, name and port are compared in one
  // step.
  EXPECT_EQ(0, href.compare(0, emu.BaseUrl().size(), emu.BaseUrl()));
  std::string data = Pattern((2 << 20) + 3, 11);
  Req put;
  put.url = href;
  put.caFile = emu.CaFile();
  put.putBody = &data;
  EXPECT_EQ(201, Send(put).status);
  EXPECT_TRUE(ReadHostFile(emu.DiskPath("/d/x")) == data);
  r.url = emu.BaseUrl() + "/v1/disk/resources/download?path=%2Fd%2Fx";
  a = Send(r);
  ASSERT_EQ(200, a.status);
  Req get;
  get.url = Str(Parse(a.body).get(), "href");
  get.caFile = emu.CaFile();
  get.range = "1000-";
  a = Send(get);
  EXPECT_EQ(206, a.status);
  EXPECT_TRUE(a.body == data.substr(1000));
  // The main server's links count their bytes too.
  EXPECT_EQ(static_cast<int>(data.size()), emu.Counter("upload_bytes"));
  EXPECT_EQ(static_cast<int>(data.size()) - 1000, emu.Counter("download_bytes"));
}

TEST(EmulatorFixtureTest, ServiceSettingsFiles) {
  EmulatorProcess emu;
  ASSERT_EQ(0, emu.Start());
  // Placed inside the data folder, so it is removed together with it.
  std::string root = emu.DataDir() + "/approot";
  ASSERT_EQ(0, emu.WriteServiceSettings(root));
  Json j = Parse(ReadHostFile(root + "/etc/service.json"));
  EXPECT_EQ(emu.BaseUrl(), Str(j.get(), "api_url"));
  EXPECT_EQ(emu.BaseUrl(), Str(j.get(), "oauth_url"));
  EXPECT_EQ("0123456789abcdef0123456789abcdef", Str(j.get(), "client_id"));
  struct stat st;
  ASSERT_EQ(0, stat((root + "/etc/service_secret.json").c_str(), &st));
  // The secret may be read and written by its owner only. The mask drops the file type bits that
  // st_mode also holds.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ("test-secret",
            Str(Parse(ReadHostFile(root + "/etc/service_secret.json")).get(),
                "client_secret"));
  // Stop ends the process; the folder goes with the object.
  pid_t pid = emu.Pid();
  emu.Stop();
  // Signal 0 delivers nothing and only tests whether the process exists. An ended child that
  // nobody waited for would still be found, so a failure here also shows that it was collected.
  EXPECT_NE(0, kill(pid, 0));
}

}  // namespace
