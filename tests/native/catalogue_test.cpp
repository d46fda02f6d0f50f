/*
 * Checks the built-in catalogue against the public client tree on disk: the same sorted keys, each
 * key's exact bytes, and script digests equal to SHA-256 source expressions of every .js and .mjs
 * file. Small hand-built catalogues then show that lookups match keys exactly, that damaged blocks
 * read as absent, and that each lookup returns a separate copy.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/catalogue.h"
#include "tests/native/support/test_catalogue.h"

namespace fs = std::filesystem;
using shell::Bytes;
using shell::Catalogue;
using fern_test::compress;

namespace {

const fs::path kRoot = fs::path(FERN_SOURCE_DIR) / "client" / "public";

Bytes read_bytes(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  // The empty braced iterator marks end of stream, so this reads the whole file; a file that
  // cannot be opened gives empty bytes.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> walk_keys() {
  std::vector<std::string> keys;
  // Each regular file becomes its root-relative path with "/" separators and a leading "/", e.g.
  // kRoot/a/b.js gives "/a/b.js"; directories never become keys.
  for (const auto &e : fs::recursive_directory_iterator(kRoot))
    if (e.is_regular_file()) keys.push_back("/" + fs::relative(e.path(), kRoot).generic_string());
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Gives "'sha256-" plus the base64 digest and a closing quote: 32 digest bytes encode to 44
// characters, so 8 + 44 + 1 = 53, the length checked below.
std::string source_expression(const Bytes &data) {
  guint8 digest[32];
  gsize len = sizeof digest;
  GChecksum *sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, data.data(), static_cast<gssize>(data.size()));
  g_checksum_get_digest(sum, digest, &len);
  g_checksum_free(sum);
  g_autofree gchar *b64 = g_base64_encode(digest, len);
  return std::string("'sha256-") + b64 + "'";
}

} // namespace

TEST(Catalogue, KeysAreExactlyTheFrontEndTree) {
  const auto keys = Catalogue::builtin().keys();
  const auto walked = walk_keys();
  // Two empty lists would compare equal, so a wrong root must fail here instead.
  ASSERT_FALSE(walked.empty());
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.end()), walked);
}

TEST(Catalogue, EveryKeyAnswersItsFilesExactBytes) {
  for (const auto &key : walk_keys()) {
    auto bytes = Catalogue::builtin().get(key);
    ASSERT_TRUE(bytes) << key;
    // substr(1) drops the leading "/", because joining an absolute path would discard kRoot.
    EXPECT_TRUE(*bytes == read_bytes(kRoot / key.substr(1))) << key;
  }
}

TEST(Catalogue, DigestsCoverExactlyTheScripts) {
  std::vector<std::string> expected;
  for (const auto &key : walk_keys())
    if (key.ends_with(".js") || key.ends_with(".mjs")) expected.push_back(source_expression(read_bytes(kRoot / key.substr(1))));
  auto actual = Catalogue::builtin().script_digests();
  for (const auto &d : actual) EXPECT_EQ(d.size(), 53u) << d;
  // Both sides are sorted because only which digests exist matters, not their order.
  std::sort(expected.begin(), expected.end());
  std::sort(actual.begin(), actual.end());
  EXPECT_EQ(actual, expected);
}

TEST(Catalogue, NearMissKeysAreNotFound) {
  const Bytes block = compress("<html></html>");
  const Catalogue catalogue({{"/index.html", block}}, {});
  ASSERT_TRUE(catalogue.get("/index.html"));
  for (const char *key : {"/INDEX.HTML", "index.html", "/index.html/", "/index.htm", "", "/"})
    EXPECT_FALSE(catalogue.get(key)) << key;
}

TEST(Catalogue, CorruptOrTruncatedBlocksAreNotFound) {
  const Bytes good = compress(std::string(10000, 'x') + "tail");
  const Bytes truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
  const Bytes garbage{0xde, 0xad, 0xbe, 0xef, 0x00, 0x11};
  Bytes trailing = good;
  // One extra byte after a complete stream must also read as not found.
  trailing.push_back(0x42);
  const Catalogue catalogue({{"/garbage", garbage}, {"/good", good}, {"/trailing", trailing}, {"/truncated", truncated}}, {});
  EXPECT_TRUE(catalogue.get("/good"));
  EXPECT_FALSE(catalogue.get("/garbage"));
  EXPECT_FALSE(catalogue.get("/truncated"));
  EXPECT_FALSE(catalogue.get("/trailing"));
}

TEST(Catalogue, EachLookupReturnsAFreshCopy) {
  const Bytes block = compress("abc");
  const Catalogue catalogue({{"/a", block}}, {});
  auto first = catalogue.get("/a");
  (*first)[0] = 'z';
  const auto second = catalogue.get("/a");
  EXPECT_EQ(std::string(second->begin(), second->end()), "abc");
}
