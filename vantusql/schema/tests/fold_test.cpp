// Folding encoded documents into a running schema in place must give exactly what uniting
// each document's schema gives: the same schema, the same debug text, the same statistics,
// after every single document.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bson/builder.hpp"
#include "bson/debug.hpp"
#include "vantusql/schema/schema_for_bson.hpp"
#include "vantusql/schema/tests/builders.hpp"

namespace vantusql::schema::testing {
namespace {

// ---- comparing schemas completely ----

// Every document's statistics in walk order: neither equality nor the debug text shows them.
void write_stats(const Schema& schema, std::ostream& out) {
    switch (schema.kind()) {
        case SchemaKind::Array:
            return write_stats(*schema.as_array(), out);
        case SchemaKind::AnyOf:
            for (const Schema& member : *schema.as_any_of())
                write_stats(member, out);
            return;
        case SchemaKind::Document: {
            const Document& d = *schema.as_document();
            if (d.key_overlap) {
                out << '(' << d.key_overlap->mean_overlap << ' '
                    << d.key_overlap->instability_threshold << ' ' << d.key_overlap->union_count
                    << ')';
            } else {
                out << "(none)";
            }
            out << '{';
            for (const auto& [key, value] : d.keys)
                write_stats(value, out);
            out << '}';
            return;
        }
        default:
            return;
    }
}

// The debug text followed by the statistics; doubles written exactly.
std::string full_text(const Schema& schema) {
    std::ostringstream out;
    out.precision(17);
    out << common::debug_string(schema) << " stats ";
    write_stats(schema, out);
    return out.str();
}

// Folds `documents` into `start` both ways and compares after every step; stops at the first
// difference.
void expect_same_fold(const std::vector<bson::RawDocumentBuf>& documents, Schema start = {}) {
    Schema reference = start.clone();
    Schema folded = std::move(start);
    for (std::size_t i = 0; i < documents.size(); ++i) {
        const bson::RawDocument document = documents[i].view();
        auto schema = schema_for_document(document);
        ASSERT_TRUE(schema.ok()) << schema.error().message();
        reference = Schema::union_(std::move(reference), std::move(schema).value());
        const auto result = fold_document(folded, document);
        ASSERT_TRUE(result.ok()) << result.error().message();
        ASSERT_EQ(folded, reference)
            << "after document " << i << ": " << common::debug_string(documents[i]);
        ASSERT_EQ(full_text(folded), full_text(reference))
            << "after document " << i << ": " << common::debug_string(documents[i]);
    }
}

// ---- building documents ----

// Where the next value goes: under a key of a document or at the end of an array.
struct KeySlot {
    bson::DocumentBuilder& b;
    std::string_view key;
    template <class T>
    void put(const T& v) {
        b.append(key, v);
    }
    bson::DocumentBuilder document() { return b.begin_document(key); }
    bson::ArrayBuilder array() { return b.begin_array(key); }
};
struct ItemSlot {
    bson::ArrayBuilder& b;
    template <class T>
    void put(const T& v) {
        b.push(v);
    }
    bson::DocumentBuilder document() { return b.begin_document(); }
    bson::ArrayBuilder array() { return b.begin_array(); }
};

// A key made of a name and a number ("k12").
std::string numbered(std::string_view name, int n) {
    std::string key(name);
    key.append(std::to_string(n));
    return key;
}

bson::RawDocumentBuf build(const std::function<void(bson::DocumentBuilder&)>& fill) {
    bson::DocumentBuilder b;
    fill(b);
    return std::move(b).into_buf().value();
}

// A document holding `value` under "v", nested `levels` levels with the top-level document,
// documents and arrays in turn.
bson::RawDocumentBuf nested(std::size_t levels, const bson::Value& leaf) {
    bson::Value value = leaf;
    for (std::size_t i = 1; i < levels; ++i) {
        if (i % 2) {
            value = bson::Array{std::move(value), std::int32_t{1}};
        } else {
            value = bson::Document{{"k", std::move(value)}, {"x", bson::Null{}}};
        }
    }
    return bson::RawDocumentBuf::from_document(bson::Document{{"v", std::move(value)}}).value();
}

// Varied documents from a seed. Each level has its usual keys, each mostly present and mostly
// of its usual kind, so the running schema settles the way a collection's does; `noise` is the
// percentage of values of another kind. Now and then the elements come in another order, a key
// is added or repeated in the bytes, or a document turns wide.
class Generator {
  public:
    Generator(std::uint32_t seed, int noise) : rng_(seed), noise_(noise) {}

    bson::RawDocumentBuf document() {
        bson::DocumentBuilder b;
        fill(b, 1);
        return std::move(b).into_buf().value();
    }

  private:
    static constexpr int MAX_DEPTH = 4;
    static constexpr int USUAL_KEYS = 5;
    // Byte order matters: upper case before lower, multi-byte UTF-8 after ASCII, a prefix
    // before its extensions, long shared stretches, the empty key.
    static constexpr const char* KEYS[] = {
        "a",
        "b",
        "ab",
        "B",
        "\xc3\xa9t\xc3\xa9",
        "",
        "long_shared_prefix_of_keys_1",
        "long_shared_prefix_of_keys_2",
        "_id",
        "z",
    };
    // The usual kind of each key's value (see value()).
    static constexpr int USUAL[] = {0, 8, 3, 9, 2, 1, 4, 5, 6, 7};

    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    bool chance(int percent) { return below(100) < percent; }

    void fill(bson::DocumentBuilder& b, int depth) {
        if (chance(3)) {
            // Wide: over 32 or over 64 keys, some of them repeated.
            const int n = chance(50) ? 40 : 70;
            for (int i = 0; i < n; ++i) {
                const int k = below(n + 10);
                value(KeySlot{b, numbered("w", k)}, depth, k % 10);
            }
            return;
        }
        std::vector<int> keys;
        for (int k = 0; k < USUAL_KEYS; ++k) {
            if (chance(90))
                keys.push_back(k);
        }
        if (chance(10))
            keys.push_back(below(10));
        if (chance(20))
            std::shuffle(keys.begin(), keys.end(), rng_);
        for (const int k : keys)
            value(KeySlot{b, KEYS[k]}, depth, USUAL[k]);
    }

    void fill(bson::ArrayBuilder& a, int depth) {
        // Documents at one level, strings at the next.
        const int n = below(4);
        for (int i = 0; i < n; ++i)
            value(ItemSlot{a}, depth, depth % 2 ? 3 : 8);
    }

    // Kinds 0 to 7 are scalars (see scalar()), 8 a document and 9 an array.
    template <class Slot>
    void value(Slot slot, int depth, int usual) {
        const int kind = chance(noise_) ? below(10) : usual;
        if (kind == 8 && depth < MAX_DEPTH) {
            auto d = slot.document();
            fill(d, depth + 1);
        } else if (kind == 9 && depth < MAX_DEPTH) {
            auto a = slot.array();
            fill(a, depth + 1);
        } else {
            scalar(std::move(slot), kind);
        }
    }

    template <class Slot>
    void scalar(Slot slot, int pick) {
        switch (pick % 8) {
            case 0:
                return slot.put(std::int32_t{1});
            case 1:
                return slot.put(std::int64_t{2});
            case 2:
                return slot.put(bson::Null{});
            case 3:
                return slot.put("text");
            case 4:
                return slot.put(1.5);
            case 5:
                return slot.put(true);
            case 6:
                return slot.put(bson::DateTime{0});
            default:
                return slot.put(bson::ObjectId{});
        }
    }

    std::mt19937 rng_;
    int noise_;
};

// ---- the fold agrees with the union ----

TEST(FoldDocument, AgreesWithTheUnionStepByStep) {
    using bson::Array;
    using bson::Document;
    const auto encoded = [](Document d) { return bson::RawDocumentBuf::from_document(d).value(); };
    const auto i32 = [](int v) { return bson::Value(std::int32_t(v)); };
    const auto repeated = build([](bson::DocumentBuilder& b) {
        b.append("b", std::int32_t{1}).append("a", "x").append("b", bson::Null{});
        auto d = b.begin_document("a");
        d.append("k", 1.5).append("k", std::int64_t{1});
    });
    const auto wide = [&](int n, int step, bool reversed) {
        return build([&](bson::DocumentBuilder& b) {
            for (int i = 0; i < n; ++i) {
                const int k = reversed ? n - 1 - i : i;
                b.append(numbered("key", k * step), k % 3 ? i32(k) : bson::Value("s"));
            }
        });
    };

    const std::vector<std::pair<const char*, std::vector<bson::RawDocumentBuf>>> cases = {
        {"same shape again and again",
         {encoded({{"a", i32(1)}, {"d", Document{{"x", "s"}}}}),
          encoded({{"a", i32(2)}, {"d", Document{{"x", "t"}}}}),
          encoded({{"a", i32(3)}, {"d", Document{{"x", "u"}}}})}},
        {"a key changes type and back",
         {encoded({{"a", i32(1)}}), encoded({{"a", std::int64_t{1}}}),
          encoded({{"a", bson::Null{}}}), encoded({{"a", i32(1)}}),
          encoded({{"a", Document{{"x", i32(1)}}}}), encoded({{"a", Document{{"y", i32(1)}}}}),
          encoded({{"a", Array{i32(1)}}}), encoded({{"a", "s"}})}},
        {"keys come and go",
         {encoded({{"a", i32(1)}, {"b", i32(1)}}), encoded({{"b", i32(1)}, {"c", i32(1)}}),
          encoded({{"a", i32(1)}}), encoded({}),
          encoded({{"c", i32(1)}, {"a", i32(1)}, {"b", i32(1)}})}},
        {"empty documents and arrays",
         {encoded({}), encoded({}), encoded({{"e", Document{}}}), encoded({{"e", Array{}}}),
          encoded({{"e", Document{}}, {"f", Array{Array{}, Document{}}}}), encoded({})}},
        {"arrays of scalars, documents and arrays",
         {encoded({{"t", Array{"a", "b"}}}), encoded({{"t", Array{i32(1), "b", bson::Null{}}}}),
          encoded({{"t", Array{}}}), encoded({{"t", Array{Document{{"x", i32(1)}}, "a"}}}),
          encoded({{"t", Array{Array{i32(1)}, Array{"x"}}}}), encoded({{"t", Array{i32(2)}}}),
          encoded({{"u", Array{bson::Null{}, i32(1)}}}),
          encoded({{"u", Array{i32(1), bson::Null{}, "s"}}}), encoded({{"u", Array{}}}),
          encoded({{"t", Array{Document{{"y", i32(1)}}, Document{{"x", 1.5}}}}})}},
        {"the same keys, fewer of them required",
         {encoded({{"x", i32(1)}, {"y", i32(1)}}), encoded({{"x", i32(1)}}),
          encoded({{"x", i32(1)}, {"y", i32(1)}}), encoded({{"x", i32(1)}, {"y", i32(1)}})}},
        // In the third document "z" makes the running schema the greater operand, and "d" is
        // order-equal to the running one but with other statistics.
        {"order-equal parts of the greater operand",
         {encoded({{"d", Document{{"x", Array{i32(1)}}}}, {"z", "s"}}),
          encoded({{"d", Document{{"x", Array{"s"}}}}, {"z", "s"}}),
          encoded({{"d", Document{{"x", Array{i32(1), "s"}}}}, {"z", i32(1)}}),
          encoded({{"d", Document{{"x", Array{i32(1), "s"}}}}, {"z", "s"}})}},
        {"repeated keys in the bytes", {repeated, encoded({{"a", "x"}}), repeated}},
        {"wide documents in any element order",
         {wide(40, 1, false), wide(40, 1, true), wide(70, 1, true), wide(70, 2, false),
          wide(33, 3, true), encoded({{"key1", i32(1)}})}},
        {"keys that only share bytes",
         {encoded({{"ab", i32(1)}, {"a", i32(1)}, {"B", i32(1)}, {"", i32(1)}}),
          encoded({{"\xc3\xa9", i32(1)}, {"a", "s"}, {"a\x7f", i32(1)}}),
          encoded(
              {{"long_shared_prefix_of_keys_1", i32(1)}, {"long_shared_prefix_of_keys_2", "x"}}),
          encoded(
              {{"long_shared_prefix_of_keys_2", i32(1)}, {"long_shared_prefix_of_keys", "x"}})}},
        {"depth at the nesting limit",
         {nested(bson::MAX_NESTING_DEPTH, i32(1)), nested(bson::MAX_NESTING_DEPTH, "s"),
          nested(bson::MAX_NESTING_DEPTH - 1, Document{{"z", i32(1)}}),
          nested(bson::MAX_NESTING_DEPTH, i32(1))}},
    };
    for (const auto& [name, documents] : cases) {
        SCOPED_TRACE(name);
        expect_same_fold(documents);
    }

    // A document schema turns unstable once the keys of its documents overlap too little, and
    // unites differently from then on.
    std::vector<bson::RawDocumentBuf> drifting;
    for (int i = 0; i < 30; ++i) {
        drifting.push_back(build([&](bson::DocumentBuilder& b) {
            b.append("id", std::int32_t{i}).append(numbered("k", i), "x");
            auto sub = b.begin_document("sub");
            sub.append(numbered("s", i % 4), i % 2 ? bson::Value(1.5) : bson::Value("t"));
        }));
    }
    {
        SCOPED_TRACE("documents whose keys drift");
        expect_same_fold(drifting);
    }
}

TEST(FoldDocument, AgreesWithTheUnionFromAnyRunningSchema) {
    const auto sample = [] {
        // First documents that are order-equal to some of the starts, then varied ones.
        std::vector<bson::RawDocumentBuf> out = {
            bson::RawDocumentBuf::from_document(bson::Document{{"a", std::int32_t{1}}}).value(),
            bson::RawDocumentBuf()};
        Generator generate(7, 10);
        for (int i = 0; i < 40; ++i)
            out.push_back(generate.document());
        return out;
    }();
    Document unstable = document({{"a", INT}}, {"a"}, false, KeyOverlapStats{0.1, 0.8, 30}, true);
    const std::vector<std::pair<const char*, Schema>> starts = {
        {"unsatisfiable", UNSAT},
        {"missing", MISSING},
        {"any", ANY},
        {"a scalar", INT},
        {"open without statistics", doc({{"a", INT}, {"b", arr(STRING)}}, {"a"}, true)},
        {"closed without statistics", doc({{"b", doc({{"x", INT}})}, {"_id", NUL}}, {"b"})},
        {"sampled", sampled({{"a", any_of({INT, LONG})}, {"z", arr(UNSAT)}})},
        {"unstable", Schema(std::move(unstable))},
        {"with a low threshold",
         Schema(document({{"a", INT}}, {"a"}, false, KeyOverlapStats{0.5, 0.2, 3}))},
        {"alternatives", any_of({INT, sampled({{"a", STRING}})})},
        {"not in normal form", any_of({INT, any_of({STRING, arr(any_of({INT, INT}))})})},
    };
    for (const auto& [name, start] : starts) {
        SCOPED_TRACE(name);
        expect_same_fold(sample, start.clone());
    }
}

TEST(FoldDocument, AgreesWithTheUnionOnGeneratedDocuments) {
    for (std::uint32_t seed = 1; seed <= 30; ++seed) {
        const int noise = std::vector{0, 2, 20}[seed % 3];
        SCOPED_TRACE(numbered("seed ", static_cast<int>(seed)));
        Generator generate(seed, noise);
        std::vector<bson::RawDocumentBuf> documents;
        for (int i = 0; i < 100; ++i)
            documents.push_back(generate.document());
        expect_same_fold(documents);
        if (HasFatalFailure())
            return;
    }
}

// ---- faults ----

// Bytes of a document whose `at`-th byte is replaced.
bson::RawDocumentBuf with_byte(const bson::RawDocumentBuf& document, std::size_t at,
                               std::uint8_t byte) {
    std::vector<std::uint8_t> bytes(document.as_bytes().begin(), document.as_bytes().end());
    bytes.at(at) = byte;
    return bson::RawDocumentBuf::from_bytes(std::move(bytes)).value();
}

// The document without its last element's final `cut` bytes, its length fixed.
bson::RawDocumentBuf truncated(const bson::RawDocumentBuf& document, std::size_t cut) {
    const auto all = document.as_bytes();
    std::vector<std::uint8_t> bytes(all.begin(), all.end() - 1 - static_cast<std::ptrdiff_t>(cut));
    bytes.push_back(0);
    const auto length = static_cast<std::uint32_t>(bytes.size());
    for (int i = 0; i < 4; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
    return bson::RawDocumentBuf::from_bytes(std::move(bytes)).value();
}

TEST(FoldDocument, FaultsFailAndLeaveTheRunningSchemaAlone) {
    using bson::Array;
    using bson::Document;
    const auto encoded = [](Document d) { return bson::RawDocumentBuf::from_document(d).value(); };
    // {"a": 1, "d": {"k": 1}}: the nested document's length prefix starts at byte 14.
    const auto plain = encoded({{"a", std::int32_t{1}}, {"d", Document{{"k", std::int32_t{1}}}}});
    // The fault comes after documents that the fold has already read.
    const auto items = encoded(
        {{"a", std::int32_t{1}}, {"t", Array{Document{{"x", std::int32_t{1}}}, std::int64_t{5}}}});
    const auto scalars = encoded({{"a", std::int32_t{1}}, {"t", Array{"x", std::int64_t{5}}}});

    const std::vector<std::pair<const char*, bson::RawDocumentBuf>> cases = {
        {"a nested length past the end", with_byte(plain, 14, 0x7F)},
        {"a nested length too short", with_byte(plain, 14, 0x02)},
        {"an unknown element type", with_byte(plain, 4, 0x42)},
        {"a truncated last element",
         truncated(encoded({{"a", std::int32_t{1}}, {"b", std::int64_t{2}}}), 4)},
        {"a string length past the end",
         with_byte(encoded({{"a", std::int32_t{1}}, {"s", "xy"}}), 4 + 7 + 3, 0x40)},
        {"a truncated item after a document item", truncated(items, 5)},
        {"a truncated item of a scalar array", truncated(scalars, 5)},
        {"too deep", nested(bson::MAX_NESTING_DEPTH + 1, std::int32_t{1})},
        {"too deep among good keys", build([](bson::DocumentBuilder& b) {
             b.append("a", std::int32_t{1}).append("b", nested(bson::MAX_NESTING_DEPTH, "s"));
         })},
    };
    const std::vector<Schema> starts = {
        UNSAT,
        sampled({{"a", INT}, {"d", sampled({{"k", INT}})}, {"t", arr(STRING)}}),
        Schema(document({{"a", INT}}, {}, true)),
    };
    for (const auto& [name, bad] : cases) {
        SCOPED_TRACE(name);
        const auto expected = schema_for_document(bad.view());
        ASSERT_FALSE(expected.ok());
        for (const Schema& start : starts) {
            Schema running = start.clone();
            const auto result = fold_document(running, bad.view());
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error().message(), expected.error().message());
            EXPECT_EQ(full_text(running), full_text(start));
            EXPECT_EQ(running, start);
        }
    }
    EXPECT_EQ(schema_for_document(nested(bson::MAX_NESTING_DEPTH + 1, std::int32_t{1}).view())
                  .error()
                  .message(),
              "malformed value: nesting deeper than 200 levels");
}

}  // namespace
}  // namespace vantusql::schema::testing
