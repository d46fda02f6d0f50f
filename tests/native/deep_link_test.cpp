// Which launch arguments are deep links, and how their URLs read afterwards.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/plugins/deep_link.h"
#include "shell/url.h"

using shell::DeepLinkPlugin;

namespace {

// Gives the serialised href of a parsed URL, or nullopt when parsing fails, so every case compares
// a single optional.
std::optional<std::string> href(const std::string &input) {
  auto u = shell::url::parse(input);
  if (!u) return std::nullopt;
  return u->href();
}

// The only scheme these argument cases accept.
const std::vector<std::string> kSchemes{"fernpath"};

} // namespace

TEST(UrlParse, FernpathUrlsReadAsABrowserWritesThem) {
  struct Case {
    const char *input;
    std::optional<std::string> expected;
  };
  // Each input pairs with the href it must serialise to, or nullopt where parsing must fail.
  const Case cases[] = {
      // host form, path form, three-slash form
      {"fernpath://plaid-link-exit?flow=x", "fernpath://plaid-link-exit?flow=x"},
      {"fernpath://plaid-link-success?data=eyJ9&flow=0af3", "fernpath://plaid-link-success?data=eyJ9&flow=0af3"},
      {"fernpath:plaid-link-exit?flow=x", "fernpath:plaid-link-exit?flow=x"},
      {"fernpath:/plaid-link-exit", "fernpath:/plaid-link-exit"},
      {"fernpath:///plaid-link-exit?flow=x", "fernpath:///plaid-link-exit?flow=x"},
      {"fernpath://", "fernpath://"},
      {"fernpath:", "fernpath:"},
      // the scheme is lower-cased; a non-special host keeps its case
      {"FernPath://Plaid-Link-Exit?Flow=X", "fernpath://Plaid-Link-Exit?Flow=X"},
      // outer spaces and controls go, inner tabs and line breaks vanish
      {" \t\x01 fernpath://plaid-link-exit?flow=x \n\x1f", "fernpath://plaid-link-exit?flow=x"},
      {"fern\tpath://plaid-\nlink-exit?fl\row=x", "fernpath://plaid-link-exit?flow=x"},
      // query and fragment encoding of a non-special URL: "'" stays, space, quote, "<" and non-ASCII do not
      {"fernpath://plaid-link-exit?flow=a b&n=\xC3\xA9'\"<>",
       "fernpath://plaid-link-exit?flow=a%20b&n=%C3%A9'%22%3C%3E"},
      {"fernpath://x?q=#frag ment`", "fernpath://x?q=#frag%20ment%60"},
      {"fernpath://x?a=%zz&b=%41", "fernpath://x?a=%zz&b=%41"},
      {"fernpath://x?\xFF", "fernpath://x?%EF%BF%BD"},
      // path encoding and dot segments
      {"fernpath://x/a b/^{}/\xE2\x82\xAC", "fernpath://x/a%20b/%5E%7B%7D/%E2%82%AC"},
      {"fernpath://x/a/./b/../c", "fernpath://x/a/c"},
      {"fernpath://x/a/%2E%2e/c", "fernpath://x/c"},
      {"fernpath:/.//p", "fernpath:/.//p"},
      {"fernpath:a b ?q", "fernpath:a b%20?q"},
      {"fernpath:\x7f\xC3\xA9", "fernpath:%7F%C3%A9"},
      // authority
      {"fernpath://u:p@x:8080/p", "fernpath://u:p@x:8080/p"},
      {"fernpath://x:0080", "fernpath://x:80"},
      {"fernpath://[0:0::1]/", "fernpath://[::1]/"},
      {"fernpath://x\\y", std::nullopt},
      {"fernpath://x/a\\b", "fernpath://x/a\\b"},
      {"fernpath://%41/", "fernpath://%41/"},
      // not URLs, or not absolute ones
      {"plaid-link-exit?flow=x", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"://plaid-link-exit", std::nullopt},
      {"1fernpath://x", std::nullopt},
      {"fernpath", std::nullopt},
      {"fernpath://a b/", std::nullopt},
      {"fernpath://x:99999/", std::nullopt},
      {"fernpath://x:8a/", std::nullopt},
      {"fernpath://user@", std::nullopt},
      {"fernpath://[::1/", std::nullopt},
      {"fernpath://a^b", std::nullopt},
      // special schemes parse by their own rules
      {"HTTPS://EXAMPLE.com:443/a/../b?q='", "https://example.com/b?q=%27"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://", std::nullopt},
      {"file:///C|/x", "file:///C:/x"},
  };
  // EXPECT rather than ASSERT, so every failing input is reported in one run along with its text.
  for (const auto &c : cases)
    EXPECT_EQ(href(c.input), c.expected) << "input: " << c.input;
}

// The published URL test set's cases for non-special schemes.
TEST(UrlParse, PassesTheWebPlatformCasesForNonSpecialSchemes) {
  std::ifstream in(FERN_SOURCE_DIR "/tests/native/data/url_other_schemes.json");
  // A missing data file fails at once rather than passing with nothing checked.
  ASSERT_TRUE(in);
  const auto cases = nlohmann::json::parse(in);
  int checked = 0;
  for (const auto &c : cases) {
    // Entries that are not objects are skipped and not counted.
    if (!c.is_object()) continue;
    const std::string input = c["input"];
    const auto got = href(input);
    // A case with a failure key must not parse; any other must give exactly its href, and a failed
    // parse shows as "<failure>".
    if (c.contains("failure"))
      EXPECT_FALSE(got) << "input: " << input << " gave " << got.value_or("");
    else
      EXPECT_EQ(got.value_or("<failure>"), c["href"].get<std::string>()) << "input: " << input;
    ++checked;
  }
  // Guards against a file that loads but holds few or no cases.
  EXPECT_GT(checked, 90);
}

TEST(DeepLinkArgs, OnlyALoneUrlOfTheSchemeIsADeepLink) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> expected;
  };
  // Each argv includes the program name; only a single further argument that parses as a URL of an
  // accepted scheme is a link, and it comes back normalised, with the scheme lower-cased and outer
  // spaces removed.
  const Case cases[] = {
      {{"/usr/bin/fern-path", "fernpath://plaid-link-exit?flow=x"}, "fernpath://plaid-link-exit?flow=x"},
      {{"fern-path", " FERNPATH://plaid-link-billing "}, "fernpath://plaid-link-billing"},
      {{"fern-path"}, std::nullopt},
      {{}, std::nullopt},
      {{"fern-path", "fernpath://plaid-link-exit", "fernpath://plaid-link-exit"}, std::nullopt},
      {{"fern-path", "fernpath://plaid-link-exit", "--verbose"}, std::nullopt},
      {{"fern-path", "https://fernpath.example/"}, std::nullopt},
      {{"fern-path", "fernpathx://plaid-link-exit"}, std::nullopt},
      {{"fern-path", "plaid-link-exit"}, std::nullopt},
      {{"fern-path", "fernpath://a b"}, std::nullopt},
      // bytes that are not UTF-8 read as U+FFFD, never as a crash
      {{"fern-path", "fernpath://plaid-link-exit?flow=\xC3\x28\xFF"},
       "fernpath://plaid-link-exit?flow=%EF%BF%BD(%EF%BF%BD"},
  };
  for (const auto &c : cases) {
    // Brackets show where each argument starts and ends, so padding stays visible in a failure
    // message.
    std::string shown;
    for (const auto &a : c.argv)
      shown += "[" + a + "]";
    EXPECT_EQ(DeepLinkPlugin::link_from_args(c.argv, kSchemes), c.expected) << shown;
  }
  // With no accepted schemes, even a well-formed URL is not a deep link.
  EXPECT_EQ(DeepLinkPlugin::link_from_args({"fern-path", "fernpath://x"}, {}), std::nullopt);
}
