/*
 * Validates what pages send (event names and targets), keeps page listeners in registration order
 * in EventHub, and turns the page commands listen, unlisten, emit and emit_to into hub calls and
 * emits. An emit first asks the hub for the matching listeners and sends each one a JSON message
 * through App::send_to_page. It then calls the native handlers registered for that name, but only
 * when no target or an Any target was given. The ids that listen hands out are the ones unlisten
 * later takes as eventId.
 */
#include "shell/plugins/event.h"

#include <algorithm>
#include <cctype>

#include "shell/runtime.h"

namespace shell {

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    // The cast keeps bytes above 127 from reaching isalnum as negative values, which it does not
    // accept.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

Result<EventTarget> parse_event_target(const nlohmann::json &j) {
  EventTarget out;
  // A missing "target" argument arrives here as null, so it means Any.
  if (j.is_null()) return out;
  if (!j.is_object() || !j.contains("kind") || !j["kind"].is_string()) return Error{"invalid event target"};
  const std::string kind = j["kind"].get<std::string>();
  if (kind == "Any") return out;
  if (kind == "AnyLabel") {
    if (!j.contains("label") || !j["label"].is_string()) return Error{"invalid event target: AnyLabel needs a label"};
    out.kind = EventTarget::Kind::any_label;
    out.label = j["label"].get<std::string>();
    return out;
  }
  return Error{"invalid event target kind: " + kind};
}

std::uint64_t EventHub::listen(PageListener listener) {
  // Ids start at 1 and only grow, so an id is never reused after unlisten: the first listen gets
  // 1, the next 2.
  listener.id = next_++;
  listeners_.push_back(std::move(listener));
  return listeners_.back().id;
}

bool EventHub::unlisten(const std::string &event, std::uint64_t id) {
  // Both the id and the event name must match, so an id given with another event's name removes
  // nothing and answers false.
  auto it = std::find_if(listeners_.begin(), listeners_.end(),
                         [&](const PageListener &l) { return l.id == id && l.event == event; });
  if (it == listeners_.end()) return false;
  listeners_.erase(it);
  return true;
}

void EventHub::drop_webview(const std::string &webview) {
  std::erase_if(listeners_, [&](const PageListener &l) { return l.webview == webview; });
}

std::vector<PageListener> EventHub::recipients(const std::string &event, const std::optional<EventTarget> &to) const {
  std::vector<PageListener> out;
  for (const auto &l : listeners_) {
    if (l.event != event) continue;
    // With an AnyLabel target, a listener qualifies if its window or web view has that label, or
    // if it listened with the same AnyLabel target. For example, with label "main", a listener in
    // window "other" that asked for AnyLabel "main" still gets the event.
    if (to && to->kind == EventTarget::Kind::any_label) {
      const bool here = l.window == to->label || l.webview == to->label;
      const bool asked = l.target.kind == EventTarget::Kind::any_label && l.target.label == to->label;
      if (!here && !asked) continue;
    }
    // Copies are returned, so emit loops over a snapshot rather than over listeners_ itself.
    out.push_back(l);
  }
  return out;
}

std::string event_message(const PageListener &to, const nlohmann::json &payload) {
  const nlohmann::json m = {{"event", to.event}, {"id", to.id}, {"handler", to.handler}, {"payload", payload}};
  // Compact output, with non-ASCII kept as is; invalid UTF-8 is replaced rather than thrown on.
  return m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void EventPlugin::emit(const std::string &event, const nlohmann::json &payload, const std::optional<EventTarget> &to) {
  for (const auto &l : hub_.recipients(event, to))
    if (app_) app_->send_to_page(l.webview, event_message(l, payload));
  if (!to || to->kind == EventTarget::Kind::any)
    for (const auto &[name, handler] : native_)
      if (name == event) handler(event, payload);
}

std::uint64_t EventPlugin::on(std::string event, NativeHandler handler) {
  native_.emplace_back(std::move(event), std::move(handler));
  // Answers the count after insertion, so the first handler gets 1, the second 2.
  return native_.size();
}

std::vector<Command> EventPlugin::commands() {
  const auto event_arg = [](const Request &r) -> Result<std::string> {
    auto it = r.args.find("event");
    if (it == r.args.end() || !it->is_string() || !valid_event_name(it->get_ref<const std::string &>()))
      return Error{std::string(kInvalidEventName)};
    return it->get<std::string>();
  };
  // Events are handed over on the main loop, where the web views live.
  return {
      {"listen", RunOn::main,
       [this, event_arg](const Request &r, Reply reply) {
         auto event = event_arg(r);
         if (!event) return reply(Response::fail(event));
         PageListener l;
         l.event = *event;
         l.window = r.caller.window;
         l.webview = r.caller.webview;
         const auto target = parse_event_target(r.args.value("target", nlohmann::json()));
         if (!target) return reply(Response::fail(target));
         l.target = *target;
         const auto handler = r.args.value("handler", nlohmann::json());
         // The number is echoed back in every message for this listener, so the page can find its
         // callback.
         if (!handler.is_number_unsigned() && !handler.is_number_integer())
           return reply(Response::fail("listen needs the handler's callback number"));
         l.handler = handler.get<std::uint64_t>();
         // The reply carries the new listener's id, which the page later passes to unlisten as
         // eventId.
         reply(Response::ok(hub_.listen(std::move(l))));
       }},
      {"unlisten", RunOn::main,
       [this, event_arg](const Request &r, Reply reply) {
         auto event = event_arg(r);
         if (!event) return reply(Response::fail(event));
         const auto id = r.args.value("eventId", nlohmann::json());
         if (!id.is_number_integer()) return reply(Response::fail("unlisten needs the listener's eventId"));
         // The result is ignored, so an unknown id still answers ok.
         hub_.unlisten(*event, id.get<std::uint64_t>());
         reply(Response::ok());
       }},
      {"emit", RunOn::main,
       [this, event_arg](const Request &r, Reply reply) {
         auto event = event_arg(r);
         if (!event) return reply(Response::fail(event));
         // No target is passed, so every listener of the name and the native handlers receive it.
         emit(*event, r.args.value("payload", nlohmann::json()));
         reply(Response::ok());
       }},
      {"emit_to", RunOn::main,
       [this, event_arg](const Request &r, Reply reply) {
         auto event = event_arg(r);
         if (!event) return reply(Response::fail(event));
         const auto to = parse_event_target(r.args.value("target", nlohmann::json()));
         if (!to) return reply(Response::fail(to));
         // A parsed Any target, including one from an absent argument, still reaches native
         // handlers. AnyLabel reaches only pages.
         emit(*event, r.args.value("payload", nlohmann::json()), *to);
         reply(Response::ok());
       }},
  };
}

} // namespace shell
