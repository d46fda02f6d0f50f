// Built-in web-view service: opening a new window with its web view.
#pragma once
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/context.h"
#include "shell/plugin.h"

namespace shell {

// The window a create_webview_window call asks for, or an error text.
Result<WindowConfig> window_from_options(const nlohmann::json &options);

class WebviewPlugin : public Plugin {
public:
  std::string name() const override { return "webview"; }
  std::vector<Command> commands() override;
  void init(App &app) override { app_ = &app; }

private:
  App *app_ = nullptr;
};

} // namespace shell
