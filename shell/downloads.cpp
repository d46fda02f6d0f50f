#include "shell/downloads.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace shell {

std::optional<std::string> download_base_name(std::string_view suggested) {
  // Both separators: a name made on another system may carry backslashes.
  const auto slash = suggested.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? suggested : suggested.substr(slash + 1);
  if (base.empty() || base == "." || base == "..") return std::nullopt;
  if (base.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(base);
}

std::string numbered_name(const std::string &name, int n) {
  const std::string suffix = " (" + std::to_string(n) + ")";
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name + suffix;
  return name.substr(0, dot) + suffix + name.substr(dot);
}

std::optional<std::string> reserve_download_path(const std::string &dir, const std::string &name, std::string &error) {
  for (int n = 0; n < 10000; ++n) {
    const std::string path = dir + "/" + (n == 0 ? name : numbered_name(name, n));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) {
      error = "cannot create " + path + ": " + std::strerror(errno);
      return std::nullopt;
    }
  }
  error = "too many files named like " + name + " in " + dir;
  return std::nullopt;
}

} // namespace shell
