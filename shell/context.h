// The build-time application context: identity, declared windows, security and
// plugin settings, package information, window icon, catalogue and grants.
// Built once, before the GUI exists, and read-only afterwards.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/catalogue.h"

namespace shell {

struct SemVer {
  int major = 0, minor = 0, patch = 0;
};

// One window's properties; the defaults are those of a window that leaves them out.
struct WindowConfig {
  std::string label;
  bool create = false;  // created by the shell at start-up
  std::string url = "index.html";
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool center = false, fullscreen = false, maximized = false, visible = true, focus = true;
  bool decorations = true, always_on_top = false;
  bool devtools = true;  // not set means on
  bool zoom_hotkeys = false;

  static WindowConfig from_json(const nlohmann::json &j);
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::vector<std::string> authors;
  std::string description;
  std::string program_name;
};

struct Icon {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // not premultiplied, rows from the top
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  nlohmann::json security;
  nlohmann::json plugins;       // per-plugin settings, keyed by plugin name
  nlohmann::json capabilities;  // the grant manifest (see acl)
  std::string dev_url;
  std::vector<std::string> bundle_icons;
  PackageInfo package;
  Icon default_icon;
  const Catalogue *catalogue = nullptr;

  const nlohmann::json &plugin_config(const std::string &name) const;
};

// Throws std::runtime_error when the embedded configuration is malformed.
AppContext build_app_context(const Catalogue &catalogue);

// The same, from explicit configuration texts (tests).
AppContext build_app_context(const Catalogue &catalogue, std::string_view app_json, std::string_view capabilities_json);

SemVer parse_semver(const std::string &text);

// A solid red disc filling the square, anti-aliased, transparent corners.
Icon default_window_icon(int size = 32);

} // namespace shell
