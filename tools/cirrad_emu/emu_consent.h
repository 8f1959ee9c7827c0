// emu_consent.h - the consent page the emulated service shows at its
// authorisation address, and the address its buttons lead the browser to.
// Threads: all functions are reentrant.
#ifndef CIRRAD_EMU_CONSENT_H_
#define CIRRAD_EMU_CONSENT_H_

#include <string>

namespace emu {

// Text with &, <, >, " and ' replaced by character references.
std::string HtmlEscape(const std::string& s);

// The whole HTML page asking the account holder to let the app use the
// drive. Its form posts back to "/authorize" with the request's client id,
// state (only when the request carried one) and the pressed button as
// "decision" ("allow" or "deny").
std::string ConsentPage(const std::string& clientId, bool hasState,
                        const std::string& state);

// The app's redirect address with the outcome appended: "code=C" when the
// user allowed, "error=access_denied" when not (code empty), then
// "&state=S" when the request carried a state (hasState).
std::string ConsentRedirect(const std::string& redirectUrl, const std::string& code,
                            bool hasState, const std::string& state);

}  // namespace emu

#endif  // CIRRAD_EMU_CONSENT_H_
