// Built-in event service: page listeners by event name and target, emits from
// pages and from native code. The registry is pure; delivery goes through App.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/plugin.h"

namespace shell {

inline constexpr std::string_view kInvalidEventName =
    "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.";

// Letters, digits, "-", "/", ":" and "_", at least one.
bool valid_event_name(std::string_view name);

struct EventTarget {
  enum class Kind { any, any_label } kind = Kind::any;
  std::string label;
};

// {kind: "Any"} or {kind: "AnyLabel", label}; null or absent means Any. An error text otherwise.
Result<EventTarget> parse_event_target(const nlohmann::json &j);

struct PageListener {
  std::uint64_t id = 0;
  std::string event;
  std::string window, webview;  // where the listening page lives
  EventTarget target;
  std::uint64_t handler = 0;    // the page's callback number
};

class EventHub {
public:
  std::uint64_t listen(PageListener listener);  // answers the new listener's id
  bool unlisten(const std::string &event, std::uint64_t id);
  void drop_webview(const std::string &webview);  // the page unloaded or its window closed
  // The listeners an event reaches: every listener of the name for a plain emit;
  // for emit_to an "AnyLabel" target only those in that window or web view.
  std::vector<PageListener> recipients(const std::string &event, const std::optional<EventTarget> &to) const;
  std::size_t size() const { return listeners_.size(); }

private:
  std::vector<PageListener> listeners_;
  std::uint64_t next_ = 1;
};

// The JSON text handed to a page for one delivery.
std::string event_message(const PageListener &to, const nlohmann::json &payload);

class EventPlugin : public Plugin {
public:
  using NativeHandler = std::function<void(const std::string &event, const nlohmann::json &payload)>;

  std::string name() const override { return "event"; }
  std::vector<Command> commands() override;
  void init(App &app) override { app_ = &app; }

  // Main thread only.
  void emit(const std::string &event, const nlohmann::json &payload, const std::optional<EventTarget> &to = std::nullopt);
  std::uint64_t on(std::string event, NativeHandler handler);  // native listener
  void drop_webview(const std::string &webview) { hub_.drop_webview(webview); }
  const EventHub &hub() const { return hub_; }

private:
  App *app_ = nullptr;
  EventHub hub_;
  std::vector<std::pair<std::string, NativeHandler>> native_;
};

} // namespace shell
