// The program argument and the automation switch of this process's launch.
#include "shell/launch.h"

#include <cstdlib>
#include <fstream>

namespace shell {

std::string program_argument() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string first;
  if (in) std::getline(in, first, '\0');
  return first;
}

bool automation_requested(const std::vector<std::string> &args) {
  const char *env = std::getenv("FERN_PATH_AUTOMATION");
  if (!env || std::string_view(env) != "1") return false;
  for (const auto &a : args)
    if (a == kAutomationFlag) return true;
  return false;
}

} // namespace shell
