#pragma once
#include <functional>
#include <string>
#include <vector>

#include "shell/plugin.h"

namespace shell {

class SingleInstancePlugin : public Plugin {
public:
  using Callback = std::function<void(App &, const std::vector<std::string> &argv, const std::string &cwd)>;
  explicit SingleInstancePlugin(Callback on_second) : on_second_(std::move(on_second)) {}
  std::string name() const override { return "single-instance"; }

private:
  Callback on_second_;
};

} // namespace shell
