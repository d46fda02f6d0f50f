#include "shell/plugins/window.h"

#include "shell/runtime.h"

namespace shell {

Status close_refusal(const Caller &caller, const std::string &label) {
  // The bank-link window shows the bank's script: closing the main window
  // from there would leave that page as the app's only window.
  if (caller.window == kMainWindow || label == caller.window) return {};
  return Error{"window " + caller.window + " may close only itself, not " + label};
}

std::vector<Command> WindowPlugin::commands() {
  return {
      {"close", RunOn::main,
       [this](const Request &r, Reply reply) {
         const auto given = r.args.find("label");
         if (given != r.args.end() && !given->is_string() && !given->is_null())
           return reply(Response::fail("invalid args `label` for command `close`: expected a string"));
         const std::string label = given != r.args.end() && given->is_string() ? given->get<std::string>() : r.caller.window;
         if (const auto allowed = close_refusal(r.caller, label); !allowed) return reply(Response::fail(allowed));
         if (const auto closed = app_->close_window(label); !closed) return reply(Response::fail(closed));
         reply(Response::ok());
       }},
  };
}

} // namespace shell
