// Absolute-URL parsing and serialisation as browsers do it, so that a URL we
// hand to the pages reads exactly as the page's own URL parser would write it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::url {

struct Url {
  std::string scheme; // lower case, without the ":"
  std::string username, password;
  std::optional<std::string> host;   // serialised; empty text for "sc:///p" and file URLs
  std::optional<std::uint16_t> port; // absent when default or not given
  bool has_opaque_path = false;
  std::string opaque_path;       // "sc:anything", when has_opaque_path
  std::vector<std::string> path; // segments, percent-encoded
  std::optional<std::string> query, fragment;

  bool special() const;
  std::string href() const;
};

// Parses text with no base URL; nullopt when it is not an absolute URL.
// Invalid UTF-8 reads as U+FFFD, as a decoder would hand it to a browser.
std::optional<Url> parse(std::string_view input);

bool is_special_scheme(std::string_view scheme);

// Percent-decoding as a browser's URL parser does it: "%" and two hex digits
// become that byte, anything else (a lone "%", "%zz") stays as written. The
// bytes are not checked as UTF-8. GLib's unescaping refuses those instead.
std::string percent_decode(std::string_view s);

} // namespace shell::url
