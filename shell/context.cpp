/*
 * Builds the read-only AppContext from JSON configuration text. The app configuration supplies
 * identity, windows (each turned into a WindowConfig by from_json), security and plugin settings,
 * the development address and package information; the capabilities text is parsed as it stands,
 * and a generated icon and the catalogue pointer are attached last. Malformed JSON, a missing
 * required key or a value of the wrong type makes nlohmann::json throw, and a bad address or
 * version throws std::runtime_error. The overload without texts feeds in the embedded generated
 * texts and then pairs the capabilities with the link window's manifest.
 */
#include "shell/context.h"

#include <cmath>
#include <regex>
#include <stdexcept>

namespace shell {

namespace {

// A key that is absent or null leaves out untouched, so the struct's default stands; a value of
// the wrong type makes get<T> throw.
template <typename T> void take(const nlohmann::json &j, const char *key, T &out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<T>();
}

// The same for optional fields: an absent or null key leaves them nullopt.
template <typename T> void take(const nlohmann::json &j, const char *key, std::optional<T> &out) {
  if (auto it = j.find(key); it != j.end() && !it->is_null()) out = it->get<T>();
}

void check_url(const std::string &url) {
  static const std::regex pattern(R"(^[a-zA-Z][a-zA-Z0-9+.-]*://[^/\s]+(/\S*)?$)");
  if (!std::regex_match(url, pattern)) throw std::runtime_error("invalid development address: " + url);
}

} // namespace

WindowConfig WindowConfig::from_json(const nlohmann::json &j) {
  WindowConfig w;
  take(j, "label", w.label);
  take(j, "create", w.create);
  take(j, "url", w.url);
  take(j, "title", w.title);
  take(j, "width", w.width);
  take(j, "height", w.height);
  take(j, "minWidth", w.min_width);
  take(j, "minHeight", w.min_height);
  take(j, "maxWidth", w.max_width);
  take(j, "maxHeight", w.max_height);
  take(j, "resizable", w.resizable);
  take(j, "maximizable", w.maximizable);
  take(j, "minimizable", w.minimizable);
  take(j, "closable", w.closable);
  take(j, "center", w.center);
  take(j, "fullscreen", w.fullscreen);
  take(j, "maximized", w.maximized);
  take(j, "visible", w.visible);
  take(j, "focus", w.focus);
  take(j, "decorations", w.decorations);
  take(j, "alwaysOnTop", w.always_on_top);
  take(j, "devtools", w.devtools);
  take(j, "zoomHotkeysEnabled", w.zoom_hotkeys);
  return w;
}

SemVer parse_semver(const std::string &text) {
  // Exactly three decimal parts without leading zeros and no suffix: "1.2.3" gives {1, 2, 3},
  // while "01.2.3" and "1.2.3-beta" throw; a part too large for int makes std::stoi throw
  // std::out_of_range.
  static const std::regex pattern(R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)$)");
  std::smatch m;
  if (!std::regex_match(text, m, pattern)) throw std::runtime_error("invalid version: " + text);
  return {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])};
}

Icon default_window_icon(int size) {
  // Four bytes per pixel: a size of 32 gives 4096 bytes.
  Icon icon{size, size, std::vector<std::uint8_t>(static_cast<std::size_t>(size * size * 4))};
  const double r = size / 2.0;
  // 4x4 supersampling gives the disc a smooth edge.
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      int inside = 0;
      for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx) {
          // Samples sit at quarter-pixel centres, offsets 0.125 to 0.875, measured from the
          // square's centre at (r, r).
          const double dx = x + (sx + 0.5) / 4 - r, dy = y + (sy + 0.5) / 4 - r;
          inside += dx * dx + dy * dy <= r * r;
        }
      std::uint8_t *px = &icon.rgba[static_cast<std::size_t>((y * size + x) * 4)];
      px[0] = 255, px[1] = 0, px[2] = 0;
      // Alpha is the covered share of the 16 samples: 8 inside gives 127.5, rounded to 128.
      px[3] = static_cast<std::uint8_t>(std::lround(inside * 255.0 / 16));
    }
  }
  return icon;
}

const nlohmann::json &AppContext::plugin_config(const std::string &name) const {
  // A static empty object, so the reference returned for an unknown plugin stays valid.
  static const nlohmann::json none = nlohmann::json::object();
  auto it = plugins.find(name);
  return it == plugins.end() ? none : *it;
}

AppContext build_app_context(const Catalogue &catalogue, std::string_view app_json, std::string_view capabilities_json) {
  const nlohmann::json conf = nlohmann::json::parse(app_json);
  AppContext ctx;
  ctx.product_name = conf.at("productName").get<std::string>();
  ctx.version = conf.at("version").get<std::string>();
  ctx.identifier = conf.at("identifier").get<std::string>();
  for (const auto &w : conf.at("app").at("windows")) ctx.windows.push_back(WindowConfig::from_json(w));
  ctx.security = conf.at("app").value("security", nlohmann::json::object());
  ctx.plugins = conf.value("plugins", nlohmann::json::object());
  // "build" is required; an absent devUrl leaves the address empty and skips the check.
  ctx.dev_url = conf.at("build").value("devUrl", "");
  if (!ctx.dev_url.empty()) check_url(ctx.dev_url);
  ctx.bundle_icons = conf.at("bundle").value("icon", std::vector<std::string>{});

  const auto &pkg = conf.at("package");
  ctx.package.name = pkg.at("name").get<std::string>();
  // The package version is parsed from the top-level "version" string.
  ctx.package.version = parse_semver(ctx.version);
  ctx.package.authors = pkg.value("authors", std::vector<std::string>{});
  ctx.package.description = pkg.value("description", "");
  ctx.package.program_name = pkg.value("programName", "");

  ctx.capabilities = nlohmann::json::parse(capabilities_json);
  ctx.default_icon = default_window_icon();
  // Only a pointer is kept: the catalogue must outlive the context.
  ctx.catalogue = &catalogue;
  return ctx;
}

AppContext build_app_context(const Catalogue &catalogue) {
  AppContext ctx = build_app_context(catalogue, generated::app_config_json, generated::capabilities_json);
  // Each window has a manifest of its own: the bank-link window runs an outside
  // script and gets only what its pages call.
  ctx.capabilities = nlohmann::json::array({ctx.capabilities, nlohmann::json::parse(generated::link_capabilities_json)});
  return ctx;
}

} // namespace shell
