// Temporary folder for the foundation tests (removed with everything in it
// when the fixture ends), with small file helpers and a capture of standard
// error.
#ifndef CIRRAD_TESTS_FOUNDATION_TMP_H_
#define CIRRAD_TESTS_FOUNDATION_TMP_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "temp_tree.h"

class TempDir : public TempTree {
 public:
  TempDir() : TempTree("fnd") {}

  static bool WriteFile(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
  }
  static std::string ReadFile(const std::string& path) {
    std::string out;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
  }
  static bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
  }
};

// Points fd 2 at a file for the scope's life; Text() restores the test
// process's own standard error and returns what was written.
class StderrCapture {
 public:
  explicit StderrCapture(const std::string& file) : file_(file) {
    fflush(stderr);
    saved_ = dup(2);
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() { Restore(); }
  void Restore() {
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  std::string Text() {
    Restore();
    return TempDir::ReadFile(file_);
  }

 private:
  std::string file_;
  int saved_ = -1;
};

#endif  // CIRRAD_TESTS_FOUNDATION_TMP_H_
