// Error values and results shared by every package.
//
// An Error is a message with an optional wrapped cause. A default-constructed Error means
// "no error". Copies share one immutable record, so a package can declare fixed errors as
// constants and callers recognise them with Is(), which walks the cause chain by identity.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace base {

// A package that needs to tell its own errors from foreign ones (to keep its own wording when
// wrapping) declares one domain and makes its errors in it.
struct ErrorDomain {
  const char* name;
};

class Error {
 public:
  Error() = default;
  // A new error, distinct from every other, with this text.
  explicit Error(std::string message);

  // A new error with the text prefix + cause's text that keeps cause in its chain
  // ("failed to open database: " + cause).
  static Error Wrap(const Error& cause, std::string_view prefix);
  // A new error with exactly this text and cause in its chain (for texts where the cause's
  // text is not at the end).
  static Error WithCause(std::string message, const Error& cause);
  // An operating-system error: "op path: strerror(code)" ("op: ..." without a path). The
  // number is kept and found again by code() through any wrapping.
  static Error FromErrno(int code, std::string_view op, std::string_view path = {});
  // An error of a domain: its text is message alone, or message + ": " + cause's text.
  static Error InDomain(const ErrorDomain& domain, std::string message, const Error& cause = {});

  // An error is tested with ok(): it never converts to bool, so that `if (x)` means success
  // for every result-like value of the system.
  [[nodiscard]] bool ok() const noexcept { return rep_ == nullptr; }

  // The whole text; empty when there is no error.
  const std::string& message() const noexcept;
  // The wrapped cause, or no error.
  Error cause() const;
  // The operating-system error number of this error or the nearest cause carrying one; 0 if none.
  int code() const noexcept;
  // The domain this error was made in, or null.
  const ErrorDomain* domain() const noexcept;
  // For an error made InDomain, its message without the cause's text; otherwise message().
  const std::string& own_message() const noexcept;
  // True when this error or any error in its cause chain is target itself.
  bool Is(const Error& target) const noexcept;

  // Identity: two errors are equal when they are the same value (or both "no error").
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.rep_ == b.rep_; }

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

// A new error from a format ("{}" placeholders).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Wrapping with a formatted prefix: Wrapf(err, "failed to open {}: ", path).
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error::Wrap(cause, fmt::format(format, std::forward<Args>(args)...));
}

// Operations return a value or an error; Status is a result without a value. Both are
// std::expected that cannot be dropped silently: `if (r)` means success, r.error() the error.
// The error is an Error but for a layer with an error type of its own (the web handlers').
template <typename T, typename E = Error>
class [[nodiscard]] Result : public std::expected<T, E> {
 public:
  using Expected = std::expected<T, E>;
  using Expected::Expected;
  Result() = default;
  Result(const Expected& e) : Expected(e) {}
  Result(Expected&& e) : Expected(std::move(e)) {}
};
using Status = Result<void>;

inline Status Ok() { return {}; }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Error of a status or result, or no error.
template <typename T>
[[nodiscard]] Error ErrorOf(const std::expected<T, Error>& r) {
  return r ? Error() : r.error();
}

}  // namespace base

// Returns the error of a Status or Result from the enclosing function, which must return a
// Status or Result itself.
#define RETURN_IF_ERROR(expr)                                   \
  do {                                                          \
    if (auto _movrit_r = (expr); !_movrit_r)                    \
      return std::unexpected(std::move(_movrit_r).error());     \
  } while (0)

#define MOVRIT_CONCAT_INNER(a, b) a##b
#define MOVRIT_CONCAT(a, b) MOVRIT_CONCAT_INNER(a, b)
// ASSIGN_OR_RETURN(auto x, Compute()); declares x from the value or returns the error.
#define ASSIGN_OR_RETURN(lhs, expr) ASSIGN_OR_RETURN_IMPL(MOVRIT_CONCAT(_movrit_r, __LINE__), lhs, expr)
#define ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                    \
  auto tmp = (expr);                                             \
  if (!tmp) return std::unexpected(std::move(tmp).error());      \
  lhs = std::move(tmp).value()
