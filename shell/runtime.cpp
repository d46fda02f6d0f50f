#include "shell/runtime.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <glib/gstdio.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <vector>

#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/dirs.h"
#include "shell/downloads.h"
#include "shell/plugins/event.h"
#include "shell/plugins/path.h"
#include "shell/plugins/path.h"
#include "shell/plugins/webview.h"
#include "shell/plugins/window.h"

namespace shell {

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  std::size_t got = 0;
  while (got < raw.size()) {
    const ssize_t n = getrandom(raw.data() + got, raw.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random source");
    }
    got += static_cast<std::size_t>(n);
  }
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) out += {hex[c >> 4], hex[c & 15]};
  return out;
}

namespace {

struct Window {
  WindowConfig config;
  GtkWidget *window = nullptr;     // owned by GTK; destroyed with its toplevel
  WebKitWebView *view = nullptr;
  std::string token;               // known only to the bridge script of this view's top frame
  std::string committed_uri;       // the page that is actually shown (not a load still in flight)
};

std::string random_token() {
  try {
    return random_hex(16);
  } catch (const std::exception &) {
    std::fprintf(stderr, "no random source for the page bridge\n");
    std::_Exit(101);
  }
}

// What a command's reply needs on the main loop: the page's promise and the
// script context its answer is built in. Released however the reply ends.
struct PendingReply {
  WebKitScriptMessageReply *reply;
  JSCContext *context;
  PendingReply(WebKitScriptMessageReply *r, JSCContext *c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  PendingReply(const PendingReply &) = delete;
  PendingReply &operator=(const PendingReply &) = delete;
};

// A reply as the page script reads it: its kind and its text. Made on the
// thread that answers, so the main loop only hands the text over.
struct PageAnswer {
  const char *kind;
  std::string text;
};

PageAnswer page_answer(Response r) {
  switch (r.kind) {
    case Response::Kind::json:
      return {"json", r.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
    case Response::Kind::bytes: {
      g_autofree gchar *b64 = g_base64_encode(r.bytes.data(), r.bytes.size());
      return {"bytes", b64};
    }
    case Response::Kind::error:
      break;
  }
  return {"error", std::move(r.error)};
}

void answer_page(PendingReply &p, const PageAnswer &a) {
  g_autoptr(JSCValue) result = jsc_value_new_object(p.context, nullptr, nullptr);
  const auto set = [&](const char *key, JSCValue *v) {
    jsc_value_object_set_property(result, key, v);
    g_object_unref(v);
  };
  set("k", jsc_value_new_string(p.context, a.kind));
  set("v", jsc_value_new_string(p.context, a.text.c_str()));
  webkit_script_message_reply_return_value(p.reply, result);
}

// A string property's length in UTF-16 units, read without copying the text.
std::size_t string_length(JSCValue *object, const char *name) {
  g_autoptr(JSCValue) v = jsc_value_object_get_property(object, name);
  if (!v || !jsc_value_is_string(v)) return 0;
  g_autoptr(JSCValue) length = jsc_value_object_get_property(v, "length");
  const double n = length && jsc_value_is_number(length) ? jsc_value_to_double(length) : 0;
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::string string_property(JSCValue *object, const char *name) {
  g_autoptr(JSCValue) v = jsc_value_object_get_property(object, name);
  if (!v || !jsc_value_is_string(v)) return {};
  g_autofree char *s = jsc_value_to_string(v);
  return s ? s : "";
}

std::string user_download_dir() {
  const char *dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (dir && *dir) return dir;
  g_autofree gchar *fallback = g_build_filename(g_get_home_dir(), "Downloads", nullptr);
  return fallback;
}

[[noreturn]] void fail_startup(const std::string &message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

bool automation_requested(const std::vector<std::string> &args) {
  // Remote control only when the environment asks for it too, so a plain launch
  // with a stray flag can never be driven from outside.
  const char *env = std::getenv("FERN_PATH_AUTOMATION");
  if (!env || std::string_view(env) != "1") return false;
  for (const auto &a : args)
    if (a == "--automation") return true;
  return false;
}

std::string data_home() {
  return g_get_user_data_dir();
}

std::string cache_home() {
  return g_get_user_cache_dir();
}

} // namespace

std::string page_url(const std::string &page) {
  std::string base = std::string(kOrigin) + "/";
  if (page == "index.html") return base;
  return base + (page.starts_with('/') ? page.substr(1) : page);
}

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
  std::optional<std::string> create_window(const WindowConfig &config);
  WebKitWebView *create_view(const WindowConfig &config, const std::string &token);

  static void on_scheme_request(WebKitURISchemeRequest *request, gpointer data);
  static void on_window_destroy(GtkWidget *widget, gpointer data);
  static void on_automation_started(WebKitWebContext *ctx, WebKitAutomationSession *session, gpointer data);
  static WebKitWebView *on_automation_create_web_view(WebKitAutomationSession *session, gpointer data);
  static void on_view_close(WebKitWebView *view, gpointer data);
  static gboolean on_script_message(WebKitUserContentManager *manager, JSCValue *message,
                                    WebKitScriptMessageReply *reply, gpointer data);
  static void on_load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer data);
  static gboolean on_decide_policy(WebKitWebView *view, WebKitPolicyDecision *decision,
                                   WebKitPolicyDecisionType type, gpointer data);
  static void on_download_started(WebKitWebContext *ctx, WebKitDownload *download, gpointer data);
  static gboolean on_decide_destination(WebKitDownload *download, gchar *suggested, gpointer data);
  static void on_download_failed(WebKitDownload *download, GError *error, gpointer data);
  static void on_download_finished(WebKitDownload *download, gpointer data);
};

void App::Impl::build_router() {
  acl = Acl::from_manifest(context.capabilities);
  router = std::make_unique<Router>(acl, [this](RunOn where, std::function<void()> task) {
    run_task(where, std::move(task));
  });
  for (const auto &plugin : plugins)
    if (auto err = router->add(plugin->name(), plugin->commands()))
      fail_startup("failed to build the shell: plugin " + plugin->name() + ": " + *err);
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

Window *App::Impl::find_view(WebKitWebView *view) {
  for (auto &[label, w] : windows)
    if (w.view == view) return &w;
  return nullptr;
}

// One per web view: which window's page a message comes from.
struct ViewLink {
  App::Impl *impl;
  std::string label;
};

gboolean App::Impl::on_script_message(WebKitUserContentManager *, JSCValue *message, WebKitScriptMessageReply *reply,
                                      gpointer data) {
  auto *link = static_cast<ViewLink *>(data);
  Impl *impl = link->impl;
  // Released on the main loop whichever thread drops the last copy.
  std::shared_ptr<PendingReply> pending(new PendingReply(reply, jsc_value_get_context(message)),
                                        [](PendingReply *p) { App::post([p] { delete p; }); });
  Reply answer = [pending](Response r) {
    App::post([pending, a = page_answer(std::move(r))] { answer_page(*pending, a); });
  };

  auto it = impl->windows.find(link->label);
  if (it == impl->windows.end() || !jsc_value_is_object(message)) {
    answer(Response::fail("the shell cannot place this call"));
    return TRUE;
  }
  Window &w = it->second;

  Request request;
  request.command = string_property(message, "cmd");
  // The committed address, not the view's current one: while a page navigates,
  // the view already reports the new address but the old page still runs.
  request.caller = caller_for(w.committed_uri, w.config.label, w.config.label);
  // Only the bridge script of the top frame knows the token; anything else that
  // reaches the channel (a remote iframe, a page's own postMessage) is not ours.
  if (string_property(message, "token") != w.token) {
    request.caller.local = false;
    request.caller.origin.clear();
  }

  // Bounded before any text is copied out of the page's message.
  g_autoptr(JSCValue) headers = jsc_value_object_get_property(message, "headers");
  std::size_t header_chars = 0;
  g_auto(GStrv) header_names = headers && jsc_value_is_object(headers) ? jsc_value_object_enumerate_properties(headers)
                                                                        : nullptr;
  for (gchar **n = header_names; n && *n; ++n) header_chars += std::strlen(*n) + string_length(headers, *n);
  if (auto err = message_size_error(request.command, string_length(message, "args"), string_length(message, "body"),
                                    header_chars)) {
    answer(Response::fail(*err));
    return TRUE;
  }

  g_autoptr(JSCValue) body = jsc_value_object_get_property(message, "body");
  if (body && jsc_value_is_string(body)) {
    g_autofree char *b64 = jsc_value_to_string(body);
    gsize length = 0;
    g_autofree guchar *raw = g_base64_decode(b64 ? b64 : "", &length);
    if (raw) request.body.assign(raw, raw + length);
  } else {
    if (auto err = decode_args(string_property(message, "args"), request.command, request.args)) {
      answer(Response::fail(*err));
      return TRUE;
    }
  }

  for (gchar **n = header_names; n && *n; ++n) request.headers[*n] = string_property(headers, *n);

  impl->router->dispatch(std::move(request), std::move(answer));
  return TRUE;
}

void App::Impl::on_load_changed(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
  auto *impl = static_cast<Impl *>(data);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  Window *w = impl->find_view(view);
  if (!w) return;
  const char *uri = webkit_web_view_get_uri(view);
  w->committed_uri = uri ? uri : "";
  // A page that goes away takes its listeners with it.
  if (impl->events) impl->events->drop_webview(w->config.label);
}

gboolean App::Impl::on_decide_policy(WebKitWebView *, WebKitPolicyDecision *decision, WebKitPolicyDecisionType type,
                                     gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  WebKitNavigationAction *action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest *request = webkit_navigation_action_get_request(action);
  const char *uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // A file dropped on the window would replace the app with the file's page.
  if (uri && g_ascii_strncasecmp(uri, "file:", 5) == 0) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void App::Impl::on_download_started(WebKitWebContext *, WebKitDownload *download, gpointer data) {
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
  g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), data);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), data);
}

namespace {

// The local path of a download's destination URI, or the text as it stands.
std::string destination_path(WebKitDownload *download) {
  const char *dest = webkit_download_get_destination(download);
  if (!dest) return {};
  g_autofree gchar *path = g_str_has_prefix(dest, "file:") ? g_filename_from_uri(dest, nullptr, nullptr) : nullptr;
  return path ? path : dest;
}

} // namespace

// "finished" also follows "failed"; a download that failed has already said so.
void App::Impl::on_download_finished(WebKitDownload *download, gpointer data) {
  if (g_object_get_data(G_OBJECT(download), "fern-failed")) return;
  auto *events = static_cast<Impl *>(data)->events;
  // Written under a temporary name; the user's name is given only to the whole file.
  std::string path = destination_path(download);
  if (const auto *name = static_cast<const char *>(g_object_get_data(G_OBJECT(download), "fern-name"))) {
    std::string error;
    g_autofree gchar *dir = g_path_get_dirname(path.c_str());
    auto done = complete_download(path, dir, name, error);
    if (!done) {
      discard_download_part(path);
      std::fprintf(stderr, "[shell] download failed: %s\n", error.c_str());
      if (events) events->emit(kDownloadFailedEvent, {{"error", error}});
      return;
    }
    path = *done;
  }
  // The pages otherwise never learn where the file went: the name may have been numbered.
  if (events) events->emit(kDownloadFinishedEvent, {{"path", path}});
}

gboolean App::Impl::on_decide_destination(WebKitDownload *download, gchar *suggested, gpointer) {
  auto name = download_base_name(suggested ? suggested : "");
  if (!name) {
    std::fprintf(stderr, "[shell] download refused: unusable file name\n");
    webkit_download_cancel(download);
    return TRUE;
  }
  const std::string dir = user_download_dir();
  g_mkdir_with_parents(dir.c_str(), 0755);
  std::string error;
  auto path = reserve_download_part(dir, *name, error);
  if (!path) {
    std::fprintf(stderr, "[shell] download refused: %s\n", error.c_str());
    webkit_download_cancel(download);
    return TRUE;
  }
  g_object_set_data_full(G_OBJECT(download), "fern-name", g_strdup(name->c_str()), g_free);
  // The empty file we reserved is ours to replace.
  webkit_download_set_allow_overwrite(download, TRUE);
  g_autofree gchar *uri = g_filename_to_uri(path->c_str(), nullptr, nullptr);
  webkit_download_set_destination(download, uri ? uri : path->c_str());
  return TRUE;
}

void App::Impl::on_download_failed(WebKitDownload *download, GError *error, gpointer data) {
  const char *dest = webkit_download_get_destination(download);
  // Drop the temporary file it was being written to: nothing partial stays.
  if (dest && g_object_get_data(G_OBJECT(download), "fern-name")) discard_download_part(destination_path(download));
  std::fprintf(stderr, "[shell] download failed%s%s: %s\n", dest ? " to " : "", dest ? dest : "",
               error ? error->message : "unknown error");
  g_object_set_data(G_OBJECT(download), "fern-failed", GINT_TO_POINTER(1));
  if (auto *events = static_cast<Impl *>(data)->events) events->emit(kDownloadFailedEvent, {{"error", error ? error->message : "unknown error"}});
}

void App::Impl::build_web_context() {
  const std::string id = context.identifier;
  // The web engine would make the app's own data directory (where the token
  // file lives) and cache directory readable to all; they are ours alone.
  for (const std::string &base : {data_home(), cache_home()}) {
    g_autofree gchar *app_dir = g_build_filename(base.c_str(), id.c_str(), nullptr);
    if (auto err = create_private_dirs(app_dir))
      std::fprintf(stderr, "[shell] cannot create %s: %s\n", app_dir, err->c_str());
  }
  g_autofree gchar *data_dir = g_build_filename(data_home().c_str(), id.c_str(), "webview", nullptr);
  g_autofree gchar *cache_dir = g_build_filename(cache_home().c_str(), id.c_str(), "webview", nullptr);
  g_autoptr(WebKitWebsiteDataManager) manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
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

void App::Impl::on_scheme_request(WebKitURISchemeRequest *request, gpointer) {
  const Catalogue &catalogue = Catalogue::builtin();
  const char *path = webkit_uri_scheme_request_get_path(request);
  auto asset = resolve_asset(catalogue, path ? path : "/");
  if (!asset) {
    g_autoptr(GError) error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found: %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, error);
    return;
  }
  const gsize size = asset->bytes.size();
  auto *owned = new Bytes(std::move(asset->bytes));
  g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(
      owned->data(), size, [](gpointer p) { delete static_cast<Bytes *>(p); }, owned);
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
  SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->mime.c_str());
  // Every window loads from this one origin; name it so module workers and
  // fetches between our own pages pass CORS.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kOrigin).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
}

WebKitWebView *App::Impl::create_view(const WindowConfig &config, const std::string &token) {
  g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
  const std::string channel(kBridgeChannel);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, channel.c_str(), nullptr);
  g_signal_connect_data(content, ("script-message-with-reply-received::" + channel).c_str(),
                        G_CALLBACK(on_script_message), new ViewLink{this, config.label},
                        [](gpointer d, GClosure *) { delete static_cast<ViewLink *>(d); }, G_CONNECT_DEFAULT);
  // The bridge first: the plugins' page scripts use it.
  {
    const std::string script = bridge_script(token, config.label, config.label);
    g_autoptr(WebKitUserScript) user_script = webkit_user_script_new(
        script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
  }
  for (const auto &plugin : plugins) {
    const std::string script = plugin->page_script();
    if (script.empty()) continue;
    g_autoptr(WebKitUserScript) user_script = webkit_user_script_new(
        script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
  }
  auto *view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", content, "is-controlled-by-automation",
                                            automation ? TRUE : FALSE, nullptr));
  WebKitSettings *settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, config.devtools ? TRUE : FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  return view;
}

std::optional<std::string> App::Impl::create_window(const WindowConfig &config) {
  if (windows.contains(config.label)) return "a webview with label `" + config.label + "` already exists";

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // A group of its own: a modal dialog of one window must not take the input
  // and the close requests of the others.
  GtkWindowGroup *group = gtk_window_group_new();
  gtk_window_group_add_window(group, GTK_WINDOW(window));
  g_object_unref(group);
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(config.width), static_cast<int>(config.height));
  gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
  gtk_window_set_deletable(GTK_WINDOW(window), config.closable);
  gtk_window_set_keep_above(GTK_WINDOW(window), config.always_on_top);
  if (config.center) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);

  GdkGeometry hints{};
  int mask = 0;
  if (config.min_width || config.min_height) {
    hints.min_width = static_cast<int>(config.min_width.value_or(0));
    hints.min_height = static_cast<int>(config.min_height.value_or(0));
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (config.max_width || config.max_height) {
    hints.max_width = static_cast<int>(config.max_width.value_or(G_MAXINT16));
    hints.max_height = static_cast<int>(config.max_height.value_or(G_MAXINT16));
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask) gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, static_cast<GdkWindowHints>(mask));

  const Icon &icon = context.default_icon;
  g_autoptr(GBytes) pixels = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
  g_autoptr(GdkPixbuf) pixbuf =
      gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
  gtk_window_set_icon(GTK_WINDOW(window), pixbuf);

  const std::string token = random_token();
  WebKitWebView *view = create_view(config, token);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_object_set_data_full(G_OBJECT(window), "fern-label", g_strdup(config.label.c_str()), g_free);
  g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), this);
  g_signal_connect(view, "close", G_CALLBACK(on_view_close), window);

  windows[config.label] = Window{config, window, view, token, {}};
  webkit_web_view_load_uri(view, page_url(config.url).c_str());
  if (config.maximized) gtk_window_maximize(GTK_WINDOW(window));
  if (config.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
  if (config.visible) gtk_widget_show_all(window);
  if (config.visible && config.focus) gtk_window_present(GTK_WINDOW(window));
  return std::nullopt;
}

void App::Impl::on_window_destroy(GtkWidget *widget, gpointer data) {
  auto *impl = static_cast<Impl *>(data);
  const char *label = static_cast<const char *>(g_object_get_data(G_OBJECT(widget), "fern-label"));
  if (label) {
    if (impl->events) impl->events->drop_webview(label);
    impl->windows.erase(label);
  }
  if (impl->windows.empty()) gtk_main_quit();
}

void App::Impl::on_view_close(WebKitWebView *, gpointer window) {
  gtk_widget_destroy(GTK_WIDGET(window));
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

std::optional<std::string> App::create_window(const WindowConfig &config) { return impl_->create_window(config); }

std::optional<std::string> App::close_window(const std::string &label) {
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return "window not found: " + label;
  GtkWidget *window = it->second.window;
  g_object_ref(window);
  if (GdkWindow *surface = gtk_widget_get_window(window)) {
    // The close button's request, handled now rather than from an idle, so the
    // answer can say whether the window went. A grab of another window of its
    // group (its own modal dialog) or a delete handler may keep it open.
    GdkEvent *event = gdk_event_new(GDK_DELETE);
    event->any.window = GDK_WINDOW(g_object_ref(surface));
    event->any.send_event = TRUE;
    gtk_main_do_event(event);
    gdk_event_free(event);
  } else {
    gtk_widget_destroy(window);  // never shown: nothing to ask
  }
  const auto now = impl_->windows.find(label);
  const bool closed = now == impl_->windows.end() || now->second.window != window;
  g_object_unref(window);
  if (!closed) return "window " + label + " did not close: a dialog of its own is open";
  return std::nullopt;
}

std::vector<std::string> App::window_labels() const {
  std::vector<std::string> out;
  for (const auto &[label, w] : impl_->windows) out.push_back(label);
  return out;
}

WebKitWebView *App::webview(const std::string &label) const {
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : it->second.view;
}

GtkWindow *App::window(const std::string &label) const {
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : GTK_WINDOW(it->second.window);
}

void App::emit(const std::string &event, const nlohmann::json &payload) {
  EventPlugin *events = impl_->events;
  post([events, event, payload] { events->emit(event, payload); });
}

const Acl &App::acl() const { return impl_->acl; }

void App::send_to_page(const std::string &webview, const std::string &message) {
  auto it = impl_->windows.find(webview);
  if (it == impl_->windows.end()) return;
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&args, "{sv}", "m", g_variant_new_string(message.c_str()));
  const std::string body(kDeliverEventBody);
  webkit_web_view_call_async_javascript_function(it->second.view, body.c_str(), static_cast<gssize>(body.size()),
                                                 g_variant_builder_end(&args), nullptr, nullptr, nullptr, nullptr,
                                                 nullptr);
}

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
  for (int i = 1; i < argc; ++i) impl_->args.emplace_back(argv[i]);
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

  // Windows and the set-up hook run once the loop is up, before anything else it handles.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto *app = static_cast<App *>(data);
        for (const WindowConfig &w : app->impl_->context.windows)
          if (w.create)
            if (auto err = app->impl_->create_window(w)) fail_startup("failed to create window: " + *err);
        if (app->impl_->setup)
          if (auto err = app->impl_->setup(*app)) fail_startup("Failed to setup app: " + *err);
        return G_SOURCE_REMOVE;
      },
      this, nullptr);

  gtk_main();

  // Commands still running on the pool use their plugins, which go away with
  // the app: let them end first. Those not yet started are dropped.
  g_thread_pool_free(impl_->pool, TRUE, TRUE);
  impl_->pool = nullptr;
  for (const auto &plugin : impl_->plugins) plugin->on_exit(*this);
  return impl_->exit_status;
}

} // namespace shell
