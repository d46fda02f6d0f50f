/*
 * Derives the application's per-user directories from the XDG variables, falling back to folders
 * under the home directory, which comes from HOME, then the password database, then "/". split and
 * join_parts underlie both normalize_path, which works on text alone, and resolve_path, which
 * consults the file system for each component. create_private_dirs builds missing directories one
 * level at a time, and folder_write_problem checks access and free space, turning failures into
 * words through folder_words.
 */
#include "shell/dirs.h"

#include <glib.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

namespace shell {

namespace {

std::string home_dir() {
  if (const char *home = std::getenv("HOME"); home && *home) return home;
  // If the entry does not fit this buffer, getpwuid_r fails and the home falls back to "/".
  std::vector<char> buf(16384);
  passwd pw{}, *out = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir) return out->pw_dir;
  return "/";
}

// An XDG variable counts only when it holds an absolute path.
std::string base_dir(const char *variable, const char *fallback) {
  // A relative value is ignored, so the fallback under the home is used instead.
  if (const char *v = std::getenv(variable); v && v[0] == '/') return normalize_path(v);
  return normalize_path(home_dir() + "/" + fallback);
}

// Empty parts are dropped: "/a//b/" gives {"a", "b"}, and "" gives nothing.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t j = path.find('/', i);
    const std::size_t end = j == std::string_view::npos ? path.size() : j;
    if (end > i) parts.emplace_back(path.substr(i, end - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return parts;
}

std::string join_parts(const std::vector<std::string> &parts) {
  // No parts means the root.
  if (parts.empty()) return "/";
  std::string out;
  for (const auto &p : parts) out += "/" + p;
  return out;
}

} // namespace

AppDirs AppDirs::from_env(const std::string &identifier) {
  AppDirs d;
  d.config = base_dir("XDG_CONFIG_HOME", ".config") + "/" + identifier;
  d.data = user_data_home() + "/" + identifier;
  d.local_data = d.data;
  d.cache = base_dir("XDG_CACHE_HOME", ".cache") + "/" + identifier;
  d.log = d.local_data + "/logs";
  return d;
}

std::string user_data_home() { return base_dir("XDG_DATA_HOME", ".local/share"); }

std::string user_download_dir() {
  const char *dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (dir && *dir) return dir;
  return normalize_path(home_dir() + "/Downloads");
}

// Any code outside 13 to 17, such as 12, gives nullopt.
std::optional<std::string> AppDirs::get(int code) const {
  switch (static_cast<AppDirectory>(code)) {
  case AppDirectory::config: return config;
  case AppDirectory::data: return data;
  case AppDirectory::local_data: return local_data;
  case AppDirectory::cache: return cache;
  case AppDirectory::log: return log;
  }
  return std::nullopt;
}

std::string normalize_path(std::string_view path) {
  const bool absolute = path.starts_with('/');
  std::vector<std::string> out;
  for (auto &part : split(path)) {
    if (part == ".") continue;
    if (part == "..") {
      // At the root of an absolute path ".." is dropped ("/../a" becomes "/a"); a relative path
      // keeps leading ones ("a/../.." becomes "..").
      if (!out.empty() && out.back() != "..") out.pop_back();
      else if (!absolute) out.push_back(part);
      continue;
    }
    out.push_back(std::move(part));
  }
  if (absolute) return join_parts(out);
  // A relative path that cancels out, such as "a/..", becomes ".".
  if (out.empty()) return ".";
  std::string text = out.front();
  for (std::size_t i = 1; i < out.size(); ++i) text += "/" + out[i];
  return text;
}

std::optional<std::string> resolve_path(std::string_view path, bool follow_last) {
  if (!path.starts_with('/')) return std::nullopt;
  std::deque<std::string> todo;
  for (auto &p : split(path)) todo.push_back(std::move(p));
  std::vector<std::string> done;
  int hops = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      // Because done holds the resolved path, ".." climbs from a link's real target, not from the
      // link as written.
      if (!done.empty()) done.pop_back();
      continue;
    }
    done.push_back(part);
    // Every component is looked at, even below one that is missing: a later
    // ".." can climb back out of the missing one to a real link.
    const std::string here = join_parts(done);
    struct stat st{};
    // A missing component stays in the result as written.
    if (lstat(here.c_str(), &st) != 0) continue;
    if (!S_ISLNK(st.st_mode) || (todo.empty() && !follow_last)) continue;
    // More than 40 link expansions over the whole path are taken as a loop.
    if (++hops > 40) return std::nullopt;
    // Room for the target plus one, or 4096 bytes when the link reports no size; readlink does not
    // terminate, so only n bytes are used.
    std::vector<char> target(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096);
    const ssize_t n = readlink(here.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    const std::string_view link(target.data(), static_cast<std::size_t>(n));
    // The link's own component is replaced by its target: an absolute target restarts from the
    // root, a relative one resolves against the parent.
    done.pop_back();
    if (link.starts_with('/')) done.clear();
    auto parts = split(link);
    // Queued in front, so the target's parts are resolved before the rest of the path.
    todo.insert(todo.begin(), parts.begin(), parts.end());
  }
  return join_parts(done);
}

Status create_private_dirs(const std::string &path) {
  const std::string norm = normalize_path(path);
  struct stat st{};
  if (stat(norm.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // An existing file that is not a directory fails as EEXIST.
    return errno_error("", EEXIST);
  }
  std::string prefix;
  for (const auto &part : split(norm)) {
    // A relative path's first part takes no leading slash.
    if (!norm.starts_with('/') && prefix.empty()) prefix = part;
    else prefix += "/" + part;
    // Existing parents pass through EEXIST and keep their own modes.
    if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return errno_error("", errno);
  }
  // Checked again, since EEXIST on the last part may have come from a file of that name.
  if (stat(norm.c_str(), &st) != 0) return errno_error("", errno);
  if (!S_ISDIR(st.st_mode)) return errno_error("", ENOTDIR);
  return {};
}

std::optional<std::string> folder_words(const std::string &dir, int err) {
  switch (err) {
  case ENOSPC:
  case EDQUOT: return "the folder " + dir + " is full";
  case EACCES:
  case EPERM:
  case EROFS: return "the folder " + dir + " cannot be written (" + system_message(err) + ")";
  default: return std::nullopt;
  }
}

std::optional<std::string> folder_write_problem(const std::string &dir, std::uint64_t needed) {
  // No write access: folder words for permission errors, else a general "cannot be used", for
  // example for ENOENT.
  if (::access(dir.c_str(), W_OK) != 0) {
    const int err = errno;
    if (auto words = folder_words(dir, err)) return words;
    return "the folder " + dir + " cannot be used (" + system_message(err) + ")";
  }
  struct statvfs fs{};
  // When the file system cannot be queried, no problem is reported.
  if (::statvfs(dir.c_str(), &fs) != 0) return std::nullopt;
  // The blocks kept back for the administrator are free to root alone.
  const std::uint64_t blocks = ::geteuid() == 0 ? fs.f_bfree : fs.f_bavail;
  // Free bytes are blocks times fragment size: 1000 blocks of 4096 give 4096000 bytes.
  if (needed > blocks * static_cast<std::uint64_t>(fs.f_frsize)) return folder_words(dir, ENOSPC);
  return std::nullopt;
}

} // namespace shell
