// path_text.h - rules on the text of a path that every side applies the
// same way: the parent of a path and the test for control bytes in a name
// or path.
//
// Threads: reentrant, no state.
#ifndef CIRRAD_PATH_TEXT_H_
#define CIRRAD_PATH_TEXT_H_

#include <cstddef>
#include <string>

// The parent of a path in the synchronised folder or on the drive
// ("/a/b" -> "/a"): "/" for an item in the root and for a path without a
// slash.
std::string ParentOfPath(const std::string& strPath);
// The folder a file system path lies in: "." for a bare name, "/" for an
// item directly in "/".
std::string FolderOfPath(const std::string& strPath);

// True when one of the n bytes at s is a control byte (below 0x20, or 0x7f).
bool HasControlByte(const char* s, size_t n);
inline bool HasControlByte(const std::string& str) {
  return HasControlByte(str.data(), str.size());
}

#endif  // CIRRAD_PATH_TEXT_H_
