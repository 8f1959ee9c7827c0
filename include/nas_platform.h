// nas_platform.h - our own layer for the services the NAS platform offers:
// JSON helpers over json-c, named file locks, physical paths, shares and the
// app share registration, crash-safe update paths, the volume read-only flag,
// descriptor readiness and running a program from an argument vector.
//
// Everything the layer keeps lives below one platform folder: the
// environment variable CIRRAD_PLATFORM_ROOT when set, else the NAS's own
// folder. Tests point it at a temporary folder.
//
// Ownership: strings handed out through char** are malloc'ed and freed by
// the caller; json objects handed out are released with Json_Free; a share
// record is released with Release_Share_List.
// Threads: every call is reentrant.
// Results: 0 on success, negative on failure unless said otherwise.
#ifndef CIRRAD_NAS_PLATFORM_H_
#define CIRRAD_NAS_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <string>

struct json_object;

// ---- platform folders ----
// The platform folder (CIRRAD_PLATFORM_ROOT or the built-in default).
std::string Platform_Root();
// Folder of volume n, "/volume<n>" on the NAS; below the platform folder
// when CIRRAD_VOLUME_ROOT is set (tests, demo).
std::string Platform_Volume_Path(int iVolume);

// ---- JSON ----
json_object* Json_Dict_Init();
json_object* Json_List_Init();
int Json_Dict_Add_Str(json_object* dict, const char* key, const char* value);
int Json_Dict_Add_Int(json_object* dict, const char* key, int value);
int Json_Dict_Add_Int64(json_object* dict, const char* key, int64_t value);
int Json_Dict_Add_Bool(json_object* dict, const char* key, bool value);
// The container takes ownership of child/item.
int Json_Dict_Add_Dict(json_object* dict, const char* key, json_object* child);
int Json_Dict_Add_List(json_object* dict, const char* key, json_object* child);
int Json_List_Add_Dict(json_object* list, json_object* item);
int Json_List_Add_Str(json_object* list, const char* value);
// 0 when the member exists with that type; *out points into the object.
int Json_Dict_Find_Str(json_object* dict, const char* key, const char** out);
int Json_Dict_Find_List(json_object* dict, const char* key, json_object** out);
int Json_Dict_Find_Int64(json_object* dict, const char* key, int64_t* out);
int Json_List_Size(json_object* list);
json_object* Json_List_Child(json_object* list, int index);
// The element's text, or null when it is not a string.
const char* Json_Get_String(json_object* obj);
// Parsed file; an empty object when the file is missing; null when it is
// not JSON or memory runs out.
json_object* Json_From_File(const char* path);
json_object* Json_From_String(const char* text);
int Json_To_File(const char* path, json_object* obj);
// Text owned by the object.
const char* Json_To_String(json_object* obj);
void Json_Free(json_object* obj);

// ---- named file locks ----
// Exclusive lock named by a path-like text, waited for up to timeout_ms.
// 0 and the descriptor in fd when held; negative when not taken in time.
int Get_File_Lock(const char* name, int timeout_ms, int& fd);
void Release_File_Lock(int& fd);

// ---- files and paths ----
// Whole content of a small file as a new string in *out.
int Cache_Conf_File(const char* path, char** out);
// Canonical absolute path of a folder in share form, new string in *phy.
int Get_Phy_Path(const char* path, char** phy);
// New strings: the file's real path and a temporary path beside it.
int Prepare_Update_Paths(const char* path, char** real, char** temp);

// ---- shares ----
struct SHARE_INFO {
  std::string name;
  std::string path;
  unsigned bRecycleBin : 2;
};
// Name of the share whose path is the longest prefix of `path`.
int Get_Share_Name_From_Path(int mode, const char* path, size_t size,
                             char* buffer);                       // mode 0
int Get_Share_Name_From_Path(int mode, const char* path, char** name);  // 1
int Get_Samba_Share(const char* name, SHARE_INFO** share);
void Release_Share_List(SHARE_INFO* share);
// Records the shares an app uses (a platform file).
int Set_Share_Register(const char* app, int count, const char* const* shares);

// ---- volume and descriptors ----
// Above 0 while the volume is read-only (a platform flag file), else 0.
int Is_Volume_Readonly(int iVolume);
// Above 0 when fd can be read without waiting longer than timeout_ms.
int Is_FD_Ready_To_Read(int fd, int timeout_ms);

// ---- programs ----
// Forks and execs argv (never a shell). The exit status (0..255), or a
// negative number when the program could not be started or was killed.
int Execute_Command(const char* const argv[]);

#endif  // CIRRAD_NAS_PLATFORM_H_
