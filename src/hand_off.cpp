// The hand-off codes' store, good once and for a short while, and the command
// the link window asks one of.
#include "src/hand_off.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "shell/random.h"

namespace app_lib::local_server {

namespace {

struct HandOffCode {
  std::string code;
  HandOff values;
  std::chrono::steady_clock::time_point expires;
};
constexpr std::size_t kMaxHandOffCodes = 8;
std::mutex hand_off_mutex;
std::vector<HandOffCode> hand_off_codes;
HandOffClock hand_off_clock; // under hand_off_mutex; empty: the steady clock

std::chrono::steady_clock::time_point hand_off_now() {
  return hand_off_clock ? hand_off_clock() : std::chrono::steady_clock::now();
}

void drop_expired(std::chrono::steady_clock::time_point now) {
  std::erase_if(hand_off_codes, [now](const HandOffCode &c) { return c.expires <= now; });
}

// Compares every byte whatever the first difference, so the time taken tells nothing.
bool same_code(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

} // namespace

void set_hand_off_clock(HandOffClock clock) {
  std::lock_guard lock(hand_off_mutex);
  hand_off_clock = std::move(clock);
}

shell::Result<std::string> issue_hand_off_code(HandOff values) {
  auto code = shell::random_hex(16);
  if (!code) return code;
  std::lock_guard lock(hand_off_mutex);
  const auto now = hand_off_now();
  HandOffCode entry{*code, std::move(values), now + HAND_OFF_CODE_LIFETIME};
  drop_expired(now);
  if (hand_off_codes.size() >= kMaxHandOffCodes) hand_off_codes.erase(hand_off_codes.begin());
  hand_off_codes.push_back(std::move(entry));
  return code;
}

std::optional<HandOff> redeem_hand_off_code(std::string_view code) {
  std::lock_guard lock(hand_off_mutex);
  drop_expired(hand_off_now());
  for (auto it = hand_off_codes.begin(); it != hand_off_codes.end(); ++it) {
    if (!same_code(it->code, code)) continue;
    HandOff values = std::move(it->values);
    hand_off_codes.erase(it);
    return values;
  }
  return std::nullopt;
}

std::string hand_off_json(const HandOff &v) {
  return nlohmann::json{
      {"access_token", v.access_token}, {"token", v.link_token}, {"proxy_base", v.proxy_base}, {"flow", v.flow}}
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<shell::Command> HandOffPlugin::commands() {
  return {
      {"hand_off_code", shell::RunOn::main,
       [](const shell::Request &r, shell::Reply reply) {
         // Every value is text; only the link token must be there.
         HandOff values;
         for (auto [name, into] :
              {std::pair{"accessToken", &values.access_token}, std::pair{"linkToken", &values.link_token},
               std::pair{"proxyBase", &values.proxy_base}, std::pair{"flow", &values.flow}}) {
           const auto value = r.args.value(name, nlohmann::json(""));
           if (!value.is_string())
             return reply(shell::Response::fail(std::string("hand_off_code needs text as `") + name + "`"));
           *into = value.get<std::string>();
         }
         if (values.link_token.empty())
           return reply(shell::Response::fail("hand_off_code needs the link token as `linkToken`"));
         const auto code = issue_hand_off_code(std::move(values));
         if (!code) return reply(shell::Response::fail(code));
         reply(shell::Response::ok({{"code", *code}}));
       }},
  };
}

} // namespace app_lib::local_server
