#include "shell/plugins/webview.h"

#include "shell/plugins/event.h"
#include "shell/runtime.h"

namespace shell {

std::optional<std::string> window_from_options(const nlohmann::json &options, WindowConfig &out) {
  if (!options.is_object()) return "create_webview_window needs an options object";
  const auto label = options.find("label");
  if (label == options.end() || !label->is_string()) return "create_webview_window needs a label";
  // Labels follow the event-name rule, so a label can always name an event target.
  if (!valid_event_name(label->get_ref<const std::string &>()))
    return "Window label must include only alphanumeric characters, `-`, `/`, `:` and `_`.";
  try {
    out = WindowConfig::from_json(options);
  } catch (const std::exception &e) {
    return std::string("invalid window options: ") + e.what();
  }
  out.create = false;
  if (!(out.width > 0) || !(out.height > 0)) return "invalid window options: width and height must be positive";
  return std::nullopt;
}

std::vector<Command> WebviewPlugin::commands() {
  return {
      {"create_webview_window", RunOn::main,
       [this](const Request &r, Reply reply) {
         WindowConfig config;
         if (auto err = window_from_options(r.args.value("options", nlohmann::json()), config))
           return reply(Response::fail(*err));
         if (auto err = app_->create_window(config)) return reply(Response::fail(*err));
         reply(Response::ok());
       }},
  };
}

} // namespace shell
