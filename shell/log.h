// The program's one log path: GLib's structured log, one domain per part.
// Warnings are shown on standard error (or the journal); information only when
// G_MESSAGES_DEBUG names the domain (or "all").
#pragma once
#include <string_view>

namespace shell {

inline constexpr const char *kShellLogDomain = "fern-path-shell";

enum class LogLevel { warning, message, info };

// Hands the message to GLib's structured log under `domain`.
void log_to(const char *domain, LogLevel level, std::string_view message);
// Whether a message at this level would be written, to skip building it.
bool log_shown(const char *domain, LogLevel level);

// The shell's own lines, marked "[shell] ".
void shell_warning(std::string_view message);

} // namespace shell
