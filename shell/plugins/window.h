// Built-in window service: the window commands the pages use (close).
#pragma once
#include "shell/plugin.h"

namespace shell {

class WindowPlugin : public Plugin {
public:
  std::string name() const override { return "window"; }
  std::vector<Command> commands() override;
  void init(App &app) override { app_ = &app; }

private:
  App *app_ = nullptr;
};

} // namespace shell
