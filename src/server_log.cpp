// The loopback server's log sink, shared by its threads.
#include "src/server_log.h"

#include <mutex>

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
