// Opens web, mail and phone addresses with the desktop's default handler, and
// the page script that sends a page's "_blank" web links there.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "shell/plugin.h"

namespace shell {

// The addresses `open` accepts: ^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+
bool openable_url(std::string_view url);

// What `open` hands to the desktop for an accepted address, rebuilt from its
// parts so that nothing rides along: mailto: keeps the recipients and only
// `subject` and `body`; tel: a leading "+" and the digits; http(s) the parsed URL.
// Nothing when the address is not accepted or has nothing left to open.
std::optional<std::string> address_to_open(std::string_view url);

class OpenerPlugin : public Plugin {
public:
  std::string name() const override { return "shell"; }
  std::vector<Command> commands() override;
  std::string page_script() const override;
};

} // namespace shell
