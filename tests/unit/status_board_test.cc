// Status board: posting, rendering, and serving it over a real Unix socket.
#include "status_board.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "board_socket.h"
#include "temp_tree.h"
#include "transfer_progress.h"

namespace {

// Compares the board's HTML byte for byte with strings built by small helpers that repeat the
// expected markup, so a change of spacing or spelling in the output fails here. Render prints a
// board into memory, while the socket tests fetch the same markup through a server thread working
// on a board that the test body owns. A poster keeps an int that starts at -1, receives a slot
// number from Add and goes back to -1 on Remove; passing the same int again replaces that poster's
// message.
const char kOpen[] = "<table style=\"font-size:12px\">";
const char kClose[] = "</table>";

std::string Render(StatusManagement& board) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  EXPECT_NE(f, nullptr);
  EXPECT_EQ(board.PrintMsg(f), 0);
  // Closing comes before the copy because the stream brings buf and len up to date only on a flush
  // or close. The buffer is malloc memory that then belongs to the caller, hence the free.
  fclose(f);
  std::string out(buf, len);
  free(buf);
  return out;
}

std::string Table(const std::string& rows) { return kOpen + rows + kClose; }

// Only Top messages get a cell spanning the four columns; Mid and Bottom text stands directly in
// its row.
std::string TopRow(const std::string& msg) {
  return "<tr><td colspan=\"4\">" + msg + "</td></tr>";
}

std::string SyncCells(const char* kind, const char* mark, const char* name) {
  return std::string("<td style=\"width:15px\"><abbr title=\"") + kind + "\"><b>" +
         mark + "</b></abbr></td><td style=\"width:175px \"><pre>" + name +
         "</pre></td>";
}

TEST(StatusBoard, Rendering) {
  StatusManagement board;
  EXPECT_EQ(Render(board), Table("<tr>Idle</tr>"));
  EXPECT_EQ(board.PrintMsg(nullptr), -22);

  int top = -1, bottom = -1, mid = -1;
  EXPECT_EQ(board.Add(&top, StatusManagement::Top, "Initialing..."), 0);
  EXPECT_EQ(Render(board), Table(TopRow("Initialing...")));
  EXPECT_EQ(board.Remove(&top), -1);
  EXPECT_EQ(top, -1);
  EXPECT_EQ(Render(board), Table("<tr>Idle</tr>"));

  // Band before slot: Bottom in slot 0 comes after Mid in slot 5.
  int filler[5] = {-1, -1, -1, -1, -1};
  // Bottom takes slot 0 and the five fillers take 1 to 5, which leaves 6 for mid. With the fillers
  // gone, the new Top message gets the lowest free slot, 1. The rows still come out as slots 1, 6,
  // 0, because the band decides first.
  EXPECT_EQ(board.Add(&bottom, StatusManagement::Bottom, "%d Folder are Queuing", 3),
            0);
  for (int& f : filler) board.Add(&f, StatusManagement::Top, "x");
  EXPECT_EQ(board.Add(&mid, StatusManagement::Mid, "mid text"), 6);
  for (int& f : filler) board.Remove(&f);
  EXPECT_EQ(board.Add(&top, StatusManagement::Top, "Deleting Files: %d/%d", 2, 9),
            1);
  EXPECT_EQ(Render(board),
            Table(TopRow("Deleting Files: 2/9") + "<tr>mid text</tr>" +
                  "<tr>3 Folder are Queuing</tr>"));
}

TEST(StatusBoard, SlotsMoveAndRunOut) {
  StatusManagement board;
  int a = -1, b = -1;
  EXPECT_EQ(board.Add(&a, StatusManagement::Top, "first"), 0);
  EXPECT_EQ(board.Add(&b, StatusManagement::Top, "second"), 1);
  // Posting again replaces the poster's own message only.
  EXPECT_EQ(board.Add(&b, StatusManagement::Top, "second again"), 1);
  int fresh = -1;
  EXPECT_EQ(board.Add(&fresh, StatusManagement::Top, "third"), 2);
  EXPECT_EQ(Render(board),
            Table(TopRow("first") + TopRow("second again") + TopRow("third")));
  // A moved poster may land in a lower slot.
  board.Remove(&a);
  EXPECT_EQ(board.Add(&fresh, StatusManagement::Top, "third moved"), 0);

  int ids[8];
  for (int& id : ids) id = -1;
  // Slots 0 and 1 are held by fresh and b, so these six posts need 2 to 7. They fit only if the
  // move of fresh from slot 2 to 0 released slot 2.
  for (int i = 0; i < 6; ++i)
    EXPECT_GE(board.Add(&ids[i], StatusManagement::Mid, "m%d", i), 0);
  // Eight taken: the ninth is dropped and its poster holds nothing.
  int ninth = -1;
  EXPECT_EQ(board.Add(&ninth, StatusManagement::Mid, "ninth"), -1);
  EXPECT_EQ(ninth, -1);
  EXPECT_EQ(Render(board).find("ninth"), std::string::npos);
  EXPECT_EQ(board.Remove(&ninth), -1);
  // Out-of-range and already removed ids take nothing away.
  int bogus = 42;
  EXPECT_EQ(board.Remove(&bogus), -1);
  EXPECT_EQ(bogus, -1);
  // The copy still names the slot after its message is gone, so the second Remove works on an
  // empty slot and must leave the neighbours alone.
  int copy = ids[5];
  board.Remove(&ids[5]);
  board.Remove(&copy);
  std::string out = Render(board);
  EXPECT_EQ(out.find("m5"), std::string::npos);
  for (const char* m : {"m0", "m4", "third moved", "second again"})
    EXPECT_NE(out.find(m), std::string::npos) << m;
}

TEST(StatusBoard, TransferAndErrorRows) {
  StatusManagement board;
  struct Case {
    StatusManagement::SyncType type;
    const char* kind;
    const char* mark;
  } cases[] = {
      {StatusManagement::Upload, "Uploading", "\xE2\x87\xA7"},
      {StatusManagement::Download, "Downloading", "\xE2\x87\xA9"},
      {StatusManagement::Update, "Updating", "\xE2\x87\x85"},
      {StatusManagement::Verify, "Verifing", "\xE2\x86\xBA"},
  };
  // The name is markup already and goes into the row unchanged, whereas the board escapes the
  // error text itself, as the last check here shows.
  const char* name = "<abbr title=\"/a/b&amp;c.txt\">b&amp;c.txt</abbr>";
  for (const auto& c : cases) {
    ProgressStatus progress;  // iCurrent 0: no bar, no percentage yet
    int id = -1;
    EXPECT_EQ(board.AddSyncStatus(&id, name, c.type, &progress), 0);
    EXPECT_EQ(Render(board),
              Table("<tr>" + SyncCells(c.kind, c.mark, name) + "</tr>"))
        << c.kind;
    board.Remove(&id);
  }

  int id = -1;
  EXPECT_EQ(board.AddErrorStatus(&id, name, "Disk <No> space & \"left\"."), 0);
  EXPECT_EQ(
      Render(board),
      Table("<tr>" + SyncCells("ERROR", "\xE2\x9C\x96", name) +
            "<td>Disk &lt;No&gt; space &amp; &quot;left&quot;.</td>" + "</tr>"));
}

TEST(StatusBoard, ProgressCells) {
  StatusManagement board;
  ProgressStatus progress;
  int id = -1;
  // The board reads the figures through this pointer at each rendering, so later changes to
  // progress show up without another Add. The object must therefore outlive its row, which is why
  // the row is removed at the end.
  board.AddSyncStatus(&id, "f", StatusManagement::Upload, &progress);
  const std::string cells = SyncCells("Uploading", "\xE2\x87\xA7", "f");

  // Moving: 12,800 B/s over the last sample, 30 % done, 140 s left.
  progress.iTotal = 12800 * 200;
  // 60 of 200 units make 30 %. The remaining 140 units at one unit per second give 00:02:20, and
  // 12800 / 1024 is the 12.5 KB/s in the title.
  progress.iCurrent = 12800 * 60;
  progress.iBWLastLoc = progress.iCurrent.load();
  progress.iBWLastBW = 12800;
  progress.dLastDuration = 1e6;
  progress.iBWLastTimeUs = NowUs();
  time_t before = time(nullptr);
  progress.tStartTime = before - 65;
  std::string out = Render(board);
  time_t after = time(nullptr);
  std::string expect;
  // The clock may tick while the board renders, so each second from before to after is tried:
  // 00:01:05 first, then 00:01:06 if a tick fell in between. Without a match, the last candidate
  // stays in expect for the failure message.
  for (time_t t = before; t <= after; ++t) {
    char elapsed[16];
    snprintf(elapsed, sizeof(elapsed), "00:01:%02d",
             static_cast<int>(5 + t - before));
    std::string title =
        std::string(" 12.5 KB/s ") + elapsed + " elapsed 00:02:20 left";
    expect =
        Table("<tr>" + cells + "<td><abbr title=\"" + title +
              "\"><progress value=\"0.3\" ></progress></abbr></td>" +
              "<td><abbr title=\"" + title + "\">&nbsp30.0%&nbsp</abbr></td></tr>");
    if (out == expect) break;
  }
  EXPECT_EQ(out, expect);

  // Stalled: speed 0.0, no remaining time.
  progress.iBWLastBW = 0;
  progress.iBWLastLoc = progress.iCurrent.load();
  // 5 of 1000 is 0.5 %, padded to the width of 30.0, while the bar's value 0.005 is cut to one
  // decimal and reads 0.0.
  progress.iTotal = 1000;
  progress.iCurrent = 5;
  progress.iBWLastLoc = 5;
  progress.tStartTime = time(nullptr) + 3600;  // clock set back: no time
  out = Render(board);
  std::string title = " 0.0 KB/s 00:00:00 elapsed";
  EXPECT_EQ(out, Table("<tr>" + cells + "<td><abbr title=\"" + title +
                       "\"><progress value=\"0.0\" ></progress></abbr></td>" +
                       "<td><abbr title=\"" + title +
                       "\">&nbsp 0.5%&nbsp</abbr></td></tr>"));
  board.Remove(&id);
}

TEST(StatusBoard, SecToString) {
  // The day field appears only from 86400 seconds on and grows past two digits when needed. 90061
  // is 86400 + 3600 + 60 + 1, one of each unit. Negative input counts as zero.
  struct Case {
    int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "00:00:00"},
      {59, "00:00:59"},
      {3725, "01:02:05"},
      {86399, "23:59:59"},
      {86400, "01:00:00:00"},
      {90061, "01:01:01:01"},
      {86400LL * 120, "120:00:00:00"},
      {-5, "00:00:00"},
  };
  for (const auto& c : cases) {
    // The text is appended to what the buffer holds, so the buffer must already be a terminated
    // string, and the size passed is that of the whole buffer.
    char buf[64] = "t=";
    StatusManagement::SecToString(c.seconds, buf, sizeof(buf));
    EXPECT_EQ(std::string(buf), std::string("t=") + c.text) << c.seconds;
  }
  // Never beyond the buffer: the text is cut, still terminated.
  char small[8] = "ab";
  memset(small + 3, 'X', sizeof(small) - 3);
  StatusManagement::SecToString(90061, small, 6);
  // Of the 6 bytes allowed, "ab" uses two and the terminator one, leaving three for "01:". The X
  // at index 6 proves that nothing was written past the limit.
  EXPECT_EQ(std::string(small), "ab01:");
  EXPECT_EQ(small[6], 'X');
}

// ---- the socket ----

class StatusSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("status_sock");
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/local_socket";
  }
  void TearDown() override {
    StopServer();
    ASSERT_TRUE(RemoveTestTree(dir_));
  }
  // Listening starts on the calling thread, so a client can connect as soon as this returns, even
  // before the server thread first runs.
  void StartServer(StatusManagement* board) {
    fd_ = Status_Listen(path_.c_str());
    ASSERT_GE(fd_, 0);
    server_ = std::thread([this, board] { result_ = Status_Serve(fd_, board); });
  }
  // May be called twice, by a test and again by TearDown; the second call finds nothing to join.
  // The shutdown wakes the blocked accept so that the join can finish, and result_ may be read
  // only after that join.
  void StopServer() {
    if (!server_.joinable()) return;
    shutdown(fd_, SHUT_RDWR);
    server_.join();
  }
  std::string dir_, path_;
  int fd_ = -1;
  // Starts positive so that a check for a negative result passes only if Status_Serve really
  // returned one.
  int result_ = 1;
  std::thread server_;
};

TEST_F(StatusSocketTest, ServesTheBoardToEachClient) {
  // An old file of the same name is replaced.
  FILE* f = fopen(path_.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  StatusManagement board;
  StartServer(&board);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string got;
  ASSERT_EQ(FetchBoard(path_, &got), 0);
  EXPECT_EQ(got, Table("<tr>Idle</tr>"));
  int id = -1;
  board.Add(&id, StatusManagement::Top, "Indexing Local Files...");
  ASSERT_EQ(FetchBoard(path_, &got), 0);
  EXPECT_EQ(got, Table(TopRow("Indexing Local Files...")));

  // A client that goes away at once does not stop the server.
  for (int i = 0; i < 20; ++i) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    // No terminator is copied; the zeroed structure supplies it, so the path must be shorter than
    // sun_path.
    memcpy(addr.sun_path, path_.c_str(), path_.size());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // The server may still be writing to this client. A SIGPIPE from that would by default end the
    // whole test process, since the server is one of its threads.
    close(fd);
  }
  ASSERT_EQ(FetchBoard(path_, &got), 0);
  EXPECT_EQ(got, Table(TopRow("Indexing Local Files...")));
  StopServer();
  EXPECT_LT(result_, 0);  // accept failed after the shutdown
}

// A user other than the daemon's (and root's) gets nothing, even when the
// socket file itself would let it in.
TEST_F(StatusSocketTest, OtherUsersGetNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  StatusManagement board;
  int id = -1;
  board.Add(&id, StatusManagement::Top, "secret path");
  StartServer(&board);
  // With the directory and the socket file open to all, file permissions no longer stop the other
  // user, so the refusal has to come from the server after the connection is made.
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(path_.c_str(), 0666), 0);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group is changed first, because after setuid the process no longer has the right to do
    // it. The child leaves by _exit so that it never runs the fixture's TearDown, which would
    // delete the parent's directory.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    std::string got;
    int rc = FetchBoard(path_, &got);
    if (rc != 0) _exit(2);
    _exit(got.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: got the board, 2: connect failed";

  // The parent's own fetch shows that the board did have content and that the server goes on after
  // refusing a client.
  std::string got;
  ASSERT_EQ(FetchBoard(path_, &got), 0);
  EXPECT_EQ(got, Table(TopRow("secret path")));
}

TEST(StatusSocketPath, FromHomeAndTooLong) {
  const char* old = getenv("HOME");
  // Copied because the setenv calls below may invalidate the pointer from getenv.
  std::string saved = old ? old : "";
  char buf[4096];
  setenv("HOME", "/home/alice", 1);
  ASSERT_EQ(Status_Socket_Path(buf, sizeof(buf)), 0);
  EXPECT_STREQ(buf, "/home/alice/.cirrad/local_socket");
  setenv("HOME", ("/" + std::string(100, 'h')).c_str(), 1);
  // The buffer is large enough; the limit is that of a Unix socket address, 108 bytes on Linux.
  // This path has 101 + 21 = 122 characters, and -36 is -ENAMETOOLONG there.
  EXPECT_EQ(Status_Socket_Path(buf, sizeof(buf)), -36);
  if (old)
    setenv("HOME", saved.c_str(), 1);
  else
    unsetenv("HOME");
  EXPECT_EQ(Status_Listen(("/tmp/" + std::string(110, 's')).c_str()), -36);
}

}  // namespace
