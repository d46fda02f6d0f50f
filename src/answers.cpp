// The answers of the loopback server: the built-in files by path, typed and
// compressed as the client accepts, and the browser link's hand-offs.
#include "src/answers.h"

#include <libsoup/soup.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "shell/assets.h"
#include "src/hand_off.h"
#include "src/peer_owner.h"
#include "src/server_log.h"

namespace app_lib::local_server {

namespace {

// Decides from an Accept-Encoding value whether a Brotli body may be sent. libsoup splits the
// header into acceptable tokens and unacceptable (q=0) tokens. An acceptable "br" wins; otherwise
// a "*" counts unless "br" is refused. Example: "gzip, *" gives true, "*, br;q=0" gives false, and
// "gzip" gives false.
bool accepts_brotli(const std::string &header) {
  GSList *unacceptable = nullptr;
  GSList *acceptable = soup_header_parse_quality_list(header.c_str(), &unacceptable);
  bool named = false, wildcard = false, refused = false;
  for (GSList *l = acceptable; l; l = l->next) {
    named = named || g_ascii_strcasecmp(static_cast<const char *>(l->data), "br") == 0;
    wildcard = wildcard || g_strcmp0(static_cast<const char *>(l->data), "*") == 0;
  }
  for (GSList *l = unacceptable; l; l = l->next)
    refused = refused || g_ascii_strcasecmp(static_cast<const char *>(l->data), "br") == 0;
  // The caller owns both lists, so they are freed before returning whatever the answer.
  soup_header_free_list(acceptable);
  soup_header_free_list(unacceptable);
  return named || (wildcard && !refused);
}

// The reason phrase for the status line. Any code not listed goes out as "Error", so a new status
// needs a case here to get its proper phrase.
const char *reason(int status) {
  switch (status) {
  case 200:
    return "OK";
  case 400:
    return "Bad Request";
  case 403:
    return "Forbidden";
  case 404:
    return "Not Found";
  case 417:
    return "Expectation Failed";
  case 421:
    return "Misdirected Request";
  case 431:
    return "Request Header Fields Too Large";
  case 501:
    return "Not Implemented";
  case 505:
    return "HTTP Version Not Supported";
  default:
    return "Error";
  }
}

// The body points straight at the given C string, so the text must outlive the answer. Callers
// here pass string literals, and hold stays empty.
Answer text_answer(int status, const char *text) {
  Answer a;
  a.status = status;
  a.type = "text/plain";
  a.body = {reinterpret_cast<const std::uint8_t *>(text), std::strlen(text)};
  return a;
}

} // namespace

// Only a POST to one of the three exact hand-off routes qualifies. A GET to the same route falls
// through to the asset lookup.
bool for_hand_off(const Request &r) {
  if (r.method != "POST") return false;
  const std::string_view route = r.route();
  return route == HAND_OFF_PATH || route == HAND_OFF_RESUME_PATH || route == HAND_OFF_RESULT_PATH;
}

// The text is rebuilt only when the whole-second time differs from the last call; at_ starts at
// -1, so the first call always formats it. The returned view points into text_ and changes only on
// a later call in another second.
std::string_view DateHeader::now() {
  const std::time_t t = std::time(nullptr);
  if (t != at_) {
    g_autoptr(GDateTime) utc = g_date_time_new_from_unix_utc(t);
    g_autofree char *text = soup_date_time_to_string(utc, SOUP_DATE_HTTP);
    text_ = text;
    at_ = t;
  }
  return text_;
}

// Clears h first so one buffer can be reused. Minor 0 answers as HTTP/1.0 and any other value as
// 1.1. Content-Length is the body span's size, which is the compressed size when brotli is set.
void frame_head(std::string &h, const Answer &a, int minor, bool close, std::string_view date) {
  h.clear();
  h += minor == 0 ? "HTTP/1.0 " : "HTTP/1.1 ";
  h += std::to_string(a.status);
  h += ' ';
  h += reason(a.status);
  h += "\r\nDate: ";
  h += date;
  if (!a.type.empty()) (h += "\r\nContent-Type: ") += a.type;
  h += "\r\nX-Content-Type-Options: nosniff";
  if (a.vary) h += "\r\nVary: Accept-Encoding";
  if (a.brotli) h += "\r\nContent-Encoding: br";
  if (a.no_store) h += "\r\nCache-Control: no-store";
  h += "\r\nContent-Length: ";
  h += std::to_string(a.body.size());
  // Closing is announced in both versions, but keep-alive only to HTTP/1.0 clients, since HTTP/1.1
  // keeps connections open by default.
  if (close)
    h += "\r\nConnection: close";
  else if (minor == 0)
    h += "\r\nConnection: keep-alive";
  h += "\r\n\r\n";
}

// Returns decompressed bytes for a catalogue key, from the cache or fresh from the catalogue, or
// null for an unknown key. A returned pointer stays valid even if its entry is evicted later.
std::shared_ptr<const shell::Bytes> Answers::file(const std::string &key) {
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  auto bytes = catalogue_.get(key);
  if (!bytes) return nullptr;
  auto shared = std::make_shared<const shell::Bytes>(std::move(*bytes));
  // A file larger than the whole budget is handed out uncached, so it does not flush every other
  // entry.
  if (shared->size() > cache_bytes_) return shared;
  // Evicts in insertion order until the new file fits. Example: a 100-byte budget holding files of
  // 40 and 50 bytes, given a 30-byte file, evicts the 40 and ends at 80. A hit never moves a key
  // to the back, so this is first-in first-out.
  while (cache_size_ + shared->size() > cache_bytes_ && !cache_order_.empty()) {
    auto it = cache_.find(cache_order_.front());
    cache_size_ -= it->second->size();
    cache_.erase(it);
    cache_order_.pop_front();
  }
  cache_.emplace(key, shared);
  cache_order_.push_back(key);
  cache_size_ += shared->size();
  return shared;
}

// Every answer from here, refusal or not, carries no-store.
Answer Answers::answer_hand_off(const Request &r, const std::string &body, int fd, const sockaddr_in &peer) {
  auto refuse = [](const char *text) {
    Answer a = text_answer(403, text);
    a.no_store = true;
    return a;
  };
  // The codes stand on command lines, which every account can read, and
  // another account may hold this port while the app is closed: only this
  // user's own programs may redeem, and a refusal leaves a code good for them.
  sockaddr_in local{};
  // getsockname supplies the local end that loopback_peer_uid takes alongside the peer. If
  // getsockname fails, the connection counts as not ours.
  socklen_t length = sizeof local;
  const bool ours =
      getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) == 0 && loopback_peer_uid(peer, local) == getuid();
  if (!ours) {
    log(Level::warning, "hand-off refused to a connection of another user");
    return refuse("Not a connection of this user");
  }
  std::string text;
  const std::string_view route = r.route();
  // The result route parses the page's JSON outcome; the other two routes take the raw body as the
  // code or the session.
  if (route == HAND_OFF_RESULT_PATH) {
    auto given = parse_outcome(body);
    auto back = given ? hand_back_outcome(given->first, std::move(given->second)) : std::nullopt;
    if (!back) {
      log(Level::warning, "bank link outcome refused");
      return refuse("Unknown or expired session");
    }
    text = handed_back_json(*back);
  } else {
    const bool resume = route == HAND_OFF_RESUME_PATH;
    const auto link = resume ? resume_link_session(body) : redeem_hand_off_code(body);
    if (!link) {
      log(Level::warning, resume ? "bank link session refused" : "hand-off code refused");
      return refuse(resume ? "Unknown or expired session" : "Unknown or expired code");
    }
    text = browser_link_json(*link);
  }
  Answer a;
  a.no_store = true;
  // body views the shared copy and hold keeps it alive, so the span stays valid after text is
  // gone.
  auto json = std::make_shared<shell::Bytes>(text.begin(), text.end());
  a.type = "application/json";
  a.body = *json;
  a.hold = std::move(json);
  return a;
}

// Tries the candidate keys in order and takes the first the catalogue has. key records which one
// matched, because the type is chosen from it.
Answer Answers::answer_asset(const Request &r, const std::string &asset_path) {
  const shell::AssetCandidates candidates = shell::asset_candidates(asset_path);
  std::shared_ptr<const shell::Bytes> bytes;
  std::string key;
  for (const std::string &k : candidates.keys)
    if ((bytes = file(k))) {
      key = k;
      break;
    }
  if (!bytes) {
    log(Level::warning, "404: " + asset_path);
    return text_answer(404, "Not found");
  }
  Answer a;
  a.type = shell::answer_type(candidates, key, *bytes);
  // The same path answers differently by what the client accepts.
  a.vary = true;
  if (r.accept_encoding && accepts_brotli(*r.accept_encoding)) {
    a.brotli = true;
    // In this branch body is catalogue_.block(key) rather than the decompressed bytes, and hold is
    // left empty.
    a.body = *catalogue_.block(key); // the catalogue outlives the server
  } else {
    a.body = *bytes;
    a.hold = std::move(bytes);
  }
  return a;
}

// Dispatches a fully read request in this order: the asterisk form, then hand-off POSTs, then
// assets.
Answer Answers::answer(const Request &r, const std::string &body, int fd, const sockaddr_in &peer) {
  if (r.star) {
    // "OPTIONS *" asks about the server itself; any other method names no file.
    if (r.method == "OPTIONS") return Answer{};
    log(Level::warning, "404: *");
    return text_answer(404, "Not found");
  }
  if (for_hand_off(r)) return answer_hand_off(r, body, fd, peer);
  // "/" maps to index.html; otherwise leading slashes are stripped. Example: "//css/a.css" gives
  // "css/a.css". "///" gives an empty path, because find_first_not_of returns npos and min clamps
  // it to the size.
  const std::string asset_path =
      r.path == "/" ? "index.html" : r.path.substr(std::min(r.path.find_first_not_of('/'), r.path.size()));
  return answer_asset(r, asset_path);
}

} // namespace app_lib::local_server
