#pragma once
// Test fixtures written as JSON text: BSON values and the pipeline-tree values read from them.
//
// JSON integers become Int32 (Int64 when they do not fit), numbers with a fraction or exponent
// Double, objects documents in their written order. Typed values are written with markers that
// a pipeline never uses: {"#long": 5}, {"#double": "nan"}, {"#dec": "0.0"}, {"#oid": "<hex>"},
// {"#date": 5},
// {"#regex": ["a", "i"]}, {"#undefined": 1}, {"#bin": [4, "0102"]}, {"#minKey": 1},
// {"#maxKey": 1}, {"#symbol": "s"}, {"#code": "f()"}, {"#ts": [1, 2]}.
// Extended JSON wrappers such as {"$oid": ...} stay plain documents, as a user would write them.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "agg_ast/ast/debug.hpp"
#include "agg_ast/ast/read.hpp"
#include "bson/debug.hpp"
#include "bson/value.hpp"

namespace agg_ast::testing {

bson::Value bson_value(std::string_view json);
bson::Document bson_document(std::string_view json);

// T read from the JSON text, which must read.
template <class T>
T read_value(std::string_view json) {
    auto result = definitions::read_bson<T>(bson_value(json));
    EXPECT_TRUE(result.ok()) << json << ": " << result.error().message();
    return std::move(result).value();
}

// The debug text of T read from the JSON text, or "error: " and the error's message.
template <class T>
std::string read_text(std::string_view json) {
    auto result = definitions::read_bson<T>(bson_value(json));
    if (!result.ok())
        return "error: " + result.error().message();
    return common::debug_string(result.value());
}

// A JSON input and what reading it gives (read_text's form).
struct Case {
    std::string_view json;
    std::string_view expected;
};

template <class T>
void expect_reads(std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(read_text<T>(c.json), c.expected);
    }
}

}  // namespace agg_ast::testing
