#pragma once
// Shared by the expression-side tests: expressions and filters written as JSON text, derived
// or applied over a fixed document schema whose fields hold one type each.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "agg_ast/schema_derivation/match.hpp"
#include "agg_ast/schema_derivation/negative_normalize.hpp"
#include "agg_ast/schema_derivation/tests/stage_fixture.hpp"

namespace schema_derivation::testing {

inline const Schema DEC{Atomic::Decimal};
inline const Schema UNDEF{Atomic::Undefined};
inline const Schema OID{Atomic::ObjectId};
inline const Schema TS{Atomic::Timestamp};
inline const Schema BINDATA{Atomic::BinData};
inline const Schema REGEX{Atomic::Regex};

inline Schema numeric() {
    return vantusql::schema::definitions::NUMERIC.get();
}
inline Schema nullish() {
    return vantusql::schema::definitions::NULLISH.get();
}

// Every field required, so that the promotion at each derivation changes nothing.
inline Schema fields() {
    return doc(
        {
            {"i", INT},
            {"l", LONG},
            {"d", DOUBLE},
            {"dec", DEC},
            {"s", STRING},
            {"n", NUL},
            {"dt", DATE},
            {"b", BOOL},
            {"ni", any_of({NUL, INT})},
            {"ns", any_of({NUL, STRING})},
            {"mi", any_of({MISSING, INT})},
            {"ai", arr(INT)},
            {"as", arr(STRING)},
            {"nai", any_of({NUL, arr(INT)})},
            {"o", doc({{"a", INT}, {"b", STRING}}, {"a", "b"})},
            {"di", any_of({INT, DATE})},
            {"any", ANY},
        },
        {"i", "l", "d", "dec", "s", "n", "dt", "b", "ni", "ns", "mi", "ai", "as", "nai", "o", "di",
         "any"});
}

inline ad::Expression expression(std::string_view json) {
    return agg_ast::testing::read_value<ad::Expression>(json);
}

inline DeriveResult derive_expression(std::string_view json, Schema input = fields()) {
    ResultSetState state = state_over(std::move(input));
    return derive_schema(expression(json), state);
}

// A derivation case: the expression and the schema it yields over fields(), or an error text.
struct DeriveCase {
    std::string_view json;
    Schema expected;
    std::string_view error = {};
};

inline void expect_derives(std::initializer_list<DeriveCase> cases, Schema input = fields()) {
    for (const DeriveCase& c : cases) {
        SCOPED_TRACE(c.json);
        const DeriveResult result = derive_expression(c.json, input);
        if (!c.error.empty()) {
            EXPECT_DERIVE_ERROR(result, c.error);
        } else {
            EXPECT_SCHEMA(result, c.expected);
        }
    }
}

// The schema at `field` of the state's flowing documents.
inline Schema field_of(const ResultSetState& state, std::string_view field) {
    const Schema* s = state.result_set_schema.get_key(field);
    return s ? *s : Schema::unsat();
}

}  // namespace schema_derivation::testing
