// Local side of the file model: items, folder listing and the file
// operations of LocalFSM (look-up, folders, placing downloads, deletion
// through the recycle bin, free space). The change watcher lives in
// localfsm_watch.cc.
#include "localfsm.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cirrad_log.h"
#include "file_io.h"
#include "file_rules.h"
#include "nas_platform.h"
#include "path_rules.h"
#include "raii.h"
#include "unix_socket.h"

const char kRecycleSocketName[] = "KV_IPC_RECYBIND";

namespace {

constexpr size_t kPathBuf = 4096;

std::string ErrStr(int iErr) {
  char szBuf[256];
  // GNU strerror_r: returns the text, which may or may not be in szBuf.
  return std::string(strerror_r(iErr, szBuf, sizeof(szBuf)));
}

// Root and relative path into out (kPathBuf bytes). 0 or -36.
int JoinPath(const char* pszRoot, const char* pszRel, char* out) {
  int n = snprintf(out, kPathBuf, "%s%s", pszRoot, pszRel);
  if (n < 0 || static_cast<size_t>(n) >= kPathBuf) {
    out[0] = '\0';
    return -36;
  }
  return 0;
}

// Descriptor closed on scope exit.

// Asks the NAS recycle-bin service to take the file at the physical path.
// The service's decimal answer N gives -N (0: moved into the recycle bin);
// a failure of the exchange gives its negated errno (or -1).
int Recycle_Unlink(const char* pszPath) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int e = -errno;
    CIR_LOG("[Recycle_Unlink]: Can't open the IPC socket. (%d)\n", e);
    return e;
  }
  FdCloser closer(fd);

  struct sockaddr_un addr;
  socklen_t iAddrLen = 0;
  int rc = UnixSocketAbstractAddress(Recycle_Socket_Name(), &addr, &iAddrLen);
  if (rc != 0) return rc;
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), iAddrLen) != 0) {
    int e = errno;
    CIR_LOG("[Recycle_Unlink]: Can't connect to the server. %s(%d)\n",
            ErrStr(e).c_str(), -e);
    return -e;
  }
  // A stalled service must not hold a worker forever.
  struct timeval tv = {30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));

  std::string strMsg("1");
  strMsg += pszPath;
  if (send(fd, strMsg.data(), strMsg.size(), MSG_NOSIGNAL) < 0) {
    int e = -errno;
    CIR_LOG("[Recycle_Unlink]: Failed to send the msg. (%d)\n", e);
    return e;
  }
  char szReply[4096];
  errno = 0;
  ssize_t n = recv(fd, szReply, sizeof(szReply) - 1, 0);
  if (n <= 0) {
    int e = -errno;
    CIR_LOG("[Recycle_Unlink]: Failed to recv data. (%zd, %d)\n", n, e);
    return e != 0 ? e : -1;
  }
  szReply[n] = '\0';
  CIR_LOG("[Recycle_Unlink]: Recv the msg. (%s)\n", szReply);
  char* pEnd = nullptr;
  errno = 0;
  long long iAnswer = strtoll(szReply, &pEnd, 10);
  if (pEnd == szReply || errno != 0 || iAnswer < INT_MIN + 1 || iAnswer > INT_MAX) {
    return -1;  // not a number: treat as a refusal, the file stays
  }
  return -static_cast<int>(iAnswer);
}

// Whether the share holding the physical path keeps a recycle bin.
bool ShareKeepsRecycleBin(const char* pszPhy) {
  char* pszShare = nullptr;
  int r = Get_Share_Name_From_Path(1, pszPhy, &pszShare);
  if (r < 0 || pszShare == nullptr) {
    CIR_LOG("Can't get the share name from path \"%s\". (%d)\n", pszPhy, r);
    free(pszShare);
    return false;
  }
  SHARE_INFO* pShare = nullptr;
  r = Get_Samba_Share(pszShare, &pShare);
  if (r < 0 || pShare == nullptr) {
    CIR_LOG("Can't get the share \"%s\". (%d)\n", pszShare, r);
    free(pszShare);
    return false;
  }
  bool bRecycle = pShare->bRecycleBin != 0;
  Release_Share_List(pShare);
  free(pszShare);
  return bRecycle;
}

// Copies the source's bytes into the open descriptor. 0 or negated errno.
int CopyBytes(int fdIn, int fdOut) {
  static constexpr size_t kChunk = 1 << 16;
  std::unique_ptr<char[]> buf(new char[kChunk]);
  for (;;) {
    ssize_t n = read(fdIn, buf.get(), kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) return 0;
    int r = WriteAll(fdOut, buf.get(), static_cast<size_t>(n));
    if (r != 0) return r;
  }
}

// fsync of a file by name. 0 or negated errno.
int FlushToDisk(const char* pszPath) {
  int fd = open(pszPath, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -errno;
  FdCloser closer(fd);
  return fsync(fd) == 0 ? 0 : -errno;
}

// Replaces `real` crash-safely by a copy of `source` that carries the
// source's mode, owner and times. 0 or negated errno.
int CopyIntoPlace(const char* pszSource, const struct stat& stSrc,
                  const std::string& strReal, bool bReplace) {
  int fdIn = open(pszSource, O_RDONLY | O_CLOEXEC);
  if (fdIn < 0) return -errno;
  FdCloser inCloser(fdIn);
  return ReplaceFileAtomic(
      strReal, stSrc.st_mode & 07777,
      [&](int fdOut) {
        int r = CopyBytes(fdIn, fdOut);
        if (r == 0 && fchown(fdOut, stSrc.st_uid, stSrc.st_gid) != 0) {
          // Only root may give a file away; the owner of the daemon keeps it.
          CIR_LOG("chown %s: %s\n", strReal.c_str(), ErrStr(errno).c_str());
        }
        struct timespec times[2] = {stSrc.st_atim, stSrc.st_mtim};
        if (r == 0 && futimens(fdOut, times) != 0) r = -errno;
        return r;
      },
      bReplace);
}

}  // namespace

std::string Recycle_Socket_Name() {
  const char* psz = getenv("CIRRAD_RECYCLE_SOCKET");
  struct sockaddr_un addr;
  socklen_t iAddrLen = 0;
  if (psz != nullptr && UnixSocketAbstractAddress(psz, &addr, &iAddrLen) == 0)
    return psz;
  return kRecycleSocketName;
}

bool LocalPathReadable(const char* pszPhys, const struct stat* pSt) {
  if (pszPhys == nullptr) return false;
  struct stat st;
  if (pSt == nullptr) {
    if (stat(pszPhys, &st) != 0) return false;
    pSt = &st;
  }
  const bool bDir = S_ISDIR(pSt->st_mode);
  // Our own items (nearly all of them) answer from their mode bits, which
  // no access list can narrow for the owner; root and everyone else's are
  // asked of the kernel (groups, access lists, capabilities).
  const uid_t uid = geteuid();
  if (uid != 0 && pSt->st_uid == uid) {
    const mode_t need = bDir ? (S_IRUSR | S_IXUSR) : S_IRUSR;
    return (pSt->st_mode & need) == need;
  }
  return faccessat(AT_FDCWD, pszPhys, bDir ? (R_OK | X_OK) : R_OK, AT_EACCESS) == 0;
}

// ---------------------------------------------------------------- LocalFile

LocalFile::LocalFile() {
  szPath[0] = szPhyPath[0] = szFilename[0] = szDirname[0] = szSha1[0] = '\0';
  memset(&filestat, 0, sizeof(filestat));
}

int LocalFile::SetPath(const char* pszPath, const char* pszRootPath) {
  if (pszPath == nullptr || pszRootPath == nullptr) return -22;
  int n = snprintf(szPath, sizeof(szPath), "%s", pszPath);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(szPath)) {
    szPath[0] = '\0';
    return -36;
  }
  char szJoined[kPathBuf];
  if (JoinPath(pszRootPath, pszPath, szJoined) != 0) return -36;
  static_assert(sizeof(szPhyPath) >= PATH_MAX, "realpath needs PATH_MAX bytes");
  if (realpath(szJoined, szPhyPath) == nullptr) {
    int e = errno;
    szPhyPath[0] = '\0';
    CIR_LOG("Get Realpath %s error %s\n", szJoined, ErrStr(e).c_str());
    return -e;
  }
  if (stat(szPhyPath, &filestat) != 0) {
    int e = errno;
    CIR_LOG("stat fail %s\n", szPhyPath);
    return -e;
  }
  if (!S_ISDIR(filestat.st_mode) && !S_ISREG(filestat.st_mode)) return -124;

  char szTmp[kPathBuf];
  memcpy(szTmp, szPath, static_cast<size_t>(n) + 1);
  const char* pszDir = dirname(szTmp);
  if (snprintf(szDirname, sizeof(szDirname), "%s", pszDir) >=
      static_cast<int>(sizeof(szDirname))) {
    return -36;
  }
  memcpy(szTmp, szPath, static_cast<size_t>(n) + 1);
  const char* pszBase = basename(szTmp);
  if (snprintf(szFilename, sizeof(szFilename), "%s", pszBase) >=
      static_cast<int>(sizeof(szFilename))) {
    return -36;
  }
  return 0;
}

int LocalFile::SetPathAt(const char* pszPath, const char* pszRootPath, int fdDir,
                         const char* pszCanonDir, const char* pszDirname,
                         const char* pszName) {
  size_t iPathLen = strlen(pszPath);
  // The same length limits as SetPath, which joins root and path.
  if (iPathLen >= sizeof(szPath) || strlen(pszRootPath) + iPathLen >= kPathBuf)
    return -36;
  int n = snprintf(szPhyPath, sizeof(szPhyPath), "%s/%s",
                   strcmp(pszCanonDir, "/") == 0 ? "" : pszCanonDir, pszName);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(szPhyPath)) {
    szPhyPath[0] = '\0';
    return -36;
  }
  if (fstatat(fdDir, pszName, &filestat, AT_SYMLINK_NOFOLLOW) != 0) {
    int e = errno;
    CIR_LOG("stat fail %s\n", szPhyPath);
    return -e;
  }
  if (S_ISLNK(filestat.st_mode)) return 1;
  if (!S_ISDIR(filestat.st_mode) && !S_ISREG(filestat.st_mode)) return -124;
  memcpy(szPath, pszPath, iPathLen + 1);
  if (snprintf(szDirname, sizeof(szDirname), "%s", pszDirname) >=
          static_cast<int>(sizeof(szDirname)) ||
      snprintf(szFilename, sizeof(szFilename), "%s", pszName) >=
          static_cast<int>(sizeof(szFilename))) {
    return -36;
  }
  return 0;
}

int64_t LocalFile::getModifiedTimeMS() {
  return static_cast<int64_t>(filestat.st_mtim.tv_sec) * 1000 +
         static_cast<int64_t>(filestat.st_mtim.tv_nsec) / 1000000;
}

const char* LocalFile::getSha1(ProgressStatus* pPS) {
  if (Get_File_Sha1(szPhyPath, szSha1, sizeof(szSha1), pPS) != 0) return nullptr;
  return szSha1;
}

// ------------------------------------------------------------ LocalFileList

LocalFileList::LocalFileList(DIR* ptDirIn, const char* pszDirIn,
                             const char* pszRootIn, const LocalFSM* pOwnerIn)
    : pFileInfo(nullptr), pOwner(pOwnerIn), ptDir(ptDirIn) {
  snprintf(pszRootPath, sizeof(pszRootPath), "%s", pszRootIn);
  size_t iLen = strlen(pszDirIn);
  const char* pszSep = (iLen > 0 && pszDirIn[iLen - 1] == '/') ? "" : "/";
  int n = snprintf(pszDir, sizeof(pszDir), "%s%s", pszDirIn, pszSep);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(pszDir)) {
    // Every child path would be too long: list nothing.
    closedir(ptDir);
    ptDir = nullptr;
    return;
  }
  char szFolder[kPathBuf];
  if (JoinPath(pszRootPath, pszDir, szFolder) == 0) {
    char szCanon[PATH_MAX];
    if (realpath(szFolder, szCanon) != nullptr) strCanonDir = szCanon;
  }
  strDirname.assign(pszDir, static_cast<size_t>(n));
  while (strDirname.size() > 1 && strDirname.back() == '/') strDirname.pop_back();
  iFirstError = Next();
}

LocalFileList::~LocalFileList() {
  delete pFileInfo;
  if (ptDir != nullptr) closedir(ptDir);
}

int LocalFileList::Next() {
  delete pFileInfo;
  pFileInfo = nullptr;
  if (ptDir == nullptr) return 0;
  for (;;) {
    errno = 0;
    struct dirent* pEnt = readdir(ptDir);
    if (pEnt == nullptr) {
      if (errno != 0) {
        int e = errno;
        CIR_LOG("Read Dir error: %s\n", ErrStr(e).c_str());
        return -e;
      }
      CIR_LOG("Dir end: %s\n", pszDir);
      return 0;
    }
    unsigned char iType = pEnt->d_type;
    if (iType == DT_UNKNOWN) {
      // Some file systems do not report types in the folder stream; ask
      // the entry itself rather than dropping every entry.
      struct stat st;
      if (fstatat(dirfd(ptDir), pEnt->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        continue;
      iType = static_cast<unsigned char>(IFTODT(st.st_mode));
    }
    if (iType != DT_DIR && iType != DT_REG && iType != DT_LNK) {
      vSkipped.push_back({std::string(pszDir) + pEnt->d_name, false});
      continue;
    }

    char szRel[kPathBuf];
    int n = snprintf(szRel, sizeof(szRel), "%s%s", pszDir, pEnt->d_name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(szRel)) {
      CIR_LOG("Skip %s: path too long\n", pszDir);
      vSkipped.push_back({std::string(pszDir) + pEnt->d_name, iType != DT_REG});
      continue;
    }
    LocalFile* pFile = new LocalFile();
    int r = 1;
    bool bDots = strcmp(pEnt->d_name, ".") == 0 || strcmp(pEnt->d_name, "..") == 0;
    if (iType != DT_LNK && !bDots && !strCanonDir.empty()) {
      r = pFile->SetPathAt(szRel, pszRootPath, dirfd(ptDir), strCanonDir.c_str(),
                           strDirname.c_str(), pEnt->d_name);
    }
    const bool bLink = iType == DT_LNK || r == 1;
    if (r == 1) r = pFile->SetPath(szRel, pszRootPath);
    // Vanished, dangling, special, looping or too long for a path: skip.
    if (r == -ENOENT || r == -124 || r == -ELOOP || r == -ENAMETOOLONG) {
      // A dangling link also reads as missing: it is there all the same.
      if (r != -ENOENT || iType == DT_LNK) {
        vSkipped.push_back({szRel, r != -ENOENT && iType != DT_REG});
      }
      delete pFile;
      continue;
    }
    if (r != 0) {
      delete pFile;
      return r;
    }
    if (IsFileExcluded(pFile)) {
      vSkipped.push_back({szRel, pFile->isFolder()});
      delete pFile;
      continue;
    }
    const LocalSkip why = pOwner == nullptr || bDots
                              ? LocalSkip::kNone
                              : pOwner->JudgeItem(pFile, bLink);
    if (why != LocalSkip::kNone) {
      vSkipped.push_back({szRel, bLink || pFile->isFolder(), why});
      delete pFile;
      continue;
    }
    pFileInfo = pFile;
    return 0;
  }
}

// ------------------------------------------------------ LocalFSM file side

char* LocalFSM::Get(const char* path) {
  if (!IsSafeLocalPath(path)) return nullptr;
  char szPhy[kPathBuf];
  if (JoinPath(pszRootPath, path, szPhy) != 0) return nullptr;
  if (access(szPhy, R_OK) != 0) return nullptr;
  return strdup(szPhy);
}

int LocalFSM::GetFileInfo(const char* path, LocalFile** out) {
  if (out == nullptr) return -22;
  *out = nullptr;
  LocalFile* pFile = new LocalFile();
  int r = pFile->SetPath(path, pszRootPath);
  if (r != 0) {
    CIR_LOG("Find File: \"%s\" failed\n", path ? path : "(null)");
    delete pFile;
    return r;
  }
  *out = pFile;
  return 0;
}

int LocalFSM::GetFileInfo(const char* path, FileInfo** out) {
  if (out == nullptr) return -22;
  LocalFile* pFile = nullptr;
  int r = GetFileInfo(path, &pFile);
  *out = pFile;
  return r;
}

std::unique_ptr<LocalFile> LocalFSM::GetFileInfo(const char* path) {
  LocalFile* pFile = nullptr;
  if (GetFileInfo(path, &pFile) != 0) return nullptr;
  return std::unique_ptr<LocalFile>(pFile);
}

int LocalFSM::List(LocalFileList** out, const char* /*id*/, const char* path) {
  if (out == nullptr || path == nullptr) {
    CIR_LOG("Null Parameter.\n");
    return -1;
  }
  *out = nullptr;
  char szPhy[kPathBuf];
  if (!IsSafeLocalPath(path) || JoinPath(pszRootPath, path, szPhy) != 0) {
    CIR_LOG("Open Dir Error. %s%s\n", pszRootPath, path);
    return -1;
  }
  DIR* pDir = opendir(szPhy);
  if (pDir == nullptr) {
    CIR_LOG("Open Dir Error. %s\n", szPhy);
    return -1;
  }
  std::unique_ptr<LocalFileList> list(
      new LocalFileList(pDir, path, pszRootPath, this));
  // A folder whose first entry cannot be read must not pass for an empty one.
  if (list->iFirstError != 0) {
    CIR_LOG("Read Dir error: %s\n", szPhy);
    return -1;
  }
  *out = list.release();
  return 0;
}

int LocalFSM::Mkdir(const char* path) {
  char szPhy[kPathBuf];
  if (!IsSafeLocalPath(path) || JoinPath(pszRootPath, path, szPhy) != 0) {
    CIR_LOG("mkdir %s error: %s\n", path ? path : "(null)", ErrStr(EINVAL).c_str());
    return -22;
  }
  CIR_LOG("Mkdir %s\n", szPhy);
  int r = MkdirParents(szPhy, 0775);
  if (r != 0) {
    CIR_LOG("mkdir %s error: %s\n", szPhy, ErrStr(-r).c_str());
  }
  return r;
}

int LocalFSM::CleanTempFile(const char* /*path*/) { return 0; }

int LocalFSM::GetRemainingSpace(long long* out) {
  if (out == nullptr) return -22;
  struct statvfs sv;
  // A root of "/" is kept as the empty string.
  if (statvfs(pszRootPath[0] != '\0' ? pszRootPath : "/", &sv) != 0) {
    int e = errno;
    CIR_LOG("statvfs error %s\n", ErrStr(e).c_str());
    return -e;
  }
  *out = static_cast<long long>(sv.f_frsize) * static_cast<long long>(sv.f_bavail);
  return 0;
}

void LocalFSM::SetPrivateFolders(const std::vector<std::string>& vPaths) {
  vPrivate.clear();
  for (const std::string& strPath : vPaths) {
    struct stat st;
    if (strPath.empty() || stat(strPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      continue;
    vPrivate.emplace_back(st.st_dev, st.st_ino);
    CIR_LOG("Never synchronised: %s\n", strPath.c_str());
  }
}

bool LocalFSM::IsPrivateFolder(const struct stat& st) const {
  for (const auto& id : vPrivate) {
    if (id.first == st.st_dev && id.second == st.st_ino) return true;
  }
  return false;
}

LocalSkip LocalFSM::JudgeItem(LocalFile* pItem, bool bLink) const {
  if (bLink) {
    // A folder inside the root is synchronised at its own path: following
    // a link to it would make a second copy (or an endless one) on the
    // drive, and the watcher can follow a folder under one path only.
    if (pItem->isFolder()) return LocalSkip::kLink;
    char szRoot[PATH_MAX];
    if (realpath(pszRootPath[0] != '\0' ? pszRootPath : "/", szRoot) == nullptr) {
      return LocalSkip::kLink;
    }
    const size_t iRootLen = strcmp(szRoot, "/") == 0 ? 0 : strlen(szRoot);
    const char* pszTarget = pItem->getPhyPath();
    if (strncmp(pszTarget, szRoot, iRootLen) != 0 || pszTarget[iRootLen] != '/') {
      return LocalSkip::kLink;
    }
    // The folders between the root and the target: none may be the app's.
    std::string strDir = pszTarget;
    for (;;) {
      strDir.resize(strDir.rfind('/'));
      if (strDir.size() <= iRootLen) break;
      struct stat st;
      if (stat(strDir.c_str(), &st) != 0) return LocalSkip::kLink;
      if (IsPrivateFolder(st)) return LocalSkip::kAppFolder;
    }
  } else if (pItem->isFolder() && IsPrivateFolder(pItem->filestat)) {
    return LocalSkip::kAppFolder;
  }
  if (!LocalPathReadable(pItem->getPhyPath(), &pItem->filestat)) {
    return LocalSkip::kUnreadable;
  }
  return LocalSkip::kNone;
}

LocalSkip LocalFSM::Judge(LocalFile* pItem) const {
  if (pItem == nullptr) return LocalSkip::kExcluded;
  char szPhy[kPathBuf];
  if (JoinPath(pszRootPath, pItem->getFullPath(), szPhy) != 0)
    return LocalSkip::kExcluded;
  struct stat st;
  const bool bLink = lstat(szPhy, &st) == 0 && S_ISLNK(st.st_mode);
  return JudgeItem(pItem, bLink);
}

bool LocalFSM::RootReadable() const {
  return LocalPathReadable(pszRootPath[0] != '\0' ? pszRootPath : "/");
}

void LocalFSM::SetRenameEnable(bool bEnable) {
  bEnableRename = bEnable;
  CIR_LOG("Set Rename %s\n", bEnable ? "Enable" : "Disable");
}

int LocalFSM::Put(const char* source, const char* path, bool bReplace,
                  bool bSourceFlushed) {
  char szDest[kPathBuf];
  if (source == nullptr || !IsSafeLocalPath(path) ||
      JoinPath(pszRootPath, path, szDest) != 0) {
    return -22;
  }
  CIR_LOG("szTemp %s\n", szDest);
  char szDir[kPathBuf];
  memcpy(szDir, szDest, sizeof(szDir));
  const char* pszDir = dirname(szDir);
  CIR_LOG("szDirname %s\n", pszDir);
  int r = MkdirParents(pszDir, 0775);
  if (r != 0) {
    CIR_LOG("mkdir %s error: %s\n", pszDir, ErrStr(-r).c_str());
    return r;
  }

  // The staged file is moved into place when it is on the same file
  // system. Its bytes reach the disk before its name appears in the folder:
  // after a power cut the path then holds nothing or the whole file, never
  // an empty or partial one that the next cycle would take for a local edit
  // and upload over the drive's copy.
  if (bEnableRename && (bSourceFlushed || FlushToDisk(source) == 0)) {
    r = PlaceFile(source, szDest, bReplace);
    if (r == 0 || r == -EEXIST) return r == 0 ? 0 : -17;
  }

  struct stat stSrc;
  if (stat(source, &stSrc) != 0) return -errno;
  long long iFree = 0;
  r = GetRemainingSpace(&iFree);
  if (r != 0) return r;
  if (static_cast<long long>(stSrc.st_size) >= iFree) return -28;

  std::string strReal;
  r = Resolve_Update_Path(szDest, &strReal);
  if (r != 0) {
    CIR_LOG("Resolve_Update_Path %s failed (%d)\n", szDest, r);
    CIR_LOG("Copy file error\n");
    return -1;
  }
  r = CopyIntoPlace(source, stSrc, strReal, bReplace);
  if (r == -EEXIST) return -17;
  if (r != 0) {
    CIR_LOG("Copy file error\n");
    // A full disk or quota is reported as such so the caller can say so.
    if (r == -ENOSPC || r == -EDQUOT) return r;
    return -1;
  }
  return 0;
}

int LocalFSM::Remove(const char* path) {
  char* pszPhy = Get(path);
  if (pszPhy == nullptr) {
    CIR_LOG("error\n");
    return -22;
  }
  std::unique_ptr<char, decltype(&free)> phyHolder(pszPhy, &free);

  // On the heap: a folder's removal recurses once per level of nesting.
  std::unique_ptr<LocalFile> item(new LocalFile());
  if (item->SetPath(path, pszRootPath) != 0) return 0;

  // A link is deleted as a link, even one to a folder: following it would
  // delete what it points to, possibly outside the synchronised folder.
  struct stat stLink;
  bool bIsLink = lstat(pszPhy, &stLink) == 0 && S_ISLNK(stLink.st_mode);

  if (item->isFolder() && !bIsLink) {
    LocalFileList* pList = nullptr;
    if (List(&pList, path, path) != 0) return -1;
    std::unique_ptr<LocalFileList> listHolder(pList);
    int r = 0;
    while (pList->HasNext()) {
      FileInfo* pChild = pList->GetFileInfo();
      const char* pszName = pChild->getName();
      if (strcmp(pszName, ".") != 0 && strcmp(pszName, "..") != 0) {
        // The listing holds no handle on the child, so deleting it while
        // the stream is open is fine.
        r = Remove(pChild->getID());
        if (r != 0) return r;
      }
      r = pList->Next();
      if (r != 0) return r;
    }
    if (rmdir(pszPhy) != 0) {
      int e = errno;
      CIR_LOG("rmdir error %s\n", pszPhy);
      return -e;
    }
    return 0;
  }

  if (ShareKeepsRecycleBin(pszPhy)) {
    int iRecycle = Recycle_Unlink(pszPhy);
    if (iRecycle == -1) {
      CIR_LOG("Recycle_Remove_File %s fail %d\n", pszPhy, iRecycle);
      return -1;
    }
  }
  if (unlink(pszPhy) == 0) {
    CIR_LOG("Recycle_Remove_File %s success\n", pszPhy);
    return 0;
  }
  int e = -errno;
  CIR_LOG("Recycle_Remove_File %s fail %d\n", pszPhy, e);
  return e == -ENOENT ? 0 : e;
}
