// The one-pass decode and check, and the decode of bytes checked already, against the
// element-by-element decode and check they stand in for, over random documents of every
// element type (repeated keys, keys that share their first bytes, nesting, documents past the
// size that needs an index) and over the same bytes damaged.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bson/codec.hpp"
#include "bson/raw.hpp"

namespace bson {
namespace {

using Bytes = std::vector<std::uint8_t>;

class Generator {
  public:
    explicit Generator(std::uint32_t seed) : rng_(seed) {}

    Bytes document(int depth) {
        Bytes out(4, 0);
        // Mostly small documents; now and then one past the size that gets an index.
        const int n = pick(8) == 0 ? 17 + pick(8) : pick(7);
        for (int i = 0; i < n; ++i)
            element(out, depth);
        out.push_back(0);
        patch_length(out, 0);
        return out;
    }

  private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    template <class T>
    void put(Bytes& out, T v) {
        const std::size_t at = out.size();
        out.resize(at + sizeof v);
        std::memcpy(out.data() + at, &v, sizeof v);
    }
    void put_bytes(Bytes& out, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            out.push_back(static_cast<std::uint8_t>(pick(256)));
    }
    void put_cstring(Bytes& out, std::string_view text) {
        out.insert(out.end(), text.begin(), text.end());
        out.push_back(0);
    }
    void put_string(Bytes& out, std::string_view text) {
        put(out, static_cast<std::int32_t>(text.size() + 1));
        put_cstring(out, text);
    }
    static void patch_length(Bytes& out, std::size_t at) {
        const auto length = static_cast<std::int32_t>(out.size() - at);
        std::memcpy(out.data() + at, &length, 4);
    }

    std::string_view key() {
        // Few keys, so that they repeat; two of the same length that differ only past their
        // eighth byte; one outside ASCII.
        static constexpr std::string_view KEYS[] = {
            "a", "b", "_id", "name", "longer_key_name1", "longer_key_name2", "\xC3\xA9t\xC3\xA9"};
        return KEYS[pick(std::size(KEYS))];
    }
    std::string_view text() {
        static constexpr std::string_view TEXTS[] = {
            "",
            "x",
            "item 12",
            "caf\xC3\xA9",
            std::string_view("nul\0inside", 10),
            "a text longer than the short-string buffer of std::string"};
        return TEXTS[pick(std::size(TEXTS))];
    }

    void element(Bytes& out, int depth) {
        static constexpr std::uint8_t TYPES[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                                 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E,
                                                 0x0F, 0x10, 0x11, 0x12, 0x13, 0xFF, 0x7F};
        const std::uint8_t type = TYPES[pick(std::size(TYPES))];
        out.push_back(type);
        put_cstring(out, key());
        switch (type) {
            case 0x01:
                put(out, static_cast<double>(pick(2001) - 1000) / 8);
                break;
            case 0x02:
            case 0x0D:
            case 0x0E:
                put_string(out, text());
                break;
            case 0x03:
            case 0x04: {
                if (depth < 4) {
                    const Bytes inner = document(depth + 1);
                    out.insert(out.end(), inner.begin(), inner.end());
                } else {
                    const std::uint8_t empty[] = {5, 0, 0, 0, 0};
                    out.insert(out.end(), std::begin(empty), std::end(empty));
                }
                break;
            }
            case 0x05: {
                static constexpr std::uint8_t SUBTYPES[] = {0x00, 0x02, 0x04, 0x80};
                const std::uint8_t subtype = SUBTYPES[pick(4)];
                const auto n = static_cast<std::size_t>(pick(20));
                if (subtype == 0x02) {
                    put(out, static_cast<std::int32_t>(n + 4));
                    out.push_back(subtype);
                    put(out, static_cast<std::int32_t>(n));
                } else {
                    put(out, static_cast<std::int32_t>(n));
                    out.push_back(subtype);
                }
                put_bytes(out, n);
                break;
            }
            case 0x07:
                put_bytes(out, 12);
                break;
            case 0x08:
                out.push_back(static_cast<std::uint8_t>(pick(2)));
                break;
            case 0x09:
            case 0x11:
            case 0x12:
                put_bytes(out, 8);
                break;
            case 0x0B:
                put_cstring(out, "^a.*");
                put_cstring(out, pick(2) == 0 ? "" : "imx");
                break;
            case 0x0C:
                put_string(out, "db.coll");
                put_bytes(out, 12);
                break;
            case 0x0F: {
                const std::size_t at = out.size();
                put(out, std::int32_t{0});
                put_string(out, "function(){}");
                const Bytes scope = document(depth + 1);
                out.insert(out.end(), scope.begin(), scope.end());
                patch_length(out, at);
                break;
            }
            case 0x10:
                put_bytes(out, 4);
                break;
            case 0x13:
                put_bytes(out, 16);
                break;
            default:  // Undefined, Null, MinKey, MaxKey: no value bytes
                break;
        }
    }

    std::mt19937 rng_;
};

// The decodes and both checks agree: on success the same document (same order, same bits), on
// failure the same error.
void expect_same_outcome(const Bytes& bytes) {
    auto raw = RawDocument::from_bytes(bytes);
    if (!raw)
        return;
    const auto fast = raw->to_document();
    const auto checked = detail::raw_to_document_checked(*raw);
    ASSERT_EQ(fast.ok(), checked.ok());
    if (fast.ok()) {
        // Compared encoded, so that a NaN made by the damage compares bit for bit.
        EXPECT_EQ(encode(*fast).value(), encode(*checked).value());
    } else {
        EXPECT_EQ(fast.error().to_string(), checked.error().to_string());
    }
    const auto valid = raw->validate();
    const auto valid_checked = detail::raw_validate_checked(*raw);
    ASSERT_EQ(valid.ok(), valid_checked.ok());
    EXPECT_EQ(valid.ok(), fast.ok());
    // The check of the frames alone: its two forms agree, and it passes whatever checks whole.
    const auto structure = detail::raw_validate_structure(*raw);
    const auto structure_checked = detail::raw_validate_structure_checked(*raw);
    ASSERT_EQ(structure.ok(), structure_checked.ok());
    if (!structure.ok()) {
        EXPECT_EQ(structure.error().to_string(), structure_checked.error().to_string());
        EXPECT_FALSE(valid.ok());
    } else {
        // Bytes whose frames check decode with only their contents checked, to what the
        // element-by-element decode gives, errors included.
        const auto framed = detail::raw_to_document_structure_validated(*raw);
        ASSERT_EQ(framed.ok(), checked.ok());
        if (framed.ok())
            EXPECT_EQ(encode(*framed).value(), encode(*checked).value());
        else
            EXPECT_EQ(framed.error().to_string(), checked.error().to_string());
    }
    if (!valid.ok()) {
        EXPECT_EQ(valid.error().to_string(), valid_checked.error().to_string());
        return;
    }
    // Bytes that check whole decode the same without a second check.
    const auto trusted = detail::raw_to_document_validated(*raw);
    ASSERT_TRUE(trusted.ok());
    EXPECT_EQ(encode(*trusted).value(), encode(*checked).value());
}

TEST(Decode, OnePassDecodeAndCheckAgreeWithTheElementwiseOnes) {
    Generator generate(20261215);
    std::mt19937 damage(7);
    for (int round = 0; round < 3000; ++round) {
        const Bytes bytes = generate.document(1);
        SCOPED_TRACE(round);
        expect_same_outcome(bytes);
        ASSERT_TRUE(RawDocument::from_bytes(bytes)->to_document().ok());

        // The same bytes with a few damaged past the length prefix.
        Bytes damaged = bytes;
        for (int i = 0; i < 1 + static_cast<int>(damage() % 3); ++i) {
            const std::size_t at = 4 + damage() % (damaged.size() - 4);
            damaged[at] = static_cast<std::uint8_t>(damage());
        }
        expect_same_outcome(damaged);
    }
}

TEST(Decode, ElementValuesMatchTheirDocument) {
    Generator generate(99);
    for (int round = 0; round < 300; ++round) {
        const Bytes bytes = generate.document(1);
        const RawDocument raw = *RawDocument::from_bytes(bytes);
        const Document whole = raw.to_document().value();
        for (const auto& item : raw) {
            const RawElement& e = *item;
            // The last element with a key is the value the document keeps.
            std::optional<RawElement> last;
            for (const auto& other : raw) {
                if (other->key() == e.key())
                    last = *other;
            }
            if (last->element_bytes().data() != e.element_bytes().data())
                continue;
            EXPECT_TRUE(e.to_value().value() == *whole.get(e.key()));
            if (e.type() == ElementType::Array) {
                const Array array = e.as_array()->to_array().value();
                EXPECT_TRUE(Value(array) == *whole.get(e.key()));
            }
        }
    }
}

}  // namespace
}  // namespace bson
