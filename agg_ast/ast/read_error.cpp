#include "agg_ast/ast/read_error.hpp"

#include <fmt/format.h>

#include "agg_ast/ast/content.hpp"
#include "bson/record.hpp"
#include "common/quote.hpp"

namespace agg_ast::definitions {

ReadError ReadError::custom(std::string message) {
    return {Kind::Text, std::move(message)};
}

ReadError ReadError::invalid_type(const Content& found, std::string_view expected) {
    return invalid_type(describe(found), expected);
}

ReadError ReadError::invalid_type(std::string_view unexpected, std::string_view expected) {
    return {Kind::Text, fmt::format("invalid type: {}, expected {}", unexpected, expected)};
}

ReadError ReadError::invalid_value(const Content& found, std::string_view expected) {
    return invalid_value(describe(found), expected);
}

ReadError ReadError::invalid_value(std::string_view unexpected, std::string_view expected) {
    return {Kind::Text, fmt::format("invalid value: {}, expected {}", unexpected, expected)};
}

ReadError ReadError::invalid_length(std::size_t n, std::string_view expected) {
    return {Kind::Text, fmt::format("invalid length {}, expected {}", n, expected)};
}

ReadError ReadError::missing_field(std::string_view key) {
    return {Kind::Text, fmt::format("missing field `{}`", key)};
}

ReadError ReadError::duplicate_field(std::string_view key) {
    return {Kind::Text, fmt::format("duplicate field `{}`", key)};
}

ReadError ReadError::unknown_variant(std::string_view keyword,
                                     std::span<const std::string_view> keywords) {
    ReadError e(Kind::UnknownVariant, std::string(keyword));
    e.keywords_ = keywords;
    return e;
}

ReadError ReadError::no_form(std::string_view type) {
    ReadError e(Kind::NoForm, {});
    e.type_ = type;
    return e;
}

ReadError ReadError::flattened_no_variant(std::string_view type) {
    ReadError e(Kind::FlattenedNoVariant, {});
    e.type_ = type;
    return e;
}

std::string ReadError::message() const {
    switch (kind_) {
        case Kind::Text:
            return text_;
        case Kind::UnknownVariant:
            return fmt::format("unknown variant `{}`, expected {}", text_, keyword_list(keywords_));
        case Kind::NoForm:
            return fmt::format("data did not match any variant of untagged enum {}", type_);
        case Kind::FlattenedNoVariant:
            return fmt::format("no variant of enum {} found in flattened data", type_);
    }
    return text_;
}

std::string keyword_list(std::span<const std::string_view> keywords) {
    switch (keywords.size()) {
        case 0:
            return "there are no variants";
        case 1:
            return fmt::format("`{}`", keywords[0]);
        case 2:
            return fmt::format("`{}` or `{}`", keywords[0], keywords[1]);
        default:
            return fmt::format("one of `{}`", fmt::join(keywords, "`, `"));
    }
}

std::string describe(const Content& found) {
    switch (found.shape()) {
        case Content::Shape::Bool:
            return fmt::format("boolean `{}`", found.as_bool());
        case Content::Shape::I32:
            return fmt::format("integer `{}`", found.as_i32());
        case Content::Shape::I64:
            return fmt::format("integer `{}`", found.as_i64());
        case Content::Shape::F64:
            return fmt::format("floating point `{}`", bson::float_text(found.as_f64()));
        case Content::Shape::String:
            return "string " + common::quote(found.as_text());
        case Content::Shape::Bytes:
            return "byte array";
        case Content::Shape::Null:
            return "unit value";
        case Content::Shape::Seq:
            return "sequence";
        case Content::Shape::Map:
            return "map";
    }
    return "map";
}

}  // namespace agg_ast::definitions
