// One SQLite connection and the worker thread that runs its statements, one at
// a time in arrival order: its set-up (limits, authorizer, the pages' pragmas
// and functions), each statement's time and answer budget, rows as JSON.
#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/plugins/sql.h"
#include "shell/plugins/sql_functions.h"

namespace shell::sql {

class Connection;
struct ConnectionEnd {
  void operator()(Connection *c) const;  // runs what is queued, then closes
};
using ConnectionPtr = std::unique_ptr<Connection, ConnectionEnd>;

// The work runs on the worker; its answer is handed on once the connection
// counts as free again, so a caller's next statement finds it idle.
struct Job {
  std::function<Response(Connection &)> work;
  Reply reply;
};

Result<ConnectionPtr> open_connection(const std::string &file, const SqlPlugin::PathCheck &copy_allowed,
                                      const SqlPlugin::TimeLimits &limits);
void submit(Connection &c, Job job);
std::size_t pending(const Connection &c);  // queued and running
// From now on, what runs or is queued there may take at most `grace` more.
void close_within(Connection &c, std::chrono::milliseconds grace);
// Ends the connection once its queue has run, waiting until `until` at most;
// a statement still running then is stopped and its worker frees it.
void end_by(ConnectionPtr conn, Clock::time_point until);
// On the worker thread: one statement, its rows or its counts.
Response run(Connection &c, const std::string &sql, const nlohmann::json &values, bool want_rows);

// Waits until no statement thread is left; false if one still runs after `limit`.
bool workers_end_within(std::chrono::milliseconds limit);

} // namespace shell::sql
