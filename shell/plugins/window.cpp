#include "shell/plugins/window.h"

#include "shell/runtime.h"

namespace shell {

std::vector<Command> WindowPlugin::commands() {
  return {
      {"close", RunOn::main,
       [this](const Request &r, Reply reply) {
         const std::string label = r.args.value("label", r.caller.window);
         if (auto err = app_->close_window(label)) return reply(Response::fail(*err));
         reply(Response::ok());
       }},
  };
}

} // namespace shell
