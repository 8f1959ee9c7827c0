// client_env.h - test environment of the cloud drive client: one emulator
// of the service, a temporary app root with the service settings pointing at
// it, and a temporary home folder whose .cirrad/auth.json holds a valid token.
#ifndef CIRRAD_TESTS_CLIENT_ENV_H_
#define CIRRAD_TESTS_CLIENT_ENV_H_

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "cirrad_api.h"
#include "emulator_fixture.h"
#include "temp_tree.h"
#include "test_files.h"

namespace client_test {

using ::Exists;
using ::MakeTempDir;
using ::MkdirP;
using ::ReadFile;
using ::RemoveTestTree;
using ::WriteFile;

// Deterministic content of n bytes.
inline std::string Pattern(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// Emulator + app root + logged-in home folder.
class ClientEnv {
 public:
  ~ClientEnv() { Stop(); }

  // 0 when the emulator runs and the settings point at it.
  int Start(const EmulatorOptions& opt = EmulatorOptions()) {
    root = MakeTempDir("client");
    if (root.empty()) return -1;
    appRoot = root + "/app";
    home = root + "/home";
    MkdirP(appRoot + "/etc");
    MkdirP(home + "/.cirrad");
    int rc = emu.Start(opt);
    if (rc != 0) return rc;
    rc = emu.WriteServiceSettings(appRoot);
    if (rc != 0) return rc;
    setenv("CIRRAD_APP_ROOT", appRoot.c_str(), 1);
    curl_global_init(CURL_GLOBAL_ALL);
    if (Reload_Service_Endpoints() != 0) return -2;
    return WriteAuth(emu.Token());
  }

  void Stop() {
    emu.Stop();
    if (!keepTree) RemoveTestTree(root);
    root.clear();
  }

  // auth.json of the home folder holding the given token.
  int WriteAuth(const std::string& token) {
    std::string text =
        "{\"access_token\":\"" + token + "\",\"refresh_token\":\"" + token + "\"}";
    return WriteFile(AuthPath(), text) ? 0 : -1;
  }
  std::string AuthPath() const { return home + "/.cirrad/auth.json"; }

  // A file of the drive, made on the host side of the emulator.
  bool PutRemote(const std::string& rel, const std::string& data) {
    return WriteFile(emu.DiskPath(rel), data);
  }
  void MkdirRemote(const std::string& rel) { MkdirP(emu.DiskPath(rel)); }

  void ClearFaults() { emu.Control("/_emu/clear_faults"); }

  // Lists a 1 PiB file /huge.bin in the drive's top folder without storing
  // it: bigger than any NAS volume's free space and than the largest file
  // the NAS side takes in. The emulator's status (200 when listed).
  int AddPebibyteEntry() {
    return emu.Control(
        "/_emu/raw_entry?parent=/",
        "{\"resource_id\":\"huge1\",\"name\":\"huge.bin\",\"created\":"
        "\"2020-09-13T12:26:40+00:00\",\"modified\":\"2020-09-13T12:26:40+00:00\","
        "\"type\":\"file\",\"md5\":\"0123456789abcdef0123456789abcdef\",\"size\":"
        "1125899906842624,\"path\":\"disk:/huge.bin\"}");
  }

  EmulatorProcess emu;
  std::string root;
  // When set, Stop leaves the folder for the caller to remove.
  bool keepTree = false;
  std::string appRoot;
  std::string home;
};

}  // namespace client_test

#endif  // CIRRAD_TESTS_CLIENT_ENV_H_
