/*
 * Checks common::Error, whose context call returns an error with the new message on top and the
 * earlier messages kept as causes. report lays these out under "Caused by:", and with_context
 * applies the same wrapping only to a failed Result.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

namespace {

using common::Error;

TEST(Error, ReportWithoutCause) { EXPECT_EQ(Error("plain").report(), "plain"); }

// A single cause is unnumbered and follows a blank line and "Caused by:", indented four spaces.
TEST(Error, ReportSingleCauseIsIndented) {
    Error e = Error("No such file or directory").context("Failed to create output directory");
    EXPECT_EQ(e.report(),
              "Failed to create output directory\n\nCaused by:\n    No such file or directory");
}

// Causes run from the most recent context down to the root. Continuation lines align under the
// message text after "1: ", which is seven spaces in.
TEST(Error, ReportSeveralCausesAreNumberedFromZero) {
    Error e = Error("root\nsecond line").context("middle").context("top");
    EXPECT_EQ(e.report(),
              "top\n\nCaused by:\n"
              "    0: middle\n"
              "    1: root\n"
              "       second line");
}

TEST(Error, SingleCauseContinuationLinesIndentByFour) {
    Error e = Error("a\nb").context("top");
    EXPECT_EQ(e.report(), "top\n\nCaused by:\n    a\n    b");
}

// A success passes through unchanged even when its error type is not Error.
TEST(Error, WithContextWrapsOnlyFailures) {
    common::Result<int, std::string> good = 1;
    EXPECT_EQ(common::with_context(std::move(good), "ctx").value(), 1);
    common::Result<int, Error> bad = common::err(Error("inner"));
    auto wrapped = common::with_context(std::move(bad), "outer");
    ASSERT_FALSE(wrapped.ok());
    EXPECT_EQ(wrapped.error().message(), "outer");
    EXPECT_EQ(wrapped.error().causes(), std::vector<std::string>{"inner"});
}

}  // namespace
