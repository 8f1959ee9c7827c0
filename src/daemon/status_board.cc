// The status board and the status socket server.
//
// Threads: any daemon thread posts and removes; the status thread renders.
// tLock guards the slot arrays; it is held only for a posting, a removal or
// one rendering into memory, never while a client is written to. The
// progress objects are read without a lock (display figures only).
// Shut-down: the status thread is never joined in the daemon; Status_Serve
// returns when its listening descriptor fails (tests shut it down).
#include "status_board.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "cirrad_log.h"
#include "cirrad_thread.h"
#include "file_rules.h"
#include "progress_status.h"
#include "unix_socket.h"
#include "user_paths.h"

StatusManagement g_StatusM;

namespace {

const char kSyncRowFormat[] =
    "<td style=\"width:15px\"><abbr title=\"%s\"><b>%s</b></abbr></td>"
    "<td style=\"width:175px \"><pre>%s</pre></td>";
const char kErrorRowFormat[] =
    "<td style=\"width:15px\"><abbr title=\"%s\"><b>%s</b></abbr></td>"
    "<td style=\"width:175px \"><pre>%s</pre></td><td>%s</td>";

// Appends printf output at the end of the text in buf, never past iSize.
void AppendF(char* pszBuf, size_t iSize, const char* pszFmt, ...)
    __attribute__((format(printf, 3, 4)));
void AppendF(char* pszBuf, size_t iSize, const char* pszFmt, ...) {
  size_t iLen = strnlen(pszBuf, iSize);
  if (iLen + 1 >= iSize) return;
  va_list ap;
  va_start(ap, pszFmt);
  vsnprintf(pszBuf + iLen, iSize - iLen, pszFmt, ap);
  va_end(ap);
}

}  // namespace

StatusManagement::StatusManagement() {
  for (int i = 0; i < kSlots; ++i) {
    apszMsg[i] = nullptr;
    pProgressStatuss[i] = nullptr;
    aPos[i] = Mid;
  }
  pthread_mutex_init(&tLock, nullptr);
}

StatusManagement::~StatusManagement() {
  pthread_mutex_destroy(&tLock);
  for (int i = 0; i < kSlots; ++i) free(apszMsg[i]);
}

void StatusManagement::RemoveLocked(int iId) {
  if (iId < 0 || iId >= kSlots) return;
  if (apszMsg[iId] == nullptr) {
    CIR_LOG("Remove Empty Status %d\n", iId);
    return;
  }
  free(apszMsg[iId]);
  apszMsg[iId] = nullptr;
  pProgressStatuss[iId] = nullptr;
}

int StatusManagement::vAdd(int* piId, Pos ePos, ProgressStatus* pProgress,
                           const char* pszFmt, va_list ap) {
  int iLocal = -1;
  if (piId == nullptr) piId = &iLocal;
  {
    Lock guard(&tLock);
    RemoveLocked(*piId);
    *piId = -1;
  }
  char* pszMsg = nullptr;
  if (vasprintf(&pszMsg, pszFmt, ap) < 0) return -1;
  int iSlot = -1;
  {
    Lock guard(&tLock);
    for (int i = 0; i < kSlots; ++i) {
      if (apszMsg[i] == nullptr) {
        iSlot = i;
        break;
      }
    }
    if (iSlot >= 0) {
      apszMsg[iSlot] = pszMsg;
      aPos[iSlot] = ePos;
      pProgressStatuss[iSlot] = pProgress;
      CIR_LOG("Add Status: %s\n", pszMsg);
      pszMsg = nullptr;
    }
  }
  free(pszMsg);
  *piId = iSlot;
  return iSlot;
}

int StatusManagement::Add(int* piId, Pos ePos, ProgressStatus* pProgress,
                          const char* pszFmt, ...) {
  va_list ap;
  va_start(ap, pszFmt);
  int r = vAdd(piId, ePos, pProgress, pszFmt, ap);
  va_end(ap);
  return r;
}

int StatusManagement::Add(int* piId, Pos ePos, const char* pszFmt, ...) {
  va_list ap;
  va_start(ap, pszFmt);
  int r = vAdd(piId, ePos, nullptr, pszFmt, ap);
  va_end(ap);
  return r;
}

int StatusManagement::AddSyncStatus(int* piId, const char* pszDisplayName,
                                    SyncType eType, ProgressStatus* pProgress) {
  const char* pszKind = "Uploading";
  const char* pszMark = "\xE2\x87\xA7";  // U+21E7
  switch (eType) {
    case Upload:
      break;
    case Download:
      pszKind = "Downloading";
      pszMark = "\xE2\x87\xA9";
      break;
    case Update:
      pszKind = "Updating";
      pszMark = "\xE2\x87\x85";
      break;
    case Verify:
      pszKind = "Verifing";
      pszMark = "\xE2\x86\xBA";
      break;
    case Move:
      pszKind = "Moving";
      pszMark = "\xE2\x87\xA2";
      break;
  }
  return Add(piId, Mid, pProgress, kSyncRowFormat, pszKind, pszMark,
             pszDisplayName ? pszDisplayName : "");
}

int StatusManagement::AddErrorStatus(int* piId, const char* pszDisplayName,
                                     const char* pszError) {
  std::string error = EscapeHtml(pszError ? pszError : "");
  return Add(piId, Mid, nullptr, kErrorRowFormat, "ERROR",
             "\xE2\x9C\x96",  // U+2716
             pszDisplayName ? pszDisplayName : "", error.c_str());
}

int StatusManagement::Remove(int* piId) {
  if (piId == nullptr) return -1;
  Lock guard(&tLock);
  RemoveLocked(*piId);
  *piId = -1;
  return -1;
}

void StatusManagement::SecToString(int64_t iSeconds, char* pszBuf, size_t iSize) {
  if (pszBuf == nullptr || iSize == 0) return;
  if (iSeconds < 0) iSeconds = 0;  // a clock set back shows no time
  long long s = static_cast<long long>(iSeconds);
  if (s >= 86400) AppendF(pszBuf, iSize, "%02lld:", s / 86400);
  AppendF(pszBuf, iSize, "%02lld:", (s % 86400) / 3600);
  AppendF(pszBuf, iSize, "%02lld:", (s % 3600) / 60);
  AppendF(pszBuf, iSize, "%02lld", s % 60);
}

int StatusManagement::PrintMsg(FILE* pStream) {
  if (pStream == nullptr) return -22;
  Lock guard(&tLock);
  fputs("<table style=\"font-size:12px\">", pStream);
  bool bAnyRow = false;
  static const Pos kBands[] = {Top, Mid, Bottom};
  for (Pos band : kBands) {
    for (int i = 0; i < kSlots; ++i) {
      if (apszMsg[i] == nullptr || aPos[i] != band) continue;
      bAnyRow = true;
      ProgressStatus* pPS = pProgressStatuss[i];
      fputs("<tr>", pStream);
      if (pPS == nullptr && band == Top) {
        fprintf(pStream, "<td colspan=\"4\">%s</td>", apszMsg[i]);
      } else {
        fputs(apszMsg[i], pStream);
      }
      if (pPS != nullptr && pPS->iCurrent != 0) {
        char szTitle[4096];
        szTitle[0] = '\0';
        int iSpeed = pPS->GetSpeed();
        AppendF(szTitle, sizeof(szTitle), " %.1lf KB/s ", iSpeed / 1024.0);
        SecToString(static_cast<int64_t>(time(nullptr)) -
                        static_cast<int64_t>(pPS->tStartTime),
                    szTitle, sizeof(szTitle));
        AppendF(szTitle, sizeof(szTitle), " elapsed");
        int64_t iLeft = static_cast<int64_t>(pPS->GetRemainTime());
        if (iLeft >= 1) {
          AppendF(szTitle, sizeof(szTitle), " ");
          SecToString(iLeft, szTitle, sizeof(szTitle));
          AppendF(szTitle, sizeof(szTitle), " left");
        }
        double dPercent = pPS->GetPercentage();
        fprintf(pStream,
                "<td><abbr title=\"%s\"><progress value=\"%.1lf\" >"
                "</progress></abbr></td>",
                szTitle, dPercent / 100);
        fprintf(pStream, "<td><abbr title=\"%s\">&nbsp%4.1lf%%&nbsp</abbr></td>",
                szTitle, dPercent);
      }
      fputs("</tr>", pStream);
    }
  }
  if (!bAnyRow) fputs("<tr>Idle</tr>", pStream);
  fputs("</table>", pStream);
  return 0;
}

// ---- status socket ----

int Status_Socket_Path(char* pszBuf, size_t iSize) {
  const char* pszHome = getenv("HOME");
  if (pszHome == nullptr || pszBuf == nullptr) return -22;
  int n = snprintf(pszBuf, iSize, "%s",
                   User_Conf_Path(pszHome, kStatusSocketName).c_str());
  if (n < 0 || static_cast<size_t>(n) >= iSize ||
      static_cast<size_t>(n) >= sizeof(sockaddr_un::sun_path)) {
    return -36;
  }
  return 0;
}

int Status_Listen(const char* pszPath) {
  struct sockaddr_un addr;
  socklen_t addrLen = 0;
  if (pszPath == nullptr || UnixSocketPathAddress(pszPath, &addr, &addrLen) != 0) {
    CIR_LOG("Bind error\n");
    CIR_LOG("Socket path too long\n");
    return -ENAMETOOLONG;
  }
  unlink(pszPath);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int e = errno;
    perror("socket");
    return -e;
  }
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), addrLen) != 0) {
    int e = errno;
    CIR_LOG("Bind error\n");
    CIR_LOG("%s\n", strerror(e));
    close(fd);
    CIR_LOG("Exit code %d\n", -e);
    return -e;
  }
  // Only the daemon's user (and root) may connect; the peer check in
  // Status_Serve holds even when this mode is changed.
  chmod(pszPath, 0600);
  if (listen(fd, 5) != 0) {
    int e = errno;
    CIR_LOG("listen error\n");
    CIR_LOG("%s\n", strerror(e));
    close(fd);
    CIR_LOG("Exit code %d\n", -e);
    return -e;
  }
  return fd;
}

void Status_Send_All(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;  // the client went away: nothing more to do
    p += w;
    n -= static_cast<size_t>(w);
  }
}

bool Status_Peer_Allowed(int fd) {
  struct ucred cred;
  socklen_t credLen = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) != 0 ||
      (cred.uid != geteuid() && cred.uid != 0)) {
    CIR_LOG("Refused status client uid %d\n",
            credLen == sizeof(cred) ? static_cast<int>(cred.uid) : -1);
    return false;
  }
  return true;
}

int Status_Serve(int iListenFd, StatusManagement* pBoard) {
  if (iListenFd < 0 || pBoard == nullptr) return -22;
  int iErr = 0;
  for (;;) {
    int fd = accept4(iListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      iErr = errno;
      break;
    }
    if (!Status_Peer_Allowed(fd)) {
      close(fd);
      continue;
    }
    // A client that never reads must not hold up the status thread.
    struct timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    // Rendered into memory under the board's lock, then written without it,
    // so a slow client never makes posters wait.
    char* pszBoard = nullptr;
    size_t iBoardLen = 0;
    FILE* pMem = open_memstream(&pszBoard, &iBoardLen);
    if (pMem == nullptr) {
      close(fd);
      continue;
    }
    (void)pBoard->PrintMsg(pMem);
    if (fclose(pMem) == 0 && pszBoard != nullptr) {
      Status_Send_All(fd, pszBoard, iBoardLen);
    }
    free(pszBoard);
    close(fd);
  }
  close(iListenFd);
  if (iErr != 0) CIR_LOG("Exit code %d\n", -iErr);
  return -iErr;
}

ListenerStop::ListenerStop() { pthread_mutex_init(&tLock, nullptr); }

ListenerStop::~ListenerStop() {
  if (iFd >= 0) close(iFd);
  pthread_mutex_destroy(&tLock);
}

bool ListenerStop::Arm(int iListenFd) {
  Lock guard(&tLock);
  if (bAsked) {
    close(iListenFd);
    return false;
  }
  if (iFd >= 0) close(iFd);
  iFd = fcntl(iListenFd, F_DUPFD_CLOEXEC, 0);
  return true;
}

void ListenerStop::Stop() {
  Lock guard(&tLock);
  // Also when the server has not reached its socket yet: it then returns
  // as soon as it gets there.
  bAsked = true;
  if (iFd < 0) return;
  shutdown(iFd, SHUT_RDWR);
  close(iFd);
  iFd = -1;
}

namespace {
ListenerStop g_BoardStop;
}  // namespace

void Status_Stop() { g_BoardStop.Stop(); }

void* Status_Repeater(void* /*pArg*/) {
  char szPath[4096];
  int rc = Status_Socket_Path(szPath, sizeof(szPath));
  if (rc != 0) {
    CIR_LOG("Bind error\n");
    CIR_LOG("Exit code %d\n", rc);
    return nullptr;
  }
  int fd = Status_Listen(szPath);
  if (fd < 0) return nullptr;
  if (!g_BoardStop.Arm(fd)) return nullptr;
  (void)Status_Serve(fd, &g_StatusM);
  return nullptr;
}

std::string GetDisplayFileName(const char* pszPath) {
  if (pszPath == nullptr) pszPath = "";
  const char* slash = strrchr(pszPath, '/');
  const char* name = slash ? slash + 1 : pszPath;
  const size_t len = strlen(name);
  size_t pos = 0;
  int columns = 0;
  while (pos < len) {
    const unsigned char lead = static_cast<unsigned char>(name[pos]);
    int bytes = 0;
    for (int bit = 7; bit >= 0 && (lead >> bit) & 1; --bit) ++bytes;
    if (bytes < 1) bytes = 1;
    if (bytes > 6) bytes = 6;
    if (columns > 14 || pos + static_cast<size_t>(bytes) > len) break;
    columns += bytes == 1 ? 1 : 2;
    pos += static_cast<size_t>(bytes);
  }
  std::string out = "<abbr title=\"" + EscapeHtml(pszPath) + "\">" +
                    EscapeHtml(std::string(name, pos).c_str());
  if (pos < len) out += "... ";
  out += "</abbr>";
  return out;
}
