/*
 * Child listing works by overload dispatch. for_each_child switches on the hub's variant payload
 * and passes each field to a ChildLister. The lister's overloads call f on a hub and stop there,
 * descend through boxes, optionals, vectors, variants and the listed plain nodes, and ignore
 * leaves. The sequence of calls is the order children are reported. clone.cpp walks a source and
 * its copy separately and pairs their children by position, so two trees of the same shape must
 * always yield matching sequences.
 */
#pragma once
// The hubs directly below a hub of the syntax tree.
//
// `for_each_child(node, f)` calls f on every Expression, Query and Datasource that lies directly
// below `node` — through the plain nodes between (a CASE's branches, a SELECT query's clauses,
// a select item's alias), but not below another hub — in the order a walk visits them; absent
// optional children are skipped. f must accept `Expression&`, `Query&` and `Datasource&` (const
// references for a const node). With an explicit stack of hubs this walks a tree of any depth
// without recursion; the hubs' destructors are built on it.

#include <utility>

#include "vantusql/ast/definitions.hpp"

namespace vantusql::ast::definitions {

namespace detail {

template <class F>
class ChildLister {
  public:
    // Holds f by reference. Reaching a hub ends the descent there, because no overload looks
    // inside a hub.
    explicit ChildLister(F& f) : f_(f) {}

    // Direct members.
    void operator()(Expression& e) const { f_(e); }
    void operator()(Query& q) const { f_(q); }
    void operator()(Datasource& d) const { f_(d); }
    template <class Hub>
    requires std::is_same_v<Hub, Expression> || std::is_same_v<Hub, Query> ||
        std::is_same_v<Hub, Datasource>
    void operator()(Box<Hub>& box) const {
        // A null box is an absent child and is skipped, like an empty optional.
        if (box)
            f_(*box);
    }
    template <class T>
    void operator()(std::optional<T>& value) const {
        if (value)
            (*this)(*value);
    }
    template <class T>
    void operator()(std::vector<T>& items) const {
        for (auto& item : items)
            (*this)(item);
    }
    template <class... Ts>
    void operator()(std::variant<Ts...>& value) const {
        // The active alternative goes to its own overload, so a variant holding a leaf lists
        // nothing.
        std::visit([this](auto& alternative) { (*this)(alternative); }, value);
    }

    // Plain nodes between hubs.
    void operator()(WhenBranch& branch) const {
        (*this)(branch.when);
        (*this)(branch.then);
    }
    // Only the value of a document pair is walked; its key is not visited.
    void operator()(DocumentPair& pair) const { (*this)(pair.value); }
    void operator()(AliasedExpr& aliased) const { (*this)(aliased.expr); }
    void operator()(SortSpec& spec) const { (*this)(spec.key); }
    void operator()(NamedQuery& named) const { (*this)(named.query); }
    void operator()(UnwindPathOption& option) const { (*this)(option.path); }
    // The walk order is: select body, FROM, WHERE, grouping keys then aggregations, HAVING, then
    // sort specs. GROUP BY and ORDER BY are tested here because only their members are walked, not
    // the clauses themselves.
    void operator()(SelectQuery& select) const {
        (*this)(select.select_clause.body);
        (*this)(select.from_clause);
        (*this)(select.where_clause);
        if (select.group_by_clause) {
            (*this)(select.group_by_clause->keys);
            (*this)(select.group_by_clause->aggregations);
        }
        (*this)(select.having_clause);
        if (select.order_by_clause)
            (*this)(select.order_by_clause->sort_specs);
    }
    // The named queries are listed before the body, in their stored order.
    void operator()(WithQuery& with) const {
        (*this)(with.queries);
        (*this)(with.body);
    }

    // Leaves and plain values carry no hub.
    template <class T>
    requires std::is_enum_v<T> || std::is_arithmetic_v<T>
    void operator()(T&) const {}
    // A field whose type has no matching overload here or among the plain nodes fails to compile,
    // so a new field type needs an overload.
    void operator()(std::string&) const {}
    void operator()(Star&) const {}
    void operator()(SubstarExpr&) const {}
    void operator()(Null&) const {}
    void operator()(UnwindIndex&) const {}
    void operator()(UnwindOuter&) const {}

  private:
    F& f_;
};

}  // namespace detail

// Each branch lists the payload's fields in a fixed order. For example, a BETWEEN gives arg, min,
// max, and a CASE gives its operand, then each WHEN and THEN pair, then ELSE.
template <class F>
void for_each_child(Expression& node, F&& f) {
    const detail::ChildLister<F> list(f);
    std::visit(
        [&](auto& payload) {
            using P = std::remove_cvref_t<decltype(payload)>;
            if constexpr (std::is_same_v<P, BinaryExpr>) {
                list(payload.left);
                list(payload.right);
            } else if constexpr (std::is_same_v<P, UnaryExpr>) {
                list(payload.expr);
            } else if constexpr (std::is_same_v<P, BetweenExpr>) {
                list(payload.arg);
                list(payload.min);
                list(payload.max);
            } else if constexpr (std::is_same_v<P, CaseExpr>) {
                list(payload.expr);
                list(payload.when_branch);
                list(payload.else_branch);
            } else if constexpr (std::is_same_v<P, FunctionExpr>) {
                list(payload.args);
            } else if constexpr (std::is_same_v<P, TrimExpr>) {
                list(payload.trim_chars);
                list(payload.arg);
            } else if constexpr (std::is_same_v<P, DateFunctionExpr>) {
                list(payload.args);
            } else if constexpr (std::is_same_v<P, ExtractExpr>) {
                list(payload.arg);
            } else if constexpr (std::is_same_v<P, CastExpr>) {
                list(payload.expr);
                list(payload.on_null);
                list(payload.on_error);
            } else if constexpr (std::is_same_v<P, ArrayExpr> || std::is_same_v<P, TupleExpr>) {
                list(payload.elements);
            } else if constexpr (std::is_same_v<P, SubqueryExpr> || std::is_same_v<P, ExistsExpr>) {
                list(payload.query);
            } else if constexpr (std::is_same_v<P, SubqueryComparisonExpr>) {
                list(payload.expr);
                list(payload.subquery);
            } else if constexpr (std::is_same_v<P, DocumentExpr>) {
                list(payload.pairs);
            } else if constexpr (std::is_same_v<P, AccessExpr>) {
                list(payload.expr);
                list(payload.subfield);
            } else if constexpr (std::is_same_v<P, SubpathExpr> || std::is_same_v<P, IsExpr> ||
                                 std::is_same_v<P, TypeAssertionExpr>) {
                list(payload.expr);
            } else if constexpr (std::is_same_v<P, LikeExpr>) {
                list(payload.expr);
                list(payload.pattern);
            } else {
                // Only the three leaf kinds reach this branch. Adding a payload alternative
                // without a branch above is therefore a compile error rather than a silently
                // skipped child.
                static_assert(std::is_same_v<P, Identifier> || std::is_same_v<P, Literal> ||
                              std::is_same_v<P, StringLiteral>);
            }
        },
        node.node);
}

template <class F>
void for_each_child(Query& node, F&& f) {
    const detail::ChildLister<F> list(f);
    std::visit(
        [&](auto& payload) {
            using P = std::remove_cvref_t<decltype(payload)>;
            if constexpr (std::is_same_v<P, SetQuery>) {
                list(payload.left);
                list(payload.right);
            } else if (payload) {
                list(*payload);  // the SELECT or WITH query
            }
        },
        node.node);
}

template <class F>
void for_each_child(Datasource& node, F&& f) {
    const detail::ChildLister<F> list(f);
    std::visit(
        [&](auto& payload) {
            using P = std::remove_cvref_t<decltype(payload)>;
            if constexpr (std::is_same_v<P, ArraySource>) {
                list(payload.array);
            } else if constexpr (std::is_same_v<P, DerivedSource>) {
                list(payload.query);
            } else if constexpr (std::is_same_v<P, JoinSource>) {
                // Join children are listed in the order left, right, then the condition.
                list(payload.left);
                list(payload.right);
                list(payload.condition);
            } else if constexpr (std::is_same_v<P, FlattenSource> ||
                                 std::is_same_v<P, ExtendedUnwindSource>) {
                list(payload.datasource);
            } else if constexpr (std::is_same_v<P, UnwindSource>) {
                list(payload.datasource);
                list(payload.options);
            } else {
                // A collection source has no child hub; any new alternative without a branch fails
                // this assertion.
                static_assert(std::is_same_v<P, CollectionSource>);
            }
        },
        node.node);
}

// The read-only forms: the children are passed on as const references.
template <class Hub, class F>
requires std::is_same_v<Hub, Expression> || std::is_same_v<Hub, Query> ||
    std::is_same_v<Hub, Datasource>
void for_each_child(const Hub& node, F&& f) {
    // Reuses the mutable walk on the const node and passes each child through std::as_const, so f
    // only ever receives const references.
    for_each_child(const_cast<Hub&>(node), [&f](auto& child) { f(std::as_const(child)); });
}

}  // namespace vantusql::ast::definitions
