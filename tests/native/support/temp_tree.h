// A folder tree of a test's own under the system's temporary folder, with HOME
// and the XDG base directories inside it, so neither the test nor the program
// under test reaches the user's folders. Removed with all it holds at the end.
#pragma once
#include <gio/gio.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace fern_test {

class TempTree {
public:
  // `path` is the tree's top; the others are the directories that the
  // variables below name, each made empty.
  std::filesystem::path path, home, config, data, cache, state;

  explicit TempTree(const std::string &prefix = "fern-test") {
    g_autofree gchar *dir = g_dir_make_tmp((prefix + "-XXXXXX").c_str(), nullptr);
    // Canonical, so paths the code under test resolves compare equal to these.
    path = std::filesystem::canonical(dir);
    home = path / "home";
    config = path / "config";
    data = path / "data";
    cache = path / "cache";
    state = path / "state";
    for (const auto &d : {home, config, data, cache, state})
      std::filesystem::create_directories(d);
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempTree(const TempTree &) = delete;
  TempTree &operator=(const TempTree &) = delete;

  std::vector<std::pair<const char *, std::string>> environment() const {
    return {{"HOME", home.string()},
            {"XDG_CONFIG_HOME", config.string()},
            {"XDG_DATA_HOME", data.string()},
            {"XDG_CACHE_HOME", cache.string()},
            {"XDG_STATE_HOME", state.string()}};
  }

  // For code that runs in the test's own process.
  void use_here() const {
    for (const auto &[name, value] : environment())
      g_setenv(name, value.c_str(), TRUE);
  }

  // For a program the test starts.
  void use_in(GSubprocessLauncher *l) const {
    for (const auto &[name, value] : environment())
      g_subprocess_launcher_setenv(l, name, value.c_str(), TRUE);
  }
};

} // namespace fern_test
