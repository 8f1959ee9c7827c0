// activity_actions.h - the page's actions that tell the user what the
// daemon did, what is left and what needs them: each asks the user's
// daemon one request on its query socket (Query_Daemon, as the user) and
// hands its JSON object on to the page with "success": true added; the
// daemon's keys pass through unchanged (status_query.h describes them).
//
//   summary           "summary"        read-only
//   journal [limit]   "journal N"      read-only (limit 1..500, default 100)
//   conflicts         "conflicts"      read-only
//   left_out          "left_out"       read-only
//   dismiss_conflict  "dismiss ID"     changing (id: the conflict's id)
//   retry_now         "retry"          changing
//
// The dispatcher takes the changing ones only as a POST from the page's own
// origin, after the session was revived for pszUser.
// Failures are the back end's usual answers: 3201 when the user's daemon
// is not running (or not listening yet), 5028 when not signed in, 5006
// (read-only) or 5401 (changing) for a bad argument, an answer that is not
// a JSON object, and the daemon's own refusals ("error_msg" carries the
// daemon's "error", e.g. "no such conflict").
// Threads: the CGI's one thread; forks a child that becomes the user.
// Results: 0, or the failure's negative result (the answer is written
// either way, to stdout).
#ifndef CIRRAD_ACTIVITY_ACTIONS_H_
#define CIRRAD_ACTIVITY_ACTIONS_H_

class O_CGI_AGENT;

int Cgi_Summary(const O_CGI_AGENT& agent, const char* pszUser);
int Cgi_Journal(const O_CGI_AGENT& agent, const char* pszUser);
int Cgi_Conflicts(const O_CGI_AGENT& agent, const char* pszUser);
int Cgi_Left_Out(const O_CGI_AGENT& agent, const char* pszUser);
int Cgi_Dismiss_Conflict(const O_CGI_AGENT& agent, const char* pszUser);
int Cgi_Retry_Now(const O_CGI_AGENT& agent, const char* pszUser);

#endif  // CIRRAD_ACTIVITY_ACTIONS_H_
