// emu_http.h - small helpers of the emulator's HTTP answers: URL and form
// coding, strict number parsing, JSON answers and the service's error
// objects. Threads: all functions are reentrant.
#ifndef CIRRAD_EMU_HTTP_H_
#define CIRRAD_EMU_HTTP_H_

#include <httplib.h>
#include <json-c/json.h>
#include <stdint.h>

#include <map>
#include <string>

namespace emu {

int64_t Now();
std::string UrlEncode(const std::string& s);
std::string UrlDecode(const std::string& s);
// An application/x-www-form-urlencoded body as name -> value.
std::map<std::string, std::string> ParseForm(const std::string& body);
// Strict decimal parse of a 64-bit number (at most 18 digits).
bool ParseInt(const std::string& s, int64_t* out);
std::string JsonText(json_object* j);
void SendJson(httplib::Response& res, int status, json_object* j);
// The service's error object: "error" (a short code), "description" and
// "message" (texts).
void SendError(httplib::Response& res, int status, const char* code,
               const std::string& description);
// The short code of the error object for a status.
const char* ErrorCodeFor(int status);
// OAuth error answer (400): {"error": ..., "error_description": ...}.
void SendOAuthError(httplib::Response& res, const char* error,
                    const char* description);
// A link answer: {"operation_id"?, "href", "method", "templated": false}.
void SendLink(httplib::Response& res, int status, const std::string& href,
              const char* method, const std::string& operationId);

}  // namespace emu

#endif  // CIRRAD_EMU_HTTP_H_
