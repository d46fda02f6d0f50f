#include "src/local_server.h"

#include <libsoup/soup.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "shell/assets.h"
#include "shell/catalogue.h"
#include "shell/runtime.h"

namespace app_lib::local_server {

namespace {

std::mutex log_mutex;
LogSink log_sink;
Level log_max = Level::info;

bool enabled(Level level) {
  std::lock_guard lock(log_mutex);
  return log_sink && level <= log_max;
}

void log(Level level, const std::string &message) {
  LogSink sink;
  {
    std::lock_guard lock(log_mutex);
    if (!log_sink || level > log_max) return;
    sink = log_sink;
  }
  sink(level, LOG_TARGET, "[local_server] " + message);
}

constexpr const char *kAnswered = "fern-answered";

} // namespace

void set_log_sink(LogSink sink, Level max_level) {
  std::lock_guard lock(log_mutex);
  log_sink = std::move(sink);
  log_max = max_level;
}

struct Server::Impl {
  const shell::Catalogue &catalogue;
  Options options;
  GMainContext *context = nullptr;
  std::atomic<bool> stopped{false};
  SoupServer *server = nullptr;
  std::uint16_t bound_port = 0;

  Impl(const shell::Catalogue &c, Options o) : catalogue(c), options(o) {
    context = g_main_context_new();
  }

  ~Impl() {
    if (server) {
      g_main_context_push_thread_default(context);
      soup_server_disconnect(server);
      g_object_unref(server);
      g_main_context_pop_thread_default(context);
    }
    g_main_context_unref(context);
  }

  static void on_request_started(SoupServer *, SoupServerMessage *msg, gpointer data);
  static void on_request_aborted(SoupServer *, SoupServerMessage *msg, gpointer data);
  static void on_request(SoupServer *, SoupServerMessage *msg, const char *, GHashTable *, gpointer data);
};

void Server::Impl::on_request_started(SoupServer *, SoupServerMessage *msg, gpointer data) {
  auto *self = static_cast<Impl *>(data);
  // The answer never depends on the body, so none is kept in memory.
  soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
  // One stalled client must not hold a connection for ever.
  if (GSocket *socket = soup_server_message_get_socket(msg))
    g_socket_set_timeout(socket, self->options.io_timeout_seconds);
}

void Server::Impl::on_request_aborted(SoupServer *, SoupServerMessage *msg, gpointer) {
  if (!g_object_get_data(G_OBJECT(msg), kAnswered)) return;  // went away before asking
  log(Level::warning, "failed to respond to request: the connection closed before the answer was written");
}

void Server::Impl::on_request(SoupServer *, SoupServerMessage *msg, const char *, GHashTable *, gpointer data) {
  auto *self = static_cast<Impl *>(data);
  GUri *uri = soup_server_message_get_uri(msg);
  // The target as sent (raw paths), without its query; a "#" stays part of the path.
  std::string target = uri && g_uri_get_path(uri) ? g_uri_get_path(uri) : "/";
  if (uri && g_uri_get_fragment(uri)) target += std::string("#") + g_uri_get_fragment(uri);

  std::string asset_path;
  if (target == "/") asset_path = "index.html";
  else asset_path = target.substr(std::min(target.find_first_not_of('/'), target.size()));

  g_object_set_data(G_OBJECT(msg), kAnswered, GINT_TO_POINTER(1));
  auto asset = shell::resolve_asset(self->catalogue, asset_path);
  if (!asset) {
    log(Level::warning, "404: " + asset_path);
    soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
    soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, "Not found", 9);
    return;
  }
  auto *owned = new shell::Bytes(std::move(asset->bytes));
  GBytes *body = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                            [](gpointer p) { delete static_cast<shell::Bytes *>(p); }, owned);
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  soup_message_headers_set_content_type(soup_server_message_get_response_headers(msg), asset->mime.c_str(), nullptr);
  soup_message_body_append_bytes(soup_server_message_get_response_body(msg), body);
  g_bytes_unref(body);
}

Server::Server(const shell::Catalogue &catalogue, Options options)
    : impl_(std::make_unique<Impl>(catalogue, options)) {}

Server::~Server() { stop(); }

bool Server::listen() {
  Impl &s = *impl_;
  const std::string where = "127.0.0.1:" + std::to_string(s.options.port);
  g_main_context_push_thread_default(s.context);
  s.server = SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, "raw-paths", TRUE, nullptr));
  soup_server_add_handler(s.server, nullptr, &Impl::on_request, &s, nullptr);
  g_signal_connect(s.server, "request-started", G_CALLBACK(&Impl::on_request_started), &s);
  g_signal_connect(s.server, "request-aborted", G_CALLBACK(&Impl::on_request_aborted), &s);

  GInetAddress *address = g_inet_address_new_from_string("127.0.0.1");
  GSocketAddress *socket_address = g_inet_socket_address_new(address, s.options.port);
  GError *error = nullptr;
  const gboolean ok = soup_server_listen(s.server, socket_address, static_cast<SoupServerListenOptions>(0), &error);
  g_object_unref(socket_address);
  g_object_unref(address);
  if (ok) {
    GSList *uris = soup_server_get_uris(s.server);
    if (uris) s.bound_port = static_cast<std::uint16_t>(g_uri_get_port(static_cast<GUri *>(uris->data)));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  g_main_context_pop_thread_default(s.context);

  if (!ok) {
    log(Level::error, "failed to bind " + where + ": " + (error ? error->message : "unknown error"));
    g_clear_error(&error);
    return false;
  }
  if (enabled(Level::info)) {
    const std::string base = "http://127.0.0.1:" + std::to_string(s.bound_port);
    log(Level::info, "serving bundled assets at " + base + " (Plaid OAuth redirect_uri: " + base +
                         "/plaid_link_window.html)");
  }
  return true;
}

void Server::run() {
  g_main_context_push_thread_default(impl_->context);
  while (!impl_->stopped) g_main_context_iteration(impl_->context, TRUE);
  g_main_context_pop_thread_default(impl_->context);
}

void Server::stop() {
  impl_->stopped = true;
  g_main_context_wakeup(impl_->context);
}

std::uint16_t Server::port() const { return impl_->bound_port; }

void serve_assets(const shell::Catalogue &catalogue, const Options &options) {
  Server server(catalogue, options);
  if (!server.listen()) return;
  server.run();
}

void start(shell::App &app) {
  const shell::Catalogue *catalogue = app.context().catalogue;
  if (!catalogue) catalogue = &shell::Catalogue::builtin();
  try {
    std::thread([catalogue] { serve_assets(*catalogue); }).detach();
  } catch (const std::system_error &e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(101);
  }
}

} // namespace app_lib::local_server
