// Where the pages live: the app's own scheme, the one origin every window
// loads from, and the address of a configured page under it.
#pragma once
#include <string>
#include <string_view>

namespace shell {

inline constexpr std::string_view kScheme = "fernpath-app";
inline constexpr std::string_view kOrigin = "fernpath-app://localhost";

// The address a window's configured page is opened at.
std::string page_url(const std::string &page);

} // namespace shell
