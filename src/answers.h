// What the loopback server answers a request that has been read: a built-in
// file, the values of a hand-off code, or a refusal, and the head it goes out with.
#pragma once
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "shell/catalogue.h"
#include "src/http_request.h"

namespace app_lib::local_server {

// One answer before it is framed.
struct Answer {
  int status = 200;
  std::string type;
  bool vary = false, brotli = false, no_store = false;
  std::shared_ptr<const shell::Bytes> hold; // keeps body's bytes alive
  std::span<const std::uint8_t> body;
};

// Whether the request is one of a browser link's hand-offs, so its body is kept.
bool for_hand_off(const Request &r);

// "Date" text, made once a second.
class DateHeader {
public:
  std::string_view now();

private:
  std::time_t at_ = -1;
  std::string text_;
};

// The status line and headers of an answer, its blank line included.
void frame_head(std::string &out, const Answer &a, int minor, bool close, std::string_view date);

// Answers requests from a catalogue, keeping recently sent files decompressed.
// One thread only.
class Answers {
public:
  Answers(const shell::Catalogue &catalogue, std::size_t cache_bytes)
      : catalogue_(catalogue), cache_bytes_(cache_bytes) {}

  // The answer to a request that came whole over the connection fd from peer.
  Answer answer(const Request &r, const std::string &body, int fd, const sockaddr_in &peer);

private:
  std::shared_ptr<const shell::Bytes> file(const std::string &key);
  Answer answer_hand_off(const Request &r, const std::string &body, int fd, const sockaddr_in &peer);
  Answer answer_asset(const Request &r, const std::string &asset_path);

  const shell::Catalogue &catalogue_;
  std::size_t cache_bytes_;
  // Decompressed files by catalogue key, oldest first out.
  std::map<std::string, std::shared_ptr<const shell::Bytes>, std::less<>> cache_;
  std::deque<std::string> cache_order_;
  std::size_t cache_size_ = 0;
};

} // namespace app_lib::local_server
