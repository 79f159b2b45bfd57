// The deep copy of the syntax tree.
//
// A hub is copied in two steps: first its payload, with a placeholder in the place of every hub
// directly below it (in its place in a box, list or optional, so the copy has its final shape),
// then each placeholder is filled the same way from its source. The pairs still to fill wait on
// an explicit stack, so a tree of any depth is copied without recursion.

#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "vantusql/ast/children.hpp"
#include "vantusql/ast/definitions.hpp"
#include "vantusql/ast/fields.hpp"

namespace vantusql::ast::definitions {
namespace {

// Cheap to build and to drop; each is overwritten before the copy is handed out.
template <class Hub>
Hub placeholder() {
    if constexpr (std::is_same_v<Hub, Expression>) {
        return Expression(Literal());
    } else if constexpr (std::is_same_v<Hub, Query>) {
        return Query(Box<SelectQuery>());
    } else {
        return Datasource(DerivedSource());
    }
}

// A copy of `value` down to the next hubs, which are left as placeholders.
template <class T>
T shallow(const T& value) {
    if constexpr (fields::IS_HUB<T>) {
        return placeholder<T>();
    } else if constexpr (fields::IsBox<T>::value) {
        using Element = typename T::element_type;
        return value ? std::make_unique<Element>(shallow(*value)) : nullptr;
    } else if constexpr (fields::IsVector<T>::value) {
        T copy;
        copy.reserve(value.size());
        for (const auto& item : value)
            copy.push_back(shallow(item));
        return copy;
    } else if constexpr (fields::IsOptional<T>::value) {
        return value ? T(shallow(*value)) : T();
    } else if constexpr (fields::IsVariant<T>::value) {
        return std::visit(
            [](const auto& alternative) {
                using A = std::remove_cvref_t<decltype(alternative)>;
                return T(std::in_place_type<A>, shallow(alternative));
            },
            value);
    } else if constexpr (fields::Listed<T>) {
        return std::apply([](const auto&... member) { return T{shallow(member)...}; },
                          fields::of(value));
    } else {
        return value;  // names and values only
    }
}

template <class Hub>
Hub shallow_hub(const Hub& hub) {
    return std::visit([](const auto& payload) { return Hub(shallow(payload)); }, hub.node);
}

using Source = std::variant<const Expression*, const Query*, const Datasource*>;
using Target = std::variant<Expression*, Query*, Datasource*>;

class Copier {
  public:
    template <class Hub>
    Hub run(const Hub& root) {
        Hub copy = shallow_hub(root);
        pair_children(root, copy);
        while (!pending_.empty()) {
            const std::pair<Source, Target> next = pending_.back();
            pending_.pop_back();
            std::visit(
                [this, &next](const auto* from) {
                    using Node = std::remove_cvref_t<decltype(*from)>;
                    auto* to = std::get<Node*>(next.second);
                    *to = shallow_hub(*from);
                    this->pair_children(*from, *to);
                },
                next.first);
        }
        return copy;
    }

  private:
    // The source's children and the copy's placeholders come in the same order, as both have
    // the same shape.
    template <class Hub>
    void pair_children(const Hub& from, Hub& to) {
        sources_.clear();
        for_each_child(from, [this](const auto& child) { sources_.emplace_back(&child); });
        std::size_t next = 0;
        for_each_child(to, [this, &next](auto& child) {
            pending_.emplace_back(sources_[next++], Target(&child));
        });
    }

    std::vector<std::pair<Source, Target>> pending_;
    std::vector<Source> sources_;
};

}  // namespace

Expression Expression::clone() const {
    return Copier().run(*this);
}

Query Query::clone() const {
    return Copier().run(*this);
}

Datasource Datasource::clone() const {
    return Copier().run(*this);
}

}  // namespace vantusql::ast::definitions
