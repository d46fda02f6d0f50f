#pragma once
#include "shell/plugin.h"

namespace shell {

class SqlPlugin : public Plugin {
public:
  std::string name() const override { return "sql"; }
};

} // namespace shell
