/*
 * Test helpers for syntax trees: a structural comparison that needs no recursion, a rewrite that
 * strips grouping tuples, and the printer's text or its refusal. Equality splits each tree at its
 * hubs (Expression, Query, Datasource). shallow_equal compares one hub's payload field by field
 * and treats nested hubs as equal. equal keeps a stack of hub pairs and pushes the matching
 * children of every pair whose payloads agree.
 */
#include "vantusql/ast/tests/trees.hpp"

#include <bit>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vantusql/ast/children.hpp"
#include "vantusql/ast/fields.hpp"
#include "vantusql/ast/pretty_print.hpp"
#include "vantusql/ast/visitor.hpp"

namespace vantusql::ast::testing {
namespace {

using namespace definitions;

template <class T>
bool shallow_equal(const T& a, const T& b);

// Folds the member comparisons with &&, so the first unequal member stops the rest from being
// compared.
template <class Members, std::size_t... I>
bool members_equal(const Members& a, const Members& b, std::index_sequence<I...>) {
    return (shallow_equal(std::get<I>(a), std::get<I>(b)) && ...);
}

// Equal down to the next hubs, which the caller compares in turn.
template <class T>
bool shallow_equal(const T& a, const T& b) {
    // A nested hub counts as equal here; equal pairs it with its counterpart and compares it later
    // from its own stack.
    if constexpr (fields::IS_HUB<T>) {
        return true;
    } else if constexpr (fields::IsBox<T>::value) {
        return (a == nullptr) == (b == nullptr) && (a == nullptr || shallow_equal(*a, *b));
    } else if constexpr (fields::IsVector<T>::value) {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!shallow_equal(a[i], b[i]))
                return false;
        }
        return true;
    } else if constexpr (fields::IsOptional<T>::value) {
        return a.has_value() == b.has_value() && (!a || shallow_equal(*a, *b));
    } else if constexpr (fields::IsVariant<T>::value) {
        // The index check comes first, so std::get on b always asks for the alternative b holds
        // and cannot throw.
        return a.index() == b.index() &&
               std::visit(
                   [&b](const auto& left) {
                       return shallow_equal(left, std::get<std::remove_cvref_t<decltype(left)>>(b));
                   },
                   a);
    } else if constexpr (fields::Listed<T>) {
        using Members = decltype(fields::of(a));
        return members_equal(fields::of(a), fields::of(b),
                             std::make_index_sequence<std::tuple_size_v<Members>>());
    } else if constexpr (std::is_same_v<T, double>) {
        // Compared bit for bit: two NaNs with the same bits are equal, while 0.0 and -0.0 differ.
        return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
    } else if constexpr (std::is_same_v<T, Identifier>) {
        return a.name == b.name;
    } else if constexpr (std::is_same_v<T, StringLiteral>) {
        return a.text == b.text;
    } else if constexpr (std::is_same_v<T, CollectionSource>) {
        return a.database == b.database && a.collection == b.collection && a.alias == b.alias;
    } else if constexpr (std::is_same_v<T, SubstarExpr>) {
        return a.datasource == b.datasource;
    } else if constexpr (std::is_same_v<T, FlattenSeparator>) {
        return a.separator == b.separator;
    } else if constexpr (std::is_same_v<T, FlattenDepth>) {
        return a.depth == b.depth;
    } else if constexpr (std::is_same_v<T, UnwindIndex>) {
        return a.name == b.name;
    } else if constexpr (std::is_same_v<T, UnwindOuter>) {
        return a.outer == b.outer;
    } else if constexpr (std::is_same_v<T, UnwindPathPart>) {
        return a.field == b.field && shallow_equal(a.options, b.options);
    } else if constexpr (std::is_same_v<T, UnwindPaths>) {
        return shallow_equal(a.paths, b.paths);
    } else {
        return a == b;
    }
}

using Pair = std::variant<std::pair<const Expression*, const Expression*>,
                          std::pair<const Query*, const Query*>,
                          std::pair<const Datasource*, const Datasource*>>;

template <class Hub>
bool equal(const Hub& first, const Hub& second) {
    // Works depth first with an explicit stack, so deep trees do not grow the call stack; the
    // first unequal pair ends the search.
    std::vector<Pair> pending{std::pair(&first, &second)};
    while (!pending.empty()) {
        const Pair next = pending.back();
        pending.pop_back();
        const bool same = std::visit(
            [&pending](const auto& hubs) {
                const auto& [a, b] = hubs;
                // Children are paired only after the payloads match, because only equal payloads
                // guarantee the same number and kinds of child hubs on both sides.
                if (!shallow_equal(a->node, b->node))
                    return false;
                // Equal payloads have their child hubs in the same places.
                std::vector<const void*> rights;
                // b's children are kept as untyped pointers in walk order; the walk over a's
                // children reads them back by the same index i and casts each to the type of a's
                // child.
                for_each_child(*b, [&rights](const auto& child) { rights.push_back(&child); });
                std::size_t i = 0;
                for_each_child(*a, [&](const auto& child) {
                    using Child = std::remove_cvref_t<decltype(child)>;
                    pending.emplace_back(std::pair(&child, static_cast<const Child*>(rights[i++])));
                });
                return true;
            },
            next);
        if (!same)
            return false;
    }
    return true;
}

class GroupingRemover : public visitor::Visitor {
  public:
    // Example: ((a + b)) is a tuple holding a tuple holding a + b, so two passes leave a + b; (1)
    // stays because its element is an integer literal.
    Expression visit_expression(Expression expression) override {
        for (;;) {
            auto* tuple = std::get_if<TupleExpr>(&expression.node);
            if (tuple == nullptr || tuple->elements.size() != 1 || is_integer(tuple->elements[0]))
                break;
            // Moved into a local first, because assigning the element straight to expression would
            // destroy the tuple that owns it while it is being read.
            Expression element = std::move(tuple->elements[0]);
            expression = std::move(element);
        }
        // The walk goes on below the peeled node, so tuples nested deeper reach this visit later.
        return std::move(expression).walk(*this);
    }

  private:
    // Any other literal kind is still unwrapped.
    static bool is_integer(const Expression& expression) {
        const auto* literal = std::get_if<Literal>(&expression.node);
        return literal != nullptr && (std::holds_alternative<std::int32_t>(*literal) ||
                                      std::holds_alternative<std::int64_t>(*literal));
    }
};

}  // namespace

Query without_grouping(Query query) {
    GroupingRemover remover;
    // The remover keeps the default visit_query, so every query is walked and each of its
    // expressions is reached.
    return std::move(query).walk(remover);
}

std::string printed(const Query& query) {
    auto text = pretty_print::pretty_print(query);
    return text.ok()
               ? *text
               : std::string("refused: ") + std::string(pretty_print::error_name(text.error()));
}

// Each overload runs equal with one hub type as the root of the comparison.
bool tree_equal(const Query& a, const Query& b) {
    return equal(a, b);
}
bool tree_equal(const Expression& a, const Expression& b) {
    return equal(a, b);
}
bool tree_equal(const Datasource& a, const Datasource& b) {
    return equal(a, b);
}

}  // namespace vantusql::ast::testing
