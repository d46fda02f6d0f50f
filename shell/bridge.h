// The page bridge, portable half: the command router behind the grant gate, the
// reply guard that settles every page promise once, the caller's origin, and
// the page script that defines the bridge globals. No GTK or WebKit here.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "shell/acl.h"
#include "shell/plugin.h"

namespace shell {

// Name of the script message channel the bridge posts to.
inline constexpr std::string_view kBridgeChannel = "fern";

// "scheme://host[:port]" of an absolute URL, or "" when it has none.
std::string origin_of(std::string_view url);

// The caller as the gate sees it, from the page's address and the view's labels.
// `local` holds only for pages of the shell's own origin.
Caller caller_for(std::string_view page_url, std::string window, std::string webview);

// How deep a command's arguments may nest arrays and objects. The commands copy,
// print and bind their arguments recursively, so a page must not choose the depth.
inline constexpr int kMaxArgsDepth = 64;

// What one message from a page may carry, in characters of its texts. JSON
// arguments grow many times over once parsed (an array of small numbers), so
// they get the tight bound: the largest the app sends is an SQL value, which the
// SQL service caps at 512 KiB. Raw bytes (a file write, an imported database)
// only grow by their decoding, so they get room for a large database.
inline constexpr std::size_t kMaxArgsChars = 4u * 1024 * 1024;
inline constexpr std::size_t kMaxBodyBytes = 256u * 1024 * 1024;
// Raw bytes cross as base64: four characters for three bytes.
inline constexpr std::size_t kMaxBodyChars = (kMaxBodyBytes + 2) / 3 * 4;

// Fails with the page's error for a message past those bounds. Sizes are the
// lengths of its JSON argument text, its base64 body and its header texts.
Status check_message_size(const std::string &command, std::size_t args_chars, std::size_t body_chars,
                          std::size_t header_chars);

// A message's argument text ("" and null read as {}) as JSON; fails with the
// page's error when it is not JSON or nests deeper than kMaxArgsDepth.
Result<nlohmann::json> decode_args(std::string_view text, const std::string &command);

// Wraps a reply so it answers at most once, and answers the failure text
// "command <name> did not answer" if every copy is dropped unanswered.
Reply guard_reply(Reply reply, std::string command);

class Router {
public:
  // Runs a task on the main loop or the worker pool.
  using Executor = std::function<void(RunOn, std::function<void()>)>;

  Router(const Acl &acl, Executor executor) : acl_(acl), executor_(std::move(executor)) {}

  // Registers a plugin's commands under "plugin:<plugin>|<name>"; a command whose
  // name already is a full key ("plugin:path|join") keeps it. Fails on a duplicate.
  Status add(const std::string &plugin, const std::vector<Command> &commands);
  bool has(const std::string &key) const { return commands_.contains(key); }

  // Grant check, then the command on its thread. Always answers the reply exactly once.
  void dispatch(Request request, Reply reply) const;

private:
  const Acl &acl_;
  Executor executor_;
  std::map<std::string, Command> commands_;
};

// Page script run at document start in the top frame: window.__FERN_BRIDGE__ and
// window.__FERN_EVENTS__. `token` ties messages to this script, so frames that
// merely see the message channel (a remote iframe) are refused.
std::string bridge_script(const std::string &token, const std::string &window_label,
                          const std::string &webview_label);

// Body of the function the shell calls to hand one event to a page; its one
// argument `m` is the event as JSON text, so payloads never become script.
inline constexpr std::string_view kDeliverEventBody =
    "const e = window.__FERN_EVENTS__; if (e) e.deliver(m); return null;";

} // namespace shell
