#include "shell/downloads.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "shell/random.h"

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

namespace {

enum class Claim { made, taken };

// Creates `path` as a new empty file: never follows a link or opens what is
// already there, so a name is only ever ours once we made it.
Result<Claim> claim_name(const std::string &path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd >= 0) {
    ::close(fd);
    return Claim::made;
  }
  const int err = errno;
  if (err == EEXIST) return Claim::taken;
  return errno_error("cannot create " + path + ": ", err);
}

// The first of `tries` names `name_at(i)` that could be claimed; `exhausted`
// when every one was taken.
template <typename NameAt> Result<std::string> claim_first(int tries, NameAt name_at, std::string exhausted) {
  for (int i = 0; i < tries; ++i) {
    Result<std::string> path = name_at(i);
    if (!path) return path;
    const auto claim = claim_name(*path);
    if (!claim) return Error{claim.error()};
    if (*claim == Claim::made) return path;
  }
  return Error{std::move(exhausted)};
}

} // namespace

Result<std::string> reserve_download_path(const std::string &dir, const std::string &name) {
  return claim_first(
      10000, [&](int n) { return dir + "/" + (n == 0 ? name : numbered_name(name, n)); },
      "too many files named like " + name + " in " + dir);
}

Result<std::string> reserve_download_part(const std::string &dir, const std::string &name) {
  return claim_first(
      100,
      [&](int) -> Result<std::string> {
        const auto tag = random_hex(8);
        if (!tag) return Error{tag.error()};
        return dir + "/." + name + "." + *tag + ".part";
      },
      "no free temporary name for " + name + " in " + dir);
}

namespace {

// Gives `from` the name `to` unless something has that name already (EEXIST).
int move_no_replace(const std::string &from, const std::string &to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without that rename: a second link, then the first goes.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

} // namespace

Result<std::string> complete_download(const std::string &part, const std::string &dir, const std::string &name) {
  for (int n = 0; n < 10000; ++n) {
    const std::string path = dir + "/" + (n == 0 ? name : numbered_name(name, n));
    const int err = move_no_replace(part, path);
    if (err == EEXIST) continue;
    if (err != 0) return errno_error("cannot move " + part + " to " + path + ": ", err);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      ::fsync(fd);  // the new name survives a power cut
      ::close(fd);
    }
    return path;
  }
  return Error{"too many files named like " + name + " in " + dir};
}

void discard_download_part(const std::string &part) { ::unlink(part.c_str()); }

} // namespace shell
