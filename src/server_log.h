// Where the loopback server's messages go: a levelled sink. The program
// installs the default one at start (GLib's structured log, under the domain
// SERVER_LOG_DOMAIN); tests set their own to read the messages.
#pragma once
#include <functional>
#include <string>
#include <string_view>

namespace app_lib::local_server {

enum class Level { error, warning, info };
inline constexpr std::string_view LOG_TARGET = "app_lib::local_server";
inline constexpr const char *SERVER_LOG_DOMAIN = "fern-path-server";
using LogSink = std::function<void(Level level, std::string_view target, std::string_view message)>;
// Messages above max_level are neither formatted nor handed to the sink.
void set_log_sink(LogSink sink, Level max_level = Level::info);

// The program's sink: errors and warnings shown, information on request
// (G_MESSAGES_DEBUG naming the domain), as the rest of the program logs.
void install_default_log_sink();

// Whether a message at this level would reach a sink: to skip building it.
bool log_enabled(Level level);
// Hands the message, marked as the server's, to the sink if there is one.
void log(Level level, const std::string &message);

} // namespace app_lib::local_server
