#include "shell/plugins/sql_functions.h"

#include <glib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/plugins/sql.h"

namespace shell::sql {

namespace {

// What one bounded function knows on its connection: the statement's clock,
// its own name and, for the trims, the ends it works on (1 left, 2 right).
struct BoundedFn {
  StatementClock *clock;
  std::string name;
  int ends = 0;
};

// What one call of a function whose cost is the product of its arguments'
// lengths may compare: well under a second, while one value may be 512 KiB.
constexpr sqlite3_int64 kMaxCallWork = SqlPlugin::kMaxCallWork;

void refuse_work(sqlite3_context *ctx, const char *name) {
  const std::string message =
      std::string(name) + "() was given more than one call may work through; use shorter values";
  sqlite3_result_error(ctx, message.c_str(), -1);
}

// Before a call: past the statement's time (or its pool's closing) the call
// does no work and the statement ends as the progress handler would end it.
bool out_of_time(sqlite3_context *ctx) {
  if (!static_cast<BoundedFn *>(sqlite3_user_data(ctx))->clock->must_stop()) return false;
  sqlite3_result_error_code(ctx, SQLITE_INTERRUPT);
  return true;
}

// SQLite's trim, ltrim and rtrim, each character of X tried against every
// character of Y.
void trim_function(sqlite3_context *ctx, int argc, sqlite3_value **argv) {
  if (out_of_time(ctx)) return;
  const auto &fn = *static_cast<BoundedFn *>(sqlite3_user_data(ctx));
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
    return refuse_work(ctx, fn.name.c_str());
  const int ends = fn.ends;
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
  if (out_of_time(ctx)) return;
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
  if (out_of_time(ctx)) return;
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

// SQLite's like(Y, X[, E]) behind X LIKE Y [ESCAPE E]: each character of the
// text may be tried against the whole pattern, so a call costs their product.
// The pages cannot switch LIKE to case-sensitive, so ASCII case never counts.
void like_function(sqlite3_context *ctx, int argc, sqlite3_value **argv) {
  if (out_of_time(ctx)) return;
  sqlite3 *db = sqlite3_context_db_handle(ctx);
  const int n_pattern = sqlite3_value_bytes(argv[0]);
  if (n_pattern > sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1))
    return sqlite3_result_error(ctx, "LIKE or GLOB pattern too complex", -1);
  unsigned escape = 0;
  if (argc == 3) {
    const auto *esc = reinterpret_cast<const char *>(sqlite3_value_text(argv[2]));
    if (!esc) return;
    if (!g_utf8_validate(esc, -1, nullptr) || g_utf8_strlen(esc, -1) != 1)
      return sqlite3_result_error(ctx, "ESCAPE expression must be a single character", -1);
    escape = g_utf8_get_char(esc);
  }
  const auto *pattern = reinterpret_cast<const char *>(sqlite3_value_text(argv[0]));
  const auto *text = reinterpret_cast<const char *>(sqlite3_value_text(argv[1]));
  if (!pattern || !text) return;
  // Counted dearer than a byte compared: each step decodes and folds a character.
  if (static_cast<sqlite3_int64>(n_pattern) * sqlite3_value_bytes(argv[1]) > SqlPlugin::kMaxLikeWork)
    return refuse_work(ctx, "like");
  sqlite3_result_int(ctx, sqlite3_strlike(pattern, text, escape) == 0);
}

// printf's widths and precisions are worked through one step at a time even
// past the length limit; no page uses it (SQLite's own ADD COLUMN does, and
// gets the built-in one).
void refused_function(sqlite3_context *ctx, int, sqlite3_value **) {
  const std::string message = static_cast<BoundedFn *>(sqlite3_user_data(ctx))->name + "() is not open to the app's pages";
  sqlite3_result_error(ctx, message.c_str(), -1);
}

} // namespace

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
bool install_bounded_functions(sqlite3 *db, StatementClock &clock) {
  constexpr int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  struct Fn {
    const char *name;
    int args;
    int ends;
    void (*fn)(sqlite3_context *, int, sqlite3_value **);
  };
  const Fn fns[] = {
      {"trim", 1, 3, trim_function},       {"trim", 2, 3, trim_function},      {"ltrim", 1, 1, trim_function},
      {"ltrim", 2, 1, trim_function},      {"rtrim", 1, 2, trim_function},     {"rtrim", 2, 2, trim_function},
      {"instr", 2, 0, instr_function},     {"replace", 3, 0, replace_function}, {"like", 2, 0, like_function},
      {"like", 3, 0, like_function},       {"printf", -1, 0, refused_function}, {"format", -1, 0, refused_function},
  };
  const auto destroy = [](void *p) { delete static_cast<BoundedFn *>(p); };
  for (const auto &f : fns)
    if (sqlite3_create_function_v2(db, f.name, f.args, flags, new BoundedFn{&clock, f.name, f.ends}, f.fn, nullptr,
                                   nullptr, destroy) != SQLITE_OK)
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
    if (sqlite3_create_function_v2(db, name.c_str(), -1, flags, new BoundedFn{&clock, name}, refused_function, nullptr,
                                   nullptr, destroy) != SQLITE_OK)
      return false;
  }
  return true;
}

} // namespace shell::sql
