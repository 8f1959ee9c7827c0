// cgi_support.h - pieces of the web back end shared by its actions: the
// answers every action writes (fixed answers, the two error tables), the
// user's home and settings file, becoming the user, restarting the user's
// daemon, the text escaping of the login callback's page, the digest of a
// session id that travels as the OAuth state, and the folder picker's tree.
//
// Answers go to standard output, which the program flushes once at its end.
//
// Folder tree: nodes are JSON objects {"text", "path", "id", "checked"
// [, "cls"] [, "children"]}. A node's path is its parent's path, "/" and its
// name, so the folders directly below the synchronised folder ("/") have
// paths that begin with two slashes ("//Photos"). Excluded folders
// ("filter_path") are compared in this picker form (an entry in the index
// form "/Photos" is read as "//Photos"). The paths the picker may ask for
// are those Is_Picker_Path (path_rules.h) accepts.
//
// Ownership: jsStringEscape's result is malloc'ed, the caller frees it.
// Threads: Get_Json_Children runs itself on further threads for the levels
// on the way to a deeper excluded folder; the settings, the remote and the
// local file system are shared read-only by them (the account object guards
// its token itself). The caller has initialised libcurl and the TLS lock
// table before the first call.
#ifndef CIRRAD_CGI_SUPPORT_H_
#define CIRRAD_CGI_SUPPORT_H_

#include <cstdio>
#include <string>

class Cirrad_Setting;
class CirApiFSM;
class LocalFSM;
struct json_object;

// Time a stop of the user's daemon may take, milliseconds.
constexpr int kStopTimeoutMs = 10000;

// The fixed answers, each followed by a line feed:
// "{ \"success\": false, \"error_code\": CODE }",
// "{ \"success\": false, \"error_code\": CODE, \"error_msg\": \"MSG\" }" (pszMsg
// is written as it stands: a constant of ours) and "{ \"success\": true }".
void Put_Fixed_Code(int iCode);
void Put_Fixed_Code_Msg(int iCode, const char* pszMsg);
void Put_Success();
// A text as it stands; a JSON object in the platform's writer's form, with
// no line feed after it.
void Put_Text(const char* pszText);
void Put_Json(json_object* pJson);

// True while the NAS volume is read-only (the platform's test of volume 1).
[[nodiscard]] bool Is_Volume_Read_Only();
// The read-only refusal of the changing actions: answers 5026 ("System is
// migrating") and returns true while the volume is read-only; false and no
// answer otherwise.
[[nodiscard]] bool Is_FileSystems_ReadOnly();

// The user's home folder. 0 or the lookup's result (*pHome untouched).
[[nodiscard]] int Home_Of(const char* pszUser, std::string* pHome);
// The user's settings file below the home folder.
[[nodiscard]] std::string Setting_File(const std::string& strHome);
// Looks up the user's home folder and becomes the user for the rest of the
// request (for good: the process has root's rights no more). 0, or the
// failing step's result (already logged).
[[nodiscard]] int Enter_User(const char* pszUser, std::string* pstrHome);

// Stops the user's daemon and starts it again, so that it reads the new
// settings or sign-in. 0 or the failing step's result (logged).
[[nodiscard]] int Restart_Daemon(const char* pszUser);

// Copy of the text for a double-quoted JavaScript string: '"' -> \", '\' ->
// \\, line feed -> \n, carriage return -> \r, '<' -> \x3c. Null for null.
[[nodiscard]] char* jsStringEscape(const char* pszText);

// MD5 of the text's bytes as 32 lower-case hex digits in pszOut (64 bytes).
// 0; -22 null argument; -1 digest failure.
[[nodiscard]] int Get_MD5(const char* pszText, char pszOut[64]);

// Failure answers of the reading (Get) and changing (Set) actions: one JSON
// object {"success": false, "error_code", "error_msg"} for the result,
// written to pf. Both return iResult, so that an action can end with
// `return Error_Response_of_Get(rc);`.
int Error_Response_of_Get(int iResult, FILE* pf = stdout);
int Error_Response_of_Set(int iResult, FILE* pf = stdout);

// The path of a picker node on either side's file system: the picker's
// leading "//" becomes "/" ("/" stays "/").
[[nodiscard]] std::string Picker_To_Fs_Path(const std::string& strPath);

// Appends to pOut (a JSON array) the nodes of the subfolders of strPath as
// found on the drive (pRemote) and in the synchronised folder (pLocal, may
// be null), each name once, in byte order. A side that cannot be listed
// adds nothing. Waits for the drive's listings. Returns 0.
int Get_Json_Children(const Cirrad_Setting* pSetting, CirApiFSM* pRemote,
                      LocalFSM* pLocal, json_object* pOut,
                      const std::string& strPath);

#endif  // CIRRAD_CGI_SUPPORT_H_
