// A user's synchronisation settings and their JSON file.
#include "cirrad_setting.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <json-c/json.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cirrad_log.h"
#include "file_io.h"
#include "nas_platform.h"
#include "path_rules.h"
#include "raii.h"

namespace {

constexpr size_t kPathBuf = 4096;

// Copies with malloc because the result lands in the path fields, which are released with free().
// Returns null when memory runs out; the + 1 takes the terminating zero along.
char* DupString(const std::string& s) {
  char* p = static_cast<char*>(malloc(s.size() + 1));
  if (p != nullptr) memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// The member `key` when present (a JSON null counts as present, as the JSON
// library converts it like any other value); logs the key and returns null
// when it is absent.
json_object* Required(json_object* conf, const char* key, bool* found) {
  // An absent key and a JSON null both leave v null, so callers test *found rather than the
  // pointer.
  json_object* v = nullptr;
  *found = json_object_object_get_ex(conf, key, &v);
  if (!*found) CIR_LOG("Load %s error\n", key);
  return v;
}

// Refills `list` with the text of every non-null element of `array`.
void FillSet(json_object* array, std::set<std::string>* list) {
  // Old entries go first, so a reload replaces the set instead of merging into it. The texts are
  // copied, so the set stays valid after the JSON object is released. An element that is not a
  // string enters as its JSON text, e.g. the number 5 as "5", and duplicates collapse.
  list->clear();
  size_t n = json_object_array_length(array);
  for (size_t i = 0; i < n; i++) {
    json_object* item = json_object_array_get_idx(array, i);
    if (item == nullptr) continue;
    const char* text = json_object_get_string(item);
    if (text != nullptr) list->insert(text);
  }
}

// Returns a new array the caller must release or hand on, its entries in the set's sorted order,
// or null when memory runs out.
json_object* SetToArray(const std::set<std::string>& list) {
  json_object* array = json_object_new_array();
  if (array == nullptr) return nullptr;
  for (const std::string& s : list) {
    json_object* item = json_object_new_string(s.c_str());
    // The array takes over an item only when the add succeeds, so a failed item is still ours to
    // release; json_object_put accepts null.
    if (item == nullptr || json_object_array_add(array, item) != 0) {
      json_object_put(item);
      json_object_put(array);
      return nullptr;
    }
  }
  return array;
}

}  // namespace

Cirrad_Setting::Cirrad_Setting()
    : pszLocalRoot(nullptr),
      pszLocalRootPath(nullptr),
      iUploadLimit(0),
      iDownloadLimit(0),
      bEnableDownload(true),
      bEnableUpload(true),
      // Deletions are carried over only when the user turns them on.
      bDeleteLocal(false),
      bDeleteRemote(false),
      iFileSizeLimit(0),
      iVersion(kSettingVersion) {}

Cirrad_Setting::~Cirrad_Setting() {
  free(pszLocalRoot);
  free(pszLocalRootPath);
}

int Cirrad_Setting::SetDefault(const char* /*pszUser*/, const char* pszHome) {
  if (pszHome == nullptr) return -22;
  // Dropped before anything can fail: after an error pszLocalRoot is null, and GetJson and Save
  // then refuse the object with -22.
  free(pszLocalRoot);
  pszLocalRoot = nullptr;

  char* resolved = nullptr;
  int rc = Get_Phy_Path(pszHome, &resolved);
  std::string root = std::string(pszHome) + "/" + SZ_NAME_DEFDIR;
  std::string phy;
  if (rc == 0) {
    // Only the home folder is resolved and the name appended afterwards, so the default folder
    // need not exist yet. If /home/u resolves to /vol/u, root is "/home/u/cirrad" and phy
    // "/vol/u/cirrad".
    phy = std::string(resolved) + "/" + SZ_NAME_DEFDIR;
    free(resolved);
    // 4095 bytes is the longest path accepted, leaving one of the 4096 for the terminating zero; a
    // longer one gives -36 (ENAMETOOLONG).
    if (root.size() >= kPathBuf || phy.size() >= kPathBuf) rc = -36;
  }
  if (rc != 0) {
    CIR_LOG("Get realpath error %s\n", strerror(-rc));
    CIR_LOG("Get pszHome %.4095s\n", pszHome);
    CIR_LOG("Get SZ_NAME_DEFDIR %s\n", SZ_NAME_DEFDIR);
    return rc;
  }
  // Both copies must exist before either field is set, so the two forms of the path never come
  // from different calls here.
  char* newRoot = DupString(root);
  char* newPhy = DupString(phy);
  if (newRoot == nullptr || newPhy == nullptr) {
    free(newRoot);
    free(newPhy);
    return -12;
  }
  pszLocalRoot = newRoot;
  free(pszLocalRootPath);
  pszLocalRootPath = newPhy;
  iVersion = kSettingVersion;
  CIR_LOG("Get realpath %s\n", pszLocalRootPath);
  return 0;
}

// Fields are assigned as their keys are read, and the first bad key returns at once. After a
// failure the object therefore mixes new values with former ones, for instance a new pszLocalRoot
// beside the old pszLocalRootPath, and should not be used for synchronising.
int Cirrad_Setting::SetJson(json_object* pJsonConf) {
  if (pJsonConf == nullptr) return -22;
  bool found = false;

  json_object* v = Required(pJsonConf, "local_root", &found);
  const char* root = found ? json_object_get_string(v) : nullptr;
  // Required logs only an absent key; a JSON null is present but has no text, so it is logged
  // here.
  if (root == nullptr) {
    if (found) CIR_LOG("Load %s error\n", "local_root");
    return -22;
  }
  char* newRoot = strdup(root);
  if (newRoot == nullptr) return -12;
  free(pszLocalRoot);
  pszLocalRoot = newRoot;
  char* phy = nullptr;
  if (Get_Phy_Path(pszLocalRoot, &phy) != 0 || phy == nullptr) {
    CIR_LOG("Get Phy root from %.4095s error\n", pszLocalRoot);
    return -22;
  }
  free(pszLocalRootPath);
  pszLocalRootPath = phy;

  v = Required(pJsonConf, "size_limit", &found);
  if (!found) return -22;
  // A JSON null reads as 0, which means no limit.
  iFileSizeLimit = static_cast<uint64_t>(json_object_get_int64(v));

  v = Required(pJsonConf, "upload_limit", &found);
  if (!found) return -22;
  iUploadLimit = json_object_get_int(v);
  v = Required(pJsonConf, "download_limit", &found);
  if (!found) return -22;
  iDownloadLimit = json_object_get_int(v);

  v = Required(pJsonConf, "upload", &found);
  if (!found) return -22;
  bEnableUpload = json_object_get_boolean(v);
  v = Required(pJsonConf, "download", &found);
  if (!found) return -22;
  bEnableDownload = json_object_get_boolean(v);

  // Deleting local files belongs to the download direction. With download off the key is neither
  // required nor read: "download": false with "delete_local": true gives false, and the next Save
  // writes that false. Upload and delete_remote below follow the same rule.
  if (bEnableDownload) {
    v = Required(pJsonConf, "delete_local", &found);
    if (!found) return -22;
    bDeleteLocal = json_object_get_boolean(v);
  } else {
    bDeleteLocal = false;
  }
  if (bEnableUpload) {
    v = Required(pJsonConf, "delete_remote", &found);
    if (!found) return -22;
    bDeleteRemote = json_object_get_boolean(v);
  } else {
    bDeleteRemote = false;
  }

  v = Required(pJsonConf, "filter_extname", &found);
  if (!found) return -22;
  // FillSet may only be given an array; this test also turns away a JSON null.
  if (!json_object_is_type(v, json_type_array)) {
    CIR_LOG("Load %s error\n", "filter_extname");
    return -22;
  }
  FillSet(v, &listExExtendName);

  // This key is optional. Clearing first means a file without it, or with another type there,
  // yields an empty set rather than the previous one.
  listUserDefExtendName.clear();
  if (json_object_object_get_ex(pJsonConf, "user_def_extname", &v) &&
      json_object_is_type(v, json_type_array)) {
    FillSet(v, &listUserDefExtendName);
  }

  v = Required(pJsonConf, "filter_path", &found);
  if (!found) return -22;
  if (!json_object_is_type(v, json_type_array)) {
    CIR_LOG("Load %s error\n", "filter_path");
    return -22;
  }
  FillSet(v, &listExPath);

  // A file without a version counts as 0, which Load reports as outdated.
  if (json_object_object_get_ex(pJsonConf, "version", &v)) {
    iVersion = json_object_get_int(v);
  } else {
    iVersion = 0;
  }
  return 0;
}

int Cirrad_Setting::Load(const char* pszConf) {
  if (pszConf == nullptr || access(pszConf, R_OK) != 0) return -2;
  JsonPtr conf(Json_From_File(pszConf));
  if (!conf) return -2;
  int rc = SetJson(conf.get());
  if (rc != 0) return rc;
  // By now every field is filled, so -1 marks an old format, not a broken file. Versions 0 and 1
  // give -1; 2 and above give 0.
  return iVersion < kSettingVersion ? -1 : 0;
}

int Cirrad_Setting::GetJson(json_object** ppJsonOut) {
  if (ppJsonOut == nullptr) return -22;
  *ppJsonOut = nullptr;
  if (pszLocalRoot == nullptr || pszLocalRootPath == nullptr) {
    CIR_LOG("Null param\n");
    return -22;
  }
  JsonPtr conf(json_object_new_object());
  if (!conf) return -12;
  // Every value is created up front and belongs to this table until json_object_object_add passes
  // it to conf.
  struct Member {
    const char* key;
    json_object* value;
  } members[] = {
      {"local_root", json_object_new_string(pszLocalRoot)},
      {"size_limit", json_object_new_int64(static_cast<int64_t>(iFileSizeLimit))},
      {"upload_limit", json_object_new_int(iUploadLimit)},
      {"download_limit", json_object_new_int(iDownloadLimit)},
      {"upload", json_object_new_boolean(bEnableUpload)},
      {"download", json_object_new_boolean(bEnableDownload)},
      {"delete_remote", json_object_new_boolean(bDeleteRemote)},
      {"delete_local", json_object_new_boolean(bDeleteLocal)},
      {"version", json_object_new_int(iVersion)},
      {"filter_extname", SetToArray(listExExtendName)},
      {"user_def_extname", SetToArray(listUserDefExtendName)},
      {"filter_path", SetToArray(listExPath)},
  };
  int rc = 0;
  // The loop carries on after a failure to release the values not yet handed over; those already
  // added go with conf.
  for (Member& m : members) {
    if (rc != 0 || m.value == nullptr) {
      json_object_put(m.value);
      rc = -12;
      continue;
    }
    if (json_object_object_add(conf.get(), m.key, m.value) != 0) {
      json_object_put(m.value);
      rc = -12;
    }
  }
  if (rc != 0) return rc;
  *ppJsonOut = conf.release();
  return 0;
}

int Cirrad_Setting::Save(const char* pszConf) {
  if (pszConf == nullptr) return -22;
  json_object* raw = nullptr;
  int rc = GetJson(&raw);
  if (rc != 0) {
    CIR_LOG("Get Json Error\n");
    return rc;
  }
  // Takes ownership, so the object is released on each return below.
  JsonPtr conf(raw);
  CIR_LOG("%s\n",
          json_object_to_json_string_ext(conf.get(), JSON_C_TO_STRING_PRETTY));
  // Replaced as a whole, so a reader (the daemon starting, the web page)
  // never sees half a settings file; a link to it is written through.
  std::string real;
  if (Resolve_Update_Path(pszConf, &real) != 0) return -1;
  return Json_To_File(real.c_str(), conf.get()) == 0 ? 0 : -1;
}

std::string Excluded_Path_Index_Form(const std::string& strEntry) {
  // "//a" becomes "/a", while "/a", "//" and "///a" stay as they are, so converting twice changes
  // nothing more.
  if (strEntry.size() > 2 && strEntry[0] == '/' && strEntry[1] == '/' &&
      strEntry[2] != '/') {
    return strEntry.substr(1);
  }
  return strEntry;
}

std::string Excluded_Path_Picker_Form(const std::string& strEntry) {
  // The reverse: "/a" becomes "//a", while "/" and "//a" are left alone.
  if (strEntry.size() > 1 && strEntry[0] == '/' && strEntry[1] != '/') {
    return "/" + strEntry;
  }
  return strEntry;
}

std::string ConfirmFilePath(const char* pszConfDir) {
  // Null or empty ends up as "/confirm" in the root folder, which is why the callers below refuse
  // both first.
  std::string path = pszConfDir != nullptr ? pszConfDir : "";
  if (path.empty() || path.back() != '/') path += '/';
  return path + kConfirmFileName;
}

std::string DeleteConfirmation(int64_t iCount) {
  return "delete " + std::to_string(iCount);
}

int64_t ParseDeleteConfirmation(const std::string& strWhat) {
  const std::string head = "delete ";
  // At most 18 digits are accepted: 999999999999999999 still fits an int64_t, so the sum below
  // cannot overflow. "delete 12" runs through 1 to 12; "delete " and "delete -5" give -1.
  if (strWhat.compare(0, head.size(), head) != 0 || strWhat.size() == head.size() ||
      strWhat.size() > head.size() + 18) {
    return -1;
  }
  int64_t n = 0;
  for (size_t i = head.size(); i < strWhat.size(); ++i) {
    if (strWhat[i] < '0' || strWhat[i] > '9') return -1;
    n = n * 10 + (strWhat[i] - '0');
  }
  return n;
}

int WriteConfirmFile(const char* pszConfDir, const std::string& strWhat) {
  if (pszConfDir == nullptr || pszConfDir[0] == '\0') return -22;
  return WriteFileAtomic(ConfirmFilePath(pszConfDir), strWhat + "\n", 0600);
}

bool TakeConfirmFile(const char* pszConfDir, std::string* pWhat) {
  if (pszConfDir == nullptr || pszConfDir[0] == '\0') return false;
  const std::string path = ConfirmFilePath(pszConfDir);
  // Moved aside first, so that a confirmation written meanwhile is never
  // removed unread.
  const std::string taken = path + ".taken";
  // The rename settles who gets the file: it succeeds for one caller, and others find nothing and
  // return false.
  if (rename(path.c_str(), taken.c_str()) != 0) return false;
  std::string text;
  // A failed read still consumes the file and returns true, with an empty text that confirms
  // nothing.
  if (ReadSmallFile(taken, &text, 4096) != 0) text.clear();
  unlink(taken.c_str());
  // WriteConfirmFile ends the text with a newline, and ParseDeleteConfirmation rejects anything
  // but digits after "delete ", so line ends must go.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  if (pWhat != nullptr) *pWhat = text;
  return true;
}

bool ConfirmFileWaiting(const char* pszConfDir) {
  if (pszConfDir == nullptr || pszConfDir[0] == '\0') return false;
  struct stat st;
  // lstat looks at the name itself, as rename does, so even a dangling link counts as waiting.
  return lstat(ConfirmFilePath(pszConfDir).c_str(), &st) == 0;
}
