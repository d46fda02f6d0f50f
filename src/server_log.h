// The one place the loopback server's messages go: a levelled sink that the
// program leaves empty, so nothing is printed, and tests set to read them.
#pragma once
#include <functional>
#include <string>
#include <string_view>

namespace app_lib::local_server {

enum class Level { error, warning, info };
inline constexpr std::string_view LOG_TARGET = "app_lib::local_server";
using LogSink = std::function<void(Level level, std::string_view target, std::string_view message)>;
// Messages above max_level are neither formatted nor handed to the sink.
void set_log_sink(LogSink sink, Level max_level = Level::info);

// Whether a message at this level would reach a sink: to skip building it.
bool log_enabled(Level level);
// Hands the message, marked as the server's, to the sink if there is one.
void log(Level level, const std::string &message);

} // namespace app_lib::local_server
