/*
 * Checks that common::base64_encode and common::base64_decode round-trip the standard alphabet
 * with padding, and that decoding rejects every non-canonical text with a specific Base64Error.
 * The decode result is read through ok(), value() and error().
 */
#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using common::Base64Error;

// Copies each char into a uint8_t byte so that plain text can be compared with the byte vector
// that decoding yields.
std::vector<std::uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xFB\xFF\xBF", "+/+/"},
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(common::base64_encode(plain), encoded);
        auto decoded = common::base64_decode(encoded);
        ASSERT_TRUE(decoded.ok()) << encoded;
        EXPECT_EQ(decoded.value(), bytes(plain));
    }

    // Holds each of the 256 byte values once. Since 256 = 85 * 3 + 1, the encoded form ends in a
    // padded group holding one byte.
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i)
        all[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(common::base64_decode(common::base64_encode(all)).value(), all);
}

// Length is checked before characters: the nine-character "Zm9v Yg==" reports InvalidLength
// despite its space. The eight-character text with a newline reports InvalidCharacter. Padding
// before the end, or more than two padding signs, also counts as a bad character.
TEST(Base64, DecodingRefusesAnythingButTheCanonicalForm) {
    const std::pair<std::string_view, Base64Error> cases[] = {
        {"Zg", Base64Error::InvalidLength},
        {"Zg=", Base64Error::InvalidLength},
        {"Zm9v Yg==", Base64Error::InvalidLength},
        {"Zh==", Base64Error::InvalidPadding},  // bits set after the one byte
        {"Zm9=", Base64Error::InvalidPadding},  // bits set after the two bytes
        {"Zg=A", Base64Error::InvalidCharacter},
        {"Z===", Base64Error::InvalidCharacter},
        {"====", Base64Error::InvalidCharacter},
        {"Zm9vYg==Zm9v", Base64Error::InvalidCharacter},
        {"Zm-v", Base64Error::InvalidCharacter},  // the URL-safe alphabet is not accepted
        {"Zm9v\nYg=", Base64Error::InvalidCharacter},
    };
    for (const auto& [text, error] : cases) {
        auto decoded = common::base64_decode(text);
        ASSERT_FALSE(decoded.ok()) << text;
        EXPECT_EQ(decoded.error(), error) << text;
    }
}

}  // namespace
