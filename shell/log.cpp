/*
 * Maps each LogLevel to a GLib level and a journal priority, then writes the message as one
 * structured record of domain, priority and text. log_shown runs the default writer's drop test
 * with the same level mapping, so it predicts whether log_to's record would be written.
 */
#include "shell/log.h"

#include <glib.h>

#include <string>

namespace shell {

namespace {

// The info level falls through to G_LOG_LEVEL_INFO after the switch.
GLogLevelFlags glib_level(LogLevel level) {
  switch (level) {
  case LogLevel::warning:
    return G_LOG_LEVEL_WARNING;
  case LogLevel::message:
    return G_LOG_LEVEL_MESSAGE;
  case LogLevel::info:
    break;
  }
  return G_LOG_LEVEL_INFO;
}

// The journal's priorities of those levels (warning, notice, info).
const char *priority(LogLevel level) {
  switch (level) {
  case LogLevel::warning:
    return "4";
  case LogLevel::message:
    return "5";
  case LogLevel::info:
    break;
  }
  return "6";
}

} // namespace

void log_to(const char *domain, LogLevel level, std::string_view message) {
  // Copied because the MESSAGE field, read with length -1, must end at a terminator that a
  // string_view need not have.
  const std::string text(message);
  const GLogField fields[] = {
      {"GLIB_DOMAIN", domain, -1},
      {"PRIORITY", priority(level), -1},
      {"MESSAGE", text.c_str(), -1},
  };
  g_log_structured_array(glib_level(level), fields, G_N_ELEMENTS(fields));
}

bool log_shown(const char *domain, LogLevel level) { return !g_log_writer_default_would_drop(glib_level(level), domain); }

void shell_warning(std::string_view message) { log_to(kShellLogDomain, LogLevel::warning, "[shell] " + std::string(message)); }

} // namespace shell
