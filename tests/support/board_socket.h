// board_socket.h - reads a daemon's board from its status socket as the
// management library does: connect, send nothing, read to the end.
#ifndef CIRRAD_TESTS_BOARD_SOCKET_H_
#define CIRRAD_TESTS_BOARD_SOCKET_H_

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

// A listening stream socket bound at PATH (an old one there is removed
// first), for a stand-in of a daemon's board; -1 on failure.
inline int ListenBoardSocket(const std::string& path) {
  unlink(path.c_str());
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  if (s < 0) return -1;
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(s, 5) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// The board served at socket PATH into *OUT. 0, or -errno when the socket
// cannot be reached (-ENAMETOOLONG for a path too long for a socket
// address); *OUT is empty then.
inline int FetchBoard(const std::string& path, std::string* out) {
  out->clear();
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return -ENAMETOOLONG;
  memcpy(addr.sun_path, path.c_str(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -errno;
  socklen_t len = static_cast<socklen_t>(path.size() + sizeof(addr.sun_family));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    int e = errno;
    close(fd);
    return -e;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) out->append(buf, static_cast<size_t>(n));
  close(fd);
  return 0;
}

// The board served at socket PATH; empty when it cannot be reached.
inline std::string FetchBoard(const std::string& path) {
  std::string out;
  (void)FetchBoard(path, &out);
  return out;
}

#endif  // CIRRAD_TESTS_BOARD_SOCKET_H_
