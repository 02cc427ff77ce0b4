#pragma once
// Errors as values: one message, an optional cause chain, a small stable kind.
// Error objects are immutable after construction and may be shared between threads.

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace brevane::base {

enum class ErrorKind {
  kUnknown,
  kCanceled,
  kDeadline,
  kNotFound,
  kExists,
  kInvalid,
  kPermission,
  kConflict,
  kUnavailable,
  kIo,
  kCorrupt,
  kToolFailed,
  kDraining,
  kInternal,
};

std::string_view ToString(ErrorKind kind);

class Error {
 public:
  Error() = default;
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  // A distinguished error that callers recognise by identity (like a Go sentinel `var ErrX`).
  static Error Sentinel(ErrorKind kind, std::string message);

  // "prefix: <cause>"; the kind and identity of the cause stay reachable through Is().
  static Error Wrap(const Error& cause, std::string prefix);
  // A complete text that already contains the cause's text (Go's "%w" in the middle of a format);
  // the cause stays reachable through Is() but is not appended again.
  static Error WithText(const Error& cause, std::string full_text);

  ErrorKind kind() const { return kind_; }
  // The full text, with the causes that are not yet part of it.
  std::string Message() const;
  // The error's own text without its cause.
  const std::string& own_text() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  int http_status() const { return http_status_; }
  Error&& WithHttpStatus(int status) && {
    http_status_ = status;
    return std::move(*this);
  }
  Error& SetKind(ErrorKind kind) {
    kind_ = kind;
    return *this;
  }

  // True when this error or a cause in its chain has the kind (or is the sentinel).
  bool Is(ErrorKind kind) const;
  bool Is(const Error& sentinel) const;

 private:
  ErrorKind kind_ = ErrorKind::kUnknown;
  std::string message_;
  std::shared_ptr<const Error> cause_;
  bool cause_in_text_ = false;
  uint64_t sentinel_id_ = 0;
  int http_status_ = 0;
};

inline bool Is(const Error& err, ErrorKind kind) { return err.Is(kind); }
inline bool Is(const Error& err, const Error& sentinel) { return err.Is(sentinel); }

template <class... Args>
Error Errorf(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
  return Error(kind, fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
Error Wrap(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error::Wrap(cause, fmt::format(f, std::forward<Args>(args)...));
}

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
template <class... Args>
std::unexpected<Error> Fail(ErrorKind kind, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(kind, fmt::format(f, std::forward<Args>(args)...)));
}

namespace detail {
template <class T>
T Unwrap(std::expected<T, Error>&& r) {
  return std::move(r).value();
}
inline void Unwrap(std::expected<void, Error>&&) {}
template <class T>
T Unwrap(std::expected<T, Error>& r) {
  return std::move(r).value();
}
inline void Unwrap(std::expected<void, Error>&) {}
}  // namespace detail

[[noreturn]] void AssertFail(const char* expr, const char* file, int line);

}  // namespace brevane::base

// Evaluates a Result or Status; on error returns it from the enclosing function, otherwise yields the value.
#define BRV_TRY(expr)                                                              \
  __extension__({                                                                  \
    auto&& brv_try_result_ = (expr);                                               \
    if (!brv_try_result_.has_value())                                              \
      return ::std::unexpected<::brevane::base::Error>(                            \
          ::std::move(brv_try_result_).error());                                   \
    ::brevane::base::detail::Unwrap(::std::move(brv_try_result_));                 \
  })

// Programmer errors only; never for input.
#define BRV_ASSERT(expr) \
  ((expr) ? (void)0 : ::brevane::base::AssertFail(#expr, __FILE__, __LINE__))

template <>
struct fmt::formatter<brevane::base::Error> : fmt::formatter<std::string_view> {
  auto format(const brevane::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
