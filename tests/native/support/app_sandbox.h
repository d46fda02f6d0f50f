// Runs the real program in a home of its own, on a session bus of its own,
// and looks at the X windows a given process has on the shared display.
#pragma once
#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/native/support/temp_tree.h"

namespace fern_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The display the tests were started on; the test bus clears DISPLAY when it
// comes up or goes down, so it is read once, before any of that.
inline const std::string kDisplay = [] {
  const char *d = g_getenv("DISPLAY");
  return std::string(d ? d : "");
}();
inline bool has_display() { return !kDisplay.empty(); }

// Standard output of a command, or nullopt when it could not start or did not end with status 0.
inline std::optional<std::string> run_output(const std::vector<std::string> &argv) {
  std::vector<char *> a;
  for (const auto &s : argv)
    a.push_back(const_cast<char *>(s.c_str()));
  a.push_back(nullptr);
  g_autofree gchar *out = nullptr;
  gint status = 0;
  if (!g_spawn_sync(nullptr, a.data(), nullptr,
                    static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr, &out,
                    nullptr, &status, nullptr) ||
      !g_spawn_check_wait_status(status, nullptr))
    return std::nullopt;
  return std::string(out ? out : "");
}

inline std::string run_text(const std::vector<std::string> &argv) { return run_output(argv).value_or(""); }

// Top-level windows titled "Fern Path" whose _NET_WM_PID is pid, or -1 when the
// display could not be read. Other tests may have windows of the same title on the
// display at the same time. Owners are asked afresh every time: the X server hands
// a closed client's window ids to the next client, so a remembered id may belong to
// another process by now.
inline int windows_of(pid_t pid) {
  static const std::regex line(R"re((0x[0-9a-f]+) "Fern Path":)re");
  // xwininfo stops at the first window that another test closes while it walks the
  // tree, with the rest of the list unwritten: only a complete walk is a reading.
  std::optional<std::string> tree;
  for (const auto end = std::chrono::steady_clock::now() + 30s;
       !(tree = run_output({"xwininfo", "-display", kDisplay, "-root", "-tree"})) &&
       std::chrono::steady_clock::now() < end;)
    std::this_thread::sleep_for(20ms);
  if (!tree) return -1;
  int n = 0;
  for (std::sregex_iterator it(tree->begin(), tree->end(), line), end; it != end; ++it) {
    // A window gone since the walk has no owner to count.
    const std::string prop = run_text({"xprop", "-display", kDisplay, "-id", (*it)[1].str(), "_NET_WM_PID"});
    const auto at = prop.find("= ");
    if (at != std::string::npos && prop.substr(at + 2, prop.find('\n', at) - at - 2) == std::to_string(pid)) ++n;
  }
  return n;
}

inline bool eventually(const std::function<bool()> &condition, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

inline pid_t pid_of(GSubprocess *p) {
  const char *id = g_subprocess_get_identifier(p);
  return id ? static_cast<pid_t>(std::stoi(id)) : 0;
}

// Waits for the process while the default main context keeps running (so
// D-Bus objects of the test answer); nullopt when it outlives the limit.
inline std::optional<int> wait_exit(GSubprocess *p, std::chrono::milliseconds limit = 60s) {
  struct State {
    GMainLoop *loop;
    bool done = false;
  } state{g_main_loop_new(nullptr, FALSE)};
  g_subprocess_wait_async(
      p, nullptr,
      [](GObject *, GAsyncResult *, gpointer data) {
        auto *s = static_cast<State *>(data);
        s->done = true;
        g_main_loop_quit(s->loop);
      },
      &state);
  const guint timer = g_timeout_add(
      static_cast<guint>(limit.count()),
      [](gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop *>(loop));
        return G_SOURCE_REMOVE;
      },
      state.loop);
  g_main_loop_run(state.loop);
  if (state.done) {
    g_source_remove(timer);
  } else {
    g_subprocess_force_exit(p);
    while (!state.done)
      g_main_context_iteration(nullptr, TRUE);
  }
  g_main_loop_unref(state.loop);
  if (!g_subprocess_get_if_exited(p)) return std::nullopt;
  return g_subprocess_get_exit_status(p);
}

class Sandbox {
  TempTree tree_{"fern-app"};

public:
  fs::path root = tree_.path, home = tree_.home, data = tree_.data, cache = tree_.cache, bin = root / "bin";

  explicit Sandbox(bool own_bus = true) {
    fs::create_directories(bin);
    if (own_bus) {
      bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
      g_test_dbus_up(bus_);
      address_ = g_test_dbus_get_bus_address(bus_);
    }
  }
  ~Sandbox() {
    for (GSubprocess *p : started_) {
      if (!g_subprocess_get_identifier(p)) continue;
      kill(-pid_of(p), SIGKILL);
      g_subprocess_wait(p, nullptr, nullptr);
    }
    for (GSubprocess *p : started_)
      g_object_unref(p);
    if (bus_) {
      g_test_dbus_down(bus_);
      g_object_unref(bus_);
    }
  }
  Sandbox(const Sandbox &) = delete;
  Sandbox &operator=(const Sandbox &) = delete;

  const std::string &bus_address() const { return address_; }

  // A connection of the test's own on the sandbox bus.
  GDBusConnection *connect() const {
    return g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }

  GSubprocessLauncher *launcher(GSubprocessFlags flags = G_SUBPROCESS_FLAGS_STDERR_SILENCE) const {
    GSubprocessLauncher *l = g_subprocess_launcher_new(flags);
    tree_.use_in(l);
    g_subprocess_launcher_setenv(l, "NO_AT_BRIDGE", "1", TRUE);
    g_subprocess_launcher_setenv(l, "GDK_BACKEND", "x11", TRUE);
    if (has_display()) g_subprocess_launcher_setenv(l, "DISPLAY", kDisplay.c_str(), TRUE);
    g_subprocess_launcher_unsetenv(l, "FERN_PATH_AUTOMATION");
    if (!address_.empty()) g_subprocess_launcher_setenv(l, "DBUS_SESSION_BUS_ADDRESS", address_.c_str(), TRUE);
    // A group of its own, so a test can end it with whatever it started.
    g_subprocess_launcher_set_child_setup(
        l, [](gpointer) { setpgid(0, 0); }, nullptr, nullptr);
    return l;
  }

  GSubprocess *spawn(GSubprocessLauncher *l, const std::vector<std::string> &argv) {
    std::vector<const char *> a;
    for (const auto &s : argv)
      a.push_back(s.c_str());
    a.push_back(nullptr);
    GSubprocess *p = g_subprocess_launcher_spawnv(l, a.data(), nullptr);
    if (p) started_.push_back(p);
    return p;
  }

  // The program with these arguments, in this sandbox.
  GSubprocess *start(std::initializer_list<std::string> args = {}) {
    g_autoptr(GSubprocessLauncher) l = launcher();
    std::vector<std::string> argv{FERN_PATH_BIN};
    argv.insert(argv.end(), args);
    return spawn(l, argv);
  }

private:
  GTestDBus *bus_ = nullptr;
  std::string address_;
  std::vector<GSubprocess *> started_;
};

inline std::string name_owner(GDBusConnection *c, const std::string &name) {
  g_autoptr(GVariant) r = g_dbus_connection_call_sync(
      c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!r) return "";
  const gchar *owner = nullptr;
  g_variant_get(r, "(&s)", &owner);
  return owner;
}

inline pid_t owner_pid(GDBusConnection *c, const std::string &name) {
  g_autoptr(GVariant) r = g_dbus_connection_call_sync(
      c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
      g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!r) return 0;
  guint32 pid = 0;
  g_variant_get(r, "(u)", &pid);
  return static_cast<pid_t>(pid);
}

inline constexpr const char *kBusName = "com.fernpath.app.SingleInstance";
inline constexpr const char *kObjectPath = "/com/fernpath/app/SingleInstance";

} // namespace fern_test
