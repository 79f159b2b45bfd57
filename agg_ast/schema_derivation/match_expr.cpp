// Narrowing by an aggregation expression that must be true (an "$expr" filter, the condition of
// $filter): the references an operator reads are narrowed to the types the operator accepts,
// or, by `state.nullability`, to what makes its value null.

#include <utility>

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
    QV_TRY(visit(args[0], column(Schema::union_(defs::NUMERIC, date),
                                 Schema::union_(with_nullish(defs::NUMERIC), date),
                                 Schema::union_(with_nullish(defs::NUMERIC), date))));
    const Schema first = QV_TRY(derive_schema(args[0], state_));
    const bool may_be_date = first.satisfies(date) != Satisfaction::Not;
    Schema second = column(defs::NUMERIC, with_nullish(defs::NUMERIC), with_nullish(defs::NUMERIC));
    if (may_be_date)
        second = Schema::union_(std::move(second), date);
    return visit(args[1], second);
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
                QV_TRY(walk(element));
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
            QV_TRY(walk(expression));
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
    if (limit) {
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
    if (const auto* inputs = zip.inputs->get_if<ExpressionKind::Array>()) {
        const Schema s =
            column(defs::ANY_ARRAY, with_nullish(defs::ANY_ARRAY), with_nullish(defs::ANY_ARRAY));
        for (const Expression& element : *inputs) {
            if (const Ref* ref = as_ref(element))
                intersect_if_exists(*ref, state_, s);
        }
    }
    if (zip.defaults) {
        if (const auto* defaults = (*zip.defaults)->get_if<ExpressionKind::Array>()) {
            const Schema s = with_nullish(defs::ANY_ARRAY);
            for (const Expression& element : *defaults) {
                if (const Ref* ref = as_ref(element))
                    intersect_if_exists(*ref, state_, s);
            }
        }
    }
    return {};
}

MatchResult Walker::date_part(const Expression& date,
                              const std::optional<ad::Box<Expression>>& tz) {
    QV_TRY(visit(date, column(defs::DATE_COERCIBLE, with_nullish(defs::DATE_COERCIBLE),
                              tz ? with_nullish(defs::DATE_COERCIBLE) : nullish())));
    return visit_optional(tz, column(Schema(Atomic::String), with_nullish(Schema(Atomic::String)),
                                     with_nullish(Schema(Atomic::String))));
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
    if (is_numeric_math(op.op)) {
        // One null argument makes the result null whatever the others are ({$divide: ["x",
        // null]} is null): with several, a result that may be null narrows none of them.
        if (args.size() > 1 && null() != Satisfaction::Not)
            return visit_all(args, Schema::any());
        return visit_all(args, column(defs::NUMERIC, with_nullish(defs::NUMERIC), nullish()));
    }
    switch (op.op) {
        case U::Add: {
            const Schema date(Atomic::Date);
            const Schema nullable = Schema::union_(with_nullish(defs::NUMERIC), date);
            return visit_all(args, column(Schema::union_(defs::NUMERIC, date), nullable, nullable));
        }
        case U::Subtract:
            return subtract(args);
        case U::Range:
            return visit_all(args, defs::NUMERIC);
        case U::Round:
            QV_TRY(require(1));
            QV_TRY(visit(args[0], column(defs::NUMERIC, with_nullish(defs::NUMERIC), nullish())));
            if (args.size() > 1)
                QV_TRY(visit(args[1], column(integer_long, with_nullish(integer_long), nullish())));
            return {};
        case U::BitAnd:
        case U::BitNot:
        case U::BitOr:
        case U::BitXor:
            return visit_all(args, column(integer_long, with_nullish(integer_long), nullish()));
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
        case U::Concat:
            // The arguments are read in order up to the first null one: a null value may
            // come before an argument of any type ({$concat: [null, 5]} is null).
            if (null() != Satisfaction::Not) {
                if (args.empty())
                    return {};
                QV_TRY(visit(args[0], column(string, with_nullish(string),
                                             args.size() == 1 ? nullish() : with_nullish(string))));
                for (std::size_t i = 1; i < args.size(); ++i)
                    QV_TRY(visit(args[i], Schema::any()));
                return {};
            }
            return visit_all(args, string);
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
        case U::IndexOfCP:
            QV_TRY(require(2));
            QV_TRY(visit(args[0], column(string, with_nullish(string), with_nullish(string))));
            QV_TRY(visit(args[1], string));
            if (args.size() == 3 || args.size() == 4)
                QV_TRY(visit(args[2], Schema(Atomic::Integer)));
            if (args.size() == 4)
                QV_TRY(visit(args[3], Schema(Atomic::Integer)));
            return {};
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
        case U::SetIntersection:
        case U::SetUnion:
            return visit_all(args, column(defs::ANY_ARRAY, with_nullish(defs::ANY_ARRAY),
                                          with_nullish(defs::ANY_ARRAY)));
        // True or false for any argument: only a true one is an array.
        case U::IsArray:
            if (truthy_)
                return visit_all(args, defs::ANY_ARRAY);
            for (const Expression& a : args)
                QV_TRY(walk(a));
            return {};
        case U::ConcatArrays:
        case U::ReverseArray:
            return visit_all(args, column(defs::ANY_ARRAY, nullable_array, nullish()));
        case U::AllElementsTrue:
            return all_elements_true(args);
        case U::ArrayElemAt:
            QV_TRY(require(2));
            QV_TRY(visit(args[0], column(defs::ANY_ARRAY, nullable_array, nullable_array)));
            return visit(args[1], column(defs::NUMERIC, with_nullish(defs::NUMERIC),
                                         with_nullish(defs::NUMERIC)));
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
        case U::Slice:
            QV_TRY(require(1));
            QV_TRY(visit(args[0], column(defs::ANY_ARRAY, nullable_array, nullable_array)));
            return visit_all(
                std::span(args).subspan(1),
                column(defs::NUMERIC, with_nullish(defs::NUMERIC), with_nullish(defs::NUMERIC)));
        case U::In:
            QV_TRY(require(2));
            QV_TRY(walk(args[0]));
            return visit(args[1], defs::ANY_ARRAY);
        case U::IndexOfArray:
            QV_TRY(require(2));
            if (const Ref* ref = as_ref(args[0]))
                narrow(*ref, Narrowing::to(column(defs::ANY_ARRAY, nullable_array_of, nullish())));
            QV_TRY(walk(args[1]));
            return visit_all(std::span(args).subspan(2), integer_long);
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
                QV_TRY(walk(a));
            return {};
        case U::Max:
        case U::Min: {
            for (const Expression& a : args) {
                Narrowing n;
                // One argument that is not null is enough for a value that is not null.
                if (null() == Satisfaction::Not && args.size() == 1)
                    n = Narrowing::removing(*defs::NULLISH->as_any_of());
                else if (null() == Satisfaction::Must)
                    n = Narrowing::to(
                        any_of({Schema(Atomic::Null), Schema::missing(), defs::ANY_ARRAY}));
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
    const Schema nullable_string_column =
        column(string, with_nullish(string), with_nullish(string));
    const Schema date_like = any_of({Atomic::Date, Atomic::ObjectId, Atomic::Timestamp});
    const Schema date_like_column =
        column(date_like, with_nullish(date_like), with_nullish(date_like));
    const Schema string_column = column(string, with_nullish(string), with_nullish(string));
    const Schema numeric_column =
        column(defs::NUMERIC, with_nullish(defs::NUMERIC), with_nullish(defs::NUMERIC));
    switch (op.kind()) {
        case T::Switch:
            return switch_(op.get<T::Switch>());
        case T::Median: {
            const Schema nullable = with_nullish(defs::ANY_ARRAY);
            return visit(*op.get<T::Median>().input, column(defs::ANY_ARRAY, nullable, nullable));
        }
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
            QV_TRY(visit(*n.input, defs::ANY_ARRAY));
            return visit(*n.n, defs::NUMERIC);
        }
        case T::Zip:
            return zip(op.get<T::Zip>());
        case T::Regex:
        case T::RegexFindAll: {
            const ad::RegexAggExpression& r = op.get<T::Regex>();
            // A null input or pattern matches nothing: $regexMatch is then false, $regexFindAll
            // an empty array. Only a match that must be found needs both.
            const bool must_match = op.kind() == T::Regex && truthy_;
            const Schema pattern = any_of({Atomic::String, Atomic::Regex});
            QV_TRY(visit(*r.input, must_match ? string : with_nullish(string)));
            QV_TRY(visit(*r.regex, must_match ? pattern : with_nullish(pattern)));
            return visit_optional(r.options, with_nullish(string));
        }
        case T::RegexFind: {
            const ad::RegexAggExpression& r = op.get<T::RegexFind>();
            QV_TRY(visit(*r.input, nullable_string_column));
            const Schema pattern = any_of({Atomic::String, Atomic::Regex});
            QV_TRY(visit(*r.regex, column(pattern, with_nullish(pattern), with_nullish(pattern))));
            return visit_optional(r.options, with_nullish(string));
        }
        case T::ReplaceAll:
        case T::ReplaceOne: {
            const ad::Replace& r = op.get<T::ReplaceAll>();
            QV_TRY(visit(*r.input, nullable_string_column));
            QV_TRY(visit(*r.find, nullable_string_column));
            return visit(*r.replacement, nullable_string_column);
        }
        case T::Trim:
        case T::LTrim:
        case T::RTrim: {
            const ad::Trim& t = op.get<T::Trim>();
            QV_TRY(visit(*t.input, nullable_string_column));
            return visit_optional(t.chars, nullable_string_column);
        }
        case T::DateToParts: {
            const ad::DateToParts& d = op.get<T::DateToParts>();
            return date_part(*d.date, d.timezone);
        }
        case T::DateFromParts: {
            const ad::DateFromParts& d = op.get<T::DateFromParts>();
            for (const auto* part :
                 {&d.iso_week, &d.iso_week_year, &d.iso_day_of_week, &d.year, &d.month, &d.day,
                  &d.hour, &d.minute, &d.second, &d.millisecond})
                QV_TRY(visit_optional(*part, numeric_column));
            return visit_optional(d.timezone, nullable_string_column);
        }
        case T::DateFromString: {
            const ad::DateFromString& d = op.get<T::DateFromString>();
            const bool bare = !d.format && !d.timezone && !d.on_error && !d.on_null;
            const Schema s = column(d.on_null ? with_nullish(string) : string, with_nullish(string),
                                    bare ? nullish() : with_nullish(string));
            QV_TRY(visit(*d.date_string, s));
            QV_TRY(visit_optional(d.format, s));
            return visit_optional(d.timezone, s);
        }
        case T::DateToString: {
            const ad::DateToString& d = op.get<T::DateToString>();
            const bool bare = !d.format && !d.timezone && !d.on_null;
            QV_TRY(visit(*d.date, column(d.on_null ? with_nullish(defs::DATE_COERCIBLE)
                                                   : defs::DATE_COERCIBLE->clone(),
                                         with_nullish(defs::DATE_COERCIBLE),
                                         bare ? nullish() : with_nullish(defs::DATE_COERCIBLE))));
            const Schema s = column(d.on_null ? with_nullish(string) : string, with_nullish(string),
                                    with_nullish(string));
            QV_TRY(visit_optional(d.format, s));
            return visit_optional(d.timezone, s);
        }
        case T::DateAdd:
        case T::DateSubtract: {
            // Both share the field layout; each has its own record type.
            auto arithmetic = [&](const auto& d) -> MatchResult {
                QV_TRY(visit(*d.start_date, date_like_column));
                QV_TRY(visit(*d.unit, string_column));
                QV_TRY(visit(*d.amount, column(defs::NUMERIC, with_nullish(defs::NUMERIC),
                                               with_nullish(defs::NUMERIC))));
                return visit_optional(d.timezone, string_column);
            };
            return op.kind() == T::DateAdd ? arithmetic(op.get<T::DateAdd>())
                                           : arithmetic(op.get<T::DateSubtract>());
        }
        case T::DateDiff: {
            const ad::DateDiff& d = op.get<T::DateDiff>();
            QV_TRY(visit(*d.start_date, date_like_column));
            QV_TRY(visit(*d.end_date, date_like_column));
            QV_TRY(visit(*d.unit, string_column));
            QV_TRY(visit_optional(d.timezone, string_column));
            return visit_optional(d.start_of_week, string_column);
        }
        case T::DateTrunc: {
            const ad::DateTrunc& d = op.get<T::DateTrunc>();
            QV_TRY(visit(*d.date, date_like_column));
            QV_TRY(visit(*d.unit, string_column));
            QV_TRY(visit_optional(d.bin_size, numeric_column));
            QV_TRY(visit_optional(d.timezone, string_column));
            return visit_optional(d.start_of_week, string_column);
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
