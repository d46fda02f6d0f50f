// The loopback asset server over real HTTP on 127.0.0.1, asked with curl.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <glib.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/native/support/app_sandbox.h"
#include "tests/native/support/asset_paths.h"
#include "tests/native/support/test_catalogue.h"
#include "shell/catalogue.h"
#include "src/local_server.h"

namespace fs = std::filesystem;
namespace ls = app_lib::local_server;
using shell::Bytes;
using shell::Catalogue;

namespace {

using fern_test::TestCatalogue;
using fern_test::compress;

const std::string kHost = "<!doctype html><title>host</title>";
const std::string kWasm = std::string("\0asm\1\0\0\0", 8);

const std::string &big_text() {
  static const std::string text = [] {
    std::string s;
    for (int i = 0; s.size() < 24u * 1024 * 1024; ++i) s += "line " + std::to_string(i) + "\n";
    return s;
  }();
  return text;
}

const Catalogue &site() {
  static const TestCatalogue c({
      {"/a b.js", compress("spaced")},
      {"/big.txt", compress(big_text(), 1)},
      {"/index.html", compress(kHost)},
      {"/js/db.js", compress("export {}")},
      {"/plaid_link_window.html", compress("link page")},
      {"/sqlite/sqlite3.wasm", compress(kWasm)},
  });
  return c.catalogue;
}

const Catalogue &site_without_host_page() {
  static const TestCatalogue c({{"/js/db.js", compress("export {}")}});
  return c.catalogue;
}

// Every log line, as the facade hands it on.
struct Logs {
  std::mutex m;
  std::condition_variable added;
  std::vector<std::string> lines;
  Logs() {
    ls::set_log_sink([this](ls::Level level, std::string_view target, std::string_view message) {
      static const char *names[] = {"error", "warning", "info"};
      {
        std::lock_guard lock(m);
        lines.push_back(std::string(names[static_cast<int>(level)]) + " " + std::string(target) + " " +
                        std::string(message));
      }
      added.notify_all();
    });
  }
  ~Logs() { ls::set_log_sink(nullptr); }
  bool has(const std::string &line) {
    std::lock_guard lock(m);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Until the line is written, or `wait` at the most.
  bool wait_for(const std::string &line, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::unique_lock lock(m);
    return added.wait_for(lock, wait, [&] { return std::find(lines.begin(), lines.end(), line) != lines.end(); });
  }
  std::string all() {
    std::lock_guard lock(m);
    std::string out;
    for (const auto &l : lines) out += l + "\n";
    return out;
  }
};

struct Running {
  ls::Server server;
  std::thread thread;
  explicit Running(const Catalogue &c, ls::Options o = {0, 30}) : server(c, o) {
    if (server.listen()) thread = std::thread([this] { server.run(); });
  }
  ~Running() {
    server.stop();
    if (thread.joinable()) thread.join();
  }
  std::uint16_t port() const { return server.port(); }
};

struct Answer {
  int status = 0;
  std::string headers, body;
  std::string header(const std::string &name) const {
    std::smatch m;
    if (std::regex_search(headers, m, std::regex("(^|\\n)" + name + ": ([^\\r\\n]*)", std::regex::icase))) return m[2];
    return "";
  }
};

// One request with curl, the target sent exactly as written.
Answer curl(std::uint16_t port, const std::string &target, const std::string &method = "GET",
            const std::string &data = "", const std::vector<std::string> &extra = {}) {
  g_autofree gchar *tmp = g_dir_make_tmp("fern-curl-XXXXXX", nullptr);
  const fs::path dir(tmp);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
  const std::string head = (dir / "head").string(), body = (dir / "body").string();
  std::vector<std::string> args = {"curl", "-sS", "--path-as-is", "--max-time", "20", "-X", method,
                                   "-D", head, "-o", body, "-w", "%{http_code}"};
  if (!data.empty()) args.insert(args.end(), {"--data-binary", data});
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  g_autofree gchar *out = nullptr;
  gint status = 0;
  Answer answer;
  if (g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr, &status,
                   nullptr) &&
      out)
    answer.status = std::atoi(out);
  auto slurp = [](const std::string &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  answer.headers = slurp(head);
  answer.body = slurp(body);
  fs::remove_all(dir);
  return answer;
}

int connect_to(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(LocalServer, AnswersTheCataloguesFilesByPath) {
  Logs logs;
  Running s(site());
  ASSERT_NE(s.port(), 0);
  const std::string base = "http://127.0.0.1:" + std::to_string(s.port());
  EXPECT_TRUE(logs.has("info app_lib::local_server [local_server] serving bundled assets at " + base +
                       " (Plaid OAuth redirect_uri: " + base + "/plaid_link_window.html)"))
      << logs.all();

  struct Case {
    const char *method, *target, *type;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/", "text/html", kHost},
      {"GET", "/index.html", "text/html", kHost},
      {"GET", "/accounts", "text/html", kHost},                   // the router's path: the host page
      {"GET", "/budgets/2024-05/", "text/html", kHost},
      // The host page in place of a file that is not there is the host page, whatever the extension.
      {"GET", "/favicon.ico", "text/html", kHost},
      {"GET", "/js/missing.js", "text/html", kHost},
      {"GET", "/js/%2e%2e/js/db.js", "text/html", kHost},
      {"GET", "/js/db.js", "text/javascript", "export {}"},
      {"GET", "//js/db.js", "text/javascript", "export {}"},
      {"GET", "/js%2Fdb.js", "text/javascript", "export {}"},
      {"GET", "/a%20b.js", "text/javascript", "spaced"},
      {"GET", "/js/db.js?v=2&x=/other", "text/javascript", "export {}"},
      {"GET", "/plaid_link_window.html?oauth_state_id=x", "text/html", "link page"},
      {"GET", "/plaid_link_window?oauth_state_id=x", "text/html", "link page"},
      {"GET", "/sqlite/sqlite3.wasm", "application/wasm", kWasm},
      {"POST", "/js/db.js", "text/javascript", "export {}"},
      {"PUT", "/accounts", "text/html", kHost},
      {"DELETE", "/plaid_link_window.html", "text/html", "link page"},
  };
  for (const auto &c : cases) {
    const Answer a = curl(s.port(), c.target, c.method, std::string(c.method) == "POST" ? "ignored=1" : "");
    EXPECT_EQ(a.status, 200) << c.method << " " << c.target;
    EXPECT_EQ(a.header("Content-Type"), c.type) << c.target;
    EXPECT_EQ(a.body, c.body) << c.target;
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "") << c.target;
    EXPECT_EQ(a.header("Cache-Control"), "") << c.target;
    EXPECT_EQ(a.header("Content-Encoding"), "") << c.target;
    EXPECT_EQ(a.header("Vary"), "Accept-Encoding") << c.target;
    EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff") << c.target;
  }
}

// The table every server of the built-in files shares, over HTTP.
TEST(LocalServer, AnswersTheSharedPathTableAsEveryServerDoes) {
  const auto &paths = fern_test::asset_paths();
  Running s(paths.files->catalogue);
  ASSERT_NE(s.port(), 0);
  for (const auto &c : paths.cases) {
    const Answer a = curl(s.port(), c.path);
    EXPECT_EQ(a.status, 200) << c.path;
    EXPECT_EQ(a.header("Content-Type"), c.type) << c.path;
    EXPECT_EQ(a.body, paths.text(c.key)) << c.path;
  }
}

// A client that takes Brotli gets the stored stream as it is; any other gets
// the file's bytes, the same from the cache as the first time.
TEST(LocalServer, SendsTheStoredBrotliStreamOnlyToClientsThatAcceptIt) {
  Running s(site(), {0, 30, 10, 64});  // a cache too small for most files: every answer still whole
  const Catalogue &c = site();
  const auto stored = [&](const char *key) {
    auto b = c.block(key);
    return std::string(b->begin(), b->end());
  };
  struct Case {
    const char *accept;
    bool br;
  };
  const Case cases[] = {
      {"br", true},         {"gzip, deflate, br", true}, {"BR;q=0.5", true}, {"*", true},
      {"gzip", false},      {"br;q=0", false},           {"*, br;q=0", false}, {"identity", false},
  };
  for (const auto &k : cases)
    for (const char *path : {"/js/db.js", "/sqlite/sqlite3.wasm", "/accounts"}) {
      SCOPED_TRACE(std::string(k.accept) + " " + path);
      const Answer a = curl(s.port(), path, "GET", "", {"-H", std::string("Accept-Encoding: ") + k.accept});
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.header("Vary"), "Accept-Encoding");
      EXPECT_EQ(a.header("Content-Encoding"), k.br ? "br" : "");
      const std::string key = std::string(path) == "/accounts" ? "/index.html" : path;
      const auto plain = c.get(key);
      EXPECT_EQ(a.body, k.br ? stored(key.c_str()) : std::string(plain->begin(), plain->end()));
      EXPECT_EQ(a.header("Content-Type"), std::string(path) == "/js/db.js" ? "text/javascript"
                                           : std::string(path) == "/accounts" ? "text/html"
                                                                               : "application/wasm");
    }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(curl(s.port(), "/big.txt").body.size(), big_text().size());
}

TEST(LocalServer, ServesTheBuiltInFilesAsTheWindowsSeeThem) {
  const Catalogue &builtin = Catalogue::builtin();
  Running s(builtin);
  auto bytes = [&](const char *key) {
    auto b = builtin.get(key);
    return b ? std::string(b->begin(), b->end()) : std::string();
  };
  ASSERT_FALSE(bytes("/index.html").empty());
  for (const char *path : {"/", "/accounts", "/plaid_link_window.html?oauth_state_id=x"}) {
    const Answer a = curl(s.port(), path);
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_EQ(a.header("Content-Type"), "text/html") << path;
  }
  EXPECT_EQ(curl(s.port(), "/").body, bytes("/index.html"));
  // However many slashes lead the path, it names the same file.
  ASSERT_FALSE(bytes("/js/application.js").empty());
  for (const char *path : {"/js/application.js", "//js/application.js", "///js/application.js"}) {
    const Answer a = curl(s.port(), path);
    EXPECT_EQ(a.header("Content-Type"), "text/javascript") << path;
    EXPECT_TRUE(a.body == bytes("/js/application.js")) << path << " answered " << a.body.size() << " other bytes";
  }
  if (builtin.contains("/plaid_link_window.html")) {
    EXPECT_EQ(curl(s.port(), "/plaid_link_window.html?oauth_state_id=x").body, bytes("/plaid_link_window.html"));
  }
  const Answer module = curl(s.port(), "/js/db.js");
  EXPECT_EQ(module.header("Content-Type"), "text/javascript");
  EXPECT_EQ(module.body, bytes("/js/db.js"));
  if (builtin.contains("/sqlite/sqlite3.wasm")) {
    EXPECT_EQ(curl(s.port(), "/sqlite/sqlite3.wasm").header("Content-Type"), "application/wasm");
  }
}

TEST(LocalServer, APathThatResolvesToNothingIsA404WithoutItsQueryInTheLog) {
  Logs logs;
  Running s(site_without_host_page());
  const Answer a = curl(s.port(), "/nothing/here?token=secret");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "Not found");
  EXPECT_EQ(a.header("Content-Type"), "text/plain");
  EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(logs.has("warning app_lib::local_server [local_server] 404: nothing/here")) << logs.all();
  EXPECT_EQ(logs.all().find("secret"), std::string::npos);
  EXPECT_EQ(curl(s.port(), "/js/db.js").status, 200);

  // A target that is not a path gets the same answer, from any catalogue.
  Running full(site());
  const Answer star = curl(full.port(), "/", "GET", "", {"--request-target", "*"});
  EXPECT_EQ(star.status, 404);
  EXPECT_EQ(star.body, "Not found");
  EXPECT_EQ(star.header("Content-Type"), "text/plain");
  EXPECT_TRUE(logs.has("warning app_lib::local_server [local_server] 404: *")) << logs.all();
}

TEST(LocalServer, APortAlreadyTakenEndsOnlyTheServerThreadWithAnErrorLine) {
  Logs logs;
  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(taken, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(taken, reinterpret_cast<sockaddr *>(&addr), &len);
  const std::uint16_t port = ntohs(addr.sin_port);

  auto done = std::async(std::launch::async, [port] { ls::serve_assets(site(), {port, 30}); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const std::string prefix = "error app_lib::local_server [local_server] failed to bind 127.0.0.1:" +
                             std::to_string(port) + ": ";
  const std::string all = logs.all();
  EXPECT_NE(all.find(prefix), std::string::npos) << all;
  EXPECT_NE(all.find("in use"), std::string::npos) << all;
  close(taken);
}

TEST(LocalServer, StalledAndVanishingClientsDoNotStopTheOthers) {
  Logs logs;
  Running s(site());
  // One client sends half a request and waits; another asks for a large file
  // and hangs up after the first bytes.
  const int stalled = connect_to(s.port());
  ASSERT_GE(stalled, 0);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(s.port()) + "\r\n";
  const std::string half = "GET /index.html HTTP/1.1\r\n" + host;
  ASSERT_GT(send(stalled, half.data(), half.size(), 0), 0);

  const int vanishing = connect_to(s.port());
  ASSERT_GE(vanishing, 0);
  const std::string ask = "GET /big.txt HTTP/1.1\r\n" + host + "\r\n";
  ASSERT_GT(send(vanishing, ask.data(), ask.size(), 0), 0);
  char buf[4096];
  ASSERT_GT(recv(vanishing, buf, sizeof buf, 0), 0);
  linger hard{1, 0};  // reset, not a polite close
  setsockopt(vanishing, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(vanishing);

  EXPECT_TRUE(logs.wait_for("warning app_lib::local_server [local_server] failed to respond to request: "
                            "the connection closed before the answer was written"))
      << logs.all();
  const Answer a = curl(s.port(), "/js/db.js");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "export {}");
  EXPECT_EQ(curl(s.port(), "/big.txt").body.size(), big_text().size());
  close(stalled);
}

// Sends the bytes on one connection and reads until the server closes it or
// falls silent; "<closed>" marks a close.
std::string exchange(std::uint16_t port, const std::string &bytes) {
  const int fd = connect_to(port);
  if (fd < 0) return "";
  send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[65536];
  for (pollfd p{fd, POLLIN, 0}; poll(&p, 1, 500) == 1;) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      out += "<closed>";
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return out;
}

// The loop over what the reader finds (tests/native/http_request_test.cpp):
// requests answered in turn on one connection, a HEAD without its body; a
// connection asked to close, or whose head cannot be read, ended after that
// one answer, a refusal saying why in the request's own version.
TEST(LocalServer, AnswersRequestsInTurnAndEndsTheConnectionWhereItMust) {
  Running s(site());
  const std::string port = std::to_string(s.port());
  const std::string h = " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n";
  const std::string db = "Content-Length: 9\r\n\r\nexport {}";
  struct Case {
    const char *what;
    std::string sent;
    std::vector<std::string> answers;  // each in order, as the start of its status line..body
    bool closed;
  };
  const Case cases[] = {
      {"pipelined, with a sized body and HEAD",
       "GET /js/db.js" + h + "\r\nPOST /js/db.js" + h + "Content-Length: 5\r\n\r\nabcdeHEAD /js/db.js" + h +
           "\r\nGET /js/db.js" + h + "\r\n",
       {db, db, "Content-Length: 9\r\n\r\nHTTP/1.1 200 OK", db}, false},
      {"chunked body, then the next request",
       "POST /js/db.js" + h + "Transfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n0\r\nT: 1\r\n\r\nGET /js/db.js" + h + "\r\n",
       {db, db}, false},
      {"HTTP/1.0 closes", "GET /js/db.js HTTP/1.0\r\n\r\n", {"Connection: close\r\n\r\nexport {}"}, true},
      {"asked to close", "GET /js/db.js" + h + "Connection: close\r\n\r\nGET /js/db.js" + h + "\r\n",
       {"Connection: close\r\n\r\nexport {}"}, true},
      {"no Host", "GET /js/db.js HTTP/1.1\r\n\r\n", {"HTTP/1.1 400 Bad Request\r\n"}, true},
      {"a head too large", "GET /x" + h + "X: " + std::string(70000, 'a') + "\r\n\r\n",
       {"HTTP/1.1 431 Request Header Fields Too Large\r\n"}, true},
      {"HTTP/1.9", "GET /js/db.js HTTP/1.9\r\nHost: 127.0.0.1:" + port + "\r\n\r\n",
       {"HTTP/1.1 505 HTTP Version Not Supported\r\n"}, true},
      {"a foreign name in HTTP/1.0", "GET /js/db.js HTTP/1.0\r\nHost: fern.example:" + port + "\r\n\r\n",
       {"HTTP/1.0 421 Misdirected Request\r\n"}, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = exchange(s.port(), c.sent);
    std::size_t at = 0;
    for (const std::string &a : c.answers) {
      const auto found = out.find(a, at);
      ASSERT_NE(found, std::string::npos) << "missing " << a << " in\n" << out;
      at = found + a.size();
    }
    EXPECT_EQ(out.find("HTTP/1.", at), std::string::npos) << "more answers than asked:\n" << out;
    EXPECT_EQ(out.ends_with("<closed>"), c.closed) << out;
    if (c.answers.front().starts_with("HTTP/")) {
      EXPECT_TRUE(out.starts_with(c.answers.front())) << out;
      EXPECT_NE(out.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << out;
    }
  }
  EXPECT_EQ(curl(s.port(), "/js/db.js", "GET", "", {"-H", "Host: fern.example:" + port}).status, 421);
}

TEST(LocalServer, AClientThatSendsNothingIsDroppedAfterTheTimeOut) {
  Running s(site(), {0, 1});
  const int idle = connect_to(s.port());
  ASSERT_GE(idle, 0);
  pollfd p{idle, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 15000), 1) << "the connection was never closed";
  char c;
  EXPECT_LE(recv(idle, &c, 1, 0), 0);
  close(idle);
}

// Header bytes that trickle in keep a connection only until the header deadline;
// the server answers others all the while.
TEST(LocalServer, HeadersThatTrickleAreCutOffAtTheDeadline) {
  Running s(site(), {0, 30, 2});
  std::vector<int> slow;
  for (int i = 0; i < 5; ++i) {
    const int fd = connect_to(s.port());
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  const std::string header = "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(200, 'a');
  const auto began = std::chrono::steady_clock::now();
  std::vector<bool> closed(slow.size(), false);
  int answered = 0;
  for (std::size_t at = 0; at < header.size() && std::chrono::steady_clock::now() - began < std::chrono::seconds(12); ++at) {
    for (std::size_t i = 0; i < slow.size(); ++i) {
      if (closed[i]) continue;
      pollfd p{slow[i], POLLIN, 0};
      char c;
      if (poll(&p, 1, 0) == 1 && recv(slow[i], &c, 1, MSG_DONTWAIT) <= 0) closed[i] = true;
      else send(slow[i], &header[at], 1, MSG_NOSIGNAL);
    }
    if (at % 10 == 0 && curl(s.port(), "/js/db.js").body == "export {}") ++answered;
    if (std::all_of(closed.begin(), closed.end(), [](bool b) { return b; })) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto took = std::chrono::steady_clock::now() - began;
  for (std::size_t i = 0; i < slow.size(); ++i) EXPECT_TRUE(closed[i]) << "connection " << i << " still open";
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_GT(answered, 0);
  for (int fd : slow) close(fd);
}

// Empty lines are bytes of the next request: they cannot hold a connection
// past the header deadline, on a fresh connection or after an answer.
TEST(LocalServer, EmptyLinesDoNotHoldAConnectionPastTheHeaderDeadline) {
  Running s(site(), {0, 30, 1});
  const std::string ask = "GET /js/db.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) + "\r\n\r\n";
  for (const bool answered_first : {false, true}) {
    SCOPED_TRACE(answered_first ? "after an answer" : "fresh");
    const int fd = connect_to(s.port());
    ASSERT_GE(fd, 0);
    if (answered_first) {
      ASSERT_EQ(send(fd, ask.data(), ask.size(), 0), static_cast<ssize_t>(ask.size()));
      std::string got;
      char buf[4096];
      while (got.find("export {}") == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1);
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<std::size_t>(n));
      }
    }
    // Far more often than the I/O time-out, for up to 20 header deadlines.
    bool closed = false;
    for (int i = 0; i < 200 && !closed; ++i) {
      if (send(fd, "\r\n", 2, MSG_NOSIGNAL) != 2) closed = true;
      pollfd p{fd, POLLIN, 0};
      char c;
      if (poll(&p, 1, 100) == 1 && recv(fd, &c, 1, 0) <= 0) closed = true;
    }
    EXPECT_TRUE(closed) << "the connection was still open";
    close(fd);
  }
}

namespace {

// Whether the peer has closed fd (EOF or reset), waiting up to the time given.
bool closed_within(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// Lowers the process's soft descriptor limit for a scope.
struct DescriptorLimit {
  rlimit before{};
  explicit DescriptorLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &before);
    rlimit lowered = before;
    lowered.rlim_cur = soft;
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &before); }
};

} // namespace

// Reads one answer on a kept-alive connection: its head, then the body its
// Content-Length gives (none for a HEAD); empty when it closes or falls silent.
std::string read_answer(int fd, bool head_only = false, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
  std::string got;
  char buf[16384];
  for (;;) {
    const auto end = got.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::smatch m;
      const std::string head = got.substr(0, end);
      std::size_t length = 0;
      if (std::regex_search(head, m, std::regex("\r\nContent-Length: ([0-9]+)"))) length = std::stoul(m[1]);
      if (head_only || got.size() >= end + 4 + length) return got;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(wait.count())) != 1) return "";
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    got.append(buf, static_cast<std::size_t>(n));
  }
}

std::string ask_on(int fd, const std::string &request, bool head_only = false) {
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return "";
  return read_answer(fd, head_only);
}

std::string get_request(std::uint16_t port, const std::string &target, const char *method = "GET") {
  return std::string(method) + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// A fresh connection's answer to GET target, as far as it came within the wait.
std::string fresh_get(std::uint16_t port, const std::string &target) {
  const int fd = connect_to(port);
  if (fd < 0) return "";
  const std::string out = ask_on(fd, get_request(port, target));
  close(fd);
  return out;
}

// At the cap a new connection takes the place of the one that has been quiet
// longest, rather than being turned away.
TEST(LocalServer, AtTheCapANewConnectionTakesThePlaceOfTheQuietestOne) {
  ls::Options o;
  o.port = 0;
  o.max_connections = 4;
  Running s(site(), o);
  const std::string ask = get_request(s.port(), "/js/db.js");
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(connect_to(s.port()));
    ASSERT_NE(ask_on(held.back(), ask).find("export {}"), std::string::npos);
  }
  // The first is busy again: the second is now the quietest.
  ASSERT_NE(ask_on(held[0], ask).find("export {}"), std::string::npos);
  EXPECT_NE(fresh_get(s.port(), "/js/db.js").find("export {}"), std::string::npos);
  EXPECT_TRUE(closed_within(held[1], std::chrono::seconds(10)));
  for (int i : {0, 2, 3}) {
    EXPECT_FALSE(closed_within(held[i], std::chrono::milliseconds(0))) << i;
    EXPECT_NE(ask_on(held[i], ask).find("export {}"), std::string::npos) << i;
  }
  for (int fd : held) close(fd);
}

// However a local process holds the server's connections, a new request is
// answered at once. The deadlines are far off here: the cap's rule alone must
// make room.
TEST(LocalServer, ConnectionsHeldAtTheCapDoNotShutOutANewRequest) {
  struct Way {
    const char *what;
    int count;
    bool keep_asking; // goes on with valid requests on every connection, as fast as answered
    std::function<bool(int fd, std::uint16_t port)> hold;
  };
  const std::string host = "Host: 127.0.0.1:";
  const Way ways[] = {
      {"answered HEADs, then idle", 140, false,
       [](int fd, std::uint16_t port) { return !ask_on(fd, get_request(port, "/robots.txt", "HEAD"), true).empty(); }},
      {"a large body, one byte of it", 140, false,
       [&](int fd, std::uint16_t port) {
         const std::string sent =
             "POST /js/db.js HTTP/1.1\r\n" + host + std::to_string(port) + "\r\nContent-Length: 1000000000\r\n\r\nx";
         return send(fd, sent.data(), sent.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(sent.size());
       }},
      {"half a head", 300, false,
       [&](int fd, std::uint16_t port) {
         const std::string sent = "GET /index.html HTTP/1.1\r\n" + host + std::to_string(port) + "\r\n";
         return send(fd, sent.data(), sent.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(sent.size());
       }},
      {"valid requests, fast, all the while", 128, true,
       [](int fd, std::uint16_t port) { return !ask_on(fd, get_request(port, "/js/db.js")).empty(); }},
  };
  for (const Way &way : ways) {
    SCOPED_TRACE(way.what);
    ls::Options o;
    o.port = 0;
    o.io_timeout_seconds = o.request_timeout_seconds = o.idle_timeout_seconds = o.connection_seconds = 600;
    o.max_requests = 0;
    Running s(site(), o);
    std::vector<int> held;
    for (int i = 0; i < way.count; ++i) {
      held.push_back(connect_to(s.port()));
      ASSERT_GE(held.back(), 0);
      ASSERT_TRUE(way.hold(held.back(), s.port())) << "connection " << i;
    }
    std::atomic<bool> done{false};
    std::atomic<int> asked{0};
    std::thread asker;
    if (way.keep_asking)
      asker = std::thread([&] {
        std::vector<bool> gone(held.size(), false);
        while (!done)
          for (std::size_t i = 0; i < held.size() && !done; ++i)
            if (!gone[i]) {
              gone[i] = ask_on(held[i], get_request(s.port(), "/js/db.js")).empty();
              if (!gone[i]) ++asked;
            }
      });
    // While the holder is at work, not before.
    while (way.keep_asking && asked < 256)
      std::this_thread::yield();
    const std::string out = fresh_get(s.port(), "/plaid_link_window.html");
    done = true;
    if (asker.joinable()) asker.join();
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n")) << out;
    EXPECT_TRUE(out.ends_with("\r\n\r\nlink page")) << out;
    for (int fd : held)
      close(fd);
  }
}

// Each way a client could keep a connection for as long as it likes ends by a
// deadline; the clients here keep at it well past each one.
TEST(LocalServer, DeadlinesEndEveryWayOfHoldingAConnection) {
  struct Case {
    const char *what;
    ls::Options options;
    // Acts on the connection once a round (every 100 ms); false once it found it closed.
    std::function<bool(int fd, std::uint16_t port, int round)> act;
  };
  auto options = [](unsigned request, unsigned idle, unsigned life, unsigned requests) {
    ls::Options o;
    o.port = 0;
    o.io_timeout_seconds = 600;
    o.request_timeout_seconds = request;
    o.idle_timeout_seconds = idle;
    o.connection_seconds = life;
    o.max_requests = requests;
    return o;
  };
  const Case cases[] = {
      {"a body that trickles", options(1, 600, 600, 0),
       [](int fd, std::uint16_t port, int round) {
         const std::string sent = round == 0 ? "POST /js/db.js HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                                   "\r\nContent-Length: 1000\r\n\r\n"
                                             : std::string("x");
         return send(fd, sent.data(), sent.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(sent.size()) &&
                !closed_within(fd, std::chrono::milliseconds(100));
       }},
      // Silent from the start: the idle deadline holds before the first request too.
      {"connected and sending nothing", options(600, 1, 600, 0),
       [](int fd, std::uint16_t, int) { return !closed_within(fd, std::chrono::milliseconds(100)); }},
      {"idle after an answer", options(600, 1, 600, 0),
       [](int fd, std::uint16_t port, int round) {
         if (round == 0) return !ask_on(fd, get_request(port, "/js/db.js")).empty();
         return !closed_within(fd, std::chrono::milliseconds(100));
       }},
      // However long the idle time-out, waiting ends with the connection's life.
      {"sending nothing past its life", options(600, 600, 2, 0),
       [](int fd, std::uint16_t, int) { return !closed_within(fd, std::chrono::milliseconds(100)); }},
      {"idle after an answer past its life", options(600, 600, 2, 0),
       [](int fd, std::uint16_t port, int round) {
         if (round == 0) {
           const std::string out = ask_on(fd, get_request(port, "/js/db.js"));
           // Asked within its life, the answer keeps it open: only the idle wait can end it.
           EXPECT_EQ(out.find("Connection: close"), std::string::npos) << out;
           return !out.empty();
         }
         return !closed_within(fd, std::chrono::milliseconds(100));
       }},
      {"answers that keep renewing it", options(600, 600, 2, 0),
       [](int fd, std::uint16_t port, int) {
         const std::string out = ask_on(fd, get_request(port, "/js/db.js", "HEAD"), true);
         if (out.find("Connection: close") != std::string::npos) return !closed_within(fd, std::chrono::seconds(10));
         // Paced by the server's own close: a renewal every 100 ms while it stays open.
         return !out.empty() && !closed_within(fd, std::chrono::milliseconds(100));
       }},
      {"request after request", options(600, 600, 600, 3),
       [](int fd, std::uint16_t port, int) {
         const std::string out = ask_on(fd, get_request(port, "/js/db.js"));
         if (out.find("Connection: close") != std::string::npos) return !closed_within(fd, std::chrono::seconds(10));
         return !out.empty();
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Running s(site(), c.options);
    const int fd = connect_to(s.port());
    ASSERT_GE(fd, 0);
    const auto began = std::chrono::steady_clock::now();
    int round = 0;
    while (c.act(fd, s.port(), round) && std::chrono::steady_clock::now() - began < std::chrono::seconds(20))
      ++round;
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20)) << "still open after " << round;
    EXPECT_TRUE(closed_within(fd, std::chrono::seconds(0)));
    if (std::string_view(c.what) == "request after request") {
      EXPECT_EQ(round, 2) << "answers before the last";
    }
    close(fd);
  }
}

// A client that reads its answer a little at a time keeps the answer moving,
// so the I/O time-out never ends it: the answer's own deadline must.
TEST(LocalServer, AnAnswerReadSlowlyIsCutOffAtItsDeadline) {
  Logs logs;
  ls::Options o;
  o.port = 0;
  o.io_timeout_seconds = o.idle_timeout_seconds = o.connection_seconds = 600;
  o.request_timeout_seconds = 1;
  Running s(site(), o);
  const int fd = connect_to(s.port());
  ASSERT_GE(fd, 0);
  const std::string ask = get_request(s.port(), "/big.txt");
  ASSERT_EQ(send(fd, ask.data(), ask.size(), 0), static_cast<ssize_t>(ask.size()));
  const std::string aborted = "warning app_lib::local_server [local_server] failed to respond to request: "
                              "the connection closed before the answer was written";
  bool cut = false;
  char buf[4096];
  // 200 rounds of 4 KiB, far short of the file and far past the deadline.
  for (int round = 0; round < 200 && !cut; ++round) {
    recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    cut = logs.wait_for(aborted, std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(cut) << logs.all();
  close(fd);
}

// Out of descriptors, accepting waits; it goes on when the header deadline drops
// the idle connections, and the server answers once descriptors are back.
TEST(LocalServer, AcceptingResumesAfterTheProcessRanOutOfDescriptors) {
  Running s(site(), {0, 30, 1});
  std::vector<int> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(s.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  {
    // Room for three accepted connections: the fourth meets EMFILE.
    int free_slots = 0, fd = 0;
    for (; free_slots < 3; ++fd)
      if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) ++free_slots;
    DescriptorLimit limit(static_cast<rlim_t>(fd));
    for (int c : clients) ASSERT_EQ(connect(c, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // Each wave of three is dropped at the deadline, which lets the next in.
    for (std::size_t i = 0; i < clients.size(); ++i)
      EXPECT_TRUE(closed_within(clients[i], std::chrono::seconds(20))) << "client " << i << " was never served";
  }
  for (int c : clients) close(c);
  const Answer a = curl(s.port(), "/js/db.js");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "export {}");
}

namespace {

// The session and link token of a hand-off answer, checked for their form.
std::pair<std::string, std::string> browser_link(const Answer &a) {
  std::smatch m;
  if (a.status != 200 || !std::regex_match(a.body, m, std::regex(R"re(\{"session":"([0-9a-f]{32})","token":"(.*)"\})re")))
    return {"<" + std::to_string(a.status) + " " + a.body + ">", ""};
  return {m[1], m[2]};
}

std::string outcome_body(const std::string &session, const std::string &rest = R"("type":"plaid-link-exit")") {
  return R"({"session":")" + session + R"(",)" + rest + "}";
}

} // namespace

// Codes, sessions and results are each good for their lifetime and no longer,
// by the codes' own clock.
TEST(LocalServer, EachHandOffValueIsRefusedOnceItsLifetimeHasPassed) {
  const auto t0 = std::chrono::steady_clock::now();
  std::atomic<std::chrono::steady_clock::duration> passed{};
  ls::set_hand_off_clock([&] { return t0 + passed.load(); });
  struct Restore {
    ~Restore() { ls::set_hand_off_clock(nullptr); }
  } restore;
  Running s(site());
  const std::string early = *ls::issue_hand_off_code({"link-1", "f1"}), late = *ls::issue_hand_off_code({"link-2", ""});
  passed = ls::HAND_OFF_CODE_LIFETIME - std::chrono::seconds(1);
  const auto [session, token] = browser_link(curl(s.port(), "/hand-off", "POST", early));
  EXPECT_EQ(token, "link-1");
  passed = ls::HAND_OFF_CODE_LIFETIME;
  const Answer a = curl(s.port(), "/hand-off", "POST", late);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, "Unknown or expired code");

  // The session outlives the code by far: the user is at the bank meanwhile.
  passed = ls::HAND_OFF_CODE_LIFETIME + ls::LINK_SESSION_LIFETIME - std::chrono::seconds(2);
  EXPECT_EQ(browser_link(curl(s.port(), "/hand-off/resume", "POST", session)).second, "link-1");
  const std::string kept = *ls::issue_hand_off_code({"link-3", "f3"});
  const std::string other = browser_link(curl(s.port(), "/hand-off", "POST", kept)).first;
  passed = passed.load() + std::chrono::seconds(2);
  EXPECT_EQ(curl(s.port(), "/hand-off/resume", "POST", session).body, "Unknown or expired session");
  EXPECT_EQ(curl(s.port(), "/hand-off/result", "POST", outcome_body(session)).body, "Unknown or expired session");

  const Answer back =
      curl(s.port(), "/hand-off/result", "POST", outcome_body(other, R"("type":"plaid-link-success","public_token":"p")"));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(back.body, m, std::regex(R"re(\{"flow":"f3","result":"([0-9a-f]{32})"\})re"))) << back.body;
  passed = passed.load() + ls::LINK_RESULT_LIFETIME;
  EXPECT_EQ(ls::take_link_result(m[1].str()), std::nullopt);
}

// The link token reaches the browser page once for a code the link window got;
// the page's session resumes it, and hands the bank's outcome back once, for
// the main window to take once.
TEST(LocalServer, AHandOffCodeOpensASessionThatHandsTheOutcomeBackOnce) {
  Logs logs;
  Running s(site());
  const std::string code = *ls::issue_hand_off_code({"link-dev-1\"x", "ab12"});
  EXPECT_TRUE(std::regex_match(code, std::regex("[0-9a-f]{32}")));
  const std::string other = *ls::issue_hand_off_code({"link-dev-2", ""});
  EXPECT_NE(code, other);

  const Answer wrong_method = curl(s.port(), "/hand-off?x=" + code);  // a GET is an ordinary path
  EXPECT_EQ(wrong_method.status, 200);
  EXPECT_EQ(wrong_method.body, kHost);

  const Answer first = curl(s.port(), "/hand-off", "POST", code);
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  EXPECT_EQ(first.header("Cache-Control"), "no-store");
  const auto [session, token] = browser_link(first);
  EXPECT_EQ(token, R"(link-dev-1\"x)");
  for (const std::string &again : {code, std::string("x"), code.substr(0, 31), std::string(2000, 'a'), session}) {
    const Answer a = curl(s.port(), "/hand-off", "POST", again);
    EXPECT_EQ(a.status, 403) << again;
    EXPECT_EQ(a.body, "Unknown or expired code");
  }
  // A session is no code, and a code no session.
  EXPECT_EQ(curl(s.port(), "/hand-off/resume", "POST", other).body, "Unknown or expired session");
  const Answer resumed = curl(s.port(), "/hand-off/resume", "POST", session);
  EXPECT_EQ(resumed.header("Cache-Control"), "no-store");
  EXPECT_EQ(browser_link(resumed), std::pair(session, std::string(R"(link-dev-1\"x)")));

  // Outcomes that are none leave the session as it was.
  for (const std::string &bad :
       {std::string("not json"), std::string(R"(["plaid-link-exit"])"), outcome_body(other),
        outcome_body(session, R"("type":"plaid-link-success")"), outcome_body(session, R"("type":"plaid-link-billing")"),
        outcome_body(session, R"("type":"plaid-link-success","public_token":7)"),
        std::string(R"({"type":"plaid-link-exit"})")}) {
    const Answer a = curl(s.port(), "/hand-off/result", "POST", bad);
    EXPECT_EQ(a.status, 403) << bad;
    EXPECT_EQ(a.body, "Unknown or expired session") << bad;
  }
  const Answer back = curl(
      s.port(), "/hand-off/result", "POST",
      outcome_body(session, R"("type":"plaid-link-success","public_token":"public-1","institution_name":"Banque Étoile")"));
  EXPECT_EQ(back.header("Cache-Control"), "no-store");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(back.body, m, std::regex(R"re(\{"flow":"ab12","result":"([0-9a-f]{32})"\})re"))) << back.body;
  const std::string result = m[1];
  // The session ends with its outcome.
  EXPECT_EQ(curl(s.port(), "/hand-off/resume", "POST", session).status, 403);
  EXPECT_EQ(curl(s.port(), "/hand-off/result", "POST", outcome_body(session)).status, 403);
  EXPECT_EQ(ls::take_link_result(session), std::nullopt);
  const auto outcome = ls::take_link_result(result);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->type, "plaid-link-success");
  EXPECT_EQ(outcome->public_token, "public-1");
  EXPECT_EQ(outcome->institution_name, "Banque Étoile");
  EXPECT_EQ(ls::take_link_result(result), std::nullopt);

  // An exit carries no result: the deep link holds the flow alone.
  const std::string exiting = browser_link(curl(s.port(), "/hand-off", "POST", other)).first;
  EXPECT_EQ(curl(s.port(), "/hand-off/result", "POST", outcome_body(exiting)).body, R"({"flow":""})");

  // Asked for at once over many connections, a code still answers only one.
  const std::string raced = *ls::issue_hand_off_code({"link-raced", ""});
  std::vector<std::future<Answer>> tries;
  for (int i = 0; i < 8; ++i)
    tries.push_back(std::async(std::launch::async, [&] { return curl(s.port(), "/hand-off", "POST", raced); }));
  int redeemed = 0;
  for (auto &t : tries) {
    const Answer a = t.get();
    redeemed += a.status == 200;
    EXPECT_TRUE(a.status == 200 || a.body == "Unknown or expired code") << a.status << a.body;
  }
  EXPECT_EQ(redeemed, 1);
  // Neither a redeemed nor a refused value is written to the log.
  for (const std::string &c : {code, other, raced, session, result}) EXPECT_EQ(logs.all().find(c), std::string::npos) << logs.all();

  // Only the newest few wait: a page that asks for code after code cannot pile them up.
  const std::string oldest = *ls::issue_hand_off_code({"l", ""});
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(ls::issue_hand_off_code({"l", ""}));
  EXPECT_EQ(ls::redeem_hand_off_code(oldest), std::nullopt);
}

namespace {

constexpr uid_t kNobody = 65534;

// Runs fn in a child process under uid (the caller's own when it is getuid()),
// and gives back what fn returned.
std::string in_child_as(uid_t uid, const std::function<std::string()> &fn) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return "<no pipe>";
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    if (uid != getuid() && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) _exit(2);
    const std::string out = fn();
    for (std::size_t at = 0; at < out.size();) {
      const ssize_t n = write(pipe_fds[1], out.data() + at, out.size() - at);
      if (n <= 0) _exit(3);
      at += static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  close(pipe_fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "<child failed>";
}

// A connection to 127.0.0.1 from an IPv6 socket, by the IPv4-mapped address.
int connect_mapped(std::uint16_t port) {
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  const int off = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port);
  inet_pton(AF_INET6, "::ffff:127.0.0.1", &addr.sin6_addr);
  if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// POSTs the body to a hand-off path on a connection of the given kind; the whole answer.
std::string post_over(bool mapped, std::uint16_t port, const std::string &path, const std::string &body) {
  const int fd = mapped ? connect_mapped(port) : connect_to(port);
  if (fd < 0) return "<no connection>";
  const std::string sent = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                           body;
  std::string out = ask_on(fd, sent);
  close(fd);
  return out;
}

} // namespace

// The codes stand on command lines, where every account can read them: only a
// connection of the app's own user redeems a code, resumes a session or hands
// an outcome back, over IPv4 or an IPv6 socket alike, and another user's try
// leaves each good.
TEST(LocalServer, EachHandOffStepIsAnsweredOnlyOverAConnectionOfTheAppsOwnUser) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Running s(site());
  for (const bool mapped : {false, true}) {
    SCOPED_TRACE(mapped ? "IPv6 socket, mapped address" : "IPv4");
    if (mapped) {
      const int probe = connect_mapped(s.port());
      if (probe < 0) GTEST_SKIP() << "no IPv6 sockets here";
      close(probe);
    }
    const std::string code = *ls::issue_hand_off_code({"link-own", "f0"});
    std::string session;
    const std::string exit_body = R"({"type":"plaid-link-exit","session":")";
    for (const std::string path : {"/hand-off", "/hand-off/resume", "/hand-off/result"}) {
      SCOPED_TRACE(path);
      const std::string body = path == "/hand-off" ? code : path == "/hand-off/resume" ? session : exit_body + session + "\"}";
      const std::string refused = in_child_as(kNobody, [&] { return post_over(mapped, s.port(), path, body); });
      EXPECT_TRUE(refused.starts_with("HTTP/1.1 403 Forbidden\r\n")) << refused;
      EXPECT_TRUE(refused.ends_with("\r\n\r\nNot a connection of this user")) << refused;
      EXPECT_EQ(refused.find("link-own"), std::string::npos) << refused;
      EXPECT_EQ(refused.find("f0"), std::string::npos) << refused;

      const std::string own = in_child_as(getuid(), [&] { return post_over(mapped, s.port(), path, body); });
      EXPECT_TRUE(own.starts_with("HTTP/1.1 200 OK\r\n")) << own;
      if (path == "/hand-off") {
        std::smatch m;
        ASSERT_TRUE(std::regex_search(own, m, std::regex(R"re("session":"([0-9a-f]{32})","token":"link-own")re"))) << own;
        session = m[1];
      } else if (path == "/hand-off/result") {
        EXPECT_TRUE(own.ends_with(R"({"flow":"f0"})")) << own;
      }
    }
    EXPECT_NE(post_over(mapped, s.port(), "/hand-off", code).find("Unknown or expired code"), std::string::npos);
  }
}

// The rest of the program holds every spare descriptor when a client connects;
// once they are free again the client is answered, though no connection of the
// server's own ever closed to wake it.
TEST(LocalServer, AcceptingResumesWhenTheRestOfTheProgramFreesItsDescriptors) {
  Logs logs;
  Running s(site());
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  std::vector<int> held;
  {
    int highest = 0;
    for (int fd = 0; fd < 4096; ++fd)
      if (fcntl(fd, F_GETFD) != -1) highest = fd;
    DescriptorLimit limit(static_cast<rlim_t>(highest + 32));
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
      held.push_back(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(s.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    const std::string ask = get_request(s.port(), "/js/db.js");
    ASSERT_EQ(send(client, ask.data(), ask.size(), 0), static_cast<ssize_t>(ask.size()));
    EXPECT_TRUE(logs.wait_for("warning app_lib::local_server [local_server] out of descriptors: new connections wait"))
        << logs.all();
    for (int fd : held)
      close(fd);
  }
  EXPECT_NE(read_answer(client, false, std::chrono::seconds(10)).find("export {}"), std::string::npos);
  close(client);
}

// The real program with its port taken by someone else still opens its window.
TEST(LocalServer, TheProgramRunsOnWhenItsPortIsTaken) {
  if (!fern_test::has_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  const int taken = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(ls::LOCAL_SERVER_PORT);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // When another program already holds it, that is the case under test as well.
  const bool ours = bind(taken, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && listen(taken, 4) == 0;

  fern_test::Sandbox sandbox;
  GSubprocess *p = sandbox.start();
  ASSERT_TRUE(p);
  const pid_t pid = fern_test::pid_of(p);
  // Windows of other tests share the display: count only this process's.
  const bool window = fern_test::eventually([&] { return fern_test::windows_of(pid) > 0; }, std::chrono::seconds(60));
  // The set-up hook has started the server thread by now; the window stays.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const bool running = fern_test::windows_of(pid) > 0;
  if (ours) close(taken);
  EXPECT_TRUE(window);
  EXPECT_TRUE(running);
}

} // namespace
