// Page serving rules shared by the custom scheme and the loopback server:
// request path → catalogue entry, and the media type of the answer.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/catalogue.h"

namespace shell {

struct Asset {
  Bytes bytes;
  std::string mime;
  std::string key;  // the catalogue key that answered (a fallback may have hit)
};

// Resolves a request path (no query or fragment) in the catalogue: one trailing "/"
// dropped, percent-decoded, then the ".html", "/index.html" and "index.html" fallbacks.
std::optional<Asset> resolve_asset(const Catalogue &catalogue, std::string_view path);

// The same rules without decompressing: the catalogue keys to try in order, and
// the decoded path the media type is taken from.
struct AssetCandidates {
  std::string path;
  std::vector<std::string> keys;
};
AssetCandidates asset_candidates(std::string_view path);

// Percent-decoding; bytes that do not form valid UTF-8 become U+FFFD.
std::string percent_decode(std::string_view in);

// The media type of a file from its leading bytes and the request path.
std::string mime_type(std::string_view path, const Bytes &bytes);

// The media type of the answer to a path, once `key` (one of c.keys) has
// answered: a fallback answers another file than the path names (the host page
// for an app route, say), so its type is that file's, never the asked extension's.
std::string answer_type(const AssetCandidates &c, std::string_view key, const Bytes &bytes);

} // namespace shell
