// Narrowing by an aggregation expression that must be true (an "$expr" filter, the condition of
// $filter): the references an operator reads are narrowed to the types the operator accepts,
// or, by `state.nullability`, to what makes its value null.

#include <cstdint>
#include <utility>
#include <vector>

#include "agg_ast/ast/debug.hpp"
#include "agg_ast/schema_derivation/derive.hpp"
#include "agg_ast/schema_derivation/match.hpp"
#include "agg_ast/schema_derivation/math_operators.hpp"
#include "agg_ast/schema_derivation/paths.hpp"
#include "agg_ast/schema_derivation/schema_build.hpp"
#include "agg_ast/schema_derivation/tagged_internal.hpp"

namespace schema_derivation {

namespace defs = vantusql::schema::definitions;
namespace ad = agg_ast::definitions;
using ad::Expression;
using ad::ExpressionKind;
using ad::Ref;
using ad::RefKind;
using defs::Atomic;
using T = ad::TaggedOperatorKind;
using U = ad::UntaggedOperatorName;

namespace {

// The $and fixed point stops after this many passes: every pass only narrows, but a schema
// can keep changing shape without converging. Only the outermost $and iterates; one nested in
// it (directly, in an $or branch, or in the condition of a $filter an operand holds) takes a
// single pass per outer pass, so nesting cannot multiply the passes. The flag is per thread:
// the derivation runs on one thread (a fresh stack segment only starts a new outermost level).
constexpr int MAX_AND_PASSES = 8;
thread_local bool inside_and_fixed_point = false;

// What a row does to a reference argument: intersect it with a schema, remove members from it,
// or leave it alone.
struct Narrowing {
    enum class Kind { Intersect, Remove, None } kind = Kind::None;
    Schema schema;
    SchemaSet remove;

    static Narrowing to(Schema s) { return {Kind::Intersect, std::move(s), {}}; }
    static Narrowing removing(SchemaSet set) { return {Kind::Remove, {}, std::move(set)}; }
    static Narrowing none() { return {}; }
};

// What the server takes for null where an operator tests its argument: null, undefined and a
// missing value.
Schema nullish() {
    return defs::NULLISH_OR_UNDEFINED->clone();
}

Schema with_nullish(const Schema& s) {
    return Schema::union_(s, defs::NULLISH_OR_UNDEFINED);
}

// The values an operator that reads its argument as text accepts ("$toUpper", "$substr",
// "$strcasecmp"): numbers, dates and timestamps are written as text, and null, undefined and
// a missing value read as the empty text.
Schema coercible_to_string() {
    return any_of({Schema::missing(), Schema(Atomic::Null), Schema(Atomic::Integer),
                   Schema(Atomic::Long), Schema(Atomic::Double), Schema(Atomic::Decimal),
                   Schema(Atomic::Symbol), Schema(Atomic::String), Schema(Atomic::Undefined),
                   Schema(Atomic::Date), Schema(Atomic::Timestamp), Schema(Atomic::Javascript)});
}

// The rank of a value's type in the server's comparison of values of different types; values
// of the same rank compare by content (all numbers together, strings with symbols, a missing
// value with undefined).
int comparison_rank(const Schema& s) {
    if (s.as_document())
        return 20;
    if (s.as_array())
        return 25;
    const Atomic* a = s.as_atomic();
    if (a == nullptr)
        return 0;  // missing
    switch (*a) {
        case Atomic::MinKey:
            return -1;
        case Atomic::Undefined:
            return 0;
        case Atomic::Null:
            return 5;
        case Atomic::Integer:
        case Atomic::Long:
        case Atomic::Double:
        case Atomic::Decimal:
            return 10;
        case Atomic::Symbol:
        case Atomic::String:
            return 15;
        case Atomic::BinData:
            return 30;
        case Atomic::ObjectId:
            return 35;
        case Atomic::Boolean:
            return 40;
        case Atomic::Date:
            return 45;
        case Atomic::Timestamp:
            return 47;
        case Atomic::Regex:
            return 50;
        case Atomic::DbPointer:
            return 55;
        case Atomic::Javascript:
            return 60;
        case Atomic::JavascriptWithScope:
            return 65;
        case Atomic::MaxKey:
            return 127;
    }
    return 0;
}

bool single_valued(Atomic a) {
    return a == Atomic::MinKey || a == Atomic::Null || a == Atomic::Undefined ||
           a == Atomic::MaxKey;
}

bool single_valued(const Schema& s) {
    const Atomic* a = s.as_atomic();
    return s.is_missing() || (a && single_valued(*a));
}

const Ref* as_ref(const Expression& e) {
    return e.get_if<ExpressionKind::Ref>();
}

// The slot of a reference for an ordering comparison: a variable by its whole name, a field
// along its path.
Schema* comparison_slot(const Ref& ref, ResultSetState& state) {
    if (ref.kind == RefKind::VariableRef) {
        auto bound = state.variables.find(ref.name);
        return bound != state.variables.end() ? &bound->second : nullptr;
    }
    return get_or_create_schema_for_path_mut(state.result_set_schema, split_path(ref.name));
}

// The schema at a path that crosses documents only: a $let write-back never reaches into an
// array, where one element's binding says nothing about the others.
Schema* document_slot(Schema& root, PathView path) {
    Schema* current = &root;
    for (const std::string& segment : path) {
        defs::Document* d = current->as_document();
        if (d == nullptr || (current = d->keys.get(segment)) == nullptr)
            return nullptr;
    }
    return current;
}

class Walker {
  public:
    explicit Walker(ResultSetState& state) : state_(state) {}

    // Walks an operator's argument: its value need not be true, only what `nullability` says.
    MatchResult walk(const Expression& e) { return walk_as(e, false); }
    // Walks an expression; `truthy`: its value must be true (neither false, zero nor null), as
    // a filter's own expression and the members of an $and or $or that must be true are.
    MatchResult walk_as(const Expression& e, bool truthy);

  private:
    Satisfaction null() const { return state_.nullability; }
    // The schema of a column by the current nullability.
    Schema column(Schema not_, Schema may, Schema must) const {
        switch (null()) {
            case Satisfaction::Not:
                return not_;
            case Satisfaction::May:
                return may;
            case Satisfaction::Must:
                break;
        }
        return must;
    }

    void narrow(const Ref& ref, Narrowing n) {
        switch (n.kind) {
            case Narrowing::Kind::Intersect:
                intersect_if_exists(ref, state_, std::move(n.schema));
                break;
            case Narrowing::Kind::Remove:
                result_set_schema_difference(ref, state_, std::move(n.remove));
                break;
            case Narrowing::Kind::None:
                break;
        }
    }
    // A reference is narrowed; any other expression is walked, null as far as the argument's
    // place admits it ({$toUpper: {$mod: ["$a", 2]}} holds for a missing a: null reads "").
    MatchResult visit(const Expression& e, Narrowing n) {
        if (const Ref* ref = as_ref(e)) {
            narrow(*ref, std::move(n));
            return {};
        }
        if (n.kind == Narrowing::Kind::Intersect)
            return walk_with(e, n.schema.satisfies(nullish()));
        return walk_with(e, std::max(null(), Satisfaction::May));
    }
    MatchResult visit(const Expression& e, const Schema& s) { return visit(e, Narrowing::to(s)); }
    MatchResult visit_all(std::span<const Expression> args, const Schema& s) {
        for (const Expression& a : args)
            QV_TRY(visit(a, s));
        return {};
    }
    MatchResult visit_optional(const std::optional<ad::Box<Expression>>& e, const Schema& s) {
        return e ? visit(**e, s) : MatchResult{};
    }
    // Walks with a nullability of its own, then puts the caller's back.
    MatchResult walk_with(const Expression& e, Satisfaction nullability) {
        const Satisfaction saved = state_.nullability;
        state_.nullability = nullability;
        QV_TRY(walk(e));
        state_.nullability = saved;
        return {};
    }
    // An argument whose value need not be true nor null: a reference is left as it is.
    MatchResult leave(const Expression& e) {
        return as_ref(e) ? MatchResult{} : walk_with(e, Satisfaction::May);
    }
    // Whether an argument may be null, undefined or missing; one whose schema cannot be
    // derived may be. An argument not given (null) cannot.
    bool may_be_nullish(const Expression* e) {
        if (e == nullptr)
            return false;
        auto s = derive_schema(*e, state_);
        return !s || s->satisfies(nullish()) != Satisfaction::Not;
    }

    // Whether the server evaluates an argument before it meets the null of a guard, or only once
    // every guard was found not null (an operator that goes left to right returns at the first
    // null argument without evaluating those after it).
    enum class Evaluated { Always, PastGuards };
    // An argument of an operator that returns null for a null argument and fails for one of a
    // wrong type. The server checks the arguments in an order of its own: it returns null at a
    // null argument without checking the types of those it has not reached.
    struct Checked {
        const Expression* expression;  // null: an optional argument not given
        Schema type;                   // what the server accepts
        std::uint64_t guards = 0;      // the arguments whose null it returns before checking this
        bool null_fails = false;       // a null argument fails the operator
        Evaluated evaluated = Evaluated::Always;
    };
    // Narrows each argument to its type where its type is checked: always where the result
    // must not be null (no argument was null), otherwise only where none of its guards may be
    // null. An argument that may never be evaluated is not walked at all: neither it nor any
    // operator inside it narrows. `null_only_from_arguments`: the result is null only for a null
    // argument, so where it must be null and every other argument cannot be, this one is.
    MatchResult checked(std::span<const Checked> args, bool null_only_from_arguments = true);
    // The same where a null result may have been given the place of a null argument (onNull,
    // or a value that is never null): the result's value says nothing of the arguments' null.
    MatchResult checked_beside_on_null(std::span<const Checked> args) {
        const Satisfaction saved = state_.nullability;
        state_.nullability = Satisfaction::May;
        QV_TRY(checked(args, false));
        state_.nullability = saved;
        return {};
    }
    // Every argument null-checked before any type is.
    MatchResult checked_together(std::span<const Expression> args, const Schema& type);
    // Left to right, null at the first null argument.
    MatchResult checked_in_order(std::span<const Expression> args, const Schema& type);

    Error not_enough(U op) const { return Error::not_enough_arguments(ad::display(op)); }
    MatchResult switch_(const ad::Switch& s);

    MatchResult dispatch(const Expression& e);
    MatchResult untagged(const ad::UntaggedOperator& op);
    MatchResult tagged(const ad::TaggedOperator& op);

    MatchResult and_(const std::vector<Expression>& args);
    MatchResult or_(const std::vector<Expression>& args);
    MatchResult operands_only(const std::vector<Expression>& args);
    MatchResult eq(const std::vector<Expression>& args);
    MatchResult ne(const std::vector<Expression>& args);
    MatchResult comparison(U op, const std::vector<Expression>& args);
    void constrain_comparison_reference(const Ref& ref, U op, Schema other);
    MatchResult subtract(const std::vector<Expression>& args);
    MatchResult all_elements_true(const std::vector<Expression>& args);
    MatchResult let(const ad::Let& let);
    MatchResult filter_or_map(const Expression& input, const std::optional<std::string>& as,
                              const Expression& body, const Expression* limit);
    MatchResult reduce(const ad::Reduce& reduce);
    MatchResult zip(const ad::Zip& zip);
    MatchResult date_part(const Expression& date, const std::optional<ad::Box<Expression>>& tz);
    MatchResult date_to_parts(const ad::DateToParts& d);
    MatchResult date_arithmetic(const Expression& start, const Expression& unit,
                                const Expression& amount, const Expression* timezone);
    MatchResult date_range(std::span<const Expression* const> grouped,
                           std::span<const Schema> types, const Expression& unit,
                           const Expression* timezone, const Expression* start_of_week);
    static std::vector<Checked> regex_arguments(const ad::RegexAggExpression& r,
                                                const Schema& pattern);
    MatchResult date_from_string(const ad::DateFromString& d);
    MatchResult date_to_string(const ad::DateToString& d);

    ResultSetState& state_;
    bool truthy_ = false;
};

MatchResult Walker::walk_as(const Expression& e, bool truthy) {
    const Satisfaction saved = state_.nullability;
    const bool saved_truthy = truthy_;
    truthy_ = truthy;
    QV_TRY(common::grow_stack([&] { return dispatch(e); }));
    state_.nullability = saved;
    truthy_ = saved_truthy;
    return {};
}

MatchResult Walker::dispatch(const Expression& e) {
    if (const auto* op = e.get_if<ExpressionKind::UntaggedOperator>())
        return untagged(*op);
    if (const auto* op = e.get_if<ExpressionKind::TaggedOperator>())
        return tagged(*op);
    return {};
}

// The arguments one operator's check order can name: the rest are never narrowed where the
// result may be null.
constexpr std::size_t MAX_CHECKED = 64;

std::uint64_t bit(std::size_t i) {
    return std::uint64_t{1} << i;
}

std::uint64_t bits_below(std::size_t n) {
    return n >= MAX_CHECKED ? ~std::uint64_t{0} : bit(n) - 1;
}

MatchResult Walker::checked(std::span<const Checked> args, bool null_only_from_arguments) {
    if (null() == Satisfaction::Not) {
        // The result is not null: no argument was, and every type was checked.
        for (const Checked& a : args) {
            if (a.expression)
                QV_TRY(visit(*a.expression, a.type));
        }
        return {};
    }
    // Each argument's nullability as the state stands before any of them narrows it.
    const std::size_t n = std::min(args.size(), MAX_CHECKED);
    // An argument whose null fails the operator is never where a null result comes from.
    std::uint64_t nullable = 0;
    std::uint64_t sources = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (may_be_nullish(args[i].expression))
            nullable |= bit(i);
        if (!args[i].null_fails)
            sources |= bit(i);
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        const Checked& a = args[i];
        if (a.expression == nullptr)
            continue;
        if (i >= n || (a.guards & nullable) != 0) {
            if (a.evaluated == Evaluated::Always)
                QV_TRY(leave(*a.expression));
        } else if (null() == Satisfaction::Must && null_only_from_arguments && !a.null_fails &&
                   (nullable & sources & ~bit(i)) == 0) {
            QV_TRY(visit(*a.expression, nullish()));
        } else {
            QV_TRY(visit(*a.expression, a.null_fails ? a.type : with_nullish(a.type)));
        }
    }
    return {};
}

MatchResult Walker::checked_together(std::span<const Expression> args, const Schema& type) {
    std::vector<Checked> c;
    c.reserve(args.size());
    for (std::size_t i = 0; i < args.size(); ++i)
        c.push_back({&args[i], type, bits_below(args.size()) & ~(i < MAX_CHECKED ? bit(i) : 0)});
    return checked(c);
}

MatchResult Walker::checked_in_order(std::span<const Expression> args, const Schema& type) {
    std::vector<Checked> c;
    c.reserve(args.size());
    for (std::size_t i = 0; i < args.size(); ++i)
        c.push_back({&args[i], type, bits_below(i), false, Evaluated::PastGuards});
    return checked(c);
}

Satisfaction get_comparison_nullability(U op, const Schema& own, const Schema& other) {
    switch (op) {
        case U::Lt:
        case U::Lte:
            return other.satisfies(defs::NULLISH) == Satisfaction::Must &&
                           own.satisfies(Schema(Atomic::MinKey)) == Satisfaction::Not
                       ? Satisfaction::Must
                       : Satisfaction::May;
        case U::Gt: {
            // Null compares above the least values (min key, undefined, missing).
            const Schema below_or_null = any_of({Schema::missing(), Schema(Atomic::MinKey),
                                                 Schema(Atomic::Null), Schema(Atomic::Undefined)});
            return other.satisfies(below_or_null) == Satisfaction::Not ? Satisfaction::Not
                                                                       : Satisfaction::May;
        }
        default:
            return Satisfaction::May;
    }
}

U mirrored(U op) {
    switch (op) {
        case U::Gt:
            return U::Lt;
        case U::Lt:
            return U::Gt;
        case U::Gte:
            return U::Lte;
        default:
            return U::Gte;
    }
}

MatchResult Walker::and_(const std::vector<Expression>& args) {
    // Only an $and that must be true says anything of its members.
    if (!truthy_)
        return {};
    const bool outermost = !inside_and_fixed_point;
    struct Scope {
        bool outermost;
        ~Scope() {
            if (outermost)
                inside_and_fixed_point = false;
        }
    } scope{outermost};
    inside_and_fixed_point = true;
    Schema previous = state_.result_set_schema;
    for (int pass = 0; pass < (outermost ? MAX_AND_PASSES : 1); ++pass) {
        for (const Expression& a : args)
            QV_TRY(walk_as(a, true));
        if (state_.result_set_schema == previous)
            break;
        previous = state_.result_set_schema;
    }
    return {};
}

MatchResult Walker::or_(const std::vector<Expression>& args) {
    if (!truthy_)
        return {};
    std::optional<Schema> result;
    for (const Expression& a : args) {
        ResultSetState copy = state_.clone();
        copy.nullability = Satisfaction::Not;
        QV_TRY(Walker(copy).walk_as(a, true));
        result = result ? Schema::union_(std::move(*result), std::move(copy.result_set_schema))
                        : std::move(copy.result_set_schema);
    }
    if (result)
        state_.result_set_schema = std::move(*result);
    return {};
}

// A comparison whose outcome is not known to hold (it may as well be false) narrows no
// reference; its operands are still evaluated, so what they need to be evaluated holds.
MatchResult Walker::operands_only(const std::vector<Expression>& args) {
    const Satisfaction saved = state_.nullability;
    state_.nullability = Satisfaction::May;
    for (const Expression& a : args)
        QV_TRY(walk(a));
    state_.nullability = saved;
    return {};
}

MatchResult Walker::eq(const std::vector<Expression>& args) {
    if (args.size() != 2)
        return {};
    if (!truthy_)
        return operands_only(args);
    const Satisfaction saved = state_.nullability;
    state_.nullability = Satisfaction::May;
    const Schema a = QV_TRY(derive_schema(args[0], state_));
    const Schema b = QV_TRY(derive_schema(args[1], state_));
    Schema i = a.intersection(b);
    // Values of different types that the server takes for equal: all numbers (1 and 1.0),
    // strings and symbols, a missing value and undefined.
    static const Schema text = any_of({Schema(Atomic::Symbol), Schema(Atomic::String)});
    static const Schema absent = any_of({Schema::missing(), Schema(Atomic::Undefined)});
    for (const Schema* same : {&*defs::NUMERIC, &text, &absent}) {
        if (a.satisfies(*same) != Satisfaction::Not && b.satisfies(*same) != Satisfaction::Not)
            i = Schema::union_(std::move(i), *same);
    }
    state_.nullability = i.satisfies(defs::NULLISH);
    QV_TRY(visit(args[0], i));
    QV_TRY(visit(args[1], i));
    state_.nullability = saved;
    return {};
}

MatchResult Walker::ne(const std::vector<Expression>& args) {
    if (args.size() != 2)
        return {};
    if (!truthy_)
        return operands_only(args);
    const Schema a = QV_TRY(derive_schema(args[0], state_));
    const Schema b = QV_TRY(derive_schema(args[1], state_));
    const Ref* left = as_ref(args[0]);
    const Ref* right = as_ref(args[1]);
    const Atomic* atomic_a = a.as_atomic();
    const Atomic* atomic_b = b.as_atomic();
    if (left && right && atomic_a && atomic_b) {
        if (*atomic_a == *atomic_b && single_valued(*atomic_a)) {
            intersect_if_exists(*left, state_, Schema());
            intersect_if_exists(*right, state_, Schema());
        }
        return {};
    }
    if (left && atomic_b) {
        if (single_valued(*atomic_b))
            result_set_schema_difference(*left, state_, SchemaSet{b});
        return {};
    }
    if (right && atomic_a) {
        if (single_valued(*atomic_a))
            result_set_schema_difference(*right, state_, SchemaSet{a});
        return {};
    }
    const Satisfaction saved = state_.nullability;
    state_.nullability = Satisfaction::May;
    QV_TRY(walk(args[0]));
    QV_TRY(walk(args[1]));
    state_.nullability = saved;
    return {};
}

void Walker::constrain_comparison_reference(const Ref& ref, U op, Schema other) {
    Schema* slot = comparison_slot(ref, state_);
    if (slot == nullptr)
        return;
    // The server orders values of different types by the rank of their type, not by the
    // schema order: documents and arrays sort below binary data, dates and the like.
    const bool below = op == U::Lt || op == U::Lte;
    int bound =
        below ? comparison_rank(Schema(Atomic::MaxKey)) : comparison_rank(Schema(Atomic::MinKey));
    if (const SchemaSet* members = other.as_any_of()) {
        if (!members->empty()) {
            bound = comparison_rank(members->front());
            for (const Schema& m : *members)
                bound = below ? std::max(bound, comparison_rank(m))
                              : std::min(bound, comparison_rank(m));
        }
    } else if (!other.is_any()) {
        bound = comparison_rank(other);
    }
    if (slot->is_any())
        *slot = defs::UNFOLDED_ANY->clone();
    const Schema& c = *slot;
    // Values of the same rank compare by content, except the types of a single value.
    auto passes = [&](const Schema& s) {
        const int rank = comparison_rank(s);
        const bool equal = rank == bound;
        switch (op) {
            case U::Gt:
                return rank > bound || (equal && !single_valued(s));
            case U::Gte:
                return rank >= bound;
            case U::Lt:
                return rank < bound || (equal && !single_valued(s));
            default:
                return rank <= bound;
        }
    };
    Schema r;
    if (const SchemaSet* members = c.as_any_of()) {
        SchemaSet kept;
        for (const Schema& m : *members) {
            if (passes(m))
                kept.insert(m);
        }
        r = Schema::any_of(std::move(kept));
    } else if (passes(c)) {
        r = c;
    }
    if (!r.intersection(defs::NUMERIC).is_unsat())
        r = Schema::union_(std::move(r), defs::NUMERIC->intersection(c));
    *slot = std::move(r);
}

MatchResult Walker::comparison(U op, const std::vector<Expression>& args) {
    if (args.size() != 2)
        return {};
    if (!truthy_)
        return operands_only(args);
    const Schema a = QV_TRY(derive_schema(args[0], state_));
    const Schema b = QV_TRY(derive_schema(args[1], state_));
    const U other_way = mirrored(op);
    if (const Ref* ref = as_ref(args[0])) {
        constrain_comparison_reference(*ref, op, b);
    } else {
        QV_TRY(walk_with(args[0], get_comparison_nullability(op, a, b)));
    }
    if (const Ref* ref = as_ref(args[1])) {
        constrain_comparison_reference(*ref, other_way, a);
    } else {
        QV_TRY(walk_with(args[1], get_comparison_nullability(other_way, b, a)));
    }
    return {};
}

MatchResult Walker::subtract(const std::vector<Expression>& args) {
    if (args.size() != 2)
        return {};
    const Schema date(Atomic::Date);
    // A date can be subtracted from a date only.
    const Schema first = QV_TRY(derive_schema(args[0], state_));
    Schema second = defs::NUMERIC->clone();
    if (first.satisfies(date) != Satisfaction::Not)
        second = Schema::union_(std::move(second), date);
    const Checked c[] = {{&args[0], Schema::union_(defs::NUMERIC, date), bit(1)},
                         {&args[1], std::move(second), bit(0)}};
    return checked(c);
}

MatchResult Walker::all_elements_true(const std::vector<Expression>& args) {
    if (args.empty())
        return common::err(not_enough(U::AllElementsTrue));
    const Expression& first = args.front();
    if (const auto* elements = first.get_if<ExpressionKind::Array>()) {
        for (const Expression& element : *elements) {
            const Ref* ref = as_ref(element);
            // Every element is true only when the result must be true.
            if (ref && null() == Satisfaction::Not && truthy_) {
                result_set_schema_difference(
                    *ref, state_,
                    defs::NULLISH->as_any_of() ? *defs::NULLISH->as_any_of() : SchemaSet{});
            } else {
                QV_TRY(leave(element));
            }
        }
        return {};
    }
    const Schema may = with_nullish(defs::ANY_ARRAY);
    return visit(first, column(defs::ANY_ARRAY, may, may));
}

// Only one branch gives the value, and only the cases before it are evaluated (each may be
// false): the branches narrow a copy each, and the state becomes their union.
MatchResult Walker::switch_(const ad::Switch& s) {
    std::optional<Schema> result;
    auto branch = [&](const Expression& value) -> MatchResult {
        ResultSetState copy = state_.clone();
        Walker walker(copy);
        QV_TRY(walker.walk_as(value, truthy_));
        result = result ? Schema::union_(std::move(*result), std::move(copy.result_set_schema))
                        : std::move(copy.result_set_schema);
        return {};
    };
    for (const ad::SwitchCase& b : s.branches)
        QV_TRY(branch(*b.then));
    // Without a default, a document that no branch takes fails the pipeline.
    if (s.default_)
        QV_TRY(branch(**s.default_));
    state_.result_set_schema = result ? std::move(*result) : Schema();
    return {};
}

MatchResult Walker::let(const ad::Let& let) {
    auto saved = state_.variables;
    for (const auto& [name, expression] : let.vars) {
        Schema schema = QV_TRY(derive_schema(expression, state_));
        state_.variables.insert_or_assign(name, std::move(schema));
    }
    QV_TRY(walk_as(*let.inside, truthy_));
    for (const auto& [name, expression] : let.vars) {
        auto binding = state_.variables.find(name);
        if (binding == state_.variables.end())
            continue;
        const Schema& v = binding->second;
        if (const Ref* ref = as_ref(expression)) {
            // What `inside` required of the variable holds for what it was bound to; the
            // write-back only narrows, and only where the path crosses no array.
            Schema* slot = nullptr;
            if (ref->kind == RefKind::VariableRef) {
                auto target = saved.find(ref->name);
                slot = target != saved.end() ? &target->second : nullptr;
            } else {
                slot = document_slot(state_.result_set_schema, split_path(ref->name));
            }
            if (slot)
                *slot = slot->intersection(v);
        } else {
            // A variable may be bound to null whatever the value of "in".
            QV_TRY(leave(expression));
        }
    }
    state_.variables = std::move(saved);
    return {};
}

MatchResult Walker::filter_or_map(const Expression& input, const std::optional<std::string>& as,
                                  const Expression& body, const Expression* limit) {
    const Schema nullable_array = with_nullish(defs::ANY_ARRAY);
    QV_TRY(visit(input, column(defs::ANY_ARRAY, nullable_array, nullish())));
    // The body runs once per element, none for an empty array, and an element that fails the
    // condition of a $filter is only left out: the body narrows nothing outside it. Its
    // operands are still derived, so that an unknown reference there is found.
    const std::string name = as.value_or("this");
    Schema bound = QV_TRY(derive_schema(input, state_));
    ResultSetState scoped = state_.clone();
    scoped.variables.insert_or_assign(name, std::move(bound));
    QV_TRY(derive_schema(body, scoped));
    // The limit is evaluated only once the input was found not null.
    if (limit && !may_be_nullish(&input)) {
        const Satisfaction saved = state_.nullability;
        state_.nullability = Satisfaction::May;
        QV_TRY(walk(*limit));
        state_.nullability = saved;
    }
    return {};
}

MatchResult Walker::reduce(const ad::Reduce& r) {
    const Schema nullable_array = with_nullish(defs::ANY_ARRAY);
    QV_TRY(visit(*r.input, column(defs::ANY_ARRAY, nullable_array, nullable_array)));
    const Schema s = QV_TRY(derive_schema(*r.input, state_));
    if (s.satisfies(defs::NULLISH) == Satisfaction::Must)
        return {};
    std::optional<Schema> element;
    if (const Schema* items = s.as_array()) {
        element = *items;
    } else if (const SchemaSet* members = s.as_any_of()) {
        for (const Schema& m : *members) {
            if (const Schema* items = m.as_array()) {
                element = *items;
                break;
            }
        }
    }
    if (!element)
        return common::err(
            Error::invalid_expression_for_field(common::debug_string(*r.input), "input"));
    // The initial value stands for the result only of an empty input, and "in" runs once per
    // element: neither narrows anything outside the operator. Both are still derived, so that
    // an unknown reference there is found.
    QV_TRY(derive_schema(*r.initial_value, state_));
    return {};
}

MatchResult Walker::zip(const ad::Zip& zip) {
    // The defaults may be values of any type, and are evaluated only where the inputs differ in
    // length: nothing in them narrows.
    if (const auto* inputs = zip.inputs->get_if<ExpressionKind::Array>())
        QV_TRY(checked_in_order(*inputs, defs::ANY_ARRAY));
    return {};
}

// The thirteen date parts: the date is null-checked, then the timezone is evaluated,
// null-checked and type-checked, then the date's type is checked.
MatchResult Walker::date_part(const Expression& date,
                              const std::optional<ad::Box<Expression>>& tz) {
    const Checked c[] = {
        {&date, defs::DATE_COERCIBLE->clone(), bit(1)},
        {tz ? tz->get() : nullptr, Schema(Atomic::String), bit(0), false, Evaluated::PastGuards}};
    return checked(c);
}

// $dateToParts checks iso8601 and the timezone before the date, each possibly before the other:
// each is evaluated only where the other was not null, and the date only where neither was.
MatchResult Walker::date_to_parts(const ad::DateToParts& d) {
    const Checked c[] = {{d.date.get(), defs::DATE_COERCIBLE->clone(), bit(1) | bit(2), false,
                          Evaluated::PastGuards},
                         {d.timezone ? d.timezone->get() : nullptr, Schema(Atomic::String), bit(2),
                          false, Evaluated::PastGuards},
                         {d.iso8601 ? d.iso8601->get() : nullptr, Schema(Atomic::Boolean), bit(1),
                          false, Evaluated::PastGuards}};
    return checked(c);
}

// What a date-taking operator reads as a date.
Schema date_like() {
    return any_of({Atomic::Date, Atomic::ObjectId, Atomic::Timestamp});
}

// A null input or pattern gives no match, whatever the other is.
std::vector<Walker::Checked> Walker::regex_arguments(const ad::RegexAggExpression& r,
                                                     const Schema& pattern) {
    return {{r.input.get(), Schema(Atomic::String), bit(1)},
            {r.regex.get(), pattern, bit(0)},
            {r.options ? r.options->get() : nullptr, Schema(Atomic::String), bit(0) | bit(1)}};
}

// $dateAdd and $dateSubtract null-check all four before any type.
MatchResult Walker::date_arithmetic(const Expression& start, const Expression& unit,
                                    const Expression& amount, const Expression* timezone) {
    const Checked c[] = {{&start, date_like(), bit(1) | bit(2) | bit(3)},
                         {&unit, Schema(Atomic::String), bit(0) | bit(2) | bit(3)},
                         {&amount, defs::NUMERIC->clone(), bit(0) | bit(1) | bit(3)},
                         {timezone, Schema(Atomic::String), bit(0) | bit(1) | bit(2)}};
    return checked(c);
}

// $dateDiff and $dateTrunc: three arguments null-checked together (the dates, the unit and the
// bin size), then the timezone is evaluated and null-checked, then their types; startOfWeek is
// evaluated only for weeks, after the rest.
MatchResult Walker::date_range(std::span<const Expression* const> grouped,
                               std::span<const Schema> types, const Expression& unit,
                               const Expression* timezone, const Expression* start_of_week) {
    constexpr std::uint64_t group = 0b111;
    std::vector<Checked> c;
    for (std::size_t i = 0; i < grouped.size(); ++i)
        c.push_back({grouped[i], types[i], (group & ~bit(i)) | bit(3)});
    c.push_back({timezone, Schema(Atomic::String), group, false, Evaluated::PastGuards});
    const auto* literal = unit.get_if<ExpressionKind::Literal>();
    const bool literal_unit = literal && literal->is(ad::LiteralKind::String);
    if (literal_unit && literal->get<ad::LiteralKind::String>() == "week") {
        c.push_back(
            {start_of_week, Schema(Atomic::String), group | bit(3), false, Evaluated::PastGuards});
        return checked(c);
    }
    // Where the unit may be "week", a null startOfWeek may give the null; where it may be
    // another unit, startOfWeek may never be evaluated.
    return checked(c, literal_unit);
}

// The format is checked before anything else; a null dateString gives onNull; then the timezone
// is evaluated, and a null timezone or format gives null; then the dateString must be a string,
// a failure that onError catches. What else onError catches is not certain: with it nothing is
// narrowed.
MatchResult Walker::date_from_string(const ad::DateFromString& d) {
    const Expression* format = d.format ? d.format->get() : nullptr;
    const Expression* zone = d.timezone ? d.timezone->get() : nullptr;
    if (d.on_error) {
        for (const Expression* e : {d.date_string.get(), format, zone}) {
            if (e)
                QV_TRY(leave(*e));
        }
        return {};
    }
    const Schema string(Atomic::String);
    const Checked c[] = {{d.date_string.get(), string, bit(1) | bit(2)},
                         {zone, string, bit(0), false, Evaluated::PastGuards},
                         {format, string, 0}};
    return d.on_null ? checked_beside_on_null(c) : checked(c);
}

// The format and the timezone are checked first; a null date gives onNull; then a null format
// or timezone gives null; then the date's type.
MatchResult Walker::date_to_string(const ad::DateToString& d) {
    const Schema string(Atomic::String);
    const Checked c[] = {{d.date.get(), defs::DATE_COERCIBLE->clone(), bit(1) | bit(2)},
                         {d.format ? d.format->get() : nullptr, string, 0},
                         {d.timezone ? d.timezone->get() : nullptr, string, 0}};
    return d.on_null ? checked_beside_on_null(c) : checked(c);
}

MatchResult Walker::untagged(const ad::UntaggedOperator& op) {
    const std::vector<Expression>& args = op.args;
    auto require = [&](std::size_t n) -> MatchResult {
        if (args.size() < n)
            return common::err(not_enough(op.op));
        return {};
    };
    const Schema string(Atomic::String);
    const Schema integer_long = any_of({Atomic::Integer, Atomic::Long});
    const Schema nullable_array = with_nullish(defs::ANY_ARRAY);
    const Schema nullable_array_of = with_nullish(defs::ANY_ARRAY);
    switch (op.op) {
        // Left to right: the number, then the place (any number of an integral value); the two
        // numbers of $atan2.
        case U::Atan2:
        case U::Multiply:
        case U::Round:
        case U::Trunc:
            QV_TRY(require(1));
            return checked_in_order(args, defs::NUMERIC);
        default:
            break;
    }
    if (is_numeric_math(op.op)) {
        // One null argument makes the result null whatever the others are ({$divide: ["x",
        // null]} is null): with several (all evaluated first), a result that may be null narrows
        // none of them.
        if (args.size() > 1 && null() != Satisfaction::Not)
            return visit_all(args, Schema::any());
        return visit_all(args, column(defs::NUMERIC, with_nullish(defs::NUMERIC), nullish()));
    }
    switch (op.op) {
        case U::Add:
            return checked_in_order(args, Schema::union_(defs::NUMERIC, Schema(Atomic::Date)));
        case U::Subtract:
            return subtract(args);
        case U::Range:
            return visit_all(args, defs::NUMERIC);
        case U::BitAnd:
        case U::BitNot:
        case U::BitOr:
        case U::BitXor:
            return checked_in_order(args, integer_long);
        case U::ToDecimal:
        case U::ToDouble:
        case U::ToInt:
        case U::ToLong: {
            QV_TRY(require(1));
            Schema convertible = any_of({Atomic::Integer, Atomic::Long, Atomic::Double,
                                         Atomic::Decimal, Atomic::String, Atomic::Boolean});
            // A date converts to its milliseconds, which only a 32-bit integer cannot hold.
            if (op.op != U::ToInt)
                convertible = Schema::union_(std::move(convertible), Schema(Atomic::Date));
            return visit(args[0], column(convertible, with_nullish(convertible), nullish()));
        }
        case U::ToString: {
            QV_TRY(require(1));
            const Schema convertible = any_of({Atomic::Integer, Atomic::Long, Atomic::Double,
                                               Atomic::Decimal, Atomic::String, Atomic::BinData,
                                               Atomic::ObjectId, Atomic::Boolean, Atomic::Date});
            return visit(args[0], column(convertible, with_nullish(convertible), nullish()));
        }
        // The arguments are read in order up to the first null one: a null value may come
        // before an argument of any type ({$concat: [null, 5]} is null).
        case U::Concat:
            return checked_in_order(args, string);
        case U::StrLenBytes:
        case U::StrLenCP:
            return visit_all(args, column(string, with_nullish(string),
                                          args.size() == 1 ? nullish() : with_nullish(string)));
        case U::ToObjectId: {
            // An object id converts to itself.
            const Schema convertible = any_of({Atomic::String, Atomic::ObjectId});
            return visit_all(args,
                             column(convertible, with_nullish(convertible),
                                    args.size() == 1 ? nullish() : with_nullish(convertible)));
        }
        // These read their arguments as text, null as the empty text: their value is never
        // null, so only what they can read narrows the arguments.
        case U::Strcasecmp:
        case U::ToLower:
        case U::ToUpper: {
            const Schema text = coercible_to_string();
            return visit_all(args, column(text, text, args.size() == 1 ? nullish() : text));
        }
        case U::IndexOfBytes:
        case U::IndexOfCP: {
            QV_TRY(require(2));
            // A null string gives null; then the token must be a string, start and end numbers
            // of integral values.
            std::vector<Checked> c{{&args[0], string, 0},
                                   {&args[1], string, bit(0), true, Evaluated::PastGuards}};
            for (std::size_t i = 2; i < args.size(); ++i)
                c.push_back(
                    {&args[i], defs::NUMERIC->clone(), bit(0), true, Evaluated::PastGuards});
            return checked(c);
        }
        case U::Substr:
        case U::SubstrBytes:
        case U::SubstrCP:
            QV_TRY(require(3));
            // The string is read as text, null as the empty text.
            QV_TRY(visit(args[0], coercible_to_string()));
            QV_TRY(visit(args[1], column(defs::NUMERIC, with_nullish(defs::NUMERIC),
                                         with_nullish(defs::NUMERIC))));
            return visit(args[2], column(defs::NUMERIC, with_nullish(defs::NUMERIC),
                                         with_nullish(defs::NUMERIC)));
        case U::BinarySize: {
            QV_TRY(require(1));
            const Schema binary = any_of({Atomic::String, Atomic::BinData});
            return visit(args[0], column(binary, with_nullish(binary), nullish()));
        }
        case U::AnyElementTrue:
        case U::SetEquals:
        case U::SetIsSubset:
        case U::Size:
            return visit_all(args, defs::ANY_ARRAY);
        // A null or missing argument makes these null.
        case U::SetDifference:
            return checked_together(args, defs::ANY_ARRAY);
        case U::SetIntersection:
        case U::SetUnion:
        case U::ConcatArrays:
            return checked_in_order(args, defs::ANY_ARRAY);
        // True or false for any argument: only a true one is an array.
        case U::IsArray:
            if (truthy_)
                return visit_all(args, defs::ANY_ARRAY);
            for (const Expression& a : args)
                QV_TRY(leave(a));
            return {};
        case U::ReverseArray:
            return visit_all(args, column(defs::ANY_ARRAY, nullable_array, nullish()));
        case U::AllElementsTrue:
            return all_elements_true(args);
        case U::ArrayElemAt: {
            QV_TRY(require(2));
            // An index out of range gives a missing value, not null.
            const Checked c[] = {{&args[0], defs::ANY_ARRAY->clone(), bit(1)},
                                 {&args[1], defs::NUMERIC->clone(), bit(0)}};
            return checked(c, false);
        }
        case U::ArrayToObject: {
            QV_TRY(require(1));
            // Pairs are written as two-element arrays or as {k, v} documents.
            const Schema pairs = Schema::array(Schema::union_(defs::ANY_ARRAY, defs::ANY_DOCUMENT));
            return visit(
                args[0],
                column(pairs, any_of({pairs, Schema(Atomic::Null), Schema::missing()}), nullish()));
        }
        case U::First:
        case U::Last:
            QV_TRY(require(1));
            return visit(args[0], column(defs::ANY_ARRAY, nullable_array_of, nullable_array_of));
        case U::Slice: {
            QV_TRY(require(2));
            // The array and n are null-checked together, then their types, then the third.
            std::vector<Checked> c{{&args[0], defs::ANY_ARRAY->clone(), bit(1)},
                                   {&args[1], defs::NUMERIC->clone(), bit(0)}};
            for (std::size_t i = 2; i < args.size(); ++i)
                c.push_back({&args[i], defs::NUMERIC->clone(), bit(0) | bit(1), false,
                             Evaluated::PastGuards});
            return checked(c);
        }
        // The value looked for may be anything, null included.
        case U::In:
            QV_TRY(require(2));
            QV_TRY(leave(args[0]));
            return visit(args[1], defs::ANY_ARRAY);
        case U::IndexOfArray: {
            QV_TRY(require(2));
            // A null array gives null; then the value looked for is evaluated, then start and end,
            // which must be numbers of integral values.
            const bool searched = null() == Satisfaction::Not || !may_be_nullish(&args[0]);
            std::vector<Checked> c{{&args[0], defs::ANY_ARRAY->clone(), 0}, {nullptr, Schema()}};
            for (std::size_t i = 2; i < args.size(); ++i)
                c.push_back(
                    {&args[i], defs::NUMERIC->clone(), bit(0), true, Evaluated::PastGuards});
            QV_TRY(checked(c));
            return searched ? leave(args[1]) : MatchResult{};
        }
        case U::IsNumber:
            QV_TRY(require(1));
            if (const Ref* ref = as_ref(args[0])) {
                switch (null()) {
                    case Satisfaction::Not:
                        // True or false for any argument: only a true one is a number.
                        if (truthy_)
                            narrow(*ref, Narrowing::to(defs::NUMERIC));
                        break;
                    case Satisfaction::May:
                        break;
                    case Satisfaction::Must:
                        narrow(*ref, Narrowing::removing(*defs::NUMERIC->as_any_of()));
                        break;
                }
                return {};
            }
            for (const Expression& a : args)
                QV_TRY(leave(a));
            return {};
        case U::Max:
        case U::Min: {
            for (const Expression& a : args) {
                Narrowing n;
                // One argument that is not null is enough for a value that is not null;
                // undefined is skipped as null is.
                if (null() == Satisfaction::Not && args.size() == 1)
                    n = Narrowing::removing(*defs::NULLISH->as_any_of());
                else if (null() == Satisfaction::Must)
                    n = Narrowing::to(any_of({Schema(Atomic::Null), Schema::missing(),
                                              Schema(Atomic::Undefined), defs::ANY_ARRAY}));
                QV_TRY(visit(a, std::move(n)));
            }
            return {};
        }
        case U::MergeObjects:
            QV_TRY(require(1));
            // Null and missing arguments are passed over.
            return visit(
                args[0],
                with_nullish(any_of({defs::ANY_DOCUMENT, Schema::array(defs::ANY_DOCUMENT)})));
        case U::ObjectToArray:
            return visit_all(
                args, column(defs::ANY_DOCUMENT,
                             any_of({defs::ANY_DOCUMENT, Schema(Atomic::Null), Schema::missing()}),
                             nullish()));
        case U::And:
            return and_(args);
        case U::Or:
            return or_(args);
        case U::Eq:
            return eq(args);
        case U::Ne:
        case U::Cmp:
            return ne(args);
        case U::Gt:
        case U::Gte:
        case U::Lt:
        case U::Lte:
            return comparison(op.op, args);
        default:
            return {};
    }
}

MatchResult Walker::tagged(const ad::TaggedOperator& op) {
    if (is_date_part(op.kind())) {
        const ad::DateExpression& d = op.get<T::Hour>();  // the thirteen share the record
        return date_part(*d.date, d.timezone);
    }
    const Schema string(Atomic::String);
    switch (op.kind()) {
        case T::Switch:
            return switch_(op.get<T::Switch>());
        // A number is its own median; other values give null.
        case T::Median:
            if (null() != Satisfaction::Not)
                return leave(*op.get<T::Median>().input);
            return visit(*op.get<T::Median>().input,
                         Schema::union_(defs::ANY_ARRAY, defs::NUMERIC));
        case T::SortArray: {
            const Schema nullable = with_nullish(defs::ANY_ARRAY);
            return visit(*op.get<T::SortArray>().input,
                         column(defs::ANY_ARRAY, nullable, nullish()));
        }
        case T::FirstN:
        case T::LastN:
        case T::MaxNArrayElement:
        case T::MinNArrayElement: {
            // The four share one record type.
            const ad::NArrayOp& n = op.get<T::FirstN>();
            // n is checked first; a null input gives null to $maxN and $minN.
            QV_TRY(visit(*n.n, defs::NUMERIC));
            const bool null_input_is_null =
                op.kind() == T::MaxNArrayElement || op.kind() == T::MinNArrayElement;
            return visit(*n.input, null_input_is_null
                                       ? column(defs::ANY_ARRAY, with_nullish(defs::ANY_ARRAY),
                                                with_nullish(defs::ANY_ARRAY))
                                       : defs::ANY_ARRAY->clone());
        }
        case T::Zip:
            return zip(op.get<T::Zip>());
        case T::Regex:
        case T::RegexFindAll: {
            const ad::RegexAggExpression& r = op.get<T::Regex>();
            const Schema pattern = any_of({Atomic::String, Atomic::Regex});
            // Only a match that must be found needs both.
            if (op.kind() == T::Regex && truthy_) {
                QV_TRY(visit(*r.input, string));
                QV_TRY(visit(*r.regex, pattern));
                return visit_optional(r.options, with_nullish(string));
            }
            // A null input or pattern matches nothing, whatever the other is: $regexMatch is
            // then false, $regexFindAll an empty array; neither is ever null.
            return checked_beside_on_null(regex_arguments(r, pattern));
        }
        case T::RegexFind:
            // No match gives null too.
            return checked(
                regex_arguments(op.get<T::RegexFind>(), any_of({Atomic::String, Atomic::Regex})),
                false);
        case T::ReplaceAll:
        case T::ReplaceOne: {
            const ad::Replace& r = op.get<T::ReplaceAll>();
            const Checked c[] = {{r.input.get(), string, bit(1) | bit(2)},
                                 {r.find.get(), string, bit(0) | bit(2)},
                                 {r.replacement.get(), string, bit(0) | bit(1)}};
            return checked(c);
        }
        case T::Trim:
        case T::LTrim:
        case T::RTrim: {
            const ad::Trim& t = op.get<T::Trim>();
            const Checked c[] = {
                {t.input.get(), string, 0},
                {t.chars ? t.chars->get() : nullptr, string, bit(0), false, Evaluated::PastGuards}};
            return checked(c);
        }
        case T::DateToParts:
            return date_to_parts(op.get<T::DateToParts>());
        case T::DateFromParts: {
            const ad::DateFromParts& d = op.get<T::DateFromParts>();
            // In the server's order: the time, the timezone, then the date's fields.
            const std::optional<ad::Box<Expression>>* order[] = {
                &d.hour,     &d.minute,        &d.second,         &d.millisecond,
                &d.timezone, &d.iso_week_year, &d.year,           &d.month,
                &d.iso_week, &d.day,           &d.iso_day_of_week};
            std::vector<Checked> c;
            for (std::size_t i = 0; i < std::size(order); ++i) {
                const auto& part = *order[i];
                c.push_back({part ? part->get() : nullptr,
                             &part == &d.timezone ? string : defs::NUMERIC->clone(), bits_below(i),
                             false, Evaluated::PastGuards});
            }
            return checked(c);
        }
        case T::DateFromString:
            return date_from_string(op.get<T::DateFromString>());
        case T::DateToString:
            return date_to_string(op.get<T::DateToString>());
        case T::DateAdd:
        case T::DateSubtract: {
            // Both share the field layout; each has its own record type.
            auto arithmetic = [&](const auto& d) {
                return date_arithmetic(*d.start_date, *d.unit, *d.amount,
                                       d.timezone ? d.timezone->get() : nullptr);
            };
            return op.kind() == T::DateAdd ? arithmetic(op.get<T::DateAdd>())
                                           : arithmetic(op.get<T::DateSubtract>());
        }
        case T::DateDiff: {
            const ad::DateDiff& d = op.get<T::DateDiff>();
            const Expression* grouped[] = {d.start_date.get(), d.end_date.get(), d.unit.get()};
            const Schema types[] = {date_like(), date_like(), string};
            return date_range(grouped, types, *d.unit, d.timezone ? d.timezone->get() : nullptr,
                              d.start_of_week ? d.start_of_week->get() : nullptr);
        }
        case T::DateTrunc: {
            const ad::DateTrunc& d = op.get<T::DateTrunc>();
            const Expression* grouped[] = {d.date.get(), d.unit.get(),
                                           d.bin_size ? d.bin_size->get() : nullptr};
            const Schema types[] = {date_like(), string, defs::NUMERIC->clone()};
            return date_range(grouped, types, *d.unit, d.timezone ? d.timezone->get() : nullptr,
                              d.start_of_week ? d.start_of_week->get() : nullptr);
        }
        case T::Let:
            return let(op.get<T::Let>());
        case T::Filter: {
            const ad::Filter& f = op.get<T::Filter>();
            return filter_or_map(*f.input, f._as, *f.cond, f.limit ? f.limit->get() : nullptr);
        }
        case T::Map: {
            const ad::Map& m = op.get<T::Map>();
            return filter_or_map(*m.input, m._as, *m.inside, nullptr);
        }
        case T::Reduce:
            return reduce(op.get<T::Reduce>());
        default:
            return {};
    }
}

}  // namespace

MatchResult match_derive_schema(const Expression& expression, ResultSetState& state) {
    // The expression a filter holds must be true; one that need only be null or may be
    // anything (a caller's own nullability) says less.
    return Walker(state).walk_as(expression, state.nullability == Satisfaction::Not);
}

}  // namespace schema_derivation
