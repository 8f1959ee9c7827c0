// status_board.h - the daemon's status board: at most eight short messages
// (what the daemon does right now), rendered as one HTML table and served to
// local clients over the Unix stream socket ".cirrad/local_socket".
//
// Slot ids: a poster keeps one int per message, -1 while it holds none. Add*
// moves the poster to the first free slot (its old message goes), Remove
// frees it. Valid ids are 0 to 7.
// Ownership: the board owns its message texts. A progress pointer is the
// poster's own object and must outlive the slot that refers to it.
// Threads: every operation takes the board's own mutex; callers hold no
// other lock of the board. Lock order: the file-table lock may be held while
// the board is used, never the other way round. The board calls nothing that
// takes another lock while its mutex is held.
// Results: see each operation.
#ifndef CIRRAD_STATUS_BOARD_H_
#define CIRRAD_STATUS_BOARD_H_

#include <pthread.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

class ProgressStatus;

class StatusManagement {
 public:
  enum Pos { Top = 0, Mid = 1, Bottom = 2 };
  enum SyncType { Upload = 0, Download = 1, Update = 2, Verify = 3, Move = 4 };
  static constexpr int kSlots = 8;

  StatusManagement();
  ~StatusManagement();
  StatusManagement(const StatusManagement&) = delete;
  StatusManagement& operator=(const StatusManagement&) = delete;

  // Posts a message (printf-style, any length) at band ePos; the new slot id
  // (also stored in *piId), or -1 when all slots are taken.
  int vAdd(int* piId, Pos ePos, ProgressStatus* pProgress, const char* pszFmt,
           va_list ap) __attribute__((format(printf, 5, 0)));
  int Add(int* piId, Pos ePos, ProgressStatus* pProgress, const char* pszFmt, ...)
      __attribute__((format(printf, 5, 6)));
  int Add(int* piId, Pos ePos, const char* pszFmt, ...)
      __attribute__((format(printf, 4, 5)));
  // A transfer row at Mid. pszDisplayName is an already escaped HTML
  // fragment and goes in as it stands.
  int AddSyncStatus(int* piId, const char* pszDisplayName, SyncType eType,
                    ProgressStatus* pProgress);
  // An error row at Mid; the error text is HTML-escaped.
  int AddErrorStatus(int* piId, const char* pszDisplayName, const char* pszError);
  // Frees the poster's slot. Always -1, also stored in *piId.
  int Remove(int* piId);

  // Writes the board as one HTML table. 0, or -22 for a null stream.
  int PrintMsg(FILE* pStream);

  // Appends the duration "[DD:]HH:MM:SS" to the text in pszBuf (a buffer of
  // iSize bytes); the text never exceeds the buffer.
  static void SecToString(int64_t iSeconds, char* pszBuf, size_t iSize);

 private:
  void RemoveLocked(int iId);  // REQUIRES: tLock held

  pthread_mutex_t tLock;
  // Guarded by tLock.
  char* apszMsg[kSlots];
  ProgressStatus* pProgressStatuss[kSlots];
  Pos aPos[kSlots];
};

// The daemon's board.
extern StatusManagement g_StatusM;

// A path as the board's rows name it: "<abbr title=\"PATH\">NAME</abbr>",
// both HTML-escaped, the last component shortened to about 15 columns
// ("... " appended when cut, never inside a UTF-8 character). A null path
// counts as empty. Any thread; takes no lock.
std::string GetDisplayFileName(const char* pszPath);

// Status socket. Builds "<HOME>/.cirrad/local_socket"; -36 when it would not
// fit the socket address (107 bytes), -22 without HOME.
int Status_Socket_Path(char* pszBuf, size_t iSize);
// Removes any old file at pszPath, binds a stream socket there that only
// the daemon's user may open (mode 0600), and listens (backlog 5). The
// listening descriptor, or a negative error number (logged).
int Status_Listen(const char* pszPath);
// True when the peer of the connected socket fd runs as the daemon's user
// or as root (SO_PEERCRED); a refused peer is logged. Any thread.
[[nodiscard]] bool Status_Peer_Allowed(int fd);
// Writes all of the buffer to a connected client without raising SIGPIPE;
// stops when the client went away or the send time-out passed.
void Status_Send_All(int fd, const char* p, size_t n);

// What makes a socket server's accept loop end from another thread: Arm
// keeps a second descriptor of the listening socket, Stop shuts it down
// (accept then fails) and closes it. Only Stop closes it, so it never names
// another file meanwhile. Any thread; its own mutex, a leaf lock.
class ListenerStop {
 public:
  ListenerStop();
  ~ListenerStop();
  ListenerStop(const ListenerStop&) = delete;
  ListenerStop& operator=(const ListenerStop&) = delete;
  // False (iListenFd closed) when Stop came first: the server returns.
  [[nodiscard]] bool Arm(int iListenFd);
  void Stop();

 private:
  pthread_mutex_t tLock;
  int iFd = -1;         // guarded by tLock
  bool bAsked = false;  // guarded by tLock
};

// Serves pBoard on the listening descriptor, one connection after the other,
// to clients running as the daemon's user or as root; others are closed
// without an answer. Returns when accept fails for good (for example after
// shutdown() of the descriptor): 0 or the negated error number. Closes the
// descriptor.
int Status_Serve(int iListenFd, StatusManagement* pBoard);
// Thread entry: serves g_StatusM on the user's socket. Returns null when
// the socket cannot be set up or after Status_Stop.
void* Status_Repeater(void* pArg);
// Makes a running Status_Repeater return (the orderly end joins it).
void Status_Stop();

#endif  // CIRRAD_STATUS_BOARD_H_
