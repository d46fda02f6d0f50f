// The app's life: its plugins and their command router, the web context all
// views share, the main loop and the hand-offs to it.
#include "shell/runtime.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "shell/dirs.h"
#include "shell/downloads.h"
#include "shell/launch.h"
#include "shell/log.h"
#include "shell/plugins/path.h"
#include "shell/plugins/webview.h"
#include "shell/plugins/window.h"
#include "shell/runtime_impl.h"

namespace shell {

namespace {

[[noreturn]] void fail_startup(const std::string &message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

} // namespace

void App::Impl::build_router() {
  acl = Acl::from_manifest(context.capabilities);
  router = std::make_unique<Router>(
      acl, [this](RunOn where, std::function<void()> task) { run_task(where, std::move(task)); });
  for (const auto &plugin : plugins)
    if (const auto added = router->add(plugin->name(), plugin->commands()); !added)
      fail_startup("failed to build the shell: plugin " + plugin->name() + ": " + added.error());
  pool = g_thread_pool_new(
      [](gpointer data, gpointer) {
        std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()> *>(data));
        (*task)();
      },
      nullptr, -1, FALSE, nullptr);
}

void App::Impl::run_task(RunOn where, std::function<void()> task) {
  if (where == RunOn::main) {
    App::post(std::move(task));
    return;
  }
  if (pool) g_thread_pool_push(pool, new std::function<void()>(std::move(task)), nullptr);
}

void App::Impl::build_web_context() {
  const AppDirs dirs = AppDirs::from_env(context.identifier);
  // The web engine would make the app's own data directory (where the token
  // file lives) and cache directory readable to all; they are ours alone.
  for (const std::string &app_dir : {dirs.data, dirs.cache}) {
    if (const auto made = create_private_dirs(app_dir); !made)
      shell_warning("cannot create " + app_dir + ": " + made.error());
  }
  const std::string data_dir = dirs.data + "/webview", cache_dir = dirs.cache + "/webview";
  g_autoptr(WebKitWebsiteDataManager) manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  web_context = webkit_web_context_new_with_website_data_manager(manager);

  const std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), on_scheme_request, this, nullptr);
  WebKitSecurityManager *security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  g_signal_connect(web_context, "download-started", G_CALLBACK(on_download_started), this);

  if (automation) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), this);
  }
}

void App::Impl::on_automation_started(WebKitWebContext *, WebKitAutomationSession *session, gpointer data) {
  auto *impl = static_cast<Impl *>(data);
  WebKitApplicationInfo *info = webkit_application_info_new();
  webkit_application_info_set_name(info, "fern-path");
  webkit_application_info_set_version(info, static_cast<guint64>(impl->context.package.version.major),
                                      static_cast<guint64>(impl->context.package.version.minor),
                                      static_cast<guint64>(impl->context.package.version.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), impl);
}

WebKitWebView *App::Impl::on_automation_create_web_view(WebKitAutomationSession *, gpointer data) {
  auto *impl = static_cast<Impl *>(data);
  auto it = impl->windows.find("main");
  return it == impl->windows.end() ? nullptr : it->second.view;
}

App::App(AppContext context) : impl_(std::make_unique<Impl>(std::move(context))) {
  impl_->self = this;
  // The shell's own services come before any plugin.
  add_plugin(std::make_unique<PathPlugin>());
  auto events = std::make_unique<EventPlugin>();
  impl_->events = events.get();
  add_plugin(std::move(events));
  add_plugin(std::make_unique<WindowPlugin>());
  add_plugin(std::make_unique<WebviewPlugin>());
}
App::~App() = default;

void App::add_plugin(std::unique_ptr<Plugin> plugin) { impl_->plugins.push_back(std::move(plugin)); }
void App::set_setup(SetupHook hook) { impl_->setup = std::move(hook); }
const AppContext &App::context() const { return impl_->context; }
const std::vector<std::string> &App::args() const { return impl_->args; }
const std::vector<std::unique_ptr<Plugin>> &App::plugins() const { return impl_->plugins; }

Plugin *App::plugin(std::string_view name) const {
  for (const auto &p : impl_->plugins)
    if (p->name() == name) return p.get();
  return nullptr;
}

void App::emit(const std::string &event, const nlohmann::json &payload) {
  EventPlugin *events = impl_->events;
  post([events, event, payload] { events->emit(event, payload); });
}

const Acl &App::acl() const { return impl_->acl; }

void App::post(std::function<void()> fn) {
  auto *task = new std::function<void()>(std::move(fn));
  const GSourceFunc run = [](gpointer data) -> gboolean {
    (*static_cast<std::function<void()> *>(data))();
    return G_SOURCE_REMOVE;
  };
  const GDestroyNotify drop = [](gpointer data) { delete static_cast<std::function<void()> *>(data); };
  if (gettid() == getpid()) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run, task, drop);
    return;
  }
  // From a worker the task always waits for the main loop: once the loop has
  // ended nobody holds its context, and invoking in place would then touch the
  // web views from this thread (a statement finishing while the app exits).
  GSource *source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run, task, drop);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

int App::run(int argc, char **argv) {
  for (int i = 1; i < argc; ++i)
    impl_->args.emplace_back(argv[i]);
  impl_->automation = automation_requested(impl_->args);

  if (!gtk_init_check(nullptr, nullptr)) fail_startup("failed to initialise GTK: no usable graphical display");
  impl_->build_web_context();
  impl_->build_router();

  for (const auto &plugin : impl_->plugins) {
    try {
      plugin->init(*this);
    } catch (const std::exception &e) {
      fail_startup("failed to build the shell: plugin " + plugin->name() + ": " + e.what());
    }
  }
  // Only now: a second launch has handed over and gone, so no part file found
  // here is being written. A run that ended mid-download left a whole copy of
  // what it was saving where the user does not look.
  for (const std::string &part : remove_stale_download_parts(user_download_dir()))
    log_to(kShellLogDomain, LogLevel::message, "[shell] removed the unfinished download " + part);

  // Windows and the set-up hook run once the loop is up, before anything else it handles.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto *app = static_cast<App *>(data);
        for (const WindowConfig &w : app->impl_->context.windows)
          if (w.create)
            if (const auto created = app->impl_->create_window(w); !created)
              fail_startup("failed to create window: " + created.error());
        if (app->impl_->setup)
          if (const auto set_up = app->impl_->setup(*app); !set_up)
            fail_startup("Failed to setup app: " + set_up.error());
        return G_SOURCE_REMOVE;
      },
      this, nullptr);

  gtk_main();

  // Commands still running on the pool use their plugins, which go away with
  // the app: let them end first. Those not yet started are dropped.
  g_thread_pool_free(impl_->pool, TRUE, TRUE);
  impl_->pool = nullptr;
  for (const auto &plugin : impl_->plugins)
    plugin->on_exit(*this);
  return impl_->exit_status;
}

} // namespace shell
