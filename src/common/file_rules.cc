// Fixed exclusion rules, numbered "moved aside" names, the MD5 text of a
// local file and the write test of a folder for a NAS user.
#include "file_rules.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <openssl/evp.h>
#include <regex.h>
#include <stdio.h>
#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cirrad_log.h"
#include "file_io.h"
#include "fsmanagement.h"
#include "hex_text.h"
#include "nas_platform.h"
#include "progress_status.h"
#include "raii.h"

namespace {

// Helpers without state of their own that judge names and paths by their text, and in some cases
// go to the disk. RenameFile and GetNextFileName share NextName, which splits a name with one
// regular expression and counts its number up; RenameFile feeds each result back in until a name
// is free, while GetNextFileName computes one name and cuts it to the buffer. Get_File_Sha1
// streams a file through an MD5 context and fills the caller's buffer only once the digest is
// complete. Check_Access_Right leaves its test to an external program and reads the exit status.
constexpr size_t kPathBuf = 4096;
constexpr size_t kMaxName = 254;  // longest name RenameFile hands out

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Numbered names; subexpressions: 2/8/12/15 name, 6/10 extension, 4/14
// number. The extension never contains a dot or a backslash.
const char kNextNamePattern[] =
    "((.*)(\\(([0-9]+)\\))(\\.([^\\..]*)))|((.*)(\\.([^\\..]*)))|"
    "((.*)(\\(([0-9]+)\\)))|(.*)";

// A group that took no part in the match has rm_so -1 and gives an empty string, just like a group
// that matched no characters. Callers ask Matched where the difference counts.
std::string Sub(const char* text, const regmatch_t& m) {
  if (m.rm_so < 0 || m.rm_eo < m.rm_so) return std::string();
  return std::string(text + m.rm_so, static_cast<size_t>(m.rm_eo - m.rm_so));
}

bool Matched(const regmatch_t& m) { return m.rm_so >= 0; }

// The whole numbered name (not cut to a buffer). 0 or -1.
int NextName(const char* oldName, std::string* out) {
  regex_t re;
  if (regcomp(&re, kNextNamePattern, REG_EXTENDED) != 0) {
    CIR_LOG("Regcomp error\n");
    return -1;
  }
  // The pattern has 15 groups, so entries 0 (the whole match) to 15 are used.
  regmatch_t m[20];
  int rc = regexec(&re, oldName, 20, m, 0);
  regfree(&re);
  if (rc != 0) {
    CIR_LOG("Regexec error!\n");
    return -1;
  }
  std::string name, ext, number;
  // A trailing dot counts as an extension of length zero: "a." must become "a(1).", so its
  // presence is kept apart from its text.
  bool hasExt = false;
  // Each part has one group per alternative that contains it, and the groups of alternatives not
  // taken stay unset. "a.tar(2).gz" gives name "a.tar", extension "gz" and number "2", and in the
  // end "a.tar(3).gz".
  for (int i : {2, 8, 12, 15}) {
    if (Matched(m[i])) name = Sub(oldName, m[i]);
  }
  for (int i : {6, 10}) {
    if (Matched(m[i])) {
      ext = Sub(oldName, m[i]);
      hasExt = true;
    }
  }
  for (int i : {4, 14}) {
    if (Matched(m[i])) number = Sub(oldName, m[i]);
  }
  CIR_LOG("FileName: %s\n", name.c_str());
  if (hasExt) CIR_LOG("FileExName %s\n", ext.c_str());
  long long n = 0;
  if (!number.empty()) {
    CIR_LOG("FileVersion %s\n", number.c_str());
    // strtoll reports overflow through errno, so an old value must be cleared first. An overflow
    // and any number from 2147483647 up share one branch: "x(2147483647)" becomes
    // "x(2147483647)(1)".
    errno = 0;
    n = strtoll(number.c_str(), nullptr, 10);
    if (errno != 0 || n >= INT_MAX) {
      // Too large to count on: the number becomes part of the name.
      name += "(" + number + ")";
      n = 0;
    }
  }
  *out = name + "(" + std::to_string(n + 1) + ")";
  if (hasExt) *out += "." + ext;
  return 0;
}

}  // namespace

bool IsNameExcluded(const char* name, const char* path) {
  if (name == nullptr) name = "";
  if (path == nullptr) path = "";
  return strcasecmp(name, "#Recycle") == 0 ||
         strstr(path, "/#Recycle/") != nullptr || strcasecmp(name, ".cache") == 0 ||
         strstr(path, "/.cache/") != nullptr ||
         strcasecmp(name, ".desktop.ini") == 0 ||
         strcasecmp(name, "thumbs.db") == 0 || strchr(name, '/') != nullptr ||
         strpbrk(name, kDriveRefusedChars) != nullptr || Is_Update_Temp_Name(name);
}

bool IsFileExcluded(FileInfo* pFile) {
  if (pFile == nullptr) return false;
  const bool excluded = IsNameExcluded(pFile->getName(), pFile->getFullPath());
  if (excluded) {
    const char* path = pFile->getFullPath();
    CIR_LOG("Excluded %s %s\n", "true", path != nullptr ? path : "");
  }
  return excluded;
}

int Get_File_Sha1(const char* pszPath, char* pszSha1, size_t iLeng,
                  ProgressStatus* pPS) {
  if (pszSha1 == nullptr || iLeng <= 40) return -22;
  if (pszPath == nullptr) return -22;
  std::unique_ptr<FILE, FileCloser> f(fopen(pszPath, "rb"));
  if (!f) {
    int err = errno;
    CIR_LOG("Open fail %s\n", strerror(err));
    return -err;
  }
  if (fseeko(f.get(), 0, SEEK_END) != 0) {
    int err = errno;
    CIR_LOG("fseeko fail %s\n", strerror(err));
    return -err;
  }
  off_t size = ftello(f.get());
  if (size < 0) {
    int err = errno;
    CIR_LOG("fseeko fail %s\n", strerror(err));
    return -err;
  }
  if (pPS != nullptr) pPS->iTotal = static_cast<int64_t>(size);
  if (fseeko(f.get(), 0, SEEK_SET) != 0) {
    int err = errno;
    CIR_LOG("fseeko fail %s\n", strerror(err));
    return -err;
  }
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return -1;
  char buf[8192];
  for (;;) {
    size_t n = fread(buf, 1, sizeof(buf), f.get());
    if (n > 0 && EVP_DigestUpdate(ctx.get(), buf, n) != 1) return -1;
    if (pPS != nullptr) pPS->iCurrent = static_cast<int64_t>(ftello(f.get()));
    if (n < sizeof(buf)) break;
  }
  if (ferror(f.get())) {
    CIR_LOG("Read file fail %s\n", strerror(errno));
    return -1;
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1 || len != 16) return -1;
  HexOfBytesTo(md, len, pszSha1, HexCase::kUpper);
  return 0;
}

int GetNextFileName(const char* pszOldFileName, char* pszNextName, int iMaxLeng) {
  if (pszOldFileName == nullptr || pszNextName == nullptr) {
    CIR_LOG("NULL point\n");
    return -1;
  }
  if (iMaxLeng <= 0) return -1;
  std::string next;
  if (NextName(pszOldFileName, &next) != 0) return -1;
  // Cut to the buffer; works when both pointers are the same buffer since
  // the result was built apart.
  size_t n = next.size();
  if (n > static_cast<size_t>(iMaxLeng) - 1) n = static_cast<size_t>(iMaxLeng) - 1;
  memcpy(pszNextName, next.data(), n);
  pszNextName[n] = '\0';
  return 0;
}

int RenameFile(const char* pszPath) { return RenameFile(pszPath, nullptr); }

int RenameFile(const char* pszPath, std::string* pNewName) {
  if (pszPath == nullptr || strlen(pszPath) >= kPathBuf) return -22;
  std::string path(pszPath);
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (slash == 0) folder = "";  // a file directly in "/"
  if (name.empty() || name == "." || name == ".." || name.size() > kMaxName) {
    CIR_LOG("Get Next File Name Error\n");
    return -1;
  }
  // Each round gives a different, longer or higher-numbered name; the bound
  // only guards against a folder that keeps filling up under us.
  for (int round = 0; round < 1000000; round++) {
    std::string next;
    if (NextName(name.c_str(), &next) != 0 || next.size() > kMaxName) {
      // A name that no longer fits would be cut back into one already
      // tried; give up rather than loop or pick a wrong name.
      CIR_LOG("Get Next File Name Error\n");
      return -1;
    }
    name = next;
    std::string target = folder + "/" + name;
    if (target.size() >= kPathBuf) {
      CIR_LOG("Get Next File Name Error\n");
      return -1;
    }
    struct stat st;
    if (lstat(target.c_str(), &st) == 0) continue;
    CIR_LOG("Rename file\n");
    CIR_LOG("%s to %s\n", pszPath, target.c_str());
    // Never replaces a file that appeared since the test above.
    if (renameat2(AT_FDCWD, pszPath, AT_FDCWD, target.c_str(), RENAME_NOREPLACE) ==
        0) {
      if (pNewName != nullptr) *pNewName = name;
      return 0;
    }
    int err = errno;
    if (err == EEXIST) continue;
    if (err == EINVAL || err == ENOSYS) {
      // The file system cannot refuse to replace: plain rename.
      if (rename(pszPath, target.c_str()) == 0) {
        if (pNewName != nullptr) *pNewName = name;
        return 0;
      }
      err = errno;
    }
    CIR_LOG("Rename file error %s\n", strerror(err));
    return -err;
  }
  CIR_LOG("Get Next File Name Error\n");
  return -1;
}

int Check_Access_Right(const char* pszUser, const char* pszPath) {
  // A user name that begins with '-' could be read by setuidgid as an option.
  if (pszUser == nullptr || pszPath == nullptr || pszUser[0] == '\0' ||
      pszUser[0] == '-' || pszPath[0] == '\0') {
    return -22;
  }
  if (strlen(pszPath) >= kPathBuf) return -36;
  // "--" keeps a path that begins with '-' from being read as an option.
  const char* argv[] = {"setuidgid", pszUser, "touch", "--", pszPath, nullptr};
  // On an existing path touch sets the file times, so a passed test leaves a trace there.
  int rc = Execute_Command(argv);
  if (rc < 0) {
    CIR_LOG("Check access right of %s on %s failed to start (%d)\n", pszUser,
            pszPath, rc);
    return rc;
  }
  if (rc != 0) {
    CIR_LOG("touch return error\n");
    return -1;
  }
  return 0;
}

std::string EscapeHtml(const std::string& strText) {
  std::string out;
  out.reserve(strText.size());
  for (char c : strText) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string EscapeControlBytes(const std::string& strName) {
  std::string out;
  out.reserve(strName.size());
  for (char ch : strName) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          snprintf(buf, sizeof(buf), "\\x%02X", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  return out;
}
