// daemon_actions.h - the web back end's actions on the session's user's
// daemon:
//
//   check_enable      read-only: "enable"; an enabled user whose daemon does
//                     not show up within a short grace is taken off the list
//   enable            changing, refused while read-only: enabled and started
//                     (undone when a step fails)
//   disable           changing, refused while read-only: off the list and
//                     stopped
//   status            read-only: the board, "delete_hold", "paused",
//                     "paused_until"
//   error_list        read-only: the paths of the failed-upload log, read
//                     after becoming the user
//   pause             changing, refused while read-only: "for" empty, hour
//                     or tonight
//   resume            changing, refused while read-only
//   check_now         changing: the running daemon looks at both sides now
//   confirm_delete    changing, refused while read-only: confirms the
//                     deletion hold of exactly "count" the board shows
//   admin_overview    read-only, administrators' sessions only (5005): every
//                     enabled user's daemon
//
// Threads: the CGI's one thread; children that become the user.
// Results: 0, or the failure's negative result (the answer is written
// either way, to stdout).
#ifndef CIRRAD_DAEMON_ACTIONS_H_
#define CIRRAD_DAEMON_ACTIONS_H_

class O_CGI_AGENT;

int Cgi_Check_Enable(const O_CGI_AGENT& agent, const char* pszUser);
int Cgi_Enable(const O_CGI_AGENT& agent, const char* pszUser);
int Cgi_Disable(const O_CGI_AGENT& agent, const char* pszUser);
int Cgi_Status(const O_CGI_AGENT& agent, const char* pszUser);
int Cgi_ErrorList(const O_CGI_AGENT& agent, const char* pszUser);
int Cgi_Pause(const O_CGI_AGENT& agent, const char* pszUser);
int Cgi_Resume(const O_CGI_AGENT& agent, const char* pszUser);
int Cgi_Check_Now(const O_CGI_AGENT& agent, const char* pszUser);
int Cgi_Confirm_Delete(const O_CGI_AGENT& agent, const char* pszUser);
int Cgi_Admin_Overview(const O_CGI_AGENT& agent, const char* pszUser);

#endif  // CIRRAD_DAEMON_ACTIONS_H_
