// localfsm.h - the local side of the file model: items below the
// synchronised folder (LocalFile), an iterator over one folder
// (LocalFileList), and the manager (LocalFSM) that looks items up, lists,
// creates folders, places downloaded files, deletes through the NAS recycle
// bin, reports free space and watches the tree for changes (LocalEvent).
//
// Paths: every item is addressed by its path relative to the manager's root,
// beginning with "/" ("/" is the root itself). The physical path of an item
// is the root followed by the relative path.
//
// Ownership: items, iterators and events handed out belong to the caller;
// strings handed out as char* are malloc'ed and freed by the caller.
//
// Threads: the file operations (Get, GetFileInfo, List, Mkdir, Remove, Put,
// GetRemainingSpace) may run on several threads at once; they share only the
// root, which never changes. SetRenameEnable is called once before any
// transfer runs, SetPrivateFolders once before any thread lists. A LocalFile or
// LocalFileList is used by one thread. The watcher is driven by one owner thread
// while the manager's reader thread fills the event queue (see the design note in
// localfsm_watch.cc).
//
// Results: 0 on success, a negative error number on failure unless a call
// says otherwise.
#ifndef CIRRAD_LOCALFSM_H_
#define CIRRAD_LOCALFSM_H_

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fsmanagement.h"

class LocalFSM;
class ProgressStatus;
struct inotify_event;

// Name of the abstract Unix socket of the NAS recycle-bin service. The
// environment variable CIRRAD_RECYCLE_SOCKET replaces it (tests and the
// demo run their own service under a name of their own).
extern const char kRecycleSocketName[];
// The name in effect: CIRRAD_RECYCLE_SOCKET when set and usable, else the
// default above.
[[nodiscard]] std::string Recycle_Socket_Name();

// Why a listing passes over an entry that is there (LocalFileList), or why
// LocalFSM::Judge keeps an item out of what synchronisation may touch.
enum class LocalSkip {
  kNone = 0,    // handed out
  kExcluded,    // a name never synchronised, an entry that is neither a file
                // nor a folder, a dangling or looping link, a path too long
  kUnreadable,  // this process may not read it (a folder: list and enter it)
  kLink,        // a symbolic link that is not followed: to a folder, or to a
                // place outside the root
  kAppFolder,   // one of the app's own folders (SetPrivateFolders), or a
                // link into one
};

// True when this process may read the item at the physical path: a file's
// bytes, a folder's entries and what lies in it (read and search
// permission). pSt: its status when known (null: read here). A missing
// item is not readable.
[[nodiscard]] bool LocalPathReadable(const char* pszPhys,
                                     const struct stat* pSt = nullptr);

// One file or folder below the synchronised folder. A symbolic link is
// described by its target.
class LocalFile : public File, public Folder {
 public:
  LocalFile();
  ~LocalFile() override {}

  // Fills the item for the relative path below pszRootPath. 0; -22 for a
  // null argument; -36 when a path does not fit its buffer; -124 when the
  // item is neither a file nor a folder; otherwise the negated errno of the
  // path resolution or of stat (-2 for a missing item or a dangling link).
  [[nodiscard]] int SetPath(const char* pszPath, const char* pszRootPath);

  const char* getName() override { return szFilename; }
  int64_t getSize() override { return static_cast<int64_t>(filestat.st_size); }
  int64_t getTime() override { return static_cast<int64_t>(filestat.st_mtime); }
  int64_t getModifiedTimeMS() override;
  const char* getParentPath() override { return szDirname; }
  const char* getFullPath() override { return szPath; }
  const char* getID() override { return szPath; }
  bool isFolder() override { return S_ISDIR(filestat.st_mode); }
  bool getIdentity(int64_t* pInode, int64_t* pChangeTimeNs) override {
    *pInode = static_cast<int64_t>(filestat.st_ino);
    *pChangeTimeNs = static_cast<int64_t>(filestat.st_ctim.tv_sec) * 1000000000 +
                     static_cast<int64_t>(filestat.st_ctim.tv_nsec);
    return true;
  }

  const char* getPhyPath() { return szPhyPath; }
  // Digest text of the file (32 upper-case hex digits, owned by the item),
  // or null when it cannot be made. Reads the whole file on the calling
  // thread; pPS (optional) receives the progress.
  [[nodiscard]] const char* getSha1(ProgressStatus* pPS);

  // Fills the item for an entry of a listed folder that the folder stream
  // reports as a file or folder: fdDir is the folder, pszCanonDir its
  // canonical physical path, pszDirname its relative path. The same result
  // as SetPath without resolving the path again; 1 when the entry turned
  // out to be a link after all (the caller then uses SetPath).
  [[nodiscard]] int SetPathAt(const char* pszPath, const char* pszRootPath,
                              int fdDir, const char* pszCanonDir,
                              const char* pszDirname, const char* pszName);

  char szPath[4096];     // relative path as given
  char szPhyPath[4096];  // canonical physical path
  char szFilename[256];  // last component (a Linux name has up to 255 bytes)
  char szDirname[4096];  // relative path of the containing folder
  char szSha1[41];
  struct stat filestat;  // status of szPhyPath
};

// Iterator over one folder. Entries that are neither files, folders nor
// links to either, dangling or looping links, entries whose path would be
// too long, names that synchronisation never touches, and what
// LocalFSM::Judge keeps out (unreadable items, links to folders or out of
// the root, the app's own folders) are skipped. "." and ".." are delivered
// like any folder.
class LocalFileList {
 public:
  // Takes ownership of ptDir. pszDir is the folder's relative path; pOwner
  // (optional) judges each entry (LocalFSM::Judge).
  LocalFileList(DIR* ptDir, const char* pszDir, const char* pszRootPath,
                const LocalFSM* pOwner = nullptr);
  ~LocalFileList();
  LocalFileList(const LocalFileList&) = delete;
  LocalFileList& operator=(const LocalFileList&) = delete;

  bool HasNext() { return pFileInfo != nullptr; }
  // The current item, still owned by the list.
  FileInfo* GetFileInfo() { return pFileInfo; }
  // Advances. 0 (also at the end, with no current item) or the negated
  // errno of a failure, with no current item.
  [[nodiscard]] int Next();
  // The entries passed over so far that exist but are not handed out,
  // with the reason. (Entries that vanished meanwhile are not among them.)
  // bFolder is false only for an entry known not to be a folder (a link
  // counts as a folder: what the other side holds at its path may be one).
  struct Skipped {
    std::string strPath;  // relative path
    bool bFolder;
    LocalSkip reason = LocalSkip::kExcluded;
  };
  const std::vector<Skipped>& SkippedEntries() const { return vSkipped; }

 private:
  friend class LocalFSM;
  FileInfo* pFileInfo;
  const LocalFSM* pOwner = nullptr;  // judges the entries; null: not judged
  int iFirstError = 0;               // Next()'s result for the first entry
  DIR* ptDir;
  std::vector<Skipped> vSkipped;
  char pszDir[4096];  // ends with "/"
  char pszRootPath[4096];
  // For describing entries without resolving each path anew: the folder's
  // canonical physical path (empty when unknown) and its relative path as
  // a containing folder ("/" or without the final "/").
  std::string strCanonDir;
  std::string strDirname;
};

// One coalesced change of one path.
class LocalEvent {
 public:
  enum Type { Unknow = 0, Create = 1, Modify = 2, Delete = 3, Overflow = 4 };

  LocalEvent(Type type, const std::string& path, int64_t tTime);
  // From an inotify record of the watch on the folder pszFolder (relative).
  LocalEvent(const struct inotify_event* pRecord, const std::string& strFolder);

  const std::string& GetPath() const { return str_ID; }

  Type type;
  std::string str_ID;  // relative path of the changed item
  int64_t tTime;       // recording time, seconds since the epoch

 private:
  friend class LocalFSM;
  // Position in LocalFSM::mapEventByTime while the event is pending.
  std::multimap<int64_t, LocalEvent*>::iterator itTime;
};

class LocalFSM : public FileSystemManager {
 public:
  // An event is due once more than this many seconds passed since it was
  // recorded.
  static constexpr int IS_EVENT_TIME_UP = 10;
  // Polling interval of the reader thread and of WaitEvent, milliseconds.
  static constexpr int IMS_EVNET_READ_INTERVAL = 100;
  // Folder watch: modify, attrib, moved from/to, create, delete, delete self.
  static constexpr uint32_t kWatchMask = 0x7C6;

  // Creates the root (mode 0775) when missing and starts the reader thread,
  // which idles until ResetEvent, WatchFolder and SetEventReady.
  explicit LocalFSM(const char* pszRP);
  ~LocalFSM() override;
  LocalFSM(const LocalFSM&) = delete;
  LocalFSM& operator=(const LocalFSM&) = delete;

  const char* GetRootPath() const { return pszRootPath; }

  // Physical path of an existing, readable item as a new string, or null.
  // A path that is not absolute or holds a "." or ".." component gives null.
  [[nodiscard]] char* Get(const char* path);
  // 0 and a new item, or the SetPath failure and a null item.
  [[nodiscard]] int GetFileInfo(const char* path, FileInfo** out) override;
  [[nodiscard]] int GetFileInfo(const char* path, LocalFile** out);
  // The item, or null when GetFileInfo fails.
  [[nodiscard]] std::unique_ptr<LocalFile> GetFileInfo(const char* path);
  // 0 and a new iterator on the first item of the folder, or -1 (the folder
  // cannot be opened, or its first entry not read). id is unused.
  [[nodiscard]] int List(LocalFileList** out, const char* id, const char* path);
  // Creates the folder and its missing parents. 0 when it exists afterwards;
  // -22 for a bad path; the negated errno otherwise.
  [[nodiscard]] int Mkdir(const char* path) override;
  // Deletes a file (through the recycle bin of its share when the share
  // keeps one) or a folder with its contents. A symbolic link is deleted as
  // a link; what it points to is never touched. Waits for the recycle-bin
  // service's answer. 0 (also when nothing is there) or a negative error.
  [[nodiscard]] int Remove(const char* path) override;
  // Places the finished file `source` (physical path) at the relative path.
  // With renaming enabled the file is flushed to disk and moved; otherwise
  // (or when that fails) it is copied to a temporary file beside the destination and
  // renamed into place once complete, so the destination is always either
  // the old file or the whole new one. 0; -28 when the source does not fit
  // the free space (or the disk filled during the copy); -122 when the quota
  // ran out; -22 for a bad path; -1 when the copy failed otherwise. With
  // bReplace false a file at the path is never replaced, not even one that
  // appears while the file is placed: -17, and the source stays. With
  // bSourceFlushed the caller has already written the source to the disk
  // (a group of downloads flushed at once) and a move does not flush it
  // again; the caller also flushes the destination's folder.
  [[nodiscard]] int Put(const char* source, const char* path, bool bReplace = true,
                        bool bSourceFlushed = false);
  // Nothing to remove on this side: always 0.
  [[nodiscard]] int CleanTempFile(const char* path) override;
  // 0 and the bytes free for unprivileged users on the root's file system,
  // or the negated errno of statvfs.
  [[nodiscard]] int GetRemainingSpace(long long* out);
  // Whether Put may move the source instead of copying it (same file system).
  void SetRenameEnable(bool bEnable);

  // The app's own folders (configuration, staging): never listed, wherever
  // they lie and by whatever path (a link, a bind mount) they are reached;
  // compared by device and inode. Paths that do not exist are ignored. Set
  // once before the threads that list run.
  void SetPrivateFolders(const std::vector<std::string>& vPaths);
  // Whether the described item (pItem->getFullPath() below the root) may be
  // handed out: kNone, or why not. A link is followed only to a file inside
  // the root and outside the app's own folders; a folder that is one of the
  // app's own is kept out; then the item must be readable. Listings apply
  // it to every entry; the index applies it to the items of events.
  [[nodiscard]] LocalSkip Judge(LocalFile* pItem) const;
  // True when the root itself is there and may be read and entered.
  [[nodiscard]] bool RootReadable() const;

  // ---- change watcher ----
  // The calls below take the event lock (eventMutex) for their own length
  // only; they are made by the watcher's owner thread.
  // Starts afresh: new inotify instance, no watches, no pending events,
  // events not ready. 0, or -1 when no inotify instance could be made.
  [[nodiscard]] int ResetEvent();
  // Watches one folder (relative path). 0 or a negative error.
  [[nodiscard]] int WatchFolder(const char* path);
  // Events collected from now on count (after the first full walk).
  void SetEventReady();
  [[nodiscard]] bool IsEventReady() const { return bIsEventReady.load(); }
  // An event is due (the oldest is more than IS_EVENT_TIME_UP old).
  [[nodiscard]] bool HasEvent();
  // 1 when an event is due; 0 after iMaxTime seconds without one; -1 when
  // events are not (or no longer) being collected. Blocks up to iMaxTime.
  [[nodiscard]] int WaitEvent(int iMaxTime);
  // The oldest due event, now owned by the caller, or null.
  [[nodiscard]] LocalEvent* GetEvent();
  // Takes ownership of the event and merges it with the path's pending
  // one. Always 0.
  int AddEvent(LocalEvent* pEvent);
  // Reads and converts what the inotify instance has to offer (reader
  // thread only).
  void ReadEvent();
  static void* EventReader(void* pFsm);

 private:
  friend class LocalFileList;
  // Judge for an item whose entry is (bLink) or is not a symbolic link.
  LocalSkip JudgeItem(LocalFile* pItem, bool bLink) const;
  bool IsPrivateFolder(const struct stat& st) const;

  // REQUIRES: eventMutex held.
  void ClearEvents();
  // Applies one batch of raw records. REQUIRES: eventMutex held. False when
  // the watcher restarted itself.
  bool ApplyRecords(const char* pBuf, size_t iLen);

  char* pszRootPath;
  bool bEnableRename;
  // Device and inode of the app's own folders; written once before the
  // listing threads run (SetPrivateFolders), read without a lock after.
  std::vector<std::pair<dev_t, ino_t>> vPrivate;

  // The reader thread and its switches (flags are read without the lock).
  pthread_t threadEventReader;
  bool bThreadStarted;
  std::atomic<bool> bIsRunning;
  std::atomic<bool> bIsEventReady;  // written under eventMutex

  // Guarded by eventMutex.
  pthread_mutex_t eventMutex;
  std::map<int, std::string> mapPathByWD;
  std::map<std::string, LocalEvent*> mapEventByID;
  std::multimap<int64_t, LocalEvent*> mapEventByTime;
  int iInotifyFD;
};

#endif  // CIRRAD_LOCALFSM_H_
