#include "src/peer_owner.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace app_lib::local_server {

namespace {

constexpr unsigned kEstablished = 1;

// A socket table line: "sl: LOCAL REMOTE st tx:rx tr:when retr uid ...", the
// addresses as the raw 32-bit words of network-order bytes in hex, the ports
// in host order.
struct Entry {
  std::uint32_t local[4], remote[4];
  unsigned local_port, remote_port, state;
  unsigned long uid;
};

// An IPv4 address as an IPv4-mapped IPv6 one, word for word as the table prints it.
void mapped(std::uint32_t v4, std::uint32_t out[4]) {
  out[0] = out[1] = 0;
  out[2] = htonl(0xffffu);
  out[3] = v4;
}

bool parse_v4(const char *line, Entry &e) {
  std::uint32_t la, ra;
  if (std::sscanf(line, " %*u: %8x:%4x %8x:%4x %2x %*x:%*x %*x:%*x %*x %lu", &la, &e.local_port, &ra, &e.remote_port,
                  &e.state, &e.uid) != 6)
    return false;
  mapped(la, e.local);
  mapped(ra, e.remote);
  return true;
}

bool parse_v6(const char *line, Entry &e) {
  unsigned lp, rp, st;
  unsigned long uid;
  char la[33], ra[33];
  if (std::sscanf(line, " %*u: %32[0-9A-Fa-f]:%4x %32[0-9A-Fa-f]:%4x %2x %*x:%*x %*x:%*x %*x %lu", la, &lp, ra, &rp,
                  &st, &uid) != 6 ||
      std::strlen(la) != 32 || std::strlen(ra) != 32)
    return false;
  auto words = [](const char *hex, std::uint32_t out[4]) {
    for (int i = 0; i < 4; ++i)
      std::sscanf(hex + 8 * i, "%8x", &out[i]);
  };
  words(la, e.local);
  words(ra, e.remote);
  e.local_port = lp;
  e.remote_port = rp;
  e.state = st;
  e.uid = uid;
  return true;
}

} // namespace

std::optional<uid_t> loopback_peer_uid(const sockaddr_in &peer, const sockaddr_in &local) {
  std::uint32_t want_local[4], want_remote[4];
  mapped(peer.sin_addr.s_addr, want_local);
  mapped(local.sin_addr.s_addr, want_remote);
  const unsigned want_local_port = ntohs(peer.sin_port), want_remote_port = ntohs(local.sin_port);
  std::optional<uid_t> found;
  for (const bool v6 : {false, true}) {
    std::FILE *f = std::fopen(v6 ? "/proc/net/tcp6" : "/proc/net/tcp", "re");
    if (!f) continue;
    char line[512];
    if (!std::fgets(line, sizeof line, f)) { // the column heads
      std::fclose(f);
      continue;
    }
    while (std::fgets(line, sizeof line, f)) {
      Entry e;
      if (!(v6 ? parse_v6(line, e) : parse_v4(line, e))) continue;
      if (e.local_port != want_local_port || e.remote_port != want_remote_port ||
          std::memcmp(e.local, want_local, sizeof want_local) != 0 ||
          std::memcmp(e.remote, want_remote, sizeof want_remote) != 0)
        continue;
      // Only a live socket names its owner: one in TIME_WAIT, say, shows uid 0.
      if (e.state != kEstablished) continue;
      if (found && *found != static_cast<uid_t>(e.uid)) {
        std::fclose(f);
        return std::nullopt;
      }
      found = static_cast<uid_t>(e.uid);
    }
    std::fclose(f);
  }
  return found;
}

} // namespace app_lib::local_server
