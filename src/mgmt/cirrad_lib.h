// cirrad_lib.h - the management library shared by the web back end and the
// control tool: the enabled-user list, the users' daemons (start, stop, is it
// running), the share registry, login and logout, the settings file and the
// daemon's status board.
//
// App-level files live below App_Root() (app_config.h):
//   etc/cirrad_setting.json  enabled users: {"user": ["name", ...]}
//   etc/reg_share.json       share registry: {"user": "share", ...}
//   bin/cirradd              the daemon; bin/addcron.sh, bin/delcron.sh
// Both app files are changed only under the platform's named file lock (the
// file's path, timeout 15000) and replaced whole (temporary file, fsync,
// rename), so a reader never sees half a file.
//
// User names are checked (Is_Valid_User_Name) before they become part of a
// path, a lock name or a program's argument; a bad name gives -22.
// Everything in a user's home folder (files read, written and removed, the
// status socket reached) is done by a child process running as that user,
// so that what is made belongs to the user and a link planted in the home
// folder cannot make the caller's privileges read or write elsewhere.
//
// Ownership: char* handed out (home path, status text) is malloc'ed and
// freed by the caller.
// Threads: meant for short-lived single-threaded processes (one CGI request,
// one tool command); the functions fork helper processes.
// Results: 0 (or a non-negative value) on success, a negative error number on
// failure: -22 bad argument, -37 lock not taken, -12/-17 list unreadable,
// -1 where nothing more specific applies, else a negated errno.
#ifndef CIRRAD_LIB_H_
#define CIRRAD_LIB_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "user_paths.h"

class Cirrad_Setting;
struct json_object;

// Platform lock timeout for the app files and the settings file.
constexpr int kMgmtLockTimeout = 15000;
// The status board is read into a buffer of this size (one byte for the
// terminating zero); a longer board is cut after its last whole row.
constexpr int kStatusBufSize = 2048;
// Longest time GetStatus waits for a daemon's board, in milliseconds.
constexpr int kStatusWaitMs = 5000;

// ---- user registry and daemon control ----

// 0 and the user's home folder in *ppszHome (caller frees); -22 for a null
// argument or a bad name; a negative value for an unknown user.
[[nodiscard]] int Get_Home_By_User(const char* pszUser, char** ppszHome);
// True when the user's daemon runs: the pid file names a process owned by
// the user whose working folder is the user's ".cirrad" folder. The pid is
// stored in *piPid when asked for.
[[nodiscard]] bool Is_Daemon_Enabled(const char* pszUser, int* piPid = nullptr);
// 0 and *pbEnabled; -1 no name, -22 bad name, -37 lock, -12 list unreadable.
[[nodiscard]] int Check_User(const char* pszUser, bool* pbEnabled);
// 0 when the name is in the list afterwards; -1, -22, -37, -12, or the
// failure of writing the list.
[[nodiscard]] int Add_User(const char* pszUser);
// 0 when the name is no longer in the list; -1, -22 or -37.
[[nodiscard]] int Remove_User(const char* pszUser);
// 0 when the daemon runs (already, or newly started); -1 when starting
// failed; -22 or the home lookup's error.
[[nodiscard]] int Start_Daemon(const char* pszUser);
// 0 when no daemon of the user is left; -1 when one is still there after
// iTimeoutMs; -22 or the home lookup's error.
[[nodiscard]] int Stop_Daemon(const char* pszUser, int iTimeoutMs);
// Start the daemons of the enabled and logged-in users that are not running.
// 0; -37 lock, -17 list unreadable.
[[nodiscard]] int Start_All();
// Stop the daemons of all enabled users. 0; -37 lock, -17 list unreadable.
[[nodiscard]] int Stop_All();
// The names of the enabled users, in the list's order (bad entries
// skipped). 0; -37 lock, -17 list unreadable.
[[nodiscard]] int List_Enabled_Users(std::vector<std::string>* pUsers);
// Record the share holding the user's sync folder (pszPath), or forget the
// user (pszPath null), and declare the shares to the platform. 0; -22, -37,
// or the failing step's error.
[[nodiscard]] int RegisterShareFolder(const char* pszUser, const char* pszPath);

// ---- acting as a user ----

// Makes the calling process the user for good: supplementary groups (the
// user's primary group only, as the daemon runs), group, then user, each
// checked, and the way back to root checked closed; HOME, USER and LOGNAME
// are set to the user's. A process that is not root succeeds only when it
// already is the user. 0; -22 bad name; -2 unknown user; -EPERM.
[[nodiscard]] int Become_User(const char* pszUser);
// Runs fn in a child process that became the user (as Become_User) and
// hands back fn's result (0, or a negated errno of 1..255; other negative
// results come back as -1). -EPERM when the switch failed; -22/-2 as above.
// Not for threaded callers (it forks).
[[nodiscard]] int Run_As_User(const char* pszUser, const std::function<int()>& fn);

// Run_As_User for a fn that also hands back a text (at most 64 KiB, else
// -EFBIG): *pOut holds it when the result is 0, is empty otherwise.
[[nodiscard]] int Run_As_User_Output(const char* pszUser,
                                     const std::function<int(std::string*)>& fn,
                                     std::string* pOut);

// ---- login, settings, status ----

// A drive sign-in between the code's exchange and its storing: the token
// file's text and the drive account the tokens open (identity as
// LiveAPI::GetAccountId gives it, empty when the service names none, and
// the name a person knows it by).
struct DriveLogin {
  std::string strAuthText;
  std::string strAccountId;
  std::string strAccountName;
};
// What the user's configuration folder says about the sign-in: the account
// of the stored sign-in (account.json, empty when not recorded) and a
// sign-in kept aside until the user decides (pending_login.json).
struct LoginAccounts {
  std::string strAccountId;
  std::string strAccountName;
  bool bPending = false;
  std::string strPendingName;  // the pending sign-in's account
  std::string strOldName;      // the account the user's tables belong to
};

// Trade the OAuth code for tokens and store them in the user's auth.json
// (owned by the user, mode 0600). A failed exchange leaves an existing file
// as it was. 0; -22; the home lookup's or the exchange's error; -1.
[[nodiscard]] int Login(const char* pszUser, const char* pszCode);
// The two halves of Login. Trades the code for tokens in a private folder
// of the caller's and asks the service which account they open; nothing of
// the user's is touched. 0; -22; the exchange's or the question's error.
[[nodiscard]] int Exchange_Login_Code(const char* pszCode, DriveLogin* pLogin);
// Stores the sign-in as the user's: auth.json and account.json, both the
// user's, mode 0600. 0; -22; the home lookup's error; -1.
[[nodiscard]] int Store_Login(const char* pszUser, const DriveLogin& login);
// Keeps the sign-in aside as the user's pending_login.json (mode 0600)
// until the user decides; nothing the daemon reads changes. strOldName
// names the account the tables belong to. 0; -22; the home lookup's error;
// the failure of writing.
[[nodiscard]] int Store_Pending_Login(const char* pszUser, const DriveLogin& login,
                                      const std::string& strOldName);
// Reads account.json and pending_login.json, as the user. 0 (missing files
// give empty fields); -22; the home lookup's error.
[[nodiscard]] int Read_Login_Accounts(const char* pszUser, LoginAccounts* pOut);
// Makes the pending sign-in the stored one (as Store_Login) and removes it.
// 0; -2 when there is none; -22; the failure of writing.
[[nodiscard]] int Use_Pending_Login(const char* pszUser);
// Removes the pending sign-in. 0 (also when there is none); -22; the
// removal's error.
[[nodiscard]] int Drop_Pending_Login(const char* pszUser);
// 0 and *pbLogin true when the user's auth.json has a non-empty
// "refresh_token"; -1 no name; -22 bad name; the home lookup's error.
[[nodiscard]] int Check_Login(const char* pszUser, bool* pbLogin);
// Remove the user's configuration folder and forget the user's share.
// 0; -22; the home lookup's or the removal's error.
[[nodiscard]] int Logout(const char* pszUser);
// Write pSetting (the user's defaults when null) to the user's
// cirrad_setting.json under the settings lock. 0; -37 lock or no JSON form;
// -22 bad name; the failure of writing.
[[nodiscard]] int SaveConf(Cirrad_Setting* pSetting, const char* pszUser,
                           const char* pszHome);
// Saving the settings releases nothing the daemon holds back; a new
// synchronised folder needs no confirmation (the daemon starts it afresh).

// The administrator's explicit confirmation (cirrad_setting.h), written as
// the user: with iDeleteCount negative, of whatever the daemon holds back
// (a folder found in the synchronised folder's place, a deletion of most
// synchronised files); otherwise of held deletions only, while no more than
// iDeleteCount are held. 0; -22; the home lookup's error; the failure of
// writing.
[[nodiscard]] int Confirm_Daemon(const char* pszUser, int64_t iDeleteCount = -1);
// True when the board shows a deletion hold: its count in *piCount and in
// *pbOnDrive whether the deletions are on the drive (else on the NAS).
[[nodiscard]] bool Find_Deletion_Hold(const char* pszBoard, int64_t* piCount,
                                      bool* pbOnDrive);
// What the drive service says of the user's stored sign-in, asked with one
// request as the user: Accepted, Refused (it answered 401: the sign-in was
// withdrawn or expired) or Unknown (no answer, or another one).
enum class DriveVerdict { Accepted, Refused, Unknown };
// 0 and *pVerdict; -22; -2 when there is no stored sign-in; the home
// lookup's error; -EPERM when the switch to the user failed.
[[nodiscard]] int Ask_Drive_Sign_In(const char* pszUser, DriveVerdict* pVerdict);

// The user's pause and look-now requests to the daemon (pause_file.h),
// written and read as the user in the configuration folder, which is made
// when missing. tUntil 0 pauses until resumed. 0; -22; the home lookup's
// error; the failure of writing or removing.
[[nodiscard]] int Set_Pause(const char* pszUser, int64_t tUntil);
// Removes the pause (0 also when there was none).
[[nodiscard]] int Clear_Pause(const char* pszUser);
// 0 and whether a pause holds now, with its end (0 = until resumed).
[[nodiscard]] int Read_Pause(const char* pszUser, bool* pbPaused, int64_t* ptUntil);
[[nodiscard]] int Request_Check_Now(const char* pszUser);

// 0 and the daemon's status board in *ppszStatus (caller frees), or 0 and
// null when the home folder or a socket could not be had; -22 for a null out
// argument or a bad name; a negated errno when the daemon could not be
// reached or did not answer within kStatusWaitMs.
[[nodiscard]] int GetStatus(const char* pszUser, char** ppszStatus);

// Longest request line and answer of a daemon's query socket.
constexpr size_t kQueryRequestMax = 255;
constexpr size_t kQueryAnswerMax = 1 << 20;
// Asks the user's daemon strRequest (one request line without its end,
// such as "summary" or "dismiss 12") on its query socket, as the user and
// only of a socket the user's own process serves, and hands back its whole
// answer (the daemon's JSON text, unchecked). 0 and *pAnswer; -22 bad name
// or request (empty, longer than kQueryRequestMax, or with a line break);
// -2 unknown user; -ENOTCONN no socket could be made; -ECONNREFUSED or -2
// (ENOENT) when no daemon listens; -EACCES served by another user;
// -ETIMEDOUT no whole answer within kStatusWaitMs; -EMSGSIZE an answer
// over kQueryAnswerMax; *pAnswer is empty on failure.
[[nodiscard]] int Query_Daemon(const char* pszUser, const std::string& strRequest,
                               std::string* pAnswer);

// The account's quota answer ("quota", "available", "link") for the user
// whose home folder is pszHome (may be null: no login then), asked of the
// cloud drive service. 0 and a new object in *ppInfo (caller releases it
// with json_object_put); -22, -2 not logged in, -152 no answer in time.
[[nodiscard]] int Query_User_Info(const char* pszHome, json_object** ppInfo);

#endif  // CIRRAD_LIB_H_
