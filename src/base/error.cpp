/*
 * Builds errors as shared immutable nodes, so every copy of an error shares one identity. Is,
 * SysCode and HttpStatus each walk the cause chain from the outermost error inward; SysCode and
 * HttpStatus return the first value they meet.
 */
#include "base/error.h"

#include <cstring>

namespace ostrel::base {

Error::Error(std::string text) : node_(std::make_shared<Node>(Node{std::move(text), nullptr, std::nullopt, std::nullopt})) {}

Error::Error(std::string text, long code)
    : node_(std::make_shared<Node>(Node{std::move(text), nullptr, code, std::nullopt})) {}

Error Error::WithHttpStatus(std::string text, int status) {
  // The placeholder node is replaced at once, so the returned error's identity is the new node.
  Error e("");
  e.node_ = std::make_shared<Node>(Node{std::move(text), nullptr, std::nullopt, status});
  return e;
}

Error Wrap(std::string_view prefix, const Error& cause) {
  return WrapText(std::string(prefix) + cause.text(), cause);
}

Error WrapText(std::string text, const Error& cause) {
  Error e("");
  // The cause is copied into its own shared pointer; the copy shares cause's node, so Is still
  // finds it by identity.
  e.node_ = std::make_shared<Error::Node>(Error::Node{std::move(text), std::make_shared<const Error>(cause), std::nullopt, std::nullopt});
  return e;
}

bool Is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->same(target)) return true;
  }
  return false;
}

std::optional<long> SysCode(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->code()) return e->code();
  }
  return std::nullopt;
}

std::optional<int> HttpStatus(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->httpStatus()) return e->httpStatus();
  }
  return std::nullopt;
}

Error ErrnoError(int code) { return Error(std::strerror(code), code); }

Error SysError(std::string_view what, int code) {
  return Wrap(std::string(what) + ": ", ErrnoError(code));
}

}  // namespace ostrel::base
