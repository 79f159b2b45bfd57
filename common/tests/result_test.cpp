#include "common/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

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

}  // namespace
