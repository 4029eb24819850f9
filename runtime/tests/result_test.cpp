/*
 * Checks that report() flattens an error and its causes into one line, and that Result keeps
 * success and failure apart for distinct, identical, void and move-only types.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "orvane/runtime/error.hpp"
#include "orvane/runtime/result.hpp"

namespace orvane {
namespace {

TEST(Report, JoinsTheCauseChainOutermostFirst) {
  struct Case {
    BoxedError error;
    std::string expected;
  };
  auto inner = box_error(MessageError("inner"));
  auto middle = box_error(MessageError("middle", inner));
  // An empty cause message still gets its separator, so "outer" over "" gives "outer: ". The
  // middle error serves both as a case and as a cause.
  const Case cases[] = {
      {box_error(MessageError("alone")), "alone"},
      {middle, "middle: inner"},
      {box_error(MessageError("outer", middle)), "outer: middle: inner"},
      {box_error(MessageError("outer", box_error(MessageError("")))), "outer: "},
  };
  for (const auto& c : cases) EXPECT_EQ(report(c.error), c.expected);
}

TEST(Result, HoldsValueOrError) {
  Result<std::string, int> ok = std::string("x");
  Result<std::string, int> bad = err(7);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "x");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), 7);
  // Asking for the side that is not held throws instead of returning garbage.
  EXPECT_THROW((void)bad.value(), std::logic_error);
  EXPECT_THROW((void)ok.error(), std::logic_error);

  // Same value and error type: the Err wrapper decides.
  Result<int, int> same_ok = 1;
  Result<int, int> same_err = err(1);
  EXPECT_TRUE(same_ok.ok());
  EXPECT_FALSE(same_err.ok());

  // With no value to pass, default construction means success.
  Result<void, std::string> v;
  Result<void, std::string> verr = err(std::string("e"));
  EXPECT_TRUE(v.ok());
  EXPECT_EQ(verr.error(), "e");

  Result<std::unique_ptr<int>, int> move_only = std::make_unique<int>(3);
  // Calling value() on an rvalue lets the unique_ptr be moved out; it could not be copied from an
  // lvalue.
  auto p = std::move(move_only).value();
  EXPECT_EQ(*p, 3);
}

}  // namespace
}  // namespace orvane
