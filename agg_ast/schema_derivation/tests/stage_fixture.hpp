#pragma once
// Shared by the stage-side tests: pipelines written as JSON text, schemas built with the schema
// model's test builders, and checks that show schemas and errors in their debug text.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agg_ast/ast/tests/bson_text.hpp"
#include "agg_ast/schema_derivation/derive.hpp"
#include "common/debug.hpp"
#include "vantusql/schema/tests/builders.hpp"

namespace schema_derivation::testing {

using namespace vantusql::schema::testing;
namespace ad = agg_ast::definitions;

inline const Schema BOOL{Atomic::Boolean};
inline const Schema DECIMAL{Atomic::Decimal};
inline const Schema INTEGRAL_SCHEMA = vantusql::schema::definitions::INTEGRAL.get();

inline std::vector<ad::Stage> pipeline(std::string_view json) {
    return agg_ast::testing::read_value<std::vector<ad::Stage>>(json);
}

inline ad::Stage stage(std::string_view json) {
    return agg_ast::testing::read_value<ad::Stage>(json);
}

// A state over `input` in database "db" with the given collection schemas.
inline ResultSetState state_over(Schema input, NamespaceSchemas namespaces = {}) {
    ResultSetState state =
        ResultSetState::make("db", std::make_shared<const NamespaceSchemas>(std::move(namespaces)));
    state.result_set_schema = std::move(input);
    return state;
}

// The schema the pipeline yields over `input`.
inline DeriveResult derive(std::string_view json, Schema input, NamespaceSchemas namespaces = {}) {
    ResultSetState state = state_over(std::move(input), std::move(namespaces));
    return derive_schema_for_pipeline(pipeline(json), std::nullopt, state);
}

// The debug text of a schema, or "error: " and the error's display text.
inline std::string outcome(const DeriveResult& result) {
    if (!result.ok())
        return "error: " + result.error().message();
    return common::debug_string(result.value());
}

#define EXPECT_SCHEMA(result, expected)                                                    \
    do {                                                                                   \
        const auto& qv_result_ = (result);                                                 \
        const Schema qv_expected_ = (expected);                                            \
        ASSERT_TRUE(qv_result_.ok()) << ::schema_derivation::testing::outcome(qv_result_); \
        EXPECT_EQ(qv_result_.value(), qv_expected_)                                        \
            << "got      " << common::debug_string(qv_result_.value()) << "\nexpected "    \
            << common::debug_string(qv_expected_);                                         \
    } while (0)

#define EXPECT_DERIVE_ERROR(result, expected_text)                                          \
    do {                                                                                    \
        const auto& qv_result_ = (result);                                                  \
        ASSERT_FALSE(qv_result_.ok()) << ::schema_derivation::testing::outcome(qv_result_); \
        EXPECT_EQ(qv_result_.error().message(), expected_text);                             \
    } while (0)

}  // namespace schema_derivation::testing
