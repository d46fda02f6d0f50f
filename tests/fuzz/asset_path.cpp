// Resolving a request path in the built-in catalogue, as the custom scheme and
// the loopback server do: any path answers a catalogue file or nothing.
#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "shell/assets.h"
#include "shell/catalogue.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const shell::Catalogue &catalogue = shell::Catalogue::builtin();
  const std::string path(reinterpret_cast<const char *>(data), size);
  const std::string decoded = shell::percent_decode(path);
  if (!g_utf8_validate_len(decoded.data(), decoded.size(), nullptr)) std::abort();
  if (const auto asset = shell::resolve_asset(catalogue, path)) {
    if (!catalogue.contains(asset->key) || asset->mime.empty()) std::abort();
  }
  // The type rule on bytes the client chose, as a path and as content.
  const shell::Bytes bytes(data, data + size);
  if (shell::mime_type(path, bytes).empty()) std::abort();
  return 0;
}
