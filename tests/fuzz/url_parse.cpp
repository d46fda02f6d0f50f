// The URL parser on any text: no crash, and what it writes reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const auto url = shell::url::parse(std::string_view(reinterpret_cast<const char *>(data), size));
  if (!url) return 0;
  const std::string href = url->href();
  const auto again = shell::url::parse(href);
  if (!again || again->href() != href) std::abort();
  return 0;
}
