// Reading HTTP/1.1 requests out of the bytes a connection has received: the
// head, then a body framed by Content-Length or chunks. No sockets, no
// answers: each step says what it found, and the caller acts on it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace app_lib::local_server {

inline constexpr std::size_t MAX_HEAD = 64 * 1024;      // request line and headers together
inline constexpr std::size_t MAX_CHUNK_LINE = 4 * 1024; // a chunk-size line or one trailer line

// One request's head, as far as the answer depends on it.
struct Request {
  std::string method;
  std::string path; // the target as sent, without its query; a "#" stays part of it
  bool star = false;
  int minor = 1;
  bool keep_alive = true, expect_continue = false, chunked = false;
  std::uint64_t content_length = 0;
  std::optional<std::string> accept_encoding;

  // The path without its "#" and what follows: the name the target asks for.
  std::string_view route() const { return std::string_view(path).substr(0, path.find('#')); }
};

// Fills r from the head, which ends with its blank line and whose every LF
// follows a CR; 0, or the status to refuse it with. The Host (or an absolute
// target's authority) must name this server on `port`.
int parse_head(std::string_view head, Request &r, std::uint16_t port);

// One connection's requests in turn. Each call is given the bytes not yet
// used up and says how many it used; a request is whole once it is `complete`.
class RequestReader {
public:
  enum class Status {
    more,     // nothing more can be read until more bytes come
    head,     // a head is in: request() holds it, and its body is next
    complete, // the request, body and all, is in
    refused,  // the bytes cannot be read as a request: answer refusal() and close
  };

  explicit RequestReader(std::uint16_t port) : port_(port) {}

  Status read(std::string_view in, std::size_t &used);

  // Between requests: the next byte read starts one.
  bool between_requests() const { return !in_request_; }
  bool has_body() const { return reading_ != Reading::head; }
  // After `head`: whether the body is kept for body(), rather than read past.
  void keep_body(bool keep) { keep_body_ = keep; }

  const Request &request() const { return request_; }
  const std::string &body() const { return body_; }
  int refusal() const { return refusal_; }
  // Heads taken whole so far, refused ones included.
  unsigned heads_read() const { return heads_; }
  // Forgets the answered request, ready for the next.
  void next();

private:
  enum class Reading { head, body, chunk_size, chunk_data, chunk_end, trailers };
  Status read_head(std::string_view in, std::size_t &used);
  Status read_body(std::string_view in, std::size_t &used);
  Status refuse(int status) {
    refusal_ = status;
    return Status::refused;
  }

  std::uint16_t port_;
  Reading reading_ = Reading::head;
  bool in_request_ = false;
  std::size_t scanned_ = 0; // bytes of a partial head already looked through for its end
  Request request_;
  std::uint64_t body_left_ = 0;
  bool keep_body_ = false;
  std::string body_;
  int refusal_ = 0;
  unsigned heads_ = 0;
};

} // namespace app_lib::local_server
