// Who owns the other end of a TCP connection on this machine's loopback.
#pragma once
#include <netinet/in.h>
#include <sys/types.h>

#include <optional>

namespace app_lib::local_server {

// The uid of the socket at the far end of an accepted loopback connection,
// found by its address and port among the kernel's TCP sockets of this network
// namespace (IPv4, and IPv6 sockets that reach IPv4 through mapped addresses).
// Nothing when no established socket matches, so a caller refuses rather than
// guesses.
std::optional<uid_t> loopback_peer_uid(const sockaddr_in &peer, const sockaddr_in &local);

} // namespace app_lib::local_server
