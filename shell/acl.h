// The grant gate: which command a page may call, from which window or web view,
// served from where. Built once from the capability manifest; read-only after.
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/plugin.h"

namespace shell {

struct GrantEntry {
  bool local = true;                     // admits pages served from the built-in catalogue
  std::vector<std::string> remote_urls;  // glob patterns on the page's origin (remote entries)
  std::vector<std::string> windows;      // glob patterns on the window label
  std::vector<std::string> webviews;     // glob patterns on the web view label
};

// Glob match: "*" any run of characters, "?" one character, everything else literal.
bool glob_match(std::string_view pattern, std::string_view text);

// "Command " + key + " not allowed by ACL"
std::string acl_refusal(const std::string &key);

class Acl {
public:
  Acl() = default;
  // One manifest object or an array of them, each {local, remote?, windows, webviews,
  // commands: {service: [command...]}, denied?: {...}}. Their "scopes" belong to
  // the plugins that read them (the file service's FsScope), not to the gate.
  static Acl from_manifest(const nlohmann::json &manifest);

  // Succeeds when a grant admits this call and no denial does; else fails with the refusal text.
  Status check(const std::string &key, const Caller &caller) const;
  bool allows(const std::string &key, const Caller &caller) const { return check(key, caller).ok(); }

  std::size_t size() const { return grants_.size(); }

private:
  std::map<std::string, std::vector<GrantEntry>> grants_;
  std::map<std::string, std::vector<GrantEntry>> denials_;
};

} // namespace shell
