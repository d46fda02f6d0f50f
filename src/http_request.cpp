// Reading requests from received bytes: heads checked strictly, so that no
// other reader of the same bytes could see another request in them, and
// bodies framed by length or chunks.
#include "src/http_request.h"

#include <glib.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace app_lib::local_server {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= ' ' || c >= 0x7f || std::strchr("\"(),/:;<=>?@[\\]{}", c)) return false;
  return true;
}

// Calls f for each comma-separated, trimmed, non-empty element of a header list.
template <typename F> void each_element(std::string_view list, F f) {
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view item = trim(list.substr(0, comma));
    if (!item.empty()) f(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

// Whether a Host value (or an absolute target's authority) names this server:
// the names its own pages and the bank link's return address reach it by, with
// its port. Anything else may be a foreign site whose name now points here.
bool names_us(std::string_view authority, std::uint16_t port) {
  const auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = authority.substr(0, colon), digits = authority.substr(colon + 1);
  char ours[8];
  const auto [end, ec] = std::to_chars(ours, ours + sizeof ours, port);
  if (ec != std::errc() || digits != std::string_view(ours, static_cast<std::size_t>(end - ours))) return false;
  return name == "127.0.0.1" || iequals(name, "localhost");
}

bool starts_with_nocase(std::string_view t, std::string_view prefix) {
  return t.size() >= prefix.size() && g_ascii_strncasecmp(t.data(), prefix.data(), prefix.size()) == 0;
}

// The path of a request target in origin or absolute form; nothing for any other form.
std::optional<std::string> target_path(std::string_view t) {
  if (starts_with_nocase(t, "http://") || starts_with_nocase(t, "https://")) {
    const auto authority = t.find("//") + 2;
    const auto slash = t.find_first_of("/?#", authority);
    t = slash == std::string_view::npos || t[slash] != '/' ? std::string_view("/") : t.substr(slash);
  }
  if (t.empty() || t.front() != '/') return std::nullopt;
  const auto q = t.find_first_of("?#");
  if (q == std::string_view::npos) return std::string(t);
  if (t[q] == '#') return std::string(t);
  std::string path(t.substr(0, q));
  if (const auto hash = t.find('#', q); hash != std::string_view::npos) path += t.substr(hash);
  return path;
}

// A request target is visible ASCII only: no space, control byte, NUL or DEL.
bool plain_target(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](unsigned char c) { return c > ' ' && c < 0x7f; });
}

// A field value: visible bytes, spaces and tabs; a bare CR, a NUL or another
// control byte could be read as the end of a line by whatever reads it next.
bool plain_value(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](unsigned char c) { return c == '\t' || (c >= ' ' && c != 0x7f); });
}

} // namespace

int parse_head(std::string_view head, Request &r, std::uint16_t port) {
  auto next_line = [&head]() {
    const auto end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
    return line;
  };
  const std::string_view line = next_line();
  const auto sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == sp2) return 400;
  const std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1),
                         version = line.substr(sp2 + 1);
  if (!is_token(method) || !plain_target(target)) return 400;
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || !g_ascii_isdigit(version[5]) || version[6] != '.' ||
      !g_ascii_isdigit(version[7]))
    return 400;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return 505;
  r.minor = version[7] == '0' ? 0 : 1;
  r.method.assign(method);
  int hosts = 0;
  bool ours = true, length_seen = false, close = false, keep_alive = false, other_coding = false;
  while (!head.empty()) {
    const std::string_view field = next_line();
    if (field.empty()) break; // the blank line that ends the head
    const auto colon = field.find(':');
    if (colon == std::string_view::npos || !is_token(field.substr(0, colon))) return 400; // also folded lines
    const std::string_view name = field.substr(0, colon), value = trim(field.substr(colon + 1));
    if (!plain_value(value)) return 400;
    if (iequals(name, "Host")) {
      ++hosts;
      ours = ours && names_us(value, port);
    } else if (iequals(name, "Content-Length")) {
      if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string_view::npos)
        return 400;
      const std::uint64_t n = std::stoull(std::string(value));
      if (length_seen && n != r.content_length) return 400;
      length_seen = true;
      r.content_length = n;
    } else if (iequals(name, "Transfer-Encoding")) {
      each_element(value, [&](std::string_view coding) {
        r.chunked = iequals(coding, "chunked");
        other_coding = other_coding || !r.chunked;
      });
    } else if (iequals(name, "Connection")) {
      each_element(value, [&](std::string_view option) {
        close = close || iequals(option, "close");
        keep_alive = keep_alive || iequals(option, "keep-alive");
      });
    } else if (iequals(name, "Expect")) {
      if (!iequals(value, "100-continue")) return 417;
      r.expect_continue = r.minor == 1;
    } else if (iequals(name, "Accept-Encoding")) {
      if (r.accept_encoding)
        *r.accept_encoding += ", ";
      else
        r.accept_encoding.emplace();
      r.accept_encoding->append(value);
    }
  }
  if (hosts > 1 || (r.minor == 1 && hosts == 0)) return 400;
  // In absolute form the target's authority stands in for Host.
  if (starts_with_nocase(target, "http://")) {
    const std::string_view rest = target.substr(7);
    ours = ours && names_us(rest.substr(0, rest.find_first_of("/?#")), port);
  } else if (starts_with_nocase(target, "https://")) {
    ours = false; // no TLS here
  }
  if (!ours) return 421;
  // Only chunked framing is understood; any other coding leaves the body's end unknown.
  if (other_coding) return 501;
  if (r.chunked) {
    r.content_length = 0;
    close = close || length_seen; // a body framed two ways: answer it, then trust the connection no more
  }
  r.keep_alive = !close && (r.minor == 1 || keep_alive);

  if (target == "*") {
    r.star = true;
  } else if (auto path = target_path(target)) {
    r.path = std::move(*path);
  } else {
    return 400;
  }
  return 0;
}

RequestReader::Status RequestReader::read(std::string_view in, std::size_t &used) {
  used = 0;
  if (!in_request_) return read_head(in, used);
  const Status status = read_body(in, used);
  if (status == Status::complete) {
    reading_ = Reading::head;
    in_request_ = false;
  }
  return status;
}

RequestReader::Status RequestReader::read_head(std::string_view in, std::size_t &used) {
  // Empty lines may come before a request.
  while (in.size() - used >= 2 && in[used] == '\r' && in[used + 1] == '\n')
    used += 2;
  scanned_ = scanned_ > used ? scanned_ - used : 0;
  in.remove_prefix(used);
  if (in.empty() || in == "\r") return Status::more;
  // Lines end with CRLF only: a bare LF is refused, not taken as an end of
  // line that another reader of the same bytes would not see.
  std::size_t end = std::string_view::npos;
  for (auto nl = in.find('\n', scanned_); nl != std::string_view::npos; nl = in.find('\n', nl + 1)) {
    if (nl == 0 || in[nl - 1] != '\r') return refuse(400);
    if (nl >= 3 && in[nl - 2] == '\n' && in[nl - 3] == '\r') {
      end = nl + 1;
      break;
    }
  }
  if (end == std::string_view::npos) {
    scanned_ = in.size();
    return in.size() <= MAX_HEAD ? Status::more : refuse(431);
  }
  request_ = Request{};
  const int refused = end > MAX_HEAD ? 431 : parse_head(in.substr(0, end), request_, port_);
  used += end;
  scanned_ = 0;
  ++heads_;
  if (refused) return refuse(refused);
  body_left_ = request_.content_length;
  keep_body_ = false;
  reading_ = request_.chunked ? Reading::chunk_size : body_left_ ? Reading::body : Reading::head;
  in_request_ = true;
  return Status::head;
}

RequestReader::Status RequestReader::read_body(std::string_view in, std::size_t &used) {
  for (;;) {
    const std::string_view rest = in.substr(used);
    switch (reading_) {
    case Reading::head:
      return Status::complete;
    case Reading::body:
    case Reading::chunk_data: {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), body_left_));
      if (keep_body_) body_.append(rest.substr(0, n));
      used += n;
      body_left_ -= n;
      if (body_left_ > 0) return Status::more;
      if (reading_ == Reading::body) return Status::complete;
      reading_ = Reading::chunk_end;
      break;
    }
    case Reading::chunk_size:
    case Reading::chunk_end:
    case Reading::trailers: {
      // The limit holds however the line arrives: whole in one read or in pieces.
      const auto nl = rest.substr(0, MAX_CHUNK_LINE + 2).find('\n');
      if (nl == std::string_view::npos) return rest.size() > MAX_CHUNK_LINE + 1 ? refuse(400) : Status::more;
      if (nl == 0 || rest[nl - 1] != '\r') return refuse(400); // a bare LF
      const std::string_view line = rest.substr(0, nl - 1);
      if (line.find('\r') != std::string_view::npos) return refuse(400); // a bare CR
      used += nl + 1;
      if (reading_ == Reading::chunk_end) {
        if (!line.empty()) return refuse(400);
        reading_ = Reading::chunk_size;
      } else if (reading_ == Reading::trailers) {
        if (line.empty()) return Status::complete;
      } else {
        const std::string_view digits = trim(line.substr(0, line.find(';')));
        if (digits.empty() || digits.size() > 15 ||
            digits.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
          return refuse(400);
        body_left_ = std::stoull(std::string(digits), nullptr, 16);
        reading_ = body_left_ ? Reading::chunk_data : Reading::trailers;
      }
      break;
    }
    }
  }
}

void RequestReader::next() {
  request_ = Request{};
  body_.clear();
  reading_ = Reading::head;
  in_request_ = false;
}

} // namespace app_lib::local_server
