// Unguessable text from the kernel's random source, for tokens and codes.
#pragma once
#include <cstddef>
#include <string>

namespace shell {

// Hex text of `bytes` bytes from the kernel's random source; throws
// std::runtime_error when there is none.
std::string random_hex(std::size_t bytes);

} // namespace shell
