// The file service's path check against a real tree with links into and out
// of the application folder. Whatever it admits must, as the kernel resolves
// the names it hands to the commands, lie inside the folder.
#include <glib.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "shell/plugins/fs.h"

namespace fs = std::filesystem;

namespace {

struct Tree {
  std::string root, app, outside;
  shell::FsScope scope;

  Tree() {
    g_autofree gchar *dir = g_dir_make_tmp("fern-fuzz-scope-XXXXXX", nullptr);
    root = fs::canonical(dir).string();
    app = root + "/config/com.fernpath.app";
    outside = root + "/outside";
    fs::create_directories(app + "/inner/deeper");
    fs::create_directories(outside + "/sub");
    std::ofstream(outside + "/secret.txt") << "theirs";
    std::ofstream(app + "/inner/file.txt") << "ours";
    fs::create_symlink(outside, app + "/escape");
    fs::create_symlink(outside + "/secret.txt", app + "/secret-link");
    fs::create_symlink("inner", app + "/link-in");
    fs::create_symlink("../../../outside", app + "/inner/up");
    fs::create_symlink("../..", app + "/inner/deeper/back");
    fs::create_symlink("loop", app + "/loop");
    fs::create_symlink("../../outside/not-yet", app + "/dangling");
    shell::AppDirs dirs;
    dirs.config = dirs.data = dirs.local_data = dirs.cache = app;
    dirs.log = app + "/logs";
    scope = shell::FsScope(nlohmann::json::parse(R"({"allow": [{"path": "$APPCONFIG"}, {"path": "$APPCONFIG/**"}]})"),
                           dirs);
  }
  ~Tree() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  bool inside(const std::string &real) const { return real == app || real.starts_with(app + "/"); }

  // Where the kernel takes a name: the deepest existing ancestor resolved,
  // the rest as written (nothing can be a link below a missing name).
  std::string kernel_view(const std::string &name) const {
    std::string head = name, tail;
    for (;;) {
      if (char *real = realpath(head.c_str(), nullptr)) {
        std::string out = real;
        free(real);
        return out + tail;
      }
      // A link the kernel cannot resolve yet: a write would create its target.
      struct stat st{};
      if (lstat(head.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return {};
      const auto slash = head.rfind('/');
      if (slash == std::string::npos || slash == 0) return name;
      tail = head.substr(slash) + tail;
      head = head.substr(0, slash);
    }
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const Tree tree;
  std::string path(reinterpret_cast<const char *>(data), size);
  if (!path.starts_with('/')) path = tree.app + "/" + path;
  const auto admitted = tree.scope.admit(path);
  if (!admitted) return 0;
  // The file itself (through a last link) and the folder an entry is made in.
  if (!tree.inside(tree.kernel_view(admitted->file))) std::abort();
  const auto slash = admitted->entry.rfind('/');
  const std::string parent = slash == 0 ? "/" : admitted->entry.substr(0, slash);
  if (admitted->entry != tree.app && !tree.inside(tree.kernel_view(parent))) std::abort();
  return 0;
}
