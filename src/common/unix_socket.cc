// unix_socket.cc - see unix_socket.h.
#include "unix_socket.h"

#include <cerrno>
#include <cstddef>
#include <cstring>

int UnixSocketPathAddress(const std::string& strPath, struct sockaddr_un* pAddr,
                          socklen_t* piLen) {
  if (strPath.empty()) return -EINVAL;
  if (strPath.size() >= sizeof(pAddr->sun_path)) return -ENAMETOOLONG;
  memset(pAddr, 0, sizeof(*pAddr));
  pAddr->sun_family = AF_UNIX;
  memcpy(pAddr->sun_path, strPath.data(), strPath.size());
  *piLen = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) +
                                  strPath.size());
  return 0;
}

int UnixSocketAbstractAddress(const std::string& strName, struct sockaddr_un* pAddr,
                              socklen_t* piLen) {
  if (strName.empty()) return -EINVAL;
  if (strName.size() + 2 > sizeof(pAddr->sun_path)) return -ENAMETOOLONG;
  memset(pAddr, 0, sizeof(*pAddr));
  pAddr->sun_family = AF_UNIX;
  memcpy(pAddr->sun_path + 1, strName.data(), strName.size());
  *piLen = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 +
                                  strName.size() + 1);
  return 0;
}
