#pragma once
// The one error of the pipeline-tree readers: a message text.
//
// Readers try forms and drop the errors of the forms that fail, so most errors are never shown.
// Errors whose text would cost more than a few words (an unknown keyword, whose text lists every
// keyword of its type; the description of a value, which quotes a string or prints a whole
// document) keep what they need and write their text only when asked. While a read runs they
// may borrow the buffered value they describe; the reader detaches an error before it leaves.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace agg_ast::definitions {

class Content;

class ReadError {
  public:
    // A plain error that carries exactly `message`.
    static ReadError custom(std::string message);
    // "invalid type: {unexpected}, expected {expected}"; the unexpected part describes `found`.
    static ReadError invalid_type(const Content& found, std::string_view expected);
    static ReadError invalid_type(std::string_view unexpected, std::string_view expected);
    // "invalid value: {unexpected}, expected {expected}".
    static ReadError invalid_value(const Content& found, std::string_view expected);
    static ReadError invalid_value(std::string_view unexpected, std::string_view expected);
    // "invalid length {n}, expected {expected}".
    static ReadError invalid_length(std::size_t n, std::string_view expected);
    static ReadError missing_field(std::string_view key);
    static ReadError duplicate_field(std::string_view key);
    // "unknown variant `{keyword}`, expected ..." listing `keywords`, which must outlive the
    // error (the keyword tables are static), after `prefix` (static too).
    static ReadError unknown_variant(std::string_view keyword,
                                     std::span<const std::string_view> keywords,
                                     std::string_view prefix = {});
    // `leading` followed by the debug text of `found` read as a BSON value; `found` must read
    // as one (ReadContext::check_plain).
    static ReadError found_value(std::string leading, const Content& found);
    // "data did not match any variant of untagged enum {type}"; `type` must be static.
    static ReadError no_form(std::string_view type);
    // "no variant of enum {type} found in flattened data"; `type` must be static.
    static ReadError flattened_no_variant(std::string_view type);

    std::string message() const;

    // Makes the error independent of the buffered value it may describe, which need not
    // outlive it afterwards.
    void detach();

    bool operator==(const ReadError& other) const { return message() == other.message(); }

  private:
    enum class Kind : unsigned char {
        Text,
        UnknownVariant,
        NoForm,
        FlattenedNoVariant,
        Unexpected,
        FoundValue,
    };
    struct Subject;
    ReadError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    static ReadError unexpected(std::string_view what, const Content& found,
                                std::string_view expected);

    Kind kind_;
    // The message (Text), the unknown keyword, the expectation (Unexpected) or the leading text
    // (FoundValue).
    std::string text_;
    std::span<const std::string_view> keywords_;  // UnknownVariant
    // The type (NoForm, FlattenedNoVariant), the prefix (UnknownVariant) or "invalid type" and
    // "invalid value" (Unexpected).
    std::string_view type_;
    std::shared_ptr<const Subject> subject_;  // Unexpected, FoundValue: the value described
};

// The unexpected part of an error for a buffered value: "boolean `true`", "integer `5`",
// "floating point `2.0`", "string \"x\"", "byte array", "unit value", "sequence" or "map".
std::string describe(const Content& found);

// The list of an unknown-variant error: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string keyword_list(std::span<const std::string_view> keywords);

}  // namespace agg_ast::definitions
