// The loopback server's loop: one thread over epoll accepts connections,
// reads requests out of them, writes their answers, and ends connections at
// their deadlines, at the cap, or when the process runs short of descriptors.
#include "src/local_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "shell/catalogue.h"
#include "shell/context.h"
#include "shell/result.h"
#include "src/answers.h"
#include "src/http_request.h"

namespace app_lib::local_server {

namespace {

constexpr std::string_view kAbortedText = "the connection closed before the answer was written";

using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNever = Clock::time_point::max();

struct Connection {
  int fd = -1;
  std::string in;  // received bytes; those before `at` are used up
  std::size_t at = 0;
  RequestReader reader;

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
  // The current request, head and body, must be in by request_deadline, and
  // then its answer out by the next one; with no request begun the connection
  // may wait until idle_deadline.
  Clock::time_point request_deadline = kNever, idle_deadline = kNever;
  unsigned requests = 0;

  explicit Connection(std::uint16_t port) : reader(port) {}
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
  std::string_view unread() const { return std::string_view(in).substr(at); }
};

// Tell the listening socket's and stop()'s events from a connection's.
char listen_tag, wake_tag;

} // namespace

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
  Answers answers;
  char buffer[16 * 1024];

  Impl(const shell::Catalogue &c, Options o) : catalogue(c), options(o), answers(c, o.cache_bytes) {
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

  void accept_all(Clock::time_point now);
  bool on_ready(Connection &c, std::uint32_t events, Clock::time_point now);
  bool advance(Connection &c, Clock::time_point now);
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

void Server::Impl::frame(Connection &c, const Answer &a, bool head_only) {
  frame_head(c.out_head, a, c.reader.request().minor, c.close_after, date.now());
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
  c.request_deadline = kNever;
  if (c.close_after) return false;
  c.reader.next();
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

// Reads requests out of the input and answers them, in order, one at a time.
// False when the connection is closed.
bool Server::Impl::advance(Connection &c, Clock::time_point now) {
  while (!c.writing) {
    // Any byte starts the request deadline, the empty lines allowed before a
    // request included, so a client cannot hold a connection with them.
    if (c.reader.between_requests() && c.at < c.in.size()) start_request(c, now);
    const unsigned heads = c.reader.heads_read();
    std::size_t used = 0;
    auto status = c.reader.read(c.unread(), used);
    c.at += used;
    if (c.reader.heads_read() != heads) c.last_active = now;
    if (status == RequestReader::Status::head) {
      const Request &r = c.reader.request();
      // Past its life or its number of requests, a connection closes after this answer.
      ++c.requests;
      c.close_after = !r.keep_alive || (options.max_requests && c.requests >= options.max_requests) ||
                      (options.connection_seconds && now >= c.born + std::chrono::seconds(options.connection_seconds));
      c.reader.keep_body(for_hand_off(r) && r.content_length > 0 && r.content_length <= MAX_HAND_OFF_BODY);
      if (r.expect_continue && c.reader.has_body()) {
        static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        if (send(c.fd, go_on.data(), go_on.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(go_on.size())) return false;
      }
      status = c.reader.read(c.unread(), used);
      c.at += used;
    }
    if (status == RequestReader::Status::refused) {
      if (!refuse(c, c.reader.refusal())) return false;
      break;
    }
    if (status == RequestReader::Status::more) break;
    // The answer has as long to go out as the request had to come in: a client
    // that reads a little now and then cannot hold the connection either.
    c.request_deadline = kNever;
    if (options.request_timeout_seconds)
      schedule(c.request_deadline = now + std::chrono::seconds(options.request_timeout_seconds));
    const Request &r = c.reader.request();
    frame(c, answers.answer(r, c.reader.body(), c.fd, c.peer), r.method == "HEAD");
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
    c.at = 0;
  } else if (c.at > 0) {
    c.in.erase(0, c.at);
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
    auto c = std::make_unique<Connection>(bound_port);
    c->fd = fd;
    c->peer = peer;
    c->last_io = c->born = c->last_active = now;
    // A client must send its first request within the deadline from the moment
    // it connects, and may not sit silent even that long, nor past its life.
    await_request(*c, now);
    if (options.request_timeout_seconds)
      schedule(c->request_deadline = now + std::chrono::seconds(options.request_timeout_seconds));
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
    log(Level::error, shell::errno_error("failed to bind " + where + ": ", error).message);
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
  if (log_enabled(Level::info)) {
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

// The program's one server. Never destroyed, so stop() still finds it while
// static destructors run.
struct Running {
  std::mutex m;
  Server *server = nullptr; // while its thread runs
  bool stopping = false;
  std::atomic<bool> bound{false};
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
  // Bound here, before the thread, so the program knows at once whether the
  // port is its own: the bank link sends the browser there only if it is.
  auto server = std::make_unique<Server>(*catalogue);
  if (!server->listen()) return;
  r.bound = true;
  {
    std::lock_guard lock(r.m);
    if (r.stopping) return;
    r.server = server.get();
  }
  try {
    r.thread = std::thread([s = std::move(server), &r]() mutable {
      s->run();
      {
        std::lock_guard lock(r.m);
        r.server = nullptr;
      }
      s.reset();
    });
  } catch (const std::system_error &e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(101);
  }
}

bool holds_port() { return running().bound.load(); }

void stop() {
  Running &r = running();
  {
    std::lock_guard lock(r.m);
    r.stopping = true;
    if (r.server) r.server->stop();
  }
  if (r.thread.joinable()) r.thread.join();
}

} // namespace app_lib::local_server
