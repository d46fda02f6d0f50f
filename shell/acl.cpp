#include "shell/acl.h"

#include <algorithm>

namespace shell {

bool glob_match(std::string_view p, std::string_view t) {
  // Iterative matcher with one backtrack point: linear for the patterns we hold.
  std::size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti])) {
      ++pi, ++ti;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

std::string acl_refusal(const std::string &key) { return "Command " + key + " not allowed by ACL"; }

namespace {

std::vector<std::string> strings(const nlohmann::json &j, const char *key) {
  std::vector<std::string> out;
  if (auto it = j.find(key); it != j.end() && it->is_array())
    for (const auto &v : *it)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

void add_commands(std::map<std::string, std::vector<GrantEntry>> &table, const nlohmann::json &services,
                  const GrantEntry &entry) {
  if (!services.is_object()) return;
  for (const auto &[service, commands] : services.items())
    for (const auto &command : commands)
      if (command.is_string()) table["plugin:" + service + "|" + command.get<std::string>()].push_back(entry);
}

bool any_match(const std::vector<std::string> &patterns, const std::string &text) {
  for (const auto &p : patterns)
    if (glob_match(p, text)) return true;
  return false;
}

bool admits(const GrantEntry &e, const Caller &caller) {
  const bool context_fits = e.local ? caller.local : (!caller.local && any_match(e.remote_urls, caller.origin));
  if (!context_fits) return false;
  return any_match(e.webviews, caller.webview) || any_match(e.windows, caller.window);
}

} // namespace

Acl Acl::from_manifest(const nlohmann::json &manifest) {
  Acl acl;
  const nlohmann::json list = manifest.is_array() ? manifest : nlohmann::json::array({manifest});
  for (const auto &m : list) {
    GrantEntry entry;
    entry.local = m.value("local", true);
    if (auto r = m.find("remote"); r != m.end() && r->is_object()) entry.remote_urls = strings(*r, "urls");
    entry.windows = strings(m, "windows");
    entry.webviews = strings(m, "webviews");
    add_commands(acl.grants_, m.value("commands", nlohmann::json::object()), entry);
    add_commands(acl.denials_, m.value("denied", nlohmann::json::object()), entry);
  }
  return acl;
}

Status Acl::check(const std::string &key, const Caller &caller) const {
  const auto admitted = [&](const auto &table) {
    const auto it = table.find(key);
    return it != table.end() && std::any_of(it->second.begin(), it->second.end(),
                                            [&](const GrantEntry &e) { return admits(e, caller); });
  };
  if (admitted(denials_) || !admitted(grants_)) return Error{acl_refusal(key)};
  return {};
}

} // namespace shell
