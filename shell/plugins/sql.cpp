#include "shell/plugins/sql.h"

#include <unistd.h>

#include <map>
#include <mutex>
#include <vector>

#include "shell/dirs.h"
#include "shell/plugins/args.h"
#include "shell/plugins/fs.h"
#include "shell/plugins/sql_worker.h"
#include "shell/runtime.h"

namespace shell {

namespace {

using sql::Clock;
using sql::Connection;
using sql::ConnectionPtr;
using sql::Job;
using sql::open_connection;

constexpr const char *kClosedPool = "attempted to acquire a connection on a closed pool";
constexpr const char *kNulInQuery = "the query holds a NUL character; SQL text cannot contain one";
// Past the closing time, for a stopped statement to unwind and its answer to go.
constexpr std::chrono::milliseconds kClosingSlack{250};

// "sqlite:" and a plain file name: no directory part, no URI, nothing special.
Result<std::string> file_name_of(const std::string &db) {
  constexpr std::string_view prefix = "sqlite:";
  std::string name = db.starts_with(prefix) ? db.substr(prefix.size()) : "";
  // Traced: "sqlite:notes.db" gives "notes.db", while "notes.db" without the prefix, "sqlite:../x"
  // and "sqlite:." are refused, so the file lands directly in the plugin's directory.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return Error{"invalid database name " + db + ": expected \"sqlite:\" and a file name"};
  return name;
}

class Pool {
public:
  // The copy check and the limits are held by reference to the plugin's own fields, not copied. A
  // maximum below one is taken as one.
  Pool(std::string file, const SqlPlugin::PathCheck &copy_allowed, const SqlPlugin::TimeLimits &limits,
       std::size_t max)
      : file_(std::move(file)), copy_allowed_(copy_allowed), limits_(limits), max_(max < 1 ? 1 : max) {}

  // Opens the first connection, so a file that cannot be opened fails the load.
  Status open() {
    auto conn = open_connection(file_, copy_allowed_, limits_);
    if (!conn) return Error{conn.error()};
    conns_.push_back(std::move(*conn));
    return {};
  }

  // Hands the job to the least busy connection, opening another while all are busy.
  bool submit(const Job &job) {
    std::lock_guard lock(m_);
    if (closed_) return false;
    Connection *best = nullptr;
    std::size_t least = 0;
    for (const auto &c : conns_) {
      const std::size_t n = pending(*c);
      // When two connections are equally busy, the earlier one is kept.
      if (!best || n < least) best = c.get(), least = n;
    }
    // Another connection opens only when there is none, or when even the least busy one has work
    // and the maximum allows it. With a maximum of 3 and pending counts {2, 1} a third opens; with
    // {2, 0} the idle one takes the job. If opening fails, the busy connection still gets the job.
    if ((!best || least > 0) && conns_.size() < max_) {
      if (auto conn = open_connection(file_, copy_allowed_, limits_)) {
        best = conn->get();
        conns_.push_back(std::move(*conn));
      }
    }
    // The result is false when the pool is closed or has no connection, and run takes that as a
    // cue to look for a newer pool.
    if (!best) return false;
    sql::submit(*best, job);
    return true;
  }

  // Statements already queued still run, within the closing time; later ones are refused.
  void close() {
    std::vector<ConnectionPtr> conns;
    {
      std::lock_guard lock(m_);
      closed_ = true;
      // The connections are taken out under the lock, so a submit racing with close finds the pool
      // closed and empty, and the closing itself runs outside the lock.
      conns.swap(conns_);
    }
    for (auto &c : conns) close_within(*c, limits_.closing);
    // Each runs its queue and closes its file; none is waited for past the
    // closing time (and a moment for the worker to notice it).
    const auto until = Clock::now() + limits_.closing + kClosingSlack;
    // The deadline is taken once for all the connections, not once per connection.
    for (auto &c : conns) end_by(std::move(c), until);
  }

private:
  std::string file_;
  const SqlPlugin::PathCheck &copy_allowed_;
  const SqlPlugin::TimeLimits &limits_;
  std::size_t max_;
  std::mutex m_;
  std::vector<ConnectionPtr> conns_;
  bool closed_ = false;
};

} // namespace

struct SqlPlugin::Impl {
  std::string directory;
  PathCheck copy_allowed;
  std::size_t connections = kConnectionsPerPool;
  TimeLimits limits;
  std::mutex m;
  std::map<std::string, std::shared_ptr<Pool>> pools;

  std::shared_ptr<Pool> find(const std::string &db) {
    std::lock_guard lock(m);
    auto it = pools.find(db);
    return it == pools.end() ? nullptr : it->second;
  }

  void run(const nlohmann::json &args, Reply reply, bool want_rows, const char *command) {
    const auto db = string_arg(args, "db");
    if (!db) return reply(Response::fail(bad_arg("db", command)));
    const auto query = string_arg(args, "query");
    if (!query) return reply(Response::fail(bad_arg("query", command)));
    // SQLite would end the text at the NUL and run only what comes before it.
    if (query->find('\0') != std::string::npos) return reply(Response::fail(kNulInQuery));
    nlohmann::json values = nlohmann::json::array();
    // A missing or null `values` binds nothing.
    if (const auto it = args.find("values"); it != args.end() && !it->is_null()) {
      if (!it->is_array())
        return reply(Response::fail(std::string("invalid args `values` for command `") + command +
                                    "`: expected an array"));
      values = *it;
    }
    auto pool = find(*db);
    if (!pool) return reply(Response::fail("database " + *db + " not loaded"));
    // The job copies the query and takes the values, so it no longer depends on args once it is
    // queued.
    sql::Job job{[query = *query, values = std::move(values), want_rows](sql::Connection &c) {
                   return sql::run(c, query, values, want_rows);
                 },
                 reply};
    // A second load may have put a new pool in place of this one meanwhile.
    while (!pool->submit(job)) {
      auto now = find(*db);
      // If the same pool is still in the map, it was closed and not replaced; otherwise the retry
      // goes to the newer pool.
      if (now == pool) return reply(Response::fail(kClosedPool));
      pool = std::move(now);
    }
  }
};

SqlPlugin::SqlPlugin() : impl_(std::make_unique<Impl>()) {}

SqlPlugin::SqlPlugin(std::string directory, PathCheck copy_allowed, std::size_t connections, TimeLimits limits)
    : impl_(std::make_unique<Impl>()) {
  impl_->directory = std::move(directory);
  impl_->copy_allowed = std::move(copy_allowed);
  impl_->connections = connections;
  impl_->limits = limits;
}

SqlPlugin::~SqlPlugin() { close_all(); }

void SqlPlugin::init(App &app) {
  // A directory given to the constructor skips this step, and the copy check passed along with it
  // is kept.
  if (!impl_->directory.empty()) return;
  const AppDirs dirs = AppDirs::from_env(app.context().identifier);
  impl_->directory = dirs.config;
  // VACUUM INTO writes where the file service may: the grants' own scope.
  auto own = std::make_shared<FsScope>(FsScope::from_capabilities(app.context().capabilities, dirs));
  // The scope is shared, so every copy of the check uses the same one.
  impl_->copy_allowed = [own](const std::string &path) { return own->admits(path); };
}

void SqlPlugin::on_exit(App &) { close_all(); }

std::vector<Command> SqlPlugin::commands() {
  return {
      {"load", RunOn::pool, [this](const Request &r, Reply reply) { load(r.args, std::move(reply)); }},
      {"select", RunOn::pool, [this](const Request &r, Reply reply) { select(r.args, std::move(reply)); }},
      {"execute", RunOn::pool, [this](const Request &r, Reply reply) { execute(r.args, std::move(reply)); }},
      {"close", RunOn::pool, [this](const Request &r, Reply reply) { close(r.args, std::move(reply)); }},
  };
}

void SqlPlugin::load(const nlohmann::json &args, Reply reply) {
  const auto db = string_arg(args, "db");
  if (!db) return reply(Response::fail(bad_arg("db", "load")));
  const auto file = file_name_of(*db);
  if (!file) return reply(Response::fail(file));
  if (const auto made = create_private_dirs(impl_->directory); !made)
    return reply(
        Response::fail("failed to create directory at path: " + impl_->directory + " with error: " + made.error()));

  auto pool = std::make_shared<Pool>(impl_->directory + "/" + *file, impl_->copy_allowed, impl_->limits,
                                     impl_->connections);
  // The new pool opens before it replaces anything, so a failed load leaves the old pool serving.
  if (const auto opened = pool->open(); !opened) {
    // SQLite says only "unable to open database file" when the folder is the cause.
    const std::string path = impl_->directory + "/" + *file;
    // The folder is examined only when the file is absent; an existing file that fails to open
    // reports SQLite's own error.
    if (::access(path.c_str(), F_OK) != 0)
      if (const auto problem = folder_write_problem(impl_->directory, 0))
        return reply(Response::fail("cannot create the database " + path + ": " + *problem));
    return reply(Response::fail(opened));
  }
  std::shared_ptr<Pool> old;
  {
    std::lock_guard lock(impl_->m);
    auto &slot = impl_->pools[*db];
    old = std::move(slot);
    slot = std::move(pool);
  }
  // The old pool is closed outside the lock, because closing may wait for its workers for up to
  // the closing time.
  if (old) old->close();
  reply(Response::ok(*db));
}

void SqlPlugin::select(const nlohmann::json &args, Reply reply) { impl_->run(args, std::move(reply), true, "select"); }

void SqlPlugin::execute(const nlohmann::json &args, Reply reply) { impl_->run(args, std::move(reply), false, "execute"); }

void SqlPlugin::close(const nlohmann::json &args, Reply reply) {
  if (const auto it = args.find("db"); it != args.end() && !it->is_null()) {
    if (!it->is_string()) return reply(Response::fail(bad_arg("db", "close")));
    auto pool = impl_->find(it->get<std::string>());
    if (!pool) return reply(Response::fail("database " + it->get<std::string>() + " not loaded"));
    // The closed pool stays in the map, so later statements for it get the closed-pool error until
    // a load replaces it.
    pool->close();
    return reply(Response::ok(true));
  }
  close_all();
  reply(Response::ok(true));
}

void SqlPlugin::close_all() {
  std::vector<std::shared_ptr<Pool>> pools;
  {
    std::lock_guard lock(impl_->m);
    // The pools are copied under the lock and closed outside it. They stay in the map, and a
    // closed pool has no connections left to close, so the destructor running after on_exit does
    // nothing more.
    for (auto &[name, pool] : impl_->pools) pools.push_back(pool);
  }
  for (auto &p : pools) p->close();
}

bool SqlPlugin::workers_end_within(std::chrono::milliseconds limit) { return sql::workers_end_within(limit); }

} // namespace shell
