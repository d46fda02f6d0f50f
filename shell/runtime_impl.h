// The state behind App that the runtime's files share: the windows, the web
// context, the plugins' router, and the engine signal handlers each file defines.
#pragma once
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shell/bridge.h"
#include "shell/plugins/event.h"
#include "shell/runtime.h"

namespace shell {

struct Window {
  WindowConfig config;
  GtkWidget *window = nullptr; // owned by GTK; destroyed with its toplevel
  WebKitWebView *view = nullptr;
  std::string token;         // known only to the bridge script of this view's top frame
  std::string committed_uri; // the page that is actually shown (not a load still in flight)
};

// One per web view: which window's page a message comes from.
struct ViewLink {
  App::Impl *impl;
  std::string label;
};

struct App::Impl {
  AppContext context;
  std::vector<std::unique_ptr<Plugin>> plugins;
  SetupHook setup;
  std::vector<std::string> args;
  std::map<std::string, Window> windows;
  WebKitWebContext *web_context = nullptr;
  bool automation = false;
  int exit_status = 0;
  App *self = nullptr;
  Acl acl;
  std::unique_ptr<Router> router;
  EventPlugin *events = nullptr;
  GThreadPool *pool = nullptr;

  explicit Impl(AppContext ctx) : context(std::move(ctx)) {}

  void build_router();
  void run_task(RunOn where, std::function<void()> task);
  Window *find_view(WebKitWebView *view);

  void build_web_context();
  Status create_window(const WindowConfig &config);
  WebKitWebView *create_view(const WindowConfig &config, const std::string &token);

  static void on_scheme_request(WebKitURISchemeRequest *request, gpointer data);
  static void on_window_destroy(GtkWidget *widget, gpointer data);
  static void on_automation_started(WebKitWebContext *ctx, WebKitAutomationSession *session, gpointer data);
  static WebKitWebView *on_automation_create_web_view(WebKitAutomationSession *session, gpointer data);
  static void on_view_close(WebKitWebView *view, gpointer data);
  static gboolean on_script_message(WebKitUserContentManager *manager, JSCValue *message,
                                    WebKitScriptMessageReply *reply, gpointer data);
  static void on_load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer data);
  static gboolean on_decide_policy(WebKitWebView *view, WebKitPolicyDecision *decision, WebKitPolicyDecisionType type,
                                   gpointer data);
  static void on_download_started(WebKitWebContext *ctx, WebKitDownload *download, gpointer data);
  static gboolean on_decide_destination(WebKitDownload *download, gchar *suggested, gpointer data);
  static void on_download_failed(WebKitDownload *download, GError *error, gpointer data);
  static void on_download_finished(WebKitDownload *download, gpointer data);
};

} // namespace shell
