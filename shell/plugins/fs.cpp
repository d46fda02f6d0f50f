#include "shell/plugins/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib.h>

#include <array>
#include <cerrno>
#include <random>

#include "shell/plugins/args.h"
#include "shell/runtime.h"

namespace shell {

namespace {

// "**" matches anything, "*" and "?" anything but "/".
bool path_glob(std::string_view glob, std::string_view text) {
  if (glob.empty()) return text.empty();
  if (glob.starts_with("**")) {
    for (std::size_t i = 0; i <= text.size(); ++i)
      if (path_glob(glob.substr(2), text.substr(i))) return true;
    return false;
  }
  if (glob[0] == '*') {
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (path_glob(glob.substr(1), text.substr(i))) return true;
      if (i < text.size() && text[i] == '/') break;
    }
    return false;
  }
  if (text.empty()) return false;
  if (glob[0] == '?') return text[0] != '/' && path_glob(glob.substr(1), text.substr(1));
  return glob[0] == text[0] && path_glob(glob.substr(1), text.substr(1));
}

std::string with_error(std::string what, const std::string &path, int err) {
  return what + path + " with error: " + system_message(err);
}

std::string parent_of(const std::string &path) {
  const auto slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const auto n = rng();
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(n));
  return buf;
}

const nlohmann::json &options_of(const nlohmann::json &args) {
  static const nlohmann::json none = nlohmann::json::object();
  const auto it = args.find("options");
  return it != args.end() && it->is_object() ? *it : none;
}

std::optional<std::string> header(const Request &r, std::string_view name) {
  for (const auto &[k, v] : r.headers)
    if (g_ascii_strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
  return std::nullopt;
}

bool write_all(int fd, const Bytes &bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

} // namespace

// --- scope ------------------------------------------------------------------

FsScope::FsScope(const nlohmann::json &scope, const AppDirs &dirs) {
  auto take = [&](const char *key, std::vector<Pattern> &into) {
    const auto it = scope.find(key);
    if (it == scope.end() || !it->is_array()) return;
    for (const auto &entry : *it) {
      std::string text;
      if (entry.is_string()) text = entry.get<std::string>();
      else if (entry.is_object() && entry.contains("path") && entry["path"].is_string()) text = entry["path"];
      else continue;
      if (auto p = parse(text, dirs)) into.push_back(std::move(*p));
    }
  };
  if (!scope.is_object()) return;
  take("allow", allow_);
  take("deny", deny_);
}

FsScope FsScope::from_capabilities(const nlohmann::json &capabilities, const AppDirs &dirs) {
  FsScope out;
  auto add = [&](const nlohmann::json &manifest) {
    if (!manifest.is_object()) return;
    const auto scopes = manifest.find("scopes");
    if (scopes == manifest.end() || !scopes->is_object() || !scopes->contains("fs")) return;
    FsScope one((*scopes)["fs"], dirs);
    out.allow_.insert(out.allow_.end(), one.allow_.begin(), one.allow_.end());
    out.deny_.insert(out.deny_.end(), one.deny_.begin(), one.deny_.end());
  };
  if (capabilities.is_array())
    for (const auto &m : capabilities) add(m);
  else
    add(capabilities);
  return out;
}

std::optional<FsScope::Pattern> FsScope::parse(const std::string &pattern, const AppDirs &dirs) {
  if (pattern.starts_with('/')) return Pattern{"", pattern};
  static const std::array<std::pair<std::string_view, AppDirectory>, 5> variables{{
      {"$APPCONFIG", AppDirectory::config},
      {"$APPDATA", AppDirectory::data},
      {"$APPLOCALDATA", AppDirectory::local_data},
      {"$APPCACHE", AppDirectory::cache},
      {"$APPLOG", AppDirectory::log},
  }};
  for (const auto &[name, code] : variables) {
    if (!pattern.starts_with(name)) continue;
    const std::string rest = pattern.substr(name.size());
    if (!rest.empty() && rest[0] != '/') continue;  // "$APPDATAX" is another variable
    return Pattern{*dirs.get(static_cast<int>(code)), rest};
  }
  return std::nullopt;  // a variable we do not know admits nothing
}

bool FsScope::admits_resolved(const std::string &path) const {
  auto matches = [&](const Pattern &p) {
    if (p.base.empty()) return path_glob(p.glob, path);
    // The directory itself may lie behind a link (a linked home, say).
    const std::string base = resolve_path(p.base).value_or(normalize_path(p.base));
    if (!path.starts_with(base)) return false;
    std::string_view rest(path);
    rest.remove_prefix(base == "/" ? 0 : base.size());
    return path_glob(p.glob, rest);
  };
  for (const auto &p : deny_)
    if (matches(p)) return false;
  for (const auto &p : allow_)
    if (matches(p)) return true;
  return false;
}

std::optional<FsScope::Resolved> FsScope::admit(std::string_view path) const {
  if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) return std::nullopt;
  auto entry = resolve_path(path, false);
  auto file = resolve_path(path, true);
  if (!entry || !file || !admits_resolved(*entry) || !admits_resolved(*file)) return std::nullopt;
  return Resolved{std::move(*entry), std::move(*file)};
}

// --- plugin -----------------------------------------------------------------

FsPlugin::FsPlugin(FsScope scope) : scope_(std::move(scope)), configured_(true) {}

void FsPlugin::init(App &app) {
  if (configured_) return;
  const AppContext &ctx = app.context();
  scope_ = FsScope::from_capabilities(ctx.capabilities, AppDirs::from_env(ctx.identifier));
  configured_ = true;
}

std::vector<Command> FsPlugin::commands() {
  auto bind = [this](Response (FsPlugin::*fn)(const Request &) const) {
    return [this, fn](const Request &r, Reply reply) { reply((this->*fn)(r)); };
  };
  return {
      {"exists", RunOn::main, bind(&FsPlugin::exists)},
      {"read_file", RunOn::pool, bind(&FsPlugin::read_file)},
      {"write_file", RunOn::pool, bind(&FsPlugin::write_file)},
      {"mkdir", RunOn::pool, bind(&FsPlugin::mkdir)},
      {"remove", RunOn::pool, bind(&FsPlugin::remove)},
      {"rename", RunOn::pool, bind(&FsPlugin::rename)},
  };
}

std::optional<FsPlugin::Target> FsPlugin::check(const std::string &path, std::string *refusal) const {
  // Work on the resolved names, so what runs is what was checked.
  if (auto t = scope_.admit(path)) return t;
  *refusal = "forbidden path: " + path;
  return std::nullopt;
}

Response FsPlugin::exists(const Request &r) const {
  const auto path = string_arg(r.args, "path");
  if (!path) return Response::fail(bad_arg("path", "exists"));
  std::string refusal;
  const auto t = check(*path, &refusal);
  if (!t) return Response::fail(refusal);
  struct stat st{};
  return Response::ok(lstat(t->entry.c_str(), &st) == 0);
}

Response FsPlugin::read_file(const Request &r) const {
  const auto path = string_arg(r.args, "path");
  if (!path) return Response::fail(bad_arg("path", "read_file"));
  std::string refusal;
  const auto t = check(*path, &refusal);
  if (!t) return Response::fail(refusal);

  const int fd = ::open(t->file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Response::fail(with_error("failed to open file at path: ", *path, errno));
  struct stat st{};
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    const int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return Response::fail(with_error("failed to open file at path: ", *path, err));
  }
  Bytes bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Response::fail(with_error("failed to read file at path: ", *path, err));
    }
    bytes.insert(bytes.end(), buf, buf + n);
  }
  ::close(fd);
  return Response::raw(std::move(bytes));
}

Response FsPlugin::write_file(const Request &r) const {
  const auto encoded = header(r, "path");
  if (!encoded) return Response::fail("invalid args `path` for command `write_file`: missing the path header");
  g_autofree char *decoded = g_uri_unescape_string(encoded->c_str(), nullptr);
  if (!decoded) return Response::fail("invalid args `path` for command `write_file`: the path is not percent-encoded text");
  const std::string path = decoded;

  std::optional<unsigned> mode;
  if (const auto text = header(r, "options"); text && !text->empty()) {
    const auto options = nlohmann::json::parse(*text, nullptr, false);
    if (options.is_discarded()) return Response::fail("invalid args `options` for command `write_file`: not JSON");
    if (options.is_object() && options.contains("mode") && !options["mode"].is_null()) {
      const auto &m = options["mode"];
      if (!m.is_number_unsigned() || m.get<unsigned long long>() > 07777)
        return Response::fail("invalid args `options` for command `write_file`: `mode` must be permission bits");
      mode = m.get<unsigned>();
    }
  }

  std::string refusal;
  const auto t = check(path, &refusal);
  if (!t) return Response::fail(refusal);

  struct stat old{};
  const bool existed = ::stat(t->file.c_str(), &old) == 0;
  if (existed && S_ISDIR(old.st_mode)) return Response::fail(with_error("failed to open file at path: ", path, EISDIR));

  // A temporary file beside the target, renamed over it once complete: a
  // crash leaves the old file or the new one, never half of one. Being a
  // new file every time, it gets the requested mode even when the target existed.
  const std::string tmp = parent_of(t->file) + "/." + base_of(t->file) + "." + random_suffix() + ".tmp";
  const mode_t create_mode = mode ? static_cast<mode_t>(*mode) : 0666;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
  if (fd < 0) return Response::fail(with_error("failed to open file at path: ", path, errno));

  int err = 0;
  if (!mode && existed && fchmod(fd, old.st_mode & 07777) != 0) err = errno;
  if (!err && !write_all(fd, r.body)) err = errno;
  if (!err && fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(tmp.c_str(), t->file.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(tmp.c_str());
    return Response::fail(with_error("failed to write bytes to file at path: ", path, err));
  }
  if (const int dir = ::open(parent_of(t->file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    fsync(dir);  // the rename itself survives a crash
    ::close(dir);
  }
  return Response::ok();
}

Response FsPlugin::mkdir(const Request &r) const {
  const auto path = string_arg(r.args, "path");
  if (!path) return Response::fail(bad_arg("path", "mkdir"));
  std::string refusal;
  const auto t = check(*path, &refusal);
  if (!t) return Response::fail(refusal);
  const auto &options = options_of(r.args);
  const bool recursive = options.contains("recursive") && options["recursive"].is_boolean() && options["recursive"];
  if (recursive) {
    if (auto err = create_private_dirs(t->entry))
      return Response::fail("failed to create directory at path: " + *path + " with error: " + *err);
    return Response::ok();
  }
  if (::mkdir(t->entry.c_str(), 0700) != 0) return Response::fail(with_error("failed to create directory at path: ", *path, errno));
  return Response::ok();
}

Response FsPlugin::remove(const Request &r) const {
  const auto path = string_arg(r.args, "path");
  if (!path) return Response::fail(bad_arg("path", "remove"));
  std::string refusal;
  const auto t = check(*path, &refusal);
  if (!t) return Response::fail(refusal);
  if (::unlink(t->entry.c_str()) == 0) return Response::ok();
  int err = errno;
  if (err == EISDIR && ::rmdir(t->entry.c_str()) == 0) return Response::ok();
  if (err == EISDIR) err = errno;
  return Response::fail(with_error("failed to remove path: ", *path, err));
}

Response FsPlugin::rename(const Request &r) const {
  const auto from = string_arg(r.args, "oldPath");
  if (!from) return Response::fail(bad_arg("oldPath", "rename"));
  const auto to = string_arg(r.args, "newPath");
  if (!to) return Response::fail(bad_arg("newPath", "rename"));
  std::string refusal;
  const auto a = check(*from, &refusal);
  if (!a) return Response::fail(refusal);
  const auto b = check(*to, &refusal);
  if (!b) return Response::fail(refusal);
  if (::rename(a->entry.c_str(), b->entry.c_str()) != 0)
    return Response::fail("failed to rename old path: " + *from + " to new path: " + *to +
                          " with error: " + system_message(errno));
  return Response::ok();
}

} // namespace shell
