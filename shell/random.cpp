// Hex text from the kernel's random source.
#include "shell/random.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

namespace shell {

Result<std::string> random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  std::size_t got = 0;
  // getrandom may fill fewer bytes than asked, so the loop resumes at got; EINTR retries, any
  // other error fails.
  while (got < raw.size()) {
    const ssize_t n = getrandom(raw.data() + got, raw.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{"no random source"};
    }
    got += static_cast<std::size_t>(n);
  }
  static const char hex[] = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, high nibble first: 0xa7 becomes "a7", so the text is twice bytes
  // long.
  for (unsigned char c : raw)
    out += {hex[c >> 4], hex[c & 15]};
  return out;
}

} // namespace shell
