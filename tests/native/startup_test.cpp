// The real program, started as a user would start it.
#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

struct TempHome {
  fs::path root;
  TempHome() {
    g_autofree gchar *dir = g_dir_make_tmp("fern-startup-XXXXXX", nullptr);
    root = dir;
  }
  ~TempHome() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  GSubprocessLauncher *launcher(GSubprocessFlags flags) const {
    GSubprocessLauncher *l = g_subprocess_launcher_new(flags);
    g_subprocess_launcher_setenv(l, "HOME", root.c_str(), TRUE);
    for (const char *var : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
      g_subprocess_launcher_setenv(l, var, (root / var).c_str(), TRUE);
    return l;
  }
};

std::string x_window_tree() {
  g_autofree gchar *out = nullptr;
  g_spawn_command_line_sync("xwininfo -root -tree", &out, nullptr, nullptr, nullptr);
  return out ? out : "";
}

} // namespace

TEST(Startup, NoDisplayEndsWithStatus101AndAMessage) {
  TempHome home;
  g_autoptr(GSubprocessLauncher) l = home.launcher(G_SUBPROCESS_FLAGS_STDERR_PIPE);
  g_subprocess_launcher_unsetenv(l, "DISPLAY");
  g_subprocess_launcher_unsetenv(l, "WAYLAND_DISPLAY");
  g_autoptr(GError) error = nullptr;
  g_autoptr(GSubprocess) p = g_subprocess_launcher_spawn(l, &error, FERN_PATH_BIN, nullptr);
  ASSERT_TRUE(p) << error->message;
  g_autofree gchar *err = nullptr;
  ASSERT_TRUE(g_subprocess_communicate_utf8(p, nullptr, nullptr, nullptr, &err, &error));
  EXPECT_TRUE(g_subprocess_get_if_exited(p));
  EXPECT_EQ(g_subprocess_get_exit_status(p), 101);
  EXPECT_NE(std::string(err ? err : ""), "");
}

TEST(Startup, OpensTheMainWindowAt1200x800) {
  if (!g_getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  TempHome home;
  g_autoptr(GSubprocessLauncher) l = home.launcher(G_SUBPROCESS_FLAGS_STDERR_SILENCE);
  // Its own process group, so the bus daemon and the app go down together.
  g_subprocess_launcher_set_child_setup(l, [](gpointer) { setpgid(0, 0); }, nullptr, nullptr);
  g_autoptr(GError) error = nullptr;
  // A bus of its own, so a running instance elsewhere cannot swallow this launch.
  g_autoptr(GSubprocess) p = g_subprocess_launcher_spawn(l, &error, "dbus-run-session", "--", FERN_PATH_BIN, nullptr);
  ASSERT_TRUE(p) << error->message;

  const std::regex window(R"re("Fern Path": \(.*\)\s+1200x800\+)re");
  bool found = false;
  // A generous limit: a loaded machine may take long to start the web engine.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!found && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    found = std::regex_search(x_window_tree(), window);
  }
  // The web engine's data and cache live in the app's own directories, which
  // only the user may enter (the token file lies in the data directory).
  for (const char *base : {"XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
    struct stat st{};
    const fs::path dir = home.root / base / "com.fernpath.app";
    EXPECT_EQ(stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  kill(-static_cast<pid_t>(std::stoi(g_subprocess_get_identifier(p))), SIGTERM);
  g_subprocess_wait(p, nullptr, nullptr);
  EXPECT_TRUE(found) << x_window_tree();
}
