// Expressions, references, literals and the two kinds of operators.

#include <fmt/format.h>

#include "agg_ast/ast/detail/keywords.hpp"
#include "agg_ast/ast/detail/readers.hpp"

namespace agg_ast::definitions {

namespace detail {
namespace {

constexpr std::string_view REF_EXPECTED = "a string beginning with '$'";

// Only a failure to buffer (which a buffered value never has) or a reader fault could make an
// expression unreadable: every BSON value reads as some expression.
template <class T>
ReadResult<T> expression_failed() {
    return no_form<T>("Expression");
}

Ref ref_of(std::string_view s) {
    if (s.size() >= 2 && s[1] == '$')
        return Ref::variable(std::string(s.substr(2)));
    return Ref::field(std::string(s.substr(1)));
}

// "$literal" holds its value as written, whatever it is: a reference's text, an operator's
// document, an array (not a list of arguments). Its one argument is that exact value.
ReadResult<UntaggedOperator> read_literal_operator(const Content& value) {
    std::vector<Expression> args;
    args.emplace_back(LiteralValue::of(QV_TRY(read_plain_value(value))));
    return UntaggedOperator{UntaggedOperatorName::Literal, std::move(args)};
}

ReadResult<UntaggedOperator> read_untagged_operator(UntaggedOperatorName name, const Content& value,
                                                    ReadContext& ctx) {
    if (name == UntaggedOperatorName::Literal)
        return read_literal_operator(value);
    return UntaggedOperator{name, QV_TRY(read_operator_arguments(value, ctx))};
}

bool has_operator_key(const Content& c) {
    for (const Content::Entry& e : c.entries()) {
        if (is_operator_key(e.key))
            return true;
    }
    return false;
}

// A document whose first key begins with "$" is an operator, and must read as one: the server
// refuses an operator it cannot read, and a document of the operator's own text would stand for
// values the view never has. So does a document that holds a "$" key beside others. Inside a
// query such documents are conditions and are kept as documents.
ReadResult<Expression> read_map_expression(const Content& c, ReadContext& ctx) {
    if (auto wrapped = read_wrapper(c); wrapped && wrapped->ok()) {
        if (auto literal = LiteralValue::from_bson(wrapped->value())) {
            return Expression(std::move(*literal));
        }
    }
    if (has_operator_key(c)) {
        if (c.size() == 1) {
            const Content::Entry& entry = c.entries()[0];
            if (find_tagged_operator(entry.key)) {
                auto op = ctx.attempt(c, Form::ExpressionTagged,
                                      [&] { return detail::read<TaggedOperator>(c, ctx); });
                if (op)
                    return Expression(std::move(*op));
            }
            // "$cond" and "$sqlSum" are positional operators as well.
            if (const auto name = find_untagged_operator(entry.key)) {
                auto op = read_untagged_operator(*name, entry.value, ctx);
                if (op.ok())
                    return Expression(std::move(op).value());
            }
        }
        if (!ctx.in_query())
            return expression_failed<Expression>();
    }
    auto document = detail::read<OrderedMap<Expression>>(c, ctx);
    if (!document.ok())
        return expression_failed<Expression>();
    return Expression(std::move(document).value());
}

}  // namespace

ReadResult<Expression> Reader<Expression>::read(const Content& c, ReadContext& ctx) {
    switch (c.shape()) {
        case Content::Shape::String: {
            const std::string_view s = c.as_text();
            if (!s.empty() && s[0] == '$')
                return Expression(ref_of(s));
            return Expression(LiteralValue(std::string(s)));
        }
        case Content::Shape::Bytes: {
            const auto text = c.as_text();
            return Expression(
                LiteralValue(bson::Binary{bson::BinarySubtype::Generic,
                                          std::vector<std::uint8_t>(text.begin(), text.end())}));
        }
        case Content::Shape::Bool:
            return Expression(LiteralValue(c.as_bool()));
        case Content::Shape::I32:
            return Expression(LiteralValue(c.as_i32()));
        case Content::Shape::I64:
            return Expression(LiteralValue(c.as_i64()));
        case Content::Shape::F64:
            return Expression(LiteralValue(c.as_f64()));
        case Content::Shape::Null:
            return Expression(LiteralValue(bson::Null{}));
        case Content::Shape::Seq: {
            auto elements = detail::read<std::vector<Expression>>(c, ctx);
            if (!elements.ok())
                return expression_failed<Expression>();
            return Expression(std::move(elements).value());
        }
        case Content::Shape::Map:
            return read_map_expression(c, ctx);
    }
    return expression_failed<Expression>();
}

ReadResult<Ref> Reader<Ref>::read(const Content& c, ReadContext&) {
    if (!c.is_string())
        return common::err(ReadError::invalid_type(c, REF_EXPECTED));
    const std::string_view s = c.as_text();
    if (s.empty() || s[0] != '$')
        return common::err(ReadError::invalid_value(c, REF_EXPECTED));
    return ref_of(s);
}

ReadResult<LiteralValue> Reader<LiteralValue>::read(const Content& c, ReadContext&) {
    auto value = QV_TRY(read_plain_value(c));
    if (auto literal = LiteralValue::from_bson(value))
        return std::move(*literal);
    return common::err(ReadError::custom("expected a literal value, found a document or array"));
}

ReadResult<std::optional<Box<Expression>>> read_present_expression(const Content& c,
                                                                   ReadContext& ctx) {
    return std::optional<Box<Expression>>(QV_TRY(detail::read<Box<Expression>>(c, ctx)));
}

ReadResult<std::optional<Box<Expression>>> read_query_expression(const Content& c,
                                                                 ReadContext& ctx) {
    const ReadContext::QueryScope query(ctx);
    return detail::read<std::optional<Box<Expression>>>(c, ctx);
}

ReadResult<std::vector<Expression>> read_operator_arguments(const Content& c, ReadContext& ctx) {
    if (c.is_seq()) {
        if (auto list = detail::read<std::vector<Expression>>(c, ctx); list.ok())
            return list;
    }
    if (auto single = detail::read<Expression>(c, ctx); single.ok()) {
        std::vector<Expression> args;
        args.push_back(std::move(single).value());
        return args;
    }
    return no_form<std::vector<Expression>>("VecOrSingleExpr");
}

ReadResult<UntaggedOperator> Reader<UntaggedOperator>::read(const Content& c, ReadContext& ctx) {
    if (!c.is_map())
        return common::err(ReadError::invalid_type(c, "{\"$op\": [args]}"));
    if (c.size() == 0) {
        return common::err(ReadError::custom(
            "fail when there are no keys; this lets empty doc be parsed as Document"));
    }
    // The name and the entry count are checked before the arguments are read.
    const Content::Entry& entry = c.entries()[0];
    const auto name = find_untagged_operator(entry.key);
    if (!name) {
        return common::err(ReadError::unknown_variant(entry.key, untagged_operator_keywords(),
                                                      OPERATOR_NAME_FAILURE));
    }
    if (c.size() > 1)
        return common::err(ReadError::invalid_length(c.size(), "1 element in map"));
    return read_untagged_operator(*name, entry.value, ctx);
}

ReadResult<TaggedOperator> Reader<TaggedOperator>::read(const Content& c, ReadContext& ctx) {
    using ReadOperator = ReadResult<TaggedOperator> (*)(const Content&, ReadContext&);
    static constexpr ReadOperator READERS[] = {
#define AGG_AST_READ_OPERATOR(name, keyword, record)                          \
    [](const Content& body, ReadContext& ctx) -> ReadResult<TaggedOperator> { \
        return TaggedOperator(as<TaggedOperatorKind::name>,                   \
                              QV_TRY(detail::read<record>(body, ctx)));       \
    },
        AGG_AST_TAGGED_OPERATORS(AGG_AST_READ_OPERATOR)
#undef AGG_AST_READ_OPERATOR
    };
    const Tagged tagged = QV_TRY(read_tagged(c));
    const auto kind = find_tagged_operator(tagged.keyword);
    if (!kind) {
        return common::err(ReadError::unknown_variant(tagged.keyword, tagged_operator_keywords()));
    }
    const Content* body = QV_TRY(newtype_body(tagged));
    return READERS[static_cast<std::size_t>(*kind)](*body, ctx);
}

}  // namespace detail
}  // namespace agg_ast::definitions
