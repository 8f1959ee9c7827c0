// emulator_fixture.h - starts the project's emulator of the cloud drive
// service (tools/cirrad_emu) for a test, on a free port and a fresh temporary
// data folder, and talks to its control interface.
//
// Ownership: the object owns the process and its temporary folder; the
// destructor stops the process and removes the folder.
// Threads: one object is used by one thread at a time; Control() and
// Counter() may be called from any thread while the process runs.
// Results: Start() and WriteServiceSettings() return 0 or a negative error
// number; Control() returns the HTTP status (negative when the request could
// not be made).
#ifndef CIRRAD_TESTS_EMULATOR_FIXTURE_H_
#define CIRRAD_TESTS_EMULATOR_FIXTURE_H_

#include <sys/types.h>

#include <string>

// Settings of one emulator run (EmulatorProcess::Options). Declared outside
// the class so that its member defaults are complete where Start() uses
// Options() as a default argument.
struct EmulatorOptions {
  bool https = false;
  std::string ca_dir;  // where to put generated CA + cert for https
  std::string client_id = "0123456789abcdef0123456789abcdef";
  std::string client_secret = "test-secret";
  std::string redirect_url = "http://127.0.0.1/cirrad/oauth";
  std::string token = "test-token";
  // Handler threads; each client connection kept open holds one.
  int threads = 16;
  // Milliseconds before every answer of the service (--delay-ms): the round
  // trip of the real service.
  int delay_ms = 0;
};

class EmulatorProcess {
 public:
  using Options = EmulatorOptions;

  EmulatorProcess();
  ~EmulatorProcess();  // stops the process and removes its temp folder
  EmulatorProcess(const EmulatorProcess&) = delete;
  EmulatorProcess& operator=(const EmulatorProcess&) = delete;

  int Start(const Options& opt = Options());  // 0 when listening
  void Stop();
  // "http://127.0.0.1:PORT" or "https://localhost:PORT"
  std::string BaseUrl() const;
  // DIR; drive files under DataDir()+"/disk"
  std::string DataDir() const;
  // DataDir()+"/disk"+rel
  std::string DiskPath(const std::string& rel) const;
  // The valid pre-registered token.
  std::string Token() const;
  // PEM of the test CA (https mode).
  std::string CaFile() const;
  // POST (or GET when pathAndQuery starts with "GET ") to the control
  // interface; returns the HTTP status, body in *out.
  int Control(const std::string& pathAndQuery, const std::string& body = "",
              std::string* out = nullptr);
  // One value of /_emu/counters (negative on failure).
  int Counter(const std::string& kind);
  // Moves an item of the drive (of account's drive when given) the way a
  // user does in the service's own web interface (/_emu/move): at once,
  // keeping its resource id, digest and times. The HTTP status: 200 moved,
  // 404 nothing at from, 409 something at to or no folder for it, 400 a
  // path the drive cannot hold.
  int MoveOnDrive(const std::string& from, const std::string& to,
                  const std::string& account = "");
  // Writes APPROOT/etc/service.json (oauth_url = api_url = BaseUrl(),
  // web_url, redirect_url, client_id, ca_file in https mode) and
  // APPROOT/etc/service_secret.json (mode 0600).
  int WriteServiceSettings(const std::string& appRoot) const;

  int Port() const { return iPort; }
  pid_t Pid() const { return pid; }

 private:
  Options opt;
  std::string strTempDir;  // owned temporary folder (data, certs)
  std::string strDataDir;
  std::string strCaFile;
  pid_t pid = -1;
  int iPort = 0;
};

#endif  // CIRRAD_TESTS_EMULATOR_FIXTURE_H_
