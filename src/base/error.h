// Errors are values: a text, an optional wrapped cause and an identity for sentinels.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace ostrel::base {

class Error {
 public:
  // A new error with its own identity.
  explicit Error(std::string text);
  // An operating-system error: the system's code (errno or a Win32 error) stays inspectable
  // through any wrapping (see SysCode).
  Error(std::string text, long code);
  // An HTTP answer that was no success: its status stays inspectable through any wrapping (see
  // HttpStatus).
  static Error WithHttpStatus(std::string text, int status);

  const std::string& text() const { return node_->text; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return node_->cause.get(); }
  // The system code this error itself carries, if any.
  std::optional<long> code() const { return node_->code; }
  // The HTTP status this error itself carries, if any.
  std::optional<int> httpStatus() const { return node_->httpStatus; }

  // Same identity: one is a copy of the other (sentinels are compared this way).
  bool same(const Error& other) const { return node_ == other.node_; }

  // A new error whose text is prefix + cause's text and which keeps cause inspectable.
  friend Error Wrap(std::string_view prefix, const Error& cause);
  // A new error with the given full text wrapping cause (for texts where the cause is not at the end).
  friend Error WrapText(std::string text, const Error& cause);

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Error> cause;
    std::optional<long> code;
    std::optional<int> httpStatus;
  };
  std::shared_ptr<const Node> node_;
};

Error Wrap(std::string_view prefix, const Error& cause);
Error WrapText(std::string text, const Error& cause);

// True when err or any error it wraps is target (by identity).
bool Is(const Error& err, const Error& target);
// The system code of err or of the nearest error it wraps that carries one.
std::optional<long> SysCode(const Error& err);
// The HTTP status of err or of the nearest error it wraps that carries one.
std::optional<int> HttpStatus(const Error& err);

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

namespace internal {
inline Error withContext(Error e) { return e; }
inline Error withContext(const Error& e, std::string_view context) { return Wrap(std::string(context) + ": ", e); }
}  // namespace internal

// Return-on-error for Result-returning functions, in the manner of Chromium's expected_macros.h.
// An optional context text is joined to the error's text with ": ".
//
//   RETURN_IF_ERROR(base::MkdirAll(dir, 0700), "config: mkdir");
//   ASSIGN_OR_RETURN(auto text, base::ReadFile(path), "config: read");
//   ASSIGN_OR_RETURN(st.Version, parseVersion(raw));
#define RETURN_IF_ERROR(expr, ...)                                                                      \
  do {                                                                                                  \
    if (auto ostrel_result_ = (expr); !ostrel_result_)                                                  \
      return ::ostrel::base::Fail(                                                                      \
          ::ostrel::base::internal::withContext(std::move(ostrel_result_).error() __VA_OPT__(, ) __VA_ARGS__)); \
  } while (false)

#define ASSIGN_OR_RETURN(lhs, expr, ...) \
  OSTREL_ASSIGN_OR_RETURN_(OSTREL_CONCAT_(ostrel_result_, __LINE__), lhs, expr __VA_OPT__(, ) __VA_ARGS__)

#define OSTREL_CONCAT_INNER_(a, b) a##b
#define OSTREL_CONCAT_(a, b) OSTREL_CONCAT_INNER_(a, b)
#define OSTREL_ASSIGN_OR_RETURN_(tmp, lhs, expr, ...)                                                      \
  auto tmp = (expr);                                                                                       \
  if (!tmp)                                                                                                \
    return ::ostrel::base::Fail(::ostrel::base::internal::withContext(std::move(tmp).error() __VA_OPT__(, ) __VA_ARGS__)); \
  lhs = std::move(*tmp)

// An operating-system error from errno, with the system's own text.
Error ErrnoError(int code);
// Prefix + the system text of errno code, e.g. "open /x: No such file or directory".
Error SysError(std::string_view what, int code);

}  // namespace ostrel::base

template <>
struct fmt::formatter<ostrel::base::Error> : fmt::formatter<std::string_view> {
  auto format(const ostrel::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
