// activity_actions.cc - the page's activity actions: one query of the
// user's daemon each, its answer handed on.
#include "activity_actions.h"

#include <json-c/json.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cgi_support.h"
#include "cirrad_lib.h"
#include "cirrad_log.h"
#include "nas_cgi.h"
#include "nas_platform.h"
#include "raii.h"

namespace {

// Longest id or limit taken from the page (a whole decimal number).
constexpr size_t kMaxNumberDigits = 18;
// A larger limit is lowered to this, not refused: 9999 is asked as 500.
constexpr long long kJournalMax = 500;

enum class Kind { Read, Change };

// Writes the answer and hands iResult back, so a caller can answer and leave in one return. The
// table depends on the kind: -22 becomes 5006 for a read and 5401 for a change.
int Fail(Kind kind, int iResult) {
  return kind == Kind::Read ? Error_Response_of_Get(iResult)
                            : Error_Response_of_Set(iResult);
}

// The daemon's refusal of a request, with its own words.
int Refused(Kind kind, const char* pszError) {
  // pszError points into the answer object held by Ask_Daemon, which lives until this returns.
  JsonPtr json(Json_Dict_Init());
  Json_Dict_Add_Bool(json.get(), "success", false);
  Json_Dict_Add_Int(json.get(), "error_code", kind == Kind::Read ? 5006 : 5401);
  Json_Dict_Add_Str(json.get(), "error_msg", pszError);
  Put_Json(json.get());
  return -1;
}

// Refuses null, empty text, signs, blanks and more than 18 digits. Eighteen nines are still below
// the largest long long, so strtoll cannot overflow on what passes, and no line break can get into
// the request line.
bool Is_Whole_Number(const char* psz) {
  if (psz == nullptr || psz[0] == '\0' || strlen(psz) > kMaxNumberDigits)
    return false;
  for (const char* p = psz; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

// Asks the user's daemon strRequest and writes its answer for the page.
int Ask_Daemon(Kind kind, const char* pszUser, const std::string& strRequest) {
  bool bLogin = false;
  // The sign-in is checked first, so a user who is not signed in is told that, whether or not a
  // daemon runs.
  int rc = Check_Login(pszUser, &bLogin);
  if (rc != 0) return Fail(kind, rc);
  if (!bLogin) return Fail(kind, -2);
  if (!Is_Daemon_Enabled(pszUser)) return Fail(kind, -301);
  std::string answer;
  rc = Query_Daemon(pszUser, strRequest, &answer);
  // A daemon that is starting has no socket yet; one that ended has none.
  if (rc == -ENOENT || rc == -ECONNREFUSED || rc == -ENOTCONN || rc == -EAGAIN) {
    // -ENOENT is -2, which both answer tables read as "not logged in". Without this step a missing
    // socket would be reported as a missing sign-in.
    return Fail(kind, -301);
  }
  if (rc != 0) {
    CIR_LOG("Query of the daemon failed: %d\n", rc);
    return Fail(kind, rc);
  }
  JsonPtr json(Json_From_String(answer.c_str()));
  json_object* pOk = nullptr;
  // Query_Daemon hands the text over unchecked, so nothing is read from it until it is an object
  // with a boolean "ok". pOk is borrowed from json and must not be released.
  if (!json || !json_object_is_type(json.get(), json_type_object) ||
      !json_object_object_get_ex(json.get(), "ok", &pOk) ||
      !json_object_is_type(pOk, json_type_boolean)) {
    CIR_LOG("The daemon's answer is not a JSON object\n");
    return Fail(kind, -EPROTO);
  }
  if (!json_object_get_boolean(pOk)) {
    // A missing "error" or a JSON null gives a null string here, so {"ok": false} is answered with
    // "refused".
    json_object* pError = nullptr;
    const char* pszError = json_object_object_get_ex(json.get(), "error", &pError)
                               ? json_object_get_string(pError)
                               : nullptr;
    return Refused(kind, pszError != nullptr ? pszError : "refused");
  }
  // Added to the daemon's own object, which takes over the new value; "ok" and the other keys stay
  // as they came.
  json_object_object_add(json.get(), "success", json_object_new_boolean(1));
  Put_Json(json.get());
  return 0;
}

}  // namespace

int Cgi_Summary(const O_CGI_AGENT& /*agent*/, const char* pszUser) {
  return Ask_Daemon(Kind::Read, pszUser, "summary");
}

int Cgi_Journal(const O_CGI_AGENT& agent, const char* pszUser) {
  const char* pszLimit = agent.Get_Param("limit");
  // Without a limit the number is left out, and the daemon's own default applies.
  if (pszLimit == nullptr || pszLimit[0] == '\0') {
    return Ask_Daemon(Kind::Read, pszUser, "journal");
  }
  if (!Is_Whole_Number(pszLimit)) return Fail(Kind::Read, -22);
  long long limit = strtoll(pszLimit, nullptr, 10);
  // "0" and "000" pass the digit test and are refused here.
  if (limit < 1) return Fail(Kind::Read, -22);
  if (limit > kJournalMax) limit = kJournalMax;
  return Ask_Daemon(Kind::Read, pszUser, "journal " + std::to_string(limit));
}

int Cgi_Conflicts(const O_CGI_AGENT& /*agent*/, const char* pszUser) {
  return Ask_Daemon(Kind::Read, pszUser, "conflicts");
}

int Cgi_Left_Out(const O_CGI_AGENT& /*agent*/, const char* pszUser) {
  return Ask_Daemon(Kind::Read, pszUser, "left_out");
}

int Cgi_Dismiss_Conflict(const O_CGI_AGENT& agent, const char* pszUser) {
  const char* pszId = agent.Get_Param("id");
  // A missing id is a null pointer and is stopped here, before it could be appended to a string.
  // The id goes on as typed; with 18 digits the request is 26 characters, well under
  // kQueryRequestMax.
  if (!Is_Whole_Number(pszId)) return Fail(Kind::Change, -22);
  return Ask_Daemon(Kind::Change, pszUser, std::string("dismiss ") + pszId);
}

int Cgi_Retry_Now(const O_CGI_AGENT& /*agent*/, const char* pszUser) {
  return Ask_Daemon(Kind::Change, pszUser, "retry");
}
