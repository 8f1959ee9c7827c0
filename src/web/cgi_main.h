// cgi_main.h - the web back end cirrad_cgi: one request of the app's page,
// read from the CGI environment and standard input, answered on standard
// output. The web server runs the program once per request, with root's
// rights as the NAS runs its own CGIs; it acts only for the NAS user of the
// request's web session, writes one answer (a JSON object, or the login
// callback's small page) and exits with the handler's result.
//
// Every step that reads or writes the user's own files either runs in a
// child process that became the user, or after this process became the
// user for good (Become_User), so nothing a user can plant in a home folder
// makes root's rights reach further. The session id is never logged.
//
// Dispatch, in this order (every check before the action's handler):
//   1. a malformed request (nas_cgi.h): -22 through the Get table, nothing
//      of it believed, not even its session;
//   2. no "sid" and "act" login: the login callback (login_actions.h);
//   3. a request whose Origin (or Referer) is another site's: 5003;
//   4. no live session for "sid" from the request's address: 5000;
//   5. no "act": 5301; an "act" not in the table (exact, case-sensitive):
//      3202;
//   6. a POST-only action (one that changes something) not sent as a POST:
//      5004;
//   7. an action refused while the volume is read-only, on a read-only
//      volume: 5026;
//   8. the action's handler, for the session's user.
// Each action's handler and its answers are in the header of its file
// (login_actions.h, daemon_actions.h, settings_actions.h, folder_actions.h,
// activity_actions.h).
//
// Threads: one request per process; CgiMain is called once, on the main
// thread. Results: the handler's result (0 when a check above answered),
// the program's exit status.
#ifndef CIRRAD_CGI_MAIN_H_
#define CIRRAD_CGI_MAIN_H_

#include <cstddef>

class O_CGI_AGENT;

// An action's handler: answers the request for the session's user.
using CgiHandler = int (*)(const O_CGI_AGENT& agent, const char* pszUser);

// One entry of the dispatch table.
struct CgiAction {
  const char* pszName;    // the "act" value
  bool bPostOnly;         // changes something: taken only as a POST
  bool bReadOnlyRefused;  // refused (5026) while the volume is read-only
  CgiHandler pHandler;
};

// The dispatch table and its length (static storage, never freed).
[[nodiscard]] const CgiAction* Cgi_Actions(size_t* pCount);
// The table's entry for an "act" value, or null.
[[nodiscard]] const CgiAction* Find_Cgi_Action(const char* pszAct);

// Answers the request of this process. Returns the exit status.
int CgiMain();

#endif  // CIRRAD_CGI_MAIN_H_
