// temp_tree.h - temporary folders for tests. MakeTempDir makes a fresh
// folder below /tmp; RemoveTestTree removes a folder and everything in it
// without following links (a link is removed, never what it points to);
// RemoveContents empties a folder the same way; TempTree makes one for a scope and
// removes it at the scope's end.
#ifndef CIRRAD_TESTS_TEMP_TREE_H_
#define CIRRAD_TESTS_TEMP_TREE_H_

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// A fresh folder cirrad_TAG_XXXXXX (mode 0700) in PREFERRED when given and
// possible (a memory file system, say), otherwise in $TMPDIR or /tmp; ""
// when none could be made (errno says why).
inline std::string MakeTempDir(const std::string& tag,
                               const std::string& preferred = "") {
  if (!preferred.empty()) {
    std::string t = preferred + "/cirrad_" + tag + "_XXXXXX";
    if (mkdtemp(&t[0]) != nullptr) return t;
  }
  const char* base = getenv("TMPDIR");
  std::string t = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                  "/cirrad_" + tag + "_XXXXXX";
  char* p = mkdtemp(&t[0]);
  return p != nullptr ? std::string(p) : std::string();
}

namespace temp_tree_detail {
inline int RemoveEntry(const char* p, const struct stat*, int, struct FTW*) {
  // Keep going past an entry that cannot go: the rest is removed, and the
  // caller learns from the result that something stayed.
  remove(p);
  return 0;
}
}  // namespace temp_tree_detail

// Removes PATH and everything below it, depth first, without crossing a
// link. True when nothing is left (also when PATH did not exist).
inline bool RemoveTestTree(const std::string& path) {
  if (path.empty()) return true;
  nftw(path.c_str(), temp_tree_detail::RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  struct stat st;
  return lstat(path.c_str(), &st) != 0;
}

// Removes everything inside DIR and keeps DIR itself. True when DIR is left
// empty.
inline bool RemoveContents(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return false;
  bool ok = true;
  while (struct dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    ok = RemoveTestTree(dir + "/" + name) && ok;
  }
  closedir(d);
  return ok;
}

// A temporary folder for the life of the object.
class TempTree {
 public:
  explicit TempTree(const std::string& tag = "test",
                    const std::string& preferred = "")
      : path_(MakeTempDir(tag, preferred)) {}
  ~TempTree() { RemoveTestTree(path_); }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  // Empty when the folder could not be made.
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

#endif  // CIRRAD_TESTS_TEMP_TREE_H_
