// Native message dialogs, and the page script that routes alert/confirm to them.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/plugin.h"

namespace shell {

// What a message dialog shows, from the command's arguments (pure, for tests).
struct MessageSpec {
  std::string message, title;
  enum class Kind { info, warning, error } kind = Kind::info;
  // Buttons in order, each with the text the command answers when it is chosen.
  struct Button {
    std::string label;
    std::string answer;
    enum class Role { ok, cancel, yes, no } role;
  };
  std::vector<Button> buttons;
  std::string dismissed;  // the answer when the dialog is closed without a button
};
Result<MessageSpec> parse_message(const nlohmann::json &args, const std::string &default_title);
// The button that Return presses: Cancel, else No, else the only answer there is.
// Every question the pages ask deletes or replaces data when answered yes.
const MessageSpec::Button &safe_default(const MessageSpec &spec);

class DialogPlugin : public Plugin {
public:
  std::string name() const override { return "dialog"; }
  std::vector<Command> commands() override;
  void init(App &app) override { app_ = &app; }
  std::string page_script() const override;

private:
  App *app_ = nullptr;
};

} // namespace shell
