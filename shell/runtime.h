// The web-view application shell: GTK loop, windows with web views on the
// built-in catalogue, the plugin host and the set-up hook.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/acl.h"
#include "shell/context.h"
#include "shell/origin.h"
#include "shell/plugin.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GtkWindow GtkWindow;

namespace shell {

// Emitted to the pages when a download of theirs ends: { path } or { error }.
inline constexpr const char *kDownloadFinishedEvent = "download://finished";
inline constexpr const char *kDownloadFailedEvent = "download://failed";

class App {
public:
  using SetupHook = std::function<Status(App &)>; // a failure ends start-up

  explicit App(AppContext context);
  ~App();
  App(const App &) = delete;
  App &operator=(const App &) = delete;

  void add_plugin(std::unique_ptr<Plugin> plugin);
  void set_setup(SetupHook hook);

  // Builds the runtime, initialises the plugins in order and runs the loop.
  // Returns the exit status; start-up failures end the process with 101.
  int run(int argc, char **argv);

  const AppContext &context() const;
  const std::vector<std::string> &args() const;  // argv without the program name
  Plugin *plugin(std::string_view name) const;
  const std::vector<std::unique_ptr<Plugin>> &plugins() const;

  // Main thread only.
  Status create_window(const WindowConfig &config);
  // Closes the window as its close button would; fails when there is no such
  // window or it stays open (a modal dialog of its own holds it).
  Status close_window(const std::string &label);
  std::vector<std::string> window_labels() const;
  WebKitWebView *webview(const std::string &label) const;
  GtkWindow *window(const std::string &label) const;

  // Delivers an event to every page listener of that name in every window
  // (and to native listeners). Safe from any thread.
  void emit(const std::string &event, const nlohmann::json &payload);

  // The grant gate built from context().capabilities (valid once run() started);
  // it keeps no scopes: a plugin reads its own from the capabilities (FsScope).
  const Acl &acl() const;

  // Hands one event message (JSON text) to the page of a web view; main thread only.
  void send_to_page(const std::string &webview, const std::string &message);

  // Runs fn on the main loop; safe from any thread.
  static void post(std::function<void()> fn);

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

} // namespace shell
