// The loopback asset server: the built-in files over plain HTTP on 127.0.0.1,
// for the bank link's return address in the user's browser.
#pragma once
#include <cstdint>

namespace shell {
class App;
}

namespace app_lib::local_server {

inline constexpr std::uint16_t LOCAL_SERVER_PORT = 47629;

// Starts the server thread and returns at once.
void start(shell::App &app);

} // namespace app_lib::local_server
