// emu_consent.cc - see emu_consent.h.
#include "emu_consent.h"

#include "emu_http.h"

namespace emu {

// Builds the HTML page on which the account holder allows or denies access, and the address the
// browser is sent to afterwards. The values ConsentPage puts into the markup first go through
// HtmlEscape, while ConsentRedirect codes the state with UrlEncode, since it lands in a query
// string. The functions share no state: client id and state travel through the page as hidden form
// fields and come back with the pressed button.
std::string HtmlEscape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  // The input is read once and the output is not scanned again, so the ampersand of an inserted
  // reference is not escaped a second time. The double quote has to be covered because ConsentPage
  // places the result inside double-quoted attributes.
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string ConsentPage(const std::string& clientId, bool hasState,
                        const std::string& state) {
  std::string page =
      "<!DOCTYPE html>\n"
      "<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Allow access to your drive</title>\n"
      "<style>\n"
      "body{font-family:system-ui,sans-serif;background:#eef1f5;margin:0;"
      "display:flex;min-height:100vh;align-items:center;justify-content:center}\n"
      "main{background:#fff;border-radius:12px;padding:28px 32px;max-width:380px;"
      "box-shadow:0 4px 24px rgba(0,0,0,.12)}\n"
      "h1{font-size:20px;margin:0 0 12px}p{color:#444;line-height:1.5}\n"
      "code{font-size:12px;color:#666;word-break:break-all}\n"
      ".buttons{display:flex;gap:12px;justify-content:flex-end;margin-top:24px}\n"
      "button{font:inherit;padding:9px 20px;border-radius:8px;border:1px solid #bbb;"
      "background:#fff;cursor:pointer}\n"
      "button.allow{background:#2f6fde;border-color:#2f6fde;color:#fff}\n"
      "</style></head>\n"
      "<body><main>\n"
      "<h1>Allow access to your drive?</h1>\n"
      "<p>The application <code>" +
      HtmlEscape(clientId) +
      "</code> asks to read and change the files on your cloud drive and to "
      "see how much space is used.</p>\n"
      "<form method=\"post\" action=\"/authorize\">\n"
      "<input type=\"hidden\" name=\"response_type\" value=\"code\">\n"
      "<input type=\"hidden\" name=\"client_id\" value=\"" +
      HtmlEscape(clientId) + "\">\n";
  // A state that is present but empty still gets its field, so the app receives an empty state
  // back rather than none.
  if (hasState) {
    page += "<input type=\"hidden\" name=\"state\" value=\"" + HtmlEscape(state) +
            "\">\n";
  }
  page +=
      "<div class=\"buttons\">\n"
      "<button type=\"submit\" name=\"decision\" value=\"deny\">Deny</button>\n"
      "<button type=\"submit\" name=\"decision\" value=\"allow\" "
      "class=\"allow\" autofocus>Allow</button>\n"
      "</div></form></main></body></html>\n";
  return page;
}

std::string ConsentRedirect(const std::string& redirectUrl, const std::string& code,
                            bool hasState, const std::string& state) {
  std::string url = redirectUrl;
  // A redirect address that already has a query is extended with "&". "/cb" with code "ab" and
  // state "x y" becomes "/cb?code=ab&state=x%20y". The code is appended as it stands, so it must
  // hold characters that need no coding in a URL.
  url += url.find('?') == std::string::npos ? "?" : "&";
  url += code.empty() ? std::string("error=access_denied") : "code=" + code;
  if (hasState) url += "&state=" + UrlEncode(state);
  return url;
}

}  // namespace emu
