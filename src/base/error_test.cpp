/*
 * Checks that wrapping keeps sentinel identities and codes reachable, that Result and Fail carry
 * errors, and that the return-on-error macros add context only when given one.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace ostrel::base {
namespace {

TEST(Error, WrappingKeepsIdentityThroughAnyDepth) {
  static const Error sentinel("svc: restart requested");
  Error wrapped = Wrap("update: ", Wrap("agent: ", sentinel));
  EXPECT_EQ(wrapped.text(), "update: agent: svc: restart requested");
  EXPECT_TRUE(Is(wrapped, sentinel));
  EXPECT_TRUE(Is(sentinel, sentinel));
  // Same text is not the same error.
  EXPECT_FALSE(Is(Error("svc: restart requested"), sentinel));
  // Is only looks down the cause chain, so an inner error never matches the outer one that wraps
  // it.
  EXPECT_FALSE(Is(sentinel, wrapped));
  Error text = WrapText("WTSQueryUserToken(3): Access is denied.", Error("Access is denied."));
  EXPECT_EQ(text.cause()->text(), "Access is denied.");
  // A copy shares the node, so it counts as the same error.
  Error copy = wrapped;
  EXPECT_TRUE(Is(copy, wrapped));
}

TEST(Error, ResultsCarryErrors) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail(Errorf("config: bad pubkey size {}", 31));
    return 7;
  };
  EXPECT_EQ(f(true).value(), 7);
  EXPECT_EQ(f(false).error().text(), "config: bad pubkey size 31");
  EXPECT_EQ(fmt::format("x: {}", f(false).error()), "x: config: bad pubkey size 31");
}

Result<int> half(int n) {
  if (n % 2 != 0) return Fail(Errorf("odd {}", n));
  return n / 2;
}

Result<int> quarter(int n) {
  ASSIGN_OR_RETURN(int h, half(n), "quarter");
  // Without a context the error passes through unchanged; h is reused here, so the left side may
  // also name an existing variable.
  ASSIGN_OR_RETURN(h, half(h));
  return h;
}

Result<void> check(int n) {
  RETURN_IF_ERROR(half(n), fmt::format("check {}", n));
  RETURN_IF_ERROR(quarter(n));
  return {};
}

TEST(Error, ReturnOnErrorAddsContextAndKeepsTheCause) {
  EXPECT_EQ(quarter(8).value(), 2);
  // For 3 the first half fails and gets the "quarter" context; for 6 the first half gives 3, and
  // the second half fails without one.
  EXPECT_EQ(quarter(3).error().text(), "quarter: odd 3");
  EXPECT_EQ(quarter(6).error().text(), "odd 3");  // no context: the error as it came
  EXPECT_TRUE(check(8).has_value());
  EXPECT_EQ(check(5).error().text(), "check 5: odd 5");
  EXPECT_EQ(check(6).error().text(), "odd 3");

  static const Error sentinel("svc: restart requested");
  auto f = [](bool fail) -> Result<void> {
    if (fail) return Fail(sentinel);
    return {};
  };
  auto g = [&]() -> Result<void> {
    RETURN_IF_ERROR(f(true), "agent");
    return {};
  };
  // The context wraps the sentinel rather than replacing it, so Is still finds it.
  EXPECT_TRUE(Is(g().error(), sentinel));
}

TEST(Error, SystemCodesSurviveWrapping) {
  Error e = Wrap("config: read: ", SysError("open /x", 2));
  EXPECT_EQ(SysCode(e), 2);
  EXPECT_EQ(SysCode(Error("plain")), std::nullopt);
  EXPECT_EQ(SysCode(Wrap("a: ", Error("Access is denied.", 5))), 5);
}

TEST(Error, HttpStatusesSurviveWrapping) {
  Error answer = Error::WithHttpStatus("transport: GET /x: status 503: busy", 503);
  // The status is read through two wrappers that carry none.
  EXPECT_EQ(HttpStatus(Wrap("heartbeat: ", Wrap("retry: ", answer))), 503);
  EXPECT_EQ(HttpStatus(Error("status 503")), std::nullopt);  // text alone says nothing
  EXPECT_EQ(SysCode(answer), std::nullopt);
}

}  // namespace
}  // namespace ostrel::base
