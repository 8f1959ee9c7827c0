// cir_api.cc - the remote file system over the cloud drive's REST interface:
// resource parsing, paged listings, download with resume and digest check,
// upload, folder creation, deletion, moves with their background operations
// and the modification-time map.
//
// Threads: no lock of its own; every request uses a curl handle of its own
// for the call (CurlHandle).
// Transfers draw from LiveAPI's process-wide limiters.
#include "cir_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "cirrad_log.h"
#include "file_io.h"
#include "file_rules.h"
#include "hex_text.h"
#include "path_rules.h"
#include "path_text.h"
#include "raii.h"

std::string CirApiFSM::str_TimeMapPath;

namespace {

constexpr int kPathLen = 4096;
constexpr int kPageSize = 100;
constexpr int kDownloadAttempts = 6;
constexpr long kTransferBuffer = 256 * 1024;
constexpr size_t kStagingStreamBuffer = 1024 * 1024;
// Files up to this size keep the stream's own small buffer.
constexpr int64_t kSmallStreamLimit = 64 * 1024;

// Gives the stream of a file of iSize bytes a large buffer, held in *pBuf,
// when the file is large enough to gain from it: for a small file it would
// only be memory to map and clear.
void SizeStreamBuffer(FILE* pf, int64_t iSize, std::unique_ptr<char[]>* pBuf) {
  if (iSize <= kSmallStreamLimit) return;
  pBuf->reset(new char[kStagingStreamBuffer]);
  setvbuf(pf, pBuf->get(), _IOFBF, kStagingStreamBuffer);
}

// String member as text; false when missing, not a string, or holding a NUL.
bool GetStr(json_object* o, const char* key, const char** out, size_t* len) {
  json_object* v = nullptr;
  if (!json_object_object_get_ex(o, key, &v) ||
      !json_object_is_type(v, json_type_string)) {
    return false;
  }
  const char* s = json_object_get_string(v);
  size_t n = static_cast<size_t>(json_object_get_string_len(v));
  if (strlen(s) != n) return false;
  *out = s;
  if (len) *len = n;
  return true;
}

int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int Digits(const char* p, int n, int* pOut) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return -22;
    v = v * 10 + (p[i] - '0');
  }
  *pOut = v;
  return 0;
}

std::string NormalizeDir(const char* p) {
  std::string s(p ? p : "");
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty()) s = "/";
  return s;
}

bool EscapePath(const char* pszPath, char* out, size_t len) {
  return Url_Escape(out, pszPath, static_cast<int>(len)) == 0;
}

// URL of a REST resource for a remote path: the API base, pszResource (up
// to the path parameter), the whole path percent-encoded, then pszTail.
// Empty when the encoded path does not fit.
std::string ResourceUrl(const char* pszResource, const char* pszPath,
                        const char* pszTail = "") {
  char szEnc[kPathLen * 3];
  if (!EscapePath(pszPath, szEnc, sizeof(szEnc))) return std::string();
  return Api_Base_Url() + pszResource + szEnc + pszTail;
}

size_t AppendToString(void* ptr, size_t size, size_t nmemb, void* s) {
  static_cast<std::string*>(s)->append(static_cast<const char*>(ptr), size * nmemb);
  return size * nmemb;
}

// Record file of the time map for a remote path in the layout that mirrors
// the drive's folders ("MAP/a/b.txt-mtime.txt"), which earlier versions
// wrote and which is still read; empty when there is no map folder, the
// path is not a plain remote path, or the record name would not fit.
std::string MapRecordPath(const char* pszID) {
  if (CirApiFSM::str_TimeMapPath.empty() || !Is_Safe_Remote_Path(pszID) ||
      strcmp(pszID, "/") == 0) {
    return std::string();
  }
  char sz[kPathLen];
  int n = snprintf(sz, sizeof(sz), "%s%s-mtime.txt",
                   CirApiFSM::str_TimeMapPath.c_str(), pszID);
  if (n < 0 || n >= static_cast<int>(sizeof(sz))) return std::string();
  const char* name = strrchr(sz, '/');
  if (name != nullptr && strlen(name + 1) > NAME_MAX) return std::string();
  return sz;
}

// Record file of the time map for a remote path, keyed by the SHA-256 of the
// path ("MAP/keyed/ab/abcd...ef.rec"), so that a name of any legal length
// gives a record name of fixed length. The record holds the path too, so a
// record is only ever taken for its own path. Empty as MapRecordPath.
std::string KeyedRecordPath(const char* pszID) {
  if (CirApiFSM::str_TimeMapPath.empty() || !Is_Safe_Remote_Path(pszID) ||
      strcmp(pszID, "/") == 0) {
    return std::string();
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(pszID, strlen(pszID), md, &n, EVP_sha256(), nullptr) != 1 ||
      n != 32) {
    return std::string();
  }
  const std::string hex = HexOfBytes(md, n);
  return CirApiFSM::str_TimeMapPath + "/keyed/" + hex.substr(0, 2) + "/" + hex +
         ".rec";
}

// Reads a record: the digest, the time and (keyed records) the path on a
// second line. 0; -2 when there is none; -1 when it is damaged.
int ReadMapRecord(const std::string& rec, std::string* pHash, long long* pTime,
                  std::string* pPath) {
  FILE* pf = fopen(rec.c_str(), "re");
  if (pf == nullptr) return errno == ENOENT ? -2 : -1;
  std::unique_ptr<FILE, int (*)(FILE*)> closer(pf, fclose);
  char szHash[129];
  long long t = 0;
  if (fscanf(pf, "%128s %lld", szHash, &t) != 2) return -1;
  *pHash = szHash;
  *pTime = t;
  if (pPath != nullptr) {
    pPath->clear();
    int c = fgetc(pf);
    if (c != '\n') return -1;
    char buf[kPathLen];
    size_t got = fread(buf, 1, sizeof(buf), pf);
    pPath->assign(buf, got);
  }
  return 0;
}

// Removes the old-layout record of pszID and the map folders it leaves
// empty. 0, or -1 when there was none.
int RemoveMirroredRecord(const char* pszID) {
  std::string rec = MapRecordPath(pszID);
  if (rec.empty() || unlink(rec.c_str()) != 0) return -1;
  std::string p(pszID);
  for (;;) {
    size_t pos = p.rfind('/');
    if (pos == std::string::npos || pos == 0) break;
    p.resize(pos);
    if (rmdir((CirApiFSM::str_TimeMapPath + p).c_str()) != 0) break;
  }
  return 0;
}

bool IsHexDigest(const char* s) {
  if (s == nullptr || strlen(s) != 32) return false;
  for (int i = 0; i < 32; ++i) {
    if (!isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

}  // namespace

int ParseServiceTime(const char* pszText, int64_t* ptOut) {
  if (pszText == nullptr || ptOut == nullptr) return -22;
  // YYYY-MM-DDTHH:MM:SS then an optional fraction and zone.
  const char* p = pszText;
  if (strlen(p) < 19 || p[4] != '-' || p[7] != '-' || p[10] != 'T' || p[13] != ':' ||
      p[16] != ':')
    return -22;
  int Y, M, D, h, m, s;
  if (Digits(p, 4, &Y) || Digits(p + 5, 2, &M) || Digits(p + 8, 2, &D) ||
      Digits(p + 11, 2, &h) || Digits(p + 14, 2, &m) || Digits(p + 17, 2, &s))
    return -22;
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || s > 60) return -22;
  p += 19;
  if (*p == '.') {
    ++p;
    while (*p >= '0' && *p <= '9') ++p;
  }
  int64_t iOffset = 0;
  if (*p == 'Z') {
    ++p;
  } else if (*p == '+' || *p == '-') {
    int iSign = *p == '-' ? -1 : 1;
    int zh = 0, zm = 0;
    if (Digits(p + 1, 2, &zh)) return -22;
    p += 3;
    if (*p == ':') ++p;
    if (*p != '\0') {
      if (Digits(p, 2, &zm)) return -22;
      p += 2;
    }
    if (zh > 23 || zm > 59) return -22;
    iOffset = iSign * (zh * 3600 + zm * 60);
  }
  if (*p != '\0') return -22;
  *ptOut = DaysFromCivil(Y, M, D) * 86400 + h * 3600 + m * 60 + s - iOffset;
  return 0;
}

// ---------------------------------------------------------------------------
// CirApiFile

CirApiFile::CirApiFile()
    : pszSha1(nullptr),
      tMTime(0),
      tCTime(0),
      iSize(0),
      bFolder(false),
      bNotRegFile(false),
      bRejected(false) {
  szPath[0] = szFilename[0] = szDirPath[0] = szID[0] = '\0';
}

CirApiFile::~CirApiFile() { free(pszSha1); }

int64_t CirApiFile::getTime() {
  if (bFolder) return tMTime;
  return CirApiFSM::GetRemoteModifyTime(szPath, pszSha1, tMTime);
}

namespace {

// The pieces of a resource description, each into pFile: null when the
// piece is there and usable, else the log line of its fault (a line that
// begins "Rejected" for a piece that is there but cannot be used safely).

// The resource id (szID) and the name (szFilename).
const char* ParseIdAndName(json_object* j, CirApiFile* pFile) {
  const char* s = nullptr;
  size_t n = 0;
  if (!GetStr(j, "resource_id", &s, &n)) return "Type id Error\n";
  if (!IsSafeResourceId(s, n)) return "Rejected resource id\n";
  snprintf(pFile->szID, sizeof(pFile->szID), "%s", s);
  if (!GetStr(j, "name", &s, &n) || n >= sizeof(pFile->szFilename)) {
    // A text that holds a NUL byte or is too long is a name all the same,
    // one that cannot be used.
    json_object* jName = nullptr;
    const bool bText = json_object_object_get_ex(j, "name", &jName) &&
                       json_object_is_type(jName, json_type_string);
    return bText ? "Rejected resource name\n" : "Type name Error\n";
  }
  snprintf(pFile->szFilename, sizeof(pFile->szFilename), "%s", s);
  return nullptr;
}

// The creation and modification times (tCTime, tMTime).
const char* ParseTimes(json_object* j, CirApiFile* pFile) {
  const char* s = nullptr;
  if (!(GetStr(j, "created", &s, nullptr) &&
        ParseServiceTime(s, &pFile->tCTime) == 0)) {
    return "Type client_updated_time Error\n";
  }
  if (!(GetStr(j, "modified", &s, nullptr) &&
        ParseServiceTime(s, &pFile->tMTime) == 0)) {
    return "Type client_updated_time Error\n";
  }
  return nullptr;
}

// The kind (a file, a folder or something else) and, for a file, its
// digest and size.
const char* ParseKind(json_object* j, CirApiFile* pFile) {
  const char* s = nullptr;
  const char* pszType = nullptr;
  free(pFile->pszSha1);
  pFile->pszSha1 = nullptr;
  if (GetStr(j, "type", &pszType, nullptr) && strcmp(pszType, "file") == 0) {
    pFile->bFolder = false;
    pFile->bNotRegFile = false;
    if (!GetStr(j, "md5", &s, nullptr)) return "Type sha1 Error\n";
    pFile->pszSha1 = strdup(s);
    json_object* jSize = nullptr;
    if (!json_object_object_get_ex(j, "size", &jSize) ||
        !json_object_is_type(jSize, json_type_int) ||
        json_object_get_int64(jSize) < 0) {
      return "Type size Error\n";
    }
    pFile->iSize = json_object_get_int64(jSize);
  } else if (pszType != nullptr && strcmp(pszType, "dir") == 0) {
    pFile->bFolder = true;
    pFile->bNotRegFile = false;
    pFile->iSize = 0;
  } else {
    CIR_LOG("Not a Regular file\n");
    pFile->bNotRegFile = true;
    pFile->bFolder = false;
    pFile->iSize = 0;
  }
  return nullptr;
}

// The path ("disk:" and a safe remote path) into szPath and its folder into
// szDirPath; below the root the name must be the path's last component.
const char* ParsePath(json_object* j, CirApiFile* pFile) {
  const char* s = nullptr;
  if (!GetStr(j, "path", &s, nullptr)) return "Type path Error\n";
  if (strncmp(s, "disk:", 5) != 0 || !Is_Safe_Remote_Path(s + 5)) {
    return "Rejected remote path\n";
  }
  snprintf(pFile->szPath, sizeof(pFile->szPath), "%s", s + 5);
  snprintf(pFile->szDirPath, sizeof(pFile->szDirPath), "%s",
           ParentOfPath(pFile->szPath).c_str());
  if (strcmp(pFile->szPath, "/") != 0 &&
      (!IsSafeRemoteName(pFile->szFilename, strlen(pFile->szFilename)) ||
       strcmp(strrchr(pFile->szPath, '/') + 1, pFile->szFilename) != 0)) {
    return "Rejected resource name\n";
  }
  return nullptr;
}

}  // namespace

int CirApiFile::Parse(json_object* j, const char* pszDir) {
  if (j == nullptr || pszDir == nullptr) {
    CIR_LOG("Get Null Parameter\n");
    return -22;
  }
  const char* pszErr = ParseIdAndName(j, this);
  if (pszErr == nullptr) pszErr = ParseTimes(j, this);
  if (pszErr == nullptr) pszErr = ParseKind(j, this);
  if (pszErr == nullptr) pszErr = ParsePath(j, this);
  if (pszErr != nullptr) {
    bRejected = strncmp(pszErr, "Rejected", 8) == 0;
    CIR_LOG("%s", pszErr);
    CIR_LOG("construct fileinfo error\n");
    return -1;
  }
  bRejected = false;
  return 0;
}

// ---------------------------------------------------------------------------
// CirApiFSM: look-ups and listings

CirApiFSM::CirApiFSM(LiveAPI* pAPI, const char* pszTimePath) : pCirradApi(pAPI) {
  str_TimeMapPath = pszTimePath ? pszTimePath : "";
}

int CirApiFSM::GetFileInfo(const char* pszPath, CirApiFile** ppFileinfo) {
  if (ppFileinfo == nullptr) return -22;
  *ppFileinfo = nullptr;
  if (pszPath == nullptr || pCirradApi == nullptr) return -22;
  const std::string url =
      ResourceUrl("/v1/disk/resources?path=", pszPath, "&limit=0&offset=0");
  if (url.empty()) return -22;
  json_object* pRaw = nullptr;
  RestAnswer answer;
  int rc = pCirradApi->GetJson(url, &pRaw, &answer);
  if (rc != 0) {
    CIR_LOG("Parse error %d\n", rc);
    return rc;
  }
  JsonPtr j(pRaw);
  // The one answer that says the path holds nothing: a deletion may rely on
  // it, so no other failure may look like it.
  if (answer.bHaveStatus && answer.iStatus == 404) return -404;
  CirApiFile* p = new CirApiFile();
  rc = p->Parse(j.get(), pszPath);
  if (rc != 0) {
    CIR_LOG("Parse error %d\n", rc);
    delete p;
    return rc;
  }
  *ppFileinfo = p;
  return 0;
}

int CirApiFSM::GetFileInfo(const char* pszPath, FileInfo** ppFileInfo) {
  if (ppFileInfo == nullptr) return -22;
  CirApiFile* p = nullptr;
  int rc = GetFileInfo(pszPath, &p);
  *ppFileInfo = p;
  return rc;
}

std::unique_ptr<CirApiFile> CirApiFSM::GetFileInfo(const char* pszPath) {
  CirApiFile* p = nullptr;
  (void)GetFileInfo(pszPath, &p);
  return std::unique_ptr<CirApiFile>(p);
}

int CirApiFSM::GetFileInfo(const char* pszPath,
                           std::unique_ptr<CirApiFile>& apFileInfo) {
  apFileInfo.reset();
  CirApiFile* p = nullptr;
  int rc = GetFileInfo(pszPath, &p);
  apFileInfo.reset(p);
  return rc;
}

int CirApiFSM::RecentUploads(int iLimit,
                             std::vector<std::unique_ptr<CirApiFile>>* pOut) {
  if (pOut == nullptr || iLimit < 1) return -22;
  pOut->clear();
  if (pCirradApi == nullptr) return -22;
  json_object* pRaw = nullptr;
  int rc = pCirradApi->GetJson(
      Api_Base_Url() +
          "/v1/disk/resources/last-uploaded?limit=" + std::to_string(iLimit),
      &pRaw);
  JsonPtr answer(pRaw);
  if (rc != 0) return rc;
  json_object* pItems = nullptr;
  if (!answer || !json_object_object_get_ex(answer.get(), "items", &pItems) ||
      !json_object_is_type(pItems, json_type_array)) {
    CIR_LOG("No list of recent uploads\n");
    return -1;
  }
  const size_t n = json_object_array_length(pItems);
  for (size_t i = 0; i < n; ++i) {
    auto item = std::make_unique<CirApiFile>();
    // The entry's own path is checked by Parse; the folder is not known.
    if (item->Parse(json_object_array_get_idx(pItems, i), "/") == 0) {
      pOut->push_back(std::move(item));
    }
  }
  return 0;
}

CirApiFileList* CirApiFSM::List(const char* pszPath) {
  CirApiFileList* p = new CirApiFileList(pszPath, pCirradApi);
  if (!p->IsVaild()) {
    delete p;
    return nullptr;
  }
  return p;
}

CirApiFileList::CirApiFileList(const char* pszPath, LiveAPI* pCirApi)
    : pFileInfo(nullptr),
      pCirradApi(pCirApi),
      iIdx(0),
      bIsValid(false),
      pJsonPage(nullptr),
      pJsonList(nullptr),
      offset(0) {
  szDir[0] = szEncodedDir[0] = szUrl[0] = '\0';
  std::string dir = NormalizeDir(pszPath);
  if (pszPath == nullptr || pCirApi == nullptr || dir.size() >= sizeof(szDir) ||
      !EscapePath(dir.c_str(), szEncodedDir, sizeof(szEncodedDir))) {
    CIR_LOG("List error\n");
    return;
  }
  snprintf(szDir, sizeof(szDir), "%s", dir.c_str());
  SetPageUrl();
  if (Next() < 0) {
    CIR_LOG("List error\n");
    return;
  }
  bIsValid = true;
}

CirApiFileList::~CirApiFileList() {
  delete pFileInfo;
  json_object_put(pJsonPage);
}

void CirApiFileList::SetPageUrl() {
  snprintf(szUrl, sizeof(szUrl), "%s/v1/disk/resources?path=%s&limit=%d&offset=%d",
           Api_Base_Url().c_str(), szEncodedDir, kPageSize, offset);
}

int CirApiFileList::GetList() {
  json_object_put(pJsonPage);
  pJsonPage = nullptr;
  pJsonList = nullptr;
  json_object* j = nullptr;
  int rc = pCirradApi->GetJson(szUrl, &j);
  if (rc != 0) {
    CIR_LOG("Get Json from: offset %d of %s\n", offset, szDir);
    return rc;
  }
  json_object* jEmb = nullptr;
  json_object* jItems = nullptr;
  if (!json_object_object_get_ex(j, "_embedded", &jEmb) ||
      !json_object_object_get_ex(jEmb, "items", &jItems) ||
      !json_object_is_type(jItems, json_type_array)) {
    CIR_LOG("Get Json value error %s\n", Json_Log_Text(j).c_str());
    CIR_LOG("Get Json from: offset %d of %s\n", offset, szDir);
    json_object_put(j);
    return -1;
  }
  pJsonPage = j;
  pJsonList = jItems;
  // A full page is the last one when the folder's "total" says exactly so:
  // a folder of one page's worth of items then costs one request, not two.
  // Any other total (none, or one that does not fit) asks for the next page.
  const size_t iItems = json_object_array_length(jItems);
  json_object* jTotal = nullptr;
  const bool bLastByTotal =
      json_object_object_get_ex(jEmb, "total", &jTotal) &&
      json_object_is_type(jTotal, json_type_int) &&
      json_object_get_int64(jTotal) ==
          static_cast<int64_t>(offset) + static_cast<int64_t>(iItems);
  if (iItems == static_cast<size_t>(kPageSize) && !bLastByTotal) {
    offset += kPageSize;
    SetPageUrl();
    CIR_LOG("Has next page\n");
  } else {
    szUrl[0] = '\0';
  }
  iIdx = 0;
  return 0;
}

int CirApiFileList::Next() {
  delete pFileInfo;
  pFileInfo = nullptr;
  for (;;) {
    while (pJsonList != nullptr &&
           static_cast<size_t>(iIdx) < json_object_array_length(pJsonList)) {
      json_object* item = json_object_array_get_idx(pJsonList, iIdx);
      CirApiFile* p = new CirApiFile();
      int rc = p->Parse(item, szDir);
      if (rc == 0 && strcmp(p->szDirPath, szDir) != 0) {
        CIR_LOG("Entry outside the listed folder %s\n", szDir);
        rc = -1;
        p->bRejected = true;
      }
      json_object* jName = nullptr;
      if (rc != 0 && p->bRejected &&
          json_object_object_get_ex(item, "name", &jName) &&
          json_object_is_type(jName, json_type_string)) {
        const char* pszName = json_object_get_string(jName);
        const size_t iNameLen =
            static_cast<size_t>(json_object_get_string_len(jName));
        // Complete, but its name or path cannot be used: pass over it and go
        // on with the rest. The caller treats it as excluded on both sides.
        std::string strPath =
            strcmp(szDir, "/") == 0 ? "/" : std::string(szDir) + "/";
        strPath.append(pszName, iNameLen);
        const char* pszType = nullptr;
        const bool bFolder = !(GetStr(item, "type", &pszType, nullptr) &&
                               strcmp(pszType, "file") == 0);
        CIR_LOG("Skip unusable entry %s\n", EscapeControlBytes(strPath).c_str());
        vSkipped.push_back({strPath, bFolder, true});
        delete p;
        iIdx++;
        continue;
      }
      if (rc != 0) {
        CIR_LOG("FileInfo Parse error %s\n", Json_Log_Text(item, true).c_str());
        delete p;
        return rc;
      }
      iIdx++;
      if (IsFileExcluded(p)) {
        CIR_LOG("Ignore file\n");
        vSkipped.push_back({p->szPath, p->bFolder, false});
        delete p;
        continue;
      }
      pFileInfo = p;
      return 0;
    }
    iIdx = 0;
    if (szUrl[0] == '\0') {
      CIR_LOG("No next page\n");
      return 0;
    }
    int rc = GetList();
    if (rc < 0) {
      CIR_LOG("GetList error %d\n", rc);
      return rc;
    }
  }
}

// ---------------------------------------------------------------------------
// Modification-time map

int64_t CirApiFSM::GetRemoteModifyTime(const char* pszID, const char* pszNewHash,
                                       int64_t tFileTime) {
  if (pszID == nullptr || pszNewHash == nullptr) {
    CIR_LOG("Get Null poniter\n");
    return tFileTime;
  }
  std::string keyed = KeyedRecordPath(pszID);
  if (keyed.empty()) return tFileTime;
  std::string hash, path;
  long long tStored = 0;
  int rc = ReadMapRecord(keyed, &hash, &tStored, &path);
  if (rc == 0 && path != pszID) {
    // Another path with the same key: not this path's record.
    return tFileTime;
  }
  if (rc == -2) {
    // Records of earlier versions mirror the drive's folders.
    std::string old = MapRecordPath(pszID);
    if (old.empty()) return tFileTime;
    rc = ReadMapRecord(old, &hash, &tStored, nullptr);
    if (rc == -2) return tFileTime;
  }
  if (rc != 0) {
    CIR_LOG("fscanf error \n");
    return tFileTime;
  }
  if (hash != pszNewHash) {
    CIR_LOG("Map time error %s %s\n", hash.c_str(), pszNewHash);
    (void)RemoveRemoteModifyTime(pszID);
    return tFileTime;
  }
  CIR_LOG("Time Map %s -> %lld\n", pszID, tStored);
  return static_cast<int64_t>(tStored);
}

int CirApiFSM::SetRemoteModifyTime(const char* pszID, const char* pszNewHash,
                                   long long tLocalTime) {
  if (pszID == nullptr || pszNewHash == nullptr) {
    CIR_LOG("Get Null poniter\n");
    return -22;
  }
  std::string rec = KeyedRecordPath(pszID);
  if (rec.empty() || strchr(pszNewHash, ' ') != nullptr || pszNewHash[0] == '\0' ||
      strlen(pszNewHash) > 128) {
    CIR_LOG("Time map record refused for %s\n", pszID);
    return -22;
  }
  int rc = MkdirParents(ParentOfPath(rec), 0755);
  if (rc != 0) return rc;
  // A reader sees the old record or the new one, never a part. The record
  // is not flushed to disk (two disk syncs per transferred file otherwise):
  // one lost in a power cut leaves the drive's file with the service's own
  // time, and the next cycle compares digests and writes it again; no
  // transfer follows from it (a local edit made meanwhile meets the drive's
  // file as a conflict, which keeps both versions).
  rc = WriteFileAtomic(
      rec, std::string(pszNewHash) + " " + std::to_string(tLocalTime) + "\n" + pszID,
      0644, false);
  if (rc != 0) return rc;
  // The record of the old layout, when there is one, is now out of date.
  (void)RemoveMirroredRecord(pszID);
  return 0;
}

int CirApiFSM::RemoveRemoteModifyTime(const char* pszID) {
  CIR_LOG("Remove RemoteModifyTime %s \n", pszID ? pszID : "(null)");
  if (pszID == nullptr) return -1;
  std::string keyed = KeyedRecordPath(pszID);
  if (keyed.empty()) return -1;
  bool bRemoved = false;
  std::string hash, path;
  long long t = 0;
  // A keyed record of another path (same key) is left alone.
  if (ReadMapRecord(keyed, &hash, &t, &path) != -2 && path == pszID) {
    bRemoved = unlink(keyed.c_str()) == 0;
  }
  if (RemoveMirroredRecord(pszID) == 0) bRemoved = true;
  return bRemoved ? 0 : -1;
}

int CirApiFSM::ClearRemoteModifyTimes() {
  if (str_TimeMapPath.empty()) return 0;
  struct stat st;
  if (lstat(str_TimeMapPath.c_str(), &st) != 0) return errno == ENOENT ? 0 : -1;
  if (!S_ISDIR(st.st_mode)) return -1;
  CIR_LOG("Clear the time map %s\n", str_TimeMapPath.c_str());
  return EmptyFolder(str_TimeMapPath) == 0 ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Download

// Blocks move between a free list and a queue; the worker hashes queued
// blocks in order. All fields below are guarded by mtx.
struct FileTransData::AsyncHash {
  std::mutex mtx;
  std::condition_variable cv;
  std::vector<std::unique_ptr<char[]>> free;
  std::deque<std::pair<std::unique_ptr<char[]>, size_t>> queue;
  bool bStop = false;
  bool bFailed = false;
  std::thread worker;
  std::unique_ptr<char[]> current;  // being filled by the transfer thread
  size_t iFill = 0;                 // only the transfer thread touches these
  size_t iInline = 0;               // bytes hashed as they came (at most a block)
};

FileTransData::FileTransData()
    : pFile(nullptr), pProgress(nullptr), pAsync(nullptr) {
  st_CTX = EVP_MD_CTX_new();
  if (st_CTX == nullptr || EVP_DigestInit_ex(st_CTX, EVP_md5(), nullptr) != 1) {
    CIR_LOG("MD5_Init fail\n");
  }
  pAsync = new AsyncHash();
}

FileTransData::~FileTransData() {
  if (pAsync->worker.joinable()) {
    {
      std::lock_guard<std::mutex> g(pAsync->mtx);
      pAsync->bStop = true;
    }
    pAsync->cv.notify_all();
    pAsync->worker.join();
  }
  delete pAsync;
  EVP_MD_CTX_free(st_CTX);
}

// Hands the filled block to the worker (starting it on first use) and takes
// a free one, waiting while kHashBlocks blocks are in flight.
int FileTransData::FlushBlock() {
  AsyncHash* a = pAsync;
  if (st_CTX == nullptr) return -1;
  if (!a->worker.joinable()) {
    for (int i = 1; i < kHashBlocks; ++i) {
      a->free.emplace_back(new char[kHashBlock]);
    }
    a->worker = std::thread([this, a] {
      std::unique_lock<std::mutex> lk(a->mtx);
      for (;;) {
        a->cv.wait(lk, [a] { return a->bStop || !a->queue.empty(); });
        if (a->queue.empty()) return;
        auto item = std::move(a->queue.front());
        a->queue.pop_front();
        lk.unlock();
        bool ok = EVP_DigestUpdate(st_CTX, item.first.get(), item.second) == 1;
        lk.lock();
        if (!ok) a->bFailed = true;
        a->free.push_back(std::move(item.first));
        a->cv.notify_all();
      }
    });
  }
  std::unique_lock<std::mutex> lk(a->mtx);
  a->queue.emplace_back(std::move(a->current), a->iFill);
  a->iFill = 0;
  a->cv.notify_all();
  a->cv.wait(lk, [a] { return !a->free.empty(); });
  a->current = std::move(a->free.back());
  a->free.pop_back();
  return a->bFailed ? -1 : 0;
}

int FileTransData::Sha1_Update(const char* pszBuf, int leng) {
  if (st_CTX == nullptr || leng < 0) {
    CIR_LOG("Sha1_Update fail\n");
    return -1;
  }
  size_t n = static_cast<size_t>(leng);
  // The first block is hashed as it arrives, so that a small download (most
  // of them) needs no block buffers; blocks and the worker start after it.
  if (pAsync->iInline < kHashBlock && n > 0) {
    const size_t take = std::min(n, kHashBlock - pAsync->iInline);
    if (EVP_DigestUpdate(st_CTX, pszBuf, take) != 1) {
      CIR_LOG("Sha1_Update fail\n");
      return -1;
    }
    pAsync->iInline += take;
    pszBuf += take;
    n -= take;
  }
  if (n > 0 && !pAsync->current) pAsync->current.reset(new char[kHashBlock]);
  while (n > 0) {
    size_t room = kHashBlock - pAsync->iFill;
    size_t take = n < room ? n : room;
    memcpy(pAsync->current.get() + pAsync->iFill, pszBuf, take);
    pAsync->iFill += take;
    pszBuf += take;
    n -= take;
    if (pAsync->iFill == kHashBlock && FlushBlock() != 0) {
      CIR_LOG("Sha1_Update fail\n");
      return -1;
    }
  }
  return 0;
}

int FileTransData::Get_Sha1(char* pszOut, size_t iLeng) {
  AsyncHash* a = pAsync;
  bool ok = st_CTX != nullptr && pszOut != nullptr && iLeng >= 33;
  if (a->worker.joinable()) {
    {
      std::lock_guard<std::mutex> g(a->mtx);
      a->bStop = true;
    }
    a->cv.notify_all();
    a->worker.join();
    if (a->bFailed) ok = false;
  }
  // The last partial block (or a small download's only one) is hashed here.
  if (ok && a->iFill > 0) {
    ok = EVP_DigestUpdate(st_CTX, a->current.get(), a->iFill) == 1;
    a->iFill = 0;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!ok || EVP_DigestFinal_ex(st_CTX, md, &n) != 1 || n != 16) {
    CIR_LOG("MD5_Final fail\n");
    return -1;
  }
  HexOfBytesTo(md, n, pszOut);
  return 0;
}

size_t Download_Callback(void* data, size_t size, size_t nmemb, void* stream) {
  FileTransData* p = static_cast<FileTransData*>(stream);
  size_t r = LiveAPI::Download_write_callback(data, size, nmemb, p->pFile);
  if (r != 0x10000000 && r > 0 && p->pProgress != nullptr) {
    // libcurl calls its progress function only between its read loops, and
    // a throttled write can hold one loop for many seconds: count the bytes
    // here too, so that progress shows and a flowing transfer is never
    // taken for a stalled one.
    p->pProgress->iCurrent += static_cast<int64_t>(r * size);
    p->pProgress->iNoProgressCount = 0;
  }
  if (r != 0x10000000 && r > 0) {
    // Only what reached the file is hashed, so the digest always matches
    // the staged bytes, also across a resumed attempt.
    size_t iBytes = r * size;
    const char* c = static_cast<const char*>(data);
    while (iBytes > 0) {
      int iChunk = iBytes > (1u << 30) ? (1 << 30) : static_cast<int>(iBytes);
      if (p->Sha1_Update(c, iChunk) != 0) return 0x10000000;
      c += iChunk;
      iBytes -= static_cast<size_t>(iChunk);
    }
  }
  return r;
}

int CirApiFSM::CleanTempFile(const char* pszFilePath) {
  if (pszFilePath == nullptr) return -1;
  return unlink(pszFilePath) == 0 ? 0 : -1;
}

int CirApiFSM::SetTempDir(const char* pszDir) {
  if (pszDir == nullptr || pszDir[0] == '\0') return -22;
  std::string dir = NormalizeDir(pszDir);
  if (MkdirParents(dir, 0755) != 0) {
    CIR_LOG("mkdir -p '%s'\n", dir.c_str());
    return -1;
  }
  // The staging folder sits in a volume's shared temporary folder, where
  // every user may make folders: one another user made or owns (the folder
  // or the one above it) could let them read or swap files while they are
  // staged. Only our own folder, under our own or root's, closed to others.
  struct stat st;
  const std::string parent = dir.substr(0, dir.rfind('/'));
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != geteuid()) {
    CIR_LOG("Staging folder %s is not ours\n", dir.c_str());
    return -EACCES;
  }
  if ((st.st_mode & 077) != 0 && chmod(dir.c_str(), 0700) != 0) {
    CIR_LOG("chmod 0700 '%s': %s\n", dir.c_str(), strerror(errno));
    return -1;
  }
  if (!parent.empty() && (lstat(parent.c_str(), &st) != 0 ||
                          (st.st_uid != geteuid() && st.st_uid != 0))) {
    CIR_LOG("Staging folder %s lies in another user's folder\n", dir.c_str());
    return -EACCES;
  }
  if (EmptyFolder(dir) != 0) {
    CIR_LOG("rm -rf '%s/*'\n", dir.c_str());
    return -1;
  }
  if (access(dir.c_str(), R_OK | W_OK | X_OK) != 0) {
    CIR_LOG("access error %s\n", strerror(errno));
    return -1;
  }
  strTempPath = dir;
  return 0;
}

int CirApiFSM::Get(const char* pszFileID, ProgressStatus* pPercent,
                   char** ppszPath) {
  return Get(pszFileID, pPercent, ppszPath, nullptr);
}

namespace {

// Gives the staging file its full size before the transfer, so that a full
// disk fails at once. 0 or the negated errno.
int ReserveSpace(FILE* pf, int64_t iSize) {
  if (iSize <= 0) return 0;
  int fd = fileno(pf);
  int rc = posix_fallocate(fd, 0, static_cast<off_t>(iSize));
  if (rc == 0) return 0;
  if (rc != EOPNOTSUPP && rc != EINVAL) return -rc;
  static const char kZero[4096] = {0};
  int64_t iDone = 0;
  while (iDone < iSize) {
    size_t n = iSize - iDone < 4096 ? static_cast<size_t>(iSize - iDone) : 4096;
    errno = 0;
    if (fwrite(kZero, 1, n, pf) != n) return errno ? -errno : -1;
    iDone += static_cast<int64_t>(n);
  }
  if (fflush(pf) != 0) return errno ? -errno : -1;
  return 0;
}

}  // namespace

namespace {

// The staging file of one download and its stream: closed, and removed
// unless kept, when the download ends. Used by one thread.
class StagingFile {
 public:
  explicit StagingFile(std::string path) : strPath(std::move(path)) {}
  ~StagingFile() {
    (void)Close();
    if (!bKept) unlink(strPath.c_str());
  }
  StagingFile(const StagingFile&) = delete;
  StagingFile& operator=(const StagingFile&) = delete;

  // Creates (or truncates) the file, never through a link, with a stream
  // buffer for iSize bytes. 0 or the negated errno.
  [[nodiscard]] int Open(int64_t iSize) {
    int fd = open(strPath.c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    pf = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (pf == nullptr) {
      int e = errno ? errno : 1;
      if (fd >= 0) close(fd);
      return -e;
    }
    SizeStreamBuffer(pf, iSize, &apBuf);
    return 0;
  }
  FILE* get() const { return pf; }
  const std::string& path() const { return strPath; }
  // Closes the stream. 0, or the negated errno of a failed close (whatever
  // was still buffered did not reach the file).
  [[nodiscard]] int Close() {
    if (pf == nullptr) return 0;
    int rc = fclose(pf) == 0 ? 0 : (errno ? -errno : -1);
    pf = nullptr;
    return rc;
  }
  // The file stays when the download ends.
  void Keep() { bKept = true; }

 private:
  std::string strPath;
  FILE* pf = nullptr;
  std::unique_ptr<char[]> apBuf;  // the stream's buffer; outlives the stream
  bool bKept = false;
};

}  // namespace

namespace {

// The description of the file to download: pGiven, or the drive's answer
// for pszFileID, then owned by *pLookedUp. Its resource id names the staging
// file, so it must be one plain component. 0, the look-up's error, or -22.
int DescriptionToDownload(CirApiFSM* pFsm, const char* pszFileID, CirApiFile* pGiven,
                          CirApiFile** ppInfo,
                          std::unique_ptr<CirApiFile>* pLookedUp) {
  if (pGiven == nullptr) {
    int rc = pFsm->GetFileInfo(pszFileID, *pLookedUp);
    if (rc != 0) {
      CIR_LOG("GetFileInfo error\n");
      return rc;
    }
    pGiven = pLookedUp->get();
  }
  if (!IsSafeResourceId(pGiven->szID, strlen(pGiven->szID))) {
    CIR_LOG("Rejected resource id\n");
    return -22;
  }
  *ppInfo = pGiven;
  return 0;
}

// Creates the staging file with room for iSize bytes and its stream at the
// start. 0 or the negated errno (-28: no room).
int PrepareStaging(StagingFile* pStaging, int64_t iSize) {
  int rc = pStaging->Open(iSize);
  if (rc != 0) {
    CIR_LOG("Open file %s error: %s\n", pStaging->path().c_str(), strerror(-rc));
    // Nothing was created when the open failed; a file of another
    // download at this name is not ours to remove.
    pStaging->Keep();
    return rc;
  }
  rc = ReserveSpace(pStaging->get(), iSize);
  if (rc != 0) {
    CIR_LOG("Locat File error\n");
    return rc;
  }
  rewind(pStaging->get());
  return 0;
}

// Asks for the file's download link and transfers the content into the
// staging stream, resuming a transfer broken after 200/206 (six attempts in
// all), then closes the stream. 0 when the whole content arrived with 200 or
// 206; the link request's error; -1 no link, a failed transfer or status;
// the negated errno of the stream.
int TransferToStaging(CirApiFSM* pFsm, CirApiFile* pFileInfo, StagingFile* pStaging,
                      FileTransData* pData) {
  const std::string linkUrl =
      ResourceUrl("/v1/disk/resources/download?path=", pFileInfo->getFullPath());
  if (linkUrl.empty()) return -22;
  FILE* pf = pStaging->get();
  long iStatus = 0;
  int iAttempts = kDownloadAttempts;
  int rc = 0;
  for (;;) {
    CIR_LOG("Download %s\n", pFileInfo->getFullPath());
    json_object* pRaw = nullptr;
    int jrc = pFsm->pCirradApi ? pFsm->pCirradApi->GetJson(linkUrl, &pRaw) : -126;
    if (jrc != 0) {
      CIR_LOG("GetJsonFromUrl failed(%d)\n", jrc);
      return jrc;
    }
    JsonPtr link(pRaw);
    const char* pszHref = nullptr;
    if (!GetStr(link.get(), "href", &pszHref, nullptr)) {
      CIR_LOG("json parse error\n");
      return -1;
    }
    int drc = pFsm->DownloadViaHttp(pData, &iStatus, pszHref);
    if (ferror(pf)) {
      int e = errno;
      CIR_LOG("Download fp Error %s\n", strerror(e));
      rc = e ? -e : -1;
      break;
    }
    if (drc != 0 && (iStatus == 200 || iStatus == 206)) {
      --iAttempts;
      if (iAttempts > 0) continue;
      rc = drc;
      break;
    }
    rc = drc;
    break;
  }
  const int crc = pStaging->Close();
  if (rc == 0) rc = crc;
  if (rc != 0 || (iStatus != 200 && iStatus != 206)) {
    CIR_LOG("Download Error.\n");
    CIR_LOG("Http Response Code %ld.\n", iStatus);
    CIR_LOG("Error Code %d.\n", rc);
    return rc != 0 ? rc : -1;
  }
  CIR_LOG("Download finish\n");
  return 0;
}

// The whole digest of what arrived matches the drive's; hex digits compare
// without regard to case. 0 or -1.
int CheckDownloadDigest(FileTransData* pData, CirApiFile* pFileInfo) {
  char szSum[33];
  if (pData->Get_Sha1(szSum, sizeof(szSum)) != 0) return -1;
  CIR_LOG("Get Sha1 %s\n", szSum);
  const char* pszRemote = pFileInfo->getSha1();
  if (!IsHexDigest(pszRemote) || strncasecmp(pszRemote, szSum, 32) != 0) {
    CIR_LOG("Sha1 %s %s not match\n", pszRemote ? pszRemote : "(none)", szSum);
    return -1;
  }
  return 0;
}

// Gives the staged file the drive's creation time as its access time and
// the mapped time as its modification time. 0 or -1.
int StampStagedTimes(const std::string& strPath, CirApiFile* pFileInfo) {
  struct timeval tv[2];
  tv[0].tv_sec = static_cast<time_t>(pFileInfo->tCTime);
  tv[0].tv_usec = 0;
  tv[1].tv_sec = static_cast<time_t>(pFileInfo->getTime());
  tv[1].tv_usec = 0;
  CIR_LOG("Set utime %s %lld %lld.%lld\n", strPath.c_str(),
          static_cast<long long>(tv[0].tv_sec), static_cast<long long>(tv[1].tv_sec),
          0LL);
  int urc = utimes(strPath.c_str(), tv);
  int ue = errno;
  struct stat st;
  if (stat(strPath.c_str(), &st) == 0) {
    CIR_LOG("Get %lld.%lld\n", static_cast<long long>(st.st_mtim.tv_sec),
            static_cast<long long>(st.st_mtim.tv_nsec));
  }
  if (urc != 0) {
    CIR_LOG("Set utime error. %s\n", strerror(ue));
    CIR_LOG("Path %s\n", strPath.c_str());
    return -1;
  }
  return 0;
}

}  // namespace

int CirApiFSM::Get(const char* pszFileID, ProgressStatus* pPercent, char** ppszPath,
                   CirApiFile* pFileInfo) {
  FileTransData data;
  if (ppszPath) *ppszPath = nullptr;
  if (pszFileID == nullptr || ppszPath == nullptr) return -22;
  if (strTempPath.empty()) {
    CIR_LOG("No staging folder\n");
    return -22;
  }
  std::unique_ptr<CirApiFile> apInfo;
  int rc = DescriptionToDownload(this, pszFileID, pFileInfo, &pFileInfo, &apInfo);
  if (rc != 0) return rc;
  StagingFile staging(strTempPath + "/" + pFileInfo->szID);
  rc = PrepareStaging(&staging, pFileInfo->getSize());
  if (rc != 0) return rc;
  // Without a caller's record a local one still lets a stalled transfer
  // be aborted instead of hanging forever.
  ProgressStatus localProgress;
  if (pPercent == nullptr) pPercent = &localProgress;
  data.pFile = staging.get();
  data.pProgress = pPercent;
  if (pPercent) pPercent->Reset();
  CIR_LOG("Download Start\n");
  rc = TransferToStaging(this, pFileInfo, &staging, &data);
  if (rc != 0) return rc;
  if (CheckDownloadDigest(&data, pFileInfo) != 0) return -1;
  if (StampStagedTimes(staging.path(), pFileInfo) != 0) {
    // The verified content stays staged; the next download of the same
    // resource (same name) or the next start replaces it.
    staging.Keep();
    return -1;
  }
  *ppszPath = strdup(staging.path().c_str());
  if (*ppszPath == nullptr) return -12;
  staging.Keep();
  return 0;
}

int CirApiFSM::DownloadViaHttp(FileTransData* pFileData, long* piHttpResCode,
                               const char* pszURL) {
  if (piHttpResCode) *piHttpResCode = 0;
  CurlHandle h;
  if (pFileData == nullptr || pFileData->pFile == nullptr || pszURL == nullptr ||
      piHttpResCode == nullptr || !h) {
    CIR_LOG("GetNull\n");
    return -22;
  }
  if (fflush(pFileData->pFile) != 0) return -1;
  off_t iPos = ftello(pFileData->pFile);
  if (iPos < 0) iPos = 0;
  CIR_LOG("Download starts\n");
  CIR_LOG("Set Resume From %lldbyte\n", static_cast<long long>(iPos));
  if (pFileData->pProgress) {
    pFileData->pProgress->iResumeFrom = static_cast<int64_t>(iPos);
    pFileData->pProgress->iNoProgressCount = 0;
    // The counts are of this request; what came before is iResumeFrom.
    pFileData->pProgress->iCurrent = 0;
    pFileData->pProgress->iTotal = 0;
  }
  curl_easy_setopt(h.get(), CURLOPT_RESUME_FROM_LARGE,
                   static_cast<curl_off_t>(iPos));
  curl_easy_setopt(h.get(), CURLOPT_URL, pszURL);
  curl_easy_setopt(h.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h.get(), CURLOPT_BUFFERSIZE, kTransferBuffer);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, Download_Callback);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, pFileData);
  curl_easy_setopt(h.get(), CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h.get(), CURLOPT_XFERINFOFUNCTION,
                   Xfer_Info_To<DownloadProgressCallback>);
  curl_easy_setopt(h.get(), CURLOPT_XFERINFODATA, pFileData->pProgress);
  if (pFileData->pProgress == nullptr) {
    curl_easy_setopt(h.get(), CURLOPT_NOPROGRESS, 1L);
  }
  CURLcode res = h.Perform();
  long iCode = 0;
  if (curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &iCode) != CURLE_OK) {
    CIR_LOG("Get RESPONSE CODE Error\n");
    return -1;
  }
  CIR_LOG("Get RESPONSE CODE %ld\n", iCode);
  *piHttpResCode = iCode;
  if (res == CURLE_OK) {
    curl_off_t iSpeed = 0;
    curl_easy_getinfo(h.get(), CURLINFO_SPEED_DOWNLOAD_T, &iSpeed);
    CIR_LOG("Download speed %.3lf bytes/second\n", static_cast<double>(iSpeed));
    return 0;
  }
  CIR_LOG("curl_easy_perform failed: %s\n", curl_easy_strerror(res));
  fflush(pFileData->pFile);
  CIR_LOG("Download Fail at %lld\n",
          static_cast<long long>(ftello(pFileData->pFile)));
  return -1;
}

// ---------------------------------------------------------------------------
// Upload, folder creation, deletion

namespace {

// The source of one upload: the stream, its state before the first read,
// the running digest of the bytes handed to the transfer.
struct UploadSource {
  FILE* pf = nullptr;
  struct stat before {};
  EVP_MD_CTX* pCtx = nullptr;
  bool bMoved = false;
};

bool SameFileState(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Reads through the upload limiter, then checks the source: a write to the
// file moves its times before its data, so bytes read while the times still
// match the first state belong to that state. A moved source aborts the
// transfer before these bytes are handed over, so the drive never receives
// a version made of two edits.
size_t UploadSourceRead(char* data, size_t size, size_t nmemb, void* stream) {
  UploadSource* src = static_cast<UploadSource*>(stream);
  size_t n = LiveAPI::Upload_read_callback(data, size, nmemb, src->pf);
  if (n == CURL_READFUNC_ABORT) return n;
  struct stat now;
  if (fstat(fileno(src->pf), &now) != 0 || !SameFileState(src->before, now)) {
    src->bMoved = true;
    return CURL_READFUNC_ABORT;
  }
  if (n > 0 && EVP_DigestUpdate(src->pCtx, data, n * size) != 1) {
    return CURL_READFUNC_ABORT;
  }
  return n;
}

// Sends the body again from its start, when libcurl must (a kept connection
// that the server closed as the request went out): the digest starts again
// with it. Any other position cannot be had.
int UploadSourceRewind(void* stream, curl_off_t offset, int origin) {
  UploadSource* src = static_cast<UploadSource*>(stream);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (fseeko(src->pf, 0, SEEK_SET) != 0 ||
      EVP_DigestInit_ex(src->pCtx, EVP_md5(), nullptr) != 1) {
    return CURL_SEEKFUNC_FAIL;
  }
  return CURL_SEEKFUNC_OK;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

int CirApiFSM::Put(const char* pszSource, const char* pszDestPath,
                   ProgressStatus* pPercent, UploadSnapshot* pSent, bool bReplace) {
  if (pszSource == nullptr || pszDestPath == nullptr) return -22;
  FILE* pf = fopen(pszSource, "rbe");
  if (pf == nullptr) {
    int e = errno ? errno : 1;
    CIR_LOG("Open %s error: %s\n", pszSource, strerror(e));
    return -e;
  }
  struct stat st;
  std::unique_ptr<char[]> apBuf;
  SizeStreamBuffer(pf, fstat(fileno(pf), &st) == 0 ? st.st_size : INT64_MAX, &apBuf);
  if (pPercent) pPercent->Reset();
  json_object* pAnswer = nullptr;
  int rc = UploadFile(pf, pszDestPath, &pAnswer, pPercent, pSent, bReplace);
  fclose(pf);
  json_object_put(pAnswer);
  return rc;
}

namespace {

// Asks the service where pszPath may be uploaded; 0 with the link in
// *pHref. The token's code or the service's pause when nothing was asked;
// -28 for a full drive, -17 for an existing file when bReplace is false,
// else -1.
int AskUploadLink(LiveAPI* pApi, const char* pszPath, bool bReplace,
                  std::string* pHref) {
  const std::string url =
      ResourceUrl("/v1/disk/resources/upload?path=", pszPath,
                  bReplace ? "&overwrite=true" : "&overwrite=false");
  if (url.empty()) return -22;
  json_object* pRaw = nullptr;
  RestAnswer linkAnswer;
  int rc = pApi ? pApi->GetJson(url, &pRaw, &linkAnswer) : -126;
  JsonPtr link(pRaw);
  // No token, or held back by the service's pause: nothing was asked.
  if (rc != 0 && !linkAnswer.bSent) return rc;
  const long iLinkStatus = linkAnswer.iStatus;
  const char* pszHref = nullptr;
  if (!link || !GetStr(link.get(), "href", &pszHref, nullptr)) {
    CIR_LOG("No upload link (status %ld)\n", iLinkStatus);
    // A refused link because the drive is full is the same full drive as a
    // 507 from the upload target.
    if (iLinkStatus == 507) return -28;
    return !bReplace && iLinkStatus == 409 ? -17 : -1;
  }
  CIR_LOG("Upload link obtained for %s\n", pszPath);
  pHref->assign(pszHref);
  return 0;
}

// Sends the file pf (as fstat found it in st) to the link, hashing what is
// read into pCtx and writing the target's answer into pAns; 0 with the
// target's status in *piCode, -11 when the file changed while it was read,
// -1 when the transfer failed.
int SendToUploadLink(const std::string& href, FILE* pf, const struct stat& st,
                     ProgressStatus* pPercent, EVP_MD_CTX* pCtx, FILE* pAns,
                     const char* pszPath, long* piCode) {
  CurlHandle h;
  if (!h) return -1;
  ProgressStatus localProgress;  // stall abort also without a caller's record
  if (pPercent == nullptr) pPercent = &localProgress;
  {
    curl_easy_setopt(h.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h.get(), CURLOPT_XFERINFOFUNCTION,
                     Xfer_Info_To<DownloadProgressCallback>);
    curl_easy_setopt(h.get(), CURLOPT_XFERINFODATA, pPercent);
  }
  curl_easy_setopt(h.get(), CURLOPT_URL, href.c_str());
  curl_easy_setopt(h.get(), CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h.get(), CURLOPT_INFILESIZE_LARGE,
                   static_cast<curl_off_t>(st.st_size));
  curl_easy_setopt(h.get(), CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
  UploadSource src;
  src.pf = pf;
  src.before = st;
  src.pCtx = pCtx;
  curl_easy_setopt(h.get(), CURLOPT_READFUNCTION, UploadSourceRead);
  curl_easy_setopt(h.get(), CURLOPT_READDATA, &src);
  curl_easy_setopt(h.get(), CURLOPT_SEEKFUNCTION, UploadSourceRewind);
  curl_easy_setopt(h.get(), CURLOPT_SEEKDATA, &src);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, pAns);
  const int prc = Perform_For_Status(h, piCode);
  if (src.bMoved) {
    CIR_LOG("Upload of %s aborted: the file changed while it was read\n", pszPath);
    return -11;
  }
  return prc != 0 ? -1 : 0;
}

// What was sent, for the caller's check against the drive: the MD5 of what
// was read and the size and time fstat found.
int RecordSent(EVP_MD_CTX* pCtx, const struct stat& st, UploadSnapshot* pSent) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(pCtx, md, &len) != 1 || len != 16) return -1;
  HexOfBytesTo(md, len, pSent->szMd5);
  pSent->iSize = static_cast<int64_t>(st.st_size);
  pSent->tMtime = static_cast<int64_t>(st.st_mtime);
  return 0;
}

}  // namespace

int CirApiFSM::UploadFile(FILE* pf, const char* pszPath,
                          json_object** ppJsonResponse, ProgressStatus* pPercent,
                          UploadSnapshot* pSent, bool bReplace) {
  if (ppJsonResponse == nullptr || pf == nullptr || pszPath == nullptr) return -22;
  *ppJsonResponse = nullptr;
  char szAnswer[4096];
  memset(szAnswer, 0, sizeof(szAnswer));
  FILE* pAns = fmemopen(szAnswer, sizeof(szAnswer) - 1, "w");
  if (pAns == nullptr) {
    int e = errno ? errno : 12;
    CIR_LOG("fmemopen error %s\n", strerror(e));
    return -e;
  }
  struct AnsCloser {
    FILE*& f;
    ~AnsCloser() {
      if (f) fclose(f);
    }
  } closer{pAns};
  struct stat st;
  if (fstat(fileno(pf), &st) != 0) {
    int e = errno;
    CIR_LOG("fstat error %s\n", strerror(e));
    return -e;
  }
  std::string href;
  int rc = AskUploadLink(pCirradApi, pszPath, bReplace, &href);
  if (rc != 0) return rc;

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return -1;
  long iCode = 0;
  rc = SendToUploadLink(href, pf, st, pPercent, ctx.get(), pAns, pszPath, &iCode);
  if (rc != 0) return rc;
  fputc('\0', pAns);
  fclose(pAns);
  pAns = nullptr;
  *ppJsonResponse = json_tokener_parse(szAnswer);
  if (iCode == 200 || iCode == 201 || iCode == 204) {
    CIR_LOG("Upload success \n");
    if (pSent != nullptr && RecordSent(ctx.get(), st, pSent) != 0) return -1;
    return 0;
  }
  CIR_LOG("return %ld\n", iCode);
  CIR_LOG("Upload fail \n");
  return iCode == 507 ? -28 : -static_cast<int>(iCode);
}

// Folder creation, deletion and moves: an authorised request, without a
// time-out unless iTimeoutSec > 0. 0 with the status in *piStatus; the
// token's code or the service's pause (nothing sent); -1 for any other
// failure (no handle, a failed transfer, no status), the request logged as
// pszWhat with its URL.
static int ChangeRequest(LiveAPI* pApi, const char* pszWhat, const std::string& url,
                         const RestOptions& fnOptions, long* piStatus,
                         long iTimeoutSec = 0) {
  *piStatus = 0;
  if (pApi == nullptr) return -126;
  RestAnswer ans;
  int rc = pApi->Request(url, iTimeoutSec, fnOptions, &ans);
  if (!ans.bSent) return rc == -22 ? -1 : rc;
  if (rc != 0) {
    CIR_LOG("%s URL= %s\n", pszWhat, url.c_str());
    return -1;
  }
  if (!ans.bHaveStatus) return -1;
  *piStatus = ans.iStatus;
  return 0;
}

int CirApiFSM::Mkdir(const char* pszDestPath) {
  if (pszDestPath == nullptr) return -22;
  const std::string url =
      ResourceUrl("/v1/disk/resources/?path=disk%3A", pszDestPath);
  if (url.empty()) return -22;
  std::string answer;
  long iCode = 0;
  int rc = ChangeRequest(
      pCirradApi, "Mkdir", url,
      [&answer](CURL* h) {
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(
            h, CURLOPT_READFUNCTION,
            +[](char*, size_t, size_t, void*) -> size_t { return 0; });
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendToString);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
      },
      &iCode);
  if (rc != 0) return rc;
  if (iCode == 201 || iCode == 409) return 0;
  CIR_LOG("return %ld\n", iCode);
  CIR_LOG("Mkdir fail \n");
  return -static_cast<int>(iCode);
}

int CirApiFSM::Remove(const char* pszPath) {
  CIR_LOG("Remove Cirrad %s\n", pszPath ? pszPath : "(null)");
  if (pszPath == nullptr) return -22;
  const std::string url = ResourceUrl("/v1/disk/resources?path=", pszPath);
  if (url.empty()) return -22;
  std::string body;
  std::string head;
  long iCode = 0;
  int rc = ChangeRequest(
      pCirradApi, "Delete", url,
      [&body, &head](CURL* h) {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendToString);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, AppendToString);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &head);
      },
      &iCode);
  // The answer goes to the log without anything that links or authorises.
  std::string safeHead;
  size_t pos = 0;
  while (pos < head.size()) {
    size_t eol = head.find('\n', pos);
    std::string line = head.substr(
        pos, eol == std::string::npos ? std::string::npos : eol + 1 - pos);
    pos = eol == std::string::npos ? head.size() : eol + 1;
    if (strncasecmp(line.c_str(), "location:", 9) == 0 ||
        strncasecmp(line.c_str(), "content-location:", 17) == 0 ||
        strncasecmp(line.c_str(), "set-cookie:", 11) == 0) {
      continue;
    }
    safeHead += line;
  }
  if (!safeHead.empty()) CIR_LOG("%s", safeHead.c_str());
  if (!body.empty()) {
    JsonPtr jb(json_tokener_parse(body.c_str()));
    if (jb) {
      CIR_LOG("%s\n", Json_Log_Text(jb.get()).c_str());
    } else {
      CIR_LOG("<%zu bytes of answer>\n", body.size());
    }
  }
  if (rc != 0) return rc;
  if (iCode == 204 || iCode == 404) {
    CIR_LOG("Delete success \n");
    // The record goes only with the file: after a failed deletion the file
    // keeps its recorded time, so the next cycle deletes it again instead of
    // taking it for a file changed on the drive.
    (void)RemoveRemoteModifyTime(pszPath);
    return 0;
  }
  CIR_LOG("return %ld\n", iCode);
  CIR_LOG("Delete fail \n");
  return -static_cast<int>(iCode);
}

// ---------------------------------------------------------------------------
// Moves and background operations

namespace {

constexpr int64_t kOperationFirstWaitMs = 500;
constexpr int64_t kOperationMaxWaitMs = 5000;
constexpr size_t kMaxOperationIdLen = 128;

// The operation id of a link ".../v1/disk/operations/ID[?...]": letters,
// digits, "-" and "_"; empty when the link holds no such id.
std::string OperationId(const char* pszHref) {
  static const char kMark[] = "/v1/disk/operations/";
  const char* p = strstr(pszHref, kMark);
  if (p == nullptr) return std::string();
  p += sizeof(kMark) - 1;
  std::string id;
  for (; *p != '\0' && *p != '?' && *p != '#'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (!isalnum(c) && c != '-' && c != '_') return std::string();
    id += *p;
  }
  return id.size() <= kMaxOperationIdLen ? id : std::string();
}

int64_t MonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The time-map record of pszFrom, when it has one, becomes pszTo's (the
// same content, so the same local time belongs to it).
void CarryMapRecord(const char* pszFrom, const char* pszTo) {
  std::string hash, path;
  long long t = 0;
  const std::string keyed = KeyedRecordPath(pszFrom);
  if (keyed.empty()) return;
  int rc = ReadMapRecord(keyed, &hash, &t, &path);
  if (rc == 0 && path != pszFrom) return;
  if (rc == -2) {
    const std::string old = MapRecordPath(pszFrom);
    if (old.empty() || ReadMapRecord(old, &hash, &t, nullptr) != 0) return;
  } else if (rc != 0) {
    return;
  }
  if (CirApiFSM::SetRemoteModifyTime(pszTo, hash.c_str(), t) == 0) {
    (void)CirApiFSM::RemoveRemoteModifyTime(pszFrom);
  }
}

}  // namespace

int CirApiFSM::WaitForOperation(const char* pszHref) {
  const std::string id = pszHref ? OperationId(pszHref) : std::string();
  if (id.empty()) {
    CIR_LOG("No usable operation link\n");
    return -1;
  }
  if (pCirradApi == nullptr) return -126;
  const std::string url = Api_Base_Url() + "/v1/disk/operations/" + id;
  const int64_t tEnd =
      MonotonicMs() + static_cast<int64_t>(iOperationWaitSec) * 1000;
  int64_t iWaitMs = kOperationFirstWaitMs;
  for (;;) {
    const int64_t iLeft = tEnd - MonotonicMs();
    if (iLeft <= 0) {
      CIR_LOG("Operation %s still running after %d s\n", id.c_str(),
              iOperationWaitSec);
      return -202;
    }
    iWaitMs = std::max(iWaitMs, Service_Pause_Left_Ms());
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(iWaitMs, iLeft)));
    iWaitMs = std::min(iWaitMs * 2, kOperationMaxWaitMs);
    json_object* pRaw = nullptr;
    RestAnswer ans;
    const int rc = pCirradApi->GetJson(url, &pRaw, &ans);
    JsonPtr j(pRaw);
    // No token: nothing can be asked. A failed poll is asked again.
    if (rc != 0 && !ans.bSent && rc != kServicePaused) return rc;
    if (rc != 0 || !ans.bHaveStatus) continue;
    if (ans.iStatus == 404) {
      CIR_LOG("Operation %s unknown to the service\n", id.c_str());
      return -1;
    }
    // A refusal (the token, say) does not mend by asking again; a failing
    // or busy service may.
    if (ans.iStatus >= 400 && ans.iStatus < 500 && ans.iStatus != 429) {
      CIR_LOG("Operation %s: answer %ld\n", id.c_str(), ans.iStatus);
      return -static_cast<int>(ans.iStatus);
    }
    const char* pszStatus = nullptr;
    if (ans.iStatus != 200 || !GetStr(j.get(), "status", &pszStatus, nullptr)) {
      CIR_LOG("Operation %s: answer %ld\n", id.c_str(), ans.iStatus);
      continue;
    }
    if (strcmp(pszStatus, "success") == 0) return 0;
    if (strcmp(pszStatus, "failed") == 0) {
      CIR_LOG("Operation %s failed\n", id.c_str());
      return -1;
    }
  }
}

int CirApiFSM::Move(const char* pszFrom, const char* pszTo,
                    std::unique_ptr<CirApiFile>* pMoved) {
  if (pMoved != nullptr) pMoved->reset();
  if (!Is_Safe_Remote_Path(pszFrom) || !Is_Safe_Remote_Path(pszTo) ||
      strcmp(pszFrom, "/") == 0 || strcmp(pszTo, "/") == 0) {
    CIR_LOG("Move refused: unusable path\n");
    return -22;
  }
  const size_t n = strlen(pszFrom);
  if (strncmp(pszTo, pszFrom, n) == 0 && (pszTo[n] == '\0' || pszTo[n] == '/')) {
    CIR_LOG("Move of %s into itself refused\n", pszFrom);
    return -22;
  }
  char szTo[kPathLen * 3];
  if (!EscapePath(pszTo, szTo, sizeof(szTo))) return -22;
  const std::string tail = std::string("&path=disk%3A") + szTo + "&overwrite=false";
  const std::string url =
      ResourceUrl("/v1/disk/resources/move?from=disk%3A", pszFrom, tail.c_str());
  if (url.empty()) return -22;
  CIR_LOG("Move Cirrad %s -> %s\n", pszFrom, pszTo);
  std::string body;
  long iCode = 0;
  int rc = ChangeRequest(
      pCirradApi, "Move", url,
      [&body](CURL* h) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, 0L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendToString);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
      },
      &iCode, Request_Timeout_Sec());
  if (rc != 0) return rc;
  if (iCode == 202) {
    JsonPtr j(json_tokener_parse(body.c_str()));
    const char* pszHref = nullptr;
    if (!j || !GetStr(j.get(), "href", &pszHref, nullptr)) {
      CIR_LOG("Move answered 202 without an operation link\n");
      return -1;
    }
    CIR_LOG("Move of %s runs in the background\n", pszFrom);
    rc = WaitForOperation(pszHref);
    if (rc != 0) return rc;
  } else if (iCode == 409) {
    CIR_LOG("Move of %s refused: %s exists or its folder is missing\n", pszFrom,
            pszTo);
    return -17;
  } else if (iCode == 404) {
    CIR_LOG("Move of %s: nothing is there\n", pszFrom);
    return -2;
  } else if (iCode != 201) {
    CIR_LOG("return %ld\n", iCode);
    CIR_LOG("Move fail \n");
    return -static_cast<int>(iCode);
  }
  CIR_LOG("Move success \n");
  CarryMapRecord(pszFrom, pszTo);
  if (pMoved != nullptr) {
    const int lrc = GetFileInfo(pszTo, *pMoved);
    if (lrc != 0) CIR_LOG("Moved item %s not looked up: %d\n", pszTo, lrc);
  }
  return 0;
}
