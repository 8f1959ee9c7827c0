// The daemon's account for the page through the real daemon and the
// emulator: after an upload, a download and a conflict the journal lists
// them, the summary's counts come to zero once it is idle, the conflict can
// be dismissed, and another user's connection gets nothing.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>

#include "board_socket.h"
#include "sync_e2e_util.h"

using namespace client_test;
using namespace sync_cases;
using namespace sync_e2e;

namespace {

struct JsonOwner {
  explicit JsonOwner(const std::string& text)
      : o(json_tokener_parse(text.c_str())) {}
  ~JsonOwner() { json_object_put(o); }
  json_object* operator[](const char* key) const {
    json_object* v = nullptr;
    return o != nullptr && json_object_object_get_ex(o, key, &v) ? v : nullptr;
  }
  json_object* o;
};

std::string Field(json_object* o, const char* key) {
  json_object* v = nullptr;
  return json_object_object_get_ex(o, key, &v) ? json_object_get_string(v) : "";
}

std::string Ask(DaemonRun& r, const std::string& request) {
  std::string out;
  (void)QueryDaemon(r.env.home + "/.cirrad/query_socket", request, &out);
  return out;
}

// "kind path" of every journal entry, newest first, one per line.
std::string JournalText(DaemonRun& r) {
  JsonOwner a(Ask(r, "journal"));
  std::string out;
  json_object* list = a["entries"];
  for (size_t i = 0; list && i < json_object_array_length(list); ++i) {
    json_object* e = json_object_array_get_idx(list, i);
    out += Field(e, "kind") + " " + Field(e, "path") + "\n";
  }
  return out;
}

long long Pending(json_object* summary, const char* key) {
  json_object* v = nullptr;
  json_object* files = nullptr;
  if (!json_object_object_get_ex(summary, key, &v) || v == nullptr ||
      !json_object_object_get_ex(v, "files", &files)) {
    return -1;
  }
  return json_object_get_int64(files);
}

TEST(JournalE2E, UploadDownloadConflictThroughTheQuerySocket) {
  DaemonRun r;
  const Case c = DaemonScenario::Named("journal")
                     .Nas({{"/up.txt", "local only", 1000},
                           {"/both.txt", "nas side", 1000},
                           {"/Thumbs.db", "a system file", 1000}})
                     .Drive({{"/down.txt", "drive only", 1000},
                             {"/both.txt", "drive side!", 2000}})
                     .c;
  ASSERT_EQ(0, r.Prepare(c, 0));
  ASSERT_TRUE(r.Start());
  const std::string log = r.env.root + "/daemon.log";

  // The conflict copy is made, uploaded, and the drive's version comes down.
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string j = JournalText(r);
        return j.find("uploaded /up.txt\n") != std::string::npos &&
               j.find("downloaded /down.txt\n") != std::string::npos &&
               j.find("kept_both /both.txt\n") != std::string::npos &&
               j.find("downloaded /both.txt\n") != std::string::npos &&
               j.find("uploaded /both(1).txt\n") != std::string::npos;
      },
      240))
      << JournalText(r) << ReadFile(log);
  EXPECT_EQ("drive side!", ReadFile(r.local + "/both.txt"));
  EXPECT_EQ("nas side", ReadFile(r.local + "/both(1).txt"));

  // Newest first: the drive's version came down after the copy was made.
  const std::string j = JournalText(r);
  EXPECT_LT(j.find("downloaded /both.txt\n"), j.find("kept_both /both.txt\n")) << j;
  EXPECT_EQ(std::string::npos, j.find("deleted")) << j;

  // Once idle, nothing is left either way.
  ASSERT_TRUE(WaitFor(
      [&] {
        JsonOwner s(Ask(r, "summary"));
        return s.o != nullptr && Field(s.o, "state") == "idle" &&
               Pending(s.o, "to_upload") == 0 && Pending(s.o, "to_download") == 0;
      },
      120))
      << Ask(r, "summary");
  {
    JsonOwner s(Ask(r, "summary"));
    EXPECT_GT(json_object_get_int64(s["last_sync"]), 0);
    EXPECT_EQ(0u, json_object_array_length(s["transfers"]));
    EXPECT_EQ(1, json_object_get_int64(s["open_conflicts"]));
  }

  // The open conflict, with both names, and its dismissal.
  JsonOwner open(Ask(r, "conflicts"));
  ASSERT_NE(nullptr, open["conflicts"]) << Ask(r, "conflicts");
  ASSERT_EQ(1u, json_object_array_length(open["conflicts"]));
  json_object* conflict = json_object_array_get_idx(open["conflicts"], 0);
  EXPECT_EQ("/both.txt", Field(conflict, "path"));
  EXPECT_EQ("/both(1).txt", Field(conflict, "copy"));
  EXPECT_EQ("drive", Field(conflict, "at_path"));
  const std::string id = Field(conflict, "id");
  EXPECT_EQ("{\"ok\":false,\"error\":\"no such conflict\"}",
            Ask(r, "dismiss 999999"));
  EXPECT_EQ("{\"ok\":true}", Ask(r, "dismiss " + id));
  EXPECT_EQ("{\"ok\":true,\"conflicts\":[]}", Ask(r, "conflicts"));
  EXPECT_EQ("{\"ok\":false,\"error\":\"unknown request\"}", Ask(r, "shutdown"));

  // What is left alone, by reason, with its path; nothing is held back, so
  // "Try again now" releases nothing.
  {
    JsonOwner left(Ask(r, "left_out"));
    ASSERT_NE(nullptr, left["groups"]) << Ask(r, "left_out");
    std::string groups;
    for (size_t i = 0; i < json_object_array_length(left["groups"]); ++i) {
      json_object* g = json_object_array_get_idx(left["groups"], i);
      json_object* paths = nullptr;
      ASSERT_TRUE(json_object_object_get_ex(g, "paths", &paths));
      groups += Field(g, "reason") + " " + Field(g, "count") + " " +
                json_object_get_string(json_object_array_get_idx(paths, 0)) + "\n";
    }
    EXPECT_EQ("never_synchronised 1 /Thumbs.db\n", groups);
    EXPECT_EQ(0, json_object_get_int64(left["held_count"]));
  }
  EXPECT_EQ("{\"ok\":true,\"released\":0}", Ask(r, "retry"));

  // Another user gets nothing, even with the folder and socket opened up.
  if (geteuid() == 0) {
    const std::string conf = r.env.home + "/.cirrad";
    const std::string sock = conf + "/query_socket";
    struct stat st;
    ASSERT_EQ(0, stat(sock.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    // Every folder on the way opened to others, as the root of a NAS home.
    for (const std::string& d : {r.env.root, r.env.home, conf}) {
      ASSERT_EQ(0, chmod(d.c_str(), 0711)) << d;
    }
    ASSERT_EQ(0, chmod(sock.c_str(), 0666));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
      std::string got;
      if (QueryDaemon(sock, "journal", &got) != 0) _exit(2);
      _exit(got.empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << "1: got an answer, 2: connect failed";
    EXPECT_TRUE(LogShows(r, "Refused status client uid 65534", 10));
    (void)chmod(conf.c_str(), 0700);
  }

  // The journal outlives the daemon.
  r.Kill();
  EXPECT_NE(std::string::npos, ReadFile(r.env.home + "/.cirrad/journal.jsonl")
                                   .find("\"kind\":\"kept_both\""));
}

}  // namespace
