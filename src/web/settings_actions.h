// settings_actions.h - the web back end's actions on the session's user's
// settings:
//
//   check_set         read-only: "settle", whether settings were ever stored
//   get_conf          read-only: "conf", the settings (the defaults when
//                     none load)
//   set_conf          changing: stores "conf" (the settings file's JSON),
//                     creates the synchronised folder as the user, registers
//                     its share, and starts the daemon (first setup) or
//                     restarts it (a change it reads only at its start)
//   first_run_plan    read-only: what a first synchronisation of "conf"
//                     would carry each way, counted as the user
//
// "conf" is checked whole (Is_Conf_Well_Formed) before any file or folder
// is touched. Threads: the CGI's one thread; children that become the user.
// Results: 0, or the failure's negative result (the answer is written
// either way, to stdout).
#ifndef CIRRAD_SETTINGS_ACTIONS_H_
#define CIRRAD_SETTINGS_ACTIONS_H_

#include <cstddef>

class O_CGI_AGENT;
struct json_object;

// Largest "conf" text taken (the settings of one user).
constexpr size_t kMaxConfText = 256 * 1024;

// True for settings as the page sends them: the JSON types of the settings
// file and values this program can act on (a synchronised folder path
// other than "/", caps in range, folder filters in the picker's form).
[[nodiscard]] bool Is_Conf_Well_Formed(json_object* pConf);

int Cgi_Check_Set(const O_CGI_AGENT& agent, const char* pszUser);
int Cgi_GetConf(const O_CGI_AGENT& agent, const char* pszUser);
int Cgi_SetConf(const O_CGI_AGENT& agent, const char* pszUser);
int Cgi_First_Run_Plan(const O_CGI_AGENT& agent, const char* pszUser);

#endif  // CIRRAD_SETTINGS_ACTIONS_H_
