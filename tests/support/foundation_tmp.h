// Temporary folder for the foundation tests (removed with everything in it
// when the fixture ends), the small file helpers, and a capture of standard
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
#include "test_files.h"

class TempDir : public TempTree {
 public:
  TempDir() : TempTree("fnd") {}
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
    return ReadFile(file_);
  }

 private:
  std::string file_;
  int saved_ = -1;
};

#endif  // CIRRAD_TESTS_FOUNDATION_TMP_H_
