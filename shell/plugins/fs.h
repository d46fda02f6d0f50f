// The file service: whole-file access confined to the application's own
// directories by the grants' path scope.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/dirs.h"
#include "shell/plugin.h"

namespace shell {

// Allow and deny path patterns, "$APPCONFIG"-style variables resolved against
// the application directories. "**" spans directories, "*" and "?" do not.
class FsScope {
public:
  FsScope() = default;
  // `scope` is {"allow": [{"path": p}, ...], "deny": [...]}.
  FsScope(const nlohmann::json &scope, const AppDirs &dirs);
  // Every "scopes.fs" of the grant manifest (an object, or an array of them).
  static FsScope from_capabilities(const nlohmann::json &capabilities, const AppDirs &dirs);

  struct Resolved {
    std::string entry;  // parent resolved, the last component as written
    std::string file;   // fully resolved, a last link followed
  };
  // The resolved names when the path, symbolic links resolved, lies within
  // the scope: the entry itself and, if it is a link, what it leads to.
  std::optional<Resolved> admit(std::string_view path) const;
  bool admits(std::string_view path) const { return admit(path).has_value(); }
  // The entry alone, parents resolved, when it lies within the scope: for
  // commands that act on the name and never follow a link there, so what a
  // link names does not matter to them.
  std::optional<std::string> admit_entry(std::string_view path) const;
  // The directory, links resolved, that the first allow pattern admitting this
  // resolved path starts from: the commands act beneath it and nowhere else.
  std::optional<std::string> anchor_of(const std::string &resolved) const;

private:
  struct Pattern {
    std::string base;  // a resolved directory, compared literally
    std::string glob;  // the rest of the pattern
  };
  bool matches(const Pattern &p, const std::string &path) const;
  static std::optional<Pattern> parse(const std::string &pattern, const AppDirs &dirs);
  bool admits_resolved(const std::string &path) const;

  std::vector<Pattern> allow_, deny_;
};

// Whole-file reads that may be in flight at once. Each holds the file and its
// encoded copy until the page has it, so this bounds what reads can take of
// memory; further reads wait their turn.
inline constexpr int kMaxReadsInFlight = 4;

class ReadGate;

class FsPlugin : public Plugin {
public:
  FsPlugin();  // the scope comes from the grants at init
  explicit FsPlugin(FsScope scope);
  ~FsPlugin() override;
  FsPlugin(FsPlugin &&) = default;
  FsPlugin &operator=(FsPlugin &&) = default;

  std::string name() const override { return "fs"; }
  std::vector<Command> commands() override;
  void init(App &app) override;
  void on_exit(App &app) override;

  Response exists(const Request &request) const;
  Response read_file(const Request &request) const;
  // Raw bytes in the body; the headers carry "path" (percent-encoded) and "options" (JSON text).
  Response write_file(const Request &request) const;
  Response mkdir(const Request &request) const;
  Response remove(const Request &request) const;
  Response rename(const Request &request) const;

  // Removes, directly in each of `dirs` that the scope admits, the temporary
  // files of writes that a kill cut short: each is a whole copy of what was
  // being written (a staged import, the tokens) where nobody looks. Run at
  // start, before any write of this process is in flight.
  void remove_stale_temporaries(const std::vector<std::string> &dirs) const;

  // The file system's own walk beneath a directory instead of openat2, as on
  // kernels without it. For tests; the walk is the same either way.
  static void use_component_walk(bool on);

private:
  using Target = FsScope::Resolved;
  Result<Target> admit(const std::string &path) const;
  Result<std::string> admit_entry(const std::string &path) const;
  struct Place;
  Result<Place> place(const std::string &resolved) const;
  // The path admitted and placed: its entry (admitted as an entry alone), or
  // with follow_link what a link there leads to. A failure reads `failing` +
  // path + the system's message.
  Result<Place> reach(const std::string &path, bool follow_link, const char *failing) const;

  FsScope scope_;
  bool configured_ = false;
  std::shared_ptr<ReadGate> reads_;
};

} // namespace shell
