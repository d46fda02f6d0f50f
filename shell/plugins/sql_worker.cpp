#include "shell/plugins/sql_worker.h"

#include <pthread.h>
#include <sqlite3.h>

#include <glib.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "shell/plugins/sql_lexer.h"

namespace shell::sql {

namespace {

// The statement threads alive, in every pool: a worker left to finish a call
// after its pool closed frees itself, and nothing else would see it end.
struct WorkerTally {
  std::mutex m;
  std::condition_variable ended;
  std::size_t alive = 0;
};
// Never destroyed: a detached worker may still count down during exit.
WorkerTally &worker_tally() {
  static auto *tally = new WorkerTally;
  return *tally;
}

struct CountedWorker {
  CountedWorker() {
    std::lock_guard lock(worker_tally().m);
    ++worker_tally().alive;
  }
  ~CountedWorker() {
    {
      std::lock_guard lock(worker_tally().m);
      --worker_tally().alive;
    }
    worker_tally().ended.notify_all();
  }
};

// Virtual-machine steps between two looks at the clock.
constexpr int kProgressSteps = 1000;

std::string db_error(sqlite3 *db) {
  return "error returned from database: (code: " + std::to_string(sqlite3_extended_errcode(db)) + ") " +
         sqlite3_errmsg(db);
}

// Text for JSON, byte for byte where it is UTF-8. GLib's checks stop at a NUL,
// so each run between NULs is checked on its own and the NULs kept.
std::string valid_utf8(const char *text, std::size_t size) {
  std::string out;
  out.reserve(size);
  for (std::size_t at = 0; at <= size;) {
    const void *nul = std::memchr(text + at, '\0', size - at);
    const std::size_t end = nul ? static_cast<std::size_t>(static_cast<const char *>(nul) - text) : size;
    const auto len = static_cast<gssize>(end - at);
    if (g_utf8_validate(text + at, len, nullptr)) out.append(text + at, end - at);
    else {
      g_autofree gchar *fixed = g_utf8_make_valid(text + at, len);
      out += fixed;
    }
    if (!nul) break;
    out += '\0';
    at = end + 1;
  }
  return out;
}
std::string seconds_text(std::chrono::milliseconds ms) {
  g_autofree gchar *n = g_strdup_printf("%g", static_cast<double>(ms.count()) / 1000.0);
  return std::string(n) + (ms.count() == 1000 ? " second" : " seconds");
}

} // namespace

// The statement cache of one connection, least recently used out first.
class StatementCache {
public:
  explicit StatementCache(std::size_t capacity) : capacity_(capacity) {}
  ~StatementCache() { clear(); }

  sqlite3_stmt *take(const std::string &sql) {
    auto it = index_.find(sql);
    if (it == index_.end()) return nullptr;
    sqlite3_stmt *stmt = it->second->second;
    order_.erase(it->second);
    index_.erase(it);
    return stmt;
  }

  void put(const std::string &sql, sqlite3_stmt *stmt) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    order_.emplace_front(sql, stmt);
    index_[sql] = order_.begin();
    while (order_.size() > capacity_) {
      sqlite3_finalize(order_.back().second);
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

  void clear() {
    for (auto &[sql, stmt] : order_) sqlite3_finalize(stmt);
    order_.clear();
    index_.clear();
  }

private:
  using Entry = std::pair<std::string, sqlite3_stmt *>;
  std::size_t capacity_;
  std::list<Entry> order_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

class Connection {
public:
  using Job = sql::Job;

  // Switching a new file to WAL takes its exclusive lock without asking the busy
  // handler, so two processes starting on one new file would see "database is
  // locked" at once: wait for the lock here, as long as any statement would.
  static int exec_waiting(sqlite3 *db, const char *sql) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(SqlPlugin::kBusyTimeoutMs);
    for (;;) {
      const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
      if ((rc & 0xff) != SQLITE_BUSY || std::chrono::steady_clock::now() >= until) return rc;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Enough to hold a ten-year history (about 23 MB) on every connection.
  static constexpr const char *kPageCachePragma = "PRAGMA cache_size = -65536";  // KiB: 64 MiB

  static Result<std::unique_ptr<Connection>> open(const std::string &file, const SqlPlugin::PathCheck &copy_allowed,
                                                  const SqlPlugin::TimeLimits &limits) {
    sqlite3 *db = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(file.c_str(), &db, flags, nullptr) != SQLITE_OK) {
      Error error{db ? db_error(db) : "error returned from database: (code: 7) out of memory"};
      sqlite3_close_v2(db);
      return error;
    }
    auto conn = std::unique_ptr<Connection>(new Connection(db, copy_allowed, limits));
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_handler(db, &Connection::on_busy, conn.get());
    // A history filled out of date order (a backfill) spreads a month's rows over
    // the whole file; SQLite's default cache (2 MB) then rereads most pages of a
    // long history for every screen. The cache grows only with the pages read.
    if (sqlite3_exec(db, kPageCachePragma, nullptr, nullptr, nullptr) != SQLITE_OK) return Error{db_error(db)};
    // The schema's REFERENCES clauses are declarations only.
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FKEY, 0, nullptr);
    // Any page may send statement text, and an imported file brings its own
    // schema: neither may write the schema directly, run functions with side
    // effects from views or triggers, load native code or hand out pointers.
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
    // A function call runs inside one step, out of reach of the progress
    // handler: what bounds one call is the size of what it works on.
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, SqlPlugin::kMaxValueBytes);
    sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, SqlPlugin::kMaxLikePattern);
    if (!install_bounded_functions(db, conn->clock_)) return Error{db_error(db)};
    sqlite3_set_authorizer(db, &Connection::authorize, conn.get());
    for (const char *pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = FULL"}) {
      if (exec_waiting(db, pragma) != SQLITE_OK) return Error{db_error(db)};
    }
    sqlite3_progress_handler(db, kProgressSteps, &Connection::on_progress, conn.get());
    conn->thread_ = std::thread([c = conn.get()] { c->loop(); });
    return conn;
  }

  ~Connection() {
    stop();
    cache_.clear();
    sqlite3_close_v2(db_);
  }

  // Ends the connection once its queue has run, waiting until `until` at most.
  // A statement still running then is interrupted; should it be inside one
  // function call (each is bounded), the worker is left to finish that and
  // frees the connection itself. An unfinished statement never commits, so
  // the file stays whole.
  static void end_by(std::unique_ptr<Connection> conn, Clock::time_point until) {
    Connection *c = conn.get();
    {
      std::unique_lock lock(c->m_);
      c->stopping_ = true;
      c->cv_.notify_one();
      if (!c->done_cv_.wait_until(lock, until, [c] { return c->finished_; })) {
        // Stop it at its next step, or its next look at the flag inside one.
        sqlite3_interrupt(c->db_);
        c->orphaned_ = true;
        c->thread_.detach();
        conn.release();
        return;
      }
    }
    conn.reset();  // joins the worker, which has returned
  }

  void submit(Job job) {
    {
      std::lock_guard lock(m_);
      queue_.push_back(std::move(job));
      ++pending_;
    }
    cv_.notify_one();
  }

  std::size_t pending() const {
    std::lock_guard lock(m_);
    return pending_;
  }

  // From now on, what runs or is queued here may take at most `grace` more.
  void close_within(std::chrono::milliseconds grace) { clock_.close_within(grace); }

  // Runs what is queued, then ends the worker.
  void stop() {
    {
      std::lock_guard lock(m_);
      stopping_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  // On the worker thread: one statement, its rows or its counts.
  Response run(const std::string &sql, const nlohmann::json &values, bool want_rows) {
    Response r = run_statement(sql, values, want_rows);
    // A transaction left open (a page's BEGIN) would hold the write lock for
    // every other connection; each call commits on its own.
    if (!sqlite3_get_autocommit(db_) && sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return r;
  }

private:
  Connection(sqlite3 *db, const SqlPlugin::PathCheck &copy_allowed, const SqlPlugin::TimeLimits &limits)
      : db_(db), copy_allowed_(copy_allowed), limits_(limits), cache_(SqlPlugin::kStatementCache) {}

  void loop() {
    const CountedWorker counted;  // outlives the `delete this` below
    pthread_setname_np(pthread_self(), "sql-connection");
    for (;;) {
      Job job;
      bool orphan = false;
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) {
          finished_ = true;
          done_cv_.notify_all();
          orphan = orphaned_;
        } else {
          job = std::move(queue_.front());
          queue_.pop_front();
        }
      }
      if (!job.work) {
        // Once unlocked, a closer that waited may free this connection at once.
        if (orphan) delete this;
        return;
      }
      Response answer = [&] {
        try {
          return job.work(*this);
        } catch (const std::exception &e) {
          return Response::fail(e.what());
        }
      }();
      {
        std::lock_guard lock(m_);
        --pending_;
      }
      job.reply(std::move(answer));
    }
  }

  static int authorize(void *data, int action, const char *arg1, const char *arg2, const char *, const char *) {
    auto *self = static_cast<Connection *>(data);
    switch (action) {
    case SQLITE_ATTACH:
      // Refused outright; the one that VACUUM INTO makes while it runs (the
      // export) may only write into the application's own directories.
      if (self->stepping_ && arg1 && self->copy_allowed_ && self->copy_allowed_(arg1)) return SQLITE_OK;
      return SQLITE_DENY;
    case SQLITE_FUNCTION:
      // With one argument it answers a native pointer, with two it takes one.
      if (arg2 && sqlite3_stricmp(arg2, "fts3_tokenizer") == 0) return SQLITE_DENY;
      // A function call runs inside one step, out of reach of the progress
      // handler: a page may call only what the app's SQL uses.
      return !self->page_sql_ || page_function_allowed(arg2) ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_PRAGMA:
      // The shell's own set-up is not judged here; a page may use only what the
      // app's code uses. Others change the whole process (temp_store_directory,
      // the heap limits), the file's crash safety (journal_mode, synchronous),
      // its sharing (locking_mode) or how it is read (mmap_size).
      if (!self->page_sql_ || page_pragma_allowed(arg1, arg2)) return SQLITE_OK;
      self->denied_ = std::string("PRAGMA ") + (arg1 ? arg1 : "") + (arg2 ? " with an argument" : "") +
                      " is not open to the app's pages";
      return SQLITE_DENY;
    default:
      return SQLITE_OK;
    }
  }

  // The import check reads `quick_check`; the migrations and the import check
  // read `pragma_table_info(name)`, which asks for table_info with the name.
  static bool page_pragma_allowed(const char *name, const char *arg) {
    if (!name) return false;
    if (sqlite3_stricmp(name, "quick_check") == 0) return arg == nullptr;
    if (sqlite3_stricmp(name, "table_info") == 0) return arg != nullptr;
    return false;
  }

  // Every thousand steps of a running statement: past its time, or past
  // the moment its pool gave it to end, it stops with SQLITE_INTERRUPT.
  static int on_progress(void *data) { return static_cast<Connection *>(data)->clock_.must_stop() ? 1 : 0; }

  // Another connection's lock is waited for as long as kBusyTimeoutMs, unless
  // the statement must stop first: a wait sleeps, out of reach of the progress
  // handler and of an interrupt, and a statement let through after its pool
  // closed would commit into a file that may since have been replaced.
  static int on_busy(void *data, int count) {
    auto *self = static_cast<Connection *>(data);
    if (count == 0) self->busy_since_ = Clock::now();
    if (self->clock_.must_stop() ||
        Clock::now() - self->busy_since_ >= std::chrono::milliseconds(SqlPlugin::kBusyTimeoutMs))
      return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(count < 10 ? 1 : 5));
    return 1;
  }

  std::string step_error() {
    // An interrupt at close can reach a step before the progress handler does.
    if (clock_.stopped() == StatementClock::Stop::none && sqlite3_errcode(db_) == SQLITE_INTERRUPT) clock_.must_stop();
    switch (clock_.stopped()) {
    case StatementClock::Stop::time_limit:
      return "error returned from database: (code: 9) the statement took too long and was stopped after " +
             seconds_text(clock_.allowed());
    case StatementClock::Stop::closing:
      return "error returned from database: (code: 9) the statement was stopped because the database was closed";
    default:
      return failure();
    }
  }

  // SQLite's error, told more plainly where the shell itself set the bound.
  std::string failure() const {
    const int code = sqlite3_errcode(db_);
    if (code == SQLITE_AUTH && !denied_.empty())
      return "error returned from database: (code: " + std::to_string(sqlite3_extended_errcode(db_)) + ") " +
             denied_;
    if (code == SQLITE_TOOBIG)
      return db_error(db_) + " (one value may hold at most " + std::to_string(SqlPlugin::kMaxValueBytes / 1024) +
             " KiB)";
    return db_error(db_);
  }

  Response run_statement(const std::string &sql, const nlohmann::json &values, bool want_rows) {
    sqlite3_stmt *stmt = cache_.take(sql);
    if (!stmt) {
      const char *tail = nullptr;
      const PageSql page(*this);
      if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()) + 1, SQLITE_PREPARE_PERSISTENT, &stmt,
                             &tail) != SQLITE_OK)
        return Response::fail(failure());
      if (tail && *tail) {
        sqlite3_stmt *next = nullptr;
        const int rc = sqlite3_prepare_v2(db_, tail, -1, &next, nullptr);
        const bool more = rc != SQLITE_OK || next != nullptr;
        sqlite3_finalize(next);
        if (more) {
          sqlite3_finalize(stmt);
          return Response::fail("the query holds more than one statement; send one per call");
        }
      }
      if (!stmt) {  // only white space or comments
        if (want_rows) return Response::ok(nlohmann::ordered_json::array());
        return Response::ok(nlohmann::ordered_json::array({0, sqlite3_last_insert_rowid(db_)}));
      }
    }
    clock_.begin(reads_whole_file(sql) ? limits_.whole_file : limits_.statement);
    // Stepping may prepare again (a changed schema, a pragma table): judged the same.
    const PageSql page(*this);
    Response r = step(stmt, values, want_rows);
    clock_.end();
    cache_.put(sql, stmt);
    return r;
  }

  Response step(sqlite3_stmt *stmt, const nlohmann::json &values, bool want_rows) {
    int index = 1;
    for (const auto &v : values) {
      int rc;
      if (v.is_null()) rc = sqlite3_bind_null(stmt, index);
      else if (v.is_string()) {
        const auto &s = v.get_ref<const std::string &>();
        rc = sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      } else if (v.is_number()) rc = sqlite3_bind_double(stmt, index, v.get<double>());  // every number, 5 as 5.0
      else {
        const std::string text = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        rc = sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      }
      if (rc != SQLITE_OK) return Response::fail(failure());
      ++index;
    }

    const sqlite3_int64 changes_before = sqlite3_total_changes64(db_);
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    // Read at the first row: a statement that SQLite prepared again on its
    // first step (the schema changed) may name other columns.
    std::vector<std::string> names;
    int columns = -1;
    std::size_t answer_bytes = 0;
    for (;;) {
      stepping_ = true;
      const int rc = sqlite3_step(stmt);
      stepping_ = false;
      if (rc == SQLITE_DONE) break;
      if (rc != SQLITE_ROW) return Response::fail(step_error());
      if (!want_rows) continue;
      if (columns < 0) {
        columns = sqlite3_column_count(stmt);
        for (int i = 0; i < columns; ++i) {
          const char *name = sqlite3_column_name(stmt, i);
          names.push_back(name ? valid_utf8(name, std::strlen(name)) : std::to_string(i));
        }
      }
      // Counted before the row is built, so an answer past the budget never is.
      answer_bytes += kRowCost;
      for (int i = 0; i < columns; ++i) answer_bytes += value_cost(stmt, i) + key_cost(names[static_cast<std::size_t>(i)]);
      if (answer_bytes > SqlPlugin::kMaxAnswerBytes) return Response::fail(too_large_answer());
      nlohmann::ordered_json row = nlohmann::ordered_json::object();
      // A repeated name stays at its first place and takes the last value.
      for (int i = 0; i < columns; ++i) row[names[static_cast<std::size_t>(i)]] = column_value(stmt, i);
      rows.push_back(std::move(row));
    }
    if (want_rows) return Response::ok(std::move(rows));
    // sqlite3_changes keeps the count of the last INSERT, UPDATE or DELETE, so
    // a statement that changed nothing (DDL, a SELECT) must answer 0 itself.
    const sqlite3_int64 changed = sqlite3_total_changes64(db_) == changes_before ? 0 : sqlite3_changes64(db_);
    return Response::ok(nlohmann::ordered_json::array({changed, sqlite3_last_insert_rowid(db_)}));
  }

  // Memory of one row object and of one value in it, as nlohmann holds them:
  // a node per value, an entry (key and node) per column, a node per blob byte.
  static constexpr std::size_t kRowCost = sizeof(nlohmann::ordered_json) + 3 * sizeof(void *);
  static std::size_t value_cost(sqlite3_stmt *stmt, int i) {
    constexpr std::size_t node = sizeof(nlohmann::ordered_json);
    const std::size_t entry = node + sizeof(std::string);
    switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_TEXT: return entry + static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
    case SQLITE_BLOB: return entry + node * static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
    default: return entry;
    }
  }

  // Short names live inside the string object.
  static std::size_t key_cost(const std::string &name) { return name.size() < 16 ? 0 : name.size() + 1; }

  static std::string too_large_answer() {
    return "error returned from database: (code: 18) the statement's answer passed " +
           std::to_string(SqlPlugin::kMaxAnswerBytes / (1024 * 1024)) +
           " MiB and was stopped; ask for fewer rows or smaller values";
  }

  static nlohmann::ordered_json column_value(sqlite3_stmt *stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return sqlite3_column_int64(stmt, i);
    case SQLITE_FLOAT: {
      const double d = sqlite3_column_double(stmt, i);
      return std::isfinite(d) ? nlohmann::ordered_json(d) : nlohmann::ordered_json(nullptr);
    }
    case SQLITE_TEXT: {
      const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, i));
      return valid_utf8(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
    }
    case SQLITE_BLOB: {
      const auto *data = static_cast<const std::uint8_t *>(sqlite3_column_blob(stmt, i));
      const int size = sqlite3_column_bytes(stmt, i);
      nlohmann::ordered_json bytes = nlohmann::ordered_json::array();
      for (int k = 0; k < size; ++k) bytes.push_back(data[k]);
      return bytes;
    }
    default: return nullptr;
    }
  }

  sqlite3 *db_;
  // Copies: a connection left to finish a statement may outlive the plugin.
  const SqlPlugin::PathCheck copy_allowed_;
  const SqlPlugin::TimeLimits limits_;
  StatementCache cache_;
  bool stepping_ = false;
  // While a page's statement is prepared or run; the reason of the last refusal.
  bool page_sql_ = false;
  std::string denied_;
  struct PageSql {
    Connection &c;
    explicit PageSql(Connection &conn) : c(conn) {
      c.page_sql_ = true;
      c.denied_.clear();
    }
    ~PageSql() { c.page_sql_ = false; }
  };
  // The running statement's time; its closing moment is set by whoever closes the pool.
  StatementClock clock_;
  Clock::time_point busy_since_;  // the start of the current wait for a lock

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<Job> queue_;
  std::size_t pending_ = 0;  // queued and running
  bool stopping_ = false;
  bool finished_ = false;  // the worker has run its queue and ends
  bool orphaned_ = false;  // the worker frees the connection when it ends
  std::thread thread_;
};

void ConnectionEnd::operator()(Connection *c) const { delete c; }

Result<ConnectionPtr> open_connection(const std::string &file, const SqlPlugin::PathCheck &copy_allowed,
                                      const SqlPlugin::TimeLimits &limits) {
  auto conn = Connection::open(file, copy_allowed, limits);
  if (!conn) return Error{conn.error()};
  return ConnectionPtr(conn->release());
}

void submit(Connection &c, Job job) { c.submit(std::move(job)); }

std::size_t pending(const Connection &c) { return c.pending(); }

void close_within(Connection &c, std::chrono::milliseconds grace) { c.close_within(grace); }

void end_by(ConnectionPtr conn, Clock::time_point until) {
  Connection::end_by(std::unique_ptr<Connection>(conn.release()), until);
}

Response run(Connection &c, const std::string &sql, const nlohmann::json &values, bool want_rows) {
  return c.run(sql, values, want_rows);
}

bool workers_end_within(std::chrono::milliseconds limit) {
  std::unique_lock lock(worker_tally().m);
  return worker_tally().ended.wait_for(lock, limit, [] { return worker_tally().alive == 0; });
}

} // namespace shell::sql
