#include "shell/assets.h"

#include <array>
#include <cstring>

#include <glib.h>

#include "shell/url.h"

namespace shell {

namespace {

bool starts_with_bytes(const Bytes &b, std::initializer_list<int> magic, std::size_t at = 0) {
  if (b.size() < at + magic.size()) return false;
  std::size_t i = at;
  for (int m : magic) {
    if (m >= 0 && b[i] != static_cast<std::uint8_t>(m)) return false;
    ++i;
  }
  return true;
}

// Formats with a fixed leading signature. Text formats are left to the extension.
std::optional<std::string> sniff(const Bytes &b) {
  struct Signature {
    std::initializer_list<int> magic;
    std::size_t offset;
    const char *mime;
  };
  static const std::array<Signature, 14> table{{
      {{0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a}, 0, "image/png"},
      {{0x00, 'a', 's', 'm'}, 0, "application/wasm"},
      {{0xff, 0xd8, 0xff}, 0, "image/jpeg"},
      {{'G', 'I', 'F', '8'}, 0, "image/gif"},
      {{'R', 'I', 'F', 'F', -1, -1, -1, -1, 'W', 'E', 'B', 'P'}, 0, "image/webp"},
      {{0x00, 0x00, 0x01, 0x00}, 0, "image/vnd.microsoft.icon"},
      {{'i', 'c', 'n', 's'}, 0, "image/icns"},
      {{'%', 'P', 'D', 'F', '-'}, 0, "application/pdf"},
      {{'P', 'K', 0x03, 0x04}, 0, "application/zip"},
      {{0x1f, 0x8b}, 0, "application/gzip"},
      {{'w', 'O', 'F', 'F'}, 0, "font/woff"},
      {{'w', 'O', 'F', '2'}, 0, "font/woff2"},
      {{'f', 't', 'y', 'p'}, 4, "video/mp4"},
      {{'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', 0}, 0, "application/vnd.sqlite3"},
  }};
  for (const Signature &s : table)
    if (starts_with_bytes(b, s.magic, s.offset)) return std::string(s.mime);
  return std::nullopt;
}

std::string by_extension(std::string_view path) {
  const auto dot = path.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? path : path.substr(dot + 1);
  static const std::array<std::pair<std::string_view, std::string_view>, 16> table{{
      {"bin", "application/octet-stream"}, {"css", "text/css"}, {"less", "text/css"},
      {"sass", "text/css"}, {"styl", "text/css"}, {"csv", "text/csv"}, {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"}, {"js", "text/javascript"}, {"mjs", "text/javascript"},
      {"json", "application/json"}, {"jsonld", "application/ld+json"}, {"mp4", "video/mp4"},
      {"rtf", "application/rtf"}, {"svg", "image/svg+xml"}, {"txt", "text/plain"},
  }};
  for (const auto &[e, mime] : table)
    if (e == ext) return std::string(mime);
  return "text/html";
}

} // namespace

std::string percent_decode(std::string_view in) {
  const std::string raw = url::percent_decode(in);
  g_autofree gchar *valid = g_utf8_make_valid(raw.data(), static_cast<gssize>(raw.size()));
  return valid;
}

std::string mime_type(std::string_view path, const Bytes &bytes) {
  if (!path.ends_with(".svg"))
    if (auto sniffed = sniff(bytes)) return *sniffed;
  return by_extension(path);
}

std::string answer_type(const AssetCandidates &c, std::string_view key, const Bytes &bytes) {
  const bool fallback = c.keys.empty() || key != c.keys.front();
  return mime_type(fallback ? key : std::string_view(c.path), bytes);
}

AssetCandidates asset_candidates(std::string_view request_path) {
  std::string_view p = request_path;
  if (p.ends_with('/')) p.remove_suffix(1);
  std::string path = percent_decode(p);
  if (path.empty()) path = "index.html";
  else if (path.front() == '/') path.erase(0, 1);
  std::vector<std::string> keys = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  return {std::move(path), std::move(keys)};
}

std::optional<Asset> resolve_asset(const Catalogue &catalogue, std::string_view request_path) {
  const AssetCandidates c = asset_candidates(request_path);
  for (const std::string &key : c.keys) {
    if (auto bytes = catalogue.get(key)) {
      std::string mime = answer_type(c, key, *bytes);
      return Asset{std::move(*bytes), std::move(mime), key};
    }
  }
  return std::nullopt;
}

} // namespace shell
