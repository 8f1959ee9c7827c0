// board_socket.h - reads a daemon's board from its status socket as the
// management library does (connect, send nothing, read to the end), and
// asks its query socket as the page's back end does; and a listening
// socket for a stand-in board.
#ifndef CIRRAD_TESTS_BOARD_SOCKET_H_
#define CIRRAD_TESTS_BOARD_SOCKET_H_

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "unix_socket.h"

// A listening stream socket bound at PATH (an old one there is removed
// first), for a stand-in of a daemon's board; -1 on failure.
inline int ListenBoardSocket(const std::string& path) {
  unlink(path.c_str());
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  if (s < 0) return -1;
  struct sockaddr_un addr;
  socklen_t len = 0;
  if (UnixSocketPathAddress(path, &addr, &len) != 0 ||
      bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(s, 5) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// A stream connection to the Unix socket at PATH: the descriptor, or
// -errno (-ENAMETOOLONG for a path too long for a socket address).
inline int ConnectUnix(const std::string& path) {
  struct sockaddr_un addr;
  socklen_t len = 0;
  int rc = UnixSocketPathAddress(path, &addr, &len);
  if (rc != 0) return rc;
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -errno;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    int e = errno;
    close(fd);
    return -e;
  }
  return fd;
}

// Everything fd gives until the end of the stream, appended to *out; fd is
// closed.
inline void ReadToEnd(int fd, std::string* out) {
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0)
    out->append(buf, static_cast<size_t>(n));
  close(fd);
}

// The board served at socket PATH into *OUT. 0, or -errno when the socket
// cannot be reached (-ENAMETOOLONG for a path too long for a socket
// address); *OUT is empty then.
inline int FetchBoard(const std::string& path, std::string* out) {
  out->clear();
  const int fd = ConnectUnix(path);
  if (fd < 0) return fd;
  ReadToEnd(fd, out);
  return 0;
}

// The answer to REQUEST on a daemon's query socket at PATH, as the page's
// back end asks: the request line written, the JSON answer read to the end
// of the stream. 0, or -errno when the socket cannot be reached; *OUT is
// empty then (and when the daemon closed the connection without an answer).
inline int QueryDaemon(const std::string& path, const std::string& request,
                       std::string* out) {
  out->clear();
  const int fd = ConnectUnix(path);
  if (fd < 0) return fd;
  const std::string line = request + "\n";
  (void)send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  ReadToEnd(fd, out);
  return 0;
}

// The board served at socket PATH; empty when it cannot be reached.
inline std::string FetchBoard(const std::string& path) {
  std::string out;
  (void)FetchBoard(path, &out);
  return out;
}

#endif  // CIRRAD_TESTS_BOARD_SOCKET_H_
