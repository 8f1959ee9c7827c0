// fsmanagement.h - the file model shared by the local folder and the cloud
// drive: one item (FileInfo, handed out as File or Folder) and one side
// (FileSystemManager).
//
// Ownership: an item returned by GetFileInfo or any other look-up belongs to
// the caller, who deletes it through FileInfo's virtual destructor. Strings
// returned by the getters belong to the item and live as long as it does.
// Threads: items are not shared between threads; managers say so themselves.
// Results: 0 on success, negative on failure.
#ifndef CIRRAD_FSMANAGEMENT_H_
#define CIRRAD_FSMANAGEMENT_H_

#include <cstdint>

class FileInfo {
 public:
  virtual ~FileInfo() {}
  virtual const char* getName() = 0;
  virtual int64_t getSize() = 0;
  virtual int64_t getTime() = 0;
  virtual int64_t getModifiedTimeMS() = 0;
  virtual const char* getParentPath() = 0;
  virtual const char* getFullPath() = 0;
  virtual const char* getID() = 0;
  virtual bool isFolder() = 0;
  // What only the drive knows of an item, null where the side has none: the
  // content digest it reports for a file and the resource's own identifier.
  virtual const char* getDigest() { return nullptr; }
  virtual const char* getResourceId() { return nullptr; }
  // What only the NAS knows of an item: its inode number and its status
  // change time (ctime, in nanoseconds since the epoch). Either changes when
  // a file is replaced or rewritten, even when its modification time is set
  // back to what it was. False (nothing written) where the side has none.
  virtual bool getIdentity(int64_t* /*pInode*/, int64_t* /*pChangeTimeNs*/) {
    return false;
  }
};

class File : public virtual FileInfo {
 public:
  bool isFolder() override { return false; }
};

class Folder : public virtual FileInfo {
 public:
  bool isFolder() override { return true; }
};

// Each side says what its calls block on and which negative results it
// gives; every result must be checked.
class FileSystemManager {
 public:
  virtual ~FileSystemManager() {}
  // Removes the side's temporary download file for a path (0 if none kept).
  [[nodiscard]] virtual int CleanTempFile(const char* path) = 0;
  // Deletes the item, a folder with everything in it.
  [[nodiscard]] virtual int Remove(const char* id) = 0;
  // Creates the folder (the local side also creates missing parents).
  [[nodiscard]] virtual int Mkdir(const char* id) = 0;
  // 0 and a new item owned by the caller, or a failure and *out == nullptr.
  [[nodiscard]] virtual int GetFileInfo(const char* id, FileInfo** out) = 0;
};

#endif  // CIRRAD_FSMANAGEMENT_H_
