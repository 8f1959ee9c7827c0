// Counting a first synchronisation. See first_run.h.
#include "first_run.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "cir_api.h"
#include "file_rules.h"

namespace {

// Index paths ("/a/b") of every file of one side with its size.
using FileMap = std::map<std::string, int64_t>;

// Exact match only: "/Photos" is looked up as "//Photos", and "/Photos/2020" would not match that
// entry. Folders below an excluded one stay out because the walks never queue their parent.
bool Left_Out(const std::set<std::string>& excluded, const std::string& strPath) {
  // The picker's form of an index path is "/" + path.
  return excluded.count("/" + strPath) != 0;
}

// Walks the NAS folder breadth first; false when the limit cut it short.
bool Walk_Local(const std::string& strRoot, const std::set<std::string>& excluded,
                int iLimit, FileMap* pFiles) {
  std::vector<std::string> pending = {"/"};
  int iSeen = 0;
  while (!pending.empty()) {
    const std::string rel = pending.back();
    pending.pop_back();
    const std::string abs = rel == "/" ? strRoot : strRoot + rel;
    // O_NOFOLLOW refuses a folder that was swapped for a symbolic link after it was queued. A
    // folder that fails to open is skipped and does not make the walk incomplete.
    int fd = open(abs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
      // Until fdopendir succeeds the descriptor is still ours to close; afterwards closedir
      // releases both.
      close(fd);
      continue;
    }
    while (struct dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      // Counted before the name rules and exclusions, so skipped entries use up the limit too.
      // With a limit of 3, the fourth entry ends the walk.
      if (++iSeen > iLimit) {
        closedir(d);
        return false;
      }
      const std::string path = (rel == "/" ? "" : rel) + "/" + e->d_name;
      if (IsNameExcluded(e->d_name, path.c_str())) continue;
      struct stat st;
      // Links are not followed, so a link is neither folder nor regular file here and drops out.
      if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (!Left_Out(excluded, path)) pending.push_back(path);
      } else if (S_ISREG(st.st_mode)) {
        (*pFiles)[path] = st.st_size;
      }
    }
    closedir(d);
  }
  return true;
}

bool Walk_Drive(CirApiFSM* pRemote, const std::set<std::string>& excluded,
                int iLimit, FileMap* pFiles) {
  std::vector<std::string> pending = {"/"};
  int iSeen = 0;
  while (!pending.empty()) {
    const std::string rel = pending.back();
    pending.pop_back();
    std::unique_ptr<CirApiFileList> list(pRemote->List(rel.c_str()));
    while (list && list->HasNext()) {
      CirApiFile* pItem = list->GetFileInfo();
      if (pItem != nullptr) {
        if (++iSeen > iLimit) return false;
        const std::string path = (rel == "/" ? "" : rel) + "/" + pItem->getName();
        if (IsNameExcluded(pItem->getName(), path.c_str())) {
          // Next is the loop's only step forward, so a skipped name must call it as well. A
          // failure ends this folder's listing but keeps what was counted.
          if (list->Next() != 0) break;
          continue;
        }
        if (pItem->isFolder()) {
          if (!Left_Out(excluded, path)) pending.push_back(path);
        } else {
          (*pFiles)[path] = pItem->getSize();
        }
      }
      if (list->Next() != 0) break;
    }
  }
  return true;
}

}  // namespace

int Count_First_Run(const std::string& strRoot, CirApiFSM* pRemote,
                    const std::set<std::string>& excluded, FirstRunPlan* pPlan,
                    int iLimit) {
  if (pPlan == nullptr || strRoot.empty() || strRoot[0] != '/' || iLimit <= 0)
    return -22;
  *pPlan = FirstRunPlan();
  FileMap local, remote;
  // Each side gets the full limit for itself. Without a drive the remote map stays empty and every
  // local file counts as an upload.
  bool bComplete = Walk_Local(strRoot, excluded, iLimit, &local);
  if (pRemote != nullptr && !Walk_Drive(pRemote, excluded, iLimit, &remote)) {
    bComplete = false;
  }
  // Paths alone decide, not sizes: local /a (10 bytes), /b (5) against remote /b (7), /c (3) gives
  // one on both sides, 10 bytes up and 3 down.
  for (const auto& f : local) {
    if (remote.count(f.first) != 0) {
      ++pPlan->iBoth;
    } else {
      ++pPlan->up.iFiles;
      pPlan->up.iBytes += f.second;
    }
  }
  for (const auto& f : remote) {
    if (local.count(f.first) == 0) {
      ++pPlan->down.iFiles;
      pPlan->down.iBytes += f.second;
    }
  }
  pPlan->bComplete = bComplete;
  return 0;
}
