#pragma once
// Small helpers of the operator derivations, shared with the match side and the tests.

#include <cstdint>
#include <optional>
#include <string_view>

#include "agg_ast/ast/definitions.hpp"

namespace schema_derivation {

// The keyword of a named-argument operator, "$" included ("$dateAdd").
std::string_view tagged_keyword(agg_ast::definitions::TaggedOperatorKind kind);

// Whether the operator is one of the thirteen date parts ("$hour" to "$year"), which share one
// record and one rule in each derivation.
bool is_date_part(agg_ast::definitions::TaggedOperatorKind kind);

// Applies the condition of a $filter (or a $map's body) only a few levels deep. A condition's
// comparisons derive their operands and then narrow them, so a $filter nested in the condition
// of a $filter is visited twice per level; past the limit the condition is left unapplied (a
// wider schema, never a wrong one) rather than letting the work double with every level. The
// count is per thread: a derivation runs on one thread (a fresh stack segment starts anew).
class NestedConditionScope {
  public:
    NestedConditionScope();
    ~NestedConditionScope();
    NestedConditionScope(const NestedConditionScope&) = delete;
    NestedConditionScope& operator=(const NestedConditionScope&) = delete;

    // Whether the condition at this level is to be applied.
    bool apply() const { return apply_; }

  private:
    bool apply_;
};

// A double truncated toward zero to a 32-bit integer, saturating at the bounds; NaN gives 0.
std::int32_t saturating_i32(double value);

// A decimal text (as a Decimal128 prints it) read as a double; nothing when it does not read.
std::optional<double> parse_double(std::string_view text);

}  // namespace schema_derivation
