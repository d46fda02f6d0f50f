// How the request fuzz targets read their input: the first byte chooses the
// pieces (its low two bits give how many, one to four; the rest move the
// cuts), the remaining bytes are the request bytes, each "@host@" in them
// replaced by the server's own host and port.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fern_fuzz {

struct RequestPieces {
  std::string bytes;
  std::vector<std::string_view> pieces; // into bytes

  // size must be at least 1.
  RequestPieces(const std::uint8_t *data, std::size_t size, const std::string &host)
      : bytes(reinterpret_cast<const char *>(data + 1), size - 1) {
    for (auto at = bytes.find("@host@"); at != std::string::npos; at = bytes.find("@host@", at + host.size()))
      bytes.replace(at, 6, host);
    const std::string_view all(bytes);
    const unsigned count = (data[0] & 3u) + 1, shift = data[0] >> 2;
    std::size_t from = 0;
    for (unsigned i = 1; i <= count; ++i) {
      const std::size_t to = i == count ? all.size() : std::min(all.size(), all.size() * i / count + shift);
      if (to > from) pieces.push_back(all.substr(from, to - from));
      from = std::max(from, to);
    }
  }
  RequestPieces(const RequestPieces &) = delete;
  RequestPieces &operator=(const RequestPieces &) = delete;
};

} // namespace fern_fuzz
