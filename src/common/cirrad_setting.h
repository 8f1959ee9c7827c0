// cirrad_setting.h - a user's synchronisation settings and their JSON file
// (".cirrad/cirrad_setting.json" in the user's home folder).
//
// Ownership: the object owns both path strings (C heap) and the three sets.
// GetJson hands out a new json-c object that the caller releases.
// Threads: one thread at a time per object; the file itself is serialised by
// the writers (management library), readers take no lock.
// Results: 0 on success, negative on failure as documented per call.
// A new object carries deletions in neither direction (bDeleteLocal and
// bDeleteRemote false) until the user turns them on; SetDefault keeps that.
// Save writes a temporary file beside the target and renames it over, so a
// reader never sees half a settings file.
#ifndef CIRRAD_SETTING_H_
#define CIRRAD_SETTING_H_

#include <cstdint>
#include <set>
#include <string>

struct json_object;

// Default synchronised folder, directly in the user's home folder.
#define SZ_NAME_DEFDIR "cirrad"
// Current settings format version.
constexpr int kSettingVersion = 2;

class Cirrad_Setting {
 public:
  Cirrad_Setting();
  ~Cirrad_Setting();
  Cirrad_Setting(const Cirrad_Setting&) = delete;
  Cirrad_Setting& operator=(const Cirrad_Setting&) = delete;

  // Every field to its default, the synchronised folder "<home>/cirrad".
  // 0; -22 when pszHome is null; negative errno when it cannot be resolved.
  [[nodiscard]] int SetDefault(const char* pszUser, const char* pszHome);
  // Reads the file at pszConf. 0; -2 unreadable or not JSON; -22
  // missing/wrong key; -1 version below 2. The object may be half filled on
  // failure.
  [[nodiscard]] int Load(const char* pszConf);
  // Replaces the file crash-safely. 0; -22 incomplete settings; -1 the file
  // cannot be written.
  [[nodiscard]] int Save(const char* pszConf);
  // 0, or -22 for a null object or a missing or wrong key.
  [[nodiscard]] int SetJson(json_object* pJsonConf);
  // 0 and a new object in *ppJsonOut (caller releases it); -22 (and null)
  // when a path is null; -12 memory.
  [[nodiscard]] int GetJson(json_object** ppJsonOut);

  const char* GetLocalRoot() const { return pszLocalRootPath; }
  uint64_t GetFileSizeLimit() const { return iFileSizeLimit; }
  int GetUploadLimit() const { return iUploadLimit; }
  int GetDownloadLimit() const { return iDownloadLimit; }
  bool IsUploadEnabled() const { return bEnableUpload; }
  bool IsDownloadEnabled() const { return bEnableDownload; }
  bool IsLocalDeleteEnabled() const { return bDeleteLocal; }
  bool IsRemoteDeleteEnabled() const { return bDeleteRemote; }
  int GetVersion() const { return iVersion; }

  char* pszLocalRoot;      // configured form, as the user chose it
  char* pszLocalRootPath;  // physical path used by every file operation
  int32_t iUploadLimit;    // KiB/s, 0 = no cap
  int32_t iDownloadLimit;  // KiB/s, 0 = no cap
  bool bEnableDownload;
  bool bEnableUpload;
  bool bDeleteLocal;
  bool bDeleteRemote;
  uint64_t iFileSizeLimit;  // MiB, 0 = no limit
  int32_t iVersion;
  std::set<std::string> listExExtendName;
  std::set<std::string> listUserDefExtendName;
  std::set<std::string> listExPath;
};

// Two forms of an excluded folder ("filter_path" entry) exist: the web
// page's folder picker names a folder by its node path, which begins with
// two slashes below the synchronised folder ("//Photos/2015"), and the
// indexes name it by its relative path ("/Photos/2015"). The page stores
// the picker's form; an administrator may write the index form by hand.
// Each program turns an entry into the form it compares with, so both
// forms mean the same folder. Other texts are returned unchanged.
[[nodiscard]] std::string Excluded_Path_Index_Form(const std::string& strEntry);
[[nodiscard]] std::string Excluded_Path_Picker_Form(const std::string& strEntry);

// The administrator's confirmation: a file "confirm" in the configuration
// folder, written only by an explicit confirmation ("cirradctl confirm", or
// the page's button that names the held deletions), never by saving the
// settings. A daemon that holds something back until the administrator
// agrees (another folder in the synchronised folder's place, a deletion of
// most files) takes it, and acts on it only for what it was already holding
// back when the file appeared; otherwise it is dropped. A file survives a
// restart of the daemon. Its text says what it confirms:
//   "all"       whatever is held back (the folder and the deletions)
//   "delete N"  held deletions, as long as no more than N are held
// Anything else confirms nothing.
constexpr const char* kConfirmFileName = "confirm";
constexpr const char* kConfirmAll = "all";
// The board text of a deletion hold begins with this, followed by the
// count ("Deletions paused: N of M synchronised files would be deleted on
// the drive|NAS"); the management library reads the count from there.
constexpr const char* kDeletionsPausedText = "Deletions paused: ";
// "<pszConfDir>/confirm" (pszConfDir with or without a trailing "/").
[[nodiscard]] std::string ConfirmFilePath(const char* pszConfDir);
// "delete N": the confirmation of at most iCount held deletions.
[[nodiscard]] std::string DeleteConfirmation(int64_t iCount);
// N of a "delete N" text, or -1 when it is none.
[[nodiscard]] int64_t ParseDeleteConfirmation(const std::string& strWhat);
// Writes the confirmation strWhat whole (crash-safe, never through a
// link). 0 or negated errno.
[[nodiscard]] int WriteConfirmFile(const char* pszConfDir,
                                   const std::string& strWhat);
// Takes the confirmation: its text in *pWhat, and the file removed. True
// when there was one (only one caller can take a given file, also across
// processes).
[[nodiscard]] bool TakeConfirmFile(const char* pszConfDir, std::string* pWhat);
// True when a confirmation waits to be taken.
[[nodiscard]] bool ConfirmFileWaiting(const char* pszConfDir);

#endif  // CIRRAD_SETTING_H_
