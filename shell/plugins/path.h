// The path service: the application's own directories by code, and joining.
#pragma once
#include <string>

#include "shell/plugin.h"

namespace shell {

class PathPlugin : public Plugin {
public:
  // With no identifier, the application context's is taken at init.
  explicit PathPlugin(std::string identifier = {});

  std::string name() const override { return "path"; }
  std::vector<Command> commands() override;
  void init(App &app) override;

  // The directory for a code, not created; an error text for an unknown code.
  Response resolve_directory(const nlohmann::json &args) const;
  Response join(const nlohmann::json &args) const;

private:
  std::string identifier_;
};

// The parts joined with "/" and normalised.
std::string join_paths(const std::vector<std::string> &parts);

} // namespace shell
