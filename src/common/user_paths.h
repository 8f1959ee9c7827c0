// user_paths.h - one NAS user's files of this app: the names of the files
// in the user's configuration folder "<home>/.cirrad". The rule a user name
// meets before it becomes part of a path is Is_Valid_User_Name
// (path_rules.h).
//
// Threads: every call is reentrant and keeps no state.
#ifndef CIRRAD_USER_PATHS_H_
#define CIRRAD_USER_PATHS_H_

#include <string>

// Files in the configuration folder.
constexpr char kSettingFileName[] = "cirrad_setting.json";
constexpr char kAuthFileName[] = "auth.json";  // refresh token
constexpr char kAccessTokenFileName[] = "access_token.json";
constexpr char kPidFileName[] = "pid";                   // the daemon's
constexpr char kTableFileName[] = "test.db";             // the file tables
constexpr char kTimeMapName[] = "time_map";              // folder
constexpr char kStatusSocketName[] = "local_socket";     // the board's
constexpr char kQuerySocketName[] = "query_socket";      // the page's
constexpr char kJournalFileName[] = "journal.jsonl";     // recent changes
constexpr char kConflictsFileName[] = "conflicts.json";  // open conflicts
constexpr char kFailedUploadLogName[] = "error.log";
constexpr char kPauseFileName[] = "pause.json";    // pause_file.h
constexpr char kCheckNowFileName[] = "check_now";  // pause_file.h
constexpr char kStagingFolderName[] = "tmp";       // downloads staged
constexpr char kDaemonLogName[] = "cir_log.txt";
// The drive account of the stored sign-in: {"id", "name"}.
constexpr char kAccountFileName[] = "account.json";
// A sign-in to another account than the tables', until the user decides:
// {"auth": <auth.json's object>, "id", "name", "old_name"}.
constexpr char kPendingLoginFileName[] = "pending_login.json";

// "<home>/.cirrad/" (with the final slash).
[[nodiscard]] std::string User_Conf_Dir(const std::string& strHome);

// "<home>/.cirrad/<name>".
[[nodiscard]] std::string User_Conf_Path(const std::string& strHome,
                                         const char* pszName);

// The failed-upload log the web page shows for the user, at the fixed
// place "/home/<user>/.cirrad/error.log" (not the account's home folder).
// Empty when the name does not meet Is_Valid_User_Name.
[[nodiscard]] std::string Failed_Upload_Log_Path(const char* pszUser);

#endif  // CIRRAD_USER_PATHS_H_
