// The one error type of the code base.
//
// An Error is either empty ("no error") or carries a text that travels
// unchanged from the engine through the daemon to the tool. A layer that adds
// context puts a fixed prefix in front of the inner text (Wrap). Two optional
// numbers ride along without changing the text: the errno of a failed system
// call (for not-exist checks) and an exit status (for exit-coder errors of the
// command line). A kind, given where the error is born, tells callers what
// happened without reading the text: branch on kind(), never on substrings of
// the message (the texts stay byte for byte for the tool, which does read them).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace core {

// What an error means to a caller that wants to react to it.
enum class ErrorKind {
  kUnknown,      // not classified
  kNotFound,     // the thing asked for does not exist
  kExists,       // the thing to make exists already
  kConflict,     // a concurrent change or a state that forbids the operation
  kUnavailable,  // a peer or a resource cannot be reached now; retrying may help
  kInvalid,      // the request itself is wrong
};

class Error {
 public:
  Error() = default;  // no error

  static Error New(std::string text) { return Error(std::move(text), 0, -1); }
  static Error New(std::string text, ErrorKind kind) { return Error(std::move(text), 0, -1, kind); }
  // An error from a failed system call, e.g. "open /x: no such file or directory".
  static Error Sys(std::string_view op, std::string_view path, int errnum);
  // The bare system error text of errnum ("not a directory").
  static Error Errno(int errnum);
  // An error that asks the command line to exit with the given status.
  static Error Exit(std::string text, int status) { return Error(std::move(text), 0, status); }

  explicit operator bool() const { return static_cast<bool>(rep_); }
  bool ok() const { return !rep_; }

  // The text; empty for no error.
  const std::string& message() const;
  int sys_errno() const { return rep_ ? rep_->errnum : 0; }
  bool is_not_exist() const;
  bool is_exist() const;
  // The exit status asked for, or -1 when this is no exit-coder error.
  int exit_status() const { return rep_ ? rep_->exit_status : -1; }

  // The kind given where the error was born; kUnknown when none was given.
  ErrorKind kind() const { return rep_ ? rep_->kind : ErrorKind::kUnknown; }
  bool Is(ErrorKind k) const { return rep_ && rep_->kind == k; }
  // The same error with the given kind. No error stays no error.
  Error WithKind(ErrorKind kind) const;

  // Same numbers and kind, prefix in front of the text. Wrapping no error gives no error.
  Error Wrap(std::string_view prefix) const;

  bool contains(std::string_view part) const { return message().find(part) != std::string::npos; }

  friend bool operator==(const Error& a, const Error& b) { return a.message() == b.message() && bool(a) == bool(b); }

 private:
  struct Rep {
    std::string text;
    int errnum;
    int exit_status;
    ErrorKind kind;
  };
  Error(std::string text, int errnum, int exit_status, ErrorKind kind = ErrorKind::kUnknown)
      : rep_(std::make_shared<const Rep>(Rep{std::move(text), errnum, exit_status, kind})) {}
  std::shared_ptr<const Rep> rep_;
};

// The lower-case system error text that Go prints for an errno
// ("no such file or directory", "permission denied", ...).
std::string ErrnoText(int errnum);

// A value or an error, for operations that return one of them.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error err) : err_(std::move(err)) {}    // NOLINT: implicit on purpose
  Result(T value, Error err) : value_(std::move(value)), err_(std::move(err)) {}

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }
  const Error& err() const { return err_; }
  T& value() { return *value_; }
  const T& value() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  bool has_value() const { return value_.has_value(); }
  T value_or(T other) const { return value_ ? *value_ : std::move(other); }

 private:
  std::optional<T> value_;
  Error err_;
};

}  // namespace core
