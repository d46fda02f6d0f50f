#include "shell/desktop_entry.h"

#include <gio/gio.h>

#include <cerrno>
#include <vector>

namespace shell::desktop_entry {

namespace {

constexpr const char *kGroup = "Desktop Entry";

// The string escapes of the desktop-entry format, as GKeyFile writes them.
std::string escape_value(const std::string &value) {
  std::string out;
  bool leading = true;
  for (char c : value) {
    if (leading && c == ' ') {
      out += "\\s";
      continue;
    }
    leading = false;
    switch (c) {
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\r':
      out += "\\r";
      break;
    default:
      out += c;
    }
  }
  return out;
}

Status run(std::vector<std::string> args) {
  std::vector<char *> argv;
  for (auto &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  g_autoptr(GError) error = nullptr;
  gint status = 0;
  // An argv array and no shell: the paths go through as they are.
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, &status,
                    &error))
    return gerror_error("failed to run " + args[0] + ": ", error);
  return {}; // its exit status is not ours to judge
}

} // namespace

std::string file_name(const std::string &executable) {
  g_autofree gchar *base = g_path_get_basename(executable.c_str());
  return std::string(base) + "-handler.desktop";
}

std::string launch_path(const std::string &executable, const char *appimage) {
  // The variable comes from whoever started us: trust it only as far as it
  // names a real file that could be the program.
  if (appimage && g_path_is_absolute(appimage) && g_file_test(appimage, G_FILE_TEST_IS_REGULAR)) return appimage;
  return executable;
}

std::optional<std::string> exec_value(const std::string &path) {
  if (path.find('\n') != std::string::npos) return std::nullopt;
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%'; // a bare "%" would read as a field code
    quoted += c;
  }
  return quoted + "\" %u";
}

std::string new_entry_text(const std::string &name, const std::string &exec, const std::string &mime_type) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         escape_value(name) +
         "\n"
         "Exec=" +
         escape_value(exec) +
         "\n"
         "Terminal=false\n"
         "MimeType=" +
         mime_type +
         "\n"
         "NoDisplay=true\n";
}

Status register_scheme(const Target &target, const std::string &scheme) {
  const std::string entry_name = file_name(target.executable);
  // The desktop's reader refuses an entry whose Exec is not text.
  if (!g_utf8_validate_len(target.launch_path.data(), target.launch_path.size(), nullptr))
    return Error{"the program path cannot go into a desktop entry (it is not valid UTF-8): " + target.launch_path};
  const auto exec = exec_value(target.launch_path);
  if (!exec)
    return Error{"the program path cannot go into a desktop entry (it holds a line break): " + target.launch_path};
  const std::string mime_type = "x-scheme-handler/" + scheme;

  g_autofree gchar *dir = g_build_filename(target.data_dir.c_str(), "applications", nullptr);
  if (g_mkdir_with_parents(dir, 0755) != 0) {
    const int err = errno;
    return errno_error(std::string("failed to create ") + dir + ": ", err);
  }
  g_autofree gchar *file = g_build_filename(dir, entry_name.c_str(), nullptr);

  g_autoptr(GKeyFile) keys = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  const auto flags = static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS | G_KEY_FILE_KEEP_TRANSLATIONS);
  bool write_new = false;
  if (!g_key_file_load_from_file(keys, file, flags, &error)) {
    if (g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT) || error->domain == G_KEY_FILE_ERROR)
      write_new = true;
    else
      return gerror_error(std::string("failed to read ") + file + ": ", error);
  }

  if (write_new) {
    g_autofree gchar *base = g_path_get_basename(target.executable.c_str());
    const std::string name = target.product_name.empty() ? base : target.product_name;
    const std::string text = new_entry_text(name, *exec, mime_type);
    g_clear_error(&error);
    if (!g_file_set_contents(file, text.data(), static_cast<gssize>(text.size()), &error))
      return gerror_error(std::string("failed to write ") + file + ": ", error);
  } else if (g_key_file_has_group(keys, kGroup)) {
    bool changed = false;
    g_autofree gchar *old_mime = g_key_file_get_value(keys, kGroup, "MimeType", nullptr);
    const std::string old = old_mime ? old_mime : "";
    g_auto(GStrv) listed = g_strsplit(old.c_str(), ";", -1);
    if (!g_utf8_validate_len(old.data(), old.size(), nullptr)) {
      // The desktop cannot read such a list at all: ours first, then the
      // others' types that are text.
      std::string rebuilt = mime_type + ";";
      for (gchar **t = listed; *t; ++t)
        if (**t && mime_type != *t && g_utf8_validate(*t, -1, nullptr)) rebuilt += std::string(*t) + ";";
      g_key_file_set_value(keys, kGroup, "MimeType", rebuilt.c_str());
      changed = true;
    } else if (!g_strv_contains(listed, mime_type.c_str())) {
      g_key_file_set_value(keys, kGroup, "MimeType", (mime_type + ";" + old).c_str());
      changed = true;
    }
    g_autofree gchar *old_exec = g_key_file_get_string(keys, kGroup, "Exec", nullptr);
    if (!old_exec || *exec != old_exec) {
      g_key_file_set_string(keys, kGroup, "Exec", exec->c_str());
      changed = true;
    }
    g_clear_error(&error);
    if (changed && !g_key_file_save_to_file(keys, file, &error))
      return gerror_error(std::string("failed to write ") + file + ": ", error);
  }
  // A file that reads but is not a desktop entry is someone else's: leave it.

  if (auto ran = run({"update-desktop-database", dir}); !ran) return ran;
  return run({"xdg-mime", "default", entry_name, mime_type});
}

} // namespace shell::desktop_entry
