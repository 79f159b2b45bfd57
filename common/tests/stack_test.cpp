#include "common/stack.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

// A few hundred bytes of frame per level, which the compiler cannot drop.
std::uint64_t descend(std::uint64_t depth) {
    volatile unsigned char frame[256];
    frame[depth % sizeof frame] = static_cast<unsigned char>(depth);
    if (depth == 0)
        return 0;
    const std::uint64_t below = common::grow_stack([&] { return descend(depth - 1); });
    return below + 1 + (frame[depth % sizeof frame] - static_cast<unsigned char>(depth));
}

TEST(Stack, RecursionAMillionLevelsDeepCompletes) {
    EXPECT_EQ(descend(1'000'000), 1'000'000u);
}

// A red zone larger than any stack forces every call onto a new segment.
constexpr std::size_t ALWAYS = SIZE_MAX;

TEST(Stack, SegmentsHandBackResultsAndExceptions) {
    auto owned = common::maybe_grow(ALWAYS, common::STACK_SEGMENT_SIZE,
                                    [] { return std::make_unique<std::string>("moved"); });
    EXPECT_EQ(*owned, "moved");

    int target = 1;
    int& ref =
        common::maybe_grow(ALWAYS, common::STACK_SEGMENT_SIZE, [&]() -> int& { return target; });
    EXPECT_EQ(&ref, &target);

    bool ran = false;
    common::maybe_grow(ALWAYS, common::STACK_SEGMENT_SIZE, [&] { ran = true; });
    EXPECT_TRUE(ran);

    EXPECT_THROW(common::maybe_grow(ALWAYS, common::STACK_SEGMENT_SIZE,
                                    []() -> int { throw std::runtime_error("inside"); }),
                 std::runtime_error);

    // A fresh segment leaves far more than the red zone.
    const auto left = common::maybe_grow(ALWAYS, common::STACK_SEGMENT_SIZE,
                                         [] { return common::remaining_stack(); });
    ASSERT_TRUE(left.has_value());
    EXPECT_GT(*left, 4 * common::STACK_RED_ZONE);
    EXPECT_LE(*left, common::STACK_SEGMENT_SIZE);
}

}  // namespace
