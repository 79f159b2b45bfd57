// Feeds arbitrary bytes, taken as a BSON document, to the stage, expression and match readers.
// Invariants checked:
// - nothing crashes, hangs or reads out of bounds (the sanitizers and libFuzzer's timeout watch);
// - every BSON value reads as an expression, but for too deep nesting and for a "$" key that
//   does not read as an operator;
// - reading is deterministic, and a copy of what was read equals it (unless it holds a NaN,
//   which is unequal to itself) and prints the same debug text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "agg_ast/ast/debug.hpp"
#include "agg_ast/ast/read.hpp"
#include "bson/debug.hpp"
#include "bson/raw.hpp"

namespace {

using namespace agg_ast::definitions;

void check(bool condition) {
    if (!condition)
        std::abort();
}

template <class T>
void check_value_semantics(const common::Result<T, ReadError>& first,
                           const common::Result<T, ReadError>& second) {
    check(first.ok() == second.ok());
    if (!first.ok()) {
        check(first.error().message() == second.error().message());
        return;
    }
    const T copy = first.value();
    const std::string text = common::debug_string(first.value());
    check(common::debug_string(copy) == text);
    check(common::debug_string(second.value()) == text);
    (void)common::debug_string(copy, true);
    if (text.find("NaN") == std::string::npos) {
        check(copy == first.value());
        check(second.value() == first.value());
    }
}

template <class T>
void read_twice(const bson::Value& value) {
    check_value_semantics(read_bson<T>(value), read_bson<T>(value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto raw = bson::RawDocument::from_bytes(std::span(data, size));
    if (!raw)
        return 0;
    auto doc = raw->to_document();
    if (!doc)
        return 0;
    const bson::Value value(std::move(*doc));

    check_value_semantics(read_stage(*value.as_document()), read_stage(*value.as_document()));
    read_twice<MatchExpression>(value);
    read_twice<Expression>(value);
    auto expression = read_bson<Expression>(value);
    check(expression.ok() || expression.error().message().starts_with("the value nests") ||
          expression.error().message() ==
              "data did not match any variant of untagged enum Expression");

    // A document whose values are arrays is also tried as pipelines.
    for (const auto& [key, element] : *value.as_document()) {
        if (const bson::Array* stages = element.as_array()) {
            check_value_semantics(read_pipeline(*stages), read_pipeline(*stages));
        }
    }
    return 0;
}
