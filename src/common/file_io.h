// file_io.h - whole-file reads of small files, crash-safe replacement of a
// file and creation of a folder with its parents: the one place each of
// these is done, so every writer of settings, tokens, sessions, records and
// pid files gets the same guarantees.
//
// A crash-safe replacement writes a new file beside the target, flushes it
// to disk, renames it over the target and then flushes the folder, so that
// after a crash or power cut a reader finds either the old file or the
// complete new one, never a part, and a rename that was reported done stays
// done. Its temporary name has the form Is_Update_Temp_Name recognises
// (".<name>.tmp.<pid>.<n>"), so the indexes never pick one up: both are
// here, so the form is written once.
//
// Threads: every call is reentrant and keeps no state (the temporary names
// are unique per process and call).
// Results: 0 or a negated errno.
#ifndef CIRRAD_FILE_IO_H_
#define CIRRAD_FILE_IO_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The temporary path a crash-safe replacement of strPath writes first: in
// the same folder, ".<name>.tmp.<pid>.<n>" (".cirrad_update.tmp.<pid>.<n>"
// when that name would be too long), unique to this process and call.
[[nodiscard]] std::string UpdateTempPath(const std::string& strPath);
// True for a name of the form UpdateTempPath gives (".<name>.tmp.<pid>.<n>"),
// so a copy in progress or left by a crash is never indexed or synchronised.
// False for null.
[[nodiscard]] bool Is_Update_Temp_Name(const char* name);

// Largest file ReadSmallFile takes unless told otherwise: settings, tokens,
// pid files and logs of ours are far smaller; anything bigger is not ours.
constexpr int64_t kSmallFileLimit = 1 << 20;

// Reads the whole regular file at path into *pOut (cleared first) when it
// holds at most iLimit bytes. A FIFO, device or socket is refused without
// waiting for it (-EINVAL), a folder gives -EISDIR, a larger file -EFBIG,
// a missing one -ENOENT. Unless bFollowLinks, a symbolic link at path is
// refused (-ELOOP). *pOut is unspecified on failure.
[[nodiscard]] int ReadSmallFile(const std::string& strPath, std::string* pOut,
                                int64_t iLimit = kSmallFileLimit,
                                bool bFollowLinks = false);

// Replaces the file at strPath by a complete new file with mode `mode`
// (umask not applied) whose content fill(fd) writes; fill returns 0 or a
// negated errno. A symbolic link at strPath is replaced, not followed
// (resolve it first to write through it). On failure the temporary file is
// removed and strPath is untouched, except when only the final flush of the
// folder failed: the new file is then in place and that error is returned.
// With bReplace false an existing file at strPath is kept and -EEXIST
// returned (see PlaceFile). With bDurable false nothing is flushed: readers
// still see the old file or the whole new one, but after a power cut the
// path may hold the old file, or an empty or missing one; only for records
// that the program can do without (a cache it rebuilds).
[[nodiscard]] int ReplaceFileAtomic(const std::string& strPath, mode_t mode,
                                    const std::function<int(int fd)>& fill,
                                    bool bReplace = true, bool bDurable = true);

// Gives the file at pszFrom the name pszTo on the same file system. With
// bReplace a file already at pszTo is replaced (rename); without it, that
// file is kept and -EEXIST returned, checked by the kernel in the same step
// as the rename, so a file that appears at pszTo at the last moment is
// never overwritten (on file systems with neither an exclusive rename nor
// hard links the check and the rename are two steps). 0 or negated errno.
[[nodiscard]] int PlaceFile(const char* pszFrom, const char* pszTo, bool bReplace);

// Makes the renames and creations already done in the folder strDir
// durable (fsync of the folder). A file system that cannot flush a folder
// counts as done. 0 or negated errno.
[[nodiscard]] int FlushFolder(const std::string& strDir);

// Writes the files at vPaths (just written, not yet flushed) to the disk
// together: the writing of all of them is started first, so their writes
// overlap, then each is flushed (fdatasync) and waited for. Only these
// files are flushed, never the rest of their file system (a flush of the
// whole volume would wait for everything other programs wrote). (*pResults)[i]
// is 0 or the negated errno of file i (a link is refused, -ELOOP).
void FlushFilesTogether(const std::vector<std::string>& vPaths,
                        std::vector<int>* pResults);

// ReplaceFileAtomic with the content text.
[[nodiscard]] int WriteFileAtomic(const std::string& strPath,
                                  const std::string& text, mode_t mode,
                                  bool bDurable = true);

// Writes all of the buffer to fd, going on after short writes and EINTR.
[[nodiscard]] int WriteAll(int fd, const char* pData, size_t iLen);

// Creates the folder and every missing parent with mode (umask applied).
// 0 when a folder is at strPath afterwards; -22 for an empty path or one of
// 4096 bytes or more; -ENOTDIR when something else is there.
[[nodiscard]] int MkdirParents(const std::string& strPath, mode_t mode);

// Removes the file or folder at strPath with everything below it; symbolic
// links are removed, never followed. 0 (also when nothing is there) or the
// negated errno of the first entry that could not be removed (the removal
// stops there).
[[nodiscard]] int RemoveTree(const std::string& strPath);

// Removes everything inside the folder and keeps the folder. 0, or the
// negated errno when the folder cannot be read or anything in it could not
// be removed.
[[nodiscard]] int EmptyFolder(const std::string& strDir);

#endif  // CIRRAD_FILE_IO_H_
