/*
 * Answers two main-thread commands: resolve_directory maps an integer code to one of the
 * application's directories, and join concatenates string parts through join_paths. The identifier
 * comes from the constructor or, when that is empty, from the application context at init.
 */
#include "shell/plugins/path.h"

#include "shell/dirs.h"
#include "shell/runtime.h"

namespace shell {

PathPlugin::PathPlugin(std::string identifier) : identifier_(std::move(identifier)) {}

void PathPlugin::init(App &app) {
  if (identifier_.empty()) identifier_ = app.context().identifier;
}

std::vector<Command> PathPlugin::commands() {
  return {
      {"resolve_directory", RunOn::main, [this](const Request &r, Reply reply) { reply(resolve_directory(r.args)); }},
      {"join", RunOn::main, [this](const Request &r, Reply reply) { reply(join(r.args)); }},
  };
}

Response PathPlugin::resolve_directory(const nlohmann::json &args) const {
  const auto it = args.find("directory");
  if (it == args.end() || !it->is_number_integer())
    return Response::fail("invalid args `directory` for command `resolve_directory`: expected a directory code");
  // The directories are rebuilt from the environment on each call, and an unknown code's error
  // repeats the code as JSON text.
  const auto dir = AppDirs::from_env(identifier_).get(it->get<int>());
  if (!dir) return Response::fail("unknown directory code " + it->dump());
  return Response::ok(*dir);
}

Response PathPlugin::join(const nlohmann::json &args) const {
  const auto it = args.find("paths");
  const char *bad = "invalid args `paths` for command `join`: expected an array of strings";
  if (it == args.end() || !it->is_array()) return Response::fail(bad);
  std::vector<std::string> parts;
  for (const auto &p : *it) {
    if (!p.is_string()) return Response::fail(bad);
    parts.push_back(p.get<std::string>());
  }
  return Response::ok(join_paths(parts));
}

std::string join_paths(const std::vector<std::string> &parts) {
  std::string joined;
  for (const auto &p : parts) {
    if (p.empty()) continue;
    // Empty parts are skipped, and "/" is added only when the text so far lacks one, so {"a/", "",
    // "b"} gives "a/b" before normalising.
    if (!joined.empty() && !joined.ends_with('/')) joined += '/';
    joined += p;
  }
  return normalize_path(joined);
}

} // namespace shell
