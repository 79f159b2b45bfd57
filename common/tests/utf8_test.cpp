#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

using common::Utf8Error;

#define FFFD "\xEF\xBF\xBD"

std::string times(int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += FFFD;
    return out;
}

struct LossyCase {
    std::string_view input;
    std::string expected;
};

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidSubpart) {
    const LossyCase cases[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"\xF0\x80\x80", times(3)},      // F0 admits only 90..BF next
        {"\xE2\x82", FFFD},              // cut off by the end
        {"a\xE2\x82z", "a" FFFD "z"},    // cut off by a new character
        {"\xC0\xAF", times(2)},          // overlong lead byte
        {"\xED\xA0\x80", times(3)},      // surrogate
        {"\xF4\x90\x80\x80", times(4)},  // above U+10FFFF
        {"\xF0\x9F\x98x", FFFD "x"},     // three of four bytes
        {"\x80\xBF", times(2)},          // lone continuation bytes
        {"\xFE\xFF", times(2)},
        // The example of the Unicode standard's chapter on conformance.
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" FFFD FFFD FFFD "b" FFFD "c" FFFD FFFD "d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.input)));
        EXPECT_EQ(common::from_utf8_lossy(c.input), c.expected);
        EXPECT_EQ(common::is_valid_utf8(c.input), c.input == c.expected);

        // Decoding code point by code point agrees with the lossy text.
        std::string rebuilt;
        for (std::size_t pos = 0; pos < c.input.size();) {
            common::append_utf8(rebuilt, common::decode_utf8(c.input, pos));
        }
        EXPECT_EQ(rebuilt, c.expected);
    }
}

TEST(Utf8, ValidationReportsTheFirstError) {
    struct Case {
        std::string_view input;
        std::optional<Utf8Error> expected;
    };
    const Case cases[] = {
        {"abc", std::nullopt},
        {"ab\xE2\x82", Utf8Error{2, 0}},  // could still be completed
        {"ab\xE2\x82x", Utf8Error{2, 2}},
        {"\xC3\xA9\xFF", Utf8Error{2, 1}},
        {"0123456789abcdef\x80", Utf8Error{16, 1}},  // after the eight-byte ASCII steps
        {"0123456789\xF0\x9F\x98", Utf8Error{10, 0}},
        {"0123456789\xF0\x9F\x98\x80 tail", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.input)));
        EXPECT_EQ(common::validate_utf8(c.input), c.expected);
    }
}

TEST(Utf8, PathsConvertLossily) {
    EXPECT_EQ(common::path_to_utf8_lossy("/logs/a\xFF.log"), "/logs/a" FFFD ".log");
}

}  // namespace
