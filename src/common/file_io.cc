// Small-file reads, crash-safe file replacement and folder creation.
#include "file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "path_text.h"
#include "raii.h"

namespace {

constexpr size_t kPathBuf = 4096;

// nftw callback: the entry's errno stops the walk. An entry that went away
// meanwhile (a daemon still ending) is gone all the same.
int RemoveEntry(const char* pszPath, const struct stat*, int iFlag, struct FTW*) {
  int rc = (iFlag == FTW_DP) ? rmdir(pszPath) : unlink(pszPath);
  return rc == 0 || errno == ENOENT ? 0 : errno;
}

}  // namespace

// File systems that cannot flush a folder say so with EINVAL; there is
// nothing more to do there.
int FlushFolder(const std::string& strDir) {
  int fd = open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -errno;
  FdCloser closer(fd);
  if (fsync(fd) != 0 && errno != EINVAL) return -errno;
  return 0;
}

void FlushFilesTogether(const std::vector<std::string>& vPaths,
                        std::vector<int>* pResults) {
  pResults->assign(vPaths.size(), 0);
  std::vector<int> fds(vPaths.size(), -1);
  for (size_t i = 0; i < vPaths.size(); ++i) {
    fds[i] = open(vPaths[i].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fds[i] < 0) {
      (*pResults)[i] = -errno;
      continue;
    }
    // Only a start: a file system without it still gets the flush below.
    (void)sync_file_range(fds[i], 0, 0, SYNC_FILE_RANGE_WRITE);
  }
  for (size_t i = 0; i < vPaths.size(); ++i) {
    if (fds[i] < 0) continue;
    if (fdatasync(fds[i]) != 0) (*pResults)[i] = -errno;
    if (close(fds[i]) != 0 && (*pResults)[i] == 0) (*pResults)[i] = -errno;
  }
}

std::string UpdateTempPath(const std::string& strPath) {
  static std::atomic<unsigned> counter{0};
  const std::string suffix = ".tmp." + std::to_string(getpid()) + "." +
                             std::to_string(counter.fetch_add(1));
  size_t slash = strPath.rfind('/');
  std::string dir = slash == std::string::npos ? "" : strPath.substr(0, slash + 1);
  std::string base =
      slash == std::string::npos ? strPath : strPath.substr(slash + 1);
  std::string name = "." + base + suffix;
  if (name.size() > NAME_MAX) name = ".cirrad_update" + suffix;
  return dir + name;
}

bool Is_Update_Temp_Name(const char* name) {
  if (name == nullptr || name[0] != '.') return false;
  // Ends with ".tmp.<digits>.<digits>".
  const char* end = name + strlen(name);
  const char* p = end;
  for (int group = 0; group < 2; ++group) {
    const char* digitsEnd = p;
    while (p > name && isdigit(static_cast<unsigned char>(p[-1]))) --p;
    if (p == digitsEnd || p == name || p[-1] != '.') return false;
    --p;  // the dot before the digits
  }
  static const char kTmp[] = ".tmp";
  size_t len = sizeof(kTmp) - 1;
  return static_cast<size_t>(p - name) > len && memcmp(p - len, kTmp, len) == 0;
}

int ReadSmallFile(const std::string& strPath, std::string* pOut, int64_t iLimit,
                  bool bFollowLinks) {
  // O_NONBLOCK: opening a FIFO planted at the path must not hang the caller.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  if (!bFollowLinks) flags |= O_NOFOLLOW;
  int fd = open(strPath.c_str(), flags);
  if (fd < 0) return -errno;
  FdCloser closer(fd);
  struct stat st;
  if (fstat(fd, &st) != 0) return -errno;
  if (S_ISDIR(st.st_mode)) return -EISDIR;
  if (!S_ISREG(st.st_mode)) return -EINVAL;
  if (static_cast<int64_t>(st.st_size) > iLimit) return -EFBIG;
  pOut->clear();
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (static_cast<int64_t>(pOut->size()) + n > iLimit) return -EFBIG;
    pOut->append(buf, static_cast<size_t>(n));
  }
  return 0;
}

int WriteAll(int fd, const char* pData, size_t iLen) {
  size_t done = 0;
  while (done < iLen) {
    ssize_t n = write(fd, pData + done, iLen - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

int PlaceFile(const char* pszFrom, const char* pszTo, bool bReplace) {
  if (bReplace) return rename(pszFrom, pszTo) == 0 ? 0 : -errno;
  if (renameat2(AT_FDCWD, pszFrom, AT_FDCWD, pszTo, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -errno;
  // The file system has no exclusive rename: a hard link fails the same
  // way when the name is taken.
  if (link(pszFrom, pszTo) == 0) {
    unlink(pszFrom);
    return 0;
  }
  if (errno != EPERM && errno != EOPNOTSUPP) return -errno;
  struct stat st;
  if (lstat(pszTo, &st) == 0) return -EEXIST;
  return rename(pszFrom, pszTo) == 0 ? 0 : -errno;
}

int ReplaceFileAtomic(const std::string& strPath, mode_t mode,
                      const std::function<int(int fd)>& fill, bool bReplace,
                      bool bDurable) {
  if (strPath.empty() || strPath.size() >= kPathBuf) return -EINVAL;
  const std::string temp = UpdateTempPath(strPath);
  int fd =
      open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -errno;
  int rc = fill(fd);
  if (rc == 0 && fchmod(fd, mode) != 0) rc = -errno;
  // The content must be on disk before the name points at it.
  if (rc == 0 && bDurable && fsync(fd) != 0) rc = -errno;
  if (close(fd) != 0 && rc == 0) rc = -errno;
  if (rc == 0) rc = PlaceFile(temp.c_str(), strPath.c_str(), bReplace);
  if (rc != 0) {
    unlink(temp.c_str());
    return rc;
  }
  return bDurable ? FlushFolder(FolderOfPath(strPath)) : 0;
}

int WriteFileAtomic(const std::string& strPath, const std::string& text, mode_t mode,
                    bool bDurable) {
  return ReplaceFileAtomic(
      strPath, mode,
      [&text](int fd) { return WriteAll(fd, text.data(), text.size()); }, true,
      bDurable);
}

int MkdirParents(const std::string& strPath, mode_t mode) {
  if (strPath.empty() || strPath.size() >= kPathBuf) return -EINVAL;
  struct stat st;
  // Most calls find the folder there already: one look instead of a mkdir
  // per level.
  if (stat(strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  size_t pos = 0;
  while (pos != std::string::npos) {
    size_t next = strPath.find('/', pos + 1);
    std::string cur = strPath.substr(0, next);
    if (!cur.empty() && cur != "/" && mkdir(cur.c_str(), mode) != 0 &&
        errno != EEXIST) {
      return -errno;
    }
    pos = next;
  }
  if (stat(strPath.c_str(), &st) != 0) return -errno;
  return S_ISDIR(st.st_mode) ? 0 : -ENOTDIR;
}

int RemoveTree(const std::string& strPath) {
  struct stat st;
  if (lstat(strPath.c_str(), &st) != 0) return errno == ENOENT ? 0 : -errno;
  if (!S_ISDIR(st.st_mode)) return unlink(strPath.c_str()) == 0 ? 0 : -errno;
  int rc = nftw(strPath.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  if (rc < 0) return -errno;
  return -rc;
}

int EmptyFolder(const std::string& strDir) {
  DIR* d = opendir(strDir.c_str());
  if (d == nullptr) return -errno;
  int rc = 0;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    int r = RemoveTree(strDir + "/" + e->d_name);
    if (rc == 0) rc = r;
  }
  closedir(d);
  return rc;
}
