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
  EXPECT_FALSE(Is(sentinel, wrapped));
  Error text = WrapText("WTSQueryUserToken(3): Access is denied.", Error("Access is denied."));
  EXPECT_EQ(text.cause()->text(), "Access is denied.");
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

}  // namespace
}  // namespace ostrel::base
