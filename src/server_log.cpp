// The loopback server's log sink, shared by its threads.
#include "src/server_log.h"

#include <mutex>

#include "shell/log.h"

namespace app_lib::local_server {

namespace {

std::mutex log_mutex;
LogSink log_sink;
Level log_max = Level::info;

} // namespace

void set_log_sink(LogSink sink, Level max_level) {
  std::lock_guard lock(log_mutex);
  log_sink = std::move(sink);
  log_max = max_level;
}

void install_default_log_sink() {
  // A failure to listen is an error of the server's but no reason to end the
  // program, which GLib's own error level would do: it is shown as a warning.
  const auto level = [](Level l) {
    return l == Level::error ? shell::LogLevel::warning
                             : l == Level::warning ? shell::LogLevel::message : shell::LogLevel::info;
  };
  const Level max = shell::log_shown(SERVER_LOG_DOMAIN, shell::LogLevel::info) ? Level::info : Level::warning;
  set_log_sink([level](Level l, std::string_view, std::string_view message) {
    shell::log_to(SERVER_LOG_DOMAIN, level(l), message);
  }, max);
}

bool log_enabled(Level level) {
  std::lock_guard lock(log_mutex);
  return log_sink && level <= log_max;
}

void log(Level level, const std::string &message) {
  LogSink sink;
  {
    std::lock_guard lock(log_mutex);
    if (!log_sink || level > log_max) return;
    sink = log_sink;
  }
  sink(level, LOG_TARGET, "[local_server] " + message);
}

} // namespace app_lib::local_server
