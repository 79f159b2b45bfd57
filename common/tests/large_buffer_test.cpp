#include "common/large_buffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace common {
namespace {

TEST(LargeBuffer, HoldsWhatIsAskedAndMovesWhole) {
    LargeBuffer buffer(3 << 20);
    ASSERT_GE(buffer.capacity(), std::size_t{3} << 20);
    buffer.data()[0] = 'a';
    buffer.data()[buffer.capacity() - 1] = 'z';
    LargeBuffer moved(std::move(buffer));
    EXPECT_EQ(buffer.data(), nullptr);
    EXPECT_EQ(moved.data()[0], 'a');
    EXPECT_EQ(moved.data()[moved.capacity() - 1], 'z');
}

// Texts stay where they were put while many more, small and large, are added after them.
TEST(TextArena, TextsStayInPlace) {
    TextArena arena;
    std::vector<std::string> texts;
    std::vector<std::string_view> kept;
    for (int i = 0; i < 20000; ++i) {
        texts.push_back(std::string(i % 7 == 0 ? 300 : 20, static_cast<char>('a' + i % 26)) +
                        std::to_string(i));
        if (i == 5000)
            texts.back() += std::string(5 << 20, 'x');  // larger than any chunk
        kept.push_back(arena.add(texts.back()));
    }
    EXPECT_EQ(arena.add(""), std::string_view());
    for (std::size_t i = 0; i < texts.size(); ++i)
        ASSERT_EQ(kept[i], texts[i]) << i;
}

}  // namespace
}  // namespace common
