// A configured page's address under the app's origin.
#include "shell/origin.h"

namespace shell {

std::string page_url(const std::string &page) {
  std::string base = std::string(kOrigin) + "/";
  if (page == "index.html") return base;
  return base + (page.starts_with('/') ? page.substr(1) : page);
}

} // namespace shell
