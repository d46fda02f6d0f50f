// The loopback asset server: the built-in files over plain HTTP on 127.0.0.1,
// for the bank link's return address in the user's browser.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shell/plugin.h"

namespace shell {
struct AppContext;
class Catalogue;
}

namespace app_lib::local_server {

inline constexpr std::uint16_t LOCAL_SERVER_PORT = 47629;

// The levelled log facade the server writes to. No sink is installed by the
// program, so nothing is printed; tests install one.
enum class Level { error, warning, info };
inline constexpr std::string_view LOG_TARGET = "app_lib::local_server";
using LogSink = std::function<void(Level level, std::string_view target, std::string_view message)>;
// Messages above max_level are neither formatted nor handed to the sink.
void set_log_sink(LogSink sink, Level max_level = Level::info);

struct Options {
  std::uint16_t port = LOCAL_SERVER_PORT;  // 0 picks a free port (tests)
  unsigned io_timeout_seconds = 30;        // a stalled client is dropped after this
  // A request, head and body, must be in within this from its first byte (from
  // the connection's start for its first request), however it trickles.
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

// Starts the server thread and returns at once. Ends the process with status
// 101 when the thread cannot be created.
void start(const shell::AppContext &context);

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

// The browser hand-off of a bank link carries nothing in its address that
// another account could use, as the address stands on the browser's command
// line: the link window swaps the link's values for a one-time code, and the
// page in the browser redeems the code here (POST of the code as the body).
// Only a connection of this user's own programs may redeem.
inline constexpr std::string_view HAND_OFF_PATH = "/hand-off";
inline constexpr std::chrono::seconds HAND_OFF_CODE_LIFETIME{120};

// What the page in the browser needs to go on with the link.
struct HandOff {
  std::string access_token; // the service sign-in; empty when signed out
  std::string link_token, proxy_base, flow;
};

// A fresh code for the values: 32 lower-case hex characters, good once, for
// HAND_OFF_CODE_LIFETIME. Only the newest few codes are kept.
std::string issue_hand_off_code(HandOff values);
// The values of a live code, which is then spent; nothing for any other text.
std::optional<HandOff> redeem_hand_off_code(std::string_view code);
// The answer to a redeemed code: {"access_token", "flow", "proxy_base", "token"}.
std::string hand_off_json(const HandOff &values);
// The clock the codes' lifetime is read from; nullptr restores the steady clock (tests).
using HandOffClock = std::function<std::chrono::steady_clock::time_point()>;
void set_hand_off_clock(HandOffClock clock);

// "plugin:local-server|hand_off_code" {linkToken, accessToken?, proxyBase?, flow?} → {code}.
class HandOffPlugin : public shell::Plugin {
public:
  std::string name() const override { return "local-server"; }
  std::vector<shell::Command> commands() override;
};

} // namespace app_lib::local_server
