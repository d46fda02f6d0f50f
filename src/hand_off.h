// A bank link that goes on in the user's browser: the one-time code that takes
// it there, the browser page's session while the user is at the bank, the
// bank's outcome waiting for the main window, and the plugin commands of the
// app's own windows.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/plugin.h"

namespace app_lib::local_server {

// The browser's address and the deep link that comes back stand on command
// lines, which every account can read: they carry one-time codes only. The
// page in the browser swaps its code for a session here and hands the bank's
// outcome back the same way, over connections of this user's own programs
// alone (POSTs, the code, session or outcome as the body). The browser never
// holds the service's sign-in: the main window makes the service calls.
inline constexpr std::string_view HAND_OFF_PATH = "/hand-off";                 // code → session
inline constexpr std::string_view HAND_OFF_RESUME_PATH = "/hand-off/resume";   // session → link token
inline constexpr std::string_view HAND_OFF_RESULT_PATH = "/hand-off/result";   // outcome → result code
inline constexpr std::chrono::seconds HAND_OFF_CODE_LIFETIME{120};
// The user's trip to the bank takes minutes; a session outlives it, not the day.
inline constexpr std::chrono::seconds LINK_SESSION_LIFETIME{30 * 60};
// The main window takes the outcome as soon as the deep link is in.
inline constexpr std::chrono::seconds LINK_RESULT_LIFETIME{10 * 60};
// A code or a session is 32 characters, an outcome a few hundred; a longer
// body is none of these and is not kept.
inline constexpr std::size_t MAX_HAND_OFF_BODY = 4096;

// What the browser page needs to go on with the link, and what the app keeps.
struct HandOff {
  std::string link_token; // handed to the provider's script in the browser
  std::string flow;       // stays in the app; it goes back in the deep link
};

// The bank's outcome as the browser page hands it back.
struct LinkOutcome {
  std::string type;                            // "plaid-link-success" or "plaid-link-exit"
  std::string public_token;                    // success only
  std::optional<std::string> institution_name; // success, when the provider named one
};

// A fresh code for the values: 32 lower-case hex characters, good once, for
// HAND_OFF_CODE_LIFETIME, or the failure of the random source. Only the newest
// few codes are kept.
shell::Result<std::string> issue_hand_off_code(HandOff values);

// The browser page's side of the link.
struct BrowserLink {
  std::string session;    // kept by the page through the trip to the bank
  std::string link_token; // what resumes the provider's script
};
// Spends a live code on a session; nothing for any other text.
std::optional<BrowserLink> redeem_hand_off_code(std::string_view code);
// The same for a live session (the page back from the bank); nothing otherwise.
std::optional<BrowserLink> resume_link_session(std::string_view session);

// What the deep link back to the app carries: the flow value, and for a
// success the one-time code under which the outcome waits.
struct HandedBack {
  std::string result; // empty for an exit
  std::string flow;
};
// Ends a live session with the bank's outcome. Nothing for an unknown session,
// or when the random source fails.
std::optional<HandedBack> hand_back_outcome(std::string_view session, LinkOutcome outcome);
// The outcome for a result code, once; nothing for any other text.
std::optional<LinkOutcome> take_link_result(std::string_view code);

// The answers of the loopback server, as JSON text.
std::string browser_link_json(const BrowserLink &link); // {"session", "token"}
std::string handed_back_json(const HandedBack &back);   // {"flow", "result"?}
// An outcome from the page's JSON body: {"session", "type", "public_token"?, "institution_name"?}.
std::optional<std::pair<std::string, LinkOutcome>> parse_outcome(std::string_view body);

// The clock the lifetimes are read from; nullptr restores the steady clock (tests).
using HandOffClock = std::function<std::chrono::steady_clock::time_point()>;
void set_hand_off_clock(HandOffClock clock);

// "plugin:local-server|hand_off_code" {linkToken, flow?} → {code} (the link window),
// refused unless the loopback server holds its port (holds_port()): the
// browser is never sent to whoever holds it instead;
// "plugin:local-server|take_link_result" {result} → {type, public_token, institution_name?} (the main window).
class HandOffPlugin : public shell::Plugin {
public:
  std::string name() const override { return "local-server"; }
  std::vector<shell::Command> commands() override;
};

} // namespace app_lib::local_server
