/*
 * Keeps one running instance per session over D-Bus. init starts a Guard thread with its own main
 * context, which exports the hand-over method and asks the bus for the name, and waits on a
 * promise for the outcome. As owner it keeps the Guard until on_exit, and with no usable bus it
 * simply runs on. When the name is taken it calls the owner's method with its program, arguments
 * and working directory, runs every plugin's on_exit and ends the process. On the owner, each
 * accepted call is posted to the main thread for the deep-link plugin and the callback.
 */
#include "shell/plugins/single_instance.h"

#include <gio/gio.h>
#include <limits.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <stdexcept>
#include <thread>

#include "shell/launch.h"
#include "shell/plugins/deep_link.h"
#include "shell/runtime.h"

namespace shell {

namespace {

constexpr guint32 kDoNotQueue = 4; // never replace the owner, never wait in line
// These are the RequestName replies this file tells apart: primary owner, name held by another
// connection, and already the owner.
constexpr guint32 kPrimaryOwner = 1, kExists = 3, kAlreadyOwner = 4;

constexpr const char *kIntrospection = "<node>"
                                       "  <interface name='org.SingleInstance.DBus'>"
                                       "    <method name='ExecuteCallback'>"
                                       "      <arg type='as' name='argv' direction='in'/>"
                                       "      <arg type='s' name='cwd' direction='in'/>"
                                       "    </method>"
                                       "  </interface>"
                                       "</node>";

GDBusInterfaceInfo *interface_info() {
  // The XML is parsed once on first use and kept for the whole process; it holds a single
  // interface, so index 0 is that interface.
  static GDBusNodeInfo *node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return node->interfaces[0];
}

std::string valid_utf8(const std::string &s) {
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return s;
  // D-Bus strings must be valid UTF-8, so invalid bytes are replaced instead of letting the call
  // fail.
  g_autofree gchar *fixed = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  return fixed;
}

std::string working_directory() {
  char buf[PATH_MAX];
  // The result is empty when the directory cannot be read, is longer than the buffer or is not
  // UTF-8, so the owner then gets "".
  if (!getcwd(buf, sizeof buf) || !g_utf8_validate(buf, -1, nullptr)) return "";
  return buf;
}

GDBusConnection *connect(const std::string &address) {
  // Each call makes a private connection that registers with the bus, so closing it leaves any
  // shared session connection untouched.
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// The session bus lets other users' processes in only by its own policy; we
// take hand-overs from our own user alone.
bool same_user(GDBusConnection *connection, const char *sender) {
  if (!sender) return false;
  // The bus is asked which Unix user owns the calling connection, and any failure counts as a
  // different user.
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixUser",
      g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!reply) return false;
  guint32 uid = 0;
  g_variant_get(reply, "(u)", &uid);
  return uid == getuid();
}

} // namespace

struct SingleInstancePlugin::Guard {
  enum class Outcome { owner, taken, unguarded };

  App *app = nullptr;
  const Callback *on_second = nullptr;
  std::string address, bus, path;

  std::thread thread;
  std::promise<Outcome> ready;
  GMainContext *context = nullptr;
  GMainLoop *loop = nullptr;
  GDBusConnection *connection = nullptr;
  guint registration = 0;

  Outcome own_name() {
    connection = connect(address);
    if (!connection) return Outcome::unguarded;
    static const GDBusInterfaceVTable vtable{on_method_call, nullptr, nullptr, {}};
    // Exported first, so a launch that finds the name taken always finds the method too.
    registration =
        g_dbus_connection_register_object(connection, path.c_str(), interface_info(), &vtable, this, nullptr, nullptr);
    if (!registration) return Outcome::unguarded;
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", bus.c_str(), kDoNotQueue),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!reply) return Outcome::unguarded;
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    // Already holding the name counts as owning it; any reply other than these three leaves the
    // launch unguarded.
    if (result == kPrimaryOwner || result == kAlreadyOwner) return Outcome::owner;
    if (result == kExists) return Outcome::taken;
    return Outcome::unguarded;
  }

  void run() {
    pthread_setname_np(pthread_self(), "single-instance");
    context = g_main_context_new();
    // The context is pushed as the thread default before connecting, so the exported object's
    // method calls are dispatched on this thread's loop.
    g_main_context_push_thread_default(context);
    loop = g_main_loop_new(context, FALSE);
    const Outcome outcome = own_name();
    // The outcome is set before the loop runs, so init learns it without waiting for the loop to
    // end.
    ready.set_value(outcome);
    if (outcome == Outcome::owner) {
      g_main_loop_run(loop);
      // This is reached once stop has quit the loop, and the name is released before the
      // connection closes.
      g_autoptr(GVariant) released = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
          g_variant_new("(s)", bus.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    }
    if (connection) {
      if (registration) g_dbus_connection_unregister_object(connection, registration);
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
      connection = nullptr;
    }
    // Whatever is still pending on the context is dispatched, so nothing queued while closing is
    // left behind when the context is popped.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
  }

  void stop() {
    if (!thread.joinable()) return;
    // The quit runs on the guard's own context, so the loop stops from its own thread; join then
    // waits for run to finish its cleanup.
    g_main_context_invoke(
        context,
        [](gpointer data) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop *>(data));
          return G_SOURCE_REMOVE;
        },
        loop);
    thread.join();
  }

  ~Guard() {
    stop();
    if (loop) g_main_loop_unref(loop);
    if (context) g_main_context_unref(context);
  }

  // On the bus thread.
  static void on_method_call(GDBusConnection *connection, const gchar *sender, const gchar *, const gchar *,
                             const gchar *, GVariant *parameters, GDBusMethodInvocation *invocation, gpointer data) {
    auto *guard = static_cast<Guard *>(data);
    if (!same_user(connection, sender)) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                 "hand-overs are taken from the same user only");
      return;
    }
    g_autofree const gchar **args = nullptr;
    const gchar *cwd = nullptr;
    g_variant_get(parameters, "(^a&s&s)", &args, &cwd);
    std::vector<std::string> argv;
    for (const gchar **a = args; a && *a; ++a)
      argv.emplace_back(*a);
    std::string dir = cwd ? cwd : "";
    // The caller is answered before any work is done, so the second launch's blocking call returns
    // at once.
    g_dbus_method_invocation_return_value(invocation, nullptr);

    App *app = guard->app;
    const Callback *on_second = guard->on_second;
    App::post([app, on_second, argv = std::move(argv), dir = std::move(dir)] {
      // The deep-link plugin, when one is present, sees the arguments before the callback does; an
      // empty callback is skipped.
      if (auto *deep_link = dynamic_cast<DeepLinkPlugin *>(app->plugin("deep-link")))
        deep_link->handle_args(*app, argv);
      if (*on_second) (*on_second)(*app, argv, dir);
    });
  }
};

SingleInstancePlugin::SingleInstancePlugin(Callback on_second) : on_second_(std::move(on_second)) {}
SingleInstancePlugin::~SingleInstancePlugin() = default;

std::string SingleInstancePlugin::bus_name(const std::string &identifier) { return identifier + ".SingleInstance"; }

std::string SingleInstancePlugin::object_path(const std::string &bus_name) {
  // Dots become slashes and dashes become underscores: "org.example.my-app.SingleInstance" gives
  // "/org/example/my_app/SingleInstance".
  std::string path = bus_name;
  for (char &c : path)
    if (c == '.') c = '/';
  for (char &c : path)
    if (c == '-') c = '_';
  if (!path.starts_with('/')) path.insert(0, "/");
  return path;
}

Result<std::string> SingleInstancePlugin::session_bus_address() {
  const char *env = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  // A set variable wins and must parse as a bus address. Otherwise the socket "bus" in
  // XDG_RUNTIME_DIR, or in /run/user/<uid> when that is unset, is escaped into a unix:path
  // address.
  if (env && *env) {
    if (!g_dbus_is_address(env)) return Error{std::string("invalid session bus address: ") + env};
    return std::string(env);
  }
  const char *runtime = g_getenv("XDG_RUNTIME_DIR");
  const std::string dir = runtime && *runtime ? runtime : "/run/user/" + std::to_string(getuid());
  g_autofree gchar *socket = g_build_filename(dir.c_str(), "bus", nullptr);
  g_autofree gchar *escaped = g_dbus_address_escape_value(socket);
  return std::string("unix:path=") + escaped;
}

void SingleInstancePlugin::init(App &app) {
  auto guard = std::make_unique<Guard>();
  guard->app = &app;
  guard->on_second = &on_second_;
  auto address = session_bus_address();
  // Still starting up: the plugin's failure ends the launch.
  if (!address) throw std::runtime_error(address.error());
  guard->address = std::move(*address);
  guard->bus = bus_name(app.context().identifier);
  guard->path = object_path(guard->bus);
  auto outcome = guard->ready.get_future();
  // The thread gets a raw pointer. The Guard outlives the thread because its destructor joins it,
  // or init joins it below.
  guard->thread = std::thread([g = guard.get()] { g->run(); });
  const Guard::Outcome result = outcome.get();

  if (result == Guard::Outcome::owner) {
    guard_ = std::move(guard);
    return;
  }
  // A launch that does not own the name never entered the loop, so this join returns promptly.
  guard->thread.join();
  if (result == Guard::Outcome::unguarded) return; // no bus: run as an instance of our own

  // A second launch: hand over and end before any window exists.
  const std::string bus = guard->bus, path = guard->path;
  if (GDBusConnection *connection = connect(guard->address)) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
    const std::string program = valid_utf8(program_argument());
    // The program argument goes first, then the launch's own arguments, each made valid UTF-8.
    g_variant_builder_add(&args, "s", program.c_str());
    for (const auto &a : app.args())
      g_variant_builder_add(&args, "s", valid_utf8(a).c_str());
    const std::string cwd = working_directory();
    // The reply is not checked: this launch ends whatever the owner answers.
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        connection, bus.c_str(), path.c_str(), kSingleInstanceInterface, kSingleInstanceMethod,
        g_variant_new("(ass)", &args, cwd.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
  guard.reset();
  for (const auto &plugin : app.plugins())
    plugin->on_exit(app);
  // _exit skips atexit handlers and static destructors, so buffered output is flushed here and the
  // plugins' on_exit run explicitly just before.
  std::fflush(nullptr);
  _exit(0);
}

// Destroying the guard quits its loop, releases the name and joins the thread.
void SingleInstancePlugin::on_exit(App &) { guard_.reset(); }

} // namespace shell
