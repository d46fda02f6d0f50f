// Registers the program as the desktop's handler of a URL scheme: a desktop
// entry under the user's data directory, then the desktop's own two commands.
#pragma once
#include <optional>
#include <string>

#include "shell/result.h"

namespace shell::desktop_entry {

struct Target {
  std::string executable;   // absolute path of the running program
  std::string launch_path;  // what the entry starts: the AppImage when there is one, else the executable
  std::string data_dir;     // the user's data base directory ($XDG_DATA_HOME or ~/.local/share)
  std::string product_name; // the entry's Name; the executable's file name when empty
};

// The executable's file name followed by "-handler.desktop".
std::string file_name(const std::string &executable);

// The launch path: the AppImage named by the environment when it is an
// absolute path to an existing regular file, else the executable.
std::string launch_path(const std::string &executable, const char *appimage);

// "\"<path>\" %u" with the path quoted by the desktop-entry rules; nullopt
// when the path holds a line break, which no entry can carry safely.
std::optional<std::string> exec_value(const std::string &path);

// The seven lines of a new entry.
std::string new_entry_text(const std::string &name, const std::string &exec, const std::string &mime_type);

// Writes or brings up to date the entry for "x-scheme-handler/<scheme>", then
// runs update-desktop-database and xdg-mime default.
Status register_scheme(const Target &target, const std::string &scheme);

} // namespace shell::desktop_entry
