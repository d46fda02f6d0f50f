// The loopback asset server: the built-in files over plain HTTP on 127.0.0.1,
// for the bank link's return address in the user's browser.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

#include "src/hand_off.h"
#include "src/server_log.h"

namespace shell {
struct AppContext;
class Catalogue;
}

namespace app_lib::local_server {

inline constexpr std::uint16_t LOCAL_SERVER_PORT = 47629;

struct Options {
  std::uint16_t port = LOCAL_SERVER_PORT;  // 0 picks a free port (tests)
  unsigned io_timeout_seconds = 30;        // a stalled client is dropped after this
  // A request, head and body, must be in within this from its first byte (from
  // the connection's start for its first request), however it trickles; its
  // answer must then be out within as long again, however slowly it is read.
  unsigned request_timeout_seconds = 10;
  std::size_t cache_bytes = 16u << 20;     // decompressed files kept for the next request
  // Connections held at once, so a burst of clients cannot take the descriptors
  // the rest of the program needs. One more takes the place of the connection
  // that has been quiet longest, so held connections cannot shut others out.
  std::size_t max_connections = 128;
  unsigned idle_timeout_seconds = 5; // a connection waiting for its next request is closed after this
  // One connection's whole life and its number of requests: past either its
  // answers say "Connection: close", so answers cannot renew it for ever.
  unsigned connection_seconds = 60;
  unsigned max_requests = 100;
};

// Binds the port and starts the server thread on it, returning at once; a
// port that cannot be bound is logged at error level and starts no thread.
// Ends the process with status 101 when the thread cannot be created.
void start(const shell::AppContext &context);

// Whether start() bound the port: the program's own listener is there.
bool holds_port();

// Stops the thread that start() began and waits for it, so nothing of the
// server runs while the process tears down its statics. Safe without start().
void stop();

// The server thread's body: listens, then answers until the process ends.
// Returns only when it cannot listen (logged at error level).
void serve_assets(const shell::Catalogue &catalogue, const Options &options = {});

// The same server in pieces, so tests can stop it.
class Server {
public:
  Server(const shell::Catalogue &catalogue, Options options = {});
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  bool listen();                // false, logged, when the address cannot be bound
  void run();                   // answers requests on the calling thread until stop()
  void stop();                  // from any thread
  std::uint16_t port() const;   // the bound port, once listening

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

} // namespace app_lib::local_server
