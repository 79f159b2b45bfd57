// The rules every reader of the pipeline tree follows: records in document and array form,
// scalars, keyword-tagged values, lists and maps, buffering, and the texts of their errors.

#include <gtest/gtest.h>

#include "agg_ast/ast/tests/bson_text.hpp"
#include "bson/builder.hpp"
#include "bson/raw.hpp"

namespace agg_ast::definitions {
namespace {

using testing::bson_value;
using testing::expect_reads;
using testing::read_text;

TEST(RecordRules, DocumentForm) {
    expect_reads<Median>({
        // Keys match exactly and case-sensitively; unknown keys are skipped unread.
        {R"({"input": "$a", "Input": "$b", "method": "m", "x": {"$oid": "bad"}})",
         R"(Median { input: Ref(FieldRef("a")), method: "m" })"},
        // The first missing required field in declaration order is reported.
        {R"({})", "error: missing field `input`"},
        {R"({"input": "$a"})", "error: missing field `method`"},
        // The first bad value in document order decides, before any missing field.
        {R"({"method": 5})", "error: invalid type: integer `5`, expected a string"},
        // A null in a required expression field is the null literal.
        {R"({"input": null, "method": "m"})", R"(Median { input: Literal(Null), method: "m" })"},
        {R"("x")", R"(error: invalid type: string "x", expected struct Median)"},
    });
    expect_reads<Filter>({
        // Null in an optional field is none; Undefined is not null.
        {R"({"input": "$a", "cond": true, "limit": null})",
         R"(Filter { input: Ref(FieldRef("a")), _as: None, cond: Literal(Boolean(true)), limit: None })"},
        {R"({"input": "$a", "cond": true, "limit": {"#undefined": 1}})",
         R"(Filter { input: Ref(FieldRef("a")), _as: None, cond: Literal(Boolean(true)), limit: Some(Literal(Undefined)) })"},
    });
}

TEST(RecordRules, ArrayForm) {
    expect_reads<Median>({
        {R"(["$a", "m"])", R"(Median { input: Ref(FieldRef("a")), method: "m" })"},
        {R"(["$a"])", "error: invalid length 1, expected struct Median with 2 elements"},
        {R"(["$a", "m", 3])", "error: invalid length 3, expected 2 elements in sequence"},
    });
    expect_reads<Sample>({
        {R"([7])", "Sample { size: 7 }"},
        {R"([])", "error: invalid length 0, expected struct Sample with 1 element"},
        {R"([1, 2])", "error: invalid length 2, expected 1 element in sequence"},
    });
    // An optional field needs its element too; a defaulted one takes its default, and the n of
    // the error is the position of the first field that has none.
    expect_reads<Filter>({
        {R"(["$a", null, true, null])",
         R"(Filter { input: Ref(FieldRef("a")), _as: None, cond: Literal(Boolean(true)), limit: None })"},
        {R"(["$a", null, true])",
         "error: invalid length 3, expected struct Filter with 4 elements"},
    });
    expect_reads<Zip>({
        {R"(["$a"])", "error: invalid length 2, expected struct Zip with 3 elements"},
        {R"(["$a", true])", "error: invalid length 2, expected struct Zip with 3 elements"},
        {R"([])", "error: invalid length 0, expected struct Zip with 3 elements"},
    });
}

TEST(ScalarRules, TextsOfUnexpectedValues) {
    expect_reads<Sample>({
        {R"({"size": 5.0})", "error: invalid type: floating point `5.0`, expected u32"},
        {R"({"size": 0.5})", "error: invalid type: floating point `0.5`, expected u32"},
        {R"({"size": 1e20})",
         "error: invalid type: floating point `100000000000000000000.0`, expected u32"},
        {R"({"size": {"#long": 5}})", "Sample { size: 5 }"},
        {R"({"size": -1})", "error: invalid value: integer `-1`, expected u32"},
        {R"({"size": {"#long": 4294967296}})",
         "error: invalid value: integer `4294967296`, expected u32"},
        {R"({"size": "x\"y\\\t\u0001"})",
         R"(error: invalid type: string "x\"y\\\t\u{1}", expected u32)"},
        {R"({"size": true})", "error: invalid type: boolean `true`, expected u32"},
        {R"({"size": null})", "error: invalid type: unit value, expected u32"},
        {R"({"size": [1]})", "error: invalid type: sequence, expected u32"},
        {R"({"size": {}})", "error: invalid type: map, expected u32"},
        {R"({"size": {"#bin": [0, "00"]}})", "error: invalid type: byte array, expected u32"},
    });
    expect_reads<Collection>({
        // A typed value reaches the readers as its wrapper document.
        {R"({"db": {"#oid": "5f0a1b2c3d4e5f60718293a4"}, "collection": "c"})",
         "error: invalid type: map, expected a string"},
        // Generic binary data is a byte string, taken as text when it is UTF-8.
        {R"({"db": {"#bin": [0, "6869"]}, "collection": "c"})",
         R"(Collection { db: "hi", collection: "c" })"},
        {R"({"db": {"#bin": [0, "ff"]}, "collection": "c"})",
         "error: invalid value: byte array, expected a string"},
    });
    expect_reads<RankFusionCombination>({
        {R"({"weights": {"a": 1, "b": {"#long": 2}, "c": 0.5}})",
         R"(RankFusionCombination { weights: {"a": 1.0, "b": 2.0, "c": 0.5} })"},
        {R"({"weights": {"a": "1"}})", R"(error: invalid type: string "1", expected f64)"},
    });
}

TEST(KeywordRules, TaggedValues) {
    expect_reads<JoinType>({
        {R"("inner")", "Inner"},
        {R"({"left": null})", "Left"},
        {R"({"inner": null, "left": null})",
         "error: invalid value: map, expected map with a single key"},
        {R"({})", "error: invalid value: map, expected map with a single key"},
        {R"(5)", "error: invalid type: integer `5`, expected string or map"},
        {R"("Inner")", "error: unknown variant `Inner`, expected `inner` or `left`"},
        {R"({"left": 1})", "error: invalid type: integer `1`, expected unit"},
    });
    expect_reads<FillOutput>({
        {R"("value")", "error: invalid type: unit variant, expected newtype variant"},
        {R"({"x": 1})", "error: unknown variant `x`, expected `value` or `method`"},
    });
    expect_reads<CirroSearchStage>({
        {R"({"$x": 1})",
         "error: unknown variant `$x`, expected one of `$search`, `$searchMeta`, `$vectorSearch`"},
    });
}

TEST(ContainerRules, ListsAndMaps) {
    expect_reads<Function>({
        {R"({"body": 1, "args": {}, "lang": "js"})",
         "error: invalid type: map, expected a sequence"},
    });
    expect_reads<Let>({
        {R"({"vars": [], "in": 1})", "error: invalid type: sequence, expected a map"},
    });

    // The stage-list readers: a pipeline is an array, a facet-like map a document of arrays.
    const auto buffered = [](std::string_view json) {
        return BufferedValue::from_bson(bson_value(json)).value();
    };
    EXPECT_EQ(read_stage_list(buffered(R"({"$limit": 1})").root()).error().message(),
              "invalid type: map, expected a sequence");
    EXPECT_EQ(read_stage_list_map(buffered(R"([])").root()).error().message(),
              "invalid type: sequence, expected a map");
    EXPECT_EQ(read_stage_list_map(buffered(R"({"p": {"$limit": 1}})").root()).error().message(),
              "invalid type: map, expected a sequence");
    auto facets = read_stage_list_map(buffered(R"({"b": [{"$limit": 1}], "a": []})").root());
    ASSERT_TRUE(facets.ok());
    EXPECT_EQ(common::debug_string(facets.value()), R"({"b": [Limit(1)], "a": []})");
}

// Documents from BSON never repeat a key; these rules hold for buffered values built by hand.
TEST(ContainerRules, RepeatedKeysInBufferedDocuments) {
    auto arena = std::make_unique<ContentArena>();
    auto entries = arena->make_entries(4);
    entries[0] = {"input", Content::string("$a")};
    entries[1] = {"b", Content::i32(2)};
    entries[2] = {"input", Content::string("$a")};
    entries[3] = {"method", Content::string("m")};
    const BufferedValue repeated(std::move(arena), Content::map(entries));

    // A record refuses the second occurrence even when both values are equal.
    EXPECT_EQ(read_buffered<Median>(repeated.root()).error().message(), "duplicate field `input`");
    // A map keeps the last value, and the key moves to the end.
    auto map = read_buffered<OrderedMap<Expression>>(repeated.root());
    ASSERT_TRUE(map.ok());
    EXPECT_EQ(
        common::debug_string(map.value()),
        R"({"b": Literal(Int32(2)), "input": Ref(FieldRef("a")), "method": Literal(String("m"))})");
}

TEST(Buffering, RawDocumentsCollapseRepeatedKeys) {
    std::vector<std::uint8_t> bytes;
    {
        bson::DocumentBuilder builder(bytes);
        builder.append("a", std::int32_t{1})
            .append("b", std::int32_t{2})
            .append("a", std::int32_t{3});
        ASSERT_TRUE(builder.finish().ok());
    }
    auto doc = bson::RawDocument::from_bytes(bytes).value().to_document();
    ASSERT_TRUE(doc.ok());
    auto expr = read_bson<Expression>(bson::Value(std::move(doc).value()));
    ASSERT_TRUE(expr.ok());
    EXPECT_EQ(common::debug_string(expr.value()),
              R"(Document({"a": Literal(Int32(3)), "b": Literal(Int32(2))}))");
}

bson::Value nested_arrays(std::size_t levels) {
    bson::Value v(std::int32_t{1});
    for (std::size_t i = 0; i < levels; ++i)
        v = bson::Value(bson::Array{std::move(v)});
    return v;
}

TEST(Buffering, NestingGuard) {
    EXPECT_TRUE(read_bson<Expression>(nested_arrays(MAX_NESTING)).ok());
    auto too_deep = read_bson<Expression>(nested_arrays(MAX_NESTING + 1));
    ASSERT_FALSE(too_deep.ok());
    EXPECT_EQ(too_deep.error().message(),
              "the value nests documents and arrays deeper than 128 levels");

    bson::Document stage;
    bson::Document* inner = &stage;
    for (std::size_t i = 0; i < MAX_NESTING; ++i) {
        inner->insert("a", bson::Document());
        inner = inner->get("a")->as_document();
    }
    EXPECT_FALSE(read_stage(stage).ok());
}

TEST(Buffering, TypedValuesReadBackUnchanged) {
    // Every typed value that buffering turns into a wrapper document reads back as itself.
    const bson::Value values = bson_value(R"j([
        {"#oid": "5f0a1b2c3d4e5f60718293a4"}, {"#date": -5}, {"#regex": ["^a", "i"]},
        {"#undefined": 1}, {"#bin": [4, "00112233445566778899aabbccddeeff"]}, {"#minKey": 1},
        {"#maxKey": 1}, {"#symbol": "s"}, {"#code": "f()"}, {"#ts": [1, 2]}, {"#dec": "1.50"},
        {"#bin": [0, "ff00"]}, {"#long": 7}, 7, 7.5, "t", null, true
    ])j");
    for (const bson::Value& value : *values.as_array()) {
        auto literal = read_bson<LiteralValue>(value);
        ASSERT_TRUE(literal.ok()) << common::debug_string(value);
        EXPECT_EQ(literal.value().to_bson(), value) << common::debug_string(value);
    }
}

}  // namespace
}  // namespace agg_ast::definitions
