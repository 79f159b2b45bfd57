// Copy, equality and debug text of stages and match expressions.

#include <gtest/gtest.h>

#include <memory>

#include "agg_ast/ast/tests/bson_text.hpp"

namespace agg_ast::definitions {
namespace {

using testing::bson_value;
using testing::read_value;

// Stages compare by their parsed shape and scalar types, not by meaning, as the cases below check
// one by one.
TEST(StageValues, Equality) {
    EXPECT_EQ(read_value<Stage>(R"({"$limit": 5})"), read_value<Stage>(R"({"$limit": 5})"));
    EXPECT_NE(read_value<Stage>(R"({"$limit": 5})"), read_value<Stage>(R"({"$skip": 5})"));
    // Maps compare in order; BSON documents inside compare as documents.
    EXPECT_NE(read_value<Stage>(R"({"$sort": {"a": 1, "b": 1}})"),
              read_value<Stage>(R"({"$sort": {"b": 1, "a": 1}})"));
    // $set fields form an ordered map, so swapping two keys makes the stages unequal.
    EXPECT_NE(read_value<Stage>(R"({"$set": {"a": 1, "b": 1}})"),
              read_value<Stage>(R"({"$set": {"b": 1, "a": 1}})"));
    // $bucket's default is held as a BSON document, so the key order inside it does not affect
    // equality.
    EXPECT_EQ(read_value<Stage>(
                  R"({"$bucket": {"groupBy": 1, "boundaries": [], "default": {"a": 1, "b": 2}}})"),
              read_value<Stage>(
                  R"({"$bucket": {"groupBy": 1, "boundaries": [], "default": {"b": 2, "a": 1}}})"));
    // Int32 1 and double 1.0 are unequal, so numbers compare by type as well as by value.
    EXPECT_NE(read_value<Stage>(R"({"$bucket": {"groupBy": 1, "boundaries": [1]}})"),
              read_value<Stage>(R"({"$bucket": {"groupBy": 1, "boundaries": [1.0]}})"));
    // Nothing is normalised: the same information in another shape is unequal.
    for (const auto& [a, b] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
             {R"({"$unionWith": {"coll": "c"}})",
              R"({"$unionWith": {"coll": "c", "pipeline": []}})"},
             {R"({"$unionWith": "c"})", R"({"$unionWith": {"coll": "c"}})"},
             {R"({"$bucket": {"groupBy": 1, "boundaries": []}})",
              R"({"$bucket": {"groupBy": 1, "boundaries": [], "output": {}}})"},
             {R"({"$replaceWith": {"newRoot": "$a"}})", R"({"$replaceWith": "$a"})"},
             {R"({"$unset": "a"})", R"({"$unset": ["a"]})"},
             {R"({"$lookup": {"from": "c", "pipeline": [], "as": "x"}})",
              R"({"$lookup": {"from": {"db": "d", "coll": "c"}, "pipeline": [], "as": "x"}})"},
         }) {
        // Each pair is two spellings of the same intent. Streaming a and b names the failing pair
        // in the test output.
        EXPECT_NE(read_value<Stage>(a), read_value<Stage>(b)) << a << " vs " << b;
    }

    // A NaN weight follows IEEE comparison: the stage is unequal even to itself and to its own
    // copy, while 0.0 and -0.0 compare equal.
    const Stage nan = read_value<Stage>(
        R"({"$rankFusion": {"input": {"pipelines": {}}, "combination": {"weights": {"p": {"#double": "nan"}}}}})");
    EXPECT_NE(nan, nan);
    EXPECT_NE(Stage(nan), nan);
    EXPECT_EQ(
        read_value<Stage>(
            R"({"$rankFusion": {"input": {"pipelines": {}}, "combination": {"weights": {"p": 0.0}}}})"),
        read_value<Stage>(
            R"({"$rankFusion": {"input": {"pipelines": {}}, "combination": {"weights": {"p": -0.0}}}})"));
}

// The source lives behind a unique_ptr so it can be destroyed before the copy is read. Matching
// debug text afterwards shows the nested $facet, $lookup and $match trees were copied deeply.
TEST(StageValues, CopiesShareNothing) {
    auto source = std::make_unique<Stage>(read_value<Stage>(
        R"({"$facet": {"f": [{"$lookup": {"from": "c", "pipeline": [{"$match": {"a": {"$gt": 1}}}], "as": "x"}}]}})"));
    const std::string text = common::debug_string(*source);
    const Stage copy = *source;
    EXPECT_EQ(copy, *source);
    source.reset();
    EXPECT_EQ(common::debug_string(copy), text);
}

// A moved-from stage holds nothing, and can still be copied, compared and assigned.
TEST(StageValues, MovedFromStages) {
    Stage source = read_value<Stage>(R"({"$limit": 5})");
    const Stage moved = std::move(source);
    // Copying a moved-from stage must work and yield another empty stage.
    const Stage copy = source;  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(copy, source);
    // The empty stage must differ from the stage that received the $limit.
    EXPECT_NE(copy, moved);
    // Assigning into the moved-from stage makes it usable again, and its debug text shows the
    // limit value.
    source = moved;
    EXPECT_EQ(source, moved);
    EXPECT_EQ(common::debug_string(source), "Limit(5)");
}

// One-line text uses Rust-like Debug syntax. The multi-line form indents four spaces per level and
// puts a comma after every field. $count shows string escaping, and $searchMeta shows "$x" parsed
// as a field reference without the dollar.
TEST(StageValues, DebugText) {
    struct DebugCase {
        std::string_view json, one_line, multi_line;
    };
    for (const DebugCase& c : {
             DebugCase{R"({"$limit": 5})", "Limit(5)", "Limit(\n    5,\n)"},
             DebugCase{R"({"$sample": {"size": 3}})", "Sample(Sample { size: 3 })",
                       "Sample(\n    Sample {\n        size: 3,\n    },\n)"},
             DebugCase{R"({"$facet": {}})", "Facet({})", "Facet(\n    {},\n)"},
             DebugCase{R"({"$count": "a\"b"})", R"(Count("a\"b"))", "Count(\n    \"a\\\"b\",\n)"},
             DebugCase{
                 R"({"$project": {"a": 1}})",
                 R"(Project(ProjectStage { items: {"a": Inclusion} }))",
                 "Project(\n    ProjectStage {\n        items: {\n            \"a\": Inclusion,\n"
                 "        },\n    },\n)"},
             DebugCase{R"({"$searchMeta": "$x"})",
                       R"(CirroSearchStage(SearchMeta(Ref(FieldRef("x")))))",
                       "CirroSearchStage(\n    SearchMeta(\n        Ref(\n            FieldRef(\n"
                       "                \"x\",\n            ),\n        ),\n    ),\n)"},
         }) {
        // Labels any failure inside this iteration with the input JSON.
        SCOPED_TRACE(c.json);
        const Stage s = read_value<Stage>(c.json);
        EXPECT_EQ(common::debug_string(s), c.one_line);
        EXPECT_EQ(common::debug_string(s, true), c.multi_line);
    }
}

// Operators inside a field form an ordered map, so $gt/$lt order matters. An empty $options
// differs from an absent one. $elemMatch over field names parses to Query, while over operators it
// parses to Value, as both debug strings show.
TEST(MatchValues, EqualityAndDebugText) {
    const MatchExpression field = read_value<MatchExpression>(R"({"a": {"$gt": 5}})");
    EXPECT_EQ(common::debug_string(field),
              R"(Field(MatchField { field: FieldRef("a"), ops: {Gt: Int32(5)} }))");
    EXPECT_EQ(MatchExpression(field), field);
    EXPECT_NE(read_value<MatchExpression>(R"({"a": {"$gt": 1, "$lt": 5}})"),
              read_value<MatchExpression>(R"({"a": {"$lt": 5, "$gt": 1}})"));
    EXPECT_NE(read_value<MatchExpression>(R"({"a": {"$regex": "x"}})"),
              read_value<MatchExpression>(R"({"a": {"$regex": "x", "$options": ""}})"));
    EXPECT_NE(read_value<MatchExpression>(R"({"a": {"$not": {"$gt": 1}}})"),
              read_value<MatchExpression>(R"({"a": {"$not": {"$elemMatch": {"$gt": 1}}}})"));
    EXPECT_EQ(
        common::debug_string(
            read_value<MatchExpression>(R"({"a": {"$not": {"$elemMatch": {"b": 1}}}})")),
        R"(Logical(Not(MatchNot { field: FieldRef("a"), expr: Element(Query(MatchArrayQuery { query: [Field(MatchField { field: FieldRef("b"), ops: {Eq: Int32(1)} })] })) })))");
    EXPECT_EQ(
        common::debug_string(
            read_value<MatchExpression>(R"({"a": {"$not": {"$elemMatch": {"$gt": 1}}}})"), true),
        "Logical(\n    Not(\n        MatchNot {\n            field: FieldRef(\n"
        "                \"a\",\n            ),\n            expr: Element(\n"
        "                Value(\n                    {\n                        Gt: Int32(\n"
        "                            1,\n                        ),\n                    },\n"
        "                ),\n            ),\n        },\n    ),\n)");
    // A NaN written in extended JSON gives a match expression that is unequal to its copy.
    const MatchExpression nan = read_value<MatchExpression>(R"({"a": {"$numberDouble": "NaN"}})");
    EXPECT_NE(nan, MatchExpression(nan));
}

// A tree as deep as buffering allows is copied, compared, printed and destroyed like any other.
TEST(StageValues, TreesAtTheNestingGuard) {
    // Each loop level opens two objects, and the $set wrapper adds two more, so the depth is
    // MAX_NESTING - 2. For a MAX_NESTING of 100, that is 48 levels, or 96 objects, plus 2, giving
    // 98.
    std::string json;
    constexpr std::size_t LEVELS = MAX_NESTING / 2 - 2;
    for (std::size_t i = 0; i < LEVELS; ++i)
        json += R"({"$filter": {"input": )";
    json += "1";
    for (std::size_t i = 0; i < LEVELS; ++i)
        json += R"(, "cond": true}})";
    json = R"({"$set": {"a": )" + json + "}}";
    const Stage deep = read_value<Stage>(json);
    const Stage copy = deep;
    EXPECT_EQ(copy, deep);
    // Only sizes are compared, because the one-line text of a tree this deep is long. Equal sizes
    // still show that printing the copy walks the whole tree.
    EXPECT_EQ(common::debug_string(copy).size(), common::debug_string(deep).size());
    EXPECT_FALSE(common::debug_string(deep, true).empty());
}

}  // namespace
}  // namespace agg_ast::definitions
