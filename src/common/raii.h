// raii.h - small owners that release a library's or the system's resource
// on every path: json-c objects, libcurl header lists, stdio
// streams, descriptors and C-heap memory.
// Each owner is used by one thread at a time, like the resource it holds.
#ifndef CIRRAD_RAII_H_
#define CIRRAD_RAII_H_

#include <curl/curl.h>
#include <json-c/json.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

struct JsonDeleter {
  void operator()(json_object* o) const { json_object_put(o); }
};
using JsonPtr = std::unique_ptr<json_object, JsonDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct CFree {
  void operator()(void* p) const { free(p); }
};

// Closes a descriptor (when not negative) at the end of its scope.
struct FdCloser {
  int fd;
  explicit FdCloser(int f) : fd(f) {}
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int get() const { return fd; }
};

#endif  // CIRRAD_RAII_H_
