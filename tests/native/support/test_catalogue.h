// A catalogue made in a test from a few texts, each compressed as the build
// compresses the front end's files.
#pragma once
#include <brotli/encode.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/catalogue.h"

namespace fern_test {

inline shell::Bytes compress(std::string_view text, int quality = 5) {
  shell::Bytes out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const std::uint8_t *>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

// Keys must come sorted in byte order, as the catalogue asks.
struct TestCatalogue {
  std::vector<std::pair<std::string, shell::Bytes>> blocks;
  shell::Catalogue catalogue;

  explicit TestCatalogue(std::vector<std::pair<std::string, shell::Bytes>> b)
      : blocks(std::move(b)), catalogue(entries(blocks), {}) {}

private:
  static std::vector<shell::Catalogue::Entry> entries(const std::vector<std::pair<std::string, shell::Bytes>> &blocks) {
    std::vector<shell::Catalogue::Entry> out;
    for (const auto &[k, b] : blocks) out.push_back({k, b});
    return out;
  }
};

} // namespace fern_test
