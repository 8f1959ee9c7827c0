// Temporary folder for the foundation tests: created with mkdtemp, removed
// with everything in it when the fixture ends.
#ifndef CIRRAD_TESTS_FOUNDATION_TMP_H_
#define CIRRAD_TESTS_FOUNDATION_TMP_H_

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Ties a scratch folder to the lifetime of an object and adds static file helpers that take full
// paths. A failed creation leaves path() empty, and the destructor then removes nothing.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/cirrad_fnd_XXXXXX";
    char* p = mkdtemp(tmpl);
    path_ = p ? p : "";
  }
  ~TempDir() {
    if (!path_.empty()) {
      // FTW_DEPTH visits a folder after its contents, so remove() finds it empty; FTW_PHYS keeps
      // the walk from following symbolic links out of the tree.
      nftw(path_.c_str(), RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
    }
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const {
    return path_ + "/" + rel;
  }

  static bool WriteFile(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    // fclose comes first so the stream is closed even after a short write; its result counts
    // because buffered data may fail only there.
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
    // lstat looks at the link itself, so a dangling symbolic link exists.
    return lstat(path.c_str(), &st) == 0;
  }

 private:
  static int RemoveOne(const char* p, const struct stat*, int, struct FTW*) {
    remove(p);
    return 0;
  }
  std::string path_;
};

#endif  // CIRRAD_TESTS_FOUNDATION_TMP_H_
