#pragma once
// The mathematical operators, which the result types, the match narrowing and the negation of
// expressions all treat as one group.

#include "agg_ast/ast/definitions.hpp"

namespace schema_derivation {

// The operators of numbers whose result is a double or a decimal by the types of their
// arguments: trigonometric, hyperbolic, exponential and logarithmic functions, square root,
// division and the angle conversions.
constexpr bool is_floating_math(agg_ast::definitions::UntaggedOperatorName op) {
    using U = agg_ast::definitions::UntaggedOperatorName;
    switch (op) {
        case U::Acos:
        case U::Acosh:
        case U::Asin:
        case U::Asinh:
        case U::Atan:
        case U::Atan2:
        case U::Atanh:
        case U::Cos:
        case U::Cosh:
        case U::DegreesToRadians:
        case U::Divide:
        case U::Exp:
        case U::Ln:
        case U::Log:
        case U::Log10:
        case U::RadiansToDegrees:
        case U::Sin:
        case U::Sinh:
        case U::Sqrt:
        case U::Tan:
        case U::Tanh:
            return true;
        default:
            return false;
    }
}

// Every operator that takes numbers only (null aside) and gives a number: the floating ones and
// "$abs", "$ceil", "$floor", "$mod", "$multiply", "$pow" and "$trunc".
constexpr bool is_numeric_math(agg_ast::definitions::UntaggedOperatorName op) {
    using U = agg_ast::definitions::UntaggedOperatorName;
    switch (op) {
        case U::Abs:
        case U::Ceil:
        case U::Floor:
        case U::Mod:
        case U::Multiply:
        case U::Pow:
        case U::Trunc:
            return true;
        default:
            return is_floating_math(op);
    }
}

}  // namespace schema_derivation
