#include "shell/result.h"

#include <glib.h>

#include <cstring>

namespace shell {

std::string system_message(int err) {
  char buf[256];
  // GNU strerror_r answers a pointer that may or may not be buf.
  const char *text = strerror_r(err, buf, sizeof buf);
  return text ? text : "unknown error";
}

Error gerror_error(std::string what, const GError *error) {
  return {std::move(what) + (error && error->message ? error->message : "unknown error"), error ? error->code : 0};
}

} // namespace shell
