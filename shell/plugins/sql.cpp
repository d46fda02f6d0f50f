#include "shell/plugins/sql.h"

#include <pthread.h>
#include <sqlite3.h>
#include <unistd.h>

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "shell/dirs.h"
#include "shell/plugins/fs.h"
#include "shell/plugins/args.h"
#include "shell/runtime.h"

namespace shell {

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

constexpr const char *kClosedPool = "attempted to acquire a connection on a closed pool";
constexpr const char *kNulInQuery = "the query holds a NUL character; SQL text cannot contain one";
// Virtual-machine steps between two looks at the clock.
constexpr int kProgressSteps = 1000;

using Clock = std::chrono::steady_clock;
// Past the closing time, for a stopped statement to unwind and its answer to go.
constexpr std::chrono::milliseconds kClosingSlack{250};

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

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char &c : out) c = g_ascii_tolower(c);
  return out;
}

// VACUUM and the integrity checks, whose time grows with the file: judged by
// the statement's words, past white space and comments. A VACUUM INTO gets the
// longer time only with a plain target (a string or a bound value): a target
// worked out by an expression would have that whole time to compute it.
bool reads_whole_file(std::string_view sql) {
  std::size_t i = 0;
  const auto skip = [&] {
    for (;;) {
      while (i < sql.size() && g_ascii_isspace(sql[i])) ++i;
      if (sql.substr(i, 2) == "--") {
        i = sql.find('\n', i);
        if (i == std::string_view::npos) i = sql.size();
      } else if (sql.substr(i, 2) == "/*") {
        i = sql.find("*/", i + 2);
        i = i == std::string_view::npos ? sql.size() : i + 2;
      } else {
        return;
      }
    }
  };
  const auto word = [&] {
    skip();
    const std::size_t start = i;
    while (i < sql.size() && (g_ascii_isalnum(sql[i]) || sql[i] == '_')) ++i;
    return ascii_lower(sql.substr(start, i - start));
  };
  const auto at_end = [&] {
    skip();
    while (i < sql.size() && sql[i] == ';') {
      ++i;
      skip();
    }
    return i == sql.size();
  };
  // A string literal ('' inside it is one quote) or a "?" with its digits.
  const auto plain_target = [&] {
    skip();
    if (i < sql.size() && sql[i] == '?') {
      ++i;
      while (i < sql.size() && g_ascii_isdigit(sql[i])) ++i;
      return true;
    }
    if (i >= sql.size() || sql[i] != '\'') return false;
    for (++i; i < sql.size(); ++i) {
      if (sql[i] != '\'') continue;
      if (i + 1 < sql.size() && sql[i + 1] == '\'') ++i;
      else return ++i, true;
    }
    return false;
  };
  const std::string first = word();
  if (first == "vacuum") {
    std::string next = word();
    if (!next.empty() && next != "into") next = word();  // a schema name
    if (next.empty()) return at_end();
    return next == "into" && plain_target() && at_end();
  }
  if (first != "pragma") return false;
  std::string name = word();
  skip();
  if (i < sql.size() && sql[i] == '.') {
    ++i;
    name = word();
  }
  return name == "integrity_check" || name == "quick_check";
}

std::string seconds_text(std::chrono::milliseconds ms) {
  g_autofree gchar *n = g_strdup_printf("%g", static_cast<double>(ms.count()) / 1000.0);
  return std::string(n) + (ms.count() == 1000 ? " second" : " seconds");
}

// "sqlite:" and a plain file name: no directory part, no URI, nothing special.
Result<std::string> file_name_of(const std::string &db) {
  constexpr std::string_view prefix = "sqlite:";
  std::string name = db.starts_with(prefix) ? db.substr(prefix.size()) : "";
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return Error{"invalid database name " + db + ": expected \"sqlite:\" and a file name"};
  return name;
}

// What one call of a function whose cost is the product of its arguments'
// lengths may compare: well under a second, while one value may be 512 KiB.
constexpr sqlite3_int64 kMaxCallWork = sqlite3_int64{1} << 27;

void refuse_work(sqlite3_context *ctx, const char *name) {
  const std::string message =
      std::string(name) + "() was given more than one call may work through; use shorter values";
  sqlite3_result_error(ctx, message.c_str(), -1);
}

// SQLite's trim, ltrim and rtrim, each character of X tried against every
// character of Y. The user data is the ends to trim (1 left, 2 right) and the name.
void trim_function(sqlite3_context *ctx, int argc, sqlite3_value **argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return;
  const auto *in = sqlite3_value_text(argv[0]);
  if (!in) return;
  int n = sqlite3_value_bytes(argv[0]);
  static const unsigned char kSpace[] = " ";
  std::vector<std::pair<const unsigned char *, int>> chars;
  if (argc == 1) {
    chars.emplace_back(kSpace, 1);
  } else {
    const auto *set = sqlite3_value_text(argv[1]);
    if (!set) return;
    // A character: a byte and, after a lead byte, the continuation bytes that follow.
    for (const unsigned char *z = set; *z;) {
      const unsigned char *start = z;
      if (*z++ >= 0xc0)
        while ((*z & 0xc0) == 0x80)
          ++z;
      chars.emplace_back(start, static_cast<int>(z - start));
    }
  }
  if (static_cast<sqlite3_int64>(n) * static_cast<sqlite3_int64>(chars.size()) > kMaxCallWork)
    return refuse_work(ctx, static_cast<const char *>(sqlite3_user_data(ctx)) + 1);
  const int ends = *static_cast<const char *>(sqlite3_user_data(ctx));
  if (ends & 1) {
    while (n > 0) {
      int len = 0;
      for (const auto &[c, l] : chars)
        if (l <= n && std::memcmp(in, c, static_cast<std::size_t>(l)) == 0) {
          len = l;
          break;
        }
      if (!len) break;
      in += len;
      n -= len;
    }
  }
  if (ends & 2) {
    while (n > 0) {
      int len = 0;
      for (const auto &[c, l] : chars)
        if (l <= n && std::memcmp(in + n - l, c, static_cast<std::size_t>(l)) == 0) {
          len = l;
          break;
        }
      if (!len) break;
      n -= len;
    }
  }
  sqlite3_result_text(ctx, reinterpret_cast<const char *>(in), n, SQLITE_TRANSIENT);
}

// SQLite's instr: the 1-based character (byte, for two blobs) where Y first
// stands in X, 0 when it does not.
void instr_function(sqlite3_context *ctx, int, sqlite3_value **argv) {
  const int hay_type = sqlite3_value_type(argv[0]);
  const int needle_type = sqlite3_value_type(argv[1]);
  if (hay_type == SQLITE_NULL || needle_type == SQLITE_NULL) return;
  const bool is_text = !(hay_type == SQLITE_BLOB && needle_type == SQLITE_BLOB);
  const unsigned char *hay = nullptr;
  const unsigned char *needle = nullptr;
  if (is_text) {
    hay = sqlite3_value_text(argv[0]);
    needle = sqlite3_value_text(argv[1]);
  } else {
    hay = static_cast<const unsigned char *>(sqlite3_value_blob(argv[0]));
    needle = static_cast<const unsigned char *>(sqlite3_value_blob(argv[1]));
  }
  int n_hay = sqlite3_value_bytes(argv[0]);
  const int n_needle = sqlite3_value_bytes(argv[1]);
  int at = 1;
  if (n_needle > 0) {
    if (!needle || (n_hay && !hay)) return sqlite3_result_error_nomem(ctx);
    if (static_cast<sqlite3_int64>(n_hay) * n_needle > kMaxCallWork) return refuse_work(ctx, "instr");
    while (n_needle <= n_hay &&
           (hay[0] != needle[0] || std::memcmp(hay, needle, static_cast<std::size_t>(n_needle)) != 0)) {
      ++at;
      do {
        --n_hay;
        ++hay;
      } while (is_text && n_hay > 0 && (hay[0] & 0xc0) == 0x80);
    }
    if (n_needle > n_hay) at = 0;
  }
  sqlite3_result_int(ctx, at);
}

// SQLite's replace: every Y in X, left to right, becomes Z.
void replace_function(sqlite3_context *ctx, int, sqlite3_value **argv) {
  const auto *str = sqlite3_value_text(argv[0]);
  if (!str) return;
  const int n_str = sqlite3_value_bytes(argv[0]);
  const auto *pattern = sqlite3_value_text(argv[1]);
  if (!pattern) return;
  if (pattern[0] == 0) return sqlite3_result_text(ctx, reinterpret_cast<const char *>(str), n_str, SQLITE_TRANSIENT);
  const int n_pattern = sqlite3_value_bytes(argv[1]);
  const auto *rep = sqlite3_value_text(argv[2]);
  if (!rep) return;
  const int n_rep = sqlite3_value_bytes(argv[2]);
  if (static_cast<sqlite3_int64>(n_str) * n_pattern > kMaxCallWork) return refuse_work(ctx, "replace");
  const sqlite3_int64 limit = sqlite3_limit(sqlite3_context_db_handle(ctx), SQLITE_LIMIT_LENGTH, -1);
  std::string out;
  out.reserve(static_cast<std::size_t>(n_str));
  int i = 0;
  for (; i <= n_str - n_pattern; ++i) {
    if (str[i] != pattern[0] || std::memcmp(str + i, pattern, static_cast<std::size_t>(n_pattern)) != 0) {
      out += static_cast<char>(str[i]);
      continue;
    }
    if (static_cast<sqlite3_int64>(out.size()) + n_rep + (n_str - i - n_pattern) > limit)
      return sqlite3_result_error_toobig(ctx);
    out.append(reinterpret_cast<const char *>(rep), static_cast<std::size_t>(n_rep));
    i += n_pattern - 1;
  }
  out.append(reinterpret_cast<const char *>(str + i), static_cast<std::size_t>(n_str - i));
  sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// printf's widths and precisions are worked through one step at a time even
// past the length limit; no page uses it (SQLite's own ADD COLUMN does, and
// gets the built-in one).
void refused_function(sqlite3_context *ctx, int, sqlite3_value **) {
  const std::string message =
      std::string(static_cast<const char *>(sqlite3_user_data(ctx))) + "() is not open to the app's pages";
  sqlite3_result_error(ctx, message.c_str(), -1);
}

// The functions a page's statement may call: those the app's SQL uses, and
// those that SQLite's own ADD COLUMN (printf, substr, length) and VACUUM
// (quote, coalesce) run.
bool page_function_allowed(const char *name) {
  static constexpr std::string_view kAllowed[] = {
      "->>",    "coalesce", "count", "datetime", "last_insert_rowid", "length", "like", "max",   "min",
      "nullif", "printf",   "quote", "round",    "strftime",          "substr", "sum",  "total",
  };
  if (!name) return false;
  for (const auto allowed : kAllowed)
    if (sqlite3_stricmp(name, allowed.data()) == 0) return true;
  return false;
}

// Put in place of SQLite's own on every connection, so that an expression kept
// in a file's schema (a CHECK, a generated column) is bounded as well.
bool install_bounded_functions(sqlite3 *db) {
  constexpr int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  struct Fn {
    const char *name;
    int args;
    void *data;
    void (*fn)(sqlite3_context *, int, sqlite3_value **);
  };
  static char printf_name[] = "printf";
  static char format_name[] = "format";
  static char trim_data[] = "\3trim";
  static char ltrim_data[] = "\1ltrim";
  static char rtrim_data[] = "\2rtrim";
  const Fn fns[] = {
      {"trim", 1, trim_data, trim_function},         {"trim", 2, trim_data, trim_function},
      {"ltrim", 1, ltrim_data, trim_function},       {"ltrim", 2, ltrim_data, trim_function},
      {"rtrim", 1, rtrim_data, trim_function},       {"rtrim", 2, rtrim_data, trim_function},
      {"instr", 2, nullptr, instr_function},         {"replace", 3, nullptr, replace_function},
      {"printf", -1, printf_name, refused_function}, {"format", -1, format_name, refused_function},
  };
  for (const auto &f : fns)
    if (sqlite3_create_function_v2(db, f.name, f.args, flags, f.data, f.fn, nullptr, nullptr, nullptr) != SQLITE_OK)
      return false;
  // The authorizer never sees a schema's functions, nor those of a DEFAULT the
  // page wrote itself: every other built-in outside the pages' list is refused
  // here, so that none unvetted (json_patch's pairwise merge, json_set's
  // recursion on a long path, whatever a newer SQLite adds) runs in one step.
  sqlite3_stmt *list = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT DISTINCT name FROM pragma_function_list WHERE builtin", -1, &list, nullptr) !=
      SQLITE_OK)
    return false;
  std::vector<std::string> builtins;
  while (sqlite3_step(list) == SQLITE_ROW)
    builtins.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(list, 0)));
  sqlite3_finalize(list);
  if (builtins.empty()) return false;  // cannot tell what there is: open nothing
  for (const auto &name : builtins) {
    const auto ours = [&](const Fn &f) { return sqlite3_stricmp(f.name, name.c_str()) == 0; };
    if (page_function_allowed(name.c_str()) || std::any_of(std::begin(fns), std::end(fns), ours)) continue;
    if (sqlite3_create_function_v2(db, name.c_str(), -1, flags, g_strdup(name.c_str()), refused_function, nullptr,
                                   nullptr, g_free) != SQLITE_OK)
      return false;
  }
  return true;
}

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
  // The work runs on the worker; its answer is handed on once the connection
  // counts as free again, so a caller's next statement finds it idle.
  struct Job {
    std::function<Response(Connection &)> work;
    Reply reply;
  };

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
    sqlite3_busy_timeout(db, SqlPlugin::kBusyTimeoutMs);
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
    // A function call runs inside one step, out of reach of the time limit and
    // of closing: what bounds it is the size of what it works on.
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, SqlPlugin::kMaxValueBytes);
    sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, SqlPlugin::kMaxLikePattern);
    if (!install_bounded_functions(db)) return Error{db_error(db)};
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
  void close_within(std::chrono::milliseconds grace) {
    close_by_.store((Clock::now() + grace).time_since_epoch().count(), std::memory_order_relaxed);
  }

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
  enum class Stop { none, time_limit, closing };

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
      // A function call runs inside one step, out of reach of the time limit
      // and of closing: a page may call only what the app's SQL uses.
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
  static int on_progress(void *data) {
    auto *self = static_cast<Connection *>(data);
    const Clock::time_point now = Clock::now();
    if (now.time_since_epoch().count() >= self->close_by_.load(std::memory_order_relaxed)) {
      self->stopped_ = Stop::closing;
      return 1;
    }
    if (now >= self->deadline_) {
      self->stopped_ = Stop::time_limit;
      return 1;
    }
    return 0;
  }

  std::string step_error() const {
    switch (stopped_) {
    case Stop::time_limit:
      return "error returned from database: (code: 9) the statement took too long and was stopped after " +
             seconds_text(allowed_);
    case Stop::closing:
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
    stopped_ = Stop::none;
    allowed_ = reads_whole_file(sql) ? limits_.whole_file : limits_.statement;
    deadline_ = Clock::now() + allowed_;
    // Stepping may prepare again (a changed schema, a pragma table): judged the same.
    const PageSql page(*this);
    Response r = step(stmt, values, want_rows);
    deadline_ = Clock::time_point::max();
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
  // The running statement's time, on the worker thread only.
  std::chrono::milliseconds allowed_{};
  Clock::time_point deadline_ = Clock::time_point::max();
  Stop stopped_ = Stop::none;
  // Set by whoever closes the pool.
  std::atomic<Clock::rep> close_by_{Clock::time_point::max().time_since_epoch().count()};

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

class Pool {
public:
  Pool(std::string file, const SqlPlugin::PathCheck &copy_allowed, const SqlPlugin::TimeLimits &limits,
       std::size_t max)
      : file_(std::move(file)), copy_allowed_(copy_allowed), limits_(limits), max_(max < 1 ? 1 : max) {}

  // Opens the first connection, so a file that cannot be opened fails the load.
  Status open() {
    auto conn = Connection::open(file_, copy_allowed_, limits_);
    if (!conn) return Error{conn.error()};
    conns_.push_back(std::move(*conn));
    return {};
  }

  // Hands the job to the least busy connection, opening another while all are busy.
  bool submit(const Connection::Job &job) {
    std::lock_guard lock(m_);
    if (closed_) return false;
    Connection *best = nullptr;
    std::size_t least = 0;
    for (const auto &c : conns_) {
      const std::size_t n = c->pending();
      if (!best || n < least) best = c.get(), least = n;
    }
    if ((!best || least > 0) && conns_.size() < max_) {
      if (auto conn = Connection::open(file_, copy_allowed_, limits_)) {
        best = conn->get();
        conns_.push_back(std::move(*conn));
      }
    }
    if (!best) return false;
    best->submit(job);
    return true;
  }

  // Statements already queued still run, within the closing time; later ones are refused.
  void close() {
    std::vector<std::unique_ptr<Connection>> conns;
    {
      std::lock_guard lock(m_);
      closed_ = true;
      conns.swap(conns_);
    }
    for (auto &c : conns) c->close_within(limits_.closing);
    // Each runs its queue and closes its file; none is waited for past the
    // closing time (and a moment for the worker to notice it).
    const auto until = Clock::now() + limits_.closing + kClosingSlack;
    for (auto &c : conns) Connection::end_by(std::move(c), until);
  }

private:
  std::string file_;
  const SqlPlugin::PathCheck &copy_allowed_;
  const SqlPlugin::TimeLimits &limits_;
  std::size_t max_;
  std::mutex m_;
  std::vector<std::unique_ptr<Connection>> conns_;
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
    if (const auto it = args.find("values"); it != args.end() && !it->is_null()) {
      if (!it->is_array())
        return reply(Response::fail(std::string("invalid args `values` for command `") + command +
                                    "`: expected an array"));
      values = *it;
    }
    auto pool = find(*db);
    if (!pool) return reply(Response::fail("database " + *db + " not loaded"));
    Connection::Job job{[query = *query, values = std::move(values), want_rows](Connection &c) {
                          return c.run(query, values, want_rows);
                        },
                        reply};
    // A second load may have put a new pool in place of this one meanwhile.
    while (!pool->submit(job)) {
      auto now = find(*db);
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
  if (!impl_->directory.empty()) return;
  const AppDirs dirs = AppDirs::from_env(app.context().identifier);
  impl_->directory = dirs.config;
  auto own = std::make_shared<FsScope>(nlohmann::json{{"allow",
                                                       {"$APPCONFIG/**", "$APPDATA/**", "$APPLOCALDATA/**",
                                                        "$APPCACHE/**", "$APPLOG/**"}}},
                                       dirs);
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
  if (const auto opened = pool->open(); !opened) {
    // SQLite says only "unable to open database file" when the folder is the cause.
    const std::string path = impl_->directory + "/" + *file;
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
    for (auto &[name, pool] : impl_->pools) pools.push_back(pool);
  }
  for (auto &p : pools) p->close();
}

bool SqlPlugin::workers_end_within(std::chrono::milliseconds limit) {
  std::unique_lock lock(worker_tally().m);
  return worker_tally().ended.wait_for(lock, limit, [] { return worker_tally().alive == 0; });
}

} // namespace shell
