/*
 * Turns a page's create_webview_window options into a window config and asks the app to open it.
 * window_from_options checks the object and its label, parses the rest, clears create and requires
 * a positive size; the command runs on the main thread and replies with the first failure, else
 * ok.
 */
#include "shell/plugins/webview.h"

#include "shell/plugins/event.h"
#include "shell/runtime.h"

namespace shell {

Result<WindowConfig> window_from_options(const nlohmann::json &options) {
  if (!options.is_object()) return Error{"create_webview_window needs an options object"};
  const auto label = options.find("label");
  if (label == options.end() || !label->is_string()) return Error{"create_webview_window needs a label"};
  // Labels follow the event-name rule, so a label can always name an event target.
  if (!valid_event_name(label->get_ref<const std::string &>()))
    return Error{"Window label must include only alphanumeric characters, `-`, `/`, `:` and `_`."};
  WindowConfig out;
  try {
    out = WindowConfig::from_json(options);
  } catch (const std::exception &e) {
    return Error{std::string("invalid window options: ") + e.what()};
  }
  // Whatever the options said, create is cleared: startup opens only configs with create set, and
  // this one is opened directly by the command.
  out.create = false;
  if (!(out.width > 0) || !(out.height > 0)) return Error{"invalid window options: width and height must be positive"};
  return out;
}

std::vector<Command> WebviewPlugin::commands() {
  return {
      {"create_webview_window", RunOn::main,
       [this](const Request &r, Reply reply) {
         // A missing options key becomes JSON null, which window_from_options rejects as not an
         // object.
         const auto config = window_from_options(r.args.value("options", nlohmann::json()));
         if (!config) return reply(Response::fail(config));
         if (const auto created = app_->create_window(*config); !created) return reply(Response::fail(created));
         reply(Response::ok());
       }},
  };
}

} // namespace shell
