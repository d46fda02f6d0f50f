/*
 * Checks how shell::resolve_asset maps a request path onto a catalogue of compressed files: which
 * key answers, what media type it carries and which bytes come back. The shared path table is run
 * against the built-in catalogue. A small fixture catalogue covers the empty path, undecodable and
 * missing names, and the fallback to the host page. percent_decode is checked on its own at the
 * end.
 */
#include <gtest/gtest.h>

#include "shell/assets.h"
#include "tests/native/support/asset_paths.h"
#include "tests/native/support/test_catalogue.h"

using shell::Bytes;
using shell::Catalogue;

namespace {

const std::string kHost = "<!doctype html><title>host</title>";
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
const std::string kWasm = std::string("\0asm\1\0\0\0", 8);

using Fixture = fern_test::TestCatalogue;
using fern_test::compress;

// Built once, on first use, and shared by every test here; each entry goes through compress first,
// so a resolved asset's bytes can only match the plain text if resolution decompresses them.
const Fixture &fixture() {
  static const Fixture f({
      {"/a b.js", compress("spaced")},
      {"/docs/index.html", compress("docs")},
      {"/icon.png", compress(kPng)},
      {"/icon.svg", compress("<svg xmlns='http://www.w3.org/2000/svg'/>")},
      {"/index.html", compress(kHost)},
      {"/js/db.js", compress("export {}")},
      {"/plaid_link_window.html", compress("link")},
      {"/sqlite/sqlite3.wasm", compress(kWasm)},
      {"/svg-with-png-bytes.svg", compress(kPng)},
  });
  return f;
}

} // namespace

// The table every server of the built-in files shares; this is the window's scheme.
TEST(Assets, ResolvesTheSharedPathTableAsEveryServerDoes) {
  const auto &paths = fern_test::asset_paths();
  for (const auto &c : paths.cases) {
    auto asset = shell::resolve_asset(paths.files->catalogue, c.path);
    ASSERT_TRUE(asset) << c.path;
    EXPECT_EQ(asset->key, c.key) << c.path;
    EXPECT_EQ(asset->mime, c.type) << c.path;
    // The decompressed bytes must equal the table's own text for the key the path resolved to, not
    // just for the path that was asked.
    EXPECT_EQ(std::string(asset->bytes.begin(), asset->bytes.end()), paths.text(c.key)) << c.path;
  }
}

// What only a path given directly (not over HTTP) or binary bytes can show.
TEST(Assets, ResolutionAndMediaTypes) {
  struct Case {
    const char *path, *key, *mime;
  };
  const Case cases[] = {
      {"", "/index.html", "text/html"},
      {"/sqlite/sqlite3.wasm", "/sqlite/sqlite3.wasm", "application/wasm"},
      {"/icon.png", "/icon.png", "image/png"},
      {"/svg-with-png-bytes.svg", "/svg-with-png-bytes.svg", "image/svg+xml"},
      {"/%FF%FE", "/index.html", "text/html"},
      // The host page in place of a file is typed as the host page, even where
      // the asked name's extension would sniff or type otherwise.
      {"/missing.png", "/index.html", "text/html"},
      {"/favicon.ico", "/index.html", "text/html"},
  };
  for (const Case &c : cases) {
    auto asset = shell::resolve_asset(fixture().catalogue, c.path);
    ASSERT_TRUE(asset) << c.path;
    EXPECT_EQ(asset->key, c.key) << c.path;
    EXPECT_EQ(asset->mime, c.mime) << c.path;
  }
}

TEST(Assets, FallbackAnswersTheHostPageBytes) {
  // A path that names no file answers with the host page's own bytes, not an empty body.
  auto asset = shell::resolve_asset(fixture().catalogue, "/budgets/2026-12");
  ASSERT_TRUE(asset);
  EXPECT_EQ(std::string(asset->bytes.begin(), asset->bytes.end()), kHost);
}

TEST(Assets, NothingFoundWithoutAHostPage) {
  const Bytes block = compress("x");
  // This catalogue has no /index.html, so a miss has nothing to fall back on and yields an empty
  // result, while an exact name still resolves.
  const Catalogue catalogue({{"/only.js", block}}, {});
  EXPECT_FALSE(shell::resolve_asset(catalogue, "/missing"));
  EXPECT_TRUE(shell::resolve_asset(catalogue, "/only.js"));
}

TEST(Assets, PercentDecoding) {
  EXPECT_EQ(shell::percent_decode("a%20b%2Fc"), "a b/c");
  // A trailing or short escape and non-hex digits pass through unchanged; %C3%A9 stays two bytes
  // because together they form valid UTF-8, while a lone %FF does not and is replaced.
  EXPECT_EQ(shell::percent_decode("100%"), "100%");
  EXPECT_EQ(shell::percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(shell::percent_decode("%C3%A9"), "\xC3\xA9");
  EXPECT_EQ(shell::percent_decode("%FF"), "\xEF\xBF\xBD");  // U+FFFD
}
