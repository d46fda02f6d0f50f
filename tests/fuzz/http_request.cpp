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

#include "tests/fuzz/request_pieces.h"
#include "tests/native/support/request_transcript.h"

namespace {

constexpr std::uint16_t kPort = 47629;

[[noreturn]] void fail(const char *what, std::string_view detail) {
  std::fprintf(stderr, "http_request: %s\n%.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  static const std::string host = "127.0.0.1:" + std::to_string(kPort);
  const fern_fuzz::RequestPieces input(data, size, host);
  const std::string_view bytes(input.bytes);
  const std::vector<std::string_view> &pieces = input.pieces;
  const auto transcript = [](const std::vector<std::string_view> &in) {
    return fern_test::request_transcript(in, kPort, [](const char *what, std::string_view detail) { fail(what, detail); });
  };
  const std::string whole = transcript({bytes}), cut = transcript(pieces);
  // The line limits hold however the bytes arrive.
  if (whole != cut)
    fail("pieces read otherwise than the whole", whole + "----\n" + cut);
  return 0;
}
