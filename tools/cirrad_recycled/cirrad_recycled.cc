// cirrad_recycled - stand-in for the NAS recycle-bin service.
//
// Listens on an abstract Unix sequenced-packet socket (KV_IPC_RECYBIND, or
// CIRRAD_RECYCLE_SOCKET / --socket NAME). A request is one message: "1"
// followed by the physical path of a file. The service moves the file into
// the "#Recycle" folder at the root of the share that holds it, below the
// same relative folder, never overwriting (a taken name gets the next free
// numbered name), and answers one message with a decimal number: 0 when the
// file was moved, otherwise an errno value:
//   1  (EPERM)      refused: the peer is neither root nor the file's owner,
//                   or the path does not lie inside a known share
//   2  (ENOENT)     no such file
//   21 (EISDIR)     the path is a folder
//   22 (EINVAL)     malformed request, or the file is already in "#Recycle"
//   95 (EOPNOTSUPP) the share keeps no recycle bin
//   other           the errno of the failed step
// A caller keeps its file on 1 and deletes it directly on anything else but 0.
//
// Shares and their recycle-bin flags come from the platform layer's share
// settings below Platform_Root(). The service runs as root; it resolves the
// file's folder once and then walks every component from "/" without
// following symbolic links, so a link planted in the share (or swapped in
// while a request runs) can never make it act outside the share.
//
// One thread serves one request at a time; each connection has a 5-second
// receive limit. SIGTERM or SIGINT ends the service with status 0.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cirrad_log.h"
#include "file_rules.h"
#include "localfsm.h"
#include "nas_platform.h"
#include "unix_socket.h"

namespace {

constexpr char kBinName[] = "#Recycle";
constexpr size_t kMaxPath = 4095;

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) close(fd);
      fd = o.fd;
      o.fd = -1;
    }
    return *this;
  }
};

std::vector<std::string> Components(const std::string& strPath) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < strPath.size()) {
    while (i < strPath.size() && strPath[i] == '/') ++i;
    size_t j = i;
    while (j < strPath.size() && strPath[j] != '/') ++j;
    if (j > i) parts.push_back(strPath.substr(i, j - i));
    i = j;
  }
  return parts;
}

// Opens the folder at the component list below fdBase without following a
// link anywhere. The descriptor, or the negated errno.
int OpenBeneath(int fdBase, const std::vector<std::string>& parts, size_t iCount) {
  int fd = fcntl(fdBase, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return -errno;
  for (size_t i = 0; i < iCount; ++i) {
    const std::string& part = parts[i];
    if (part == "." || part == "..") {
      close(fd);
      return -EINVAL;
    }
    int fdNext =
        openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    close(fd);
    if (fdNext < 0) return -e;
    fd = fdNext;
  }
  return fd;
}

// Opens (creating when missing) the folder `name` in fdParent, giving a new
// folder the mode and owner of `stLike`. Never follows a link.
int OpenOrMakeDir(int fdParent, const char* pszName, const struct stat& stLike) {
  bool bMade = false;
  if (mkdirat(fdParent, pszName, 0700) == 0) {
    bMade = true;
  } else if (errno != EEXIST) {
    return -errno;
  }
  int fd =
      openat(fdParent, pszName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -errno;
  if (bMade) {
    if (fchown(fd, stLike.st_uid, stLike.st_gid) != 0 ||
        fchmod(fd, stLike.st_mode & 07777) != 0) {
      CIR_LOG("Set owner of %s: %s\n", pszName, strerror(errno));
    }
  }
  return fd;
}

bool PathUnder(const std::string& strBase, const std::string& strPath) {
  if (strBase == "/") return !strPath.empty() && strPath[0] == '/';
  if (strPath.compare(0, strBase.size(), strBase) != 0) return false;
  return strPath.size() == strBase.size() || strPath[strBase.size()] == '/';
}

std::string RealPath(const std::string& strPath) {
  char* psz = realpath(strPath.c_str(), nullptr);
  if (psz == nullptr) return std::string();
  std::string s(psz);
  free(psz);
  return s;
}

// The share (name and canonical path) that holds the canonical folder.
// 0, or an errno value.
int FindShare(const std::string& strDir, const std::string& strCanonDir,
              std::string* pstrShareRoot, bool* pbRecycle) {
  char* pszName = nullptr;
  int r = Get_Share_Name_From_Path(1, strCanonDir.c_str(), &pszName);
  if (r < 0) {
    free(pszName);
    pszName = nullptr;
    r = Get_Share_Name_From_Path(1, strDir.c_str(), &pszName);
  }
  if (r < 0 || pszName == nullptr) {
    free(pszName);
    return EPERM;
  }
  SHARE_INFO* pShare = nullptr;
  r = Get_Samba_Share(pszName, &pShare);
  free(pszName);
  if (r < 0 || pShare == nullptr) return EPERM;
  std::string strRoot = RealPath(pShare->path);
  bool bRecycle = pShare->bRecycleBin != 0;
  Release_Share_List(pShare);
  if (strRoot.empty() || !PathUnder(strRoot, strCanonDir)) return EPERM;
  *pstrShareRoot = strRoot;
  *pbRecycle = bRecycle;
  return 0;
}

// Moves the file at strPath into its share's recycle bin for the peer uid.
// 0 or an errno value (see the header comment).
int RecycleFile(const std::string& strPath, uid_t iPeerUid) {
  if (strPath.empty() || strPath[0] != '/' || strPath.size() > kMaxPath ||
      strPath.find('\0') != std::string::npos) {
    return EINVAL;
  }
  size_t iSlash = strPath.find_last_of('/');
  std::string strDir = iSlash == 0 ? "/" : strPath.substr(0, iSlash);
  std::string strBase = strPath.substr(iSlash + 1);
  if (strBase.empty() || strBase == "." || strBase == "..") return EINVAL;

  std::string strCanonDir = RealPath(strDir);
  if (strCanonDir.empty()) return errno != 0 ? errno : ENOENT;
  std::string strShareRoot;
  bool bRecycle = false;
  int r = FindShare(strDir, strCanonDir, &strShareRoot, &bRecycle);
  if (r != 0) return r;

  std::vector<std::string> shareParts = Components(strShareRoot);
  std::vector<std::string> dirParts = Components(strCanonDir);
  std::vector<std::string> relParts(
      dirParts.begin() + static_cast<std::ptrdiff_t>(shareParts.size()),
      dirParts.end());
  if (!relParts.empty() && strcasecmp(relParts[0].c_str(), kBinName) == 0)
    return EINVAL;

  Fd fdRoot(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fdRoot.fd < 0) return errno;
  Fd fdShare(OpenBeneath(fdRoot.fd, shareParts, shareParts.size()));
  if (fdShare.fd < 0) return -fdShare.fd;
  Fd fdSrc(OpenBeneath(fdShare.fd, relParts, relParts.size()));
  if (fdSrc.fd < 0) return -fdSrc.fd;

  struct stat st;
  if (fstatat(fdSrc.fd, strBase.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (iPeerUid != 0 && iPeerUid != st.st_uid) return EPERM;
  if (!bRecycle) return EOPNOTSUPP;

  // Destination folder: #Recycle, then the file's folders, each made like
  // its counterpart in the share.
  struct stat stLike;
  if (fstat(fdShare.fd, &stLike) != 0) return errno;
  Fd fdDest(OpenOrMakeDir(fdShare.fd, kBinName, stLike));
  if (fdDest.fd < 0) return -fdDest.fd;
  Fd fdWalk(fcntl(fdShare.fd, F_DUPFD_CLOEXEC, 0));
  if (fdWalk.fd < 0) return errno;
  for (const std::string& part : relParts) {
    Fd fdNextSrc(openat(fdWalk.fd, part.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fdNextSrc.fd < 0) return errno;
    if (fstat(fdNextSrc.fd, &stLike) != 0) return errno;
    Fd fdNextDest(OpenOrMakeDir(fdDest.fd, part.c_str(), stLike));
    if (fdNextDest.fd < 0) return -fdNextDest.fd;
    fdWalk = std::move(fdNextSrc);
    fdDest = std::move(fdNextDest);
  }

  char szName[256];
  if (snprintf(szName, sizeof(szName), "%s", strBase.c_str()) >=
      static_cast<int>(sizeof(szName))) {
    return ENAMETOOLONG;
  }
  bool bNoReplace = true;
  for (int iTry = 0; iTry < 100000; ++iTry) {
    int rr;
    if (bNoReplace) {
      rr = renameat2(fdSrc.fd, strBase.c_str(), fdDest.fd, szName, RENAME_NOREPLACE);
      if (rr != 0 && (errno == EINVAL || errno == ENOSYS)) {
        bNoReplace = false;  // file system without the flag: test, then move
        continue;
      }
    } else {
      struct stat stTaken;
      if (fstatat(fdDest.fd, szName, &stTaken, AT_SYMLINK_NOFOLLOW) == 0) {
        rr = -1;
        errno = EEXIST;
      } else {
        rr = renameat(fdSrc.fd, strBase.c_str(), fdDest.fd, szName);
      }
    }
    if (rr == 0) {
      CIR_LOG("Recycled %s as %s\n", strPath.c_str(), szName);
      return 0;
    }
    if (errno != EEXIST) return errno;
    if (GetNextFileName(szName, szName, static_cast<int>(sizeof(szName))) != 0)
      return EEXIST;
  }
  return EEXIST;
}

void Serve(int fdConn) {
  struct timeval tv = {5, 0};
  setsockopt(fdConn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fdConn, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  char szMsg[kMaxPath + 2];
  ssize_t n = recv(fdConn, szMsg, sizeof(szMsg), MSG_TRUNC);
  if (n <= 0) return;
  int iAnswer;
  struct ucred cred;
  socklen_t iCredLen = sizeof(cred);
  if (getsockopt(fdConn, SOL_SOCKET, SO_PEERCRED, &cred, &iCredLen) != 0) {
    iAnswer = EPERM;
  } else if (static_cast<size_t>(n) > sizeof(szMsg) || n < 2 || szMsg[0] != '1') {
    iAnswer = EINVAL;
  } else {
    std::string strPath(szMsg + 1, static_cast<size_t>(n - 1));
    iAnswer = RecycleFile(strPath, cred.uid);
    CIR_LOG("Request from uid %u for %s: %d\n", static_cast<unsigned>(cred.uid),
            strPath.c_str(), iAnswer);
  }
  char szAnswer[32];
  int iLen = snprintf(szAnswer, sizeof(szAnswer), "%d", iAnswer);
  if (send(fdConn, szAnswer, static_cast<size_t>(iLen), MSG_NOSIGNAL) < 0) {
    CIR_LOG("Answer not sent: %s\n", strerror(errno));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string strName = Recycle_Socket_Name();
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--socket") == 0 && i + 1 < argc) {
      strName = argv[++i];
    } else {
      fprintf(stderr, "usage: %s [--socket NAME]\n", argv[0]);
      return 2;
    }
  }
  struct sockaddr_un addr;
  socklen_t iAddrLen = 0;
  if (UnixSocketAbstractAddress(strName, &addr, &iAddrLen) != 0) {
    fprintf(stderr, "socket name too long\n");
    return 2;
  }

  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  signal(SIGPIPE, SIG_IGN);
  Fd fdSignal(signalfd(-1, &mask, SFD_CLOEXEC));
  if (fdSignal.fd < 0) {
    CIR_LOG("signalfd: %s\n", strerror(errno));
    return 1;
  }

  Fd fdListen(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (fdListen.fd < 0) {
    CIR_LOG("socket: %s\n", strerror(errno));
    return 1;
  }
  if (bind(fdListen.fd, reinterpret_cast<struct sockaddr*>(&addr), iAddrLen) != 0 ||
      listen(fdListen.fd, 16) != 0) {
    CIR_LOG("Can't listen on @%s: %s\n", strName.c_str(), strerror(errno));
    return 1;
  }
  CIR_LOG("Recycle-bin service listening on @%s\n", strName.c_str());

  for (;;) {
    struct pollfd fds[2] = {{fdListen.fd, POLLIN, 0}, {fdSignal.fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      CIR_LOG("poll: %s\n", strerror(errno));
      return 1;
    }
    if (fds[1].revents != 0) {
      CIR_LOG("Recycle-bin service stopping\n");
      return 0;
    }
    if (fds[0].revents & POLLIN) {
      Fd fdConn(accept4(fdListen.fd, nullptr, nullptr, SOCK_CLOEXEC));
      if (fdConn.fd >= 0) Serve(fdConn.fd);
    }
  }
}
