// The real program, started as a user would start it.
#include <gio/gio.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "tests/native/support/app_sandbox.h"

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

namespace fs = std::filesystem;


TEST(Startup, NoDisplayEndsWithStatus101AndAMessage) {
  fern_test::Sandbox sandbox(/*own_bus=*/false);  // GTK fails before any bus is needed
  g_autoptr(GSubprocessLauncher) l = sandbox.launcher(G_SUBPROCESS_FLAGS_STDERR_PIPE);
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

// Size of this process's "Fern Path" window, as WIDTHxHEIGHT, or "" while it has none.
std::string window_size_of(pid_t pid) {
  static const std::regex line(R"re((0x[0-9a-f]+) "Fern Path": \(.*\)\s+(\d+x\d+)\+)re");
  const std::string tree = fern_test::run_text({"xwininfo", "-display", fern_test::kDisplay, "-root", "-tree"});
  for (std::sregex_iterator it(tree.begin(), tree.end(), line), end; it != end; ++it) {
    const std::string prop =
        fern_test::run_text({"xprop", "-display", fern_test::kDisplay, "-id", (*it)[1].str(), "_NET_WM_PID"});
    if (prop.find("= " + std::to_string(pid) + "\n") != std::string::npos) return (*it)[2].str();
  }
  return "";
}

TEST(Startup, OpensTheMainWindowAt1200x800) {
  if (!fern_test::has_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  fern_test::Sandbox sandbox;  // a home and a bus of its own
  GSubprocess *p = sandbox.start();
  ASSERT_TRUE(p);
  const pid_t pid = fern_test::pid_of(p);
  std::string size;
  fern_test::eventually([&] { return !(size = window_size_of(pid)).empty(); }, std::chrono::seconds(60));
  EXPECT_EQ(size, "1200x800");
  // The web engine's data and cache live in the app's own directories, which
  // only the user may enter (the token file lies in the data directory).
  for (const fs::path &dir : {sandbox.data / "com.fernpath.app", sandbox.cache / "com.fernpath.app"}) {
    struct stat st{};
    EXPECT_EQ(stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
}
