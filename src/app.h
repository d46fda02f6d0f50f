// The Fern Path program: assembles the shell from its plugins and runs it.
#pragma once
#include <string>
#include <vector>

namespace shell {
class App;
struct AppContext;
class Catalogue;
}

namespace app_lib {

// Builds the context, the shell and its plugins, and runs the loop. Returns the exit status.
int run(int argc, char **argv);

// Builds the application context on a thread with an 8 MiB stack, waiting for it.
// Ends the process with status 101 when the thread cannot start or the build fails.
shell::AppContext build_context_on_thread(const shell::Catalogue &catalogue);

} // namespace app_lib
