/*
 * Holds one schema-derivation failure as a Kind plus the payload fields that kind uses, and
 * renders it two ways. The named factories fill in only the fields their kind needs: text_,
 * argument_, schema_ with index_, or a heap-owned operator or stage. message() builds the
 * user-facing sentence, and debug_fmt() writes a tuple named by variant_name(). Kinds without a
 * factory here carry no payload. message() and debug_fmt() dereference the pointer fields for
 * InvalidType, InvalidTaggedOperator and InvalidStage, so those kinds must be built through their
 * factories.
 */
#include "agg_ast/schema_derivation/error.hpp"

#include <array>
#include <utility>

#include "agg_ast/ast/debug.hpp"
#include "common/debug.hpp"
#include "common/quote.hpp"

namespace schema_derivation {

namespace {

// variant_name() indexes this array by the numeric value of Kind, so the entries must follow the
// Kind enumerators in the same order. A new kind needs a new entry here and a larger array size.
constexpr std::array<std::string_view, 13> VARIANT_NAMES = {
    "InvalidLiteralType",        "InvalidJsonSchema",
    "InvalidProjectStage",       "InvalidConvertTypeValue",
    "InvalidGroupAccumulator",   "InvalidType",
    "InvalidExpressionForField", "InvalidUntaggedOperator",
    "InvalidTaggedOperator",     "InvalidStage",
    "UnknownReference",          "NotEnoughArguments",
    "MissingFromField",
};

}  // namespace

// Kinds with no payload use the one-argument constructor. The kinds that take a single string
// store it in text_.
Error::Error(Kind kind) : kind_(kind) {}
Error::Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
Error::~Error() = default;

Error Error::invalid_convert_type_value(std::string value) {
    return Error(Kind::InvalidConvertTypeValue, std::move(value));
}

Error Error::invalid_group_accumulator(std::string text) {
    return Error(Kind::InvalidGroupAccumulator, std::move(text));
}

// The index is the position of the offending argument, and message() prints it in decimal after
// the schema's display text.
Error Error::invalid_type(Schema schema, std::uint64_t index) {
    Error e(Kind::InvalidType);
    e.schema_ = std::move(schema);
    e.index_ = index;
    return e;
}

// The expression's debug text goes into text_, which message() wraps with common::quote, and the
// argument name goes into argument_, which is printed bare.
Error Error::invalid_expression_for_field(std::string expression_debug, std::string argument) {
    Error e(Kind::InvalidExpressionForField);
    e.text_ = std::move(expression_debug);
    e.argument_ = std::move(argument);
    return e;
}

Error Error::invalid_untagged_operator(std::string name) {
    return Error(Kind::InvalidUntaggedOperator, std::move(name));
}

// The operator is moved into storage owned by the error through unique_ptr, so the error needs
// nothing from the caller's tree once it is built.
Error Error::invalid_tagged_operator(agg_ast::definitions::TaggedOperator op) {
    Error e(Kind::InvalidTaggedOperator);
    e.op_ = std::make_unique<agg_ast::definitions::TaggedOperator>(std::move(op));
    return e;
}

// The stage is handled like the tagged operator: it is moved into a unique_ptr owned by the error,
// and its debug text is printed only when message() or debug_fmt() runs.
Error Error::invalid_stage(agg_ast::definitions::Stage stage) {
    Error e(Kind::InvalidStage);
    e.stage_ = std::make_unique<agg_ast::definitions::Stage>(std::move(stage));
    return e;
}

Error Error::unknown_reference(std::string reference) {
    return Error(Kind::UnknownReference, std::move(reference));
}

Error Error::not_enough_arguments(std::string name) {
    return Error(Kind::NotEnoughArguments, std::move(name));
}

// The lookup has no bounds check, so kind must be one of the 13 enumerators listed in
// VARIANT_NAMES.
std::string_view variant_name(Error::Kind kind) {
    return VARIANT_NAMES[static_cast<std::size_t>(kind)];
}

std::string Error::message() const {
    switch (kind_) {
        case Kind::InvalidLiteralType:
            return "Cannot derive schema for undefined literals";
        case Kind::InvalidJsonSchema:
            return "Invalid JsonSchema";
        case Kind::InvalidProjectStage:
            return "Invalid $project stage: must have at least one field";
        case Kind::InvalidConvertTypeValue:
            return "Type value for convert invalid: " + text_;
        case Kind::InvalidGroupAccumulator:
            return "Cannot derive schema for unsupported group accumulator: " + text_;
        case Kind::InvalidType:
            return "Invalid type " + vantusql::schema::definitions::display_text(*schema_) +
                   " at argument index: " + std::to_string(index_);
        case Kind::InvalidExpressionForField:
            return "Invalid expression " + common::quote(text_) +
                   " at argument named: " + argument_;
        case Kind::InvalidUntaggedOperator:
            return "Cannot derive schema for unsupported operator: " + text_;
        case Kind::InvalidTaggedOperator:
            return "Cannot derive schema for unsupported operator: " + common::debug_string(*op_);
        case Kind::InvalidStage:
            return "Cannot derive schema for unsupported stage: " + common::debug_string(*stage_);
        case Kind::UnknownReference:
            return "Unknown reference in current context: " + text_;
        case Kind::NotEnoughArguments:
            return "Not enough arguments for expression: " + text_;
        case Kind::MissingFromField:
            return "Missing from field in lookup";
    }
    // This is reached only if kind_ holds a value outside the enumerators, since every case above
    // returns.
    return {};
}

// Prints e.g. InvalidType(schema, 3) or UnknownReference("x"), with the payload in the same order
// message() uses it. The four payload-free kinds print as the bare name.
void debug_fmt(common::DebugWriter& w, const Error& error) {
    using Kind = Error::Kind;
    auto tuple = w.tuple(variant_name(error.kind()));
    switch (error.kind()) {
        case Kind::InvalidLiteralType:
        case Kind::InvalidJsonSchema:
        case Kind::InvalidProjectStage:
        case Kind::MissingFromField:
            break;
        case Kind::InvalidType:
            tuple.field(*error.schema()).field(error.index());
            break;
        case Kind::InvalidExpressionForField:
            tuple.field(error.text()).field(error.argument());
            break;
        case Kind::InvalidTaggedOperator:
            tuple.field(*error.tagged_operator());
            break;
        case Kind::InvalidStage:
            tuple.field(*error.stage());
            break;
        case Kind::InvalidConvertTypeValue:
        case Kind::InvalidGroupAccumulator:
        case Kind::InvalidUntaggedOperator:
        case Kind::UnknownReference:
        case Kind::NotEnoughArguments:
            tuple.field(error.text());
            break;
    }
}

}  // namespace schema_derivation
