// path_rules.h - the one place of the rules that decide whether a text may
// name something: a path below the synchronised folder or on the drive, a
// name or resource id the drive hands out, a folder the picker asks for, a
// NAS user name, and where a crash-safe update of a file really writes.
// Whatever the service, a table, the web page or the command line sends
// passes one of them before it becomes part of a path on the NAS.
//
// The rules and what each guards against:
//   IsSafeRelativePath   a path of the tables, the indexes and the tasks:
//                        "/" or "/" and components that are not empty, "."
//                        or "..". Nothing can climb out of the folder or name
//                        an item twice ("/a//b", "/a/").
//   IsSafeLocalPath      the same after repeated and final slashes are folded
//                        ("/d//e/" is "/d/e"): the form the local side takes
//                        from the tables and the web page.
//   Is_Safe_Remote_Path  a path the drive lists: IsSafeRelativePath, shorter
//                        than 4096 bytes and without a control byte, so that
//                        it fits the path buffers and logs on one line.
//   IsSafeResourceId     a resource id, which names a staging file: one plain
//                        component of 1 to 255 bytes, neither "." nor "..",
//                        no "/" and no control byte.
//   IsSafeRemoteName     a name the drive lists: as a resource id, but up to
//                        4095 bytes (a longer name is refused by the NAS
//                        itself when it is written there).
//   Is_Picker_Path       a folder the web page's picker asks for or stores:
//                        begins with "/", shorter than 4096 bytes, no control
//                        byte, no "." or ".." component.
//   Is_Or_Lies_Inside,   whether a picker path is a folder or lies below it,
//   Lies_Strictly_Inside compared on whole components.
//   Is_Valid_User_Name   a NAS user name that becomes one component of a
//                        path and an argument of a program: 1 to 226 bytes,
//                        not beginning with "-" or ".", no "..", "/" or
//                        control byte anywhere.
//   Resolve_Update_Path  the real file a crash-safe update of a path replaces
//                        (links resolved), so the update never swaps a link
//                        for a file; the name of a file not there yet must
//                        not be empty, "." or "..".
// The temporary names of crash-safe updates are recognised beside the code
// that makes them (Is_Update_Temp_Name, file_io.h).
//
// Where the rules differ on purpose:
//   - IsSafeRelativePath lets control bytes and any length pass: a local name
//     may hold them, and the local side refuses what it cannot write; the
//     drive's paths are held to Is_Safe_Remote_Path when they are listed.
//   - Is_Picker_Path lets empty components pass: the picker's folders below
//     the root are written "//Photos", and a final slash names the folder.
//   - Is_Valid_User_Name refuses ".." anywhere in the text, not only as a
//     whole component, and a name beginning with "." (a hidden or special
//     name) or "-" (an option to a program).
//
// Threads: every call is reentrant and keeps no state.
#ifndef CIRRAD_PATH_RULES_H_
#define CIRRAD_PATH_RULES_H_

#include <cstddef>
#include <string>

// Longest resource id IsSafeResourceId accepts (one file name).
constexpr size_t kMaxResourceIdLen = 255;

// Null is never safe for the rules that take a pointer.
[[nodiscard]] bool IsSafeRelativePath(const char* pszPath);
[[nodiscard]] bool IsSafeLocalPath(const char* pszPath);
[[nodiscard]] bool Is_Safe_Remote_Path(const char* pszPath);

// The n bytes at s (a NUL among them is a control byte).
[[nodiscard]] bool IsSafeResourceId(const char* s, size_t n);
[[nodiscard]] bool IsSafeRemoteName(const char* s, size_t n);

[[nodiscard]] bool Is_Picker_Path(const std::string& strPath);
// strPath is strFolder or lies below it.
[[nodiscard]] bool Is_Or_Lies_Inside(const std::string& strPath,
                                     const std::string& strFolder);
// strPath lies below strFolder (and is not strFolder).
[[nodiscard]] bool Lies_Strictly_Inside(const std::string& strPath,
                                        const std::string& strFolder);

[[nodiscard]] bool Is_Valid_User_Name(const char* pszUser);

// The real path of the file at path, symbolic links resolved; for a file
// not there yet its folder's real path and its name. 0; -22 for a null or
// empty path or a missing file whose name is empty, "." or ".."; -36 when
// the path or the result has 4096 bytes or more; the negated errno of the
// resolution. *real is unspecified on failure. Reads the file system.
[[nodiscard]] int Resolve_Update_Path(const char* path, std::string* real);

#endif  // CIRRAD_PATH_RULES_H_
