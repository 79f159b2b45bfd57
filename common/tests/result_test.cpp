#include "common/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using common::err;
using common::Result;

Result<int, std::string> parse_digit(char c) {
    if (c < '0' || c > '9') return err(std::string("not a digit"));
    return c - '0';
}

Result<int, std::string> sum_digits(const std::string& text) {
    int sum = 0;
    for (char c : text) sum += QV_TRY(parse_digit(c));
    return sum;
}

TEST(Result, ValueAndErrorPropagateThroughTry) {
    EXPECT_EQ(sum_digits("123").value(), 6);
    auto bad = sum_digits("1x3");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "not a digit");
}

TEST(Result, SameValueAndErrorTypeStayDistinct) {
    Result<std::string, std::string> good = std::string("v");
    Result<std::string, std::string> bad = err(std::string("e"));
    EXPECT_TRUE(good.ok());
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "e");
}

TEST(Result, MoveOnlyValuesAndVoid) {
    Result<std::unique_ptr<int>, int> owned = std::make_unique<int>(7);
    auto moved = std::move(owned).value();
    EXPECT_EQ(*moved, 7);

    Result<void, int> fine;
    Result<void, int> failed = err(3);
    EXPECT_TRUE(fine.ok());
    EXPECT_EQ(failed.error(), 3);
    auto mapped = std::move(failed).map_error([](int e) { return std::to_string(e); });
    EXPECT_EQ(mapped.error(), "3");
}

// Copies and moves between a value and an error destroy the one alternative and build the other;
// each object is destroyed exactly once (the sanitizer tree sees a double or missed one).
TEST(Result, AssignmentAcrossAlternativesKeepsOneLiveObject) {
    using R = Result<std::vector<std::string>, std::string>;
    const R value = std::vector<std::string>{"a", "b"};
    const R error = err(std::string("failed"));

    R r = value;
    r = error;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "failed");
    r = value;
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), (std::vector<std::string>{"a", "b"}));
    R moved = std::move(r);
    EXPECT_EQ(moved, value);
    moved = R(err(std::string("again")));
    EXPECT_NE(moved, error);
    EXPECT_EQ(moved, R(err(std::string("again"))));
    EXPECT_NE(value, error);
}

// A value whose copy throws leaves an assignment that changes alternative neither a value nor an
// error, as std::variant leaves itself valueless; the old error is gone, and nothing leaks.
TEST(Result, AssignmentThatThrowsLeavesNeitherAlternative) {
    struct Fragile {
        Fragile() = default;
        Fragile(const Fragile&) { throw std::runtime_error("copy failed"); }
        Fragile& operator=(const Fragile&) = default;
    };
    const Result<Fragile, std::string> value = Result<Fragile, std::string>(std::in_place);
    Result<Fragile, std::string> r = err(std::string("old"));
    EXPECT_THROW(r = value, std::runtime_error);
    EXPECT_FALSE(r.ok());
    EXPECT_DEATH((void)r.error(), "");
}

}  // namespace
