#include "shell/catalogue.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace shell {

Catalogue::Catalogue(std::vector<Entry> entries, std::vector<std::string> digests)
    : entries_(std::move(entries)), digests_(std::move(digests)) {}

const Catalogue &Catalogue::builtin() {
  static const Catalogue instance = [] {
    std::vector<Entry> entries;
    entries.reserve(generated::catalogue_row_count);
    for (std::size_t i = 0; i < generated::catalogue_row_count; ++i) {
      const CatalogueRow &row = generated::catalogue_rows[i];
      entries.push_back({row.key, {generated::catalogue_blob + row.offset, row.size}});
    }
    std::vector<std::string> digests;
    for (const char *const *d = generated::catalogue_digests; *d; ++d) digests.emplace_back(*d);
    return Catalogue(std::move(entries), std::move(digests));
  }();
  return instance;
}

const Catalogue::Entry *Catalogue::find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const Entry &e, std::string_view k) { return e.key < k; });
  return it != entries_.end() && it->key == key ? &*it : nullptr;
}

bool Catalogue::contains(std::string_view key) const { return find(key) != nullptr; }

std::optional<std::span<const std::uint8_t>> Catalogue::block(std::string_view key) const {
  const Entry *entry = find(key);
  if (!entry) return std::nullopt;
  return entry->block;
}

std::optional<Bytes> Catalogue::get(std::string_view key) const {
  const Entry *entry = find(key);
  if (!entry) return std::nullopt;
  return brotli_decompress(entry->block);
}

std::vector<std::string_view> Catalogue::keys() const {
  std::vector<std::string_view> out;
  out.reserve(entries_.size());
  for (const Entry &e : entries_) out.push_back(e.key);
  return out;
}

std::optional<Bytes> brotli_decompress(std::span<const std::uint8_t> block) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;

  Bytes out;
  out.reserve(block.size());
  std::uint8_t buffer[4096];
  size_t avail_in = block.size();
  const std::uint8_t *next_in = block.data();
  for (;;) {
    size_t avail_out = sizeof buffer;
    std::uint8_t *next_out = buffer;
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.insert(out.end(), buffer, next_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return avail_in == 0 ? std::optional<Bytes>(std::move(out)) : std::nullopt;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // error, or input ended before the stream did
  }
}

} // namespace shell
