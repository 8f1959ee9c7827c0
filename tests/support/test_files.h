// test_files.h - small file helpers for tests and benchmarks: whole-file
// reads and writes, a write a watcher never sees half done, existence
// without following links, folders with their parents, the names in a
// folder.
#ifndef CIRRAD_TESTS_TEST_FILES_H_
#define CIRRAD_TESTS_TEST_FILES_H_

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

// Makes PATH and its missing parents (mode 0755). True when PATH is a folder
// afterwards.
inline bool MkdirP(const std::string& path) {
  for (size_t pos = 1; pos != std::string::npos;) {
    pos = path.find('/', pos + 1);
    mkdir(path.substr(0, pos).c_str(), 0755);
  }
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes TEXT to PATH, created or truncated, its missing parent folders
// made first. True when all of it was written.
inline bool WriteFile(const std::string& path, const std::string& text) {
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) MkdirP(path.substr(0, slash));
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  f.close();
  return !f.fail();
}

// Adds TEXT at the end of PATH (created when missing). True when all of it
// was written.
inline bool AppendFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::app);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  f.close();
  return !f.fail();
}

// Writes TEXT to PATH.new and renames it over PATH, so that a program
// watching PATH sees the old or the new contents, never a part.
inline bool ReplaceFile(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".new";
  return WriteFile(tmp, text) && rename(tmp.c_str(), path.c_str()) == 0;
}

// The whole contents of PATH; "" when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// True when PATH names anything, a dangling link included.
inline bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The names in folder PATH, without "." and ".."; empty when it cannot be
// read.
inline std::set<std::string> DirEntries(const std::string& path) {
  std::set<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return names;
  while (struct dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(dir);
  return names;
}

#endif  // CIRRAD_TESTS_TEST_FILES_H_
