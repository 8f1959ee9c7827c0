// unix_socket.h - the address of a local (Unix-domain) socket, made in one
// place for every listener and every client of ours: a socket file at a
// path, or a name in the abstract namespace.
//
// A path or name that does not fit the address is refused, never cut: a cut
// path would name (and a listener would remove) some other file.
//
// Threads: reentrant, no state. Results: 0 and the address in *pAddr with
// its length in *piLen, or -ENAMETOOLONG (too long) or -EINVAL (empty);
// *pAddr and *piLen are left alone on failure.
#ifndef CIRRAD_UNIX_SOCKET_H_
#define CIRRAD_UNIX_SOCKET_H_

#include <sys/socket.h>
#include <sys/un.h>

#include <string>

// The socket file at strPath (without a trailing zero byte in the length).
[[nodiscard]] int UnixSocketPathAddress(const std::string& strPath,
                                        struct sockaddr_un* pAddr, socklen_t* piLen);
// The abstract name strName: a zero byte, the name and a zero byte, all
// three counted in the length (so the peer must build it the same way).
[[nodiscard]] int UnixSocketAbstractAddress(const std::string& strName,
                                            struct sockaddr_un* pAddr,
                                            socklen_t* piLen);

#endif  // CIRRAD_UNIX_SOCKET_H_
