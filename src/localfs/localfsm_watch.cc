// The change watcher of LocalFSM: inotify records become one coalesced
// LocalEvent per relative path, handed out once quiet for more than
// IS_EVENT_TIME_UP seconds.
//
// Design
// - Threads: the manager's reader thread (EventReader -> ReadEvent ->
//   AddEvent, and ResetEvent when reading fails or the kernel's queue
//   overflowed) and the owner's thread (ResetEvent, WatchFolder,
//   SetEventReady, HasEvent, WaitEvent, GetEvent). Tests may also call
//   AddEvent directly.
// - eventMutex (recursive: the reader calls AddEvent and ResetEvent with it
//   held) guards mapPathByWD, mapEventByID, mapEventByTime and iInotifyFD,
//   and every write of bIsEventReady. The reader holds it for one batch of
//   records (one read of up to 4096 bytes) and lets go between batches so
//   the owner is never starved by a steady stream of changes.
// - bIsRunning and bIsEventReady are atomics: the reader and WaitEvent
//   poll them without the lock.
// - Shutdown: the destructor clears bIsRunning and joins the reader, which
//   notices within one polling interval; the reader is never cancelled, so
//   it can never die holding the lock.
// - Every pending event is in both event maps; an event remembers its
//   position in mapEventByTime so merging a burst costs O(log n) per record
//   and pending memory stays one event per path.
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cirrad_log.h"
#include "cirrad_thread.h"
#include "file_rules.h"
#include "localfsm.h"
#include "nas_platform.h"
#include "path_text.h"

namespace {

std::string ErrStr(int iErr) {
  char szBuf[256];
  return std::string(strerror_r(iErr, szBuf, sizeof(szBuf)));
}

// An event's path as an item, for the fixed exclusion rules, which judge
// the name and the path only.
class EventName : public File {
 public:
  explicit EventName(const std::string& strIn) : strPath(strIn) {
    size_t iSlash = strPath.find_last_of('/');
    strName = iSlash == std::string::npos ? strPath : strPath.substr(iSlash + 1);
    strParent = ParentOfPath(strPath);
  }
  const char* getName() override { return strName.c_str(); }
  int64_t getSize() override { return 0; }
  int64_t getTime() override { return 0; }
  int64_t getModifiedTimeMS() override { return 0; }
  const char* getParentPath() override { return strParent.c_str(); }
  const char* getFullPath() override { return strPath.c_str(); }
  const char* getID() override { return strPath.c_str(); }

 private:
  std::string strPath;
  std::string strName;
  std::string strParent;
};

int64_t Now() { return static_cast<int64_t>(time(nullptr)); }

}  // namespace

// --------------------------------------------------------------- LocalEvent

LocalEvent::LocalEvent(Type typeIn, const std::string& path, int64_t tTimeIn)
    : type(typeIn), str_ID(path), tTime(tTimeIn) {}

LocalEvent::LocalEvent(const struct inotify_event* pRecord,
                       const std::string& strFolder)
    : type(Unknow), str_ID(strFolder), tTime(Now()) {
  uint32_t iMask = pRecord->mask;
  if (iMask & (IN_MOVED_TO | IN_CREATE)) {
    type = Create;
    CIR_LOG("Event type CREAT\n");
  } else if (iMask & (IN_MODIFY | IN_ATTRIB)) {
    type = Modify;
    CIR_LOG("Event type MODIFY\n");
  } else if (iMask & IN_DELETE_SELF) {
    type = Delete;
    CIR_LOG("Event type DELETE SELF\n");
  } else if (iMask & (IN_MOVED_FROM | IN_DELETE)) {
    type = Delete;
    CIR_LOG("Event type DELETE\n");
  } else if (iMask & IN_Q_OVERFLOW) {
    type = Overflow;
    CIR_LOG("Event type OVERFLOW\n");
  } else {
    CIR_LOG("Event type UNKNOW %u\n", iMask);
  }
  // The name field is zero-padded to its length.
  size_t iNameLen = pRecord->len > 0 ? strnlen(pRecord->name, pRecord->len) : 0;
  if (iNameLen > 0) {
    if (str_ID.empty() || str_ID.back() != '/') str_ID += '/';
    str_ID.append(pRecord->name, iNameLen);
  }
  CIR_LOG("Event FileID %s\n", str_ID.c_str());
}

// ------------------------------------------------------ LocalFSM lifecycle

LocalFSM::LocalFSM(const char* pszRP)
    : pszRootPath(nullptr),
      bEnableRename(false),
      bThreadStarted(false),
      bIsRunning(true),
      bIsEventReady(false),
      iInotifyFD(-1) {
  std::string strRoot(pszRP != nullptr ? pszRP : "");
  while (!strRoot.empty() && strRoot.back() == '/') strRoot.pop_back();
  pszRootPath = strdup(strRoot.c_str());
  if (pszRootPath == nullptr) abort();  // out of memory at start-up

  const char* pszStatPath = pszRootPath[0] != '\0' ? pszRootPath : "/";
  struct stat st;
  if (stat(pszStatPath, &st) != 0) {
    CIR_LOG("Root folder isn't exist\n");
    if (mkdir(pszStatPath, 0775) != 0) {
      CIR_LOG("mkdir %s error: %s\n", pszStatPath, ErrStr(errno).c_str());
    }
  }
  int r = Lock::Init(&eventMutex);
  if (r != 0) {
    CIR_LOG("pthread_mutex_init error %s\n", ErrStr(-r).c_str());
  }
  r = pthread_create(&threadEventReader, nullptr, EventReader, this);
  if (r != 0) {
    CIR_LOG("pthread_create error %s\n", ErrStr(r).c_str());
  } else {
    bThreadStarted = true;
  }
}

LocalFSM::~LocalFSM() {
  bIsRunning.store(false);
  if (bThreadStarted) pthread_join(threadEventReader, nullptr);
  {
    Lock lock(eventMutex);
    mapPathByWD.clear();
    ClearEvents();
    if (iInotifyFD >= 0) close(iInotifyFD);
    iInotifyFD = -1;
  }
  pthread_mutex_destroy(&eventMutex);
  free(pszRootPath);
}

// ------------------------------------------------------------ the watcher

void LocalFSM::ClearEvents() {
  if (mapEventByTime.size() != mapEventByID.size()) {
    CIR_LOG("Map size is not match %zu %zu\n", mapEventByTime.size(),
            mapEventByID.size());
  }
  for (auto& entry : mapEventByID) delete entry.second;
  mapEventByID.clear();
  mapEventByTime.clear();
}

int LocalFSM::ResetEvent() {
  Lock lock(eventMutex);
  bIsEventReady.store(false);
  int r = 0;
  if (iInotifyFD >= 0) close(iInotifyFD);
  iInotifyFD = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (iInotifyFD < 0) {
    CIR_LOG("Inotify_init Fail %s...\n", ErrStr(errno).c_str());
    iInotifyFD = -1;
    r = -1;
  }
  mapPathByWD.clear();
  CIR_LOG("Reset Event\n");
  ClearEvents();
  return r;
}

int LocalFSM::WatchFolder(const char* path) {
  Lock lock(eventMutex);
  if (iInotifyFD < 0) return -1;
  char* pszPhy = Get(path);
  if (pszPhy == nullptr) {
    CIR_LOG("inotify_add_watch Error %s\n", path != nullptr ? path : "(null)");
    return -2;
  }
  int wd = inotify_add_watch(iInotifyFD, pszPhy, kWatchMask);
  CIR_LOG("inotify_add_watch %d %s\n", wd, pszPhy);
  if (wd < 0) {
    int e = errno;
    CIR_LOG("inotify_add_watch Error %s\n", ErrStr(e).c_str());
    free(pszPhy);
    return -e;
  }
  free(pszPhy);
  mapPathByWD[wd] = path;
  return 0;
}

void LocalFSM::SetEventReady() {
  Lock lock(eventMutex);
  bIsEventReady.store(true);
}

bool LocalFSM::HasEvent() {
  Lock lock(eventMutex);
  if (mapEventByTime.empty()) return false;
  return Now() - mapEventByTime.begin()->first > IS_EVENT_TIME_UP;
}

int LocalFSM::WaitEvent(int iMaxTime) {
  // A monotonic clock: whole wall-clock seconds would cut a 1-second wait
  // short at a second boundary.
  auto tStart = std::chrono::steady_clock::now();
  for (;;) {
    if (std::chrono::steady_clock::now() - tStart >= std::chrono::seconds(iMaxTime))
      return 0;
    if (!bIsEventReady.load()) return -1;
    if (HasEvent()) return 1;
    usleep(IMS_EVNET_READ_INTERVAL * 1000);
  }
}

LocalEvent* LocalFSM::GetEvent() {
  Lock lock(eventMutex);
  if (mapEventByTime.empty()) return nullptr;
  CIR_LOG("Total Events %zu\n", mapEventByTime.size());
  auto it = mapEventByTime.begin();
  LocalEvent* pEvent = it->second;
  if (Now() - pEvent->tTime > IS_EVENT_TIME_UP) {
    mapEventByTime.erase(it);
    mapEventByID.erase(pEvent->str_ID);
    return pEvent;
  }
  CIR_LOG("End GetEvent2\n");
  return nullptr;
}

int LocalFSM::AddEvent(LocalEvent* pEvent) {
  if (pEvent == nullptr) return 0;
  Lock lock(eventMutex);
  auto it = mapEventByID.find(pEvent->str_ID);
  if (it != mapEventByID.end()) {
    LocalEvent* pOld = it->second;
    mapEventByTime.erase(pOld->itTime);
    CIR_LOG("release event %p\n", static_cast<void*>(pOld));
    LocalEvent::Type oldType = pOld->type;
    delete pOld;
    mapEventByID.erase(it);
    if (oldType == LocalEvent::Create && pEvent->type != LocalEvent::Delete) {
      pEvent->type = LocalEvent::Create;
    }
  }
  mapEventByID.emplace(pEvent->str_ID, pEvent);
  // Equal times keep the order of insertion.
  pEvent->itTime = mapEventByTime.emplace(pEvent->tTime, pEvent);
  return 0;
}

bool LocalFSM::ApplyRecords(const char* pBuf, size_t iLen) {
  size_t iOff = 0;
  while (iOff + sizeof(struct inotify_event) <= iLen) {
    const struct inotify_event* pRec =
        reinterpret_cast<const struct inotify_event*>(pBuf + iOff);
    size_t iRecLen = sizeof(struct inotify_event) + pRec->len;
    if (iOff + iRecLen > iLen) break;
    iOff += iRecLen;

    if (pRec->mask & IN_Q_OVERFLOW) {
      // Changes were lost: restart so the owner walks the folder again.
      CIR_LOG("Event type OVERFLOW: restarting the watcher\n");
      // A failed restart leaves no instance: the owner's WaitEvent then
      // gives -1 and it starts the watcher again.
      (void)ResetEvent();
      return false;
    }
    auto itWD = mapPathByWD.find(pRec->wd);
    if ((pRec->mask & IN_IGNORED) || itWD == mapPathByWD.end()) {
      CIR_LOG("remove WD %d\n", pRec->wd);
      mapPathByWD.erase(pRec->wd);
      continue;
    }
    std::unique_ptr<LocalEvent> pEvent(new LocalEvent(pRec, itWD->second));
    // A folder's own changes matter only when its permissions may have
    // changed (an attribute change): it may have become readable or
    // unreadable. The root's are the synchronised folder's guard's.
    std::unique_ptr<LocalFile> pItem(new LocalFile());
    if (pItem->SetPath(pEvent->str_ID.c_str(), pszRootPath) == 0 &&
        pEvent->type == LocalEvent::Modify && pItem->isFolder() &&
        ((pRec->mask & IN_ATTRIB) == 0 || pEvent->str_ID == "/")) {
      continue;
    }
    EventName name(pEvent->str_ID);
    if (IsFileExcluded(&name)) continue;
    AddEvent(pEvent.release());
  }
  return true;
}

void LocalFSM::ReadEvent() {
  alignas(struct inotify_event) char buf[4096];
  for (;;) {
    Lock lock(eventMutex);
    if (iInotifyFD < 0 || !bIsEventReady.load()) return;
    if (Is_FD_Ready_To_Read(iInotifyFD, 0) <= 0) return;
    CIR_LOG("New Inotify event\n");
    ssize_t n = read(iInotifyFD, buf, sizeof(buf));
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      CIR_LOG("Read error1 %s\n", n < 0 ? ErrStr(errno).c_str() : "end of file");
      (void)ResetEvent();  // a failure shows to the owner as above
      return;
    }
    if (!ApplyRecords(buf, static_cast<size_t>(n))) return;
  }
}

void* LocalFSM::EventReader(void* pFsm) {
  LocalFSM* pSelf = static_cast<LocalFSM*>(pFsm);
  while (pSelf->bIsRunning.load()) {
    if (pSelf->bIsEventReady.load()) pSelf->ReadEvent();
    usleep(IMS_EVNET_READ_INTERVAL * 1000);
  }
  return nullptr;
}
