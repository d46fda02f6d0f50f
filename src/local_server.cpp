#include "src/local_server.h"

namespace app_lib::local_server {

void start(shell::App &) {}

} // namespace app_lib::local_server
