/*
 * Implements the lazily worded read error. Factories either write the message at once (Kind::Text)
 * or store its pieces: a keyword and a span of candidate keywords, a static type name, or a shared
 * Subject holding the Content being described. message() puts the text together on each call.
 * detach() replaces a borrowed Content with one the Subject owns, or with the value read as BSON,
 * so that the error can outlive the buffered value. Equality compares the finished messages.
 */
#include "agg_ast/ast/read_error.hpp"

#include <fmt/format.h>

#include <optional>

#include "agg_ast/ast/content.hpp"
#include "bson/debug.hpp"
#include "bson/record.hpp"
#include "common/debug.hpp"
#include "common/quote.hpp"

namespace agg_ast::definitions {

// The value an error describes: a node of the buffered value while the read runs; once
// detached, a node that owns what its description needs (a string's text), or the value read
// as BSON.
struct ReadError::Subject {
    // Before detaching, this may view the caller's buffer; after it, it views text or is an empty
    // container of the same shape.
    Content found;
    // Owns a string's text after detaching; found then views this member.
    std::string text;
    // Set only when a FoundValue error is detached; message() then prints it without reading
    // found.
    std::optional<bson::Value> value;
};

ReadError ReadError::custom(std::string message) {
    return {Kind::Text, std::move(message)};
}

ReadError ReadError::unexpected(std::string_view what, const Content& found,
                                std::string_view expected) {
    ReadError e(Kind::Unexpected, std::string(expected));
    e.type_ = what;
    // Held in a shared_ptr to const, so copies of an error share one subject and no copy can
    // change it.
    e.subject_ = std::make_shared<Subject>(Subject{found, {}, {}});
    return e;
}

ReadError ReadError::invalid_type(const Content& found, std::string_view expected) {
    return unexpected("invalid type", found, expected);
}

// The string_view overloads format their message at once, because nothing in them is borrowed.
ReadError ReadError::invalid_type(std::string_view unexpected, std::string_view expected) {
    return {Kind::Text, fmt::format("invalid type: {}, expected {}", unexpected, expected)};
}

ReadError ReadError::invalid_value(const Content& found, std::string_view expected) {
    return unexpected("invalid value", found, expected);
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
                                     std::span<const std::string_view> keywords,
                                     std::string_view prefix) {
    // keywords and prefix are kept only as views; they must be static, as the header requires.
    ReadError e(Kind::UnknownVariant, std::string(keyword));
    e.keywords_ = keywords;
    e.type_ = prefix;
    return e;
}

ReadError ReadError::found_value(std::string leading, const Content& found) {
    ReadError e(Kind::FoundValue, std::move(leading));
    e.subject_ = std::make_shared<Subject>(Subject{found, {}, {}});
    return e;
}

// Does nothing if there is no subject, or if it already holds a read value. A FoundValue error
// reads its whole value now so that message() no longer needs the buffer; if that read fails, this
// error becomes the read's error. Other kinds copy only what describe() prints.
void ReadError::detach() {
    if (!subject_ || subject_->value)
        return;
    const Content& found = subject_->found;
    if (kind_ == Kind::FoundValue) {
        auto value = read_plain_value(found);
        if (!value.ok()) {
            *this = std::move(value).error();
            return;
        }
        subject_ = std::make_shared<Subject>(Subject{{}, {}, std::move(value).value()});
        return;
    }
    // A description looks into strings only; other containers describe by their shape.
    auto owned = std::make_shared<Subject>();
    // describe() prints only the kind for bytes, sequences and maps, so empty ones of the same
    // shape give the same text. A string's text is quoted, so it is copied. Other shapes are
    // copied as they are.
    switch (found.shape()) {
        case Content::Shape::String:
            // The text is stored first and found is then made to view it. The Subject sits on the
            // heap behind the shared_ptr and is never moved, so the view stays valid.
            owned->text = std::string(found.as_text());
            owned->found = Content::string(owned->text);
            break;
        case Content::Shape::Bytes:
            owned->found = Content::bytes({});
            break;
        case Content::Shape::Seq:
            owned->found = Content::seq({});
            break;
        case Content::Shape::Map:
            owned->found = Content::map({});
            break;
        default:
            owned->found = found;
            break;
    }
    subject_ = std::move(owned);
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

// Each call rebuilds the text. For example, an unknown_variant with keyword "$x", keywords {"$a",
// "$b"} and no prefix gives "unknown variant `$x`, expected `$a` or `$b`". invalid_type on the
// integer 5 with "a map" gives "invalid type: integer `5`, expected a map".
std::string ReadError::message() const {
    switch (kind_) {
        case Kind::Text:
            return text_;
        case Kind::UnknownVariant:
            return fmt::format("{}unknown variant `{}`, expected {}", type_, text_,
                               keyword_list(keywords_));
        case Kind::NoForm:
            return fmt::format("data did not match any variant of untagged enum {}", type_);
        case Kind::FlattenedNoVariant:
            return fmt::format("no variant of enum {} found in flattened data", type_);
        case Kind::Unexpected:
            // Unexpected errors always have a subject, since unexpected() sets it.
            return fmt::format("{}: {}, expected {}", type_, describe(subject_->found), text_);
        case Kind::FoundValue: {
            // Once detached, the stored value is printed. Before that, the buffered value is read
            // again on every call, and if that read fails its own message is returned instead.
            if (subject_->value)
                return text_ + common::debug_string(*subject_->value);
            auto value = read_plain_value(subject_->found);
            return value.ok() ? text_ + common::debug_string(value.value())
                              : value.error().message();
        }
    }
    // Reached only if kind_ holds a value outside the enumerators.
    return text_;
}

// One keyword gives "`a`", two give "`a` or `b`", and three or more give "one of `a`, `b`, `c`" by
// joining with "`, `" inside the outer backticks. An empty list gives "there are no variants".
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
            // bson::float_text formats the double, so a floating point value reads the same here
            // as in the library's other output.
            return fmt::format("floating point `{}`", bson::float_text(found.as_f64()));
        case Content::Shape::String:
            // common::quote adds the quotes and escaping, so "x" appears as string "x" with its
            // quotes.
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
    // Reached only for a shape outside the enumerators.
    return "map";
}

}  // namespace agg_ast::definitions
