#include "shell/plugins/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <glib.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <random>
#include <utility>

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

Error with_error(const std::string &what, const std::string &path, int err) {
  return errno_error(what + path + " with error: ", err);
}

Error forbidden(const std::string &path) { return {"forbidden path: " + path}; }

constexpr const char *kNotRegular = " with error: not a regular file";

Error not_regular(const std::string &path) { return {"failed to open file at path: " + path + kNotRegular}; }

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


// A file descriptor that closes itself.
class Fd {
public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd &&o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd &operator=(Fd &&o) noexcept {
    if (this != &o) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

private:
  int fd_;
};

std::atomic<bool> component_walk{false};

// A name that would leave the directory it was resolved in: a link met where
// the check saw none (something swapped it in since), or a way out.
bool left_scope(int err) { return err == ELOOP || err == EXDEV; }

// A command's failure on `path`: a refusal when the name left the scope.
Error failure(const char *failing, const std::string &path, int err) {
  return left_scope(err) ? forbidden(path) : with_error(failing, path, err);
}

constexpr const char *kOpenFailure = "failed to open file at path: ";

// Opens one directory entry beneath `dir`, never through a link: a link is
// ELOOP, whatever the kernel would otherwise say about it.
int open_entry(int dir, const std::string &name, int flags) {
  const int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 || errno != ENOTDIR) return fd;
  struct stat st{};
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
  else errno = ENOTDIR;
  return -1;
}

// Opens the directory `rel` ("a/b", no "." or "..", "" for root itself)
// beneath the open directory `root`, following no link on the way. The check
// saw none there, so one now means the tree changed under us.
Fd open_beneath(int root, const std::vector<std::string> &rel) {
  if (!component_walk.load(std::memory_order_relaxed)) {
    std::string joined = ".";
    for (const auto &part : rel) joined += "/" + part;
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, root, joined.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return Fd(static_cast<int>(fd));
    component_walk = true;  // an older kernel: walk it ourselves from now on
  }
  Fd here(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const auto &part : rel) {
    if (!here.ok()) break;
    here = Fd(open_entry(here.get(), part, O_RDONLY | O_DIRECTORY));
  }
  return here;
}

std::vector<std::string> components(std::string_view rel) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < rel.size()) {
    std::size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    if (j > i) out.emplace_back(rel.substr(i, j - i));
    i = j + 1;
  }
  return out;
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

bool FsScope::matches(const Pattern &p, const std::string &path) const {
  if (p.base.empty()) return path_glob(p.glob, path);
  // The directory itself may lie behind a link (a linked home, say).
  const std::string base = resolve_path(p.base).value_or(normalize_path(p.base));
  if (!path.starts_with(base)) return false;
  std::string_view rest(path);
  rest.remove_prefix(base == "/" ? 0 : base.size());
  return path_glob(p.glob, rest);
}

bool FsScope::admits_resolved(const std::string &path) const {
  for (const auto &p : deny_)
    if (matches(p, path)) return false;
  for (const auto &p : allow_)
    if (matches(p, path)) return true;
  return false;
}

std::optional<std::string> FsScope::anchor_of(const std::string &resolved) const {
  for (const auto &p : allow_) {
    if (!matches(p, resolved)) continue;
    // The pattern's literal directories, up to its first wildcard.
    std::string literal = p.glob.substr(0, p.glob.find_first_of("*?"));
    if (literal.find('/') == std::string::npos) literal.clear();
    else literal.erase(literal.rfind('/'));
    std::string anchor = p.base.empty() ? "" : resolve_path(p.base).value_or(normalize_path(p.base));
    anchor = normalize_path((anchor.empty() ? "/" : anchor) + "/" + literal);
    return anchor;
  }
  return std::nullopt;
}

std::optional<std::string> FsScope::admit_entry(std::string_view path) const {
  if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) return std::nullopt;
  auto entry = resolve_path(path, false);
  if (!entry || !admits_resolved(*entry)) return std::nullopt;
  return entry;
}

std::optional<FsScope::Resolved> FsScope::admit(std::string_view path) const {
  if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) return std::nullopt;
  auto entry = resolve_path(path, false);
  auto file = resolve_path(path, true);
  if (!entry || !file || !admits_resolved(*entry) || !admits_resolved(*file)) return std::nullopt;
  return Resolved{std::move(*entry), std::move(*file)};
}

// --- reads in flight ----------------------------------------------------------

// Lets kMaxReadsInFlight reads run at once. A read's turn ends only when its
// answer has reached the page (the main loop hands answers over in order, so
// a task posted after the answer runs after it), not when the read returns:
// otherwise answers could pile up on the main loop without bound.
class ReadGate : public std::enable_shared_from_this<ReadGate> {
public:
  using Job = std::function<void()>;

  void enter(Job job) {
    std::unique_lock lock(m_);
    if (closed_) return;
    if (free_ == 0) {
      waiting_.push_back(std::move(job));  // a path and a reply: small
      return;
    }
    --free_;
    start(std::move(job), lock);
  }

  void leave() {
    std::unique_lock lock(m_);
    if (closed_) return;
    if (waiting_.empty()) {
      ++free_;
      return;
    }
    Job next = std::move(waiting_.front());
    waiting_.pop_front();
    start(std::move(next), lock);
  }

  // Drops what waits (its replies answer as dropped) and waits for what runs.
  void close() {
    std::deque<Job> dropped;
    std::unique_lock lock(m_);
    closed_ = true;
    dropped.swap(waiting_);
    idle_.wait(lock, [&] { return running_ == 0; });
    lock.unlock();
  }

private:
  void start(Job job, std::unique_lock<std::mutex> &lock) {
    ++running_;
    lock.unlock();
    auto self = shared_from_this();
    auto run = [self, job = std::move(job)] {
      job();
      std::lock_guard done(self->m_);
      if (--self->running_ == 0) self->idle_.notify_all();
    };
    try {
      std::thread(run).detach();
    } catch (const std::system_error &) {
      run();  // no thread to be had: read here
    }
  }

  std::mutex m_;
  std::condition_variable idle_;
  std::deque<Job> waiting_;
  int free_ = kMaxReadsInFlight;
  int running_ = 0;
  bool closed_ = false;
};

// --- plugin -----------------------------------------------------------------

FsPlugin::FsPlugin() : reads_(std::make_shared<ReadGate>()) {}

FsPlugin::FsPlugin(FsScope scope)
    : scope_(std::move(scope)), configured_(true), reads_(std::make_shared<ReadGate>()) {}

FsPlugin::~FsPlugin() {
  if (reads_) reads_->close();  // a read still running uses this plugin
}

void FsPlugin::on_exit(App &) {
  if (reads_) reads_->close();
}

void FsPlugin::init(App &app) {
  if (configured_) return;
  const AppContext &ctx = app.context();
  const AppDirs dirs = AppDirs::from_env(ctx.identifier);
  scope_ = FsScope::from_capabilities(ctx.capabilities, dirs);
  configured_ = true;
  // A second launch has handed over and ended before the plugins after the
  // single-instance one start, so no write of another process is in flight.
  remove_stale_temporaries({dirs.config, dirs.data, dirs.cache, dirs.log});
}


std::vector<Command> FsPlugin::commands() {
  auto bind = [this](Response (FsPlugin::*fn)(const Request &) const) {
    return [this, fn](const Request &r, Reply reply) { reply((this->*fn)(r)); };
  };
  return {
      {"exists", RunOn::main, bind(&FsPlugin::exists)},
      {"read_file", RunOn::pool,
       [this](const Request &r, Reply reply) {
         std::weak_ptr<ReadGate> gate = reads_;
         reads_->enter([this, r, reply, gate] {
           reply(read_file(r));
           App::post([gate] {
             if (auto g = gate.lock()) g->leave();
           });
         });
       }},
      {"write_file", RunOn::pool, bind(&FsPlugin::write_file)},
      {"mkdir", RunOn::pool, bind(&FsPlugin::mkdir)},
      {"remove", RunOn::pool, bind(&FsPlugin::remove)},
      {"rename", RunOn::pool, bind(&FsPlugin::rename)},
  };
}

void FsPlugin::use_component_walk(bool on) { component_walk = on; }

Result<FsPlugin::Target> FsPlugin::admit(const std::string &path) const {
  if (auto t = scope_.admit(path)) return std::move(*t);
  return forbidden(path);
}

Result<std::string> FsPlugin::admit_entry(const std::string &path) const {
  if (auto entry = scope_.admit_entry(path)) return std::move(*entry);
  return forbidden(path);
}

// Where a command acts: the entry's folder, opened beneath the scope's own
// directory, and the entry's name in it. The check above works on names; the
// command then works on this open folder, so a folder swapped for a link
// after the check cannot carry the command out of the scope.
struct FsPlugin::Place {
  Fd dir;
  std::string name;
};

// Fails with the errno behind it as the error's code: EXDEV or ELOOP when the
// name leads out of the scope.
Result<FsPlugin::Place> FsPlugin::place(const std::string &resolved) const {
  const auto anchor = scope_.anchor_of(resolved);
  if (!anchor) return errno_error("", EXDEV);
  Place out;
  if (resolved == *anchor) {
    // The scope's directory itself: its parent is the user's, not the page's.
    out.name = base_of(*anchor);
    out.dir = Fd(::open(parent_of(*anchor).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  } else {
    auto parts = components(std::string_view(resolved).substr(anchor->size()));
    out.name = parts.back();
    parts.pop_back();
    const Fd root(::open(anchor->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.ok()) out.dir = open_beneath(root.get(), parts);
  }
  if (!out.dir.ok()) return errno_error("", errno);
  if (out.name.empty()) return errno_error("", EINVAL);
  return out;
}

Result<FsPlugin::Place> FsPlugin::reach(const std::string &path, bool follow_link, const char *failing) const {
  std::string resolved;
  if (follow_link) {
    auto t = admit(path);
    if (!t) return Error{t.error()};
    resolved = std::move(t->file);
  } else {
    auto entry = admit_entry(path);
    if (!entry) return Error{entry.error()};
    resolved = std::move(*entry);
  }
  auto at = place(resolved);
  if (!at) return failure(failing, path, at.code());
  return std::move(*at);
}

Response FsPlugin::exists(const Request &r) const {
  const auto path = string_arg(r.args, "path");
  if (!path) return Response::fail(bad_arg("path", "exists"));
  // Whatever has the name counts, a link included: a start must see a bad
  // entry at one of its names to set it aside.
  const auto entry = admit_entry(*path);
  if (!entry) return Response::fail(entry);
  const auto at = place(*entry);
  if (!at && left_scope(at.code())) return Response::fail(forbidden(*path));
  struct stat st{};
  return Response::ok(at && fstatat(at->dir.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0);
}

Response FsPlugin::read_file(const Request &r) const {
  const auto path = string_arg(r.args, "path");
  if (!path) return Response::fail(bad_arg("path", "read_file"));
  const auto at = reach(*path, false, kOpenFailure);
  if (!at) return Response::fail(at);
  // Only a regular file is read, and the open never waits: a fifo or a device
  // under the name would hang the read, and a link there could name anything.
  Fd fd(open_entry(at->dir.get(), at->name, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (!fd.ok() && errno == ELOOP) return Response::fail(not_regular(*path));
  if (!fd.ok()) return Response::fail(failure(kOpenFailure, *path, errno));
  struct stat st{};
  if (fstat(fd.get(), &st) != 0) return Response::fail(with_error(kOpenFailure, *path, errno));
  if (S_ISDIR(st.st_mode)) return Response::fail(with_error(kOpenFailure, *path, EISDIR));
  if (!S_ISREG(st.st_mode)) return Response::fail(not_regular(*path));
  Bytes bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Response::fail(with_error("failed to read file at path: ", *path, errno));
    }
    bytes.insert(bytes.end(), buf, buf + n);
  }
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

  const auto at = reach(path, true, kOpenFailure);
  if (!at) return Response::fail(at);
  const int dir = at->dir.get();

  struct stat old{};
  const bool existed = fstatat(dir, at->name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(old.st_mode);
  if (existed && S_ISDIR(old.st_mode)) return Response::fail(with_error(kOpenFailure, path, EISDIR));

  // A temporary file beside the target, renamed over it once complete: a
  // crash leaves the old file or the new one, never half of one. Being a
  // new file every time, it gets the requested mode even when the target existed.
  const std::string tmp = "." + at->name + "." + random_suffix() + ".tmp";
  const mode_t create_mode = mode ? static_cast<mode_t>(*mode) : 0666;
  Fd fd(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode));
  if (!fd.ok()) return Response::fail(with_error(kOpenFailure, path, errno));

  int err = 0;
  if (!mode && existed && fchmod(fd.get(), old.st_mode & 07777) != 0) err = errno;
  if (!err && !write_all(fd.get(), r.body)) err = errno;
  if (!err && fsync(fd.get()) != 0) err = errno;
  if (::close(fd.release()) != 0 && !err) err = errno;
  // Replaces whatever entry has the name, a link included, and never follows one.
  if (!err && ::renameat(dir, tmp.c_str(), dir, at->name.c_str()) != 0) err = errno;
  if (err) {
    ::unlinkat(dir, tmp.c_str(), 0);
    return Response::fail(with_error("failed to write bytes to file at path: ", path, err));
  }
  fsync(dir);  // the rename itself survives a crash
  return Response::ok();
}

Response FsPlugin::mkdir(const Request &r) const {
  const auto path = string_arg(r.args, "path");
  if (!path) return Response::fail(bad_arg("path", "mkdir"));
  const auto &options = options_of(r.args);
  const bool recursive = options.contains("recursive") && options["recursive"].is_boolean() && options["recursive"];
  constexpr const char *failing = "failed to create directory at path: ";
  const auto failed = [&](int err) { return Response::fail(failure(failing, *path, err)); };
  if (!recursive) {
    const auto at = reach(*path, false, failing);
    if (!at) return Response::fail(at);
    if (::mkdirat(at->dir.get(), at->name.c_str(), 0700) != 0) return failed(errno);
    return Response::ok();
  }
  const auto t = admit(*path);
  if (!t) return Response::fail(t);

  // The scope's directory and what leads to it are the user's: made by name.
  // Below it, one folder at a time, each opened without following a link.
  const auto anchor = scope_.anchor_of(t->entry);
  if (!anchor) return failed(EXDEV);
  if (const auto made = create_private_dirs(*anchor); !made)
    return Response::fail(failing + *path + " with error: " + made.error());
  Fd here(::open(anchor->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!here.ok()) return failed(errno);
  const auto parts = components(std::string_view(t->entry).substr(anchor->size()));
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (::mkdirat(here.get(), parts[i].c_str(), 0700) != 0 && errno != EEXIST) return failed(errno);
    Fd next(open_entry(here.get(), parts[i], O_RDONLY | O_DIRECTORY));
    if (!next.ok()) return failed(errno == ENOTDIR && i + 1 == parts.size() ? EEXIST : errno);
    here = std::move(next);
  }
  return Response::ok();
}

Response FsPlugin::remove(const Request &r) const {
  const auto path = string_arg(r.args, "path");
  if (!path) return Response::fail(bad_arg("path", "remove"));
  constexpr const char *failing = "failed to remove path: ";
  const auto at = reach(*path, false, failing);
  if (!at) return Response::fail(at);
  int err = ::unlinkat(at->dir.get(), at->name.c_str(), 0) == 0 ? 0 : errno;
  if (err == EISDIR) err = ::unlinkat(at->dir.get(), at->name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
  if (err) return Response::fail(failure(failing, *path, err));
  // Gone only once the folder is on disk: a stale -wal must not come back
  // beside its database after a power cut.
  fsync(at->dir.get());
  return Response::ok();
}

Response FsPlugin::rename(const Request &r) const {
  const auto from = string_arg(r.args, "oldPath");
  if (!from) return Response::fail(bad_arg("oldPath", "rename"));
  const auto to = string_arg(r.args, "newPath");
  if (!to) return Response::fail(bad_arg("newPath", "rename"));
  // Both names are entries: the rename moves a link itself, never what it names.
  const auto a = admit_entry(*from);
  if (!a) return Response::fail(a);
  const auto b = admit_entry(*to);
  if (!b) return Response::fail(b);
  const auto failed = [&](int err) {
    return Response::fail(errno_error("failed to rename old path: " + *from + " to new path: " + *to + " with error: ", err));
  };
  const auto pa = place(*a);
  if (!pa) return left_scope(pa.code()) ? Response::fail(forbidden(*from)) : failed(pa.code());
  const auto pb = place(*b);
  if (!pb) return left_scope(pb.code()) ? Response::fail(forbidden(*to)) : failed(pb.code());
  if (::renameat(pa->dir.get(), pa->name.c_str(), pb->dir.get(), pb->name.c_str()) != 0) return failed(errno);
  // The new entry, and the old one's removal when it was another folder's,
  // survive a power cut only once their folders are on disk.
  fsync(pb->dir.get());
  struct stat sa{}, sb{};
  if (fstat(pa->dir.get(), &sa) != 0 || fstat(pb->dir.get(), &sb) != 0 || sa.st_dev != sb.st_dev ||
      sa.st_ino != sb.st_ino)
    fsync(pa->dir.get());
  return Response::ok();
}

namespace {

// The name write_file gives its temporary file: "." + name + "." + 16 hex digits + ".tmp".
bool is_write_temporary(std::string_view name) {
  constexpr std::size_t kSuffix = 1 + 16 + 4;  // ".", the digits, ".tmp"
  if (name.size() < 2 + kSuffix || name[0] != '.' || !name.ends_with(".tmp")) return false;
  const std::string_view tail = name.substr(name.size() - kSuffix);
  if (tail[0] != '.') return false;
  for (char c : tail.substr(1, 16))
    if (!g_ascii_isxdigit(c) || g_ascii_isupper(c)) return false;
  return true;
}

} // namespace

void FsPlugin::remove_stale_temporaries(const std::vector<std::string> &dirs) const {
  for (const auto &dir : dirs) {
    if (!scope_.admits(dir + "/" + ".x.0000000000000000.tmp")) continue;
    const auto at = place(*scope_.admit_entry(dir));
    if (!at) continue;
    Fd folder(open_entry(at->dir.get(), at->name, O_RDONLY | O_DIRECTORY));
    if (!folder.ok()) continue;
    const int walk_fd = ::dup(folder.get());
    if (walk_fd < 0) continue;
    DIR *walk = ::fdopendir(walk_fd);
    if (!walk) {
      ::close(walk_fd);
      continue;
    }
    bool removed = false;
    while (const dirent *e = ::readdir(walk)) {
      struct stat st{};
      if (!is_write_temporary(e->d_name)) continue;
      if (fstatat(folder.get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
      if (::unlinkat(folder.get(), e->d_name, 0) == 0) removed = true;
    }
    ::closedir(walk);
    if (removed) fsync(folder.get());
  }
}

} // namespace shell
