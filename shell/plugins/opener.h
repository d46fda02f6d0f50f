#pragma once
#include "shell/plugin.h"

namespace shell {

class OpenerPlugin : public Plugin {
public:
  std::string name() const override { return "shell"; }
};

} // namespace shell
