// How the shell's fallible calls answer: a value, or the failure's message as
// the page or the log shows it. errno and GError become one in one place each.
#pragma once
#include <string>
#include <utility>
#include <variant>

typedef struct _GError GError;

namespace shell {

struct Error {
  std::string message;
  int code = 0;  // the errno or GError code behind it, when there is one
};

template <class T> class [[nodiscard]] Result {
public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T &operator*() { return std::get<0>(v_); }
  const T &operator*() const { return std::get<0>(v_); }
  T *operator->() { return &std::get<0>(v_); }
  const T *operator->() const { return &std::get<0>(v_); }
  const std::string &error() const { return std::get<1>(v_).message; }
  int code() const { return ok() ? 0 : std::get<1>(v_).code; }

private:
  std::variant<T, Error> v_;
};

template <> class [[nodiscard]] Result<void> {
public:
  Result() = default;
  Result(Error error) : error_(std::move(error.message)), code_(error.code), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string &error() const { return error_; }
  int code() const { return code_; }

private:
  std::string error_;
  int code_ = 0;
  bool failed_ = false;
};

// Succeeds or fails with a message, no value.
using Status = Result<void>;

// strerror for errno values, thread-safe.
std::string system_message(int err);

// `what` followed by the system's message for errno value `err`.
inline Error errno_error(std::string what, int err) { return {std::move(what) + system_message(err), err}; }

// `what` followed by the GError's message ("unknown error" when there is none).
Error gerror_error(std::string what, const GError *error);

} // namespace shell
