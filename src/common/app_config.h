// app_config.h - where the app's own files live and the settings of the
// cloud drive service the app talks to.
//
// App root: CIRRAD_APP_ROOT when set, else /usr/local/Appstrand/cirrad.
// Service settings: ROOT/etc/service.json (readable by all) and the client
// secret in ROOT/etc/service_secret.json (mode 0600, only read by programs
// that exchange a login code; never logged or shown).
// service.json: {"oauth_url": "https://...", "api_url": "https://...",
//   "web_url": "https://...", "redirect_url": "https://...",
//   "client_id": "<32 lower-case hex digits>", "ca_file": "/abs/path.pem"}
// The four addresses must be http:// or https:// with a host; a trailing "/"
// is dropped. ca_file is optional and must be an absolute path.
// service_secret.json: {"client_secret": "..."}; refused when the file grants
// any permission to group or others.
// Threads: reentrant. Results: 0, -2 file missing or not JSON, -22 a key
// missing or malformed, -13 a secret file open to other users. Every failure
// is logged with the file and key; the secret itself never is.
#ifndef CIRRAD_APP_CONFIG_H_
#define CIRRAD_APP_CONFIG_H_

#include <string>

#define CIRRAD_DEFAULT_APP_ROOT "/usr/local/Appstrand/cirrad"

// The app root folder, without a trailing slash (read from the environment
// at each call).
[[nodiscard]] std::string App_Root();
// App_Root() + "/" + rel (rel without a leading slash, e.g. "etc/x.json").
[[nodiscard]] std::string App_Path(const char* rel);

struct ServiceSettings {
  std::string oauth_url;     // authorisation: oauth_url + "/authorize"
  std::string api_url;       // REST: api_url + "/v1/disk/..."
  std::string web_url;       // the service's own web interface
  std::string redirect_url;  // the app's registered redirect address
  std::string client_id;     // 32 lower-case hex digits
  std::string ca_file;       // optional PEM bundle trusted instead of system
};

// Reads service.json into *out (results above).
[[nodiscard]] int Load_Service_Settings(ServiceSettings* out);
// Reads the client secret into *out (results above).
[[nodiscard]] int Load_Client_Secret(std::string* out);

#endif  // CIRRAD_APP_CONFIG_H_
