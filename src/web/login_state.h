// login_state.h - the one-time states of the drive sign-ins that users start
// from the app's page. The state travels to the service in the
// authorisation address and comes back to the login callback, which takes
// it: a callback whose state was not handed out by this module for a live
// sign-in, or was already taken, is not a sign-in anyone started.
//
// Store: one file per state in App_Path("var/login") (the folder made by
// root, mode 0700, and refused when it is a link, belongs to someone else
// or is open to others), named by the state itself (32 lower-case hex
// digits from the kernel's random source), mode 0600, holding one line
// "USER SESSION_DIGEST EXPIRY" (the MD5 of the web session the sign-in was
// started from, seconds since the epoch). The store is root's: no NAS user
// can read, plant or keep a state, and the callback, which comes without a
// session, finds the state's user without looking into any home folder.
// A user has at most one state: a new sign-in replaces the older one, and
// expired states are dropped whenever a state is made.
//
// Threads: reentrant; processes meet in the folder (a state is taken by
// the one process whose unlink succeeds).
// Results: 0 or a negative error number, per function.
#ifndef CIRRAD_LOGIN_STATE_H_
#define CIRRAD_LOGIN_STATE_H_

#include <string>

// Lifetime of a sign-in's state, seconds.
constexpr int kLoginStateLifetime = 600;

// True for a text of the state's form (32 lower-case hex digits).
[[nodiscard]] bool Is_Login_State(const char* pszState);

// Makes a new state for the user's sign-in from the session whose digest is
// pszSessionDigest. 0 and the state in *pState; -22 bad argument; -13 the
// store is not root's own; a negated errno.
[[nodiscard]] int Make_Login_State(const char* pszUser, const char* pszSessionDigest,
                                   std::string* pState);

// Takes (removes) the state and gives its user and session digest. 0; -22
// not a state's form; -5000 no such state, already taken, or expired (an
// expired one is removed all the same); -13 the store is not root's own.
[[nodiscard]] int Take_Login_State(const char* pszState, std::string* pUser,
                                   std::string* pSessionDigest);

#endif  // CIRRAD_LOGIN_STATE_H_
