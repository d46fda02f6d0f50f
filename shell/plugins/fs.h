#pragma once
#include "shell/plugin.h"

namespace shell {

class FsPlugin : public Plugin {
public:
  std::string name() const override { return "fs"; }
};

} // namespace shell
