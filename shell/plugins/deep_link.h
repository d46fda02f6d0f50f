#pragma once
#include <optional>
#include <string>
#include <vector>

#include "shell/plugin.h"

namespace shell {

class DeepLinkPlugin : public Plugin {
public:
  std::string name() const override { return "deep-link"; }
  // A launch's arguments (this process's or a second launch's).
  void handle_args(App &, const std::vector<std::string> &) {}
  // Registers the configured schemes with the desktop; an error text on failure.
  std::optional<std::string> register_schemes(App &) { return std::nullopt; }
};

} // namespace shell
