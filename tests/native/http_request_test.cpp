// The request reader on its own: what it finds in a connection's bytes, the
// same whether they come whole, cut at any one byte, or one byte at a time.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/native/support/request_transcript.h"

namespace {

// The port that every Host line and absolute target in these cases names, and the port the reader
// is told it serves on, so a Host or target that omits it or names another port is refused with
// 421.
constexpr std::uint16_t kPort = 47629;

std::string transcript(const std::vector<std::string_view> &pieces) {
  // Each complaint request_transcript raises becomes a non-fatal failure showing the bytes it
  // concerns, so the remaining pieces and cases still run.
  return fern_test::request_transcript(pieces, kPort, [](const char *what, std::string_view bytes) {
    ADD_FAILURE() << what << " in:\n" << bytes;
  });
}

struct Case {
  const char *what;
  std::string sent;
  // Lines of the form "head METHOD target N keep|close", "complete LENGTH:body" and "refused
  // STATUS"; in the cases shown, N is 1 for HTTP/1.1 and 0 for HTTP/1.0.
  std::string found; // the transcript's lines
};

// Whole, then cut once at every byte (for the shorter cases), then one byte at a time.
void expect_read_alike(const Case &c) {
  // The trace labels every failure raised during this call, including those from the transcript
  // callback, with the case's name.
  SCOPED_TRACE(c.what);
  const std::string_view all(c.sent);
  EXPECT_EQ(transcript({all}), c.found);
  // Each cut reruns the whole transcript, so the cost grows with the square of the size; the
  // 70000-byte head is read only whole and byte by byte.
  if (all.size() <= 8192) {
    for (std::size_t cut = 1; cut < all.size(); ++cut) {
      const std::string got = transcript({all.substr(0, cut), all.substr(cut)});
      if (got != c.found) {
        ADD_FAILURE() << "cut at byte " << cut << ":\n" << got;
        // One failing cut is enough to show the fault, and stopping avoids thousands of repeated
        // reports.
        break;
      }
    }
  }
  std::vector<std::string_view> bytes;
  // Each piece is a one-byte view into c.sent, which outlives the vector.
  for (std::size_t i = 0; i < all.size(); ++i) bytes.push_back(all.substr(i, 1));
  EXPECT_EQ(transcript(bytes), c.found) << "one byte at a time";
}

const std::string port = std::to_string(kPort);
// The tail that follows a target: "GET /js/db.js" + h yields the request line and Host, and one
// more "\r\n" ends the head.
const std::string h = " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n";
const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
const std::string get = "GET /js/db.js HTTP/1.1\r\n";
// The expected transcript for one bodiless HTTP/1.1 GET of /js/db.js that keeps the connection
// open.
const std::string got_db = "head GET /js/db.js 1 keep\ncomplete 0:\n";

// Requests in a row, bodies of both framings between them, and heads that
// cannot be read, which end the reading.
TEST(RequestReader, FramesRequestsInARow) {
  // A refusal follows a "head" line only when the head was read and the body then failed, as in
  // "bad chunk size"; a head that cannot be read, as in "two lengths", yields the refusal alone.
  const Case cases[] = {
      {"pipelined, with a sized body and HEAD",
       "GET /js/db.js" + h + "\r\nPOST /js/db.js" + h + "Content-Length: 5\r\n\r\nabcdeHEAD /js/db.js" + h +
           "\r\nGET /js/db.js" + h + "\r\n",
       got_db + "head POST /js/db.js 1 keep\ncomplete 5:abcde\nhead HEAD /js/db.js 1 keep\ncomplete 0:\n" + got_db},
      {"chunked body, then the next request",
       "POST /js/db.js" + h + "Transfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n0\r\nT: 1\r\n\r\nGET /js/db.js" + h + "\r\n",
       "head POST /js/db.js 1 keep\ncomplete 3:abc\n" + got_db},
      {"HTTP/1.0 closes", "GET /js/db.js HTTP/1.0\r\n\r\n", "head GET /js/db.js 0 close\ncomplete 0:\n"},
      {"asked to close", "GET /js/db.js" + h + "Connection: close\r\n\r\nGET /js/db.js" + h + "\r\n",
       "head GET /js/db.js 1 close\ncomplete 0:\n" + got_db},
      {"no Host", "GET /js/db.js HTTP/1.1\r\n\r\n", "refused 400\n"},
      {"not a request line", "hello\r\n\r\n", "refused 400\n"},
      {"bad chunk size", "POST /x" + h + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", "head POST /x 1 keep\nrefused 400\n"},
      {"two lengths", "POST /x" + h + "Content-Length: 1\r\nContent-Length: 2\r\n\r\nab", "refused 400\n"},
      {"a head too large", "GET /x" + h + "X: " + std::string(70000, 'a') + "\r\n\r\n", "refused 431\n"},
  };
  for (const auto &c : cases) expect_read_alike(c);
}

// What a strict reader would take otherwise, or a page of another site whose
// name now points at 127.0.0.1, is refused.
TEST(RequestReader, RefusesHeadsAStrictReaderWouldReadOtherwise) {
  const std::string chunked = "POST /js/db.js HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n";
  // Chunk errors arise after the head has been taken, so this line precedes each chunk refusal.
  const std::string chunk_head = "head POST /js/db.js 1 keep\n";
  // The NUL cases pass explicit lengths because a literal would end at its \0, and "\x01" is
  // closed before "db.js" because a hex escape would otherwise swallow the hex digits d and b.
  const Case cases[] = {
      {"bare LF ends no line", "GET /js/db.js HTTP/1.1\nHost: 127.0.0.1:" + port + "\n\n" + get + host + "\r\n", "refused 400\n"},
      {"bare LF among CRLF lines", get + host + "X-A: 1\nX-B: 2\r\n\r\n", "refused 400\n"},
      {"bare LF before the request", "\n" + get + host + "\r\n", "refused 400\n"},
      {"bare CR in a value", get + host + "X-A: 1\rX-B: 2\r\n\r\n", "refused 400\n"},
      {"NUL in a value", get + host + std::string("X-A: 1\0 2\r\n\r\n", 13), "refused 400\n"},
      {"NUL in the target", std::string("GET /js/db.js\0.html HTTP/1.1\r\n", 30) + host + "\r\n", "refused 400\n"},
      {"control byte in the target", "GET /js/\x01" "db.js HTTP/1.1\r\n" + host + "\r\n", "refused 400\n"},
      {"byte above ASCII in the target", "GET /js/\xc3\xa9.js HTTP/1.1\r\n" + host + "\r\n", "refused 400\n"},
      {"bare LF in a chunk line", chunked + "3\nabc\r\n0\r\n\r\n", chunk_head + "refused 400\n"},
      {"HTTP/1.9", "GET /js/db.js HTTP/1.9\r\n" + host + "\r\n", "refused 505\n"},
      {"HTTP/2.0", "GET /js/db.js HTTP/2.0\r\n" + host + "\r\n", "refused 505\n"},
      {"a foreign name", get + "Host: fern.example:" + port + "\r\n\r\n", "refused 421\n"},
      {"a name ending like ours", get + "Host: evil127.0.0.1:" + port + "\r\n\r\n", "refused 421\n"},
      {"no port", get + "Host: 127.0.0.1\r\n\r\n", "refused 421\n"},
      {"another port", get + "Host: localhost:1" + port + "\r\n\r\n", "refused 421\n"},
      {"a foreign name in HTTP/1.0", "GET /js/db.js HTTP/1.0\r\nHost: fern.example:" + port + "\r\n\r\n", "refused 421\n"},
      {"a foreign absolute target", "GET http://fern.example:" + port + "/js/db.js HTTP/1.1\r\n" + host + "\r\n",
       "refused 421\n"},
      {"two Hosts", get + host + host + "\r\n", "refused 400\n"},
      {"a folded line", get + host + "X-A: 1\r\n 2\r\n\r\n", "refused 400\n"},
      {"a folded Host", get + "Host: fern.example:" + port + "\r\n\t127.0.0.1:" + port + "\r\n\r\n", "refused 400\n"},
      {"a space before the colon", get + "Host : 127.0.0.1:" + port + "\r\n\r\n", "refused 400\n"},
      {"a chunk-size line past its limit", chunked + "1;" + std::string(5000, 'a') + "\r\n", chunk_head + "refused 400\n"},
      {"a chunk size past 64 bits", chunked + "10000000000000000\r\n", chunk_head + "refused 400\n"},
  };
  for (const auto &c : cases) expect_read_alike(c);
}

// The names the app's pages and the browser reach the server by are read.
TEST(RequestReader, ReadsTheNamesTheServerIsReachedBy) {
  // Host names are matched without regard to case, empty lines before a request are skipped, an
  // absolute target naming this server is accepted, and HTTP/1.0 needs no Host.
  const Case cases[] = {
      {"localhost", get + "Host: localhost:" + port + "\r\n\r\n", got_db},
      {"localhost in capitals", get + "Host: LocalHost:" + port + "\r\n\r\n", got_db},
      {"empty lines before the request", "\r\n\r\n" + get + host + "\r\n", got_db},
      {"an absolute target of ours", "GET http://localhost:" + port + "/js/db.js HTTP/1.1\r\n" + host + "\r\n", got_db},
      {"HTTP/1.0 without a Host", "GET /js/db.js HTTP/1.0\r\n\r\n", "head GET /js/db.js 0 close\ncomplete 0:\n"},
  };
  for (const auto &c : cases) expect_read_alike(c);
}

} // namespace
