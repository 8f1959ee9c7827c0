// cir_api.h - the remote side of the file model: one resource of the cloud
// drive (CirApiFile), a paged listing of a remote folder (CirApiFileList),
// and the remote file system (CirApiFSM) with look-up, download, upload,
// folder creation, deletion, moves and the modification-time map.
//
// Remote paths are absolute paths in the user's drive beginning with "/".
// Whatever the service sends is checked before it is handed out: a path or
// name with an empty, "." or ".." component, a NUL or control byte, a path
// not below the drive root (or, in a listing, not directly inside the listed
// folder), or an identifier unusable as a file name is rejected like a
// malformed resource, so nothing from the service can point a local path
// outside its folder.
//
// Ownership: objects returned by GetFileInfo/List belong to the caller; the
// current entry of a list belongs to the list. Paths handed out through
// char** are malloc'ed and freed by the caller.
// Threads: CirApiFSM holds no lock and may be used from several threads,
// each request with a curl handle of its own; str_TimeMapPath is set before threads
// start. A list is used by one thread.
// Results: 0 on success, negative on failure (see each call).
#ifndef CIR_API_H_
#define CIR_API_H_

#include <json-c/json.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cirrad_api.h"
#include "fsmanagement.h"
#include "transfer_progress.h"

class CirApiFile : public File, public Folder {
 public:
  CirApiFile();
  ~CirApiFile() override;
  CirApiFile(const CirApiFile&) = delete;
  CirApiFile& operator=(const CirApiFile&) = delete;

  const char* getName() override { return szFilename; }
  int64_t getSize() override { return iSize; }
  // Folders: the service's time; files: the mapped time (time map).
  int64_t getTime() override;
  int64_t getModifiedTimeMS() override { return tMTime * 1000; }
  const char* getParentPath() override { return szDirPath; }
  const char* getFullPath() override { return szPath; }
  const char* getID() override { return szPath; }
  bool isFolder() override { return bFolder; }
  const char* getDigest() override { return pszSha1; }
  const char* getResourceId() override { return szID[0] != '\0' ? szID : nullptr; }

  // Fills the object from a resource description. 0; -22 null argument;
  // -1 missing or mistyped member, or a path/name/identifier rejected.
  [[nodiscard]] int Parse(json_object* jfileinfo, const char* pszDir);
  bool isRegularFile() { return !bNotRegFile; }
  const char* getSha1() { return pszSha1; }

  char szPath[4096];
  char szFilename[4096];
  char szDirPath[4096];
  char* pszSha1;  // MD5 hex text of a file, or null
  int64_t tMTime;
  int64_t tCTime;
  int64_t iSize;
  bool bFolder;
  bool bNotRegFile;
  char szID[4096];
  // Set by a failed Parse when the description was complete but its
  // identifier, name or path cannot be used safely (as opposed to a
  // description that is malformed).
  bool bRejected;
};

class CirApiFileList {
 public:
  CirApiFileList(const char* pszPath, LiveAPI* pCirApi);
  ~CirApiFileList();
  CirApiFileList(const CirApiFileList&) = delete;
  CirApiFileList& operator=(const CirApiFileList&) = delete;

  bool HasNext() { return pFileInfo != nullptr; }
  CirApiFile* GetFileInfo() { return pFileInfo; }
  // Moves on, fetching the next page when the held one is used up (a
  // request on the calling thread; a page of 100 items is the last one when
  // the folder's "total" ends with it). 0 with an entry current, or 0 at the
  // end (no entry); negative on failure (the request's error, or -1 for a
  // malformed entry or page), which ends the walk.
  [[nodiscard]] int Next();
  bool IsVaild() { return bIsValid; }

  // An entry the listing passed over: a name synchronisation never touches
  // (bUnusable false), or an entry whose identifier, name or path cannot be
  // used safely (bUnusable true). strPath is the listed folder, "/" and the
  // entry's name as the service sent it (it may hold any byte but NUL):
  // text for records and messages, never a path to open.
  struct Skipped {
    std::string strPath;
    bool bFolder;  // false only for an entry described as a file
    bool bUnusable;
  };
  // The entries passed over so far.
  const std::vector<Skipped>& SkippedEntries() const { return vSkipped; }

 private:
  int GetList();
  void SetPageUrl();

  CirApiFile* pFileInfo;
  char szDir[4096];
  char szEncodedDir[4096 * 3];
  char szUrl[4096 * 4];
  LiveAPI* pCirradApi;
  int iIdx;
  bool bIsValid;
  json_object* pJsonPage;  // the page answer (owns pJsonList)
  json_object* pJsonList;
  int offset;
  std::vector<Skipped> vSkipped;
};

// One download: the staging stream, the running MD5 and the progress record.
// The first 1 MiB is hashed as it arrives; past it, bytes are gathered in
// 1 MiB blocks that a worker thread of this object hashes while the transfer
// goes on (at most kHashBlocks blocks in flight, so memory stays bounded).
// Threads: the transfer's thread calls everything; the worker only hashes.
class FileTransData {
 public:
  static constexpr size_t kHashBlock = 1 << 20;
  static constexpr int kHashBlocks = 4;

  FileTransData();
  ~FileTransData();
  FileTransData(const FileTransData&) = delete;
  FileTransData& operator=(const FileTransData&) = delete;

  // 0; -1 on a digest failure.
  [[nodiscard]] int Sha1_Update(const char* pszBuf, int leng);
  // Waits for the worker, then writes the 32 lower-case hex digits (needs
  // 33 bytes). 0, -1. Once per object.
  [[nodiscard]] int Get_Sha1(char* pszOut, size_t iLeng);

  FILE* pFile;
  EVP_MD_CTX* st_CTX;  // owned by the worker while it runs
  ProgressStatus* pProgress;

 private:
  struct AsyncHash;
  int FlushBlock();
  AsyncHash* pAsync;
};

// What one upload sent: the MD5 of exactly the bytes read from the source
// (32 lower-case hex digits) and the source's size and modification time
// when the reading began, which stayed the same until the last read. The
// drive holds this content when its digest equals szMd5.
struct UploadSnapshot {
  char szMd5[33] = {0};
  int64_t iSize = 0;
  int64_t tMtime = 0;
};

// Longest wait, in seconds, for an operation the service runs in the
// background (CirApiFSM::WaitForOperation).
constexpr int kOperationWaitSec = 300;

// Every request runs on the calling thread, which any thread may be; the
// time-outs are those of the request layer (look-ups, listings, links,
// moves and operation polls: Request_Timeout_Sec; transfers, folder
// creation and deletion: none, a stalled transfer is aborted by its
// progress record).
class CirApiFSM : public FileSystemManager {
 public:
  CirApiFSM(LiveAPI* pAPI, const char* pszTimePath);
  ~CirApiFSM() override {}

  // Deletes a staged file. 0, or -1 with errno.
  [[nodiscard]] int CleanTempFile(const char* pszFilePath) override;
  // Deletes a remote file or folder (with its content) and, when it is
  // gone, its time-map record. 0 on 204 or 404; -22 bad path; the token's
  // code or kServicePaused (nothing sent); -1 when the transfer or status
  // failed; the negated status otherwise (-202: deleted in the background).
  [[nodiscard]] int Remove(const char* pszPath) override;
  // Moves (renames) a remote file or folder, with everything in it, to the
  // free path pszTo as one change on the service, so that it stays the same
  // item (resource id, digest, size and times); nothing at pszTo is ever
  // replaced. A move the service runs in the background (202, large
  // folders) is waited for (WaitForOperation). The time-map record of the
  // item's own path (a file's) moves with it. pMoved (may be null) holds,
  // after 0, pszTo's description, or nothing when the look-up after the
  // move failed (the move stands). Results:
  //   0     moved;
  //   -17   something is at pszTo, or its folder is missing (409): nothing
  //         moved;
  //   -2    nothing is at pszFrom (404);
  //   -22   a null or unusable path, the root, or pszTo equal to or inside
  //         pszFrom (nothing sent);
  //   the token's code or kServicePaused (nothing sent);
  //   -1    the transfer or status failed, or the background operation
  //         failed or cannot be followed: whether (or how much of a folder)
  //         moved is unknown, both paths must be looked at;
  //   -202  the service still moves it when the wait ends;
  //   the negated status of any other answer.
  [[nodiscard]] int Move(const char* pszFrom, const char* pszTo,
                         std::unique_ptr<CirApiFile>* pMoved = nullptr);
  // Waits for the end of an operation the service runs in the background,
  // given by the link of its 202 answer. Only the operation's id is taken
  // from the link: the polls go to the REST base of the settings, so the
  // token never goes where a link points. Polls after a growing wait (0.5 s
  // doubling to 5 s) for at most iOperationWaitSec seconds, waiting out a
  // pause the service asked for; a failed poll is tried again within that
  // time. 0 when it succeeded; -1 when it failed, is unknown to the
  // service (404) or the link holds no usable id; -202 when it still runs
  // at the end of the wait; the negated status of a poll refused with
  // another 4xx but 429; the token's code. Blocks the calling thread.
  [[nodiscard]] int WaitForOperation(const char* pszHref);

  // Creates a remote folder (its parent must exist). 0 on 201 or 409; -22
  // bad path; the token's code or kServicePaused (nothing sent); -1 when
  // the transfer or status failed; the negated status otherwise.
  [[nodiscard]] int Mkdir(const char* pszDestPath) override;
  // Looks one path up. 0 with a new object (caller deletes); -404 when the
  // service answered that the path does not exist (only then); -22 for a
  // null argument or a path too long; the token's code; the request's
  // error; -1 when the answer is not a usable resource description.
  [[nodiscard]] int GetFileInfo(const char* pszPath, FileInfo** ppFileInfo) override;
  [[nodiscard]] int GetFileInfo(const char* pszPath, CirApiFile** ppFileinfo);
  // The object, or empty on any failure.
  [[nodiscard]] std::unique_ptr<CirApiFile> GetFileInfo(const char* pszPath);
  // Replaces apFileInfo's object (empty on failure); the result code.
  [[nodiscard]] int GetFileInfo(const char* pszPath,
                                std::unique_ptr<CirApiFile>& apFileInfo);
  // The files the drive received last, newest first, at most iLimit of
  // them (one request): each checked like any description; an entry that
  // fails the check is left out. 0 with *pOut filled (cleared first); -22
  // for a null argument or a limit below 1; the token's code; the
  // request's error; -1 when the answer holds no list of items.
  [[nodiscard]] int RecentUploads(int iLimit,
                                  std::vector<std::unique_ptr<CirApiFile>>* pOut);
  // A listing with its first entry read (caller deletes), or null when
  // that failed.
  [[nodiscard]] CirApiFileList* List(const char* pszPath);

  // Staging folder: created, closed to other users (0700), emptied,
  // checked. 0; -22; -13 (refused) when the folder is no folder of ours (a
  // link, another user's) or the one above it belongs to another user
  // (root may own the one above); -1 when it cannot be made, emptied or
  // used. Before threads start.
  [[nodiscard]] int SetTempDir(const char* pszDir);
  // The staging folder in use (empty before SetTempDir succeeded): the one
  // place that tells where downloads are staged.
  [[nodiscard]] const std::string& GetTempDir() const { return strTempPath; }
  // Downloads a remote file into the staging folder (named by its resource
  // id), verified against the service's digest and stamped with its times
  // (the mapped time). pFileInfo: the description to use; null looks the
  // path up first. 0 with the staged path in *ppszPath (caller frees and
  // moves or deletes the file); otherwise *ppszPath is null and nothing is
  // left staged (but after a failed time stamp): -22 bad argument or
  // resource id, no staging folder; the look-up's error; the negated errno
  // of the staging file (-28: no room); the token's or link request's
  // error; -1 no link, a failed transfer or status, a digest mismatch or
  // failed time stamp; -12 no memory. A transfer broken after 200/206 is
  // resumed, six attempts in all.
  [[nodiscard]] int Get(const char* pszFileID, ProgressStatus* pPercent,
                        char** ppszPath, CirApiFile* pFileInfo);
  [[nodiscard]] int Get(const char* pszFileID, ProgressStatus* pPercent,
                        char** ppszPath);
  // One GET of a transfer link into pFileData's stream, resuming at its
  // position. 0 when the transfer completed (the status in *piHttpResCode,
  // whatever it is); -22 null argument or no handle; -1 when the transfer
  // failed (the status read so far in *piHttpResCode) or no status.
  [[nodiscard]] int DownloadViaHttp(FileTransData* pFileData, long* piHttpResCode,
                                    const char* pszURL);

  // Uploads the local file. The bytes are sent as they are read and the
  // source is checked after every read: when its size, modification or
  // change time moved while it was read, the transfer is aborted before its
  // last byte (the drive keeps what it had) and the result is -11. With
  // pSent, a successful upload also tells what exactly was sent (see
  // UploadSnapshot). Otherwise: 0, -errno when the source
  // cannot be opened, or UploadFile's result. With bReplace false the
  // upload is of a file new to the drive: when the service refuses the
  // link because something is at the path (or its folder is missing), the
  // result is -17 and nothing is sent, so that a file that appeared on the
  // drive meanwhile is never replaced unseen.
  [[nodiscard]] int Put(const char* pszSource, const char* pszDestPath,
                        ProgressStatus* pPercent, UploadSnapshot* pSent = nullptr,
                        bool bReplace = true);
  // Sends the open file pf to the remote path through an upload link.
  // *ppJsonResponse: the upload target's answer when it is JSON (caller
  // releases), else null. 0 on 200, 201 or 204; -28 on 507 (or a link
  // refused with 507); -17 (bReplace false) when the link is refused for
  // something at the path; the negated status otherwise; -11 when the
  // source moved while it was read; -1 no link, a failed transfer or
  // status; -22 bad argument or path; the token's code or kServicePaused;
  // the negated errno of the answer buffer or fstat.
  [[nodiscard]] int UploadFile(FILE* pf, const char* pszPath,
                               json_object** ppJsonResponse,
                               ProgressStatus* pPercent,
                               UploadSnapshot* pSent = nullptr,
                               bool bReplace = true);

  // Modification-time map records below str_TimeMapPath: plain files,
  // without a lock (one record per remote path; a reader sees a whole old
  // or new record). Any thread.
  // The recorded local time while pszNewHash is the recorded digest, else
  // tFileTime (a record of another digest is removed).
  [[nodiscard]] static int64_t GetRemoteModifyTime(const char* pszID,
                                                   const char* pszNewHash,
                                                   int64_t tFileTime);
  // Records tLocalTime for the remote path and digest. 0; -22 null or
  // unusable argument; the writer's negated errno.
  [[nodiscard]] static int SetRemoteModifyTime(const char* pszID,
                                               const char* pszNewHash,
                                               long long tLocalTime);
  // Removes the path's record. 0, or -1 when there was none to remove.
  static int RemoveRemoteModifyTime(const char* pszID);
  // Removes every record (the map folder itself stays). 0, or -1 when
  // something could not be removed.
  [[nodiscard]] static int ClearRemoteModifyTimes();

  LiveAPI* pCirradApi;
  static std::string str_TimeMapPath;
  std::string strTempPath;
  // Longest wait of WaitForOperation (tests shorten it). Set before use.
  int iOperationWaitSec = kOperationWaitSec;
};

// libcurl write function of downloads; stream is the FileTransData.
size_t Download_Callback(void* data, size_t size, size_t nmemb, void* stream);

// "2026-12-17T10:00:00+03:00" (or "Z", "+0300", no zone) as seconds since
// the epoch in UTC. 0, or -22 for text of another form.
[[nodiscard]] int ParseServiceTime(const char* pszText, int64_t* ptOut);

#endif  // CIR_API_H_
