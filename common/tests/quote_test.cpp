#include "common/quote.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace {

TEST(Quote, EscapesQuotesBackslashesAndControlCharacters) {
    struct Case {
        std::string_view input;
        std::string_view expected;
    };
    // Each invalid run gives one replacement sequence: the lone byte after "a" gives one, and so
    // does the truncated two-byte run after "b".
    const Case cases[] = {
        {"", R"("")"},
        {"/tmp/out", R"("/tmp/out")"},
        {"say \"hi\" \\ 'there'", R"("say \"hi\" \\ 'there'")"},
        {"a\tb\rc\nd", R"("a\tb\rc\nd")"},
        {std::string_view("\0x", 2), R"("\0x")"},
        {"\x01\x1B\x1F\x7F", R"("\u{1}\u{1b}\u{1f}\u{7f}")"},
        {"\xC2\x80\xC2\x85\xC2\x9F", R"("\u{80}\u{85}\u{9f}")"},  // C1 controls
        {"\xC2\xA0\xC3\xA9\xE2\x80\x8B\xF0\x9F\x98\x80",
         "\"\xC2\xA0\xC3\xA9\xE2\x80\x8B\xF0\x9F\x98\x80\""},
        {"a\xFF"
         "b\xE2\x82",
         "\"a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD\""},  // invalid bytes print lossily
    };
    for (const auto& c : cases) {
        // The trace shows the input as an escaped string when a case fails, since its raw bytes
        // would not read.
        SCOPED_TRACE(::testing::PrintToString(std::string(c.input)));
        EXPECT_EQ(common::quote(c.input), c.expected);
    }
}

// A path gets the same escaping as text, and its invalid byte is replaced in the same way.
TEST(Quote, PathsPrintQuotedAndLossily) {
    EXPECT_EQ(common::quote_path(std::filesystem::path("out/\"x\"\xFF")),
              "\"out/\\\"x\\\"\xEF\xBF\xBD\"");
}

}  // namespace
