// Built-in window service: the window commands the pages use (close).
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "shell/plugin.h"

namespace shell {

// The application's own window, the one that may close others.
inline constexpr std::string_view kMainWindow = "main";

// Why `caller` may not close the window `label`, or nothing when it may: the
// main window may close any, every other window only itself.
Status close_refusal(const Caller &caller, const std::string &label);

class WindowPlugin : public Plugin {
public:
  std::string name() const override { return "window"; }
  std::vector<Command> commands() override;
  void init(App &app) override { app_ = &app; }

private:
  App *app_ = nullptr;
};

} // namespace shell
