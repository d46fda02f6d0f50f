// The request reader alone on any bytes: it must never crash or hang, use no
// more than it is given, say a refusal with a status the server knows, and
// read the same requests whether the bytes come at once or in pieces.
//
// The input's first byte chooses the pieces: its low two bits give how many
// (one to four), the rest move the cuts. The remaining bytes are what is read,
// each "@host@" in them replaced by the host and port the reader is told are
// its own, so the fuzzer reaches past the Host check.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "src/answers.h"
#include "src/http_request.h"
#include "tests/fuzz/request_pieces.h"

namespace ls = app_lib::local_server;

namespace {

constexpr std::uint16_t kPort = 47629;

[[noreturn]] void fail(const char *what, std::string_view detail) {
  std::fprintf(stderr, "http_request: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Everything the reader found, in order, from the pieces given one after another.
std::string transcript(const std::vector<std::string_view> &pieces) {
  ls::RequestReader reader(kPort);
  std::string in, out;
  std::size_t at = 0;
  for (const std::string_view piece : pieces) {
    in.append(piece);
    for (;;) {
      const std::string_view unread = std::string_view(in).substr(at);
      std::size_t used = 0;
      const auto status = reader.read(unread, used);
      if (used > unread.size()) fail("used more than it was given", unread);
      at += used;
      if (status == ls::RequestReader::Status::more) break;
      if (status == ls::RequestReader::Status::refused) {
        const int s = reader.refusal();
        if (s != 400 && s != 417 && s != 421 && s != 431 && s != 501 && s != 505) fail("an unknown refusal", in);
        return out + "refused " + std::to_string(s) + "\n";
      }
      const ls::Request &r = reader.request();
      if (status == ls::RequestReader::Status::head) {
        if (r.minor != 0 && r.minor != 1) fail("a version other than 1.0 or 1.1", in);
        if (!r.star && (r.path.empty() || r.path.front() != '/')) fail("a path that does not start with /", in);
        if (r.chunked && r.content_length) fail("a body framed two ways", in);
        reader.keep_body(ls::for_hand_off(r) || r.content_length <= 64);
        out += "head " + r.method + " " + r.path + " " + std::to_string(r.minor) + (r.keep_alive ? " keep" : " close") +
               "\n";
        continue;
      }
      if (!r.chunked && reader.body().size() > r.content_length) fail("a body longer than its length", in);
      out += "complete " + std::to_string(reader.body().size()) + ":" + reader.body() + "\n";
      reader.next();
    }
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  static const std::string host = "127.0.0.1:" + std::to_string(kPort);
  const fern_fuzz::RequestPieces input(data, size, host);
  const std::string_view bytes(input.bytes);
  const std::vector<std::string_view> &pieces = input.pieces;
  const std::string whole = transcript({bytes}), cut = transcript(pieces);
  // The line limits hold however the bytes arrive.
  if (whole != cut)
    fail("pieces read otherwise than the whole", whole + "----\n" + cut);
  return 0;
}
