#pragma once
#include "shell/plugin.h"

namespace shell {

class DialogPlugin : public Plugin {
public:
  std::string name() const override { return "dialog"; }
};

} // namespace shell
