// What the request reader finds in a connection's bytes, as text: the bytes
// given in pieces one after another, read as the server reads them. Shared by
// the reader's own tests and its fuzz target, which compare the text of one
// input fed whole and in pieces.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/answers.h"
#include "src/http_request.h"

namespace fern_test {

// One line per step: "head METHOD PATH MINOR keep|close", "complete LENGTH:BODY"
// (a body is kept up to 64 bytes, and always for the hand-off), and
// "refused STATUS", after which nothing more is read. `fault(what, bytes)` is
// told of what the reader must never do, and the text ends there.
template <typename Fault>
std::string request_transcript(const std::vector<std::string_view> &pieces, std::uint16_t port, Fault fault) {
  namespace ls = app_lib::local_server;
  ls::RequestReader reader(port);
  std::string in, out;
  std::size_t at = 0;
  for (const std::string_view piece : pieces) {
    in.append(piece);
    for (;;) {
      const std::string_view unread = std::string_view(in).substr(at);
      std::size_t used = 0;
      const auto status = reader.read(unread, used);
      if (used > unread.size()) return fault("used more than it was given", unread), out;
      at += used;
      if (status == ls::RequestReader::Status::more) break;
      if (status == ls::RequestReader::Status::refused) {
        const int s = reader.refusal();
        if (s != 400 && s != 417 && s != 421 && s != 431 && s != 501 && s != 505) return fault("an unknown refusal", in), out;
        return out + "refused " + std::to_string(s) + "\n";
      }
      const ls::Request &r = reader.request();
      if (status == ls::RequestReader::Status::head) {
        if (r.minor != 0 && r.minor != 1) return fault("a version other than 1.0 or 1.1", in), out;
        if (!r.star && (r.path.empty() || r.path.front() != '/')) return fault("a path that does not start with /", in), out;
        if (r.chunked && r.content_length) return fault("a body framed two ways", in), out;
        reader.keep_body(ls::for_hand_off(r) || r.content_length <= 64);
        out += "head " + r.method + " " + r.path + " " + std::to_string(r.minor) + (r.keep_alive ? " keep" : " close") +
               "\n";
        continue;
      }
      if (!r.chunked && reader.body().size() > r.content_length) return fault("a body longer than its length", in), out;
      out += "complete " + std::to_string(reader.body().size()) + ":" + reader.body() + "\n";
      reader.next();
    }
  }
  return out;
}

} // namespace fern_test
