// file_rules.h - fixed exclusion rules, numbered "moved aside" names, the
// digest text of a local file and the write test of a folder for a NAS user.
//
// All functions are reentrant and keep no state. Results: 0 on success,
// negative on failure (see each call).
#ifndef CIRRAD_FILE_RULES_H_
#define CIRRAD_FILE_RULES_H_

#include <cstddef>
#include <string>

class FileInfo;
class ProgressStatus;

// The characters the drive refuses in a name besides "/" (the separator).
constexpr char kDriveRefusedChars[] = "\\*<>?:|";

// True when synchronisation never touches the item: the names "#Recycle",
// ".cache", ".desktop.ini", "thumbs.db" (ASCII case ignored), paths with
// "/#Recycle/" or "/.cache/" in them (exact), and names holding any of
// / \ * < > ? : | (characters the drive refuses).
// Logs each excluded item.
[[nodiscard]] bool IsFileExcluded(FileInfo* pFile);
// The same rule for a name and its full path (null counts as ""), without
// the log line: for counting what a synchronisation would carry.
[[nodiscard]] bool IsNameExcluded(const char* pszName, const char* pszPath);

// The name with every control byte written as \t, \n, \r or \xNN and each
// backslash doubled, so that any name can be shown and logged on one line.
[[nodiscard]] std::string EscapeControlBytes(const std::string& strName);

// The text with & < > " written as HTML character references, so that a
// name or message shows as text in an element or a quoted attribute.
[[nodiscard]] std::string EscapeHtml(const std::string& strText);

// MD5 of the file as 32 upper-case hex digits. iLeng must exceed 40.
// 0; -22 small buffer; negative errno when the file cannot be opened or
// sized; -1 on a read error. pPS (optional) gets iTotal/iCurrent as the
// file is read. Blocks the calling thread for the whole read.
[[nodiscard]] int Get_File_Sha1(const char* pszPath, char* pszSha1, size_t iLeng,
                                ProgressStatus* pPS);

// "report.txt" -> "report(1).txt", "report(2)" -> "report(3)", ...
// Input and output may be the same buffer. 0, or -1 (null argument, or no
// next name).
[[nodiscard]] int GetNextFileName(const char* pszOldFileName, char* pszNextName,
                                  int iMaxLeng);

// Renames the file at the physical path to the first free numbered name in
// its folder; never replaces an existing item, even one that appears while
// the name is chosen. 0; -1 when no numbered name fits in 254 bytes (or the
// path in 4096); the negated errno of the rename.
[[nodiscard]] int RenameFile(const char* pszPath);
// As RenameFile; on success *pNewName (when given) holds the new name (the
// last component only).
[[nodiscard]] int RenameFile(const char* pszPath, std::string* pNewName);

// Touches pszPath as the NAS user (creating an empty file when missing),
// running {"setuidgid", user, "touch", "--", path} found on PATH.
// 0 when the user can write there; -1 when the touch failed (unknown user
// included); -22 for an empty user, a user beginning with '-' or an empty
// path; the start failure (negative) otherwise. Waits for the program.
[[nodiscard]] int Check_Access_Right(const char* pszUser, const char* pszPath);

#endif  // CIRRAD_FILE_RULES_H_
