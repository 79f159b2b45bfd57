#pragma once
// What the operator derivations share: the argument list whose schemas are derived at most
// once per rule, the nullability of a result by its arguments, and the numeric result types
// of arithmetic and mathematical operators.
//
// Every rule derives its arguments in list order and stops at the first error. A rule may
// test the same argument several times (against null, against decimal, against the other
// numbers); the schemas are kept for the rule's lifetime, so nested arithmetic costs time linear
// in its depth.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agg_ast/ast/definitions.hpp"
#include "agg_ast/schema_derivation/derive.hpp"
#include "agg_ast/schema_derivation/error.hpp"
#include "agg_ast/schema_derivation/state.hpp"
#include "common/result.hpp"

namespace schema_derivation {

// The arguments of one operator, each derived on first use and then kept. An absent optional
// argument (a null entry) counts as the literal true: its schema is `Boolean`.
class Arguments {
  public:
    Arguments(std::vector<const agg_ast::definitions::Expression*> expressions,
              ResultSetState& state);
    Arguments(std::span<const agg_ast::definitions::Expression> expressions, ResultSetState& state);

    std::size_t size() const { return expressions_.size(); }
    bool empty() const { return expressions_.empty(); }
    // The expression, or null for an absent argument.
    const agg_ast::definitions::Expression* expression(std::size_t i) const {
        return expressions_[i];
    }
    ResultSetState& state() { return state_; }

    // The schema of argument i as derived (not upconverted).
    common::Result<const Schema*, Error> schema(std::size_t i);
    // Derives every argument in order; the first error ends it.
    common::Result<void, Error> derive_all();

  private:
    std::vector<const agg_ast::definitions::Expression*> expressions_;
    std::vector<std::optional<Schema>> schemas_;
    ResultSetState& state_;
};

// The largest answer of any argument (`Missing` counted as `Null`) against `target`; `Not`
// for no arguments.
common::Result<Satisfaction, Error> arguments_schema_satisfies(Arguments& args,
                                                               const Schema& target);

// `schema` as the arguments make it nullable: unchanged when none may be null, `Null` when one
// must be, otherwise `schema` or `Null`.
DeriveResult handle_null_satisfaction(Arguments& args, Schema schema);

// `schema` made nullable by a satisfaction against NULLISH: itself for `Not`, `schema` or
// `Null` for `May`, `Null` for `Must`.
Schema nullable_by(Satisfaction satisfaction, Schema schema);

// Double, decimal or both by the numeric types of the arguments, nullable by them.
DeriveResult get_decimal_double_or_nullish(Arguments& args);
// The same rule for one schema; `Null` when it holds no number.
Schema get_decimal_double_or_nullish_from_schema(const Schema& schema);

// The numeric type of "$multiply" and "$pow": the widest numeric type of the arguments and what
// it may overflow into; `Null` as soon as an argument must be null. No arguments: the operator
// lacks them (`operator_display` names it).
DeriveResult get_numeric_operator_schema(Arguments& args, const std::string& operator_display);

// The type of "$sum" over one array whose items are `items`.
Schema get_sum_type(const Schema& items);

// The schema with each array (itself, or a member of an `AnyOf`) replaced by its items; sets
// `*had_array` when there was one.
Schema array_elements(const Schema& schema, bool* had_array);

// The numeric operator rules; `operator_display` names the operator in NotEnoughArguments.
// "$avg", "$sum" and the statistics read `accumulator_context`: an accumulator takes each
// document's value whole, while the expression with one array argument works on its elements.
DeriveResult average_rule(Arguments& args);
DeriveResult statistics_rule(Arguments& args, bool standard_deviation);
DeriveResult bitwise_rule(Arguments& args);
DeriveResult addition_rule(Arguments& args, const std::string& operator_display);
DeriveResult sum_rule(Arguments& args, const std::string& operator_display);
DeriveResult subtraction_rule(Arguments& args, const std::string& operator_display);
DeriveResult remainder_rule(Arguments& args, const std::string& operator_display);

}  // namespace schema_derivation
