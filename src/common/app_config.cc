// App root and the service settings files.
#include "app_config.h"

#include <json-c/json.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cirrad_log.h"
#include "nas_platform.h"
#include "raii.h"

namespace {

// Parses a settings file that must exist. 0 or -2 (logged).
int ReadJsonFile(const std::string& path, JsonPtr* out) {
  char* raw = nullptr;
  int rc = Cache_Conf_File(path.c_str(), &raw);
  // Takes ownership before rc is looked at, so a buffer handed back is freed on every return path.
  std::unique_ptr<char, CFree> text(raw);
  if (rc != 0) {
    CIR_LOG("Cannot read %s: %s\n", path.c_str(), strerror(-rc));
    return -2;
  }
  out->reset(Json_From_String(text.get()));
  // A parse failure leaves the pointer null; valid JSON of another kind, such as an array, is
  // refused too, because the callers look up members by key.
  if (!*out || !json_object_is_type(out->get(), json_type_object)) {
    CIR_LOG("%s is not a JSON object\n", path.c_str());
    out->reset();
    return -2;
  }
  return 0;
}

// A non-empty string member. 0 or -22 (logged).
int RequireString(json_object* obj, const std::string& file, const char* key,
                  std::string* out) {
  const char* v = nullptr;
  // The lookup result is tested first, so v is read only after a successful find; *out keeps its
  // old value on failure.
  if (Json_Dict_Find_Str(obj, key, &v) != 0 || v[0] == '\0') {
    CIR_LOG("%s: \"%s\" missing or not a non-empty string\n", file.c_str(), key);
    return -22;
  }
  *out = v;
  return 0;
}

// Accepts lower-case http or https prefixes only and edits *url in place: a value ending in
// "/v1//" is left ending in "/v1", so paths can be appended with one slash.
bool ValidUrl(std::string* url) {
  const char* rest = nullptr;
  if (url->compare(0, 8, "https://") == 0) {
    rest = url->c_str() + 8;
  } else if (url->compare(0, 7, "http://") == 0) {
    rest = url->c_str() + 7;
  } else {
    return false;
  }
  // Requires a host character after the scheme. This also stops the slash trimming below from
  // eating into the "//" of the scheme.
  if (rest[0] == '\0' || rest[0] == '/') return false;
  for (const char* p = url->c_str(); *p; p++) {
    // Without the unsigned cast, bytes from 0x80 up could be negative where char is signed and
    // would be rejected as control characters.
    unsigned char c = static_cast<unsigned char>(*p);
    if (c <= ' ' || c == 0x7f) return false;
  }
  while (url->back() == '/') url->pop_back();
  return true;
}

bool ValidClientId(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string App_Root() {
  return Folder_From_Env("CIRRAD_APP_ROOT", CIRRAD_DEFAULT_APP_ROOT);
}

std::string App_Path(const char* rel) {
  std::string root = App_Root();
  if (rel == nullptr) return root;
  while (*rel == '/') rel++;
  // A root of "/" already ends in the separator; joining with another would give "//etc".
  if (root == "/") return root + rel;
  return root + "/" + rel;
}

// Everything is gathered in a local and copied to *out after the last check, so a failed load
// leaves the caller's settings untouched. Returns -2 when the file cannot be read or parsed, -22
// for a null argument or a bad value.
int Load_Service_Settings(ServiceSettings* out) {
  if (out == nullptr) return -22;
  std::string file = App_Path("etc/service.json");
  JsonPtr root;
  int rc = ReadJsonFile(file, &root);
  if (rc != 0) return rc;
  ServiceSettings s;
  // Pairs each key with the field it fills; ValidUrl trims through the same pointer, so the stored
  // value is the trimmed one.
  struct {
    const char* key;
    std::string* value;
  } urls[] = {{"oauth_url", &s.oauth_url},
              {"api_url", &s.api_url},
              {"web_url", &s.web_url},
              {"redirect_url", &s.redirect_url}};
  for (auto& u : urls) {
    rc = RequireString(root.get(), file, u.key, u.value);
    if (rc != 0) return rc;
    if (!ValidUrl(u.value)) {
      CIR_LOG("%s: \"%s\" is not an http(s) address\n", file.c_str(), u.key);
      return -22;
    }
  }
  rc = RequireString(root.get(), file, "client_id", &s.client_id);
  if (rc != 0) return rc;
  if (!ValidClientId(s.client_id)) {
    CIR_LOG("%s: \"client_id\" is not 32 lower-case hex digits\n", file.c_str());
    return -22;
  }
  json_object* ca = nullptr;
  // Optional: an absent member or a JSON null leaves ca_file empty, but an empty string or a
  // non-string fails the whole load.
  if (json_object_object_get_ex(root.get(), "ca_file", &ca) && ca != nullptr) {
    rc = RequireString(root.get(), file, "ca_file", &s.ca_file);
    if (rc != 0) return rc;
    if (s.ca_file[0] != '/') {
      CIR_LOG("%s: \"ca_file\" is not an absolute path\n", file.c_str());
      return -22;
    }
  }
  *out = s;
  return 0;
}

int Load_Client_Secret(std::string* out) {
  if (out == nullptr) return -22;
  // Cleared first, so every later failure leaves the caller with an empty string rather than an
  // old secret.
  out->clear();
  std::string file = App_Path("etc/service_secret.json");
  struct stat st;
  if (stat(file.c_str(), &st) != 0) {
    CIR_LOG("Cannot read %s: %s\n", file.c_str(), strerror(errno));
    return -2;
  }
  // Any group or other permission bit refuses the file: 0600 passes, while 0640 leaves 040 after
  // the mask and returns -13.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    CIR_LOG("%s is open to other users (mode %03o); refusing to use it\n",
            file.c_str(), static_cast<unsigned>(st.st_mode & 0777));
    return -13;
  }
  JsonPtr root;
  int rc = ReadJsonFile(file, &root);
  if (rc != 0) return rc;
  std::string secret;
  rc = RequireString(root.get(), file, "client_secret", &secret);
  if (rc != 0) return rc;
  *out = secret;
  return 0;
}
