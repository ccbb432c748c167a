// Error values shared by every layer.
//
// An Error carries a message, an optional wrapped cause and a kind. Wrapping prefixes the
// message with a short context ("opening database: <cause>") while keeping the cause, so a
// caller can still ask IsNotFound() through any number of wraps. Errors are immutable values;
// copies share the cause chain, which makes them safe to pass between threads.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class Error {
 public:
  enum class Kind { kOther, kNotFound, kRefused, kInvalid, kUnavailable, kOutcomeUnknown };

  // The text every "no such row" failure carries, wherever it reaches a user.
  static constexpr std::string_view kNotFoundText = "sql: no rows in result set";

  // A plain error with the given message.
  static Error New(std::string message) { return Error(std::move(message), Kind::kOther, {}); }
  // A request refused by a rule of the business (not a failure): its message is the sentence
  // shown to the user.
  static Error Refused(std::string message) {
    return Error(std::move(message), Kind::kRefused, {});
  }
  // A value a form sent that breaks the rule of its field (not a failure): its message names
  // the field and is shown beside the form ("Amount must be more than 0").
  static Error Invalid(std::string message) {
    return Error(std::move(message), Kind::kInvalid, {});
  }
  // The single-row read that found no row.
  static Error NotFound() { return Error(std::string(kNotFoundText), Kind::kNotFound, {}); }
  // The database could not be reached (a cluster with no leader in reach, a request that timed
  // out, leadership lost before the commit): nothing was saved, and a later try may work.
  static Error Unavailable(std::string message) {
    return Error(std::move(message), Kind::kUnavailable, {});
  }
  // A commit whose answer was lost: the change may or may not have been saved.
  static Error OutcomeUnknown(std::string message) {
    return Error(std::move(message), Kind::kOutcomeUnknown, {});
  }

  // "context: <this message>", keeping this error as the cause.
  [[nodiscard]] Error Wrap(std::string_view context) const;

  // The full text, causes included.
  [[nodiscard]] const std::string& Message() const { return message_; }
  // The wrapped error, or null for an innermost error.
  [[nodiscard]] const Error* Cause() const { return cause_.get(); }
  // True when this error or any error it wraps is the not-found error.
  [[nodiscard]] bool IsNotFound() const;
  [[nodiscard]] Kind kind() const { return kind_; }
  // True when this error or any error it wraps was made by Unavailable.
  [[nodiscard]] bool IsUnavailable() const;
  // True when this error or any error it wraps was made by OutcomeUnknown.
  [[nodiscard]] bool IsOutcomeUnknown() const;
  // True for an error made by Refused (not through a wrap).
  [[nodiscard]] bool IsRefused() const { return kind_ == Kind::kRefused; }
  // True for an error made by Invalid (not through a wrap).
  [[nodiscard]] bool IsInvalid() const { return kind_ == Kind::kInvalid; }

 private:
  Error(std::string message, Kind kind, std::shared_ptr<const Error> cause)
      : message_(std::move(message)), kind_(kind), cause_(std::move(cause)) {}
  // True when this error or one it wraps is of `kind`.
  bool has(Kind kind) const;

  std::string message_;
  Kind kind_;
  std::shared_ptr<const Error> cause_;
};

// A value or an Error. The caller cannot ignore it: the type itself is [[nodiscard]], so a
// dropped result is a compile error under -Werror wherever it comes from (a plain function, a
// virtual one, a lambda). Drop one on purpose only with `(void)` and a comment saying why.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  // Keeps the converting constructors usable from a plain std::expected (monadic results).
  Result(std::expected<T, Error> other) : std::expected<T, Error>(std::move(other)) {}
};

// The error side of a Result, for `return base::Fail(...)`.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error::New(std::move(message)));
}

// The success value of a Result<void>.
inline Result<void> Ok() { return {}; }

// Formats a message with {fmt}: base::Errorf("migration {} failed", i).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace base
