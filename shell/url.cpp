/*
 * Parses absolute URL text into a Url and writes it back with href, the way a browser's URL parser
 * does. The bytes are decoded to code points, with invalid UTF-8 becoming U+FFFD; code points up
 * to U+0020 are trimmed from both ends, and tabs and newlines are removed everywhere. One loop
 * then walks a state machine from scheme through authority, host, port, path, query and fragment.
 * Each state either consumes a code point or steps p back so the next state reads it again. Hosts
 * go through parse_host, and each other part is percent-encoded with its own set. Text without a
 * scheme gives nullopt, because there is no base URL.
 */
#include "shell/url.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cstddef>

namespace shell::url {

namespace {

// Returned by the at() lambdas past either end of the input. It lies above U+10FFFF, so it matches
// none of the character tests.
constexpr char32_t kEof = 0xFFFFFFFF;
// Stands in for each bad UTF-8 sequence; domain_to_ascii refuses any host that contains it.
constexpr char32_t kReplacement = 0xFFFD;

// --- text ---------------------------------------------------------------------

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  // There are never more code points than bytes.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    int need = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are missing here, because they could only start overlong two-byte forms; they fall
    // through to the replacement branch along with 80..BF and F5..FF.
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 2, cp = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 3, cp = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    // A broken sequence is replaced by one U+FFFD for its longest valid prefix.
    std::size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < need; ++k, ++j) {
      if (j >= s.size()) {
        ok = false;
        break;
      }
      const auto c = static_cast<unsigned char>(s[j]);
      if (c < lo || c > hi) {
        ok = false;
        break;
      }
      // Only the first continuation byte has a narrowed range; the rest take the full 80..BF.
      lo = 0x80, hi = 0xBF;
      cp = (cp << 6) | (c & 0x3F);
    }
    out.push_back(ok ? cp : kReplacement);
    i = j;
  }
  return out;
}

// Writes the shortest UTF-8 form. For example, U+00E9 is below 0x800, so it becomes 0xC0|(0xE9>>6)
// = C3 and then 0x80|(0xE9&0x3F) = A9.
void append_utf8(std::string &out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string to_utf8(const std::u32string &s) {
  std::string out;
  for (char32_t c : s)
    append_utf8(out, c);
  return out;
}

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex(char32_t c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
// Expects a hex digit, which callers check first: 'F' is lowered to 'f' and gives 'f'-'a'+10 = 15.
int hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - '0');
  return static_cast<int>(ascii_lower(c) - 'a' + 10);
}

// Only ASCII can match. Without the < 0x80 test, the cast to char would let a higher code point
// alias an ASCII member of the set.
bool in(char32_t c, std::string_view set) {
  return c < 0x80 && set.find(static_cast<char>(c)) != std::string_view::npos;
}

// --- percent-encode sets --------------------------------------------------------

enum class Set { c0, fragment, query, special_query, path, userinfo };

// Controls, DEL and every non-ASCII code point are encoded in every set. Each set then adds its
// own ASCII characters: userinfo contains path, path contains query, and special_query adds the
// apostrophe.
bool encodes(Set set, char32_t c) {
  if (c <= 0x1F || c > 0x7E) return true;
  switch (set) {
  case Set::c0:
    return false;
  case Set::fragment:
    return in(c, " \"<>`");
  case Set::query:
    return in(c, " \"#<>");
  case Set::special_query:
    return in(c, " \"#<>'");
  case Set::path:
    return in(c, " \"#<>?^`{}");
  case Set::userinfo:
    return in(c, " \"#<>?^`{}/:;=@[\\]|");
  }
  return false;
}

// Each UTF-8 byte of an encoded code point becomes "%" and two upper-case hex digits. For example,
// é in a path becomes "%C3%A9" and a space in a query becomes "%20".
void append_encoded(std::string &out, char32_t c, Set set) {
  if (!encodes(set, c)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  std::string bytes;
  append_utf8(bytes, c);
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char b : bytes) {
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
}

} // namespace

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The i + 2 < size test makes sure both digit positions exist. A "%4" at the end is copied as
    // written.
    if (s[i] == '%' && i + 2 < s.size() && is_ascii_hex(static_cast<unsigned char>(s[i + 1])) &&
        is_ascii_hex(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(s[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(s[i + 2]))));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

namespace {

// --- hosts ----------------------------------------------------------------------

bool forbidden_host(char32_t c) { return c == 0 || in(c, "\t\n\r #/:<>?@[\\]^|"); }
// Applied to the ASCII result of domain_to_ascii. It adds '%' to the forbidden host characters,
// since percent-decoding has already been done at that point.
bool forbidden_domain(char32_t c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// Takes the text between the brackets and fills eight 16-bit pieces. compress records the piece
// index where "::" was seen, and a dotted IPv4 tail fills two pieces. The pieces after compress
// are then moved to the end, and the result is written back in its shortest form.
std::optional<std::string> parse_ipv6(const std::u32string &input) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  auto at = [&](std::size_t i) { return i < input.size() ? input[i] : kEof; };

  // A leading colon must be the first half of "::".
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != kEof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits make one piece; a fifth digit is left unread and fails at the check
    // below.
    while (length < 4 && is_ascii_hex(at(p))) {
      value = value * 0x10 + static_cast<unsigned>(hex_value(at(p)));
      ++p, ++length;
    }
    // A dot means the digits just read begin an IPv4 tail, so p steps back to them. The tail needs
    // two free pieces, which is why piece may be at most 6.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != kEof) {
        std::optional<unsigned> v4;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          // A part may not have a leading zero ("01" fails once v4 is 0 and another digit
          // follows), and it may not exceed 255.
          const unsigned n = at(p) - '0';
          if (!v4)
            v4 = n;
          else if (*v4 == 0)
            return std::nullopt;
          else
            *v4 = *v4 * 10 + n;
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon at the end, as in "1::2:", fails.
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  // For example, "1::2" leaves [1,0,2,0,…] with piece 3 and compress 2; the one swap moves the 2
  // into slot 7, giving [1,0,0,0,0,0,0,2].
  if (compress) {
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece, --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }

  // The first longest run of two or more zero pieces is written as "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0)
      ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  // [1,0,0,0,0,0,0,2] is written as "1:" + ":" with the zeros skipped and then "2", giving
  // "[1::2]". An address of all zeros gives "[::]".
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    // "%x" writes lower-case hex without leading zeros, at most "ffff".
    g_snprintf(buf, sizeof buf, "%x", address[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// Always returns at least one part: "" gives {""} and "a..b" gives {"a","","b"}.
std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// nullopt on failure; values past 2^32 are capped, which every caller refuses anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  // "0x" or "0X" selects hex, and a leading 0 followed by more digits selects octal. So "010" is
  // 8, "09" fails because 9 is not below 8, and a bare "0x" is 0.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16, s = s.substr(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8, s = s.substr(1);
  }
  if (s.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && is_ascii_hex(static_cast<unsigned char>(c)))
      d = hex_value(static_cast<unsigned char>(c));
    else if (is_ascii_digit(static_cast<unsigned char>(c)) && c - '0' < radix)
      d = c - '0';
    else
      return std::nullopt;
    v = std::min<std::uint64_t>(v * static_cast<unsigned>(radix) + static_cast<unsigned>(d), 1ull << 40);
  }
  return v;
}

// Ignores one trailing empty label. So "a.0x1f" and "foo.09" both count as numbers, and "a.b."
// does not. "foo.09" then fails in parse_ipv4, so it never becomes a domain.
bool ends_in_number(const std::string &s) {
  auto parts = split(s, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string &last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(const std::string &s) {
  auto parts = split(s, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto &part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t v = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    v += numbers[i] << (8 * (3 - i));
  return std::to_string((v >> 24) & 0xFF) + "." + std::to_string((v >> 16) & 0xFF) + "." +
         std::to_string((v >> 8) & 0xFF) + "." + std::to_string(v & 0xFF);
}

// ASCII names are only lower-cased. Others go through GLib's IDN conversion and are then
// lower-cased. An empty result, or one with a forbidden code point, is refused.
std::optional<std::string> domain_to_ascii(const std::u32string &domain) {
  if (std::find(domain.begin(), domain.end(), kReplacement) != domain.end()) return std::nullopt;
  const bool ascii = std::all_of(domain.begin(), domain.end(), [](char32_t c) { return c < 0x80; });
  std::string out;
  if (ascii) {
    for (char32_t c : domain)
      out.push_back(static_cast<char>(ascii_lower(c)));
  } else {
    const std::string text = to_utf8(domain);
    g_autofree gchar *converted = g_hostname_to_ascii(text.c_str());
    if (!converted) return std::nullopt;
    out = converted;
    for (char &c : out)
      c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
  }
  if (out.empty()) return std::nullopt;
  for (unsigned char c : out)
    if (forbidden_domain(c)) return std::nullopt;
  return out;
}

std::optional<std::string> parse_host(const std::u32string &input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (opaque) {
    std::string out;
    for (char32_t c : input) {
      if (forbidden_host(c)) return std::nullopt;
      append_encoded(out, c, Set::c0);
    }
    return out;
  }
  const std::u32string domain = decode_utf8(percent_decode(to_utf8(input)));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// --- path helpers -----------------------------------------------------------------

std::string lower_ascii(const std::u32string &s) {
  std::string out;
  for (char32_t c : s) {
    if (c >= 0x80) return {};
    out.push_back(static_cast<char>(ascii_lower(c)));
  }
  return out;
}

// The buffer holds segments in their percent-encoded form, so a literal "%2E" from the input is
// recognised here after lower-casing.
bool single_dot(const std::u32string &s) {
  const std::string l = lower_ascii(s);
  return l == "." || l == "%2e";
}

bool double_dot(const std::u32string &s) {
  const std::string l = lower_ascii(s);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Accepts "C:" and "c|"; the normalised form below only accepts ':'.
bool windows_drive_letter(const std::u32string &s) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool normalized_drive_letter(const std::string &s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) && s[1] == ':';
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Control moves between these states only by setting state; stepping p back makes the next state
// read the same code point.
enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_authority_slashes,
  special_authority_ignore_slashes,
  path_or_authority,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

} // namespace

bool is_special_scheme(std::string_view s) {
  return s == "ftp" || s == "file" || s == "http" || s == "https" || s == "ws" || s == "wss";
}

bool Url::special() const { return is_special_scheme(scheme); }

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  if (has_opaque_path) {
    out += opaque_path;
  } else {
    // Without this, "sc:/.//p" would read back as a URL with host "p".
    if (!host && path.size() > 1 && path[0].empty()) out += "/.";
    for (const auto &segment : path)
      out += "/" + segment;
  }
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<Url> parse(std::string_view text) {
  std::u32string input;
  {
    std::u32string raw = decode_utf8(text);
    std::size_t b = 0, e = raw.size();
    while (b < e && raw[b] <= 0x20)
      ++b;
    while (e > b && raw[e - 1] <= 0x20)
      --e;
    for (std::size_t i = b; i < e; ++i)
      if (raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r') input.push_back(raw[i]);
  }

  Url url;
  State state = State::scheme_start;
  std::u32string buffer;
  // at_sign_seen turns a second '@' into part of the credentials. inside_brackets keeps IPv6
  // colons from starting a port. password_token_seen splits the userinfo at its first ':'.
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const auto size = static_cast<std::ptrdiff_t>(input.size());
  auto at = [&](std::ptrdiff_t i) { return i >= 0 && i < size ? input[static_cast<std::size_t>(i)] : kEof; };

  // One pass also runs with p == size (c is kEof), so that each state can flush its buffer. A
  // state that steps p back at the end gets one more pass.
  for (std::ptrdiff_t p = 0;; ++p) {
    const char32_t c = at(p);
    // This is recomputed on every pass, because the scheme is only known partway through the loop.
    const bool special = url.special();
    const bool end_of_authority = c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\');

    switch (state) {
    case State::scheme_start:
      if (is_ascii_alpha(c)) {
        buffer.push_back(ascii_lower(c));
        state = State::scheme;
      } else {
        state = State::no_scheme;
        --p;
      }
      break;

    case State::scheme:
      if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
        buffer.push_back(ascii_lower(c));
      } else if (c == ':') {
        url.scheme = to_utf8(buffer);
        buffer.clear();
        // A special scheme expects slashes next. A non-special scheme followed by '/' may have an
        // authority, and that slash is consumed here. Anything else, such as "mailto:x", is an
        // opaque path.
        if (url.scheme == "file") {
          state = State::file;
        } else if (url.special()) {
          state = State::special_authority_slashes;
        } else if (at(p + 1) == '/') {
          state = State::path_or_authority;
          ++p;
        } else {
          url.has_opaque_path = true;
          state = State::opaque_path;
        }
      } else {
        buffer.clear();
        state = State::no_scheme;
        // The next ++p sets p to 0. For example, "ab cd" fails here at the space.
        p = -1;
      }
      break;

    case State::no_scheme:
      return std::nullopt; // relative references need a base, and there is none

    // The ignore state then skips any run of '/' and '\\', so "http:host" and "http:\\\\host" both
    // reach the authority.
    case State::special_authority_slashes:
      state = State::special_authority_ignore_slashes;
      if (c == '/' && at(p + 1) == '/')
        ++p;
      else
        --p;
      break;

    case State::special_authority_ignore_slashes:
      if (c != '/' && c != '\\') {
        state = State::authority;
        --p;
      }
      break;

    case State::path_or_authority:
      if (c == '/') {
        state = State::authority;
      } else {
        state = State::path;
        --p;
      }
      break;

    case State::authority:
      if (c == '@') {
        if (at_sign_seen) buffer.insert(0, U"%40");
        at_sign_seen = true;
        for (char32_t cp : buffer) {
          if (cp == ':' && !password_token_seen) {
            password_token_seen = true;
            continue;
          }
          append_encoded(password_token_seen ? url.password : url.username, cp, Set::userinfo);
        }
        buffer.clear();
      } else if (end_of_authority) {
        if (at_sign_seen && buffer.empty()) return std::nullopt;
        p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
        buffer.clear();
        state = State::host;
      } else {
        buffer.push_back(c);
      }
      break;

    case State::host:
      if (c == ':' && !inside_brackets) {
        if (buffer.empty()) return std::nullopt;
        auto host = parse_host(buffer, !special);
        if (!host) return std::nullopt;
        url.host = std::move(host);
        buffer.clear();
        state = State::port;
      } else if (end_of_authority) {
        --p;
        if (special && buffer.empty()) return std::nullopt;
        auto host = parse_host(buffer, !special);
        if (!host) return std::nullopt;
        url.host = std::move(host);
        buffer.clear();
        state = State::path_start;
      } else {
        if (c == '[') inside_brackets = true;
        if (c == ']') inside_brackets = false;
        buffer.push_back(c);
      }
      break;

    case State::port:
      if (is_ascii_digit(c)) {
        buffer.push_back(c);
      } else if (end_of_authority) {
        if (!buffer.empty()) {
          unsigned long value = 0;
          for (char32_t d : buffer) {
            value = value * 10 + (d - '0');
            if (value > 65535) return std::nullopt;
          }
          const auto port = static_cast<std::uint16_t>(value);
          if (default_port(url.scheme) == port)
            url.port.reset();
          else
            url.port = port;
          buffer.clear();
        }
        state = State::path_start;
        --p;
      } else {
        return std::nullopt;
      }
      break;

    case State::file:
      // A file URL always has a host, empty unless file_host finds a name. Both "file:x" and
      // "file:/x" go on to the path with that empty host.
      url.host = "";
      if (c == '/' || c == '\\') {
        state = State::file_slash;
      } else {
        state = State::path;
        --p;
      }
      break;

    case State::file_slash:
      if (c == '/' || c == '\\') {
        state = State::file_host;
      } else {
        state = State::path;
        --p;
      }
      break;

    case State::file_host:
      if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
        --p;
        if (windows_drive_letter(buffer)) {
          state = State::path; // the letter stays in the buffer as the first segment
        } else if (buffer.empty()) {
          url.host = "";
          state = State::path_start;
        } else {
          auto host = parse_host(buffer, false);
          if (!host) return std::nullopt;
          url.host = *host == "localhost" ? "" : *host;
          buffer.clear();
          state = State::path_start;
        }
      } else {
        buffer.push_back(c);
      }
      break;

    // A special scheme's path always starts with a segment, and its slash is consumed here. A
    // non-special URL with no path keeps an empty segment list.
    case State::path_start:
      if (special) {
        state = State::path;
        if (c != '/' && c != '\\') --p;
      } else if (c == '?') {
        url.query = "";
        state = State::query;
      } else if (c == '#') {
        url.fragment = "";
        state = State::fragment;
      } else if (c != kEof) {
        state = State::path;
        if (c != '/') --p;
      }
      break;

    case State::path:
      if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
        const bool slash = c == '/' || (special && c == '\\');
        if (double_dot(buffer)) {
          if (!(url.scheme == "file" && url.path.size() == 1 && normalized_drive_letter(url.path[0])) &&
              !url.path.empty())
            url.path.pop_back();
          if (!slash) url.path.emplace_back();
        } else if (single_dot(buffer) && !slash) {
          url.path.emplace_back();
        } else if (!single_dot(buffer)) {
          if (url.scheme == "file" && url.path.empty() && windows_drive_letter(buffer)) buffer[1] = ':';
          url.path.push_back(to_utf8(buffer));
        }
        buffer.clear();
        if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        }
      } else {
        // Code points are encoded as they are added, so segments are stored in the form that href
        // writes.
        std::string encoded;
        append_encoded(encoded, c, Set::path);
        for (char ch : encoded)
          buffer.push_back(static_cast<unsigned char>(ch));
      }
      break;

    case State::opaque_path:
      if (c == '?') {
        url.query = "";
        state = State::query;
      } else if (c == '#') {
        url.fragment = "";
        state = State::fragment;
      } else if (c == ' ') {
        // A space just before the query or fragment would be lost on a round trip.
        const char32_t next = at(p + 1);
        url.opaque_path += next == '?' || next == '#' ? "%20" : " ";
      } else if (c != kEof) {
        // Only controls, DEL and non-ASCII are encoded here; all other ASCII stays as written.
        append_encoded(url.opaque_path, c, Set::c0);
      }
      break;

    case State::query:
      if (c == '#') {
        url.fragment = "";
        state = State::fragment;
      } else if (c != kEof) {
        // A special scheme also encodes the apostrophe in its query.
        append_encoded(*url.query, c, special ? Set::special_query : Set::query);
      }
      break;

    case State::fragment:
      if (c != kEof) append_encoded(*url.fragment, c, Set::fragment);
      break;
    }

    // Ends the loop after the kEof pass, unless that pass stepped p back.
    if (p >= size) break;
  }

  return url;
}

} // namespace shell::url
