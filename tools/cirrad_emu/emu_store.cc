// emu_store.cc - see emu_store.h.
#include "emu_store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>

namespace emu {

// Keeps an emulated drive as plain files under a host folder and answers for paths, ids, digests
// and sizes from what lies there. A request path is brought to one canonical form, mapped to a
// host path and checked with lstat; descriptions are built afresh from that stat, an id and, for
// files, an MD5. Two maps, each under its own mutex, remember digests and the ids of moved items,
// and Move carries entries of both to the new path. Init has to run first: it makes the folders
// and counts the stored bytes. The nftw walks pass results through thread-local variables.
bool NormalizeDrivePath(const std::string& in, std::string* out) {
  std::string p = in;
  if (p.compare(0, 5, "disk:") == 0) p.erase(0, 5);
  if (p.empty() || p[0] != '/') return false;
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.size() > 4096) return false;
  if (p == "/") {
    *out = p;
    return true;
  }
  size_t start = 1;
  // The bound is <= so that a slash left at the end still yields an empty component: "/a//" has
  // become "/a/" here, start reaches 3, which equals the size, and the path is refused.
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    std::string comp = p.substr(start, end - start);
    if (comp.empty() || comp == "." || comp == ".." || comp.size() > 255) {
      return false;
    }
    // The bytes are taken as unsigned: with a signed char, UTF-8 bytes from 0x80 up would be
    // negative and be refused as control bytes.
    for (unsigned char c : comp) {
      if (c < 0x20 || c == 0x7f) return false;
    }
    start = end + 1;
  }
  *out = p;
  return true;
}

std::string FormatTime(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tmv;
  // gmtime_r fails when the year does not fit its int field; the epoch then stands in, so callers
  // still get a well-formed time.
  if (gmtime_r(&tt, &tmv) == nullptr) return "1970-01-01T00:00:00+00:00";
  char buf[64];
  strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S+00:00", &tmv);
  return buf;
}

std::string RandomHex(size_t n) {
  std::vector<unsigned char> raw(n);
  if (RAND_bytes(raw.data(), static_cast<int>(n)) != 1) {
    // Falls back to the clock and a counter: ids stay unique, only less
    // hard to guess (the emulator is a local test service).
    static std::atomic<uint64_t> counter{0};
    uint64_t v = static_cast<uint64_t>(time(nullptr)) ^ (counter++ << 20);
    for (size_t i = 0; i < n; i++)
      raw[i] = static_cast<unsigned char>(v >> (8 * (i % 8)));
  }
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : raw) {
    s += kHex[c >> 4];
    s += kHex[c & 15];
  }
  return s;
}

static std::string Md5Hex(const unsigned char* d, unsigned int n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned int i = 0; i < n; i++) {
    s += kHex[d[i] >> 4];
    s += kHex[d[i] & 15];
  }
  return s;
}

// Joins both parts into one number, so 2 s and 5 ns give 2000000005. The cast comes before the
// multiplication to keep it in 64 bits.
static int64_t MtimeNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}

Store::Store(const std::string& dataDir) : strDataDir(dataDir) {}

int Store::Init() {
  // Parents come before children, as mkdir makes one level only; the folder above the data folder
  // must already exist. EEXIST is accepted so that a restart finds its old files.
  for (const char* sub : {"", "/disk", "/tmp"}) {
    std::string p = strDataDir + sub;
    if (mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return -errno;
  }
  // Leftovers of uploads that were cut off by an earlier stop.
  std::vector<std::string> names;
  DIR* d = opendir(TmpDir().c_str());
  if (d == nullptr) return -errno;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      names.push_back(e->d_name);
    }
  }
  closedir(d);
  // Names were collected first because removing entries during readdir can disturb the listing.
  // Results are ignored: a leftover that cannot be removed does not stop the start.
  for (const auto& n : names) RemoveTree(TmpDir() + "/" + n);
  RecountUsed();
  return 0;
}

// Plain joining without checks, so drivePath must already be normalized. The root gets no trailing
// slash, which AllFiles relies on when it cuts the root's length off each host path.
std::string Store::HostPath(const std::string& drivePath) const {
  if (drivePath == "/") return strDataDir + "/disk";
  return strDataDir + "/disk" + drivePath;
}

bool Store::Stat(const std::string& drivePath, struct stat* st) const {
  // Every folder on the way must be a real folder: a symbolic link placed
  // in the drive folder on the host never leads a request outside it.
  std::string host = HostPath("/");
  // For "/a/b/c" the loop checks "/a" and "/a/b"; the last component is left to the lstat below,
  // which may also find a regular file.
  size_t pos = 1;
  while (drivePath.size() > 1) {
    size_t slash = drivePath.find('/', pos);
    if (slash == std::string::npos) break;
    struct stat dst;
    if (lstat((host + drivePath.substr(0, slash)).c_str(), &dst) != 0 ||
        !S_ISDIR(dst.st_mode)) {
      return false;
    }
    pos = slash + 1;
  }
  if (lstat(HostPath(drivePath).c_str(), st) != 0) return false;
  return S_ISREG(st->st_mode) || S_ISDIR(st->st_mode);
}

// The lock covers the look-up and the later store, not the hashing, so a large file does not hold
// up other threads. Two threads may hash the same file at once; the later store then replaces the
// earlier one.
std::string Store::FileMd5(const std::string& hostPath, const struct stat& st) {
  {
    std::lock_guard<std::mutex> g(mtxDigest);
    auto it = mapDigest.find(hostPath);
    if (it != mapDigest.end() && it->second.ino == st.st_ino &&
        it->second.size == static_cast<int64_t>(st.st_size) &&
        it->second.mtimeNs == MtimeNs(st)) {
      return it->second.md5;
    }
  }
  // O_NOFOLLOW makes the open fail if the file was replaced by a symbolic link after the caller's
  // stat.
  int fd = open(hostPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::string();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
  std::vector<char> buf(1 << 20);
  while (ok) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    // Zero is the end of the file and leaves ok true; an error has just set it to false, so no
    // digest of a partly read file is returned or cached.
    if (n <= 0) break;
    ok = EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(n)) == 1;
  }
  close(fd);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  if (ok) ok = EVP_DigestFinal_ex(ctx, md, &mdLen) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return std::string();
  std::string hex = Md5Hex(md, mdLen);
  // Stored under the caller's stat, not a fresh one: if the file changed after that stat, the next
  // look-up brings another size or time and hashes again.
  RememberMd5(hostPath, st, hex);
  return hex;
}

void Store::RememberMd5(const std::string& hostPath, const struct stat& st,
                        const std::string& md5) {
  std::lock_guard<std::mutex> g(mtxDigest);
  mapDigest[hostPath] =
      DigestEntry{st.st_ino, static_cast<int64_t>(st.st_size), MtimeNs(st), md5};
}

static int64_t CreatedTime(const std::string& hostPath, const struct stat& st) {
  struct statx sx;
  if (statx(AT_FDCWD, hostPath.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) ==
          0 &&
      (sx.stx_mask & STATX_BTIME) != 0) {
    // The earlier time wins, so an item is not shown as created after it was modified: a copy born
    // at 2000 that kept a modification time of 1000 reports 1000.
    return std::min<int64_t>(sx.stx_btime.tv_sec, st.st_mtim.tv_sec);
  }
  return st.st_mtim.tv_sec;
}

// The id is stable for a path: a client may name staging files by it.
static std::string PathId(const std::string& drivePath) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  EVP_Digest(drivePath.data(), drivePath.size(), md, &mdLen, EVP_md5(), nullptr);
  return "r" + Md5Hex(md, mdLen);
}

// Tries three cases in order: an item remembered as moved here, matched by inode; a new item at a
// path whose own id left with a move; and the plain path id. After moving "/a" to "/b", "/b" keeps
// the id of "/a", and a new file at "/a" gets one made from path and inode.
std::string Store::IdOfLocked(const std::string& drivePath, ino_t ino) const {
  auto it = mapMovedIds.find(drivePath);
  if (it != mapMovedIds.end() && it->second.ino == ino) return it->second.id;
  if (setMovedAway.count(drivePath) != 0) {
    // A line feed cannot occur in a normalized path, so this text does not equal that of any other
    // drive path.
    return PathId(drivePath + "\n" + std::to_string(static_cast<uint64_t>(ino)));
  }
  return PathId(drivePath);
}

std::string Store::ResourceId(const std::string& drivePath, const struct stat& st) {
  std::lock_guard<std::mutex> g(mtxIds);
  return IdOfLocked(drivePath, st.st_ino);
}

// Calls fn with the path below hostPath ("" for hostPath itself) and the
// lstat of hostPath and of everything below it; links are not followed.
static void WalkTree(
    const std::string& hostPath, const std::string& rel,
    const std::function<void(const std::string&, const struct stat&)>& fn) {
  struct stat st;
  if (lstat((hostPath + rel).c_str(), &st) != 0) return;
  fn(rel, st);
  if (!S_ISDIR(st.st_mode)) return;
  DIR* d = opendir((hostPath + rel).c_str());
  if (d == nullptr) return;
  // The folder is read completely and closed before going down, so a deep tree does not hold one
  // descriptor open per level.
  std::vector<std::string> names;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      names.push_back(e->d_name);
    }
  }
  closedir(d);
  for (const auto& n : names) WalkTree(hostPath, rel + "/" + n, fn);
}

int Store::Move(const std::string& from, const std::string& to) {
  struct stat before;
  if (!Stat(from, &before)) return -ENOENT;
  const std::string hostFrom = HostPath(from);
  const std::string hostTo = HostPath(to);
  // Held across the rename and the carrying of ids, so that no look-up sees
  // a moved item with the id of its new path. Disk work under the lock is
  // fine here: moves are rare and tests are small.
  std::lock_guard<std::mutex> g(mtxIds);
  // RENAME_NOREPLACE lets the kernel check and rename in one step; a separate check before a plain
  // rename could overwrite a file created in between.
  if (renameat2(AT_FDCWD, hostFrom.c_str(), AT_FDCWD, hostTo.c_str(),
                RENAME_NOREPLACE) != 0) {
    return -errno;
  }
  // Some file systems touch a folder that changes parents: it keeps its time.
  struct stat after;
  if (lstat(hostTo.c_str(), &after) == 0 &&
      (after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
       after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)) {
    // UTIME_OMIT leaves the access time alone; only the modification time is put back.
    struct timespec ts[2] = {{0, UTIME_OMIT}, before.st_mtim};
    utimensat(AT_FDCWD, hostTo.c_str(), ts, AT_SYMLINK_NOFOLLOW);
  }
  std::vector<std::pair<std::string, MovedId>> moved;
  // The walk runs at the new place but asks for ids under the old paths, which works because a
  // rename keeps inodes. It must precede the insertions into setMovedAway, or a plain path id
  // would turn into an inode-based one.
  WalkTree(hostTo, "", [&](const std::string& rel, const struct stat& st) {
    moved.emplace_back(rel, MovedId{st.st_ino, IdOfLocked(from + rel, st.st_ino)});
  });
  // Taken after the walk, so that digest look-ups do not wait for the disk.
  std::lock_guard<std::mutex> gd(mtxDigest);
  for (auto& m : moved) {
    mapMovedIds.erase(from + m.first);
    setMovedAway.insert(from + m.first);
    mapMovedIds[to + m.first] = m.second;
    // Digests are keyed by host path, ids by drive path. The entry stays valid, as inode, size and
    // modification time came along.
    auto it = mapDigest.find(hostFrom + m.first);
    if (it != mapDigest.end()) {
      mapDigest[hostTo + m.first] = it->second;
      mapDigest.erase(hostFrom + m.first);
    }
  }
  return 0;
}

JsonPtr Store::Describe(const std::string& drivePath) {
  struct stat st;
  if (!Stat(drivePath, &st)) return nullptr;
  std::string host = HostPath(drivePath);
  JsonPtr j(json_object_new_object());
  std::string name =
      drivePath == "/" ? "disk" : drivePath.substr(drivePath.rfind('/') + 1);
  // The add calls hand each value over to the object, so freeing j on an early return frees them
  // all.
  json_object_object_add(j.get(), "resource_id",
                         json_object_new_string(ResourceId(drivePath, st).c_str()));
  json_object_object_add(j.get(), "name", json_object_new_string(name.c_str()));
  json_object_object_add(j.get(), "path",
                         json_object_new_string(("disk:" + drivePath).c_str()));
  json_object_object_add(
      j.get(), "created",
      json_object_new_string(FormatTime(CreatedTime(host, st)).c_str()));
  json_object_object_add(
      j.get(), "modified",
      json_object_new_string(FormatTime(st.st_mtim.tv_sec).c_str()));
  if (S_ISDIR(st.st_mode)) {
    json_object_object_add(j.get(), "type", json_object_new_string("dir"));
  } else {
    std::string md5 = FileMd5(host, st);
    if (md5.empty()) return nullptr;  // vanished or unreadable meanwhile
    json_object_object_add(j.get(), "type", json_object_new_string("file"));
    json_object_object_add(j.get(), "size",
                           json_object_new_int64(static_cast<int64_t>(st.st_size)));
    json_object_object_add(j.get(), "md5", json_object_new_string(md5.c_str()));
    json_object_object_add(j.get(), "mime_type",
                           json_object_new_string("application/octet-stream"));
  }
  return j;
}

int Store::ListNames(const std::string& drivePath, std::vector<std::string>* names) {
  names->clear();
  std::string host = HostPath(drivePath);
  DIR* d = opendir(host.c_str());
  if (d == nullptr) return -errno;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    struct stat st;
    // An entry that vanished since readdir is skipped and does not fail the whole listing.
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
    std::string child;
    if (!NormalizeDrivePath((drivePath == "/" ? "" : drivePath) + "/" + e->d_name,
                            &child)) {
      continue;  // a host name the drive cannot carry
    }
    names->push_back(e->d_name);
  }
  closedir(d);
  std::sort(names->begin(), names->end());
  return 0;
}

namespace {
// nftw gives its callback no user pointer, so inputs and results travel in these variables. Being
// per thread, they let walks in different threads run side by side; within one thread walks must
// not be nested.
thread_local int64_t tl_walkBytes;
thread_local std::vector<std::pair<int64_t, std::string>>* tl_walkFiles;
thread_local size_t tl_walkPrefix;
thread_local int64_t tl_walkCount;
thread_local int64_t tl_walkLimit;

// FTW_F also covers sockets, pipes and devices, hence the second test for a regular file.
int SumVisit(const char*, const struct stat* st, int flag, struct FTW*) {
  if (flag == FTW_F && S_ISREG(st->st_mode)) tl_walkBytes += st->st_size;
  return 0;
}
int FilesVisit(const char* path, const struct stat* st, int flag, struct FTW*) {
  if (flag == FTW_F && S_ISREG(st->st_mode)) {
    // With a root of "/d/disk", 7 bytes, "/d/disk/a/b" is stored as "/a/b".
    tl_walkFiles->emplace_back(MtimeNs(*st), std::string(path + tl_walkPrefix));
  }
  return 0;
}
// A non-zero result ends the walk. The starting folder counts too: with limit 2 and five files
// inside, the third visit returns 1 and the count is 3.
int CountVisit(const char*, const struct stat*, int, struct FTW*) {
  return ++tl_walkCount > tl_walkLimit ? 1 : 0;
}
int RemoveVisit(const char* path, const struct stat* st, int flag, struct FTW*) {
  // FTW_DP marks a folder whose contents were already visited, so it should be empty by now and
  // rmdir can take it.
  int rc = (flag == FTW_DP) ? rmdir(path) : unlink(path);
  if (rc != 0) return -errno;
  if (flag == FTW_F && S_ISREG(st->st_mode)) tl_walkBytes += st->st_size;
  return 0;
}
}  // namespace

int64_t Store::RecountUsed() {
  tl_walkBytes = 0;
  nftw(HostPath("/").c_str(), SumVisit, 32, FTW_PHYS);
  // Set in one store after the walk, so readers of the total do not see a partial sum.
  iUsedBytes = tl_walkBytes;
  return tl_walkBytes;
}

void Store::AllFiles(std::vector<std::pair<int64_t, std::string>>* out) {
  out->clear();
  std::string root = HostPath("/");
  tl_walkFiles = out;
  tl_walkPrefix = root.size();
  nftw(root.c_str(), FilesVisit, 32, FTW_PHYS);
  tl_walkFiles = nullptr;
}

int64_t Store::CountEntries(const std::string& hostPath, int64_t limit) {
  tl_walkCount = 0;
  tl_walkLimit = limit;
  nftw(hostPath.c_str(), CountVisit, 32, FTW_PHYS);
  return tl_walkCount;
}

int RemoveTree(const std::string& hostPath, int64_t* bytes) {
  struct stat st;
  if (lstat(hostPath.c_str(), &st) != 0) return -errno;
  if (!S_ISDIR(st.st_mode)) {
    if (unlink(hostPath.c_str()) != 0) return -errno;
    if (bytes != nullptr && S_ISREG(st.st_mode)) *bytes += st.st_size;
    return 0;
  }
  tl_walkBytes = 0;
  int rc = nftw(hostPath.c_str(), RemoveVisit, 32, FTW_DEPTH | FTW_PHYS);
  // Added even when the walk failed part way, because the files counted so far are gone and the
  // caller's total has to follow.
  if (bytes != nullptr) *bytes += tl_walkBytes;
  return rc;
}

}  // namespace emu
