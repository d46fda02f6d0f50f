/*
 * Reads the deep-link schemes from the plugin's config and checks this launch's arguments for a
 * URL of one of them at init. handle_args is the one place a link is stored under the mutex and
 * emitted to the pages, and get_current answers the stored link. register_schemes hands each
 * scheme to the desktop entry code with this executable's path.
 */
#include "shell/plugins/deep_link.h"

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "shell/desktop_entry.h"
#include "shell/dirs.h"
#include "shell/launch.h"
#include "shell/runtime.h"
#include "shell/url.h"

namespace shell {

namespace {

// Only ASCII letters change; every other byte passes as it is.
std::string lower(std::string s) {
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A missing or non-object desktop key, or a missing or non-array schemes key, yields an empty
// list, and then no argument is ever taken as a link; non-string entries are skipped.
std::vector<std::string> configured_schemes(const nlohmann::json &config) {
  std::vector<std::string> out;
  const auto desktop = config.find("desktop");
  if (desktop == config.end() || !desktop->is_object()) return out;
  const auto schemes = desktop->find("schemes");
  if (schemes == desktop->end() || !schemes->is_array()) return out;
  for (const auto &s : *schemes)
    if (s.is_string()) out.push_back(lower(s.get<std::string>()));
  return out;
}

std::string executable_path() {
  g_autoptr(GError) error = nullptr;
  g_autofree gchar *path = g_file_read_link("/proc/self/exe", &error);
  // An empty string when the link cannot be read, which register_schemes refuses.
  return path ? path : "";
}

} // namespace

std::optional<std::string> DeepLinkPlugin::link_from_args(const std::vector<std::string> &argv,
                                                          const std::vector<std::string> &schemes) {
  if (argv.size() != 2) return std::nullopt;
  auto url = url::parse(argv[1]);
  if (!url) return std::nullopt;
  if (std::find(schemes.begin(), schemes.end(), url->scheme) == schemes.end()) return std::nullopt;
  return url->href();
}

std::vector<Command> DeepLinkPlugin::commands() {
  return {
      {"get_current", RunOn::main,
       [this](const Request &, Reply reply) {
         auto links = current();
         reply(Response::ok(links ? nlohmann::json(*links) : nlohmann::json(nullptr)));
       }},
  };
}

void DeepLinkPlugin::init(App &app) {
  schemes_ = configured_schemes(app.context().plugin_config(name()));
  // argv[0] is read from /proc/self/cmdline because app.args() holds only what follows it.
  std::vector<std::string> argv{program_argument()};
  const bool driven = automation_requested(app.args());
  for (const auto &arg : app.args())
    // Under a test driver its flag is the shell's, not part of the launch.
    if (!(driven && arg == kAutomationFlag)) argv.push_back(arg);
  handle_args(app, argv);
}

void DeepLinkPlugin::handle_args(App &app, const std::vector<std::string> &argv) {
  auto link = link_from_args(argv, schemes_);
  if (!link) return;
  const std::vector<std::string> links{*link};
  {
    std::lock_guard lock(mutex_);
    // Stored before the emit, so a page that reacts to the event by calling get_current already
    // sees this link.
    current_ = links;
  }
  app.emit(kDeepLinkEvent, links);
}

std::optional<std::vector<std::string>> DeepLinkPlugin::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

Status DeepLinkPlugin::register_schemes(App &app) {
  const std::string exe = executable_path();
  if (exe.empty()) return Error{"cannot tell the program's own path"};
  const desktop_entry::Target target{exe, desktop_entry::launch_path(exe, std::getenv("APPIMAGE")),
                                     user_data_home(), app.context().product_name};
  for (const auto &scheme : schemes_)
    if (auto registered = desktop_entry::register_scheme(target, scheme); !registered) return registered;
  return {};
}

} // namespace shell
