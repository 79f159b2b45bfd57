/*
 * Checks that both writers of collation and index hints give byte-identical output matching the
 * expected wire forms. Each case is written once through the DocumentBuilder path and once through
 * the Document path. Both byte vectors are then compared with the raw bytes of an expected
 * one-element command. Collation cases cover field order, the enum strings and the int32 strength;
 * hint cases cover the name and key-pattern forms. A last case checks that a key the builder
 * cannot encode makes it fail when it finishes.
 */
#include "vantudb/collation/collation.hpp"

#include <gtest/gtest.h>

#include "bson/raw.hpp"

namespace vantudb::collation {
namespace {

using bson::Document;
using coll::options::Hint;

std::vector<std::uint8_t> bytes_of(const Document& doc) {
    // Expected documents and the Document-writer output both go through this conversion, so each
    // comparison sets bytes from the same encoder side by side.
    auto raw = bson::RawDocumentBuf::from_document(doc);
    EXPECT_TRUE(raw.ok());
    auto span = raw.value().as_bytes();
    return {span.begin(), span.end()};
}

// Both writers of one value, as the bytes of a one-element command.
template <class T>
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> written(const T& value) {
    bson::DocumentBuilder builder;
    write(builder, value);
    // into_buf consumes the builder, hence the move; a value the builder refused earlier only
    // shows up here as a failed result.
    auto raw = std::move(builder).into_buf();
    EXPECT_TRUE(raw.ok());
    auto span = raw.value().as_bytes();
    // The Document path starts empty, so its only element is the one write adds, matching the
    // builder's one-element command.
    Document doc;
    write(doc, value);
    return {{span.begin(), span.end()}, bytes_of(doc)};
}

TEST(CollationTest, WritesSetFieldsInRecordOrderWithWireValues) {
    Collation full;
    // Set in an order unlike the record's: the record fixes the order.
    full.backwards = false;
    full.max_variable = CollationMaxVariable::Space;
    full.case_first = CollationCaseFirst::Upper;
    full.locale = "fr";
    full.normalization = true;
    full.alternate = CollationAlternate::NonIgnorable;
    full.numeric_ordering = false;
    full.case_level = true;
    full.strength = CollationStrength::Level5;

    // Designated initializers must follow declaration order; Level1 is the enum's first value, yet
    // the case expects the level number 1 as int32, not its zero-based position.
    Collation primary{.locale = "en", .strength = CollationStrength::Level1};

    const struct {
        const char* name;
        Collation value;
        Document expected;
    } cases[] = {
        {"locale only", Collation{.locale = "en_US"}, Document{{"locale", "en_US"}}},
        {"primary strength is int32 1", primary,
         Document{{"locale", "en"}, {"strength", std::int32_t{1}}}},
        {"every field", full,
         Document{{"locale", "fr"},
                  {"strength", std::int32_t{5}},
                  {"caseLevel", true},
                  {"caseFirst", "upper"},
                  {"numericOrdering", false},
                  {"alternate", "non-ignorable"},
                  {"maxVariable", "space"},
                  {"normalization", true},
                  {"backwards", false}}},
        {"other strings",
         Collation{.locale = "de",
                   .case_first = CollationCaseFirst::Off,
                   .alternate = CollationAlternate::Shifted,
                   .max_variable = CollationMaxVariable::Punct},
         Document{{"locale", "de"},
                  {"caseFirst", "off"},
                  {"alternate", "shifted"},
                  {"maxVariable", "punct"}}},
    };
    for (const auto& c : cases) {
        const auto [raw, doc] = written(c.value);
        // Each expected collation is wrapped as the "collation" element of a fresh document, so
        // that it has the same shape as the command both writers produce.
        const auto expected = bytes_of(Document{{"collation", c.expected}});
        // The case name is streamed into the failure message, so a mismatch says which case
        // failed.
        EXPECT_EQ(raw, expected) << c.name;
        EXPECT_EQ(doc, expected) << c.name;
    }
}

TEST(CollationTest, WritesHintsByNameOrKeyPattern) {
    // The pattern keeps the caller's order even where a later key sorts first.
    const Document pattern{{"z", std::int32_t{1}}, {"a", std::int32_t{-1}}, {"t", "text"}};
    const struct {
        const char* name;
        Hint hint;
        Document expected;
    } cases[] = {
        {"name", Hint{Hint::Name{"idx_1"}}, Document{{"hint", "idx_1"}}},
        {"keys", Hint{Hint::Keys{pattern}}, Document{{"hint", pattern}}},
    };
    for (const auto& c : cases) {
        const auto [raw, doc] = written(c.hint);
        // No wrapper is added for hints: the expected document already holds the "hint" element, a
        // string for a name and the embedded pattern for keys.
        EXPECT_EQ(raw, bytes_of(c.expected)) << c.name;
        EXPECT_EQ(doc, bytes_of(c.expected)) << c.name;
    }
}

TEST(CollationTest, RawWriterReportsARefusedKey) {
    // The explicit length 3 keeps the embedded NUL in the std::string; BSON keys are
    // NUL-terminated, so this key cannot be encoded.
    const Hint bad{Hint::Keys{Document{{std::string("a\0b", 3), std::int32_t{1}}}}};
    bson::DocumentBuilder builder;
    // write returns nothing, so the refusal is held in the builder and seen only when it finishes.
    write(builder, bad);
    EXPECT_FALSE(std::move(builder).into_buf().ok());
}

}  // namespace
}  // namespace vantudb::collation
