// daemon_launch.h - starting the real daemon cirradd over a ClientEnv (its
// emulator, app root and logged-in home folder), for tests and benchmarks:
// the settings file of a synchronised folder, and the process with the
// environment the NAS gives it and folders of the platform layer.
// Results: 0 or -1; the daemon's pid or -1. Any thread may call these.
#ifndef CIRRAD_TESTS_DAEMON_LAUNCH_H_
#define CIRRAD_TESTS_DAEMON_LAUNCH_H_

#include <sys/types.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "cirrad_setting.h"
#include "client_env.h"
#include "run_program.h"

namespace daemon_launch {

// Writes HOME/.cirrad/cirrad_setting.json: USER's defaults over the
// synchronised folder LOCAL, both directions on, changed by ADJUST when
// given (deletions, filters, limits). 0, or -1 when the file cannot be made.
inline int WriteSettings(
    const std::string& home, const std::string& user, const std::string& local,
    const std::function<void(Cirrad_Setting*)>& adjust = nullptr) {
  Cirrad_Setting s;
  if (s.SetDefault(user.c_str(), home.c_str()) != 0) return -1;
  free(s.pszLocalRoot);
  free(s.pszLocalRootPath);
  s.pszLocalRoot = strdup(local.c_str());
  s.pszLocalRootPath = strdup(local.c_str());
  s.bEnableUpload = true;
  s.bEnableDownload = true;
  if (adjust) adjust(&s);
  return s.Save((home + "/.cirrad/cirrad_setting.json").c_str()) == 0 ? 0 : -1;
}

// Starts BUILD/cirradd as USER over the environment's home and app root,
// with platform and volume folders of its own (ROOT/platform, ROOT/volumes)
// and EXTRA added to its environment (timing knobs); its log is
// ROOT/daemon.log. With RUN_AS (an account's name) it runs as that user
// through setuidgid, as the NAS starts it. The pid, or -1.
inline pid_t Start(const std::string& build, const client_test::ClientEnv& env,
                   const std::string& user,
                   const std::map<std::string, std::string>& extra = {},
                   const std::string& runAs = "") {
  client_test::MkdirP(env.root + "/platform");
  client_test::MkdirP(env.root + "/volumes");
  std::map<std::string, std::string> vars;
  vars["HOME"] = env.home;
  vars["USER"] = user;
  vars["CIRRAD_APP_ROOT"] = env.appRoot;
  vars["CIRRAD_PLATFORM_ROOT"] = env.root + "/platform";
  vars["CIRRAD_VOLUME_ROOT"] = env.root + "/volumes";
  for (const auto& kv : extra) vars[kv.first] = kv.second;
  const std::string daemon = build + "/cirradd";
  if (!runAs.empty()) {
    return StartProgram("/usr/bin/setuidgid",
                        {runAs, daemon, env.root + "/daemon.log"},
                        EnvironmentWith(vars));
  }
  return StartProgram(daemon, {env.root + "/daemon.log"}, EnvironmentWith(vars));
}

}  // namespace daemon_launch

#endif  // CIRRAD_TESTS_DAEMON_LAUNCH_H_
