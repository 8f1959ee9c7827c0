// Benchmarks of the local file system (not a test; run bench/localfs_bench.sh).
//
//   localfs_bench list  DIR [RUNS]  walk a tree of 100,000 files in 1,000
//                                   folders (made when DIR is empty) with
//                                   LocalFileList, against
//                                   find DIR -printf '%p %s %T@\n' in the
//                                   same run; prints both medians and the ratio
//   localfs_bench burst DIR [N]     N file creations in one watched folder;
//                                   reports whether every path arrived as an
//                                   event or the watcher restarted, and the
//                                   memory held per pending path
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "localfsm.h"

// Handed to posix_spawnp in TimeFind, so find runs with this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Takes its own copy, so sorting leaves the caller's run order alone. v must hold at least one
// value; with an even count the upper of the two middle values is returned, e.g. index 2 of 4.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Resident memory of this process in KiB, or -1 when the status file can't be opened or has no
// VmRSS line.
long RssKiB() {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char szLine[256];
  long iKiB = -1;
  while (fgets(szLine, sizeof(szLine), f) != nullptr) {
    // strtol skips the blanks after the label and stops at the unit, so only the number is kept.
    if (strncmp(szLine, "VmRSS:", 6) == 0) iKiB = strtol(szLine + 6, nullptr, 10);
  }
  fclose(f);
  return iKiB;
}

// Spreads 1,000 subfolders over ten parents by d / 100, e.g. d = 257 gives /dir2/sub257. With 100
// files in each subfolder that makes 10 + 1,000 + 100,000 = 101,010 items. strDir itself must
// already exist, as mkdir creates one level only.
int MakeTree(const std::string& strDir) {
  for (int d = 0; d < 1000; ++d) {
    std::string strSub =
        strDir + "/dir" + std::to_string(d / 100) + "/sub" + std::to_string(d);
    // The result is ignored because the parent already exists for 99 of every 100 subfolders; if
    // it is really missing, the next mkdir fails.
    mkdir((strDir + "/dir" + std::to_string(d / 100)).c_str(), 0755);
    if (mkdir(strSub.c_str(), 0755) != 0) return -1;
    for (int i = 0; i < 100; ++i) {
      std::string strFile = strSub + "/file" + std::to_string(i) + ".dat";
      int fd = open(strFile.c_str(), O_WRONLY | O_CREAT, 0644);
      if (fd < 0) return -1;
      // Writes the first bytes of the file's own path, 0 to 96 of them, so the length never
      // exceeds the string. A zero-length write returns 0 and counts as success.
      if (write(fd, strFile.data(), strFile.size() % 97) < 0) {
        close(fd);
        return -1;
      }
      close(fd);
    }
  }
  return 0;
}

// Depth-first walk as the local index does it: every item described.
int64_t Walk(LocalFSM* pFsm, const std::string& strDir, int64_t* piBytes) {
  LocalFileList* pList = nullptr;
  if (pFsm->List(&pList, strDir.c_str(), strDir.c_str()) != 0) return -1;
  int64_t iCount = 0;
  std::vector<std::string> folders;
  while (pList->HasNext()) {
    FileInfo* pItem = pList->GetFileInfo();
    const char* pszName = pItem->getName();
    // Following these two entries would make the recursion endless.
    if (strcmp(pszName, ".") != 0 && strcmp(pszName, "..") != 0) {
      ++iCount;
      *piBytes += pItem->getSize() + pItem->getTime() % 2;
      if (pItem->isFolder()) folders.push_back(pItem->getID());
    }
    if (pList->Next() != 0) break;
  }
  // The list is freed before descending, so a deep tree never holds more than one open list; only
  // the names of the subfolders are kept.
  delete pList;
  for (const std::string& strSub : folders) iCount += Walk(pFsm, strSub, piBytes);
  return iCount;
}

double TimeFind(const std::string& strDir) {
  // No shell is involved: find receives the backslash and the n as two characters and turns them
  // into a newline itself.
  const char* argv[] = {"find", strDir.c_str(), "-printf", "%p %s %T@\\n", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Output is discarded, so the time covers the walk and formatting but not a terminal or disk.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  Clock::time_point t0 = Clock::now();
  pid_t pid;
  if (posix_spawnp(&pid, "find", &actions, nullptr, const_cast<char* const*>(argv),
                   environ) != 0) {
    return -1;
  }
  int iStatus = 0;
  // The clock stops only after find has exited, so the figure includes process start and end.
  waitpid(pid, &iStatus, 0);
  posix_spawn_file_actions_destroy(&actions);
  return Since(t0);
}

int BenchList(const std::string& strDir, int iRuns) {
  std::string strProbe = strDir + "/dir0";
  struct stat st;
  // The presence of dir0 alone decides that the tree is already there.
  if (stat(strProbe.c_str(), &st) != 0) {
    fprintf(stdout, "making 100,000 files in 1,000 folders below %s\n",
            strDir.c_str());
    if (MakeTree(strDir) != 0) {
      perror("make tree");
      return 1;
    }
  }
  LocalFSM fsm(strDir.c_str());
  std::vector<double> tFind, tList;
  int64_t iItems = 0;
  TimeFind(strDir);  // warm the cache
  for (int r = 0; r < iRuns; ++r) {
    // Both sides are timed in turn within each run, so a change in machine load affects both
    // medians alike.
    tFind.push_back(TimeFind(strDir));
    int64_t iBytes = 0;
    Clock::time_point t0 = Clock::now();
    iItems = Walk(&fsm, "/", &iBytes);
    tList.push_back(Since(t0));
  }
  double dFind = Median(tFind), dList = Median(tList);
  fprintf(stdout,
          "items %lld  find %.3f s  LocalFileList %.3f s  ratio %.2f (limit 2.00)\n",
          static_cast<long long>(iItems), dFind, dList, dList / dFind);
  // Exit code 3 marks a missed limit, e.g. a find median of 0.20 s allows up to 0.40 s.
  return dList <= 2.0 * dFind ? 0 : 3;
}

int BenchBurst(const std::string& strDir, int iFiles) {
  LocalFSM fsm(strDir.c_str());
  if (fsm.ResetEvent() != 0 || fsm.WatchFolder("/") != 0) return 1;
  fsm.SetEventReady();
  // Taken once the watch is set up, so its own memory is not charged to the pending paths.
  long iRssBefore = RssKiB();
  Clock::time_point t0 = Clock::now();
  for (int i = 0; i < iFiles; ++i) {
    std::string strFile = strDir + "/burst" + std::to_string(i);
    // Without O_EXCL a file left by an earlier run is merely opened, so a full count of creations
    // needs a folder without burst files.
    int fd = open(strFile.c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0) return 1;
    close(fd);
  }
  double dCreate = Since(t0);
  sleep(2);  // the reader drains the kernel queue
  // Must be read before the first GetEvent, while the paths are still queued. Growth of 2,000 KiB
  // over 20,000 files would print as 102 bytes per path.
  long iRssPending = RssKiB();
  bool bRestarted = !fsm.IsEventReady();
  int64_t iEvents = 0;
  if (!bRestarted) {
    while (fsm.IsEventReady() && !fsm.HasEvent() && Since(t0) < 30) usleep(100000);
    for (;;) {
      LocalEvent* pEvent = fsm.GetEvent();
      if (pEvent == nullptr) {
        // An empty queue is not yet the end: the drain stops only when this wait returns something
        // other than 1.
        if (fsm.WaitEvent(2) != 1) break;
        continue;
      }
      ++iEvents;
      delete pEvent;
    }
    // Checked again because the watcher may also have restarted during the drain, which would make
    // the event count meaningless.
    bRestarted = !fsm.IsEventReady();
  }
  fprintf(
      stdout,
      "burst %d creations in %.3f s: %s; events %lld; pending memory %.0f bytes per "
      "path\n",
      iFiles, dCreate,
      bRestarted ? "overflow, watcher restarted (owner walks again)" : "no overflow",
      static_cast<long long>(iEvents),
      iFiles > 0 ? 1024.0 * static_cast<double>(iRssPending - iRssBefore) / iFiles
                 : 0.0);
  // A restart is an accepted outcome, since the owner then walks the tree again; only missing or
  // extra events without one give exit code 4.
  if (bRestarted) return 0;
  return iEvents == iFiles ? 0 : 4;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    // Printed before stderr is redirected below, so the user still sees it.
    fprintf(stderr, "usage: %s list DIR [RUNS] | burst DIR [N]\n", argv[0]);
    return 2;
  }
  // The library's diagnostics would dominate the timing.
  if (freopen("/dev/null", "w", stderr) == nullptr) return 2;
  std::string strMode = argv[1], strDir = argv[2];
  if (strMode == "list")
    return BenchList(strDir,
                     argc > 3 ? static_cast<int>(strtol(argv[3], nullptr, 10)) : 5);
  if (strMode == "burst")
    return BenchBurst(
        strDir, argc > 3 ? static_cast<int>(strtol(argv[3], nullptr, 10)) : 20000);
  return 2;
}
