// What the SQL service reads of a statement's text before SQLite runs it.
#pragma once
#include <string_view>

namespace shell::sql {

// VACUUM and the integrity checks, whose time grows with the file: judged by
// the statement's words, past white space and comments. A VACUUM INTO counts
// only with a plain target (a string or a bound value).
bool reads_whole_file(std::string_view sql);

} // namespace shell::sql
