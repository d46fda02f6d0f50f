// One instance per session: a second launch hands over to the first over the
// session bus and ends before it opens anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "shell/plugins/single_instance.h"
#include "tests/native/support/app_sandbox.h"

using namespace fern_test;
using shell::SingleInstancePlugin;

namespace {

// Stands in for a running instance: owns the name and writes down each hand-over.
class FakeOwner {
public:
  // One recorded ExecuteCallback: the argument vector and working directory exactly as the
  // launching process sent them.
  struct Call {
    std::vector<std::string> argv;
    std::string cwd;
  };
  std::vector<Call> calls;

  // Connects to the sandbox's bus, exports the ExecuteCallback object at kObjectPath, then asks
  // the bus daemon for kBusName. The test asserts owned before launching anything.
  explicit FakeOwner(const Sandbox &sandbox) : connection_(sandbox.connect()) {
    // Introspection data for the one method a second launch calls: an array of strings and a
    // string in, nothing out.
    static const char *xml = "<node><interface name='org.SingleInstance.DBus'><method name='ExecuteCallback'>"
                             "<arg type='as' name='argv' direction='in'/><arg type='s' name='cwd' direction='in'/>"
                             "</method></interface></node>";
    node_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    // The instance pointer is passed as user data, so on_call records into this FakeOwner's calls.
    static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(connection_, kObjectPath, node_->interfaces[0], &vtable, this, nullptr, nullptr);
    // A failed call gives a null reply, which leaves result at 0 and owned false; only a reply of
    // 1 counts as owning the name.
    g_autoptr(GVariant) r = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", kBusName, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    guint32 result = 0;
    if (r) g_variant_get(r, "(u)", &result);
    owned = result == 1;
  }
  // Closing ends this bus connection, so the bus drops the name it held before the next test's
  // sandbox runs.
  ~FakeOwner() {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    g_dbus_node_info_unref(node_);
  }
  bool owned = false;

private:
  GDBusConnection *connection_;
  GDBusNodeInfo *node_;

  // Unpacks with ^a&s and &s, so the strings are borrowed from params and only the array itself
  // needs freeing. It returns an empty reply so the caller's method call completes.
  static void on_call(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *, GVariant *params,
                      GDBusMethodInvocation *invocation, gpointer data) {
    auto *self = static_cast<FakeOwner *>(data);
    g_autofree const gchar **argv = nullptr;
    const gchar *cwd = nullptr;
    g_variant_get(params, "(^a&s&s)", &argv, &cwd);
    Call call;
    // The unpacked array is null-terminated, which ends the loop.
    for (auto **a = argv; *a; ++a)
      call.argv.emplace_back(*a);
    call.cwd = cwd;
    self->calls.push_back(call);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
};

} // namespace

// Object paths prefix a slash and turn dots into slashes. The last two cases show that dashes
// become underscores and that an existing leading slash is not doubled.
TEST(SingleInstanceNames, DeriveFromTheIdentifier) {
  EXPECT_EQ(SingleInstancePlugin::bus_name("com.fernpath.app"), "com.fernpath.app.SingleInstance");
  EXPECT_EQ(SingleInstancePlugin::object_path("com.fernpath.app.SingleInstance"), "/com/fernpath/app/SingleInstance");
  EXPECT_EQ(SingleInstancePlugin::object_path("org.my-app.SingleInstance"), "/org/my_app/SingleInstance");
  EXPECT_EQ(SingleInstancePlugin::object_path("/already.rooted"), "/already/rooted");
}

// A real first instance owns the name and shows one window. Each second launch, with or without
// deep-link arguments, must exit 0 without a window, while the name and the window stay with the
// first.
TEST(SingleInstance, ASecondLaunchEndsWithStatus0AndNoWindow) {
  if (!has_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  Sandbox sandbox;
  g_autoptr(GDBusConnection) bus = sandbox.connect();
  ASSERT_TRUE(bus);
  GSubprocess *first = sandbox.start();
  ASSERT_TRUE(first);
  const pid_t first_pid = pid_of(first);
  // Waits up to 60 s for the first process to own the name, then for its one window.
  ASSERT_TRUE(eventually([&] { return owner_pid(bus, kBusName) == first_pid; }, 60s))
      << "the first launch owns the name";
  ASSERT_TRUE(eventually([&] { return windows_of(first_pid) == 1; }, 60s));
  const std::string owner = name_owner(bus, kBusName);

  // (What a hand-over delivers to the pages is the desktop end-to-end tests' part.)
  const std::vector<std::vector<std::string>> launches = {
      {},
      {"fernpath://plaid-link-exit?flow=x", "fernpath://plaid-link-exit?flow=y"},
  };
  for (const auto &args : launches) {
    SCOPED_TRACE(args.empty() ? "(no arguments)" : args[0] + " ... (" + std::to_string(args.size()) + ")");
    g_autoptr(GSubprocessLauncher) l = sandbox.launcher();
    std::vector<std::string> argv{FERN_PATH_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    GSubprocess *second = sandbox.spawn(l, argv);
    ASSERT_TRUE(second);
    const pid_t second_pid = pid_of(second);
    // seen keeps the most windows ever sampled for the second process; it must stay 0 to show no
    // window opened.
    int seen = 0;
    EXPECT_TRUE(eventually(
        [&] {
          seen = std::max(seen, windows_of(second_pid));
          // The identifier becomes null once the process has exited, which ends the wait.
          return g_subprocess_get_identifier(second) == nullptr; // reaped
        },
        60s))
        << "the second launch keeps running";
    // Waits on the process so the exit status below comes from a finished process.
    g_subprocess_wait(second, nullptr, nullptr);
    EXPECT_TRUE(g_subprocess_get_if_exited(second));
    EXPECT_EQ(g_subprocess_get_exit_status(second), 0);
    EXPECT_EQ(seen, 0);
    EXPECT_EQ(name_owner(bus, kBusName), owner) << "the name stays with the first";
    EXPECT_EQ(windows_of(first_pid), 1) << "the first keeps its one window";
  }
}

// FakeOwner holds the name here, so each launch's hand-over can be read directly from owner.calls.
TEST(SingleInstance, ASecondLaunchHandsOverItsArgumentsAndDirectory) {
  if (!has_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  Sandbox sandbox;
  FakeOwner owner(sandbox);
  ASSERT_TRUE(owner.owned);
  const fs::path here = sandbox.root / "here";
  const fs::path gone = sandbox.root / "gone";
  fs::create_directories(here);
  fs::create_directories(gone);

  struct Case {
    const char *name;
    fs::path cwd;
    bool remove_cwd;
    std::vector<std::string> args;
    std::vector<std::string> expected_args;
    std::string expected_cwd;
  };
  // When the working directory has been removed, the hand-over carries an empty cwd.
  const Case cases[] = {
      {"a deep link from a live directory",
       here,
       false,
       {"fernpath://plaid-link-exit?flow=x"},
       {"fernpath://plaid-link-exit?flow=x"},
       here.string()},
      {"no arguments", here, false, {}, {}, here.string()},
      // Bytes that are not UTF-8 cannot cross the bus as they are; they arrive mended.
      {"a removed directory and broken text",
       gone,
       true,
       {"caf\xE9", "two words"},
       {"caf\xEF\xBF\xBD", "two words"},
       ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared each round, so the size check below counts only this launch's call.
    owner.calls.clear();
    g_autoptr(GSubprocessLauncher) l = sandbox.launcher();
    std::vector<std::string> argv;
    // In the shell, $1 is the directory; shift drops it, and exec then runs FERN_PATH_BIN with the
    // remaining arguments inside the removed directory.
    if (c.remove_cwd) {
      // Step into the directory, remove it under our own feet, then start the program there.
      argv = {"/bin/sh", "-c",           "cd \"$1\" && rmdir \"$1\" && shift && exec \"$@\"",
              "sh",      c.cwd.string(), FERN_PATH_BIN};
    } else {
      g_subprocess_launcher_set_cwd(l, c.cwd.c_str());
      argv = {FERN_PATH_BIN};
    }
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    GSubprocess *p = sandbox.spawn(l, argv);
    ASSERT_TRUE(p);
    EXPECT_EQ(wait_exit(p), 0);
    ASSERT_EQ(owner.calls.size(), 1u);
    // The delivered argv begins with the program path, followed by the launch's arguments.
    std::vector<std::string> expected{FERN_PATH_BIN};
    expected.insert(expected.end(), c.expected_args.begin(), c.expected_args.end());
    EXPECT_EQ(owner.calls[0].argv, expected);
    EXPECT_EQ(owner.calls[0].cwd, c.expected_cwd);
  }
}

// An address that does not parse must stop start-up with status 101. stderr is piped so the
// message naming the address can be checked.
TEST(SingleInstance, ABusAddressThatDoesNotParseEndsStartUpWith101) {
  if (!has_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  Sandbox sandbox(false);
  g_autoptr(GSubprocessLauncher) l = sandbox.launcher(G_SUBPROCESS_FLAGS_STDERR_PIPE);
  g_subprocess_launcher_setenv(l, "DBUS_SESSION_BUS_ADDRESS", "this is no address", TRUE);
  GSubprocess *p = sandbox.spawn(l, {FERN_PATH_BIN});
  ASSERT_TRUE(p);
  g_autofree gchar *err = nullptr;
  // communicate reads stderr to its end and waits for the exit, so the status checks below see a
  // finished process.
  ASSERT_TRUE(g_subprocess_communicate_utf8(p, nullptr, nullptr, nullptr, &err, nullptr));
  EXPECT_TRUE(g_subprocess_get_if_exited(p));
  EXPECT_EQ(g_subprocess_get_exit_status(p), 101);
  EXPECT_NE(
      std::string(err ? err : "")
          .find("failed to build the shell: plugin single-instance: invalid session bus address: this is no address"),
      std::string::npos)
      << (err ? err : "");
}

TEST(SingleInstance, WithNoBusToReachTheProgramRunsUnguarded) {
  if (!has_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  Sandbox sandbox(false);
  // The address points at a socket path inside the sandbox that nothing listens on.
  const std::string nowhere = "unix:path=" + (sandbox.root / "no-bus-here").string();
  std::vector<GSubprocess *> launches;
  for (int i = 0; i < 2; ++i) {
    g_autoptr(GSubprocessLauncher) l = sandbox.launcher();
    g_subprocess_launcher_setenv(l, "DBUS_SESSION_BUS_ADDRESS", nowhere.c_str(), TRUE);
    launches.push_back(sandbox.spawn(l, {FERN_PATH_BIN}));
    ASSERT_TRUE(launches.back());
  }
  // Each runs as an instance of its own.
  for (GSubprocess *p : launches) {
    const pid_t pid = pid_of(p);
    // Each launch must reach its own window and keep running; a non-null identifier means it has
    // not exited.
    EXPECT_TRUE(eventually([&] { return windows_of(pid) == 1; }, 60s)) << "pid " << pid;
    EXPECT_NE(g_subprocess_get_identifier(p), nullptr) << "still running";
  }
}
