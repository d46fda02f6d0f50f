// The loopback asset server alone, on the built-in files and a free port, for
// the load benchmark: prints the port, then serves until killed.
#include <csignal>
#include <cstdio>

#include "shell/catalogue.h"
#include "src/local_server.h"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  app_lib::local_server::Server server(shell::Catalogue::builtin(), {0, 30});
  if (!server.listen()) return 1;
  std::printf("%u\n", server.port());
  std::fflush(stdout);
  server.run();
  return 0;
}
