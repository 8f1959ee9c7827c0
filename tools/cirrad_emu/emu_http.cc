// emu_http.cc - see emu_http.h.
#include "emu_http.h"

#include <ctype.h>
#include <time.h>

#include "emu_store.h"

namespace emu {

// Supplies the building blocks of the HTTP answers: the clock, URL and form decoding, number
// parsing and JSON bodies. The three senders of errors and links each build a json-c object and
// hand it to SendJson, which turns it into text through JsonText and fills in the response. No
// state is kept between calls.
int64_t Now() { return static_cast<int64_t>(time(nullptr)); }

// Works on bytes, so a UTF-8 character becomes one escape per byte. Slash and colon are coded too:
// "disk:/a b" gives "disk%3A%2Fa%20b". The loop variable is unsigned because isalnum is undefined
// for negative values and the shift must give an index from 0 to 15.
std::string UrlEncode(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

static int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A percent sign without two hex digits after it is kept as text: "%41" gives "A", while "%4" and
// "%2G" stay unchanged.
std::string UrlDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && HexVal(s[i + 1]) >= 0 &&
               HexVal(s[i + 2]) >= 0) {
      out += static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Pairs are split before they are decoded, so a coded "%26" inside a value does not end it.
// "a=1&b&a=2" gives a = "2" and b = "": the last duplicate wins, and a name without "=" gets an
// empty value.
std::map<std::string, std::string> ParseForm(const std::string& body) {
  std::map<std::string, std::string> m;
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    std::string kv = body.substr(start, end - start);
    size_t eq = kv.find('=');
    if (!kv.empty()) {
      if (eq == std::string::npos) {
        m[UrlDecode(kv)] = "";
      } else {
        m[UrlDecode(kv.substr(0, eq))] = UrlDecode(kv.substr(eq + 1));
      }
    }
    start = end + 1;
  }
  return m;
}

// Strict decimal parse of a 64-bit number.
bool ParseInt(const std::string& s, int64_t* out) {
  // The minus sign counts towards the 18 characters. On each failing path *out stays untouched, so
  // a default set by the caller survives.
  if (s.empty() || s.size() > 18) return false;  // no overflow possible
  size_t i = 0;
  bool neg = false;
  if (s[0] == '-') {
    neg = true;
    i = 1;
    if (s.size() == 1) return false;
  }
  int64_t v = 0;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = neg ? -v : v;
  return true;
}

std::string JsonText(json_object* j) {
  // json-c keeps the returned text inside j, so it is copied into a string before the caller frees
  // the object.
  return json_object_to_json_string_ext(
      j, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

// The object stays with the caller; just its text goes into the response.
void SendJson(httplib::Response& res, int status, json_object* j) {
  res.status = status;
  res.set_content(JsonText(j), "application/json; charset=utf-8");
}

// The service's error object: "error" (a short code), "description" and
// "message" (texts).
void SendError(httplib::Response& res, int status, const char* code,
               const std::string& description) {
  JsonPtr j(json_object_new_object());
  json_object_object_add(j.get(), "error", json_object_new_string(code));
  json_object_object_add(j.get(), "description",
                         json_object_new_string(description.c_str()));
  json_object_object_add(j.get(), "message",
                         json_object_new_string(description.c_str()));
  SendJson(res, status, j.get());
}

const char* ErrorCodeFor(int status) {
  switch (status) {
    case 400:
      return "BadRequest";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "NotFound";
    case 409:
      return "Conflict";
    case 423:
      return "Locked";
    case 429:
      return "TooManyRequests";
    case 503:
      return "ServiceUnavailable";
    case 507:
      return "InsufficientStorage";
    default:
      // A status without a case falls back by range: 502 gives "InternalError", 418 gives "Error".
      return status >= 500 ? "InternalError" : "Error";
  }
}

// OAuth error answer: {"error": ..., "error_description": ...}.
void SendOAuthError(httplib::Response& res, const char* error,
                    const char* description) {
  JsonPtr j(json_object_new_object());
  json_object_object_add(j.get(), "error", json_object_new_string(error));
  json_object_object_add(j.get(), "error_description",
                         json_object_new_string(description));
  SendJson(res, 400, j.get());
}

void SendLink(httplib::Response& res, int status, const std::string& href,
              const char* method, const std::string& operationId) {
  JsonPtr j(json_object_new_object());
  if (!operationId.empty()) {
    json_object_object_add(j.get(), "operation_id",
                           json_object_new_string(operationId.c_str()));
  }
  json_object_object_add(j.get(), "href", json_object_new_string(href.c_str()));
  json_object_object_add(j.get(), "method", json_object_new_string(method));
  json_object_object_add(j.get(), "templated", json_object_new_boolean(0));
  SendJson(res, status, j.get());
}

}  // namespace emu
