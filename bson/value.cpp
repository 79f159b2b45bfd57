#include "bson/value.hpp"

#include <array>

#include "common/stack.hpp"

namespace bson {

namespace {

// Element type of each alternative of Value::Storage, by index.
constexpr std::array<ElementType, 21> STORAGE_TYPES = {
    ElementType::Double,
    ElementType::String,
    ElementType::EmbeddedDocument,
    ElementType::Array,
    ElementType::Binary,
    ElementType::Undefined,
    ElementType::ObjectId,
    ElementType::Boolean,
    ElementType::DateTime,
    ElementType::Null,
    ElementType::RegularExpression,
    ElementType::DbPointer,
    ElementType::JavaScriptCode,
    ElementType::Symbol,
    ElementType::JavaScriptCodeWithScope,
    ElementType::Int32,
    ElementType::Timestamp,
    ElementType::Int64,
    ElementType::Decimal128,
    ElementType::MinKey,
    ElementType::MaxKey,
};

}  // namespace

// Gives the destructor access to the children of a container value.
struct ValueAccess {
    static bool is_nonempty_container(const Value& v) noexcept {
        if (const auto* doc = std::get_if<Document>(&v.v_))
            return !doc->empty();
        if (const auto* arr = std::get_if<Array>(&v.v_))
            return !arr->empty();
        if (const auto* code = v.as_javascript_code_with_scope())
            return !code->scope.empty();
        return false;
    }

    template <class F>
    static void for_each_child(Value& v, F&& f) {
        if (auto* doc = std::get_if<Document>(&v.v_)) {
            for (const auto& entry : *doc)
                f(const_cast<Value&>(entry.value));
        } else if (auto* arr = std::get_if<Array>(&v.v_)) {
            for (auto& child : *arr)
                f(child);
        } else if (auto* code = v.get_if<JavaScriptCodeWithScope>()) {
            for (const auto& entry : code->scope)
                f(const_cast<Value&>(entry.value));
        }
    }

    static bool has_nested_container(Value& v) {
        bool nested = false;
        for_each_child(v, [&](Value& child) { nested = nested || is_nonempty_container(child); });
        return nested;
    }

    // Moves every child that is itself a non-empty container into `work`, leaving the parent
    // with only leaves (and emptied containers), so that its own destruction is shallow.
    static void take_nested(Value& v, std::vector<Value>& work) {
        for_each_child(v, [&](Value& child) {
            if (is_nonempty_container(child))
                work.push_back(std::move(child));
        });
    }
};

void Value::release_nested() noexcept {
    // Shallow values are destroyed by plain recursion (no work list to allocate); past this
    // depth the rest of the tree is taken apart through a work list, so destruction never runs
    // out of stack however deep a value built in code is.
    constexpr std::size_t RECURSION_LIMIT = 64;
    thread_local std::size_t depth = 0;
    if (depth < RECURSION_LIMIT) {
        ++depth;
        v_.emplace<Null>();  // destroys the container, and so its children, here
        --depth;
        return;
    }
    if (!ValueAccess::has_nested_container(*this))
        return;
    std::vector<Value> work;
    ValueAccess::take_nested(*this, work);
    while (!work.empty()) {
        Value v = std::move(work.back());
        work.pop_back();
        ValueAccess::take_nested(v, work);
    }
}

Value::Value(const Value& other) : v_(Null{}) {
    if (other.holds_container()) {
        common::grow_stack([&] { v_ = other.v_; });
    } else {
        v_ = other.v_;
    }
}

Value& Value::operator=(const Value& other) {
    if (this != &other) {
        Value copy(other);
        *this = std::move(copy);
    }
    return *this;
}

ElementType Value::type() const noexcept {
    return STORAGE_TYPES[v_.index()];
}

bool Value::operator==(const Value& other) const {
    if (v_.index() != other.v_.index())
        return false;
    if (holds_container()) {
        return common::grow_stack([&] { return v_ == other.v_; });
    }
    return std::visit(
        [&](const auto& a) {
            using T = std::decay_t<decltype(a)>;
            return a == *std::get_if<T>(&other.v_);
        },
        v_);
}

}  // namespace bson
