// The web session records: any file content, any session id. A session is
// taken only from a whole, unexpired record of exactly that id.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "fuzz_support.h"
#include "nas_cgi.h"

static std::string RecordsFile() {
  static std::string path;
  if (path.empty()) {
    char tmpl[] = "/tmp/cirrad_fuzz_login.XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) abort();
    close(fd);
    path = tmpl;
  }
  return path;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first line is the id asked for; the rest is the file.
  std::string in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string sid = in.substr(0, nl).c_str();
  std::string body = nl == std::string::npos ? "" : in.substr(nl + 1);
  std::string path = RecordsFile();
  FILE* f = fopen(path.c_str(), "w");
  if (f == nullptr) abort();
  fwrite(body.data(), 1, body.size(), f);
  fclose(f);
  O_LOGIN_LOG log;
  if (log.Attach(path.c_str(), 0, 4096) != 0) abort();
  if (log.Check_Record(sid.c_str()) == 0) {
    if (!Is_Valid_Session_Id(sid.c_str())) abort();
    if (log.m_szUser[0] == '\0') abort();
    // The id must stand at the start of a line of the file.
    std::string hay = "\n" + body;
    if (hay.find("\n" + sid + " ") == std::string::npos) abort();
  } else if (log.m_szUser[0] != '\0') {
    abort();
  }
  return 0;
}
