#include "agg_ast/schema_derivation/operators_common.hpp"

#include <utility>

#include "agg_ast/schema_derivation/schema_build.hpp"

namespace schema_derivation {

namespace defs = vantusql::schema::definitions;
using agg_ast::definitions::Expression;
using defs::Atomic;

Arguments::Arguments(std::vector<const Expression*> expressions, ResultSetState& state)
    : expressions_(std::move(expressions)), schemas_(expressions_.size()), state_(state) {}

Arguments::Arguments(std::span<const Expression> expressions, ResultSetState& state)
    : schemas_(expressions.size()), state_(state) {
    expressions_.reserve(expressions.size());
    for (const Expression& e : expressions)
        expressions_.push_back(&e);
}

common::Result<const Schema*, Error> Arguments::schema(std::size_t i) {
    if (!schemas_[i]) {
        if (expressions_[i] == nullptr) {
            schemas_[i].emplace(Atomic::Boolean);
        } else {
            schemas_[i].emplace(QV_TRY(derive_schema(*expressions_[i], state_)));
        }
    }
    return &*schemas_[i];
}

common::Result<void, Error> Arguments::derive_all() {
    for (std::size_t i = 0; i < size(); ++i)
        QV_TRY(schema(i));
    return {};
}

common::Result<Satisfaction, Error> arguments_schema_satisfies(Arguments& args,
                                                               const Schema& target) {
    Satisfaction kept = Satisfaction::Not;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const Schema* schema = QV_TRY(args.schema(i));
        kept = std::max(kept, schema->upconvert_missing_to_null().satisfies(target));
    }
    return kept;
}

Schema nullable_by(Satisfaction s, Schema schema) {
    switch (s) {
        case Satisfaction::Not:
            return schema;
        case Satisfaction::May:
            return any_of({std::move(schema), Schema(Atomic::Null)}).simplify();
        case Satisfaction::Must:
            break;
    }
    return Schema(Atomic::Null);
}

DeriveResult handle_null_satisfaction(Arguments& args, Schema schema) {
    // The server takes undefined for null wherever an operator tests its arguments for null.
    const Satisfaction s = QV_TRY(arguments_schema_satisfies(args, defs::NULLISH_OR_UNDEFINED));
    return nullable_by(s, std::move(schema));
}

// Double, decimal or both by whether the arguments are decimals (d) and other numbers (n);
// `Null` when they are neither. One decimal argument makes the result a decimal.
static common::Result<Schema, Error> decimal_double_type(Arguments& args) {
    const Satisfaction d = QV_TRY(arguments_schema_satisfies(args, Schema(Atomic::Decimal)));
    const Satisfaction n = QV_TRY(
        arguments_schema_satisfies(args, any_of({Atomic::Integer, Atomic::Long, Atomic::Double})));
    if (d == Satisfaction::Must)
        return Schema(Atomic::Decimal);
    if (d == Satisfaction::May) {
        return n == Satisfaction::Not ? Schema(Atomic::Decimal)
                                      : any_of({Atomic::Double, Atomic::Decimal});
    }
    return n == Satisfaction::Not ? Schema(Atomic::Null) : Schema(Atomic::Double);
}

DeriveResult get_decimal_double_or_nullish(Arguments& args) {
    return handle_null_satisfaction(args, QV_TRY(decimal_double_type(args)));
}

Schema get_decimal_double_or_nullish_from_schema(const Schema& schema) {
    const Satisfaction n = schema.satisfies(defs::NUMERIC);
    if (n == Satisfaction::Not)
        return Schema(Atomic::Null);
    const Satisfaction d = schema.satisfies(Schema(Atomic::Decimal));
    Schema t = d == Satisfaction::Not   ? Schema(Atomic::Double)
               : d == Satisfaction::May ? any_of({Atomic::Double, Atomic::Decimal})
                                        : Schema(Atomic::Decimal);
    if (n == Satisfaction::Must)
        return t;
    return Schema::union_(std::move(t), Schema(Atomic::Null));
}

// The representative of a member of a type set: the first member of an `AnyOf`, an atomic
// itself, `Unsat` for anything else.
static Schema representative(const Schema& t) {
    if (const SchemaSet* members = t.as_any_of())
        return members->empty() ? Schema() : members->front();
    if (t.as_atomic())
        return t;
    return Schema();
}

static bool greater(const Schema& a, const Schema& b) {
    return Schema::cmp(a, b) > 0;
}

// The widest numeric type of `types` (each the numeric part of one operand) and what it may
// overflow into, with the members of `nulls`; `Unsat` when nothing is left.
static Schema numeric_result(SchemaSet nulls, const SchemaSet& types) {
    Schema floor;
    for (const Schema& t : types) {
        Schema r = representative(t);
        if (greater(r, floor))
            floor = std::move(r);
    }
    SchemaSet result = std::move(nulls);
    for (const Schema& t : types) {
        auto take = [&](const Schema& atomic) {
            if (atomic.as_atomic() && greater(atomic, floor))
                result.insert(atomic);
        };
        if (const SchemaSet* members = t.as_any_of()) {
            for (const Schema& m : *members)
                take(m);
        } else {
            take(t);
        }
    }
    result.insert(std::move(floor));
    Schema r = Schema::any_of(std::move(result)).simplify();
    if (!r.is_unsat() && r.satisfies(Schema(Atomic::Long)) != Satisfaction::Not)
        r = Schema::union_(std::move(r), Schema(Atomic::Double));
    if (!r.is_unsat() && r.satisfies(Schema(Atomic::Integer)) != Satisfaction::Not)
        r = Schema::union_(std::move(r), Schema(Atomic::Long));
    return r;
}

DeriveResult get_numeric_operator_schema(Arguments& args, const std::string& operator_display) {
    if (args.empty())
        return common::err(Error::not_enough_arguments(operator_display));
    SchemaSet nulls;
    SchemaSet types;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const Schema* schema = QV_TRY(args.schema(i));
        const Satisfaction s = schema->satisfies(defs::NULLISH);
        if (s == Satisfaction::Must)
            return Schema(Atomic::Null);
        if (s == Satisfaction::May)
            nulls.insert(Schema(Atomic::Null));
        types.insert(schema->intersection(defs::NUMERIC));
    }
    return numeric_result(std::move(nulls), types);
}

static Schema sum_type_of_numbers(const Schema& items) {
    // An array may hold numbers of one member only: each member's sum type is possible
    // ([Long(2)] sums to a long though the items may also be doubles).
    if (const SchemaSet* members = items.as_any_of()) {
        Schema united(Atomic::Integer);
        for (const Schema& m : *members)
            united = Schema::union_(std::move(united), sum_type_of_numbers(m));
        return united;
    }
    const Atomic* a = items.as_atomic();
    if (a == nullptr)
        return Schema(Atomic::Integer);
    switch (*a) {
        case Atomic::Integer:
            return defs::NUMERIC->clone();
        case Atomic::Long:
            return any_of({Atomic::Long, Atomic::Double, Atomic::Decimal});
        case Atomic::Double:
            return any_of({Atomic::Double, Atomic::Decimal});
        case Atomic::Decimal:
            return Schema(Atomic::Decimal);
        default:
            return Schema(Atomic::Integer);
    }
}

Schema get_sum_type(const Schema& items) {
    // An array without a number in it (an empty one included) sums to the integer 0.
    return Schema::union_(sum_type_of_numbers(items), Schema(Atomic::Integer));
}

Schema array_elements(const Schema& schema, bool* had_array) {
    auto one = [&](const Schema& s) -> Schema {
        if (const Schema* items = s.as_array()) {
            if (had_array)
                *had_array = true;
            return *items;
        }
        return s;
    };
    const SchemaSet* members = schema.as_any_of();
    if (members == nullptr)
        return one(schema);
    Schema united;
    for (const Schema& m : *members)
        united = Schema::union_(std::move(united), one(m));
    return united;
}

// The values an operator of several values ("$avg", "$sum", "$stdDevPop", ...) works on when it
// has one argument: in an expression, the elements of an array (the argument itself when it is
// no array); in an accumulator, each document's value whole.
static Schema single_argument_values(const Schema& argument, const ResultSetState& state,
                                     bool* had_array) {
    if (state.accumulator_context)
        return argument;
    return array_elements(argument, had_array);
}

DeriveResult average_rule(Arguments& args) {
    if (args.size() == 1) {
        bool had_array = false;
        const Schema values =
            single_argument_values(*QV_TRY(args.schema(0)), args.state(), &had_array);
        Schema r = get_decimal_double_or_nullish_from_schema(values);
        // The average of an empty array is null.
        return had_array ? Schema::union_(std::move(r), Schema(Atomic::Null)).simplify() : r;
    }
    // Arguments that are no numbers are left out; the average of none of them is null, so the
    // result is certain not to be null only when one argument is certain to be a number.
    Schema t = QV_TRY(decimal_double_type(args));
    if (t == Schema(Atomic::Null))
        return t;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (QV_TRY(args.schema(i))->satisfies(defs::NUMERIC) == Satisfaction::Must)
            return t;
    }
    return nullable_by(Satisfaction::May, std::move(t));
}

DeriveResult statistics_rule(Arguments& args, bool standard_deviation) {
    SchemaSet all;
    if (args.size() == 1) {
        all.insert(single_argument_values(*QV_TRY(args.schema(0)), args.state(), nullptr)
                       .upconvert_missing_to_null());
    } else {
        for (std::size_t i = 0; i < args.size(); ++i)
            all.insert(QV_TRY(args.schema(i))->upconvert_missing_to_null());
    }
    const Schema a = Schema::any_of(std::move(all)).simplify();
    SchemaSet result{Schema(Atomic::Null)};
    // A standard deviation is a double whatever its numbers; a covariance of decimals is one.
    if (a.satisfies(Schema(Atomic::Decimal)) != Satisfaction::Not) {
        result.insert(Schema(standard_deviation ? Atomic::Double : Atomic::Decimal));
    }
    if (a.satisfies(any_of({Atomic::Integer, Atomic::Long, Atomic::Double})) != Satisfaction::Not)
        result.insert(Schema(Atomic::Double));
    return Schema::any_of(std::move(result)).simplify();
}

DeriveResult bitwise_rule(Arguments& args) {
    const Satisfaction s = QV_TRY(arguments_schema_satisfies(args, Schema(Atomic::Long)));
    Schema t = s == Satisfaction::Must  ? Schema(Atomic::Long)
               : s == Satisfaction::May ? any_of({Atomic::Integer, Atomic::Long})
                                        : Schema(Atomic::Integer);
    // A null operand gives null, whatever the filter around the expression needs.
    return handle_null_satisfaction(args, std::move(t));
}

DeriveResult addition_rule(Arguments& args, const std::string& operator_display) {
    SchemaSet all;
    for (std::size_t i = 0; i < args.size(); ++i)
        all.insert(QV_TRY(args.schema(i))->upconvert_missing_to_null());
    const Schema date(Atomic::Date);
    bool any_date = false;
    for (const Schema& s : all) {
        if (s.satisfies(date) == Satisfaction::Not)
            continue;
        if (s.satisfies(defs::DATE_OR_NULLISH) == Satisfaction::Must)
            return handle_null_satisfaction(args, date);
        any_date = true;
    }
    Schema r = QV_TRY(get_numeric_operator_schema(args, operator_display));
    if (!any_date)
        return r;
    return any_of({std::move(r), date}).simplify();
}

DeriveResult sum_rule(Arguments& args, const std::string& operator_display) {
    if (args.empty())
        return common::err(Error::not_enough_arguments(operator_display));
    std::vector<Schema> values;
    if (args.size() == 1) {
        const Schema& argument = *QV_TRY(args.schema(0));
        if (const Schema* items = argument.as_array())
            return get_sum_type(*items);
        values.push_back(single_argument_values(argument, args.state(), nullptr));
    } else {
        for (std::size_t i = 0; i < args.size(); ++i)
            values.push_back(*QV_TRY(args.schema(i)));
    }
    // Values that are no numbers (null and missing among them) are left out, and the sum of
    // none is the integer 0: the sum is never null.
    SchemaSet types;
    bool none_certain = true;
    for (const Schema& v : values) {
        Schema numbers = v.intersection(defs::NUMERIC);
        if (!numbers.is_unsat())
            types.insert(std::move(numbers));
        none_certain = none_certain && v.satisfies(defs::NUMERIC) != Satisfaction::Must;
    }
    Schema r = numeric_result({}, types);
    if (r.is_unsat())
        return Schema(Atomic::Integer);
    if (none_certain)
        r = Schema::union_(std::move(r), Schema(Atomic::Integer)).simplify();
    return r;
}

// The type of one pair of alternatives of a subtraction, or nothing when it fails.
static std::optional<Atomic> subtraction_pair_type(const Schema& l, const Schema& r) {
    auto is = [](const Schema& s, Atomic a) {
        const Atomic* x = s.as_atomic();
        return x && *x == a;
    };
    if (is(l, Atomic::Null) || is(r, Atomic::Null))
        return Atomic::Null;
    if (is(l, Atomic::Date) && is(r, Atomic::Date))
        return Atomic::Long;
    if (is(l, Atomic::Date))
        return Atomic::Date;
    if (is(r, Atomic::Date))
        return std::nullopt;
    for (Atomic a : {Atomic::Decimal, Atomic::Double, Atomic::Long}) {
        if (is(l, a) || is(r, a))
            return a;
    }
    if (is(l, Atomic::Integer) || is(r, Atomic::Integer))
        return Atomic::Integer;  // stands for INTEGRAL
    return std::nullopt;
}

DeriveResult subtraction_rule(Arguments& args, const std::string& operator_display) {
    if (args.size() < 2)
        return common::err(Error::not_enough_arguments(operator_display));
    const Schema a = QV_TRY(args.schema(0))->upconvert_missing_to_null();
    const Schema b = QV_TRY(args.schema(1))->upconvert_missing_to_null();
    SchemaSet types;
    for (const auto& [l, r] : a.cartesian_product(b)) {
        const std::optional<Atomic> t = subtraction_pair_type(l, r);
        if (!t)
            continue;
        if (*t == Atomic::Integer) {
            types.insert(defs::INTEGRAL->clone());
        } else if (*t == Atomic::Long && l != Schema(Atomic::Date)) {
            // A difference of longs that leaves their range is a double (two dates give a long
            // of milliseconds).
            types.insert(Schema(Atomic::Long));
            types.insert(Schema(Atomic::Double));
        } else {
            types.insert(Schema(*t));
        }
    }
    return Schema::any_of(std::move(types)).simplify();
}

DeriveResult remainder_rule(Arguments& args, const std::string& operator_display) {
    if (args.size() < 2)
        return common::err(Error::not_enough_arguments(operator_display));
    Schema a = QV_TRY(args.schema(0))->intersection(defs::NUMERIC_OR_NULLISH);
    Schema b = QV_TRY(args.schema(1))->intersection(defs::NUMERIC_OR_NULLISH);
    const Satisfaction na = a.satisfies(defs::NULLISH);
    const Satisfaction nb = b.satisfies(defs::NULLISH);
    if (na == Satisfaction::Must || nb == Satisfaction::Must)
        return Schema(Atomic::Null);
    auto rep = [](const Schema& s) -> std::optional<Schema> {
        if (s.as_atomic() || s.as_any_of())
            return representative(s);
        return std::nullopt;
    };
    Schema floor;
    if (auto ra = rep(a), rb = rep(b); ra && rb)
        floor = greater(*ra, *rb) ? std::move(*ra) : std::move(*rb);
    Schema u = Schema::union_(std::move(a), std::move(b));
    Schema result;
    if (SchemaSet* members = u.as_any_of()) {
        SchemaSet kept;
        for (const Schema& m : *members) {
            if (!greater(floor, m))
                kept.insert(m);
        }
        result = Schema::any_of(std::move(kept)).simplify();
    } else {
        result = std::move(u);
    }
    // A null operand gives a null remainder, so the null part stays in the result.
    if (na == Satisfaction::May || nb == Satisfaction::May)
        result = any_of({std::move(result), Schema(Atomic::Null)}).simplify();
    return result;
}

}  // namespace schema_derivation
