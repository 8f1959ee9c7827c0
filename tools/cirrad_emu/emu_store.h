// emu_store.h - the emulated drive's storage: drive paths mapped onto a
// folder of the host, resource descriptions as JSON, MD5 digests.
//
// Layout under the data folder DIR: DIR/disk holds the drive (the drive path
// "/a/b" is the host path DIR/disk/a/b), DIR/tmp holds uploads in progress
// (same file system, so a finished upload is renamed into place).
// Threads: every function may be called from any thread; the digest cache
// and the ids of moved items have a mutex each (never both held at once but
// in Move, which takes the ids' before the digests'). Files under DIR/disk
// may change at any time (tests put files there), so nothing about them is
// cached except digests, which are keyed by inode, size and modification
// time, the ids of moved items, kept with their inode (see ResourceId), and
// the running total of the bytes stored (see UsedBytes).
#ifndef CIRRAD_EMU_STORE_H_
#define CIRRAD_EMU_STORE_H_

#include <json-c/json.h>
#include <stdint.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace emu {

struct JsonDeleter {
  void operator()(json_object* p) const { json_object_put(p); }
};
using JsonPtr = std::unique_ptr<json_object, JsonDeleter>;

// Drive path checks. A valid drive path is "/" or "/" followed by components
// separated by single slashes, none empty, "." or "..", no NUL or other
// control byte. An optional "disk:" prefix and one trailing slash are
// accepted and removed. Returns false for anything else.
bool NormalizeDrivePath(const std::string& in, std::string* out);

// "2026-12-17T18:31:27+00:00" for a time in seconds since the epoch.
std::string FormatTime(int64_t t);

// Lower-case hex text of a random id of n bytes.
std::string RandomHex(size_t n);

class Store {
 public:
  explicit Store(const std::string& dataDir);

  // Creates DIR/disk and DIR/tmp; empties DIR/tmp. 0 or -errno.
  int Init();

  std::string HostPath(const std::string& drivePath) const;
  std::string TmpDir() const { return strDataDir + "/tmp"; }
  // Last component of the data folder (an account's name for its drive).
  std::string Name() const { return strDataDir.substr(strDataDir.rfind('/') + 1); }

  // lstat of the drive path's host file; false when missing (or neither a
  // regular file nor a folder: symbolic links and the like are not shown).
  bool Stat(const std::string& drivePath, struct stat* st) const;

  // Resource description of an existing item; null when it is gone.
  JsonPtr Describe(const std::string& drivePath);

  // Sorted names of a folder's entries that are files or folders.
  int ListNames(const std::string& drivePath, std::vector<std::string>* names);

  // The resource id of an existing item: made from its path, unless the
  // item came to its path through Move, when it keeps the id it had. A
  // moved item's id is remembered with its inode, so that another item put
  // at the path later (a test writing the host folder) gets an id of its
  // own; so does an item put at a path that an item moved away from.
  std::string ResourceId(const std::string& drivePath, const struct stat& st);
  // Moves an item (a folder with everything in it) to a path where nothing
  // is, in one rename of the host file: ids, digests, sizes and times of
  // everything moved stay as they were, the host folders of both ends take
  // the current time. The caller has checked the paths (to is not below
  // from; its parent folder exists). 0; -ENOENT when from is missing;
  // -EEXIST when something is at to; another -errno of the rename.
  int Move(const std::string& from, const std::string& to);

  // MD5 of a regular file (cached by inode, size and mtime). Empty on error.
  std::string FileMd5(const std::string& hostPath, const struct stat& st);
  // Records the digest of a file whose bytes were hashed while written.
  void RememberMd5(const std::string& hostPath, const struct stat& st,
                   const std::string& md5);

  // Bytes stored on the drive: a running total, counted once by Init and
  // by RecountUsed, and kept up by the emulator's own uploads and deletions
  // (AddUsed). Files a test puts into or takes out of DIR/disk directly are
  // seen at the next RecountUsed. Adding up every file on each upload would
  // make a drive of many small files quadratic to fill.
  int64_t UsedBytes() const { return iUsedBytes.load(); }
  void AddUsed(int64_t delta) { iUsedBytes += delta; }
  // Walks the whole drive, sets the running total to the sum of the sizes
  // of its files and returns it.
  int64_t RecountUsed();
  // Every file of the drive as (mtime ns, drive path).
  void AllFiles(std::vector<std::pair<int64_t, std::string>>* out);
  // Counts the entries below a host folder, stopping once more than limit.
  int64_t CountEntries(const std::string& hostPath, int64_t limit);

 private:
  struct DigestEntry {
    ino_t ino;
    int64_t size;
    int64_t mtimeNs;
    std::string md5;
  };
  struct MovedId {
    ino_t ino;
    std::string id;
  };
  // The id an item at drivePath carries. REQUIRES: mtxIds held.
  std::string IdOfLocked(const std::string& drivePath, ino_t ino) const;

  std::string strDataDir;
  std::atomic<int64_t> iUsedBytes{0};
  std::mutex mtxIds;
  // guarded by mtxIds:
  std::map<std::string, MovedId> mapMovedIds;  // drive path -> its moved item
  std::set<std::string> setMovedAway;  // paths whose own id went with an item
  std::mutex mtxDigest;
  std::map<std::string, DigestEntry> mapDigest;  // guarded by mtxDigest
};

// Removes a host folder tree (or a file). 0 or -errno. When bytes is given,
// the sizes of the files removed are added to it.
int RemoveTree(const std::string& hostPath, int64_t* bytes = nullptr);

}  // namespace emu

#endif  // CIRRAD_EMU_STORE_H_
