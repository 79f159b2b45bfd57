// The negative normal form and the negations it is built from, shown as debug text.

#include <gtest/gtest.h>

#include "agg_ast/schema_derivation/tests/expression_fixture.hpp"

namespace schema_derivation::testing {
namespace {

namespace nn = negative_normalize;

ad::MatchExpression predicate(std::string_view json) {
    return agg_ast::testing::read_value<ad::MatchExpression>(json);
}
std::string text(const ad::MatchExpression& m) {
    return common::debug_string(m);
}
std::string normal_form(std::string_view json) {
    return text(nn::get_negative_normal_form(predicate(json)));
}
std::string negation(std::string_view json) {
    return text(nn::get_negation(predicate(json)));
}

// No "$nor" is left, and a "$not" only where no complement exists.
TEST(NegativeNormalForm, RemovesNorAndPushesNegationsDown) {
    EXPECT_EQ(normal_form(R"({"$nor": [{"a": 1}]})"), normal_form(R"({"a": {"$ne": 1}})"));
    EXPECT_EQ(normal_form(R"({"$nor": []})"), text(predicate(R"({"$and": []})")));
    EXPECT_EQ(normal_form(R"({"$nor": [{"$nor": [{"a": 1}]}]})"), normal_form(R"({"a": 1})"));
    EXPECT_EQ(normal_form(R"({"$nor": [{"a": 1}, {"b": {"$in": [2]}}]})"),
              normal_form(R"({"$and": [{"a": {"$ne": 1}}, {"b": {"$nin": [2]}}]})"));
    EXPECT_EQ(normal_form(R"({"$or": [{"$nor": [{"a": 1}]}, {"b": 2}]})"),
              normal_form(R"({"$or": [{"a": {"$ne": 1}}, {"b": 2}]})"));
    EXPECT_EQ(normal_form(R"({"$and": [{"a": 1}]})"), normal_form(R"({"a": 1})"));
    EXPECT_EQ(normal_form(R"({"a": {"$not": {"$eq": 1, "$in": [2]}}})"),
              normal_form(R"({"$or": [{"a": {"$ne": 1}}, {"a": {"$nin": [2]}}]})"));
    // Range, bit and type tests have no complement: the "$not" stays, and negating it again
    // gives the operator back.
    for (std::string_view op : {R"({"$gt": 5})", R"({"$lte": 5})", R"({"$bitsAnySet": 1})",
                                R"({"$type": "string"})", R"({"$size": 2})"}) {
        const std::string kept = R"({"a": {"$not": )" + std::string(op) + "}}";
        SCOPED_TRACE(kept);
        EXPECT_EQ(normal_form(kept), text(predicate(kept)));
        EXPECT_EQ(negation(kept), text(predicate(R"({"a": )" + std::string(op) + "}")));
    }
    // Double negation of a complement gives the operator back.
    EXPECT_EQ(text(nn::get_negation(nn::get_negation(predicate(R"({"a": {"$in": [1]}})")))),
              text(predicate(R"({"a": {"$in": [1]}})")));
    const std::string regex = R"({"a": {"$not": {"#regex": ["x", "i"]}}})";
    EXPECT_EQ(normal_form(regex), text(predicate(regex)));
}

TEST(NegativeNormalForm, ExistsFalsyValues) {
    for (std::string_view falsy : {"0", "0.0", "-0.0", "false", "null", R"({"#long": 0})"}) {
        SCOPED_TRACE(falsy);
        EXPECT_EQ(negation(R"({"a": {"$exists": )" + std::string(falsy) + "}}"),
                  text(predicate(R"({"a": {"$exists": true}})")));
    }
    for (std::string_view truthy : {"1", R"("x")", R"({"#double": "nan"})", "[0]", R"({"x": 0})"}) {
        SCOPED_TRACE(truthy);
        EXPECT_EQ(negation(R"({"a": {"$exists": )" + std::string(truthy) + "}}"),
                  text(predicate(R"({"a": {"$exists": false}})")));
    }
    // The server takes undefined and every decimal zero as false and empty texts and containers
    // as true, a reading by truthiness the other way round: the negation narrows nothing.
    for (std::string_view unclear : {R"({"#undefined": 1})", R"({"#dec": "0.0"})",
                                     R"({"#dec": "0"})", R"({"#dec": "1"})", R"("")", "[]", "{}"}) {
        SCOPED_TRACE(unclear);
        const std::string kept = R"({"a": {"$not": {"$exists": )" + std::string(unclear) + "}}}";
        EXPECT_EQ(negation(R"({"a": {"$exists": )" + std::string(unclear) + "}}"),
                  text(predicate(kept)));
        EXPECT_EQ(normal_form(kept), text(predicate(kept)));
    }
}

TEST(NegativeNormalForm, ElementMatchRegexAndMiscForms) {
    // {a: 5} and {a: [2]} fail the "$elemMatch": its negation narrows nothing.
    EXPECT_EQ(negation(R"({"a": {"$elemMatch": {"$eq": 1, "$size": 2}}})"),
              text(predicate(R"({"$and": []})")));
    EXPECT_EQ(negation(R"({"a": {"$not": {"$regex": "x", "$options": "i"}}})"),
              text(predicate(R"({"a": {"$regex": "x", "$options": "i"}})")));
    for (std::string_view misc :
         {R"({"$where": "f"})", R"({"$comment": "c"})", R"({"a": {"$regex": "x"}})"}) {
        SCOPED_TRACE(misc);
        EXPECT_EQ(negation(misc), text(predicate(misc)));
    }
    // What a "$jsonSchema" refuses has no schema: its negation narrows nothing.
    EXPECT_EQ(negation(R"({"$jsonSchema": {"required": ["a"]}})"),
              text(predicate(R"({"$and": []})")));
}

TEST(NegativeNormalForm, ExprNegations) {
    const auto expr_text = [](std::string_view json) {
        return text(predicate(R"({"$expr": )" + std::string(json) + "}"));
    };
    const struct {
        std::string_view expr;
        std::string_view negated;
    } cases[] = {
        {R"({"$gt": ["$a", 1]})", R"({"$lte": ["$a", 1]})"},
        {R"({"$and": [{"$eq": ["$a", 1]}, {"$lt": ["$b", 2]}]})",
         R"({"$or": [{"$ne": ["$a", 1]}, {"$gte": ["$b", 2]}]})"},
        {R"({"$not": ["$a"]})", R"("$a")"},
        // Zero, false or a falsy element is a false value of these: each once was negated by
        // itself or by a test that misses such values.
        {R"({"$size": "$a"})",
         R"({"$or": [{"$lte": [{"$size": "$a"}, null]}, {"$eq": [{"$size": "$a"}, 0]}]})"},
        {R"({"$cmp": ["$a", 1]})",
         R"({"$or": [{"$lte": [{"$cmp": ["$a", 1]}, null]}, {"$eq": [{"$cmp": ["$a", 1]}, 0]}]})"},
        {R"({"$tsSecond": "$a"})",
         R"({"$or": [{"$lte": [{"$tsSecond": "$a"}, null]}, {"$eq": [{"$tsSecond": "$a"}, 0]}]})"},
        {R"({"$in": ["$a", [1]]})", R"({"$eq": [{"$in": ["$a", [1]]}, false]})"},
        {R"({"$arrayElemAt": ["$a", 0]})",
         R"({"$or": [{"$lte": [{"$arrayElemAt": ["$a", 0]}, null]}, {"$eq": [{"$arrayElemAt": ["$a", 0]}, 0]}, {"$eq": [{"$arrayElemAt": ["$a", 0]}, false]}]})"},
        {R"({"$dateToString": {"date": "$a", "onNull": 0}})",
         R"({"$or": [{"$lte": [{"$dateToString": {"date": "$a", "onNull": 0}}, null]}, {"$eq": [{"$dateToString": {"date": "$a", "onNull": 0}}, 0]}, {"$eq": [{"$dateToString": {"date": "$a", "onNull": 0}}, false]}]})"},
        {R"({"$dateToString": {"date": "$a"}})",
         R"({"$lte": [{"$dateToString": {"date": "$a"}}, null]})"},
        // A false constant among the operands is true once negated; an array never is false.
        {R"({"$and": [false, [1]]})",
         R"({"$or": [{"$or": [{"$lte": [false, null]}, {"$eq": [false, 0]}, {"$eq": [false, false]}]}, false]})"},
        {R"({"$abs": "$a"})",
         R"({"$or": [{"$lte": [{"$abs": "$a"}, null]}, {"$eq": [{"$abs": "$a"}, 0]}]})"},
        {R"({"$isArray": "$a"})", R"({"$eq": [{"$isArray": "$a"}, false]})"},
        {R"({"$push": "$a"})", "false"},
        {R"({"$regexMatch": {"input": "$a", "regex": "x"}})",
         R"({"$eq": [{"$regexMatch": {"input": "$a", "regex": "x"}}, false]})"},
        {R"({"$let": {"vars": {"x": 1}, "in": {"$eq": ["$$x", 1]}}})",
         R"({"$let": {"vars": {"x": 1}, "in": {"$ne": ["$$x", 1]}}})"},
        {R"({"$cond": [true, 1, 0]})",
         R"({"$or": [{"$lte": [{"$cond": [true, 1, 0]}, null]}, {"$eq": [{"$cond": [true, 1, 0]}, 0]}, {"$eq": [{"$cond": [true, 1, 0]}, false]}]})"},
        // A reference or a constant is true where its value is truthy.
        {R"("$a")",
         R"({"$or": [{"$lte": ["$a", null]}, {"$eq": ["$a", 0]}, {"$eq": ["$a", false]}]})"},
        {"true",
         R"({"$or": [{"$lte": [true, null]}, {"$eq": [true, 0]}, {"$eq": [true, false]}]})"},
        {R"("$$v")",
         R"({"$or": [{"$lte": ["$$v", null]}, {"$eq": ["$$v", 0]}, {"$eq": ["$$v", false]}]})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expr);
        EXPECT_EQ(text(nn::get_negation(predicate(R"({"$expr": )" + std::string(c.expr) + "}"))),
                  expr_text(c.negated));
    }
    EXPECT_EQ(normal_form(R"({"$expr": {"$not": [{"$gt": ["$a", 1]}]}})"),
              expr_text(R"({"$lte": ["$a", 1]})"));
    // The positional "$cond" (read only as the named form, so built here) is negated through a
    // variable; in normal form it keeps its first three operands.
    const auto positional_cond = [](int operands) {
        ad::UntaggedOperator cond{ad::UntaggedOperatorName::Cond, {}};
        for (int i = 0; i < operands; ++i)
            cond.args.push_back(expression(std::to_string(i)));
        return ad::Expression(std::move(cond));
    };
    const auto as_predicate = [](ad::Expression e) {
        return ad::MatchExpression(ad::MatchExpr{ad::Box<ad::Expression>(std::move(e))});
    };
    ad::Let let;
    let.vars.insert("expression_to_negate", positional_cond(3));
    let.inside = ad::Box<ad::Expression>(expression(
        R"({"$or": [{"$lte": ["$$expression_to_negate", null]}, {"$eq": ["$$expression_to_negate", 0]}, {"$eq": ["$$expression_to_negate", false]}]})"));
    EXPECT_EQ(text(nn::get_negation(as_predicate(positional_cond(3)))),
              text(as_predicate(ad::Expression(
                  ad::TaggedOperator(ad::as<ad::TaggedOperatorKind::Let>, std::move(let))))));
    EXPECT_EQ(text(nn::get_negative_normal_form(as_predicate(positional_cond(4)))),
              text(as_predicate(positional_cond(3))));
    EXPECT_EQ(text(nn::get_negative_normal_form(as_predicate(positional_cond(1)))),
              text(as_predicate(positional_cond(1))));
    // "$not" and "$cond" short of operands stay as written.
    EXPECT_EQ(normal_form(R"({"$expr": {"$not": []}})"), expr_text(R"({"$not": []})"));
    EXPECT_EQ(normal_form(R"({"$nor": [{"$expr": {"$not": []}}]})"), expr_text(R"({"$not": []})"));
}

}  // namespace
}  // namespace schema_derivation::testing
