// The one-time codes that carry a bank link's values from the link window to
// the page in the user's browser, and the plugin command that issues them.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/plugin.h"

namespace app_lib::local_server {

// The browser hand-off of a bank link carries nothing in its address that
// another account could use, as the address stands on the browser's command
// line: the link window swaps the link's values for a one-time code, and the
// page in the browser redeems the code here (POST of the code as the body).
// Only a connection of this user's own programs may redeem.
inline constexpr std::string_view HAND_OFF_PATH = "/hand-off";
inline constexpr std::chrono::seconds HAND_OFF_CODE_LIFETIME{120};
// A code is 32 characters; a longer body is no code and is not kept.
inline constexpr std::size_t MAX_HAND_OFF_BODY = 1024;

// What the page in the browser needs to go on with the link.
struct HandOff {
  std::string access_token; // the service sign-in; empty when signed out
  std::string link_token, proxy_base, flow;
};

// A fresh code for the values: 32 lower-case hex characters, good once, for
// HAND_OFF_CODE_LIFETIME, or the failure of the random source. Only the newest
// few codes are kept.
shell::Result<std::string> issue_hand_off_code(HandOff values);
// The values of a live code, which is then spent; nothing for any other text.
std::optional<HandOff> redeem_hand_off_code(std::string_view code);
// The answer to a redeemed code: {"access_token", "flow", "proxy_base", "token"}.
std::string hand_off_json(const HandOff &values);
// The clock the codes' lifetime is read from; nullptr restores the steady clock (tests).
using HandOffClock = std::function<std::chrono::steady_clock::time_point()>;
void set_hand_off_clock(HandOffClock clock);

// "plugin:local-server|hand_off_code" {linkToken, accessToken?, proxyBase?, flow?} → {code}.
class HandOffPlugin : public shell::Plugin {
public:
  std::string name() const override { return "local-server"; }
  std::vector<shell::Command> commands() override;
};

} // namespace app_lib::local_server
