// How this process was launched: its program argument as started, and
// whether a test driver controls it.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// The flag a test driver adds to the program's arguments.
inline constexpr std::string_view kAutomationFlag = "--automation";

// argv[0] as this process was started (the shell keeps only what follows it).
std::string program_argument();

// Remote control only when the environment asks for it too (FERN_PATH_AUTOMATION=1),
// so a plain launch with a stray flag can never be driven from outside.
// `args` is argv without the program name.
bool automation_requested(const std::vector<std::string> &args);

} // namespace shell
