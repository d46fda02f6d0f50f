// One running instance per session: the first launch owns a name on the
// session bus; a later launch hands its arguments to it over that name and ends.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/plugin.h"

namespace shell {

inline constexpr const char *kSingleInstanceInterface = "org.SingleInstance.DBus";
inline constexpr const char *kSingleInstanceMethod = "ExecuteCallback";

class SingleInstancePlugin : public Plugin {
public:
  using Callback = std::function<void(App &, const std::vector<std::string> &argv, const std::string &cwd)>;
  explicit SingleInstancePlugin(Callback on_second);
  ~SingleInstancePlugin() override;

  std::string name() const override { return "single-instance"; }
  // Ends the process with status 0 when another instance holds the name.
  void init(App &app) override;
  void on_exit(App &app) override;

  static std::string bus_name(const std::string &identifier);  // "<identifier>.SingleInstance"
  static std::string object_path(const std::string &bus_name); // "/com/fernpath/app/SingleInstance"
  // The session bus address; fails when the environment's cannot be parsed.
  static Result<std::string> session_bus_address();

  struct Guard;

private:
  Callback on_second_;
  std::unique_ptr<Guard> guard_;
};

} // namespace shell
