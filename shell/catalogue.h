// The built-in front-end files: an exact-match table of Brotli blocks.
// Read-only and lock-free; every lookup decompresses anew into a fresh buffer.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/catalogue_data.h"

namespace shell {

using Bytes = std::vector<std::uint8_t>;

class Catalogue {
public:
  struct Entry {
    std::string_view key;
    std::span<const std::uint8_t> block;
  };

  // Entries must be sorted by key in byte order.
  Catalogue(std::vector<Entry> entries, std::vector<std::string> digests);

  // The catalogue compiled into this program.
  static const Catalogue &builtin();

  // Exact key ("/index.html"); nothing for a missing key or a block that fails to decompress.
  std::optional<Bytes> get(std::string_view key) const;
  bool contains(std::string_view key) const;
  // The stored Brotli stream of a key, as it is (for an answer sent compressed).
  std::optional<std::span<const std::uint8_t>> block(std::string_view key) const;

  std::vector<std::string_view> keys() const;
  // 'sha256-…' source expressions of the script files, in walk order.
  const std::vector<std::string> &script_digests() const { return digests_; }

private:
  const Entry *find(std::string_view key) const;

  std::vector<Entry> entries_;
  std::vector<std::string> digests_;
};

// Brotli stream → bytes; nothing when the stream is corrupt or truncated.
std::optional<Bytes> brotli_decompress(std::span<const std::uint8_t> block);

} // namespace shell
