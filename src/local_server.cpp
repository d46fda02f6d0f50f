#include "src/local_server.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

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
constexpr const char *kHeaderDeadline = "fern-header-deadline";
constexpr std::size_t kMaxHandOffBody = 1024;

bool is_hand_off(SoupServerMessage *msg) {
  GUri *uri = soup_server_message_get_uri(msg);
  const char *path = uri ? g_uri_get_path(uri) : nullptr;
  return path && path == HAND_OFF_PATH && g_strcmp0(soup_server_message_get_method(msg), "POST") == 0;
}

bool accepts_brotli(SoupServerMessage *msg) {
  const char *header = soup_message_headers_get_list(soup_server_message_get_request_headers(msg), "Accept-Encoding");
  if (!header) return false;
  GSList *unacceptable = nullptr;
  GSList *acceptable = soup_header_parse_quality_list(header, &unacceptable);
  bool named = false, wildcard = false, refused = false;
  for (GSList *l = acceptable; l; l = l->next) {
    named = named || g_ascii_strcasecmp(static_cast<const char *>(l->data), "br") == 0;
    wildcard = wildcard || g_strcmp0(static_cast<const char *>(l->data), "*") == 0;
  }
  for (GSList *l = unacceptable; l; l = l->next) refused = refused || g_ascii_strcasecmp(static_cast<const char *>(l->data), "br") == 0;
  soup_header_free_list(acceptable);
  soup_header_free_list(unacceptable);
  return named || (wildcard && !refused);
}

void answer_text(SoupServerMessage *msg, guint status, const char *text) {
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_STATIC, text, std::strlen(text));
}

GBytes *bytes_of(std::shared_ptr<const shell::Bytes> bytes) {
  auto *hold = new std::shared_ptr<const shell::Bytes>(std::move(bytes));
  return g_bytes_new_with_free_func((*hold)->data(), (*hold)->size(),
                                    [](gpointer p) { delete static_cast<std::shared_ptr<const shell::Bytes> *>(p); },
                                    hold);
}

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

  // Decompressed files by catalogue key, oldest first out; only the server
  // thread touches it.
  std::map<std::string, std::shared_ptr<const shell::Bytes>, std::less<>> cache;
  std::deque<std::string> cache_order;
  std::size_t cache_size = 0;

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

  std::shared_ptr<const shell::Bytes> file(const std::string &key);

  static void on_request_started(SoupServer *, SoupServerMessage *msg, gpointer data);
  static void on_got_headers(SoupServerMessage *msg, gpointer data);
  static void on_request_read(SoupServer *, SoupServerMessage *msg, gpointer data);
  static void on_request_aborted(SoupServer *, SoupServerMessage *msg, gpointer data);
  static void on_request(SoupServer *, SoupServerMessage *msg, const char *, GHashTable *, gpointer data);
  void answer_hand_off(SoupServerMessage *msg);
  void answer_asset(SoupServerMessage *msg, const std::string &asset_path);
};

std::shared_ptr<const shell::Bytes> Server::Impl::file(const std::string &key) {
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  auto bytes = catalogue.get(key);
  if (!bytes) return nullptr;
  auto shared = std::make_shared<const shell::Bytes>(std::move(*bytes));
  if (shared->size() > options.cache_bytes) return shared;
  while (cache_size + shared->size() > options.cache_bytes && !cache_order.empty()) {
    auto it = cache.find(cache_order.front());
    cache_size -= it->second->size();
    cache.erase(it);
    cache_order.pop_front();
  }
  cache.emplace(key, shared);
  cache_order.push_back(key);
  cache_size += shared->size();
  return shared;
}

void Server::Impl::on_request_started(SoupServer *, SoupServerMessage *msg, gpointer data) {
  auto *self = static_cast<Impl *>(data);
  // The answer never depends on the body, so none is kept in memory (the
  // hand-off's few bytes are the exception, chosen once the headers are in).
  soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
  GSocket *socket = soup_server_message_get_socket(msg);
  // One stalled client must not hold a connection for ever.
  if (socket) g_socket_set_timeout(socket, self->options.io_timeout_seconds);
  // Nor may one that trickles its headers a byte at a time: that resets the
  // timeout above at every byte, so the headers as a whole get a deadline.
  if (socket && self->options.header_timeout_seconds) {
    GSource *deadline = g_timeout_source_new_seconds(self->options.header_timeout_seconds);
    g_source_set_callback(
        deadline,
        [](gpointer m) -> gboolean {
          if (GSocket *s = soup_server_message_get_socket(static_cast<SoupServerMessage *>(m)))
            g_socket_shutdown(s, TRUE, TRUE, nullptr);
          return G_SOURCE_REMOVE;
        },
        msg, nullptr);
    g_source_attach(deadline, self->context);
    g_object_set_data_full(G_OBJECT(msg), kHeaderDeadline, deadline, [](gpointer s) {
      g_source_destroy(static_cast<GSource *>(s));
      g_source_unref(static_cast<GSource *>(s));
    });
  }
  g_signal_connect(msg, "got-headers", G_CALLBACK(&Impl::on_got_headers), self);
}

void Server::Impl::on_got_headers(SoupServerMessage *msg, gpointer) {
  g_object_set_data(G_OBJECT(msg), kHeaderDeadline, nullptr);
  if (!is_hand_off(msg)) return;
  const goffset length =
      soup_message_headers_get_content_length(soup_server_message_get_request_headers(msg));
  if (length > 0 && static_cast<std::size_t>(length) <= kMaxHandOffBody)
    soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), TRUE);
}

// "GET *" (a target that is not a path) matches no handler, and the HTTP
// library would answer an empty 404 of its own; "OPTIONS *" is its to answer.
void Server::Impl::on_request_read(SoupServer *, SoupServerMessage *msg, gpointer) {
  if (!soup_server_message_is_options_ping(msg) || g_strcmp0(soup_server_message_get_method(msg), "OPTIONS") == 0) return;
  g_object_set_data(G_OBJECT(msg), kAnswered, GINT_TO_POINTER(1));
  log(Level::warning, "404: *");
  answer_text(msg, SOUP_STATUS_NOT_FOUND, "Not found");
}

void Server::Impl::on_request_aborted(SoupServer *, SoupServerMessage *msg, gpointer) {
  if (!g_object_get_data(G_OBJECT(msg), kAnswered)) return;  // went away before asking
  log(Level::warning, "failed to respond to request: the connection closed before the answer was written");
}

void Server::Impl::answer_hand_off(SoupServerMessage *msg) {
  SoupMessageBody *body = soup_server_message_get_request_body(msg);
  std::string code;
  if (body->length > 0 && static_cast<std::size_t>(body->length) <= kMaxHandOffBody) {
    g_autoptr(GBytes) flat = soup_message_body_flatten(body);
    gsize size = 0;
    const auto *data = static_cast<const char *>(g_bytes_get_data(flat, &size));
    code.assign(data, size);
  }
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control", "no-store");
  auto token = redeem_hand_off_code(code);
  if (!token) {
    log(Level::warning, "hand-off code refused");
    answer_text(msg, SOUP_STATUS_FORBIDDEN, "Unknown or expired code");
    return;
  }
  const std::string json = nlohmann::json{{"access_token", *token}}.dump();
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, json.data(), json.size());
}

void Server::Impl::answer_asset(SoupServerMessage *msg, const std::string &asset_path) {
  const shell::AssetCandidates candidates = shell::asset_candidates(asset_path);
  std::shared_ptr<const shell::Bytes> bytes;
  std::string key;
  for (const std::string &k : candidates.keys)
    if ((bytes = file(k))) {
      key = k;
      break;
    }
  if (!bytes) {
    log(Level::warning, "404: " + asset_path);
    answer_text(msg, SOUP_STATUS_NOT_FOUND, "Not found");
    return;
  }
  SoupMessageHeaders *headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_set_content_type(headers, shell::mime_type(candidates.path, *bytes).c_str(), nullptr);
  // The same path answers differently by what the client accepts.
  soup_message_headers_append(headers, "Vary", "Accept-Encoding");
  GBytes *body = nullptr;
  if (accepts_brotli(msg)) {
    const auto block = catalogue.block(key);
    soup_message_headers_append(headers, "Content-Encoding", "br");
    body = g_bytes_new_static(block->data(), block->size());  // the catalogue outlives the server
  } else {
    body = bytes_of(std::move(bytes));
  }
  soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
  soup_message_body_append_bytes(soup_server_message_get_response_body(msg), body);
  g_bytes_unref(body);
}

void Server::Impl::on_request(SoupServer *, SoupServerMessage *msg, const char *, GHashTable *, gpointer data) {
  auto *self = static_cast<Impl *>(data);
  GUri *uri = soup_server_message_get_uri(msg);
  // The target as sent (raw paths), without its query; a "#" stays part of the path.
  std::string target = uri && g_uri_get_path(uri) ? g_uri_get_path(uri) : "/";
  if (uri && g_uri_get_fragment(uri)) target += std::string("#") + g_uri_get_fragment(uri);
  g_object_set_data(G_OBJECT(msg), kAnswered, GINT_TO_POINTER(1));
  if (is_hand_off(msg)) return self->answer_hand_off(msg);

  std::string asset_path;
  if (target == "/") asset_path = "index.html";
  else asset_path = target.substr(std::min(target.find_first_not_of('/'), target.size()));
  self->answer_asset(msg, asset_path);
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
  g_signal_connect(s.server, "request-read", G_CALLBACK(&Impl::on_request_read), &s);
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

namespace {

// The program's one server thread. Never destroyed, so stop() still finds it
// while static destructors run.
struct Running {
  std::mutex m;
  Server *server = nullptr;
  bool stopping = false;
  std::thread thread;
};
Running &running() {
  static auto *r = new Running;
  return *r;
}

} // namespace

void start(shell::App &app) {
  const shell::Catalogue *catalogue = app.context().catalogue;
  if (!catalogue) catalogue = &shell::Catalogue::builtin();
  Running &r = running();
  try {
    r.thread = std::thread([catalogue, &r] {
      Server server(*catalogue);
      {
        std::lock_guard lock(r.m);
        if (r.stopping) return;
        r.server = &server;
      }
      if (server.listen()) server.run();
      std::lock_guard lock(r.m);
      r.server = nullptr;
    });
  } catch (const std::system_error &e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(101);
  }
}

void stop() {
  Running &r = running();
  {
    std::lock_guard lock(r.m);
    r.stopping = true;
    if (r.server) r.server->stop();
  }
  if (r.thread.joinable()) r.thread.join();
}

namespace {

struct HandOffCode {
  std::string code, token;
  std::chrono::steady_clock::time_point expires;
};
constexpr std::size_t kMaxHandOffCodes = 8;
std::mutex hand_off_mutex;
std::vector<HandOffCode> hand_off_codes;

void drop_expired(std::chrono::steady_clock::time_point now) {
  std::erase_if(hand_off_codes, [now](const HandOffCode &c) { return c.expires <= now; });
}

// Compares every byte whatever the first difference, so the time taken tells nothing.
bool same_code(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

} // namespace

std::string issue_hand_off_code(std::string access_token) {
  HandOffCode entry{shell::random_hex(16), std::move(access_token), std::chrono::steady_clock::now() + HAND_OFF_CODE_LIFETIME};
  std::lock_guard lock(hand_off_mutex);
  drop_expired(std::chrono::steady_clock::now());
  if (hand_off_codes.size() >= kMaxHandOffCodes) hand_off_codes.erase(hand_off_codes.begin());
  hand_off_codes.push_back(entry);
  return entry.code;
}

std::optional<std::string> redeem_hand_off_code(std::string_view code) {
  std::lock_guard lock(hand_off_mutex);
  drop_expired(std::chrono::steady_clock::now());
  for (auto it = hand_off_codes.begin(); it != hand_off_codes.end(); ++it) {
    if (!same_code(it->code, code)) continue;
    std::string token = std::move(it->token);
    hand_off_codes.erase(it);
    return token;
  }
  return std::nullopt;
}

std::vector<shell::Command> HandOffPlugin::commands() {
  return {
      {"hand_off_code", shell::RunOn::main,
       [](const shell::Request &r, shell::Reply reply) {
         const auto token = r.args.value("accessToken", nlohmann::json());
         if (!token.is_string() || token.get<std::string>().empty())
           return reply(shell::Response::fail("hand_off_code needs the access token as `accessToken`"));
         try {
           reply(shell::Response::ok({{"code", issue_hand_off_code(token.get<std::string>())}}));
         } catch (const std::exception &e) {
           reply(shell::Response::fail(e.what()));
         }
       }},
  };
}

} // namespace app_lib::local_server
