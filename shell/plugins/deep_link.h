// Deep links: the URL of the configured scheme that a launch hands over
// (this process's own or a second launch's), kept for the pages' query and
// announced to them; and the scheme's registration with the desktop.
#pragma once
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/plugin.h"

namespace shell {

inline constexpr const char *kDeepLinkEvent = "deep-link://new-url";

class DeepLinkPlugin : public Plugin {
public:
  std::string name() const override { return "deep-link"; }
  std::vector<Command> commands() override;
  void init(App &app) override;

  // A launch's whole argument list, program path first.
  void handle_args(App &app, const std::vector<std::string> &argv);
  // Registers the configured schemes with the desktop.
  Status register_schemes(App &app);

  // The latest delivery, or nullopt before the first.
  std::optional<std::vector<std::string>> current() const;
  const std::vector<std::string> &schemes() const { return schemes_; }

  // The URL an argument list delivers: exactly one argument after the program
  // path, an absolute URL of one of the schemes. Serialised as browsers write it.
  static std::optional<std::string> link_from_args(const std::vector<std::string> &argv,
                                                   const std::vector<std::string> &schemes);

private:
  std::vector<std::string> schemes_;
  mutable std::mutex mutex_;
  std::optional<std::vector<std::string>> current_;
};

} // namespace shell
