// Remote file system against the emulator of the service: look-ups, paged
// listings, hostile entries, the modification-time map, download with
// resume and digest check, upload, folder creation, deletion and moves.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cir_api.h"
#include "cirrad_api.h"
#include "client_env.h"
#include "client_suite.h"

using client_test::Exists;
using client_test::Pattern;
using client_test::ReadFile;

namespace {

std::string Md5Hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

int CountEntries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  int n = 0;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) ++n;
  }
  closedir(d);
  return n;
}

class CirApiTest : public ClientSuite {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ClientSuite::SetUp());
    api.SetHomePath(env->home.c_str());
    mapDir = env->root + "/time_map_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fsm.reset(new CirApiFSM(&api, mapDir.c_str()));
    staging = env->root + "/staging_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_EQ(0, fsm->SetTempDir(staging.c_str()));
    LiveAPI::SetDownloadBandwidth(0);
    LiveAPI::SetUploadBandwidth(0);
  }
  static std::string Item(const std::string& id, const std::string& name,
                          const std::string& path, const std::string& extra) {
    return "{\"resource_id\":\"" + id + "\",\"name\":\"" + name +
           "\",\"created\":\"2026-12-17T18:31:27+00:00\","
           "\"modified\":\"2026-12-17T18:31:28+00:00\",\"path\":\"" +
           path + "\"" + extra + "}";
  }
  static const char* FileExtra() {
    return ",\"type\":\"file\",\"md5\":\"d41d8cd98f00b204e9800998ecf8427e\","
           "\"size\":0";
  }
  // Makes drive folder DIR with N files named after FORMAT (one int,
  // counted from 0), each holding CONTENT, or its own name when CONTENT is
  // empty; their names go to *NAMES when given.
  static void FillFolder(const std::string& dir, int n, const char* format,
                         const std::string& content,
                         std::set<std::string>* names = nullptr) {
    env->MkdirRemote(dir);
    for (int i = 0; i < n; ++i) {
      char name[32];
      snprintf(name, sizeof(name), format, i);
      ASSERT_TRUE(
          env->PutRemote(dir + "/" + name, content.empty() ? name : content));
      if (names != nullptr) names->insert(name);
    }
  }

  // Names handed out by a full walk; rc of the last Next.
  static int Walk(CirApiFileList* l, std::vector<std::string>* names) {
    int rc = 0;
    while (l->HasNext()) {
      names->push_back(l->GetFileInfo()->getName());
      rc = l->Next();
      if (rc != 0) break;
    }
    return rc;
  }

  LiveAPI api;
  std::unique_ptr<CirApiFSM> fsm;
  std::string mapDir;
  std::string staging;
};

TEST_F(CirApiTest, LookUpFileFolderAndMissing) {
  std::string data = "look-up content";
  ASSERT_TRUE(env->PutRemote("/look/sub dir/a file.txt", data));
  std::unique_ptr<CirApiFile> f;
  ASSERT_EQ(0, fsm->GetFileInfo("/look/sub dir/a file.txt", f));
  ASSERT_TRUE(f);
  EXPECT_STREQ("/look/sub dir/a file.txt", f->getFullPath());
  EXPECT_STREQ("/look/sub dir/a file.txt", f->getID());
  EXPECT_STREQ("/look/sub dir", f->getParentPath());
  EXPECT_STREQ("a file.txt", f->getName());
  EXPECT_EQ(static_cast<int64_t>(data.size()), f->getSize());
  EXPECT_EQ(Md5Hex(data), f->getSha1());
  EXPECT_FALSE(f->isFolder());
  EXPECT_TRUE(f->isRegularFile());
  EXPECT_EQ(f->tMTime * 1000, f->getModifiedTimeMS());

  FileInfo* d = nullptr;
  ASSERT_EQ(0, fsm->GetFileInfo("/look/sub dir", &d));
  ASSERT_NE(nullptr, d);
  EXPECT_TRUE(d->isFolder());
  EXPECT_EQ(0, d->getSize());
  EXPECT_STREQ("/look", d->getParentPath());
  delete d;

  ASSERT_EQ(0, fsm->GetFileInfo("/", f));  // the drive root itself
  EXPECT_TRUE(f->isFolder());
  EXPECT_STREQ("/", f->getFullPath());

  EXPECT_EQ(-404, fsm->GetFileInfo("/look/missing", f));
  EXPECT_FALSE(f);
  EXPECT_FALSE(fsm->GetFileInfo("/look/missing"));

  LiveAPI noLogin;
  CirApiFSM other(&noLogin, mapDir.c_str());
  CirApiFile* p = reinterpret_cast<CirApiFile*>(1);
  EXPECT_EQ(-126, other.GetFileInfo("/look", &p));
  EXPECT_EQ(nullptr, p);
}

// Pages of 100; a full page that the folder's total ends is the last one
// (no request for an empty page after it).
TEST_F(CirApiTest, ListingPagesThroughFolder) {
  struct Case {
    int entries;
    int requests;
  } cases[] = {{0, 1}, {100, 1}, {200, 2}, {250, 3}};
  for (const Case& c : cases) {
    std::string dir = "/page" + std::to_string(c.entries);
    std::set<std::string> want;
    ASSERT_NO_FATAL_FAILURE(FillFolder(dir, c.entries, "f%03d.txt", "", &want));
    int before = env->emu.Counter("list");
    std::unique_ptr<CirApiFileList> l(fsm->List(dir.c_str()));
    ASSERT_TRUE(l) << dir;
    EXPECT_TRUE(l->IsVaild());
    std::vector<std::string> names;
    EXPECT_EQ(0, Walk(l.get(), &names)) << dir;
    EXPECT_EQ(want, std::set<std::string>(names.begin(), names.end())) << dir;
    EXPECT_EQ(static_cast<size_t>(c.entries), names.size());
    EXPECT_EQ(c.requests, env->emu.Counter("list") - before) << dir;
  }
  EXPECT_EQ(nullptr, fsm->List("/no such folder"));
}

TEST_F(CirApiTest, ListingStopsWhenSecondPageFails) {
  ASSERT_NO_FATAL_FAILURE(FillFolder("/pagefail", 250, "g%03d", "x"));
  ASSERT_EQ(200,
            env->emu.Control("/_emu/fault?name=list_fail&path=/pagefail&value=100"));
  std::unique_ptr<CirApiFileList> l(fsm->List("/pagefail"));
  ASSERT_TRUE(l);
  std::vector<std::string> names;
  EXPECT_LT(Walk(l.get(), &names), 0);
  EXPECT_EQ(100u, names.size());
  EXPECT_FALSE(l->HasNext());
}

// Entries from the service whose identifier, name or path could point a
// local path elsewhere are passed over (and reported), the rest of the
// listing goes on; a malformed description ends the listing; odd types are
// handed out as not regular.
TEST_F(CirApiTest, HostileAndOddEntries) {
  const std::string f = FileExtra();
  enum Outcome { kSkipped, kFails, kAccepted };
  struct Case {
    const char* tag;
    std::string id, name, path, extra;
    Outcome outcome;
  } cases[] = {
      {"dotdot name", "r1", "..", "disk:/H/..", f, kSkipped},
      {"dotdot in path", "r2", "passwd", "disk:/H/../../etc/passwd", f, kSkipped},
      {"dot component", "r3", "x", "disk:/H/./x", f, kSkipped},
      {"empty component", "r4", "x", "disk:/H//x", f, kSkipped},
      {"control byte", "r5", "a\\u0001b", "disk:/H/a\\u0001b", f, kSkipped},
      {"NUL byte", "r6", "a\\u0000b", "disk:/H/a\\u0000b", f, kSkipped},
      {"no disk prefix", "r7", "x", "/H/x", f, kSkipped},
      {"relative path", "r8", "x", "disk:H/x", f, kSkipped},
      {"other folder", "r9", "x", "disk:/elsewhere/x", f, kSkipped},
      {"name differs from path", "r10", "y", "disk:/H/x", f, kSkipped},
      {"id with slash", "../../r11", "x", "disk:/H/x", f, kSkipped},
      {"empty id", "", "x", "disk:/H/x", f, kSkipped},
      {"file without md5", "r13", "x", "disk:/H/x", ",\"type\":\"file\",\"size\":1",
       kFails},
      {"odd type", "r14", "x", "disk:/H/x", ",\"type\":\"socket\"", kAccepted},
      {"no type", "r15", "x", "disk:/H/x", "", kAccepted},
      {"plain file", "r16", "x", "disk:/H/x", f, kAccepted},
  };
  int n = 0;
  for (Case& c : cases) {
    std::string dir = "/hostile" + std::to_string(n++);
    env->MkdirRemote(dir);
    size_t h;
    while ((h = c.path.find("/H")) != std::string::npos) c.path.replace(h, 2, dir);
    ASSERT_EQ(200, env->emu.Control("/_emu/raw_entry?parent=" + dir,
                                    Item(c.id, c.name, c.path, c.extra)))
        << c.tag;
    std::unique_ptr<CirApiFileList> l(fsm->List(dir.c_str()));
    if (c.outcome == kFails) {
      EXPECT_FALSE(l) << c.tag;
      continue;
    }
    ASSERT_TRUE(l) << c.tag;
    if (c.outcome == kSkipped) {
      EXPECT_FALSE(l->HasNext()) << c.tag;
      ASSERT_EQ(1u, l->SkippedEntries().size()) << c.tag;
      const CirApiFileList::Skipped& s = l->SkippedEntries()[0];
      EXPECT_TRUE(s.bUnusable) << c.tag;
      // Named after the listed folder, whatever path the entry claimed.
      EXPECT_EQ(0u, s.strPath.rfind(dir + "/", 0)) << c.tag;
      EXPECT_EQ(s.strPath.find("etc"), std::string::npos) << c.tag;
      continue;
    }
    ASSERT_TRUE(l->HasNext()) << c.tag;
    CirApiFile* e = l->GetFileInfo();
    EXPECT_STREQ("x", e->getName());
    EXPECT_EQ(dir + "/x", e->getFullPath());
    bool odd = c.extra != f;
    EXPECT_EQ(!odd, e->isRegularFile()) << c.tag;
    EXPECT_FALSE(e->isFolder());
    EXPECT_EQ(0, l->Next());
    EXPECT_FALSE(l->HasNext());
    EXPECT_TRUE(l->SkippedEntries().empty()) << c.tag;
  }
}

// A skipped entry does not stop the listing: the entries after it, on the
// same page and on the next, are handed out.
TEST_F(CirApiTest, ListingGoesOnAfterAnUnusableEntry) {
  ASSERT_NO_FATAL_FAILURE(FillFolder("/tabs", 150, "g%03d", "x"));
  ASSERT_EQ(200,
            env->emu.Control("/_emu/raw_entry?parent=/tabs",
                             Item("t1", "a\\tb", "disk:/tabs/a\\tb", FileExtra())));
  std::unique_ptr<CirApiFileList> l(fsm->List("/tabs"));
  ASSERT_TRUE(l);
  std::vector<std::string> names;
  EXPECT_EQ(0, Walk(l.get(), &names));
  EXPECT_EQ(150u, names.size());
  ASSERT_EQ(1u, l->SkippedEntries().size());
  EXPECT_EQ("/tabs/a\tb", l->SkippedEntries()[0].strPath);
}

TEST_F(CirApiTest, ParseKeepsSixtyFourBitSizesAndUtcTimes) {
  json_object* j = json_tokener_parse(
      Item("big1", "big.iso", "disk:/big.iso",
           ",\"type\":\"file\",\"md5\":\"d41d8cd98f00b204e9800998ecf8427e\","
           "\"size\":5368709121")
          .c_str());
  CirApiFile f;
  ASSERT_EQ(0, f.Parse(j, "/"));
  EXPECT_EQ(5368709121LL, f.getSize());
  EXPECT_EQ(1797532287LL, f.tCTime);  // 2026-12-17T18:31:27Z
  EXPECT_EQ(1797532288LL, f.tMTime);
  EXPECT_STREQ("/", f.getParentPath());
  EXPECT_EQ(-22, f.Parse(nullptr, "/"));
  json_object_put(j);

  // A time given in another zone is the same instant.
  std::string zoned = Item("z1", "z.txt", "disk:/z.txt",
                           ",\"type\":\"file\",\"md5\":"
                           "\"d41d8cd98f00b204e9800998ecf8427e\",\"size\":1");
  const std::string utc = "2026-12-17T18:31:28+00:00";
  ASSERT_NE(std::string::npos, zoned.find(utc));
  zoned.replace(zoned.find(utc), utc.size(), "2026-12-17T21:31:28+03:00");
  j = json_tokener_parse(zoned.c_str());
  CirApiFile z;
  ASSERT_EQ(0, z.Parse(j, "/"));
  EXPECT_EQ(1797532288LL, z.tMTime);
  json_object_put(j);
}

TEST_F(CirApiTest, TimeMapRoundTripAndLongNames) {
  const std::string longName = "/deep/" + std::string(255, 'n');
  for (const std::string& id : {std::string("/a/b/c.txt"), longName}) {
    SCOPED_TRACE(id.substr(0, 20));
    EXPECT_EQ(77, CirApiFSM::GetRemoteModifyTime(id.c_str(), "abc", 77));
    ASSERT_EQ(0, CirApiFSM::SetRemoteModifyTime(id.c_str(), "abc", 1234567890123LL));
    EXPECT_EQ(1234567890123LL,
              CirApiFSM::GetRemoteModifyTime(id.c_str(), "abc", 77));
    // Another digest (case counts): the record goes, the service time counts.
    EXPECT_EQ(77, CirApiFSM::GetRemoteModifyTime(id.c_str(), "ABC", 77));
    EXPECT_EQ(77, CirApiFSM::GetRemoteModifyTime(id.c_str(), "abc", 77));
    EXPECT_EQ(-1, CirApiFSM::RemoveRemoteModifyTime(id.c_str()));
  }
  // Records of one path never answer for another.
  ASSERT_EQ(0, CirApiFSM::SetRemoteModifyTime("/a/d.txt", "ddd", 5));
  EXPECT_EQ(8, CirApiFSM::GetRemoteModifyTime("/a/e.txt", "ddd", 8));
  EXPECT_EQ(0, CirApiFSM::RemoveRemoteModifyTime("/a/d.txt"));
  EXPECT_EQ(8, CirApiFSM::GetRemoteModifyTime("/a/d.txt", "ddd", 8));

  // Records are not flushed to disk: one that a power cut left empty reads
  // as no record (the service's time counts), and the next one replaces it.
  ASSERT_EQ(0, CirApiFSM::SetRemoteModifyTime("/a/f.txt", "fff", 6));
  int emptied = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(mapDir)) {
    if (!entry.is_regular_file()) continue;
    ASSERT_EQ(0, truncate(entry.path().c_str(), 0));
    ++emptied;
  }
  ASSERT_EQ(1, emptied);
  EXPECT_EQ(8, CirApiFSM::GetRemoteModifyTime("/a/f.txt", "fff", 8));
  ASSERT_EQ(0, CirApiFSM::SetRemoteModifyTime("/a/f.txt", "fff", 7));
  EXPECT_EQ(7, CirApiFSM::GetRemoteModifyTime("/a/f.txt", "fff", 8));
  EXPECT_EQ(0, CirApiFSM::RemoveRemoteModifyTime("/a/f.txt"));

  // Paths that would leave the map folder are refused.
  for (const char* bad : {"/../escape", "relative", "/x/../../y", "/"}) {
    EXPECT_EQ(-22, CirApiFSM::SetRemoteModifyTime(bad, "h", 1)) << bad;
    EXPECT_EQ(3, CirApiFSM::GetRemoteModifyTime(bad, "h", 3)) << bad;
  }
  EXPECT_FALSE(Exists(env->root + "/escape-mtime.txt"));
  EXPECT_EQ(-22, CirApiFSM::SetRemoteModifyTime(nullptr, "h", 1));
}

// Records written in the layout that mirrors the drive's folders are read;
// a new record replaces one, and removing one prunes the folders it leaves
// empty.
TEST_F(CirApiTest, TimeMapReadsMirroredRecords) {
  ASSERT_TRUE(client_test::WriteFile(mapDir + "/a/b/c.txt-mtime.txt", "abc 42"));
  ASSERT_TRUE(client_test::WriteFile(mapDir + "/a/d.txt-mtime.txt", "ddd 5"));
  EXPECT_EQ(42, CirApiFSM::GetRemoteModifyTime("/a/b/c.txt", "abc", 77));
  ASSERT_EQ(0, CirApiFSM::SetRemoteModifyTime("/a/b/c.txt", "abc", 43));
  EXPECT_FALSE(Exists(mapDir + "/a/b"));
  EXPECT_EQ(43, CirApiFSM::GetRemoteModifyTime("/a/b/c.txt", "abc", 77));
  EXPECT_EQ(77, CirApiFSM::GetRemoteModifyTime("/a/d.txt", "other", 77));
  EXPECT_FALSE(Exists(mapDir + "/a"));
  EXPECT_TRUE(Exists(mapDir));

  // A damaged record is ignored.
  ASSERT_TRUE(client_test::WriteFile(mapDir + "/bad.txt-mtime.txt", "only"));
  EXPECT_EQ(9, CirApiFSM::GetRemoteModifyTime("/bad.txt", "only", 9));
}

TEST_F(CirApiTest, DownloadVerifiesAndStampsMappedTime) {
  struct Case {
    const char* path;
    size_t size;
  } cases[] = {{"/dl/one.bin", 1 << 20},
               {"/dl/empty.bin", 0},
               {"/dl/odd size", 4097},
               // Past the first MiB (hashed as it comes) into more blocks
               // than the hashing worker holds at once.
               {"/dl/blocks.bin", (5 << 20) + 3}};
  for (const Case& c : cases) {
    std::string data = Pattern(c.size, 3);
    ASSERT_TRUE(env->PutRemote(c.path, data));
    std::unique_ptr<CirApiFile> info;
    ASSERT_EQ(0, fsm->GetFileInfo(c.path, info)) << c.path;
    ASSERT_EQ(0,
              CirApiFSM::SetRemoteModifyTime(c.path, info->getSha1(), 1500000000));

    ProgressStatus ps;
    char* staged = nullptr;
    ASSERT_EQ(0, fsm->Get(c.path, &ps, &staged)) << c.path;
    ASSERT_NE(nullptr, staged);
    EXPECT_EQ(0, strncmp(staged, staging.c_str(), staging.size()));
    struct stat st;  // before reading, which may move the access time
    ASSERT_EQ(0, stat(staged, &st));
    EXPECT_EQ(1500000000, st.st_mtime);
    EXPECT_EQ(info->tCTime, static_cast<int64_t>(st.st_atime));
    EXPECT_EQ(data, ReadFile(staged)) << c.path;
    EXPECT_EQ(0, fsm->CleanTempFile(staged));
    free(staged);
  }
  EXPECT_EQ(0, CountEntries(staging));
}

// A thread's requests and transfers, one after another, go over the
// connections its first ones opened: a task's look-up, link and transfer,
// and the tasks after it, do not connect again each time.
TEST_F(CirApiTest, SequentialRequestsKeepTheirConnections) {
  const std::string data = Pattern(70000, 5);
  ASSERT_TRUE(env->PutRemote("/keep/a.bin", data));
  ASSERT_TRUE(client_test::WriteFile(env->root + "/keep_src.bin", data));
  // Every kind of request once, so that the connections are open.
  auto round = [&](int i) {
    char* staged = nullptr;
    ASSERT_EQ(0, fsm->Get("/keep/a.bin", nullptr, &staged));
    EXPECT_EQ(0, fsm->CleanTempFile(staged));
    free(staged);
    const std::string dir = "/keep/d" + std::to_string(i);
    ASSERT_EQ(0, fsm->Mkdir(dir.c_str()));
    ASSERT_EQ(0, fsm->Put((env->root + "/keep_src.bin").c_str(),
                          (dir + "/up.bin").c_str(), nullptr));
    ASSERT_EQ(0, fsm->Remove(dir.c_str()));
  };
  round(0);
  const int iTransfer = env->emu.Counter("transfer_connections");
  const int iRest = env->emu.Counter("connections");
  ASSERT_GT(iTransfer, 0);
  for (int i = 1; i <= 4; ++i) round(i);
  // Four rounds of five requests and two transfers; reading a counter
  // connects once itself.
  EXPECT_EQ(iRest + 1, env->emu.Counter("connections"));
  EXPECT_EQ(iTransfer, env->emu.Counter("transfer_connections"));
}

TEST_F(CirApiTest, BrokenDownloadResumes) {
  std::string data = Pattern(1000000, 5);
  ASSERT_TRUE(env->PutRemote("/resume/r.bin", data));
  struct Case {
    int breaks;  // -1: every attempt breaks
    int rc;
    int gets;
  } cases[] = {{3, 0, 4}, {5, 0, 6}, {-1, -1, 6}};
  for (const Case& c : cases) {
    env->ClearFaults();
    std::string q = "/_emu/fault?name=download_break&value=100000";
    if (c.breaks > 0) q += "&count=" + std::to_string(c.breaks);
    ASSERT_EQ(200, env->emu.Control(q));
    int before = env->emu.Counter("transfer_get");
    char* staged = nullptr;
    ProgressStatus ps;
    EXPECT_EQ(c.rc, fsm->Get("/resume/r.bin", &ps, &staged)) << c.breaks;
    EXPECT_EQ(c.gets, env->emu.Counter("transfer_get") - before) << c.breaks;
    if (c.rc == 0) {
      ASSERT_NE(nullptr, staged);
      EXPECT_EQ(data, ReadFile(staged));
      EXPECT_GT(ps.iResumeFrom, 0);
      EXPECT_EQ(static_cast<int64_t>(data.size()), ps.iResumeFrom + ps.iCurrent);
      EXPECT_DOUBLE_EQ(100.0, ps.GetPercentage());
      unlink(staged);
      free(staged);
    } else {
      EXPECT_EQ(nullptr, staged);
    }
    EXPECT_EQ(0, CountEntries(staging)) << c.breaks;
  }
}

TEST_F(CirApiTest, DownloadFailuresLeaveNothingStaged) {
  std::string data = "digest check";
  ASSERT_TRUE(env->PutRemote("/dlfail/a.txt", data));
  std::string md5 = Md5Hex(data);
  std::string upper = md5;
  for (auto& ch : upper) ch = static_cast<char>(toupper(ch));
  struct Case {
    const char* tag;
    std::string digest;
    int rc;
  } cases[] = {
      {"wrong digest", std::string(32, '0'), -1},
      {"digest prefix", md5.substr(0, 8), -1},
      {"empty digest", "", -1},
      {"upper-case digest", upper, 0},
  };
  for (const Case& c : cases) {
    std::unique_ptr<CirApiFile> info;
    ASSERT_EQ(0, fsm->GetFileInfo("/dlfail/a.txt", info));
    free(info->pszSha1);
    info->pszSha1 = strdup(c.digest.c_str());
    char* staged = nullptr;
    EXPECT_EQ(c.rc, fsm->Get("/dlfail/a.txt", nullptr, &staged, info.get()))
        << c.tag;
    if (staged) unlink(staged);
    free(staged);
    EXPECT_EQ(0, CountEntries(staging)) << c.tag;
  }

  // The link request fails: the file went away after the look-up.
  std::unique_ptr<CirApiFile> gone;
  ASSERT_EQ(0, fsm->GetFileInfo("/dlfail/a.txt", gone));
  unlink(env->emu.DiskPath("/dlfail/a.txt").c_str());
  char* staged = nullptr;
  EXPECT_EQ(-1, fsm->Get("/dlfail/a.txt", nullptr, &staged, gone.get()));
  EXPECT_EQ(nullptr, staged);
  EXPECT_EQ(-404, fsm->Get("/dlfail/a.txt", nullptr, &staged));  // the look-up's
  EXPECT_EQ(-22, fsm->Get(nullptr, nullptr, &staged));
  EXPECT_EQ(0, CountEntries(staging));

  LiveAPI noLogin;
  CirApiFSM other(&noLogin, mapDir.c_str());
  ASSERT_EQ(0, other.SetTempDir(staging.c_str()));
  EXPECT_EQ(-126, other.Get("/dlfail/a.txt", nullptr, &staged));
}

// The staging file's size is reserved before any byte is fetched: a
// reservation the system refuses ends the download at once, nothing staged.
TEST_F(CirApiTest, ReservationFailureStopsBeforeTransfer) {
  ASSERT_TRUE(env->PutRemote("/reserve/big.bin", Pattern(2 << 20)));
  struct rlimit saved;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved));
  struct rlimit small = saved;
  small.rlim_cur = 1 << 20;
  signal(SIGXFSZ, SIG_IGN);
  int before = env->emu.Counter("transfer_get");
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
  char* staged = nullptr;
  int rc = fsm->Get("/reserve/big.bin", nullptr, &staged);
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &saved));
  EXPECT_EQ(-EFBIG, rc);
  EXPECT_EQ(nullptr, staged);
  EXPECT_EQ(before, env->emu.Counter("transfer_get"));
  EXPECT_EQ(0, CountEntries(staging));
}

TEST_F(CirApiTest, SetTempDirEmptiesWithoutFollowingLinks) {
  std::string outside = env->root + "/outside_keep";
  ASSERT_TRUE(client_test::WriteFile(outside + "/precious", "keep"));
  ASSERT_TRUE(client_test::WriteFile(staging + "/old/leftover", "x"));
  ASSERT_EQ(0, symlink(outside.c_str(), (staging + "/link").c_str()));
  ASSERT_EQ(0, fsm->SetTempDir(staging.c_str()));
  EXPECT_EQ(0, CountEntries(staging));
  EXPECT_EQ("keep", ReadFile(outside + "/precious"));
  EXPECT_EQ(-22, fsm->SetTempDir(""));
  EXPECT_EQ(-22, fsm->SetTempDir(nullptr));
}

// The staging folder lies in a temporary folder all users share: one that
// another user owns, or that lies in another user's folder, is refused; an
// open one of our own is closed.
TEST_F(CirApiTest, SetTempDirRefusesAnotherUsersFolder) {
  const uid_t other = 54321;  // no process of the test runs as it
  const std::string shared = env->root + "/shared_tmp";
  ASSERT_EQ(0, mkdir(shared.c_str(), 01777));
  const std::string planted = shared + "/victim";
  ASSERT_EQ(0, mkdir(planted.c_str(), 0777));
  ASSERT_EQ(0, chown(planted.c_str(), other, other));
  EXPECT_EQ(-13, fsm->SetTempDir((planted + "/cirrad").c_str()));
  ASSERT_EQ(0, chown(planted.c_str(), geteuid(), getegid()));
  ASSERT_EQ(0, mkdir((planted + "/theirs").c_str(), 0777));
  ASSERT_EQ(0, chown((planted + "/theirs").c_str(), other, other));
  EXPECT_EQ(-13, fsm->SetTempDir((planted + "/theirs").c_str()));

  ASSERT_EQ(0, fsm->SetTempDir((planted + "/cirrad").c_str()));
  struct stat st;
  ASSERT_EQ(0, stat((planted + "/cirrad").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 07777);
}

TEST_F(CirApiTest, UploadStoresContent) {
  struct Case {
    const char* remote;
    size_t size;
  } cases[] = {{"/up/a.bin", 3 << 20}, {"/up/zero.bin", 0}, {"/up/a.bin", 1000}};
  env->MkdirRemote("/up");
  for (const Case& c : cases) {
    std::string data = Pattern(c.size, static_cast<unsigned>(c.size));
    std::string local = env->root + "/upload_src";
    ASSERT_TRUE(client_test::WriteFile(local, data));
    ProgressStatus ps;
    ASSERT_EQ(0, fsm->Put(local.c_str(), c.remote, &ps))
        << c.remote << " " << c.size;
    EXPECT_EQ(data, ReadFile(env->emu.DiskPath(c.remote))) << c.remote;
    std::unique_ptr<CirApiFile> info;
    ASSERT_EQ(0, fsm->GetFileInfo(c.remote, info));
    EXPECT_EQ(Md5Hex(data), info->getSha1());
  }
  EXPECT_EQ(-2, fsm->Put((env->root + "/no-such-source").c_str(), "/up/x", nullptr));
}

// An upload reports what it sent (digest of the bytes, size and time of the
// source while read); a source rewritten while it is read aborts the
// transfer with -11 and the drive keeps its earlier content.
TEST_F(CirApiTest, UploadSendsOneVersionOrNothing) {
  env->MkdirRemote("/up");
  const std::string local = env->root + "/upload_src";
  const std::string first = Pattern(2000000, 1), second = Pattern(2000000, 2);
  ASSERT_TRUE(client_test::WriteFile(local, first));
  struct stat st;
  ASSERT_EQ(0, stat(local.c_str(), &st));
  UploadSnapshot sent;
  ASSERT_EQ(0, fsm->Put(local.c_str(), "/up/doc.bin", nullptr, &sent));
  EXPECT_EQ(Md5Hex(first), sent.szMd5);
  EXPECT_EQ(static_cast<int64_t>(first.size()), sent.iSize);
  EXPECT_EQ(static_cast<int64_t>(st.st_mtime), sent.tMtime);

  LiveAPI::SetUploadBandwidth(400 * 1024);  // about 4 s for the file
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    client_test::WriteFile(local, second);
  });
  EXPECT_EQ(-11, fsm->Put(local.c_str(), "/up/doc.bin", nullptr, &sent));
  writer.join();
  LiveAPI::SetUploadBandwidth(0);
  EXPECT_TRUE(first == ReadFile(env->emu.DiskPath("/up/doc.bin")));
}

TEST_F(CirApiTest, UploadToFullDriveGivesNoSpace) {
  env->MkdirRemote("/full");
  std::string local = env->root + "/full_src";
  ASSERT_TRUE(client_test::WriteFile(local, Pattern(5000)));
  struct Case {
    const char* control;
  } cases[] = {{"/_emu/fault?name=upload_507"},
               {"/_emu/quota?total=1000&used=1000"}};
  for (const Case& c : cases) {
    env->ClearFaults();
    ASSERT_EQ(200, env->emu.Control(c.control));
    EXPECT_EQ(-28, fsm->Put(local.c_str(), "/full/f.bin", nullptr)) << c.control;
    EXPECT_FALSE(Exists(env->emu.DiskPath("/full/f.bin")));
  }
  ASSERT_EQ(200, env->emu.Control("/_emu/quota?total=1099511627776"));
}

// A file past 4 GiB is announced with its full size: the service measures
// it against the quota before storing anything (a sparse file keeps the
// test cheap; the body is still sent and discarded).
TEST_F(CirApiTest, UploadAnnouncesSizesPastFourGiB) {
  const int64_t kSize = (5LL << 30) + 1;
  std::string local = env->root + "/sparse_src";
  int fd = open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, ftruncate(fd, static_cast<off_t>(kSize)));
  close(fd);
  env->MkdirRemote("/huge");
  ASSERT_EQ(200, env->emu.Control("/_emu/quota?total=" + std::to_string(5LL << 30)));
  EXPECT_EQ(-28, fsm->Put(local.c_str(), "/huge/big.img", nullptr));
  EXPECT_FALSE(Exists(env->emu.DiskPath("/huge/big.img")));
  ASSERT_EQ(200, env->emu.Control("/_emu/quota?total=1099511627776"));
  unlink(local.c_str());
}

TEST_F(CirApiTest, MkdirTable) {
  env->MkdirRemote("/mk/exists");
  ASSERT_EQ(200,
            env->emu.Control("/_emu/fault?name=status&path=/mk/broken&value=500"));
  struct Case {
    const char* path;
    int rc;
    bool made;
  } cases[] = {
      {"/mk/new folder", 0, true},
      {"/mk/exists", 0, true},
      {"/mk/no parent/child", 0, false},  // 409 counts as success
      {"/mk/broken", -500, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.rc, fsm->Mkdir(c.path)) << c.path;
    struct stat st;
    bool made =
        stat(env->emu.DiskPath(c.path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    EXPECT_EQ(c.made, made) << c.path;
  }
  LiveAPI noLogin;
  CirApiFSM other(&noLogin, mapDir.c_str());
  EXPECT_EQ(-126, other.Mkdir("/mk/x"));
}

TEST_F(CirApiTest, RemoveTable) {
  ASSERT_TRUE(env->PutRemote("/rm/file.txt", "x"));
  ASSERT_TRUE(env->PutRemote("/rm/dir/inner.txt", "y"));
  ASSERT_TRUE(env->PutRemote("/rm/broken.txt", "z"));
  ASSERT_EQ(200, env->emu.Control(
                     "/_emu/fault?name=status&path=/rm/broken.txt&value=500"));
  struct Case {
    const char* path;
    int rc;
  } cases[] = {{"/rm/file.txt", 0},
               {"/rm/dir", 0},
               {"/rm/never there", 0},
               {"/rm/broken.txt", -500}};
  for (const Case& c : cases) {
    ASSERT_EQ(0, CirApiFSM::SetRemoteModifyTime(c.path, "h", 1));
    EXPECT_EQ(c.rc, fsm->Remove(c.path)) << c.path;
    // The map record goes with the file only: a failed deletion keeps it.
    EXPECT_EQ(c.rc == 0 ? 9 : 1, CirApiFSM::GetRemoteModifyTime(c.path, "h", 9))
        << c.path;
    if (c.rc == 0) {
      EXPECT_FALSE(Exists(env->emu.DiskPath(c.path))) << c.path;
    }
  }
  EXPECT_TRUE(Exists(env->emu.DiskPath("/rm/broken.txt")));
}

TEST_F(CirApiTest, BackgroundDeletionReports202ThenSucceeds) {
  ASSERT_TRUE(env->PutRemote("/slowrm/a/b.txt", "x"));
  ASSERT_EQ(200,
            env->emu.Control("/_emu/fault?name=delete_202&path=/slowrm&count=1"));
  EXPECT_EQ(-202, fsm->Remove("/slowrm"));
  int rc = -1;
  for (int i = 0; i < 100 && rc != 0; ++i) {
    usleep(100000);
    rc = fsm->Remove("/slowrm");
  }
  EXPECT_EQ(0, rc);
  EXPECT_FALSE(Exists(env->emu.DiskPath("/slowrm")));
}

// A move is one request that keeps the item what it was; what the service
// refuses or fails leaves both paths as they were. A large folder's move
// runs in the background and is followed to its end.
TEST_F(CirApiTest, MoveTable) {
  ASSERT_TRUE(env->PutRemote("/mv/file.txt", "moving file"));
  ASSERT_TRUE(env->PutRemote("/mv/dir/a.txt", "a"));
  ASSERT_TRUE(env->PutRemote("/mv/dir/sub/b.txt", Pattern(3000, 2)));
  ASSERT_TRUE(env->PutRemote("/mv/big/c.txt", "c"));
  ASSERT_TRUE(env->PutRemote("/mv/taken.txt", "taken"));
  ASSERT_TRUE(env->PutRemote("/mv/target.txt", "already here"));
  ASSERT_TRUE(env->PutRemote("/mv/faulty.txt", "f"));
  ASSERT_TRUE(env->PutRemote("/mv/cut.txt", "cut"));
  env->MkdirRemote("/mv/to");
  ASSERT_EQ(0, CirApiFSM::SetRemoteModifyTime(
                   "/mv/file.txt", Md5Hex("moving file").c_str(), 1500000000));
  struct Case {
    const char* tag;
    const char* from;
    const char* to;
    const char* inside;  // an item inside a moved folder, checked too
    std::string fault;   // armed for this case only
    int rc;
    bool sent;   // the move request went out
    bool moves;  // the item is at its new path afterwards
  } cases[] = {
      {"file", "/mv/file.txt", "/mv/to/renamed.txt", "", "", 0, true, true},
      {"folder with content", "/mv/dir", "/mv/to/dir", "/sub/b.txt", "", 0, true,
       true},
      {"background folder", "/mv/big", "/mv/to/big", "/c.txt",
       "name=move_202&path=/mv/big&value=700", 0, true, true},
      {"target exists", "/mv/taken.txt", "/mv/target.txt", "", "", -17, true, false},
      {"no folder for target", "/mv/taken.txt", "/mv/none/t.txt", "", "", -17, true,
       false},
      {"source gone", "/mv/never.txt", "/mv/to/never.txt", "", "", -2, true, false},
      {"dot-dot", "/mv/taken.txt", "/mv/to/../../etc/t", "", "", -22, false, false},
      {"into itself", "/mv/to", "/mv/to/inner", "", "", -22, false, false},
      {"service error", "/mv/faulty.txt", "/mv/to/f.txt", "",
       "name=move_status&path=/mv/faulty.txt&value=500", -500, true, false},
      {"overloaded", "/mv/faulty.txt", "/mv/to/f.txt", "",
       "name=burst&kind=move&value=503&count=1", -503, true, false},
      {"background move fails", "/mv/faulty.txt", "/mv/to/f.txt", "",
       "name=move_fail&path=/mv/faulty.txt&value=100", -1, true, false},
      // Moved, but the answer never arrived: not reported as done.
      {"answer cut off", "/mv/cut.txt", "/mv/to/cut.txt", "",
       "name=cut&kind=move&value=5&count=1", -1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    env->ClearFaults();
    if (!c.fault.empty()) {
      ASSERT_EQ(200, env->emu.Control("/_emu/fault?" + c.fault));
    }
    std::unique_ptr<CirApiFile> before, beforeInside, target;
    (void)fsm->GetFileInfo(c.from, before);
    (void)fsm->GetFileInfo((std::string(c.from) + c.inside).c_str(), beforeInside);
    (void)fsm->GetFileInfo(c.to, target);
    const std::string targetText = ReadFile(env->emu.DiskPath(c.to));
    const int moves = env->emu.Counter("move");

    std::unique_ptr<CirApiFile> moved;
    EXPECT_EQ(c.rc, fsm->Move(c.from, c.to, &moved));
    EXPECT_EQ(c.sent ? moves + 1 : moves, env->emu.Counter("move"));
    if (c.rc != 0) {
      EXPECT_FALSE(moved);
    }
    if (!c.moves) {
      EXPECT_EQ(before != nullptr, Exists(env->emu.DiskPath(c.from)));
      EXPECT_EQ(targetText, ReadFile(env->emu.DiskPath(c.to)));
      EXPECT_EQ(target != nullptr, Exists(env->emu.DiskPath(c.to)));
      continue;
    }
    EXPECT_FALSE(Exists(env->emu.DiskPath(c.from)));
    ASSERT_TRUE(before);
    const std::pair<CirApiFile*, std::string> kept[] = {
        {before.get(), c.to}, {beforeInside.get(), std::string(c.to) + c.inside}};
    for (const auto& k : kept) {
      std::unique_ptr<CirApiFile> after;
      ASSERT_EQ(0, fsm->GetFileInfo(k.second.c_str(), after)) << k.second;
      EXPECT_STREQ(k.first->getResourceId(), after->getResourceId()) << k.second;
      EXPECT_EQ(k.first->tMTime, after->tMTime) << k.second;
      EXPECT_EQ(k.first->getSize(), after->getSize()) << k.second;
      EXPECT_EQ(k.first->isFolder(), after->isFolder()) << k.second;
      if (!k.first->isFolder()) {
        EXPECT_STREQ(k.first->getSha1(), after->getSha1()) << k.second;
      }
    }
    if (c.rc == 0) {
      ASSERT_TRUE(moved);
      EXPECT_STREQ(c.to, moved->getFullPath());
      EXPECT_STREQ(before->getResourceId(), moved->getResourceId());
    }
  }
  // The file's mapped time went with it.
  const std::string md5 = Md5Hex("moving file");
  EXPECT_EQ(1500000000,
            CirApiFSM::GetRemoteModifyTime("/mv/to/renamed.txt", md5.c_str(), 9));
  EXPECT_EQ(9, CirApiFSM::GetRemoteModifyTime("/mv/file.txt", md5.c_str(), 9));
  EXPECT_GE(env->emu.Counter("operation"), 1);

  EXPECT_EQ(-22, fsm->Move(nullptr, "/mv/x"));
  EXPECT_EQ(-22, fsm->Move("/", "/mv/x"));
  LiveAPI noLogin;
  CirApiFSM other(&noLogin, mapDir.c_str());
  EXPECT_EQ(-126, other.Move("/mv/taken.txt", "/mv/to/t.txt"));
}

// A background operation is followed only on the service's own address,
// and for as long as the caller lets it run.
TEST_F(CirApiTest, BackgroundMoveWaitsWithinItsLimit) {
  ASSERT_TRUE(env->PutRemote("/mvslow/d/x.txt", "x"));
  ASSERT_EQ(200,
            env->emu.Control("/_emu/fault?name=move_202&path=/mvslow/d&value=2500"));
  fsm->iOperationWaitSec = 1;
  EXPECT_EQ(-202, fsm->Move("/mvslow/d", "/mvslow/e"));
  // The service finishes it on its own.
  bool moved = false;
  for (int i = 0; i < 300 && !moved; ++i) {
    usleep(100000);
    moved = Exists(env->emu.DiskPath("/mvslow/e/x.txt"));
  }
  EXPECT_TRUE(moved);

  // A link elsewhere: its id is asked of the service's own address (which
  // does not know it); a link without an id is not followed at all.
  const int polls = env->emu.Counter("operation");
  EXPECT_EQ(-1, fsm->WaitForOperation(
                    "http://elsewhere.invalid/v1/disk/operations/abc123"));
  EXPECT_EQ(polls + 1, env->emu.Counter("operation"));
  for (const char* bad : {"http://elsewhere.invalid/steal?token=1",
                          "/v1/disk/operations/../../x", "/v1/disk/operations/"}) {
    EXPECT_EQ(-1, fsm->WaitForOperation(bad)) << bad;
  }
  EXPECT_EQ(polls + 1, env->emu.Counter("operation"));
}

// Failing answers never read as "absent" or "empty": a look-up or listing
// that got an error status or a cut-off answer fails. A 429 or 503 with
// Retry-After holds every request of the process back for that long (at
// most five minutes) without sending it; other answers start no pause.
TEST_F(CirApiTest, ServiceFaultsFailAndRetryAfterHoldsRequestsBack) {
  ASSERT_TRUE(env->PutRemote("/sf/a.txt", "a"));
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(env->PutRemote("/sf/many/f" + std::to_string(1000 + i), "x"));
  }
  struct Case {
    const char* fault;
    int64_t pauseMs;  // expected pause (upper bound), 0 = none
  } cases[] = {
      {"burst&value=503", 0},
      {"burst&value=500&retry_after=9", 0},
      {"burst&value=429&retry_after=0", 0},
      {"cut&value=0", 0},
      {"cut&value=30", 0},
      {"burst&value=503&retry_after=100000", kServicePauseMaxSec * 1000},
      {"burst&value=429&retry_after=2", 2000},
  };
  for (const Case& c : cases) {
    Reset_Service_Pause();
    ASSERT_EQ(200,
              env->emu.Control(std::string("/_emu/fault?kind=list&count=1&name=") +
                               c.fault));
    std::unique_ptr<CirApiFile> f;
    EXPECT_NE(0, fsm->GetFileInfo("/sf/a.txt", f)) << c.fault;
    EXPECT_FALSE(f) << c.fault;
    const int64_t left = Service_Pause_Left_Ms();
    if (c.pauseMs == 0) {
      EXPECT_EQ(0, left) << c.fault;
    } else {
      EXPECT_GT(left, c.pauseMs - 10000) << c.fault;
      EXPECT_LE(left, c.pauseMs) << c.fault;
    }
    env->ClearFaults();
  }
  // The last case's pause of two seconds: nothing goes out meanwhile.
  const int before = env->emu.Counter("total");
  std::unique_ptr<CirApiFile> f;
  EXPECT_EQ(kServicePaused, fsm->GetFileInfo("/sf/a.txt", f));
  EXPECT_EQ(nullptr, fsm->List("/sf"));
  EXPECT_EQ(kServicePaused, fsm->Mkdir("/sf/new"));
  EXPECT_EQ(kServicePaused, fsm->Remove("/sf/a.txt"));
  const std::string local = env->root + "/sf_upload";
  ASSERT_TRUE(client_test::WriteFile(local, "up"));
  EXPECT_EQ(kServicePaused, fsm->Put(local.c_str(), "/sf/up.txt", nullptr));
  EXPECT_EQ(before, env->emu.Counter("total"));
  EXPECT_TRUE(Exists(env->emu.DiskPath("/sf/a.txt")));
  for (int i = 0; i < 100 && Service_Pause_Left_Ms() > 0; ++i) usleep(50000);
  EXPECT_EQ(0, fsm->GetFileInfo("/sf/a.txt", f));

  // A listing whose second page is cut off fails instead of ending early.
  std::unique_ptr<CirApiFileList> l(fsm->List("/sf/many"));
  ASSERT_TRUE(l);
  ASSERT_EQ(200,
            env->emu.Control("/_emu/fault?name=cut&kind=list&value=40&count=1"));
  std::vector<std::string> names;
  EXPECT_LT(Walk(l.get(), &names), 0);
  EXPECT_EQ(100u, names.size());
  unlink(local.c_str());
}

// Four downloads and four uploads at once through capped shared limiters.
TEST_F(CirApiTest, ConcurrentTransfersShareLimiters) {
  LiveAPI::SetDownloadBandwidth(2 * 1024 * 1024);
  LiveAPI::SetUploadBandwidth(2 * 1024 * 1024);
  const int kN = 4;
  std::vector<std::string> data;
  for (int i = 0; i < kN; ++i) {
    data.push_back(Pattern(300000, 100 + i));
    ASSERT_TRUE(env->PutRemote("/conc/d" + std::to_string(i), data[i]));
    ASSERT_TRUE(
        client_test::WriteFile(env->root + "/conc_u" + std::to_string(i), data[i]));
  }
  env->MkdirRemote("/conc_up");
  int rcs[2 * kN];
  std::string got[kN];
  std::vector<std::thread> threads;
  for (int i = 0; i < kN; ++i) {
    threads.emplace_back([&, i] {
      ProgressStatus ps;
      char* staged = nullptr;
      rcs[i] = fsm->Get(("/conc/d" + std::to_string(i)).c_str(), &ps, &staged);
      if (staged) {
        got[i] = ReadFile(staged);
        unlink(staged);
        free(staged);
      }
    });
    threads.emplace_back([&, i] {
      ProgressStatus ps;
      rcs[kN + i] = fsm->Put((env->root + "/conc_u" + std::to_string(i)).c_str(),
                             ("/conc_up/u" + std::to_string(i)).c_str(), &ps);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kN; ++i) {
    EXPECT_EQ(0, rcs[i]);
    EXPECT_EQ(0, rcs[kN + i]);
    EXPECT_EQ(data[i], got[i]);
    EXPECT_EQ(data[i],
              ReadFile(env->emu.DiskPath("/conc_up/u" + std::to_string(i))));
  }
  LiveAPI::SetDownloadBandwidth(0);
  LiveAPI::SetUploadBandwidth(0);
}

}  // namespace
