#include "src/local_server.h"

#include <arpa/inet.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/assets.h"
#include "shell/catalogue.h"
#include "shell/context.h"
#include "shell/random.h"
#include "src/peer_owner.h"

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

constexpr std::size_t kMaxHandOffBody = 1024;
constexpr std::size_t kMaxHead = 64 * 1024;      // request line and headers together
constexpr std::size_t kMaxChunkLine = 4 * 1024;  // a chunk-size line or one trailer line
constexpr std::string_view kAbortedText = "the connection closed before the answer was written";

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNever = Clock::time_point::max();

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= ' ' || c >= 0x7f || std::strchr("\"(),/:;<=>?@[\\]{}", c)) return false;
  return true;
}

// Calls f for each comma-separated, trimmed, non-empty element of a header list.
template <typename F> void each_element(std::string_view list, F f) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view item = trim(list.substr(0, comma));
    if (!item.empty()) f(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

bool accepts_brotli(const std::string &header) {
  GSList *unacceptable = nullptr;
  GSList *acceptable = soup_header_parse_quality_list(header.c_str(), &unacceptable);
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

const char *reason(int status) {
  switch (status) {
  case 200: return "OK";
  case 400: return "Bad Request";
  case 403: return "Forbidden";
  case 404: return "Not Found";
  case 417: return "Expectation Failed";
  case 421: return "Misdirected Request";
  case 431: return "Request Header Fields Too Large";
  case 501: return "Not Implemented";
  case 505: return "HTTP Version Not Supported";
  default: return "Error";
  }
}

// One request's head, as far as the answer depends on it.
struct Request {
  std::string method;
  std::string path;  // the target as sent, without its query; a "#" stays part of it
  bool star = false, hand_off = false;
  int minor = 1;
  bool keep_alive = true, expect_continue = false, chunked = false;
  std::uint64_t content_length = 0;
  std::optional<std::string> accept_encoding;
};

// Whether a Host value (or an absolute target's authority) names this server:
// the names its own pages and the bank link's return address reach it by, with
// its port. Anything else may be a foreign site whose name now points here.
bool names_us(std::string_view authority, std::uint16_t port) {
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = authority.substr(0, colon), digits = authority.substr(colon + 1);
  char ours[8];
  const auto [end, ec] = std::to_chars(ours, ours + sizeof ours, port);
  if (ec != std::errc() || digits != std::string_view(ours, static_cast<std::size_t>(end - ours))) return false;
  return name == "127.0.0.1" || iequals(name, "localhost");
}

bool starts_with_nocase(std::string_view t, std::string_view prefix) {
  return t.size() >= prefix.size() && g_ascii_strncasecmp(t.data(), prefix.data(), prefix.size()) == 0;
}

// The path of a request target in origin or absolute form; nothing for any other form.
std::optional<std::string> target_path(std::string_view t, std::string_view &without_fragment) {
  if (starts_with_nocase(t, "http://") || starts_with_nocase(t, "https://")) {
    const auto authority = t.find("//") + 2;
    const auto slash = t.find_first_of("/?#", authority);
    t = slash == std::string_view::npos || t[slash] != '/' ? std::string_view("/") : t.substr(slash);
  }
  if (t.empty() || t.front() != '/') return std::nullopt;
  const auto q = t.find_first_of("?#");
  if (q == std::string_view::npos) return without_fragment = t, std::string(t);
  without_fragment = t.substr(0, q);
  if (t[q] == '#') return std::string(t);
  std::string path(t.substr(0, q));
  if (const auto hash = t.find('#', q); hash != std::string_view::npos) path += t.substr(hash);
  return path;
}

// A request target is visible ASCII only: no space, control byte, NUL or DEL.
bool plain_target(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](unsigned char c) { return c > ' ' && c < 0x7f; });
}

// A field value: visible bytes, spaces and tabs; a bare CR, a NUL or another
// control byte could be read as the end of a line by whatever reads it next.
bool plain_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](unsigned char c) { return c == '\t' || (c >= ' ' && c != 0x7f); });
}

// Fills r from the head, which ends with its blank line and whose every LF
// follows a CR; 0, or the status to refuse it with.
int parse_head(std::string_view head, Request &r, std::uint16_t port) {
  auto next_line = [&head]() {
    const auto end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
    return line;
  };
  const std::string_view line = next_line();
  const auto sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == sp2) return 400;
  const std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                         version = line.substr(sp2 + 1);
  if (!is_token(method) || !plain_target(target)) return 400;
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !g_ascii_isdigit(version[5]) || version[6] != '.' ||
      !g_ascii_isdigit(version[7]))
    return 400;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return 505;
  r.minor = version[7] == '0' ? 0 : 1;
  r.method.assign(method);
  int hosts = 0;
  bool ours = true, length_seen = false, close = false, keep_alive = false, other_coding = false;
  while (!head.empty()) {
    const std::string_view field = next_line();
    if (field.empty()) break;  // the blank line that ends the head
    const auto colon = field.find(':');
    if (colon == std::string_view::npos || !is_token(field.substr(0, colon))) return 400;  // also folded lines
    const std::string_view name = field.substr(0, colon), value = trim(field.substr(colon + 1));
    if (!plain_value(value)) return 400;
    if (iequals(name, "Host")) {
      ++hosts;
      ours = ours && names_us(value, port);
    } else if (iequals(name, "Content-Length")) {
      if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string_view::npos) return 400;
      const std::uint64_t n = std::stoull(std::string(value));
      if (length_seen && n != r.content_length) return 400;
      length_seen = true;
      r.content_length = n;
    } else if (iequals(name, "Transfer-Encoding")) {
      each_element(value, [&](std::string_view coding) {
        r.chunked = iequals(coding, "chunked");
        other_coding = other_coding || !r.chunked;
      });
    } else if (iequals(name, "Connection")) {
      each_element(value, [&](std::string_view option) {
        close = close || iequals(option, "close");
        keep_alive = keep_alive || iequals(option, "keep-alive");
      });
    } else if (iequals(name, "Expect")) {
      if (!iequals(value, "100-continue")) return 417;
      r.expect_continue = r.minor == 1;
    } else if (iequals(name, "Accept-Encoding")) {
      if (r.accept_encoding) *r.accept_encoding += ", ";
      else r.accept_encoding.emplace();
      r.accept_encoding->append(value);
    }
  }
  if (hosts > 1 || (r.minor == 1 && hosts == 0)) return 400;
  // In absolute form the target's authority stands in for Host.
  if (starts_with_nocase(target, "http://")) {
    const std::string_view rest = target.substr(7);
    ours = ours && names_us(rest.substr(0, rest.find_first_of("/?#")), port);
  } else if (starts_with_nocase(target, "https://")) {
    ours = false;  // no TLS here
  }
  if (!ours) return 421;
  // Only chunked framing is understood; any other coding leaves the body's end unknown.
  if (other_coding) return 501;
  if (r.chunked) {
    r.content_length = 0;
    close = close || length_seen;  // a body framed two ways: answer it, then trust the connection no more
  }
  r.keep_alive = !close && (r.minor == 1 || keep_alive);

  std::string_view bare;
  if (target == "*") {
    r.star = true;
  } else if (auto path = target_path(target, bare)) {
    r.path = std::move(*path);
    r.hand_off = bare == HAND_OFF_PATH && r.method == "POST";
  } else {
    return 400;
  }
  return 0;
}

// "Date" text, made once a second.
class DateHeader {
public:
  std::string_view now() {
    const std::time_t t = std::time(nullptr);
    if (t != at_) {
      g_autoptr(GDateTime) utc = g_date_time_new_from_unix_utc(t);
      g_autofree char *text = soup_date_time_to_string(utc, SOUP_DATE_HTTP);
      text_ = text;
      at_ = t;
    }
    return text_;
  }

private:
  std::time_t at_ = -1;
  std::string text_;
};

// One answer before it is framed.
struct Answer {
  int status = 200;
  std::string type;
  bool vary = false, brotli = false, no_store = false;
  std::shared_ptr<const shell::Bytes> hold;  // keeps body's bytes alive
  std::span<const std::uint8_t> body;
};

Answer text_answer(int status, const char *text) {
  Answer a;
  a.status = status;
  a.type = "text/plain";
  a.body = {reinterpret_cast<const std::uint8_t *>(text), std::strlen(text)};
  return a;
}

struct Connection {
  int fd = -1;
  std::string in;  // received bytes; those before `at` are used up
  std::size_t at = 0, scanned = 0;

  enum class Reading { head, body, chunk_size, chunk_data, chunk_end, trailers } reading = Reading::head;
  Request request;
  std::uint64_t body_left = 0;
  bool keep_body = false;
  std::string body;

  bool writing = false, close_after = false, peer_closed = false, wants_out = false;
  std::string out_head;
  std::shared_ptr<const shell::Bytes> out_hold;
  std::span<const std::uint8_t> out_body;
  std::size_t sent = 0;

  sockaddr_in peer{};
  Clock::time_point last_io;
  // When it came, and when it last began a request or moved an answer on: the
  // connection quiet longest gives way to a new one at the cap.
  Clock::time_point born, last_active;
  // The current request, head and body, must be in by request_deadline; with no
  // request begun the connection may wait until idle_deadline.
  Clock::time_point request_deadline = kNever, idle_deadline = kNever;
  unsigned requests = 0;

  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
  std::string_view unread() const { return std::string_view(in).substr(at); }
};

// Tell the listening socket's and stop()'s events from a connection's.
char listen_tag, wake_tag;

} // namespace

void set_log_sink(LogSink sink, Level max_level) {
  std::lock_guard lock(log_mutex);
  log_sink = std::move(sink);
  log_max = max_level;
}

// One thread runs accept, read, answer and write for every connection over
// epoll: a request costs a read and, for a file that fits the socket buffer,
// one write of head and body together.
struct Server::Impl {
  const shell::Catalogue &catalogue;
  Options options;
  std::atomic<bool> stopped{false};
  int wake = -1, epoll = -1, listener = -1;
  bool accept_paused = false, short_of_descriptors = false;
  Clock::time_point accept_retry = kNever;  // when a listener paused for want of descriptors tries again
  std::uint16_t bound_port = 0;
  std::map<int, std::unique_ptr<Connection>> connections;
  std::vector<std::unique_ptr<Connection>> made_room; // dropped at the cap during this round of events
  Clock::time_point next_sweep = kNever;
  DateHeader date;
  char buffer[16 * 1024];

  // Decompressed files by catalogue key, oldest first out; only the server
  // thread touches it.
  std::map<std::string, std::shared_ptr<const shell::Bytes>, std::less<>> cache;
  std::deque<std::string> cache_order;
  std::size_t cache_size = 0;

  Impl(const shell::Catalogue &c, Options o) : catalogue(c), options(o) {
    wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll = epoll_create1(EPOLL_CLOEXEC);
    watch(wake, &wake_tag, EPOLLIN, EPOLL_CTL_ADD);
  }

  ~Impl() {
    connections.clear();
    for (int fd : {listener, epoll, wake})
      if (fd >= 0) ::close(fd);
  }

  void watch(int fd, void *tag, std::uint32_t events, int op) {
    epoll_event e{};
    e.events = events;
    e.data.ptr = tag;
    epoll_ctl(epoll, op, fd, &e);
  }

  bool listen();
  void run();

  std::shared_ptr<const shell::Bytes> file(const std::string &key);
  Answer answer(const Connection &c);
  Answer answer_hand_off(const Connection &c);
  Answer answer_asset(const Request &r, const std::string &asset_path);

  void accept_all(Clock::time_point now);
  bool on_ready(Connection &c, std::uint32_t events, Clock::time_point now);
  bool advance(Connection &c, Clock::time_point now);
  bool take_body(Connection &c);
  void frame(Connection &c, const Answer &a, bool head_only);
  enum class Wrote { all, partly, failed };
  Wrote write_out(Connection &c);
  bool finish_answer(Connection &c, Clock::time_point now);
  void start_request(Connection &c, Clock::time_point now);
  void await_request(Connection &c, Clock::time_point now);
  void make_room();
  bool refuse(Connection &c, int status);
  void schedule(Clock::time_point due) { next_sweep = std::min(next_sweep, due); }
  void want_out(Connection &c, bool out);
  void sweep(Clock::time_point now);
  void drop(int fd);
  void resume_accept();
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

Answer Server::Impl::answer_hand_off(const Connection &c) {
  Answer a;
  a.no_store = true;
  // The code stands on the browser's command line, which every account can
  // read: only this user's own programs may redeem it, and a refusal leaves it
  // good for them.
  sockaddr_in local{};
  socklen_t length = sizeof local;
  const bool ours = getsockname(c.fd, reinterpret_cast<sockaddr *>(&local), &length) == 0 &&
                    loopback_peer_uid(c.peer, local) == getuid();
  if (!ours) {
    log(Level::warning, "hand-off refused to a connection of another user");
    a = text_answer(403, "Not a connection of this user");
    a.no_store = true;
    return a;
  }
  auto values = redeem_hand_off_code(c.body);
  if (!values) {
    log(Level::warning, "hand-off code refused");
    a = text_answer(403, "Unknown or expired code");
    a.no_store = true;
    return a;
  }
  auto json = std::make_shared<shell::Bytes>();
  const std::string text = hand_off_json(*values);
  json->assign(text.begin(), text.end());
  a.type = "application/json";
  a.body = *json;
  a.hold = std::move(json);
  return a;
}

Answer Server::Impl::answer_asset(const Request &r, const std::string &asset_path) {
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
    return text_answer(404, "Not found");
  }
  Answer a;
  // A fallback answers another file than the path names (the host page for an
  // app route, say): its type is that file's, never the asked extension's.
  const bool fallback = key != candidates.keys.front();
  a.type = shell::mime_type(fallback ? std::string_view(key) : std::string_view(candidates.path), *bytes);
  // The same path answers differently by what the client accepts.
  a.vary = true;
  if (r.accept_encoding && accepts_brotli(*r.accept_encoding)) {
    a.brotli = true;
    a.body = *catalogue.block(key);  // the catalogue outlives the server
  } else {
    a.body = *bytes;
    a.hold = std::move(bytes);
  }
  return a;
}

Answer Server::Impl::answer(const Connection &c) {
  const Request &r = c.request;
  if (r.star) {
    // "OPTIONS *" asks about the server itself; any other method names no file.
    if (r.method == "OPTIONS") return Answer{};
    log(Level::warning, "404: *");
    return text_answer(404, "Not found");
  }
  if (r.hand_off) return answer_hand_off(c);
  const std::string asset_path = r.path == "/" ? "index.html" : r.path.substr(std::min(r.path.find_first_not_of('/'), r.path.size()));
  return answer_asset(r, asset_path);
}

void Server::Impl::frame(Connection &c, const Answer &a, bool head_only) {
  std::string &h = c.out_head;
  h.clear();
  h += c.request.minor == 0 ? "HTTP/1.0 " : "HTTP/1.1 ";
  h += std::to_string(a.status);
  h += ' ';
  h += reason(a.status);
  h += "\r\nDate: ";
  h += date.now();
  if (!a.type.empty()) (h += "\r\nContent-Type: ") += a.type;
  h += "\r\nX-Content-Type-Options: nosniff";
  if (a.vary) h += "\r\nVary: Accept-Encoding";
  if (a.brotli) h += "\r\nContent-Encoding: br";
  if (a.no_store) h += "\r\nCache-Control: no-store";
  h += "\r\nContent-Length: ";
  h += std::to_string(a.body.size());
  if (c.close_after) h += "\r\nConnection: close";
  else if (c.request.minor == 0) h += "\r\nConnection: keep-alive";
  h += "\r\n\r\n";
  c.out_hold = a.hold;
  c.out_body = head_only ? std::span<const std::uint8_t>() : a.body;
  c.sent = 0;
  c.writing = true;
}

Server::Impl::Wrote Server::Impl::write_out(Connection &c) {
  const std::size_t total = c.out_head.size() + c.out_body.size();
  while (c.sent < total) {
    iovec parts[2];
    int n = 0;
    if (c.sent < c.out_head.size()) parts[n++] = {c.out_head.data() + c.sent, c.out_head.size() - c.sent};
    const std::size_t body_at = c.sent > c.out_head.size() ? c.sent - c.out_head.size() : 0;
    if (body_at < c.out_body.size())
      parts[n++] = {const_cast<std::uint8_t *>(c.out_body.data()) + body_at, c.out_body.size() - body_at};
    msghdr m{};
    m.msg_iov = parts;
    m.msg_iovlen = n;
    const ssize_t wrote = sendmsg(c.fd, &m, MSG_NOSIGNAL);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Wrote::partly;
      return Wrote::failed;
    }
    c.sent += static_cast<std::size_t>(wrote);
  }
  return Wrote::all;
}

void Server::Impl::want_out(Connection &c, bool out) {
  if (c.wants_out == out) return;
  c.wants_out = out;
  watch(c.fd, &c, out ? EPOLLOUT : EPOLLIN, EPOLL_CTL_MOD);
}

// The answer is out: ready the connection for its next request. False when it is closed.
bool Server::Impl::finish_answer(Connection &c, Clock::time_point now) {
  c.writing = false;
  c.out_hold.reset();
  c.out_body = {};
  if (c.close_after) return false;
  c.request = Request{};
  c.reading = Connection::Reading::head;
  c.body.clear();
  if (c.unread().empty())
    await_request(c, now);
  else
    start_request(c, now);
  return true;
}

// A request has begun (its first byte, an empty line before it included, is
// in): it has until the request deadline, head and body together.
void Server::Impl::start_request(Connection &c, Clock::time_point now) {
  c.idle_deadline = kNever;
  if (c.request_deadline == kNever && options.request_timeout_seconds)
    schedule(c.request_deadline = now + std::chrono::seconds(options.request_timeout_seconds));
}

// Between requests a connection may wait a short while, and not past its life.
void Server::Impl::await_request(Connection &c, Clock::time_point now) {
  c.request_deadline = kNever;
  c.idle_deadline = kNever;
  if (options.idle_timeout_seconds) c.idle_deadline = now + std::chrono::seconds(options.idle_timeout_seconds);
  if (options.connection_seconds)
    c.idle_deadline = std::min(c.idle_deadline, c.born + std::chrono::seconds(options.connection_seconds));
  schedule(c.idle_deadline);
}

// Answers a request that cannot be read with its status and ends the
// connection once that is out. False when it is closed already.
bool Server::Impl::refuse(Connection &c, int status) {
  c.close_after = true;
  Answer a;
  a.status = status;
  frame(c, a, false);
  return write_out(c) == Wrote::partly;
}

// Consumes body bytes of the current request from the input; true once the body is complete.
bool Server::Impl::take_body(Connection &c) {
  using R = Connection::Reading;
  for (;;) {
    const std::string_view in = c.unread();
    switch (c.reading) {
    case R::head: return true;
    case R::body:
    case R::chunk_data: {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), c.body_left));
      if (c.keep_body) c.body.append(in.substr(0, n));
      c.at += n;
      c.body_left -= n;
      if (c.body_left > 0) return false;
      if (c.reading == R::body) return true;
      c.reading = R::chunk_end;
      break;
    }
    case R::chunk_size:
    case R::chunk_end:
    case R::trailers: {
      const auto nl = in.find('\n');
      if (nl == std::string_view::npos) {
        if (in.size() > kMaxChunkLine) throw std::invalid_argument("chunk line");
        return false;
      }
      if (nl == 0 || in[nl - 1] != '\r') throw std::invalid_argument("bare LF");
      const std::string_view line = in.substr(0, nl - 1);
      if (line.find('\r') != std::string_view::npos) throw std::invalid_argument("bare CR");
      c.at += nl + 1;
      if (c.reading == R::chunk_end) {
        if (!line.empty()) throw std::invalid_argument("chunk end");
        c.reading = R::chunk_size;
      } else if (c.reading == R::trailers) {
        if (line.empty()) return true;
      } else {
        const std::string_view digits = trim(line.substr(0, line.find(';')));
        if (digits.empty() || digits.size() > 15 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
          throw std::invalid_argument("chunk size");
        c.body_left = std::stoull(std::string(digits), nullptr, 16);
        c.reading = c.body_left ? R::chunk_data : R::trailers;
      }
      break;
    }
    }
  }
}

// Reads requests out of the input and answers them, in order, one at a time.
// False when the connection is closed.
bool Server::Impl::advance(Connection &c, Clock::time_point now) {
  while (!c.writing) {
    if (c.reading == Connection::Reading::head) {
      // Any byte starts the request deadline, the empty lines allowed before a
      // request included, so a client cannot hold a connection with them.
      if (c.at < c.in.size()) start_request(c, now);
      while (c.in.size() - c.at >= 2 && c.in[c.at] == '\r' && c.in[c.at + 1] == '\n') c.at += 2;
      c.scanned = std::max(c.scanned, c.at);
      const std::string_view in = c.unread();
      if (in.empty() || in == "\r") break;
      // Lines end with CRLF only: a bare LF is refused, not taken as an end of
      // line that another reader of the same bytes would not see.
      std::size_t end = std::string_view::npos;
      bool bare_lf = false;
      for (auto nl = in.find('\n', c.scanned - c.at); nl != std::string_view::npos; nl = in.find('\n', nl + 1)) {
        if (nl == 0 || in[nl - 1] != '\r') {
          bare_lf = true;
          break;
        }
        if (nl >= 3 && in[nl - 2] == '\n' && in[nl - 3] == '\r') {
          end = nl + 1;
          break;
        }
      }
      if (bare_lf) {
        if (!refuse(c, 400)) return false;
        break;
      }
      if (end == std::string_view::npos) {
        c.scanned = c.in.size();
        if (in.size() <= kMaxHead) break;
        if (!refuse(c, 431)) return false;
        break;
      }
      c.request = Request{};
      const int refused = end > kMaxHead ? 431 : parse_head(in.substr(0, end), c.request, bound_port);
      c.at += end;
      c.scanned = c.at;
      c.last_active = now;
      if (refused) {
        if (!refuse(c, refused)) return false;
        break;
      }
      // Past its life or its number of requests, a connection closes after this answer.
      ++c.requests;
      c.close_after = !c.request.keep_alive || (options.max_requests && c.requests >= options.max_requests) ||
                      (options.connection_seconds && now >= c.born + std::chrono::seconds(options.connection_seconds));
      c.keep_body = c.request.hand_off && c.request.content_length > 0 && c.request.content_length <= kMaxHandOffBody;
      c.body_left = c.request.content_length;
      c.reading = c.request.chunked ? Connection::Reading::chunk_size
                  : c.body_left      ? Connection::Reading::body
                                     : Connection::Reading::head;
      if (c.request.expect_continue && c.reading != Connection::Reading::head) {
        static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        if (send(c.fd, go_on.data(), go_on.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(go_on.size())) return false;
      }
    }
    try {
      if (!take_body(c)) break;
    } catch (const std::invalid_argument &) {
      if (!refuse(c, 400)) return false;
      break;
    }
    c.reading = Connection::Reading::head;
    c.request_deadline = kNever;
    frame(c, answer(c), c.request.method == "HEAD");
    const Wrote w = write_out(c);
    if (w == Wrote::failed) {
      log(Level::warning, "failed to respond to request: " + std::string(kAbortedText));
      return false;
    }
    if (w == Wrote::partly) break;
    if (!finish_answer(c, now)) return false;
  }
  if (c.at == c.in.size()) {
    c.in.clear();
    c.at = c.scanned = 0;
  } else if (c.at > 0) {
    c.in.erase(0, c.at);
    c.scanned -= std::min(c.scanned, c.at);
    c.at = 0;
  }
  want_out(c, c.writing);
  if (c.writing) return true;
  return !c.peer_closed;
}

bool Server::Impl::on_ready(Connection &c, std::uint32_t events, Clock::time_point now) {
  if (c.writing) {
    const Wrote w = write_out(c);
    if (w == Wrote::partly && !(events & (EPOLLERR | EPOLLHUP))) {
      c.last_io = c.last_active = now;
      return true;
    }
    if (w != Wrote::all) {
      log(Level::warning, "failed to respond to request: " + std::string(kAbortedText));
      return false;
    }
    c.last_io = c.last_active = now;
    if (!finish_answer(c, now)) return false;
    return advance(c, now);
  }
  const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  if (n == 0) c.peer_closed = true;
  else c.in.append(buffer, static_cast<std::size_t>(n));
  c.last_io = now;
  return advance(c, now);
}

void Server::Impl::accept_all(Clock::time_point now) {
  for (;;) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    const int fd = accept4(listener, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: leave the rest in the backlog until one of ours
        // closes, or a moment has passed (the rest of the program may hold them).
        if (!short_of_descriptors) log(Level::warning, "out of descriptors: new connections wait");
        short_of_descriptors = true;
        watch(listener, &listen_tag, 0, EPOLL_CTL_MOD);
        accept_paused = true;
        schedule(accept_retry = now + std::chrono::milliseconds(250));
      }
      return;
    }
    short_of_descriptors = false;
    if (connections.size() >= options.max_connections) make_room();
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    c->peer = peer;
    c->last_io = c->born = c->last_active = now;
    // A client must send its first request within the deadline from the moment
    // it connects, and may not sit silent even that long.
    if (options.request_timeout_seconds)
      schedule(c->request_deadline = now + std::chrono::seconds(options.request_timeout_seconds));
    if (options.idle_timeout_seconds)
      schedule(c->idle_deadline = now + std::chrono::seconds(options.idle_timeout_seconds));
    if (options.io_timeout_seconds) schedule(now + std::chrono::seconds(options.io_timeout_seconds));
    watch(fd, c.get(), EPOLLIN, EPOLL_CTL_ADD);
    connections.emplace(fd, std::move(c));
  }
}

// At the cap, the connection that has been quiet longest makes room for a new
// one: held connections, however well they behave, cannot shut others out.
void Server::Impl::make_room() {
  auto oldest = connections.end();
  for (auto it = connections.begin(); it != connections.end(); ++it)
    if (oldest == connections.end() || it->second->last_active < oldest->second->last_active) oldest = it;
  if (oldest == connections.end()) return;
  if (oldest->second->writing) log(Level::warning, "failed to respond to request: " + std::string(kAbortedText));
  // Its descriptor is free at once for the newcomer; the object waits until the
  // events of this round, which may still name it, are through.
  ::close(oldest->second->fd);
  oldest->second->fd = -1;
  made_room.push_back(std::move(oldest->second));
  connections.erase(oldest);
}

// Drops every connection past its I/O time-out, request deadline or idle time.
void Server::Impl::sweep(Clock::time_point now) {
  next_sweep = kNever;
  bool dropped = false;
  for (auto it = connections.begin(); it != connections.end();) {
    Connection &c = *it->second;
    Clock::time_point due = std::min(c.request_deadline, c.idle_deadline);
    if (options.io_timeout_seconds) due = std::min(due, c.last_io + std::chrono::seconds(options.io_timeout_seconds));
    if (due > now) {
      next_sweep = std::min(next_sweep, due);
      ++it;
      continue;
    }
    if (c.writing) log(Level::warning, "failed to respond to request: " + std::string(kAbortedText));
    it = connections.erase(it);
    dropped = true;
  }
  if (dropped || (accept_paused && accept_retry <= now)) resume_accept();
  if (accept_paused) schedule(accept_retry);
}

// Every way a connection ends comes here or through sweep: a descriptor freed
// may be the one the paused listener waits for.
void Server::Impl::drop(int fd) {
  connections.erase(fd);
  resume_accept();
}

void Server::Impl::resume_accept() {
  if (!accept_paused) return;
  watch(listener, &listen_tag, EPOLLIN, EPOLL_CTL_MOD);
  accept_paused = false;
  accept_retry = kNever;
}

bool Server::Impl::listen() {
  const std::string where = "127.0.0.1:" + std::to_string(options.port);
  auto fail = [&](int error) {
    log(Level::error, "failed to bind " + where + ": " + std::strerror(error));
    if (listener >= 0) ::close(listener);
    listener = -1;
    return false;
  };
  listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listener < 0) return fail(errno);
  const int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(listener, SOMAXCONN) != 0)
    return fail(errno);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
  bound_port = ntohs(address.sin_port);
  watch(listener, &listen_tag, EPOLLIN, EPOLL_CTL_ADD);
  if (enabled(Level::info)) {
    const std::string base = "http://127.0.0.1:" + std::to_string(bound_port);
    log(Level::info, "serving bundled assets at " + base + " (Plaid OAuth redirect_uri: " + base +
                         "/plaid_link_window.html)");
  }
  return true;
}

void Server::Impl::run() {
  if (listener < 0) return;
  epoll_event events[64];
  while (!stopped.load(std::memory_order_relaxed)) {
    int wait_ms = -1;
    if (next_sweep != kNever) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_sweep - Clock::now()).count();
      wait_ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    const int n = epoll_wait(epoll, events, 64, wait_ms);
    const Clock::time_point now = Clock::now();
    for (int i = 0; i < n; ++i) {
      void *tag = events[i].data.ptr;
      if (tag == &wake_tag) continue;
      if (tag == &listen_tag) {
        accept_all(now);
        continue;
      }
      auto *c = static_cast<Connection *>(tag);
      if (c->fd < 0) continue; // made room for a newcomer in this round
      if (!on_ready(*c, events[i].events, now)) drop(c->fd);
    }
    made_room.clear();
    if (now >= next_sweep) sweep(now);
  }
}

Server::Server(const shell::Catalogue &catalogue, Options options)
    : impl_(std::make_unique<Impl>(catalogue, options)) {}

Server::~Server() { stop(); }

bool Server::listen() { return impl_->listen(); }

void Server::run() { impl_->run(); }

void Server::stop() {
  impl_->stopped = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = write(impl_->wake, &one, sizeof one);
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

void start(const shell::AppContext &context) {
  const shell::Catalogue *catalogue = context.catalogue;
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
  std::string code;
  HandOff values;
  std::chrono::steady_clock::time_point expires;
};
constexpr std::size_t kMaxHandOffCodes = 8;
std::mutex hand_off_mutex;
std::vector<HandOffCode> hand_off_codes;
HandOffClock hand_off_clock;  // under hand_off_mutex; empty: the steady clock

std::chrono::steady_clock::time_point hand_off_now() {
  return hand_off_clock ? hand_off_clock() : std::chrono::steady_clock::now();
}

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

void set_hand_off_clock(HandOffClock clock) {
  std::lock_guard lock(hand_off_mutex);
  hand_off_clock = std::move(clock);
}

std::string issue_hand_off_code(HandOff values) {
  std::string code = shell::random_hex(16);
  std::lock_guard lock(hand_off_mutex);
  const auto now = hand_off_now();
  HandOffCode entry{code, std::move(values), now + HAND_OFF_CODE_LIFETIME};
  drop_expired(now);
  if (hand_off_codes.size() >= kMaxHandOffCodes) hand_off_codes.erase(hand_off_codes.begin());
  hand_off_codes.push_back(std::move(entry));
  return code;
}

std::optional<HandOff> redeem_hand_off_code(std::string_view code) {
  std::lock_guard lock(hand_off_mutex);
  drop_expired(hand_off_now());
  for (auto it = hand_off_codes.begin(); it != hand_off_codes.end(); ++it) {
    if (!same_code(it->code, code)) continue;
    HandOff values = std::move(it->values);
    hand_off_codes.erase(it);
    return values;
  }
  return std::nullopt;
}

std::string hand_off_json(const HandOff &v) {
  return nlohmann::json{
      {"access_token", v.access_token}, {"token", v.link_token}, {"proxy_base", v.proxy_base}, {"flow", v.flow}}
      .dump();
}

std::vector<shell::Command> HandOffPlugin::commands() {
  return {
      {"hand_off_code", shell::RunOn::main,
       [](const shell::Request &r, shell::Reply reply) {
         // Every value is text; only the link token must be there.
         HandOff values;
         for (auto [name, into] :
              {std::pair{"accessToken", &values.access_token}, std::pair{"linkToken", &values.link_token},
               std::pair{"proxyBase", &values.proxy_base}, std::pair{"flow", &values.flow}}) {
           const auto value = r.args.value(name, nlohmann::json(""));
           if (!value.is_string())
             return reply(shell::Response::fail(std::string("hand_off_code needs text as `") + name + "`"));
           *into = value.get<std::string>();
         }
         if (values.link_token.empty())
           return reply(shell::Response::fail("hand_off_code needs the link token as `linkToken`"));
         try {
           reply(shell::Response::ok({{"code", issue_hand_off_code(std::move(values))}}));
         } catch (const std::exception &e) {
           reply(shell::Response::fail(e.what()));
         }
       }},
  };
}

} // namespace app_lib::local_server
