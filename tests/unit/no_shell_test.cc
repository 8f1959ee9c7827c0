// No program of the app hands outside input to a shell: commands are run
// from argument vectors only. The shipped sources (programs, shared code,
// tools) are read and every way into a shell is looked for.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

void Sources(const std::string& dir, std::vector<std::string>* out) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    if (e->d_type == DT_DIR) {
      Sources(path, out);
    } else if (name.size() > 3 && (name.compare(name.size() - 3, 3, ".cc") == 0 ||
                                   name.compare(name.size() - 2, 2, ".h") == 0)) {
      out->push_back(path);
    }
  }
  closedir(d);
}

}  // namespace

TEST(NoShell, ShippedSourcesRunCommandsFromArgumentVectorsOnly) {
  const char* root = getenv("CIRRAD_SOURCE_DIR");
  ASSERT_NE(nullptr, root);
  std::vector<std::string> files;
  for (const char* dir : {"src", "tools"})
    Sources(std::string(root) + "/" + dir, &files);
  ASSERT_GT(files.size(), 20u);
  // Each of these starts a shell or a command line parsed by one.
  const char* const kShellWays[] = {"system(", "popen(",  "/bin/sh", "\"sh\"",
                                    "execl(",  "execlp(", "wordexp("};
  for (const auto& f : files) {
    std::ifstream in(f);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      ++n;
      for (const char* way : kShellWays) {
        EXPECT_EQ(std::string::npos, line.find(way))
            << f << ":" << n << ": " << line;
      }
    }
  }
}
