// The built-in functions of every connection: SQLite's costly ones replaced by
// bounded copies, the rest outside the pages' list refused, and the clock of
// the running statement that the copies and the progress handler answer to.
#pragma once
#include <sqlite3.h>

#include <atomic>
#include <chrono>

namespace shell::sql {

using Clock = std::chrono::steady_clock;

// The time the running statement may take. The progress handler looks at it
// between steps; the bounded functions look at it before each call, since one
// row can hold any number of calls and a call runs inside one step.
class StatementClock {
public:
  enum class Stop { none, time_limit, closing };

  // On the worker thread, around each statement.
  void begin(std::chrono::milliseconds allowed) {
    stopped_ = Stop::none;
    allowed_ = allowed;
    deadline_ = Clock::now() + allowed;
  }
  void end() { deadline_ = Clock::time_point::max(); }

  // From any thread: from now on, what runs may take at most `grace` more.
  void close_within(std::chrono::milliseconds grace) {
    close_by_.store((Clock::now() + grace).time_since_epoch().count(), std::memory_order_relaxed);
  }

  // Whether the running statement must stop now; remembers why.
  bool must_stop() {
    const Clock::time_point now = Clock::now();
    if (now.time_since_epoch().count() >= close_by_.load(std::memory_order_relaxed)) stopped_ = Stop::closing;
    else if (now >= deadline_) stopped_ = Stop::time_limit;
    return stopped_ != Stop::none;
  }

  Stop stopped() const { return stopped_; }
  std::chrono::milliseconds allowed() const { return allowed_; }

private:
  std::chrono::milliseconds allowed_{};
  Clock::time_point deadline_ = Clock::time_point::max();
  Stop stopped_ = Stop::none;
  std::atomic<Clock::rep> close_by_{Clock::time_point::max().time_since_epoch().count()};
};

// Whether a page's statement may call the function of that name.
bool page_function_allowed(const char *name);

// Puts the bounded copies in place of SQLite's own and refuses every other
// built-in outside the pages' list; false if that could not be done.
bool install_bounded_functions(sqlite3 *db, StatementClock &clock);

} // namespace shell::sql
