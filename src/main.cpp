#include <csignal>

#include "src/app.h"

int main(int argc, char **argv) {
  // A write to a closed socket must fail with an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  return app_lib::run(argc, argv);
}
