// cirrad_adminlogin: stand-in for the NAS administration's login. Opens a web
// session for a NAS user and prints its id, so that the app's page and the
// tests can call the web back end as that user would.
//
//   cirrad_adminlogin [--addr ADDR] [--lifetime SECONDS] USER
//       reads the user's password from the first line of standard input and
//       checks it through PAM (service "cirrad")
//   cirrad_adminlogin --no-password [--addr ADDR] [--lifetime SECONDS] USER
//       test shortcut without a password; only root may use it
//
// ADDR is the client address the session is bound to (default 127.0.0.1,
// "-" for any). Must run as root: the login records belong to root.
// Exit status: 0 session opened; 1 refused (wrong password, unknown user,
// not root); 2 usage.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#ifdef CIRRAD_HAVE_PAM
#include <security/pam_appl.h>
#endif

#include "nas_cgi.h"

namespace {

int Usage() {
  fprintf(stderr,
          "usage: cirrad_adminlogin [--no-password] [--addr ADDR] "
          "[--lifetime SECONDS] USER\n"
          "  (the password is read from the first line of standard input)\n");
  return 2;
}

#ifdef CIRRAD_HAVE_PAM
struct Secret {
  const std::string* pPassword;
};

// Answers PAM's password prompt with the password read from stdin; any
// other prompt gets no answer.
int Converse(int n, const struct pam_message** msg, struct pam_response** resp,
             void* data) {
  if (n <= 0 || n > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
  auto* secret = static_cast<Secret*>(data);
  auto* out = static_cast<struct pam_response*>(
      calloc(static_cast<size_t>(n), sizeof(struct pam_response)));
  if (out == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < n; ++i) {
    if (msg[i]->msg_style == PAM_PROMPT_ECHO_OFF) {
      out[i].resp = strdup(secret->pPassword->c_str());
    }
  }
  *resp = out;
  return PAM_SUCCESS;
}

bool Check_Password(const char* pszUser, const std::string& password) {
  Secret secret{&password};
  struct pam_conv conv = {Converse, &secret};
  pam_handle_t* pam = nullptr;
  if (pam_start("cirrad", pszUser, &conv, &pam) != PAM_SUCCESS) return false;
  int rc = pam_authenticate(pam, PAM_DISALLOW_NULL_AUTHTOK);
  if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(pam, 0);
  pam_end(pam, rc);
  return rc == PAM_SUCCESS;
}
#else
bool Check_Password(const char*, const std::string&) {
  fprintf(stderr, "built without PAM: only --no-password works\n");
  return false;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  bool bNoPassword = false;
  std::string strAddr = "127.0.0.1";
  int iLifetime = kSessionLifetime;
  const char* pszUser = nullptr;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--no-password") {
      bNoPassword = true;
    } else if (a == "--addr" && i + 1 < argc) {
      strAddr = argv[++i];
    } else if (a == "--lifetime" && i + 1 < argc) {
      char* end = nullptr;
      long v = strtol(argv[++i], &end, 10);
      if (*end != '\0' || v <= 0 || v > 7L * 24 * 3600) return Usage();
      iLifetime = static_cast<int>(v);
    } else if (pszUser == nullptr && !a.empty() && a[0] != '-') {
      pszUser = argv[i];
    } else {
      return Usage();
    }
  }
  if (pszUser == nullptr) return Usage();
  if (geteuid() != 0 || getuid() != 0) {
    fprintf(stderr, "cirrad_adminlogin: must run as root\n");
    return 1;
  }
  if (getpwnam(pszUser) == nullptr) {
    fprintf(stderr, "cirrad_adminlogin: no such user\n");
    return 1;
  }
  if (!bNoPassword) {
    std::string password;
    std::getline(std::cin, password);
    if (!Check_Password(pszUser, password)) {
      fprintf(stderr, "cirrad_adminlogin: login refused\n");
      return 1;
    }
  }
  std::string sid;
  int rc = Open_Session(pszUser, strAddr == "-" ? nullptr : strAddr.c_str(),
                        iLifetime, &sid);
  if (rc != 0) {
    fprintf(stderr, "cirrad_adminlogin: cannot open a session: %s\n", strerror(-rc));
    return 1;
  }
  printf("%s\n", sid.c_str());
  return 0;
}
