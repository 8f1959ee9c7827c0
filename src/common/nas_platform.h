// nas_platform.h - our own layer for the services the NAS platform offers:
// JSON helpers over json-c, named file locks, physical paths, shares and the
// app share registration, the volume read-only flag, descriptor readiness
// and running a program from an argument vector.
//
// Everything the layer keeps lives below one platform folder: the
// environment variable CIRRAD_PLATFORM_ROOT when set, else
// CIRRAD_DEFAULT_PLATFORM_ROOT ("/etc/config/appstrand"). Tests point it at a
// temporary folder. Files below it:
//   shares.json          share list, written by the NAS administration:
//                        {"shares": [{"name": "Home", "path": "/volume1/homes",
//                                     "recycle_bin": true}, ...]}
//                        "recycle_bin" is a boolean or an integer 0..3.
//   share_register.json  shares each app uses, written by Set_Share_Register:
//                        {"app#cirrad": ["Home", "Public", ...], ...}
//   locks/<name>.lock    lock files of Get_File_Lock; <name> is the lock name
//                        with every byte outside [A-Za-z0-9._-] written as
//                        %XX (long names: "md5-" and the name's MD5 in hex).
//   volume<n>.readonly   present while volume n is read-only (content unused).
//
// Ownership: strings handed out through char** are malloc'ed and freed by
// the caller; json objects handed out are released with Json_Free; a share
// record is released with Release_Share_List.
// Threads: every call is reentrant.
// Results: 0 on success, negative on failure unless said otherwise (a
// negated errno where one fits: -22 bad argument, -36 path longer than the
// 4096-byte path buffers, -2 not found, -37 lock not taken in time).
#ifndef CIRRAD_NAS_PLATFORM_H_
#define CIRRAD_NAS_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct json_object;

#define CIRRAD_DEFAULT_PLATFORM_ROOT "/etc/config/appstrand"

// ---- platform folders ----
// The folder the environment variable pszVar names, or pszDefault when it
// is unset or empty; without trailing slashes ("/" stays "/").
[[nodiscard]] std::string Folder_From_Env(const char* pszVar,
                                          const char* pszDefault);
// The platform folder (CIRRAD_PLATFORM_ROOT or the built-in default), read
// from the environment at each call.
[[nodiscard]] std::string Platform_Root();
// Folder of volume n: "/volume<n>" on the NAS, "$CIRRAD_VOLUME_ROOT/volume<n>"
// when CIRRAD_VOLUME_ROOT is set (tests, demo).
[[nodiscard]] std::string Platform_Volume_Path(int iVolume);

// ---- JSON ----
// A new empty object / array (caller releases it), or null when memory ran
// out.
[[nodiscard]] json_object* Json_Dict_Init();
[[nodiscard]] json_object* Json_List_Init();
// Adders: 0; -22 for a null key or value or a container of the wrong type;
// -12 when memory ran out. A caller that builds an answer may drop the
// result: with valid arguments only memory can fail, and the answer is then
// incomplete but still well formed.
int Json_Dict_Add_Str(json_object* dict, const char* key, const char* value);
int Json_Dict_Add_Int(json_object* dict, const char* key, int value);
int Json_Dict_Add_Int64(json_object* dict, const char* key, int64_t value);
int Json_Dict_Add_Bool(json_object* dict, const char* key, bool value);
// The container takes ownership of child/item, also when adding fails (the
// item is then released).
int Json_Dict_Add_Dict(json_object* dict, const char* key, json_object* child);
int Json_Dict_Add_List(json_object* dict, const char* key, json_object* child);
int Json_List_Add_Dict(json_object* list, json_object* item);
int Json_List_Add_Str(json_object* list, const char* value);
// 0 when the member exists with that type, *out then points into the
// object (left untouched otherwise); -2 no such member; -22 a member of
// another type, or dict is no object.
[[nodiscard]] int Json_Dict_Find_Str(json_object* dict, const char* key,
                                     const char** out);
[[nodiscard]] int Json_Dict_Find_List(json_object* dict, const char* key,
                                      json_object** out);
[[nodiscard]] int Json_Dict_Find_Int64(json_object* dict, const char* key,
                                       int64_t* out);
// Number of elements; 0 for null or anything that is no array.
[[nodiscard]] int Json_List_Size(json_object* list);
// The element (owned by the list), or null when index is out of range.
[[nodiscard]] json_object* Json_List_Child(json_object* list, int index);
// The element's text, or null when it is not a string.
[[nodiscard]] const char* Json_Get_String(json_object* obj);
// Parsed file; an empty object when the file is missing; null when it is
// not JSON (trailing text included), cannot be read or memory runs out.
// The caller releases the result.
[[nodiscard]] json_object* Json_From_File(const char* path);
// The parsed text (only white space may follow the value), or null.
[[nodiscard]] json_object* Json_From_String(const char* text);
// Replaces the file at path crash-safely (see file_io.h) by the pretty form,
// mode 0644; a symbolic link at path is replaced. 0 or -1.
[[nodiscard]] int Json_To_File(const char* path, json_object* obj);
// Compact text, owned by the object (valid until it changes or is
// released); null for null.
[[nodiscard]] const char* Json_To_String(json_object* obj);
void Json_Free(json_object* obj);

// ---- named file locks ----
// Exclusive lock named by a path-like text, waited for up to timeout_ms
// (blocks the calling thread). The lock is per open file description: any
// other process or descriptor waits, so two threads of one process that
// each take it exclude each other too. 0 and the descriptor in fd when
// held; -37 when not taken in time; -22 for an empty name; the negated
// errno when the lock file cannot be made (fd is then -1).
[[nodiscard]] int Get_File_Lock(const char* name, int timeout_ms, int& fd);
// Releases a lock of Get_File_Lock (nothing for fd < 0) and sets fd to -1.
void Release_File_Lock(int& fd);

// ---- files and paths ----
// Whole content of a small file (up to 1 MiB) as a new string in *out
// (null on failure). 0; -22; -12; ReadSmallFile's error (links followed).
[[nodiscard]] int Cache_Conf_File(const char* path, char** out);
// Canonical absolute path (links resolved) as a new string in *phy (null on
// failure). 0; -22; -36 too long; the negated errno of the resolution.
[[nodiscard]] int Get_Phy_Path(const char* path, char** phy);
// Where a crash-safe update of a path writes: Resolve_Update_Path
// (path_rules.h).

// ---- shares ----
struct SHARE_INFO {
  std::string name;
  std::string path;
  unsigned bRecycleBin : 2;
};
// Name of the share whose path is the longest prefix of `path` ending on a
// component boundary ("/volume1/homes" holds "/volume1/homes/a", not
// "/volume1/homesick"). -2 when no share holds the path, -22 for a wrong
// mode or null argument, -34 when the name does not fit the buffer.
[[nodiscard]] int Get_Share_Name_From_Path(int mode, const char* path, size_t size,
                                           char* buffer);  // mode 0
// Mode 1: the name as a new string in *name (caller frees).
[[nodiscard]] int Get_Share_Name_From_Path(int mode, const char* path, char** name);
// The record of the named share (name compared ignoring ASCII case); -2
// when there is no such share; -22; the share list's read error.
[[nodiscard]] int Get_Samba_Share(const char* name, SHARE_INFO** share);
void Release_Share_List(SHARE_INFO* share);
// Every share of the platform, in the list's order (none when the list is
// missing). 0; -22; the share list's read error.
[[nodiscard]] int Get_Share_List(std::vector<SHARE_INFO>* shares);
// Records the shares an app uses (share_register.json, replaced whole under
// the platform lock "share_register").
// 0; -22; -37 lock not taken; -12 memory; -1 the file not written.
[[nodiscard]] int Set_Share_Register(const char* app, int count,
                                     const char* const* shares);

// ---- volume and descriptors ----
// Above 0 while the volume is read-only (a platform flag file), else 0.
[[nodiscard]] int Is_Volume_Readonly(int iVolume);
// 1 when fd can be read (or is at its end) within timeout_ms, 0 when not;
// -22 for a negative fd, -9 for a closed one, the negated errno of poll.
// Blocks the calling thread up to timeout_ms.
[[nodiscard]] int Is_FD_Ready_To_Read(int fd, int timeout_ms);

// ---- programs ----
// Forks and execs argv (never a shell) and waits for it. The exit status
// (0..255), or a negative number when the program could not be started or
// was killed (-EINTR). argv[0] is looked up on PATH unless it holds a "/".
// A program that cannot be started gives the negated errno of the exec (-2
// not found); -22 for an empty argv. The program reads /dev/null and
// inherits no descriptor above 2. Blocks the calling thread only.
[[nodiscard]] int Execute_Command(const char* const argv[]);
// The same with extra "NAME=VALUE" entries (null-terminated list) set in the
// program's environment on top of the caller's; -22 for an entry without "=".
[[nodiscard]] int Execute_Command_Env(const char* const argv[],
                                      const char* const env[]);
// The same with exactly the entries given as the program's environment,
// nothing of the caller's (a CGI's request variables stay behind).
[[nodiscard]] int Execute_Command_Own_Env(const char* const argv[],
                                          const char* const env[]);

#endif  // CIRRAD_NAS_PLATFORM_H_
