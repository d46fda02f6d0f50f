// The loopback asset server: the built-in files over plain HTTP on 127.0.0.1,
// for the bank link's return address in the user's browser.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace shell {
class App;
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
};

// Starts the server thread and returns at once. Ends the process with status
// 101 when the thread cannot be created.
void start(shell::App &app);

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
