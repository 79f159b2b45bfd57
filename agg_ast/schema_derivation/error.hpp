#pragma once
// The one error of view schema derivation. Any step that cannot derive a schema returns it; the
// first one ends the derivation of the view, which is then sampled instead.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agg_ast/ast/definitions.hpp"
#include "vantusql/schema/definitions.hpp"

namespace common {
class DebugWriter;
}

namespace schema_derivation {

using vantusql::schema::definitions::Schema;

class Error {
  public:
    enum class Kind : std::uint8_t {
        InvalidLiteralType,
        InvalidJsonSchema,
        InvalidProjectStage,
        InvalidConvertTypeValue,
        InvalidGroupAccumulator,
        InvalidType,
        InvalidExpressionForField,
        InvalidUntaggedOperator,
        InvalidTaggedOperator,
        InvalidStage,
        UnknownReference,
        NotEnoughArguments,
        MissingFromField,
    };

    static Error invalid_literal_type() { return Error(Kind::InvalidLiteralType); }
    static Error invalid_json_schema() { return Error(Kind::InvalidJsonSchema); }
    static Error invalid_project_stage() { return Error(Kind::InvalidProjectStage); }
    // The target type value that was given.
    static Error invalid_convert_type_value(std::string value);
    static Error invalid_group_accumulator(std::string text);
    // An argument whose schema the operator cannot use, and its position.
    static Error invalid_type(Schema schema, std::uint64_t index);
    // The debug text of the offending expression and the name of the argument that held it.
    static Error invalid_expression_for_field(std::string expression_debug, std::string argument);
    // The operator's keyword, "$" included.
    static Error invalid_untagged_operator(std::string name);
    static Error invalid_tagged_operator(agg_ast::definitions::TaggedOperator op);
    static Error invalid_stage(agg_ast::definitions::Stage stage);
    static Error unknown_reference(std::string reference);
    static Error not_enough_arguments(std::string name);
    static Error missing_from_field() { return Error(Kind::MissingFromField); }

    Error(Error&&) noexcept = default;
    Error& operator=(Error&&) noexcept = default;
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;
    ~Error();

    Kind kind() const { return kind_; }
    // The first text payload (the only one, or the expression of InvalidExpressionForField).
    const std::string& text() const { return text_; }
    // The argument name of InvalidExpressionForField.
    const std::string& argument() const { return argument_; }
    // The schema of InvalidType, null for the other variants.
    const Schema* schema() const { return schema_ ? &*schema_ : nullptr; }
    std::uint64_t index() const { return index_; }
    const agg_ast::definitions::TaggedOperator* tagged_operator() const { return op_.get(); }
    const agg_ast::definitions::Stage* stage() const { return stage_.get(); }

    // The display text.
    std::string message() const;

  private:
    explicit Error(Kind kind);
    Error(Kind kind, std::string text);

    Kind kind_;
    std::string text_;
    std::string argument_;
    std::optional<Schema> schema_;
    std::uint64_t index_ = 0;
    std::unique_ptr<agg_ast::definitions::TaggedOperator> op_;
    std::unique_ptr<agg_ast::definitions::Stage> stage_;
};

// The variant's name alone for the variants without payload, else the name and the payload in
// parentheses (texts quoted; schema, operator and stage in their debug forms).
void debug_fmt(common::DebugWriter& w, const Error& error);

// The name of a variant ("InvalidStage").
std::string_view variant_name(Error::Kind kind);

}  // namespace schema_derivation
