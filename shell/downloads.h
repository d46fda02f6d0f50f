// Where a page's download is saved: the user's download directory, under the
// base name the page suggests, never over an existing file.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/result.h"

namespace shell {

// The last path component of a suggested name; nullopt for "", "." and "..".
std::optional<std::string> download_base_name(std::string_view suggested);

// "name.ext" → "name (n).ext"; a name without extension (or a dot file) gets the suffix at its end.
std::string numbered_name(const std::string &name, int n);

// Creates an empty file dir/name, or dir/"name (1)"… when taken, with O_EXCL so
// two downloads never share a file. The path created.
Result<std::string> reserve_download_path(const std::string &dir, const std::string &name);

// Creates the hidden file dir/".name.<16 hex digits>.part" that the engine
// writes the download into, so that the user's name only ever holds a
// complete file. Its path.
Result<std::string> reserve_download_part(const std::string &dir, const std::string &name);

// Whether a file name is one that reserve_download_part makes.
bool is_download_part_name(std::string_view file_name);

// Makes a complete part file private (0600) and durable, then moves it to
// dir/name, or to "name (1)"… when taken, never over an existing file. The
// final path; on failure the part stays.
Result<std::string> complete_download(const std::string &part, const std::string &dir, const std::string &name);

// Removes what a download that did not complete wrote.
void discard_download_part(const std::string &part);

// Removes the part files that a run which ended mid-download left in dir:
// each is a whole copy of what was being saved, where the user does not look.
// Only regular files of this user with a part file's name go. The paths removed.
std::vector<std::string> remove_stale_download_parts(const std::string &dir);

} // namespace shell
