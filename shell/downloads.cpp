#include "shell/downloads.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "shell/dirs.h"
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

constexpr std::string_view kPartSuffix = ".part";
constexpr std::size_t kPartTagBytes = 8;  // 16 hex digits

// `what` and the system's message, or the folder's words when the folder is the cause.
Error save_error(const std::string &dir, std::string what, int err) {
  if (auto words = folder_words(dir, err)) return Error{std::move(*words)};
  return errno_error(std::move(what), err);
}

enum class Claim { made, taken };

// Creates `path` as a new empty file: never follows a link or opens what is
// already there, so a name is only ever ours once we made it.
Result<Claim> claim_name(const std::string &dir, const std::string &path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) {
    ::close(fd);
    return Claim::made;
  }
  const int err = errno;
  if (err == EEXIST) return Claim::taken;
  return save_error(dir, "cannot create " + path + ": ", err);
}

// The first of `tries` names `name_at(i)` that could be claimed; `exhausted`
// when every one was taken.
template <typename NameAt>
Result<std::string> claim_first(const std::string &dir, int tries, NameAt name_at, std::string exhausted) {
  for (int i = 0; i < tries; ++i) {
    Result<std::string> path = name_at(i);
    if (!path) return path;
    const auto claim = claim_name(dir, *path);
    if (!claim) return Error{claim.error()};
    if (*claim == Claim::made) return path;
  }
  return Error{std::move(exhausted)};
}

} // namespace

Result<std::string> reserve_download_path(const std::string &dir, const std::string &name) {
  return claim_first(
      dir, 10000, [&](int n) { return dir + "/" + (n == 0 ? name : numbered_name(name, n)); },
      "too many files named like " + name + " in " + dir);
}

Result<std::string> reserve_download_part(const std::string &dir, const std::string &name) {
  return claim_first(
      dir, 100,
      [&](int) -> Result<std::string> {
        const auto tag = random_hex(kPartTagBytes);
        if (!tag) return Error{tag.error()};
        return dir + "/." + name + "." + *tag + std::string(kPartSuffix);
      },
      "no free temporary name for " + name + " in " + dir);
}

bool is_download_part_name(std::string_view file) {
  constexpr std::size_t tag = 2 * kPartTagBytes;
  // "." name "." tag ".part", with a name of at least one character
  if (file.size() < 1 + 1 + 1 + tag + kPartSuffix.size()) return false;
  if (!file.starts_with('.') || !file.ends_with(kPartSuffix)) return false;
  const std::string_view rest = file.substr(0, file.size() - kPartSuffix.size());
  const std::string_view hex = rest.substr(rest.size() - tag);
  for (const char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return rest[rest.size() - tag - 1] == '.';
}

namespace {

struct FdCloser {
  void operator()(const int *fd) const {
    if (*fd >= 0) ::close(*fd);
    delete fd;
  }
};
using Fd = std::unique_ptr<int, FdCloser>;
Fd fd_of(int fd) { return Fd(new int(fd)); }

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
  {
    // The engine's process wrote the part with the default bits and closed it
    // without a sync: the whole budget must neither be readable by others nor
    // lost to a power cut after its rename.
    const Fd fd = fd_of(::open(part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (*fd < 0) return save_error(dir, "cannot move " + part + " to " + dir + "/" + name + ": ", errno);
    struct stat st{};
    if (::fstat(*fd, &st) != 0) return errno_error("cannot save " + part + ": ", errno);
    if (!S_ISREG(st.st_mode)) return Error{"cannot save " + part + ": not a regular file"};
    if (::fchmod(*fd, S_IRUSR | S_IWUSR) != 0) return save_error(dir, "cannot save " + part + ": ", errno);
    if (::fsync(*fd) != 0) return save_error(dir, "cannot save " + part + ": ", errno);
  }
  for (int n = 0; n < 10000; ++n) {
    const std::string path = dir + "/" + (n == 0 ? name : numbered_name(name, n));
    const int err = move_no_replace(part, path);
    if (err == EEXIST) continue;
    if (err != 0) return save_error(dir, "cannot move " + part + " to " + path + ": ", err);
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

std::vector<std::string> remove_stale_download_parts(const std::string &dir) {
  std::vector<std::string> removed;
  const Fd dir_fd = fd_of(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (*dir_fd < 0) return removed;
  const int list_fd = ::dup(*dir_fd);
  if (list_fd < 0) return removed;
  DIR *listing = ::fdopendir(list_fd);
  if (!listing) {
    ::close(list_fd);
    return removed;
  }
  const uid_t me = ::geteuid();
  while (const dirent *entry = ::readdir(listing)) {
    const std::string file = entry->d_name;
    if (!is_download_part_name(file)) continue;
    // Never through a link, never another account's file, never a folder.
    struct stat st{};
    if (::fstatat(*dir_fd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != me) continue;
    if (::unlinkat(*dir_fd, file.c_str(), 0) == 0) removed.push_back(dir + "/" + file);
  }
  ::closedir(listing);
  return removed;
}

} // namespace shell
