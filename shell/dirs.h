// The per-user directories of the application, named after its identifier,
// and the path helpers the file, path and SQL services share.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/result.h"

namespace shell {

// Directory codes as the page bindings number them.
enum class AppDirectory : int {
  config = 13,
  data = 14,
  local_data = 15,
  cache = 16,
  log = 17,
};

struct AppDirs {
  std::string config;      // $XDG_CONFIG_HOME/<id>, else ~/.config/<id>
  std::string data;        // $XDG_DATA_HOME/<id>, else ~/.local/share/<id>
  std::string local_data;  // the same directory as data on Linux
  std::string cache;       // $XDG_CACHE_HOME/<id>, else ~/.cache/<id>
  std::string log;         // <local_data>/logs

  // Reads the environment at every call (tests change it).
  static AppDirs from_env(const std::string &identifier);

  std::optional<std::string> get(int code) const;
};

// The user's data base directory: $XDG_DATA_HOME, else ~/.local/share.
std::string user_data_home();

// The user's download directory as the desktop names it (user-dirs.dirs), else
// ~/Downloads.
std::string user_download_dir();

// "." and ".." resolved, repeated and trailing "/" dropped; no file system access.
std::string normalize_path(std::string_view path);

// Absolute path with symbolic links resolved as far as it exists; missing
// components are taken as written. A last component that is a link is followed
// only with follow_last. Nothing for a relative path or a link loop.
std::optional<std::string> resolve_path(std::string_view path, bool follow_last = true);

// Creates the directory and missing parents, each new one 0700. An existing
// directory is fine. Fails with the system's message.
Status create_private_dirs(const std::string &path);

// The user's words for a failure of errno `err` that lies with the folder dir
// itself ("the folder … is full", "the folder … cannot be written (…)"), or
// nullopt when the failure is of another kind.
std::optional<std::string> folder_words(const std::string &dir, int err);

// Why a new file of `needed` bytes cannot be made in dir, in words that name
// the folder; nullopt when nothing is wrong with it.
std::optional<std::string> folder_write_problem(const std::string &dir, std::uint64_t needed);

} // namespace shell
