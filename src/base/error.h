// Error values with context chains.
//
// An Error carries a full message ("outer: inner: innermost"), an optional
// sentinel code that identifies a well-known failure (cancellation, a missing
// asset) and the wrapped inner error. Wrapping never loses the inner code, so
// callers test with `err.is(kCanceled)` however many layers added context.
// Errors are plain values: copyable, immutable, safe to hand across threads.
// Nothing in this code base throws across module boundaries; functions that
// can fail return Result<T> (or Status for no value).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace hb {

// A sentinel failure. Identity is the object's address; `text` is its message.
struct ErrorCode {
  const char* text;
};

// The run context was cancelled (a stop was requested).
inline constexpr ErrorCode kCanceled{"context canceled"};
// A time limit passed.
inline constexpr ErrorCode kDeadlineExceeded{"context deadline exceeded"};

class Error {
 public:
  // A leaf error with the given message.
  explicit Error(std::string message) : message_(std::move(message)) {}
  // A leaf error standing for a sentinel code.
  explicit Error(const ErrorCode& code) : message_(code.text), code_(&code) {}

  // "context: inner message", keeping `inner` testable through is().
  static Error wrap(std::string_view context, Error inner);
  // An error with its own full `message` that still wraps `inner`, for
  // formats where the inner text is not at the end ("%s: %w (hint)").
  static Error wrapAs(std::string message, Error inner);

  const std::string& message() const { return message_; }
  // True when this error or any error it wraps carries `code`.
  bool is(const ErrorCode& code) const;
  // The wrapped error, or nullptr for a leaf.
  const Error* inner() const { return inner_.get(); }

 private:
  std::string message_;
  const ErrorCode* code_ = nullptr;
  std::shared_ptr<const Error> inner_;
};

// Either a value or an Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}      // NOLINT implicit
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT implicit

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success without a value, or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT implicit

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

// Adds context to a failed Result, passes a successful one through.
template <class T>
Result<T> withContext(std::string_view context, Result<T> r) {
  if (r.ok()) return r;
  return Error::wrap(context, r.error());
}

}  // namespace hb
