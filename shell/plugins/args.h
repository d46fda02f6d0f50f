// Reading a command's JSON arguments, with the refusal text every plugin uses.
#pragma once
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace shell {

inline std::optional<std::string> string_arg(const nlohmann::json &args, const char *key) {
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

inline std::string bad_arg(const char *key, const char *command) {
  return std::string("invalid args `") + key + "` for command `" + command + "`: expected a string";
}

} // namespace shell
