#pragma once
// The VantuSQL parser's entry: one statement's text to its syntax tree, or the reason it is
// not a statement of the dialect.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "vantusql/ast/definitions.hpp"
#include "vantusql/usererror/user_error.hpp"

namespace vantusql::parser {

class Error final : public usererror::UserError {
  public:
    // A finished text: an invalid token, an unexpected end of input, or a grammar rule's own
    // message (an unknown function, a bad datasource and the like).
    struct Message {
        std::string text;
        bool operator==(const Message&) const = default;
    };

    // A token the grammar does not accept where it stands, and the terminals it would have
    // accepted instead, in terminal order.
    struct UnrecognizedToken {
        std::string token;
        std::vector<std::string> expected;
        bool operator==(const UnrecognizedToken&) const = default;
    };

    using Shape = std::variant<Message, UnrecognizedToken>;

    Error(Message message) : shape_(std::move(message)) {}
    Error(UnrecognizedToken unrecognized) : shape_(std::move(unrecognized)) {}

    const Shape& shape() const { return shape_; }

    // For an unrecognized token, "did you mean" suggestions or the expected terminals; no text
    // for the message shape.
    std::optional<std::string> user_message() const override;

    bool operator==(const Error& other) const { return shape_ == other.shape_; }

  private:
    Shape shape_;
};

// Parses one statement. Any text may be given; the parse never aborts and recurses nowhere,
// so neither length nor nesting depth is limited but by memory.
common::Result<ast::definitions::Query, Error> parse_query(std::string_view text);

// The form in which a terminal is printed in messages: its punctuation for the punctuation
// terminals ("COMMA" is ","), its own name for the others.
std::string get_token(std::string_view terminal_name);

}  // namespace vantusql::parser
