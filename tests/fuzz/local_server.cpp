// The loopback server on any bytes a local client sends: a real in-process
// server, the input sent on one connection in a few pieces, then half-closed.
// The server must close the connection promptly, everything it wrote must be
// whole answers, and it must answer a fresh request afterwards.
//
// The input's first byte chooses the pieces: its low two bits give how many
// (one to four), the rest move the cuts. The remaining bytes are what is sent,
// each "@host@" in them replaced by the server's own host and port, which the
// server asks of every request and which changes from run to run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "shell/catalogue.h"
#include "src/local_server.h"
#include "tests/native/support/test_catalogue.h"
#include "tests/fuzz/request_pieces.h"

namespace ls = app_lib::local_server;

namespace {

constexpr std::string_view kScript = "export {}";
constexpr auto kDeadline = std::chrono::seconds(3);

[[noreturn]] void fail(const char *what, std::string_view out) {
  std::fprintf(stderr, "local_server: %s; the server wrote:\n%.*s\n", what, static_cast<int>(out.size()), out.data());
  std::abort();
}

// Started once and never stopped: the process ends with it.
struct Site {
  fern_test::TestCatalogue files{{
      {"/index.html", fern_test::compress("<!doctype html><title>host</title>")},
      {"/js/db.js", fern_test::compress(kScript)},
  }};
  ls::Server server{files.catalogue, {0, 30, 10}};

  Site() {
    if (!server.listen()) fail("cannot listen", "");
    std::thread([this] { server.run(); }).detach();
  }
};

const Site &site() {
  static const Site *s = new Site;
  return *s;
}

int connect_to(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)
    fail("cannot connect", "");
  return fd;
}

// Sends the pieces, reading all the while so neither side waits on a full
// buffer, then half-closes and reads until the server closes. Returns what
// came back and whether the close was orderly (a reset may cut the last answer).
std::pair<std::string, bool> exchange(const std::vector<std::string_view> &pieces) {
  const int fd = connect_to(site().server.port());
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  std::string out;
  char buf[16 * 1024];
  bool sending = true, orderly = true;
  std::size_t piece = 0, at = 0;
  for (;;) {
    // Each piece leaves in a segment of its own (no delay is set on the socket);
    // how the server's reads then cut them is the kernel's, and the reader's own
    // target covers every cut.
    while (sending && piece < pieces.size() && at == pieces[piece].size()) ++piece, at = 0;
    if (sending && piece == pieces.size()) {
      shutdown(fd, SHUT_WR);
      sending = false;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) fail("the connection was not closed in time", out);
    pollfd p{fd, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n == 0) break;
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        orderly = false;
        break;
      }
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    }
    if (sending && (p.revents & POLLOUT)) {
      const std::string_view rest = pieces[piece].substr(at);
      const ssize_t n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n > 0) at += static_cast<std::size_t>(n);
      else if (n < 0 && errno != EAGAIN && errno != EINTR) sending = false;  // refused and closed: read the rest
    }
  }
  close(fd);
  return {std::move(out), orderly};
}

// Everything written must be answers one after another: a status line, a head
// with its Content-Length (bar a 100 Continue), and that many body bytes, or
// none after HEAD. No body this site sends starts like a status line.
void check_answers(std::string_view out, bool orderly) {
  std::size_t at = 0;
  while (at < out.size()) {
    const std::string_view rest = out.substr(at);
    const auto end = rest.find("\r\n\r\n");
    if (end == std::string_view::npos) {
      if (orderly) fail("an answer's head was cut off", out);
      return;
    }
    const std::string_view head = rest.substr(0, end + 2);
    if (head.size() < 13 || !head.starts_with("HTTP/1.") || head[8] != ' ' || head[12] != ' ') fail("not a status line", out);
    at += end + 4;
    if (head.substr(9, 3) == "100") continue;
    const auto length = head.find("\r\nContent-Length: ");
    if (length == std::string_view::npos) fail("an answer without Content-Length", out);
    const std::size_t n = std::strtoull(head.data() + length + 18, nullptr, 10);
    if (at == out.size() || out.substr(at).starts_with("HTTP/1.")) continue;  // HEAD
    if (out.size() - at < n) {
      if (orderly) fail("an answer's body was cut off", out);
      return;
    }
    at += n;
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  site();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  static const std::string host = "127.0.0.1:" + std::to_string(site().server.port());
  const fern_fuzz::RequestPieces input(data, size, host);
  const std::vector<std::string_view> &pieces = input.pieces;
  const auto [out, orderly] = exchange(pieces);
  check_answers(out, orderly);

  // Still up, and still right, for the next client.
  const std::string ask = "GET /js/db.js HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  const auto [fresh, fresh_orderly] = exchange({ask});
  if (!fresh_orderly || !fresh.starts_with("HTTP/1.1 200 OK\r\n") || !fresh.ends_with("\r\n\r\n" + std::string(kScript)))
    fail("a fresh request was not answered", fresh);
  return 0;
}
