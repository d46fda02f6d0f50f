#include "shell/plugins/sql_lexer.h"

#include <glib.h>

#include <string>

namespace shell::sql {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char &c : out) c = g_ascii_tolower(c);
  return out;
}

} // namespace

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

} // namespace shell::sql
