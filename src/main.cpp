#include <sys/resource.h>

#include <csignal>

#include "src/app.h"

namespace {

// A desktop session starts programs with a soft limit of 1,024 descriptors,
// well below the hard one. The web engine, the database pools, the files and
// the loopback server's clients all draw on it, so take what is allowed.
// Nothing in the process waits with select(), which high descriptors would break.
void raise_descriptor_limit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
}

} // namespace

int main(int argc, char **argv) {
  // A write to a closed socket must fail with an error, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  raise_descriptor_limit();
  return app_lib::run(argc, argv);
}
