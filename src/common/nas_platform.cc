// Our own NAS platform layer: JSON helpers, named locks, paths, shares,
// volume flag, descriptor readiness and program execution. File formats are
// described in nas_platform.h.
#include "nas_platform.h"

#include <errno.h>
#include <fcntl.h>
#include <json-c/json.h>
#include <limits.h>
#include <poll.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cirrad_log.h"
#include "file_io.h"
#include "hex_text.h"
#include "raii.h"

// Gives the rest of the program its view of the NAS: JSON files under a root folder, locks,
// shares, paths and child programs. Nothing is cached; the roots come from the environment on each
// call, and each share look-up reads shares.json again through LoadShares. JSON values handed to
// an add function are consumed whether it succeeds or fails, while the find functions lend
// pointers that stay owned by the container. Set_Share_Register combines these parts, holding a
// named lock while it reads, changes and writes its file. The Execute_Command functions differ
// only in the environment they pass to RunProgram.
extern char** environ;

namespace {

constexpr size_t kPathBuf = 4096;           // the system's path buffers
constexpr int64_t kMaxConfFile = 1 << 20;   // Cache_Conf_File limit
constexpr int64_t kMaxJsonFile = 64 << 20;  // Json_From_File limit

// The copy comes from malloc, so whoever receives it releases it with free. Null when memory runs
// out.
char* DupString(const std::string& s) {
  char* p = static_cast<char*>(malloc(s.size() + 1));
  if (p != nullptr) memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// File name of the lock called `name`: safe bytes kept, others as %XX, so
// distinct names never share a file and no name reaches outside the folder.
std::string LockFileName(const char* name) {
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p;
       p++) {
    unsigned char c = *p;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        c == '.' || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      snprintf(hex, sizeof(hex), "%%%02X", c);
      out += hex;
    }
  }
  if (out.size() > 200) out = "md5-" + Md5HexOfText(name);
  return out + ".lock";
}

void SleepMs(int ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // nanosleep writes the time left back into ts, so a signal does not shorten the whole sleep: the
  // loop goes on with the rest.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Uses the monotonic clock, so a change of the system time neither stretches nor cuts a deadline.
int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Share list of the platform; an empty list when the file is missing.
int LoadShares(std::vector<SHARE_INFO>* shares) {
  shares->clear();
  std::string path = Platform_Root() + "/shares.json";
  // A missing file arrives here as an empty object, so null means that the file could not be read
  // or parsed.
  JsonPtr root(Json_From_File(path.c_str()));
  if (!root) {
    CIR_LOG("Share list %s is not usable\n", path.c_str());
    return -22;
  }
  json_object* list = nullptr;
  // Without a "shares" array the list stays empty and the call still succeeds.
  if (Json_Dict_Find_List(root.get(), "shares", &list) != 0) return 0;
  int n = Json_List_Size(list);
  for (int i = 0; i < n; i++) {
    json_object* item = Json_List_Child(list, i);
    const char* name = nullptr;
    const char* spath = nullptr;
    // The order matters: name and spath are set only when their look-ups succeed, so their first
    // characters are read last.
    if (!json_object_is_type(item, json_type_object) ||
        Json_Dict_Find_Str(item, "name", &name) != 0 ||
        Json_Dict_Find_Str(item, "path", &spath) != 0 || name[0] == '\0' ||
        spath[0] != '/') {
      continue;  // a malformed entry names no share
    }
    SHARE_INFO info;
    info.name = name;
    info.path = spath;
    while (info.path.size() > 1 && info.path.back() == '/') info.path.pop_back();
    info.bRecycleBin = 0;
    json_object* rb = nullptr;
    if (json_object_object_get_ex(item, "recycle_bin", &rb)) {
      if (json_object_is_type(rb, json_type_int)) {
        int64_t v = json_object_get_int64(rb);
        // Integers 0 to 3 are kept and others count as 1, so 7 gives 1. Values that are not
        // integers go through JSON truth: true gives 1, false and null give 0.
        info.bRecycleBin = (v >= 0 && v <= 3) ? static_cast<unsigned>(v) : 1u;
      } else {
        info.bRecycleBin = json_object_get_boolean(rb) ? 1u : 0u;
      }
    }
    shares->push_back(info);
  }
  return 0;
}

// Matches whole components: "/volume1/a" covers itself and "/volume1/a/x" but not "/volume1/ab".
// The base must carry no trailing slash, which LoadShares sees to; "/" is the exception and has
// its own line.
bool PathUnder(const std::string& base, const std::string& path) {
  if (base == "/") return path[0] == '/';
  if (path.compare(0, base.size(), base) != 0) return false;
  return path.size() == base.size() || path[base.size()] == '/';
}

int FindShareName(const char* path, std::string* name) {
  if (path == nullptr || path[0] == '\0') return -22;
  if (strlen(path) >= kPathBuf) return -36;
  std::vector<SHARE_INFO> shares;
  int rc = LoadShares(&shares);
  if (rc != 0) return rc;
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::string canon;
  // realpath fails for a path that does not exist. canon then stays empty and only the text as
  // given is compared.
  char* real = realpath(path, nullptr);
  if (real != nullptr) {
    canon = real;
    free(real);
  }
  const SHARE_INFO* best = nullptr;
  for (const SHARE_INFO& s : shares) {
    // Either form may match, so a path is found both by the name it was given and by the place its
    // links lead to.
    if (!PathUnder(s.path, p) && (canon.empty() || !PathUnder(s.path, canon))) {
      continue;
    }
    // The longest share path wins: with shares at "/volume1/a" and "/volume1/a/b", the path
    // "/volume1/a/b/c" belongs to the second. Of equal paths the first in the list stays.
    if (best == nullptr || s.path.size() > best->path.size()) best = &s;
  }
  if (best == nullptr) return -2;
  *name = best->name;
  return 0;
}

// Closes every descriptor from 3 up in a child after fork, except keep.
void CloseInheritedDescriptors(int keep) {
#ifdef SYS_close_range
  if ((keep <= 3 ||
       syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u) == 0) &&
      syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) == 0) {
    return;
  }
#endif
  int maxfd = static_cast<int>(sysconf(_SC_OPEN_MAX));
  if (maxfd < 0 || maxfd > 65536) maxfd = 65536;
  for (int fd = 3; fd < maxfd; ++fd) {
    if (fd != keep) close(fd);
  }
}

// The one process runner: argv[0] is looked up on PATH unless it holds a
// "/"; no shell. env: null for the caller's environment; else its entries
// on top of the caller's, or (bOnlyEnv) exactly its entries. The child
// reads /dev/null and inherits no descriptor above 2 (a lock held by the
// caller must not live on in a daemon it starts). The exit status, -errno
// when it could not be started, -EINTR when it was killed by a signal.
int RunProgram(const char* const argv[], const char* const env[], bool bOnlyEnv) {
  if (argv == nullptr || argv[0] == nullptr || argv[0][0] == '\0') return -22;
  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are made.
  std::vector<std::string> envStore;
  std::vector<char*> envp;
  if (env != nullptr) {
    for (char** e = environ; !bOnlyEnv && e != nullptr && *e != nullptr; e++) {
      const char* eq = strchr(*e, '=');
      size_t klen = eq ? static_cast<size_t>(eq - *e) : strlen(*e);
      bool replaced = false;
      for (const char* const* x = env; *x != nullptr; x++) {
        if (strncmp(*x, *e, klen) == 0 && (*x)[klen] == '=') replaced = true;
      }
      if (!replaced) envStore.emplace_back(*e);
    }
    for (const char* const* x = env; *x != nullptr; x++) {
      if (strchr(*x, '=') == nullptr) return -22;
      envStore.emplace_back(*x);
    }
    for (std::string& s : envStore) envp.push_back(&s[0]);
    envp.push_back(nullptr);
  }
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -errno;
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    close(pipefd[0]);
    close(pipefd[1]);
    return -err;
  }
  if (pid == 0) {
    close(pipefd[0]);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull > 0) {
      dup2(devnull, 0);
      close(devnull);
    }
    CloseInheritedDescriptors(pipefd[1]);
    char* const* args = const_cast<char* const*>(argv);
    if (env != nullptr) {
      execvpe(argv[0], args, envp.data());
    } else {
      execvp(argv[0], args);
    }
    int err = errno;
    ssize_t ignored = write(pipefd[1], &err, sizeof(err));
    (void)ignored;
    _exit(127);
  }
  close(pipefd[1]);
  int execErr = 0;
  ssize_t n;
  do {
    n = read(pipefd[0], &execErr, sizeof(execErr));
  } while (n < 0 && errno == EINTR);
  close(pipefd[0]);
  int status = 0;
  pid_t w;
  do {
    w = waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0) return -errno;
  if (n == static_cast<ssize_t>(sizeof(execErr)) && execErr != 0) {
    return -execErr;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -EINTR;  // killed by a signal
}

}  // namespace

// ---- platform folders ----

std::string Folder_From_Env(const char* pszVar, const char* pszDefault) {
  const char* env = getenv(pszVar);
  std::string root = (env != nullptr && env[0] != '\0') ? std::string(env)
                                                        : std::string(pszDefault);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

std::string Platform_Root() {
  return Folder_From_Env("CIRRAD_PLATFORM_ROOT", CIRRAD_DEFAULT_PLATFORM_ROOT);
}

std::string Platform_Volume_Path(int iVolume) {
  std::string base = Folder_From_Env("CIRRAD_VOLUME_ROOT", "");
  // Keeps the result at "/volume1"; a base of "/" would otherwise give "//volume1".
  if (base == "/") base.clear();
  return base + "/volume" + std::to_string(iVolume);
}

// ---- JSON ----

json_object* Json_Dict_Init() { return json_object_new_object(); }
json_object* Json_List_Init() { return json_object_new_array(); }

namespace {
// Takes over value in every case: on success the dictionary owns it, on failure it is released
// here. A null value means its constructor ran out of memory, hence -12. An existing key gets the
// new value.
int DictAdd(json_object* dict, const char* key, json_object* value) {
  if (value == nullptr) return -12;
  if (dict == nullptr || key == nullptr ||
      !json_object_is_type(dict, json_type_object)) {
    json_object_put(value);
    return -22;
  }
  if (json_object_object_add(dict, key, value) != 0) {
    json_object_put(value);
    return -12;
  }
  return 0;
}

// Same ownership rule as DictAdd: the caller must not release value afterwards, whatever the
// result.
int ListAdd(json_object* list, json_object* value) {
  if (value == nullptr) return -12;
  if (list == nullptr || !json_object_is_type(list, json_type_array)) {
    json_object_put(value);
    return -22;
  }
  if (json_object_array_add(list, value) != 0) {
    json_object_put(value);
    return -12;
  }
  return 0;
}
}  // namespace

int Json_Dict_Add_Str(json_object* dict, const char* key, const char* value) {
  if (value == nullptr) return -22;
  return DictAdd(dict, key, json_object_new_string(value));
}
int Json_Dict_Add_Int(json_object* dict, const char* key, int value) {
  return DictAdd(dict, key, json_object_new_int(value));
}
int Json_Dict_Add_Int64(json_object* dict, const char* key, int64_t value) {
  return DictAdd(dict, key, json_object_new_int64(value));
}
int Json_Dict_Add_Bool(json_object* dict, const char* key, bool value) {
  return DictAdd(dict, key, json_object_new_boolean(value ? 1 : 0));
}
int Json_Dict_Add_Dict(json_object* dict, const char* key, json_object* child) {
  // Tested here because DictAdd would take a null for lack of memory and return -12; a null child
  // is a wrong argument.
  if (child == nullptr) return -22;
  return DictAdd(dict, key, child);
}
int Json_Dict_Add_List(json_object* dict, const char* key, json_object* child) {
  if (child == nullptr) return -22;
  return DictAdd(dict, key, child);
}
int Json_List_Add_Dict(json_object* list, json_object* item) {
  if (item == nullptr) return -22;
  return ListAdd(list, item);
}
int Json_List_Add_Str(json_object* list, const char* value) {
  if (value == nullptr) return -22;
  return ListAdd(list, json_object_new_string(value));
}

namespace {
int DictFind(json_object* dict, const char* key, json_type type, json_object** out) {
  if (dict == nullptr || key == nullptr ||
      !json_object_is_type(dict, json_type_object)) {
    return -22;
  }
  json_object* v = nullptr;
  if (!json_object_object_get_ex(dict, key, &v)) return -2;
  if (!json_object_is_type(v, type)) return -22;
  *out = v;
  return 0;
}
}  // namespace

int Json_Dict_Find_Str(json_object* dict, const char* key, const char** out) {
  json_object* v = nullptr;
  int rc = DictFind(dict, key, json_type_string, &v);
  // The text belongs to the JSON object and is gone once that is freed; copy it to keep it longer.
  if (rc == 0 && out != nullptr) *out = json_object_get_string(v);
  return rc;
}
int Json_Dict_Find_List(json_object* dict, const char* key, json_object** out) {
  json_object* v = nullptr;
  int rc = DictFind(dict, key, json_type_array, &v);
  if (rc == 0 && out != nullptr) *out = v;
  return rc;
}
int Json_Dict_Find_Int64(json_object* dict, const char* key, int64_t* out) {
  json_object* v = nullptr;
  // Only JSON integers are accepted; a value written as 3.0 is a double and gives -22.
  int rc = DictFind(dict, key, json_type_int, &v);
  if (rc == 0 && out != nullptr) *out = json_object_get_int64(v);
  return rc;
}

int Json_List_Size(json_object* list) {
  if (list == nullptr || !json_object_is_type(list, json_type_array)) return 0;
  return static_cast<int>(json_object_array_length(list));
}

json_object* Json_List_Child(json_object* list, int index) {
  // For a null or non-array list the size is 0, so any index is refused before json-c sees the
  // list.
  if (index < 0 || index >= Json_List_Size(list)) return nullptr;
  return json_object_array_get_idx(list, static_cast<size_t>(index));
}

const char* Json_Get_String(json_object* obj) {
  // json_object_get_string would turn other types into their JSON text, so the type is tested
  // first.
  if (obj == nullptr || !json_object_is_type(obj, json_type_string)) {
    return nullptr;
  }
  return json_object_get_string(obj);
}

json_object* Json_From_String(const char* text) {
  if (text == nullptr) return nullptr;
  json_tokener* tok = json_tokener_new();
  if (tok == nullptr) return nullptr;
  size_t len = strlen(text);
  json_object* obj = json_tokener_parse_ex(tok, text, static_cast<int>(len) + 1);
  if (json_tokener_get_error(tok) != json_tokener_success) {
    if (obj != nullptr) json_object_put(obj);
    obj = nullptr;
  } else {
    // Only white space may follow the value.
    for (size_t i = json_tokener_get_parse_end(tok); obj != nullptr && i < len;
         i++) {
      if (text[i] != ' ' && text[i] != '\t' && text[i] != '\r' && text[i] != '\n') {
        json_object_put(obj);
        obj = nullptr;
      }
    }
  }
  json_tokener_free(tok);
  return obj;
}

json_object* Json_From_File(const char* path) {
  if (path == nullptr) return nullptr;
  std::string text;
  int rc = ReadSmallFile(path, &text, kMaxJsonFile, true);
  // A file that does not exist yet reads as an empty object, so a first run needs no special case.
  // Other read failures give null.
  if (rc == -ENOENT) return json_object_new_object();
  if (rc != 0) return nullptr;
  return Json_From_String(text.c_str());
}

int Json_To_File(const char* path, json_object* obj) {
  if (path == nullptr || obj == nullptr) return -1;
  // The text is held by obj and freed with it, so only obj has to be released. Any failure in this
  // function comes back as -1, without the errno.
  const char* text = json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PRETTY);
  if (text == nullptr) return -1;
  return WriteFileAtomic(path, std::string(text) + "\n", 0644) == 0 ? 0 : -1;
}

const char* Json_To_String(json_object* obj) {
  if (obj == nullptr) return nullptr;
  // The returned text belongs to obj and holds until the object is turned into text again or
  // freed.
  return json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN);
}

void Json_Free(json_object* obj) {
  if (obj != nullptr) json_object_put(obj);
}

// ---- named file locks ----

int Get_File_Lock(const char* name, int timeout_ms, int& fd) {
  // Set before any test, so a caller may pass fd to Release_File_Lock after a failure too, where
  // -1 does nothing.
  fd = -1;
  if (name == nullptr || name[0] == '\0') return -22;
  std::string dir = Platform_Root() + "/locks";
  int rc = MkdirParents(dir, 0755);
  if (rc != 0) {
    CIR_LOG("Lock folder %s: %s\n", dir.c_str(), strerror(-rc));
    return rc;
  }
  std::string path = dir + "/" + LockFileName(name);
  int lockFd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lockFd < 0) {
    int err = errno;
    CIR_LOG("Open lock file %s: %s\n", path.c_str(), strerror(err));
    return -err;
  }
  // A timeout of zero or less still makes one attempt.
  int64_t deadline = NowMs() + (timeout_ms > 0 ? timeout_ms : 0);
  for (;;) {
    // flock has no timeout of its own, so the lock is tried without blocking every 10 ms. It
    // belongs to this open of the file, so a second call for the same name in the same process
    // waits as well.
    if (flock(lockFd, LOCK_EX | LOCK_NB) == 0) {
      fd = lockFd;
      return 0;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      int err = errno;
      close(lockFd);
      return -err;
    }
    // Time is up: the lock is still held elsewhere, and -37 tells this apart from the errors
    // above.
    if (NowMs() >= deadline) {
      close(lockFd);
      return -37;
    }
    SleepMs(10);
  }
}

// The explicit unlock also frees the lock when a forked child still has a copy of the descriptor;
// close alone would not. The lock file stays in place: if it were deleted, one process could hold
// the old file while another locks a new one of the same name. fd becomes -1, so a second call
// does nothing.
void Release_File_Lock(int& fd) {
  if (fd < 0) return;
  flock(fd, LOCK_UN);
  close(fd);
  fd = -1;
}

// ---- files and paths ----

int Cache_Conf_File(const char* path, char** out) {
  if (path == nullptr || out == nullptr) return -22;
  *out = nullptr;
  std::string text;
  int rc = ReadSmallFile(path, &text, kMaxConfFile, true);
  if (rc != 0) {
    // The reason is given twice, as the negative result and in errno, so callers can use either.
    errno = -rc;
    return rc;
  }
  *out = DupString(text);
  return *out ? 0 : -12;
}

int Get_Phy_Path(const char* path, char** phy) {
  if (path == nullptr || phy == nullptr) return -22;
  *phy = nullptr;
  if (strlen(path) >= kPathBuf) return -36;
  // The buffer from realpath goes to the caller as it is, to be released with free. The path must
  // exist, otherwise the result is -ENOENT.
  char* real = realpath(path, nullptr);
  if (real == nullptr) return -errno;
  if (strlen(real) >= kPathBuf) {
    free(real);
    return -36;
  }
  *phy = real;
  return 0;
}

// ---- shares ----

int Get_Share_Name_From_Path(int mode, const char* path, size_t size, char* buffer) {
  if (mode != 0 || buffer == nullptr || size == 0) return -22;
  std::string name;
  int rc = FindShareName(path, &name);
  if (rc != 0) return rc;
  if (name.size() >= size) return -34;
  memcpy(buffer, name.c_str(), name.size() + 1);
  return 0;
}

int Get_Share_Name_From_Path(int mode, const char* path, char** name) {
  if (mode != 1 || name == nullptr) return -22;
  *name = nullptr;
  std::string found;
  int rc = FindShareName(path, &found);
  if (rc != 0) return rc;
  *name = DupString(found);
  return *name ? 0 : -12;
}

int Get_Samba_Share(const char* name, SHARE_INFO** share) {
  if (name == nullptr || share == nullptr) return -22;
  *share = nullptr;
  std::vector<SHARE_INFO> shares;
  int rc = LoadShares(&shares);
  if (rc != 0) return rc;
  for (const SHARE_INFO& s : shares) {
    // Share names are compared without regard to ASCII case, and the first match wins. The caller
    // gets a copy made with new, since the list ends with this call; it goes back through
    // Release_Share_List.
    if (strcasecmp(s.name.c_str(), name) == 0) {
      *share = new SHARE_INFO(s);
      return 0;
    }
  }
  return -2;
}

void Release_Share_List(SHARE_INFO* share) { delete share; }

int Get_Share_List(std::vector<SHARE_INFO>* shares) {
  if (shares == nullptr) return -22;
  return LoadShares(shares);
}

int Set_Share_Register(const char* app, int count, const char* const* shares) {
  if (app == nullptr || app[0] == '\0' || count < 0 ||
      (count > 0 && shares == nullptr)) {
    return -22;
  }
  // The whole input is checked first, so a bad entry leaves the register and the lock untouched.
  for (int i = 0; i < count; i++) {
    if (shares[i] == nullptr) return -22;
  }
  std::string root = Platform_Root();
  int rc = MkdirParents(root, 0755);
  if (rc != 0) return rc;
  int lockFd = -1;
  // Held from reading to writing. Without it, two programs registering at once could each write
  // back the old content and lose the other's entry.
  rc = Get_File_Lock("share_register", 15000, lockFd);
  if (rc != 0) return rc;
  std::string path = root + "/share_register.json";
  JsonPtr reg(Json_From_File(path.c_str()));
  if (!reg || !json_object_is_type(reg.get(), json_type_object)) {
    CIR_LOG("Share register %s is not usable, starting anew\n", path.c_str());
    reg.reset(json_object_new_object());
  }
  json_object* list = Json_List_Init();
  for (int i = 0; i < count && list != nullptr; i++) {
    if (Json_List_Add_Str(list, shares[i]) != 0) {
      // The list is not part of the register yet, so it has to be released here.
      json_object_put(list);
      list = nullptr;
    }
  }
  // Replaces the previous entry of app as a whole; a count of 0 stores an empty list. If adding
  // fails, the list has already been released by the call.
  if (!reg || list == nullptr || Json_Dict_Add_List(reg.get(), app, list) != 0) {
    Release_File_Lock(lockFd);
    return -12;
  }
  rc = Json_To_File(path.c_str(), reg.get());
  Release_File_Lock(lockFd);
  return rc;
}

// ---- volume and descriptors ----

int Is_Volume_Readonly(int iVolume) {
  // The mere presence of the flag file decides, and its content is not read. If stat fails for
  // whatever reason, the volume counts as writable.
  std::string flag =
      Platform_Root() + "/volume" + std::to_string(iVolume) + ".readonly";
  struct stat st;
  return stat(flag.c_str(), &st) == 0 ? 1 : 0;
}

int Is_FD_Ready_To_Read(int fd, int timeout_ms) {
  // poll skips negative descriptors, so one would look like a plain timeout.
  if (fd < 0) return -22;
  struct pollfd pfd;
  pfd.fd = fd;
  pfd.events = POLLIN;
  pfd.revents = 0;
  // poll would wait without limit on a negative timeout; here it means a look without waiting.
  int rc = poll(&pfd, 1, timeout_ms < 0 ? 0 : timeout_ms);
  if (rc < 0) return -errno;
  if (rc == 0) return 0;
  if (pfd.revents & POLLNVAL) return -9;
  // A hang-up counts as ready, because read then returns at once with remaining data or end of
  // file. An error condition alone gives 0.
  return (pfd.revents & (POLLIN | POLLHUP)) ? 1 : 0;
}

// ---- programs ----

int Execute_Command(const char* const argv[]) {
  return RunProgram(argv, nullptr, false);
}

int Execute_Command_Env(const char* const argv[], const char* const env[]) {
  // RunProgram takes a null env as the caller's environment, so an empty list stands in for null;
  // the child still gets the caller's entries.
  static const char* const kNone[] = {nullptr};
  return RunProgram(argv, env != nullptr ? env : kNone, false);
}

int Execute_Command_Own_Env(const char* const argv[], const char* const env[]) {
  // Here the empty list matters: passing null on would hand the child the whole environment of the
  // caller, where this call promises only the given entries.
  static const char* const kNone[] = {nullptr};
  return RunProgram(argv, env != nullptr ? env : kNone, true);
}
