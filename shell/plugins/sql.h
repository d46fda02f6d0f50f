// The SQL service: pools of SQLite connections by database name, shared by
// every window. Each connection runs its statements one at a time, in arrival
// order, on a worker thread of its own.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "shell/plugin.h"

namespace shell {

// How long a statement may run before it is stopped. Statements that read or
// write the whole file (VACUUM, the integrity checks) grow with the file, not
// with the statement, and get far longer. A pool that closes (a reload, an
// import swap, the exit) gives what is running a moment to end, then stops it.
struct SqlTimeLimits {
  std::chrono::milliseconds statement{10'000};
  std::chrono::milliseconds whole_file{600'000};
  std::chrono::milliseconds closing{1'000};
};

class SqlPlugin : public Plugin {
public:
  // Whether VACUUM INTO may write a copy at that (absolute) path.
  using PathCheck = std::function<bool(const std::string &)>;

  static constexpr std::size_t kConnectionsPerPool = 4;
  static constexpr int kBusyTimeoutMs = 5000;
  static constexpr std::size_t kStatementCache = 100;
  // The largest text or blob one value may be. SQLite's functions run inside one
  // step, where no time limit can reach them, and some cost the product of their
  // arguments' lengths (instr, replace): at this size the worst such call takes
  // about two seconds on a busy machine. A bank page as JSON (500 rows) is a
  // few hundred KiB at most.
  static constexpr int kMaxValueBytes = 512 * 1024;
  // A LIKE or GLOB costs the pattern's length times the text's.
  static constexpr int kMaxLikePattern = 1000;
  // What one call of a function whose cost is the product of its arguments'
  // lengths (instr, replace, the trims) may work through: well under a second.
  // A LIKE step decodes and folds a character, so its product gets half. Every
  // call in a statement also counts against the statement's time, so no count
  // of calls outruns it.
  static constexpr long long kMaxCallWork = 1LL << 27;
  static constexpr long long kMaxLikeWork = kMaxCallWork / 2;
  // What one statement's answer may hold in memory while it is built (blobs
  // cross as arrays of numbers, so a byte of blob counts as a JSON number): room
  // for every row of a 100,000-transaction history at once, which no screen asks.
  static constexpr std::size_t kMaxAnswerBytes = 128u * 1024 * 1024;
  using TimeLimits = SqlTimeLimits;

  // Databases in the application configuration directory, copies only into
  // the application's own directories; both taken from the context at init.
  SqlPlugin();
  // Databases in `directory` (tests).
  SqlPlugin(std::string directory, PathCheck copy_allowed, std::size_t connections = kConnectionsPerPool,
            TimeLimits limits = {});
  ~SqlPlugin() override;

  std::string name() const override { return "sql"; }
  std::vector<Command> commands() override;
  void init(App &app) override;
  void on_exit(App &app) override;

  // The command bodies; each answers the reply exactly once, perhaps from a worker thread.
  void load(const nlohmann::json &args, Reply reply);
  void select(const nlohmann::json &args, Reply reply);
  void execute(const nlohmann::json &args, Reply reply);
  void close(const nlohmann::json &args, Reply reply);

  // Closes every pool; what is queued or running gets the closing time limit.
  void close_all();

  // Waits until no statement thread is left in any pool, a worker finishing a
  // call after its pool closed included; false if one still runs after `limit`.
  static bool workers_end_within(std::chrono::milliseconds limit);

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

} // namespace shell
