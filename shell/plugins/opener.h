// Opens web, mail and phone addresses with the desktop's default handler, and
// the page script that sends a page's "_blank" web links there.
#pragma once
#include <string>
#include <string_view>

#include "shell/plugin.h"

namespace shell {

// The addresses `open` accepts: ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+
bool openable_url(std::string_view url);

class OpenerPlugin : public Plugin {
public:
  std::string name() const override { return "shell"; }
  std::vector<Command> commands() override;
  std::string page_script() const override;
};

} // namespace shell
