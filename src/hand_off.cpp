// The stores of a browser link: hand-off codes (good once, for a short while),
// the browser page's sessions, and outcomes waiting for the main window; and
// the commands of the app's windows.
#include "src/hand_off.h"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "shell/random.h"
#include "src/local_server.h"

namespace app_lib::local_server {

namespace {

using Clock = std::chrono::steady_clock;

// Entries of one kind under fresh random keys, each until it expires; only the
// newest few are kept, so a page that asks again and again cannot pile them up.
template <typename T> struct Store {
  // One stored value under its key until it expires.
  struct Entry {
    std::string key;
    T value;
    Clock::time_point expires;
  };
  std::vector<Entry> entries;

  // Removes entries whose time has come; an entry expiring exactly now is already gone.
  void drop_expired(Clock::time_point now) {
    std::erase_if(entries, [now](const Entry &e) { return e.expires <= now; });
  }
  // Drops expired entries first, then erases the oldest when eight are live, so at most eight are
  // held. Example: a ninth code issued while the first eight are live makes the first
  // unredeemable. Keys are not checked for duplicates.
  void add(std::string key, T value, Clock::time_point expires, Clock::time_point now) {
    drop_expired(now);
    if (entries.size() >= 8) entries.erase(entries.begin());
    entries.push_back({std::move(key), std::move(value), expires});
  }
  typename std::vector<Entry>::iterator find(std::string_view key, Clock::time_point now);
};

// Compares every byte whatever the first difference, so the time taken tells nothing.
bool same_key(std::string_view a, std::string_view b) {
  // Every key issued here is 32 characters, so the size check only turns away text of another
  // length.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Prunes before searching, so an expired entry is never found, and compares every entry through
// same_key.
template <typename T>
typename std::vector<typename Store<T>::Entry>::iterator Store<T>::find(std::string_view key, Clock::time_point now) {
  drop_expired(now);
  return std::find_if(entries.begin(), entries.end(), [key](const Entry &e) { return same_key(e.key, key); });
}

// The clock is guarded too, so now() may only be called with the lock held.
std::mutex hand_off_mutex; // guards everything below
Store<HandOff> codes, sessions;
Store<LinkOutcome> results;
HandOffClock hand_off_clock; // empty: the steady clock

// With no clock set, the steady clock is used, so lifetimes do not shift when the wall time
// changes.
Clock::time_point now() { return hand_off_clock ? hand_off_clock() : Clock::now(); }

// Compact JSON; invalid UTF-8 in a value is replaced instead of throwing.
std::string dump(const nlohmann::json &j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

} // namespace

void set_hand_off_clock(HandOffClock clock) {
  std::lock_guard lock(hand_off_mutex);
  hand_off_clock = std::move(clock);
}

shell::Result<std::string> issue_hand_off_code(HandOff values) {
  // Sixteen random bytes as hex make the 32-character code. A failed draw is returned as the
  // failure.
  auto code = shell::random_hex(16);
  if (!code) return code;
  std::lock_guard lock(hand_off_mutex);
  const auto t = now();
  codes.add(*code, std::move(values), t + HAND_OFF_CODE_LIFETIME, t);
  return code;
}

std::optional<BrowserLink> redeem_hand_off_code(std::string_view code) {
  // Drawn before the lock; a code is spent only when its session can be opened.
  auto session = shell::random_hex(16);
  std::lock_guard lock(hand_off_mutex);
  const auto t = now();
  const auto it = codes.find(code, t);
  // If the session draw failed, the code is left in place and a later call can still redeem it.
  if (it == codes.entries.end() || !session) return std::nullopt;
  HandOff values = std::move(it->value);
  codes.entries.erase(it);
  // The link is built before values move into the session store, since it copies link_token from
  // them.
  BrowserLink link{*session, values.link_token};
  sessions.add(*session, std::move(values), t + LINK_SESSION_LIFETIME, t);
  return link;
}

std::optional<BrowserLink> resume_link_session(std::string_view session) {
  std::lock_guard lock(hand_off_mutex);
  // Resuming does not spend a session. It stays until it expires, is pushed out by newer sessions,
  // or is ended by hand_back_outcome.
  const auto it = sessions.find(session, now());
  if (it == sessions.entries.end()) return std::nullopt;
  return BrowserLink{it->key, it->value.link_token};
}

std::optional<HandedBack> hand_back_outcome(std::string_view session, LinkOutcome outcome) {
  // Only the two known types pass. The type check and the random draw both happen before the lock
  // is taken.
  const bool success = outcome.type == "plaid-link-success";
  if (!success && outcome.type != "plaid-link-exit") return std::nullopt;
  std::optional<std::string> result;
  if (success) {
    auto code = shell::random_hex(16);
    if (!code) return std::nullopt;
    result = *code;
  }
  std::lock_guard lock(hand_off_mutex);
  const auto t = now();
  const auto it = sessions.find(session, t);
  if (it == sessions.entries.end()) return std::nullopt;
  // For an exit, result stays empty, and handed_back_json then omits it. The session is erased in
  // both cases, so a second outcome for it is refused.
  HandedBack back{result.value_or(""), std::move(it->value.flow)};
  sessions.entries.erase(it);
  // Only a success leaves an outcome waiting, under its fresh result code, for
  // LINK_RESULT_LIFETIME.
  if (result) results.add(*result, std::move(outcome), t + LINK_RESULT_LIFETIME, t);
  return back;
}

std::optional<LinkOutcome> take_link_result(std::string_view code) {
  std::lock_guard lock(hand_off_mutex);
  const auto it = results.find(code, now());
  if (it == results.entries.end()) return std::nullopt;
  LinkOutcome outcome = std::move(it->value);
  // Erasing on success makes each result code good once.
  results.entries.erase(it);
  return outcome;
}

std::string browser_link_json(const BrowserLink &link) {
  return dump({{"session", link.session}, {"token", link.link_token}});
}

std::string handed_back_json(const HandedBack &back) {
  nlohmann::json j{{"flow", back.flow}};
  if (!back.result.empty()) j["result"] = back.result;
  return dump(j);
}

std::optional<std::pair<std::string, LinkOutcome>> parse_outcome(std::string_view body) {
  // Parsing without exceptions yields a discarded value on bad input, which then fails the object
  // check.
  const auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  // A member counts only when it is a JSON string; a member of any other type reads as absent.
  auto text = [&](const char *key) -> std::optional<std::string> {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto session = text("session"), type = text("type");
  if (!session || !type) return std::nullopt;
  LinkOutcome outcome{*type, text("public_token").value_or(""), text("institution_name")};
  // A success without a public token is rejected; an exit may have none.
  if (outcome.type == "plaid-link-success" && outcome.public_token.empty()) return std::nullopt;
  return std::pair{std::move(*session), std::move(outcome)};
}

std::vector<shell::Command> HandOffPlugin::commands() {
  return {
      {"hand_off_code", shell::RunOn::main,
       [](const shell::Request &r, shell::Reply reply) {
         // Checked first, so no code is issued while the browser would be sent to a port this
         // server does not hold.
         if (!holds_port())
           return reply(shell::Response::fail(
               "another program holds 127.0.0.1:" + std::to_string(LOCAL_SERVER_PORT) +
               ", where the bank's sign-in must come back to Fern Path, so this bank link cannot go on. "
               "Close that program, restart Fern Path and link the bank again."));
         // Every value is text; only the link token must be there.
         HandOff values;
         // A missing member defaults to empty text, so flow may be left out, but a present
         // non-string fails the call. Example: {"linkToken": 5} fails with the `linkToken`
         // message.
         for (auto [name, into] : {std::pair{"linkToken", &values.link_token}, std::pair{"flow", &values.flow}}) {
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
      {"take_link_result", shell::RunOn::main,
       [](const shell::Request &r, shell::Reply reply) {
         // A missing result reads as null and fails the string check.
         const auto code = r.args.value("result", nlohmann::json());
         if (!code.is_string()) return reply(shell::Response::fail("take_link_result needs the code as `result`"));
         const auto outcome = take_link_result(code.get<std::string>());
         if (!outcome) return reply(shell::Response::fail("the bank link's result is unknown or was taken already"));
         // public_token is always sent, and it is empty for an exit.
         nlohmann::json j{{"type", outcome->type}, {"public_token", outcome->public_token}};
         if (outcome->institution_name) j["institution_name"] = *outcome->institution_name;
         reply(shell::Response::ok(j));
       }},
  };
}

} // namespace app_lib::local_server
