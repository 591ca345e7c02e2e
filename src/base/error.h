// Errors are values: a text, an optional wrapped cause and an identity for sentinels.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace ostrel::base {

class Error {
 public:
  // A new error with its own identity.
  explicit Error(std::string text);

  const std::string& text() const { return node_->text; }
  // The wrapped cause, or nullptr.
  const Error* cause() const { return node_->cause.get(); }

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
  };
  std::shared_ptr<const Node> node_;
};

Error Wrap(std::string_view prefix, const Error& cause);
Error WrapText(std::string text, const Error& cause);

// True when err or any error it wraps is target (by identity).
bool Is(const Error& err, const Error& target);

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return std::unexpected<Error>(Error(std::move(text))); }

template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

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
