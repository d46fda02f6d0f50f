// Unguessable text from the kernel's random source, for tokens and codes.
#pragma once
#include <cstddef>
#include <string>

#include "shell/result.h"

namespace shell {

// Hex text of `bytes` bytes from the kernel's random source; fails with
// "no random source" when there is none.
Result<std::string> random_hex(std::size_t bytes);

} // namespace shell
