// The recycle-bin stand-in service (tools/cirrad_recycled) and deletion
// through it with LocalFSM::Remove: real service process, real socket, real
// Unix users (root and nobody). Every case runs in this one program, one
// after another, against a service started for the suite under a socket
// name of its own.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "localfsm.h"
#include "unix_socket.h"
#include "temp_tree.h"
#include "test_files.h"
#include "wait_until.h"

namespace {

// One recycle service is started for the whole suite, and the tests reach it over an abstract Unix
// socket, either with raw messages or through LocalFSM::Remove. A request is the character "1"
// followed by a path; the answer is a number as text, "0" once the file has been moved.
// SetUpTestSuite writes the share list and sets the environment before it starts the service,
// which inherits both settings. The tests share one tree, so they keep to folders of their own in
// it. They need root, because they change file owners and switch to another user.
const uid_t kNobody = 65534;

std::string g_strTmp;
// Stays -1 until the service is started. The check before kill in TearDownTestSuite depends on it,
// since kill with -1 signals every process the caller may reach.
pid_t g_pidService = -1;

std::string ServiceProgram() {
  // Native tools for test programs that run under emulation (32-bit build).
  const char* pszTools = getenv("CIRRAD_TOOLS_DIR");
  // The places are tried in order: the tools folder, the build folder, then a tools folder beside
  // the running test program. An empty CIRRAD_TOOLS_DIR counts as not set.
  if (pszTools != nullptr && *pszTools != '\0') {
    return std::string(pszTools) + "/cirrad_recycled";
  }
  const char* psz = getenv("CIRRAD_BUILD_DIR");
  if (psz != nullptr) return std::string(psz) + "/tools/cirrad_recycled";
  char szExe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", szExe, sizeof(szExe) - 1);
  if (n <= 0) return "cirrad_recycled";
  // readlink does not add a terminating NUL, so the string is built from the returned length.
  std::string strExe(szExe, static_cast<size_t>(n));
  return strExe.substr(0, strExe.rfind('/')) + "/tools/cirrad_recycled";
}

// One request as the calling process: the answer text, or "" when the
// exchange failed.
std::string RawRequest(const std::string& strName, const std::string& strMsg) {
  // SOCK_SEQPACKET keeps message boundaries: one send is one request and one recv is one answer.
  // The path therefore needs no terminator, and a NUL inside it reaches the service.
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  struct sockaddr_un addr;
  socklen_t iLen = 0;
  std::string strAnswer;
  // Each step runs only if the one before it worked, and any failure leaves the answer empty.
  // MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE that would end the
  // test program.
  if (UnixSocketAbstractAddress(strName, &addr, &iLen) == 0 &&
      connect(fd, reinterpret_cast<struct sockaddr*>(&addr), iLen) == 0 &&
      send(fd, strMsg.data(), strMsg.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(strMsg.size())) {
    char szBuf[64];
    ssize_t n = recv(fd, szBuf, sizeof(szBuf), 0);
    if (n > 0) strAnswer.assign(szBuf, static_cast<size_t>(n));
  }
  close(fd);
  return strAnswer;
}

std::string Request(const std::string& strPath) {
  return RawRequest(Recycle_Socket_Name(), "1" + strPath);
}

// Runs fn in a child process as the user nobody; the child's exit status.
template <typename Fn>
int AsNobody(Fn fn) {
  pid_t pid = fork();
  if (pid == 0) {
    // The groups go first and the user id last, because after setuid the process no longer has the
    // right to change its groups. Exit code 99 marks a failed switch.
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
      _exit(99);
    // fn runs in a copy of the process, so what it changes in variables is lost; only its result
    // comes back, cut to 0 to 255 by the exit status.
    _exit(fn());
  }
  int iStatus = 0;
  if (waitpid(pid, &iStatus, 0) != pid || !WIFEXITED(iStatus)) return -1;
  return WEXITSTATUS(iStatus);
}

pid_t StartService(const std::string& strName) {
  std::string strProgram = ServiceProgram();
  pid_t pid = fork();
  if (pid == 0) {
    execl(strProgram.c_str(), strProgram.c_str(), "--socket", strName.c_str(),
          static_cast<char*>(nullptr));
    // Reached only when the program could not be started. Nothing answers on the socket then, and
    // WaitUntilServing gives up after its 10 seconds.
    _exit(127);
  }
  return pid;
}

// True once the service answers (a malformed request gets "22").
bool WaitUntilServing(const std::string& strName) {
  // The malformed "x" makes the probe harmless, as it names no file. While nobody listens
  // RawRequest returns "", which counts as not ready.
  return WaitUntil([&] { return RawRequest(strName, "x") == "22"; },
                   std::chrono::seconds(10));
}

class RecycledTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_strTmp = MakeTempDir("recycle");
    ASSERT_FALSE(g_strTmp.empty());
    ASSERT_EQ(0, chmod(g_strTmp.c_str(), 0755));  // other users may pass
    for (const char* pszDir :
         {"/platform", "/data", "/plain", "/trap", "/outside", "/outside_trap"}) {
      ASSERT_EQ(0, mkdir((g_strTmp + pszDir).c_str(), 0755));
    }
    // Data has a recycle bin and Plain has none; Trap has one that a test replaces with a link.
    // The two outside folders belong to no share.
    WriteFile(g_strTmp + "/platform/shares.json",
              "{\"shares\": ["
              "{\"name\": \"Data\", \"path\": \"" +
                  g_strTmp +
                  "/data\", \"recycle_bin\": true},"
                  "{\"name\": \"Plain\", \"path\": \"" +
                  g_strTmp +
                  "/plain\", \"recycle_bin\": false},"
                  "{\"name\": \"Trap\", \"path\": \"" +
                  g_strTmp + "/trap\", \"recycle_bin\": true}]}");
    setenv("CIRRAD_PLATFORM_ROOT", (g_strTmp + "/platform").c_str(), 1);
    // The process id in the name keeps test programs running at the same time from reaching each
    // other's service.
    setenv("CIRRAD_RECYCLE_SOCKET",
           ("cirrad_test_recycle." + std::to_string(getpid())).c_str(), 1);
    g_pidService = StartService(Recycle_Socket_Name());
    ASSERT_GT(g_pidService, 0);
    ASSERT_TRUE(WaitUntilServing(Recycle_Socket_Name()));
  }
  static void TearDownTestSuite() {
    if (g_pidService > 0) {
      kill(g_pidService, SIGTERM);
      // Waiting here makes sure the service has ended before its folders are removed.
      waitpid(g_pidService, nullptr, 0);
    }
    if (!RemoveTestTree(g_strTmp)) fprintf(stderr, "cleanup failed\n");
  }
  std::string D(const std::string& strRel) { return g_strTmp + "/data" + strRel; }
  std::string T(const std::string& strRel) { return g_strTmp + strRel; }
};

TEST_F(RecycledTest, MovesFileIntoRecycleBinKeepingItsFolderNeverOverwriting) {
  EXPECT_TRUE(MkdirP(D("/t1/docs")));
  // chmod sets the mode exactly, whatever the umask made of it, so that the comparison with the
  // mirrored folder below is reliable.
  ASSERT_EQ(0, chmod(D("/t1/docs").c_str(), 0750));
  // The same name is recycled three times. The first copy keeps it, and the later ones get (1) and
  // (2) before the extension, in the order they arrived.
  for (const char* pszContent : {"first", "second", "third"}) {
    EXPECT_TRUE(WriteFile(D("/t1/docs/report.txt"), pszContent));
    EXPECT_EQ("0", Request(D("/t1/docs/report.txt")));
    EXPECT_FALSE(Exists(D("/t1/docs/report.txt")));
  }
  EXPECT_EQ("first", ReadFile(D("/#Recycle/t1/docs/report.txt")));
  EXPECT_EQ("second", ReadFile(D("/#Recycle/t1/docs/report(1).txt")));
  EXPECT_EQ("third", ReadFile(D("/#Recycle/t1/docs/report(2).txt")));
  struct stat st;
  ASSERT_EQ(0, stat(D("/#Recycle/t1/docs").c_str(), &st));
  EXPECT_EQ(0750u, st.st_mode & 07777);  // made like the folder it mirrors

  EXPECT_TRUE(WriteFile(D("/at_root.txt"), "r"));
  EXPECT_EQ("0", Request(D("/at_root.txt")));
  EXPECT_EQ("r", ReadFile(D("/#Recycle/at_root.txt")));

  // A link is recycled as a link; its target stays where it is.
  EXPECT_TRUE(WriteFile(T("/outside/target"), "target"));
  ASSERT_EQ(0, symlink(T("/outside/target").c_str(), D("/t1/lnk").c_str()));
  EXPECT_EQ("0", Request(D("/t1/lnk")));
  // lstat looks at the link itself; stat would follow it and report the target.
  ASSERT_EQ(0, lstat(D("/#Recycle/t1/lnk").c_str(), &st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ("target", ReadFile(T("/outside/target")));
}

TEST_F(RecycledTest, RefusesWhatItMustNotTouch) {
  EXPECT_TRUE(MkdirP(D("/t2/dir")));
  EXPECT_TRUE(MkdirP(D("/#Recycle")));
  EXPECT_TRUE(WriteFile(T("/outside/f"), "outside"));
  EXPECT_TRUE(WriteFile(T("/plain/f"), "plain"));
  EXPECT_TRUE(WriteFile(D("/#Recycle/old"), "old"));
  ASSERT_EQ(0, symlink(T("/outside").c_str(), D("/t2/escape").c_str()));
  // strStays is what must still exist after the refusal, or empty where there is nothing to check.
  // The row with the NUL is joined from std::string pieces, because a C string would end at that
  // byte.
  struct Case {
    std::string strMsg;
    const char* pszAnswer;
    std::string strStays;
  } cases[] = {
      {"1" + T("/outside/f"), "1", T("/outside/f")},         // in no share
      {"1" + D("/../outside/f"), "1", T("/outside/f")},      // climbs out
      {"1" + D("/t2/escape/f"), "1", T("/outside/f")},       // link out
      {"1" + T("/plain/f"), "95", T("/plain/f")},            // no recycle bin
      {"1" + D("/t2/none"), "2", ""},                        // missing
      {"1" + D("/t2/dir"), "21", D("/t2/dir")},              // a folder
      {"1" + D("/#Recycle/old"), "22", D("/#Recycle/old")},  // already there
      {"1" + D("/t2/dir/"), "22", D("/t2/dir")},             // no file name
      {"1", "22", ""},                                       // no path
      {"1relative/path", "22", ""},
      {"2" + D("/t2/dir"), "22", D("/t2/dir")},  // unknown request
      {std::string("1") + D("/t2/dir") + std::string(1, '\0') + "x", "22",
       D("/t2/dir")},
      {"1/" + std::string(5000, 'a'), "22", ""},  // longer than a path
  };
  for (const Case& c : cases) {
    // The cut keeps the path of 5000 letters from flooding the failure output.
    SCOPED_TRACE(c.strMsg.substr(0, 200));
    EXPECT_EQ(c.pszAnswer, RawRequest(Recycle_Socket_Name(), c.strMsg));
    if (!c.strStays.empty()) {
      EXPECT_TRUE(Exists(c.strStays));
    }
  }
  // The refused requests must not have created a recycle bin beside the files outside either.
  EXPECT_FALSE(Exists(T("/outside/#Recycle")));
}

TEST_F(RecycledTest, PlantedLinkInRecycleBinIsNotFollowed) {
  ASSERT_EQ(0, symlink(T("/outside_trap").c_str(), T("/trap/#Recycle").c_str()));
  EXPECT_TRUE(WriteFile(T("/trap/f"), "f"));
  std::string strAnswer = Request(T("/trap/f"));
  // The test accepts any refusal, so the number is left open. The empty answer is excluded
  // separately, because it would mean that the exchange failed, not that the service said no.
  EXPECT_NE("0", strAnswer);
  EXPECT_NE("", strAnswer);
  EXPECT_TRUE(Exists(T("/trap/f")));
  EXPECT_FALSE(Exists(T("/outside_trap/f")));
}

TEST_F(RecycledTest, OnlyTheOwnerOrRootMayRecycle) {
  EXPECT_TRUE(MkdirP(D("/t4")));
  EXPECT_TRUE(WriteFile(D("/t4/roots.txt"), "root's"));
  EXPECT_TRUE(WriteFile(D("/t4/mine.txt"), "nobody's"));
  ASSERT_EQ(0, chown(D("/t4/mine.txt").c_str(), kNobody, kNobody));
  std::string strRoots = D("/t4/roots.txt");
  std::string strMine = D("/t4/mine.txt");
  // The child returns 1 for the expected answer, so that a wrong answer (0), a failed user switch
  // (99) and an abnormal end (-1) all fail the check.
  EXPECT_EQ(1, AsNobody([&] { return Request(strRoots) == "1" ? 1 : 0; }));
  EXPECT_TRUE(Exists(strRoots));
  EXPECT_EQ(1, AsNobody([&] { return Request(strMine) == "0" ? 1 : 0; }));
  EXPECT_FALSE(Exists(strMine));
  EXPECT_EQ("nobody's", ReadFile(D("/#Recycle/t4/mine.txt")));
}

TEST_F(RecycledTest, RemoveGoesThroughTheRecycleBin) {
  EXPECT_TRUE(MkdirP(D("/sync/dir/sub")));
  EXPECT_TRUE(WriteFile(D("/sync/a.txt"), "a"));
  EXPECT_TRUE(WriteFile(D("/sync/dir/b.txt"), "b"));
  EXPECT_TRUE(WriteFile(D("/sync/dir/sub/c.txt"), "c"));
  {
    LocalFSM fsm(D("/sync").c_str());
    EXPECT_EQ(0, fsm.Remove("/a.txt"));
    // The service answers "21" when asked for a folder, yet removing one works: its files end up
    // in the bin under the same subfolders, and the folder itself is gone.
    EXPECT_EQ(0, fsm.Remove("/dir"));
  }
  EXPECT_FALSE(Exists(D("/sync/a.txt")));
  EXPECT_FALSE(Exists(D("/sync/dir")));
  EXPECT_EQ("a", ReadFile(D("/#Recycle/sync/a.txt")));
  EXPECT_EQ("b", ReadFile(D("/#Recycle/sync/dir/b.txt")));
  EXPECT_EQ("c", ReadFile(D("/#Recycle/sync/dir/sub/c.txt")));

  // A share without a recycle bin: deleted directly.
  EXPECT_TRUE(MkdirP(T("/plain/sync")));
  EXPECT_TRUE(WriteFile(T("/plain/sync/p.txt"), "p"));
  {
    LocalFSM fsm(T("/plain/sync").c_str());
    // A raw request for a file in this share is answered with "95", but Remove still succeeds and
    // leaves no bin behind.
    EXPECT_EQ(0, fsm.Remove("/p.txt"));
  }
  EXPECT_FALSE(Exists(T("/plain/sync/p.txt")));
  EXPECT_FALSE(Exists(T("/plain/#Recycle")));
}

TEST_F(RecycledTest, RemoveKeepsTheFileWhenTheServiceAnswersOne) {
  EXPECT_TRUE(MkdirP(D("/sync3")));
  EXPECT_TRUE(
      WriteFile(D("/sync3/roots.txt"), "root's"));  // readable, but not nobody's
  std::string strRoot = D("/sync3");
  int iStatus = AsNobody([&] {
    LocalFSM fsm(strRoot.c_str());
    // An exit status cannot be negative, so the result is negated: -1 arrives as 1, while a
    // successful removal would arrive as 0.
    return -fsm.Remove("/roots.txt");
  });
  EXPECT_EQ(1, iStatus);  // Remove gave -1
  EXPECT_EQ("root's", ReadFile(D("/sync3/roots.txt")));
}

TEST_F(RecycledTest, RemoveDeletesDirectlyWhenNoServiceListens) {
  EXPECT_TRUE(MkdirP(D("/sync4")));
  EXPECT_TRUE(WriteFile(D("/sync4/f.txt"), "f"));
  std::string strSaved = Recycle_Socket_Name();
  // Only this process sees the new name. The running service keeps its own environment and socket,
  // so restoring the variable below is enough for the tests that follow.
  setenv("CIRRAD_RECYCLE_SOCKET", (strSaved + ".nobody_listens").c_str(), 1);
  {
    LocalFSM fsm(D("/sync4").c_str());
    EXPECT_EQ(0, fsm.Remove("/f.txt"));
  }
  setenv("CIRRAD_RECYCLE_SOCKET", strSaved.c_str(), 1);
  EXPECT_FALSE(Exists(D("/sync4/f.txt")));
  // With nobody to ask, the file is deleted for good, so no copy may appear in the bin.
  EXPECT_FALSE(Exists(D("/#Recycle/sync4")));
}

TEST_F(RecycledTest, ServiceStopsOnSigtermAndRefusesATakenName) {
  // The test stops this service itself, so it uses one under a separate name and leaves the
  // suite's service running.
  std::string strName = Recycle_Socket_Name() + ".second";
  pid_t pid = StartService(strName);
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitUntilServing(strName));

  pid_t pidTwin = StartService(strName);
  int iStatus = 0;
  // No signal is sent to the twin: it has to give up by itself with status 1 because the name is
  // in use. If it kept running, this wait would not return.
  ASSERT_EQ(pidTwin, waitpid(pidTwin, &iStatus, 0));
  EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 1);

  ASSERT_EQ(0, kill(pid, SIGTERM));
  ASSERT_EQ(pid, waitpid(pid, &iStatus, 0));
  // A normal exit with 0 shows that the service handles SIGTERM and finishes on its own; without a
  // handler the signal would end it and WIFEXITED would be false.
  EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0);
  // An abstract socket name disappears with the socket that holds it, so no file is left over and
  // connecting simply fails.
  EXPECT_EQ("", RawRequest(strName, "x"));
}

}  // namespace
