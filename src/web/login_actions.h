// login_actions.h - the web back end's actions of the drive sign-in and of
// the account, for the session's user:
//
//   login             the service's redirect back (no session; "code",
//                     "state"): the callback's small page, never JSON
//   check_login       read-only: "login", and "url"/"reason" when not
//                     signed in, "account", "pending", "unconfirmed"
//   begin_login       changing: a one-time state (login_state.h) and the
//                     authorisation address carrying it
//   login_choice      changing: "use" new or old, for a sign-in to another
//                     drive account kept aside
//   logout            changing, refused while read-only: stops the daemon
//                     and removes all of the user's app data
//   userinfo          read-only: the account's quota and the failed-upload
//                     log's presence
//
// The callback acts only on a state this program handed out, once, for the
// live session the sign-in was started from; a sign-in to another drive
// account than the one the user's tables belong to is kept aside until the
// user answers on the page. Token files are read and written as the user.
// Threads: the CGI's one thread; children that become the user.
// Results: 0, or the failure's negative result (the answer is written
// either way, to stdout); Cgi_Login returns 0 whatever became of the login.
#ifndef CIRRAD_LOGIN_ACTIONS_H_
#define CIRRAD_LOGIN_ACTIONS_H_

class O_CGI_AGENT;

// The login callback: writes the HTML header and its page.
int Cgi_Login(const O_CGI_AGENT& agent);

int Cgi_Check_Login(const O_CGI_AGENT& agent, const char* pszUser);
int Cgi_Begin_Login(const O_CGI_AGENT& agent, const char* pszUser);
int Cgi_Login_Choice(const O_CGI_AGENT& agent, const char* pszUser);
int Cgi_Logout(const O_CGI_AGENT& agent, const char* pszUser);
int Cgi_UserInfo(const O_CGI_AGENT& agent, const char* pszUser);

#endif  // CIRRAD_LOGIN_ACTIONS_H_
