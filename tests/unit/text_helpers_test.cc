// The small text helpers of the foundation: local socket addresses (a name
// that does not fit is refused, never cut), hex digits and the MD5 of a
// text, the parent of a path and the control-byte test.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "gtest/gtest.h"
#include "hex_text.h"
#include "path_text.h"
#include "temp_tree.h"
#include "unix_socket.h"

namespace {

constexpr size_t kSunPath = sizeof(sockaddr_un::sun_path);

TEST(UnixSocketTest, PathAddressFitsOrIsRefused) {
  struct Case {
    size_t iLen;
    int iWant;
  } cases[] = {{0, -EINVAL},
               {1, 0},
               {kSunPath - 1, 0},
               {kSunPath, -ENAMETOOLONG},
               {kSunPath + 40, -ENAMETOOLONG}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iLen);
    const std::string strPath(c.iLen, 'p');
    sockaddr_un addr;
    socklen_t len = 0;
    ASSERT_EQ(UnixSocketPathAddress(strPath, &addr, &len), c.iWant);
    if (c.iWant != 0) continue;
    EXPECT_EQ(addr.sun_family, AF_UNIX);
    EXPECT_EQ(len, offsetof(sockaddr_un, sun_path) + c.iLen);
    EXPECT_EQ(std::string(addr.sun_path, c.iLen), strPath);
  }
}

TEST(UnixSocketTest, AbstractAddressFitsOrIsRefused) {
  struct Case {
    size_t iLen;
    int iWant;
  } cases[] = {
      {0, -EINVAL}, {1, 0}, {kSunPath - 2, 0}, {kSunPath - 1, -ENAMETOOLONG}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.iLen);
    const std::string strName(c.iLen, 'n');
    sockaddr_un addr;
    socklen_t len = 0;
    ASSERT_EQ(UnixSocketAbstractAddress(strName, &addr, &len), c.iWant);
    if (c.iWant != 0) continue;
    EXPECT_EQ(addr.sun_path[0], '\0');
    EXPECT_EQ(std::string(addr.sun_path + 1, c.iLen), strName);
    EXPECT_EQ(addr.sun_path[c.iLen + 1], '\0');
    EXPECT_EQ(len, offsetof(sockaddr_un, sun_path) + c.iLen + 2);
  }
}

// A listener and a client that both take their address from here meet.
TEST(UnixSocketTest, ListenerAndClientMeetAtThePath) {
  TempTree tree("sock");
  const std::string strPath = tree / "s";
  sockaddr_un addr;
  socklen_t len = 0;
  ASSERT_EQ(UnixSocketPathAddress(strPath, &addr, &len), 0);
  int fdListen = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fdListen, 0);
  ASSERT_EQ(bind(fdListen, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(listen(fdListen, 1), 0);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  close(fd);
  close(fdListen);
}

TEST(HexTextTest, BytesAndDigests) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(HexOfBytes(bytes, 4), "000fa5ff");
  EXPECT_EQ(HexOfBytes(bytes, 4, HexCase::kUpper), "000FA5FF");
  EXPECT_EQ(HexOfBytes(bytes, 0), "");
  char sz[9];
  memset(sz, 'x', sizeof(sz));
  HexOfBytesTo(bytes, 4, sz);
  EXPECT_STREQ(sz, "000fa5ff");
  // Known MD5 values.
  EXPECT_EQ(Md5HexOfText(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5HexOfText("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(PathTextTest, ParentAndFolder) {
  struct Case {
    const char* path;
    const char* parent;
    const char* folder;
  } cases[] = {
      {"/a/b/c", "/a/b", "/a/b"}, {"/a", "/", "/"},  {"/", "/", "/"},
      {"name", "/", "."},         {"a/b", "a", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ParentOfPath(c.path), c.parent);
    EXPECT_EQ(FolderOfPath(c.path), c.folder);
  }
}

TEST(PathTextTest, ControlBytes) {
  struct Case {
    std::string text;
    bool bControl;
  } cases[] = {{"plain name.txt", false}, {"", false},
               {"tab\there", true},       {std::string("nul\0x", 5), true},
               {"del\x7f", true},         {"\x1f", true},
               {"space ok", false},       {"caf\xc3\xa9", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(HasControlByte(c.text), c.bControl);
  }
}

}  // namespace
