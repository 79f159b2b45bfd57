#include "common/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

struct Case {
    std::string_view input;
    std::string_view expected;
};

TEST(Unicode, LowercaseUsesFullCaseMapping) {
    const Case cases[] = {
        {"", ""},
        {"SELECT * FROM Information_Schema", "select * from information_schema"},
        {"\xC3\x80\xC3\x89\xC3\x8E", "\xC3\xA0\xC3\xA9\xC3\xAE"},  // ÀÉÎ
        {"\xC4\xB0", "i\xCC\x87"},                                 // İ: i and a combining dot
        {"\xC7\x85", "\xC7\x86"},                                  // titlecase Dž
        {"\xE2\x84\xAA", "k"},                                     // Kelvin sign
        {"\xE2\x84\xA6", "\xCF\x89"},                              // Ohm sign
        {"\xE1\xBA\x9E", "\xC3\x9F"},                              // capital sharp s
        {"\xC4\x80\xC4\x81\xC4\x82", "\xC4\x81\xC4\x81\xC4\x83"},  // alternating pairs
        {"\xE1\x8E\xA0", "\xEA\xAD\xB0"},                          // Cherokee
        {"\xE1\xB2\x90", "\xE1\x83\x90"},                          // Georgian Mtavruli
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                  // Deseret
        {"\xE4\xB8\xAD\xE6\x96\x87", "\xE4\xB8\xAD\xE6\x96\x87"},  // uncased
        {"A\xFF"
         "B\xE2\x82",
         "a\xFF"
         "b\xE2\x82"},  // invalid bytes stay
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.input)));
        EXPECT_EQ(common::to_lowercase(c.input), c.expected);
    }
}

TEST(Unicode, CapitalSigmaTakesTheFinalFormAtTheEndOfAWord) {
    // Σ ς σ Α α, the apostrophe and U+0301 are case-ignorable.
    const Case cases[] = {
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ
        {"\xCE\xA3", "\xCF\x83"},                                    // nothing cased before
        {"\xCE\x91\xCE\xA3 \xCE\x91", "\xCE\xB1\xCF\x82 \xCE\xB1"},  // word end before a blank
        {"\xCE\x91\xCE\xA3\xCE\x91", "\xCE\xB1\xCF\x83\xCE\xB1"},    // inside a word
        {"1\xCE\xA3", "1\xCF\x83"},                                  // digits are not cased
        {"\xCE\x91'\xCE\xA3", "\xCE\xB1'\xCF\x82"},                  // skipped on the left
        {"\xCE\x91\xCE\xA3'\xCE\x91", "\xCE\xB1\xCF\x83'\xCE\xB1"},  // skipped on the right
        {"\xCE\x91\xCE\xA3\xCC\x81", "\xCE\xB1\xCF\x82\xCC\x81"},    // combining mark after
        {"\xCE\x91\xFF\xCE\xA3", "\xCE\xB1\xFF\xCF\x83"},            // an invalid byte is no letter
        {"\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x82"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.input)));
        EXPECT_EQ(common::to_lowercase(c.input), c.expected);
    }
}

TEST(Unicode, TrimRemovesWhiteSpaceAtBothEnds) {
    const Case cases[] = {
        {"", ""},
        {"   ", ""},
        {"  alice smith  ", "alice smith"},
        {"\t\n\v\f\r bob", "bob"},
        {"\xE3\x80\x80\xC2\xA0x\xE2\x80\xA9", "x"},              // U+3000, U+00A0, U+2029
        {"\xC2\x85\xE1\x9A\x80x\xE2\x81\x9F\xE2\x80\x8A", "x"},  // U+0085, U+1680, U+205F, U+200A
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                      // U+200B is no white space
        {"\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},                      // nor is U+180E
        {"\x85x\xA0", "\x85x\xA0"},  // bare bytes are invalid, not blanks
        {"x \xE2\x80", "x \xE2\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.input)));
        EXPECT_EQ(common::trim(c.input), c.expected);
    }
}

}  // namespace
