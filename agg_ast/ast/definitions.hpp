/*
 * Declares the typed tree that a view's aggregation pipeline is read into, and the two choice
 * templates its variant types are built from. Choice wraps a std::variant whose index is the Kind
 * enumerator, so each Kind enum must list its variants in the order of the alternatives.
 * ErasedChoice keeps a Kind tag beside a heap holder with virtual clone and equality, and its
 * visit dispatches through a table with one function per kind. The X-macro lists for positional
 * operators, named-argument operators, match operators and stages each expand into an enum, and
 * where needed into a kind-to-payload mapping, so each list's order is its enum's order.
 */
#pragma once
// The pipeline tree: aggregation stages, expressions with their operators, and the match
// language, as read from a view's pipeline.
//
// Every node owns everything below it (no sharing, no cycles) and has value semantics: copies
// are deep, == is structural (insertion-ordered maps compare entry by entry in order, doubles as
// IEEE numbers, BSON values by the BSON layer's equality) and common::debug_string gives the
// derived debug form (agg_ast/ast/debug.hpp).
//
// Records are plain structs whose members are named as in the pipeline format's documentation
// (`if_`, `else_`, `case_` and `default_` carry a trailing underscore because the plain names
// are C++ keywords; the debug text uses the plain names). A choice between named variants is a
// Choice<Kind, ...> (an ErasedChoice for the many variants of Stage and TaggedOperator): `kind()`
// tells the variant, `get<Kind::X>()` gives its payload, and `Type(as<Kind::X>, payload)` builds
// one. Variants that hold nothing hold an empty marker.
//
// Trees read from BSON nest at most a small multiple of MAX_NESTING levels (content.hpp), so
// the recursive copy, comparison, printing and destruction stay far from the stack limit.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "bson/value.hpp"
#include "common/box.hpp"
#include "common/index_map.hpp"

namespace agg_ast::definitions {

// Declared ahead because records below hold these recursive types, through Box or std::vector,
// before the types are complete.
struct Expression;
struct Stage;
struct MatchExpression;

// ---------------------------------------------------------------------------------------------
// Building blocks

using common::Box;

// An insertion-ordered map from text keys, in the order of the document it was read from.
template <class V>
using OrderedMap = common::IndexMap<std::string, V>;

// Exactly two BSON values, first then second (a lower and an upper bound, a point).
using BsonPair = std::array<bson::Value, 2>;

// Selects a variant when building a Choice: Stage(as<StageKind::Limit>, std::int64_t{5}).
template <auto K>
struct VariantTag {
    // Explicit, so a braced {} argument can never become a tag and select a variant by accident;
    // only the as<K> objects act as tags.
    explicit VariantTag() = default;
};
// One constant per kind; its type carries K, which lets the tag constructors of Choice and
// ErasedChoice fix the variant at compile time.
template <auto K>
inline constexpr VariantTag<K> as{};

// A value that is one of several named variants; Kind enumerates them in declaration order.
template <class Kind, class... Ts>
struct Choice {
    using kind_type = Kind;
    using variant_type = std::variant<Ts...>;
    // Public, so callers may std::visit it directly, as the debug printer does; value.index()
    // equals the numeric value of kind().
    variant_type value;

    // Value-initialises the first alternative, as std::variant does, and compiles only when that
    // alternative can be default-constructed. Example: a default Expression is a Ref with kind
    // FieldRef and an empty name.
    Choice() = default;
    // The kind is cast straight to a variant index, so every Kind enum must list its variants in
    // the order of Ts. This is also the only way to build a variant whose payload type repeats,
    // such as MatchLogical's And, Or and Nor. Example: SortArraySpec(as<SortArraySpecKind::Keys>,
    // map) builds index 1.
    template <Kind K, class... Args>
    explicit Choice(VariantTag<K>, Args&&... args)
        : value(std::in_place_index<static_cast<std::size_t>(K)>, std::forward<Args>(args)...) {}
    // From a payload whose type is that of exactly one variant. Explicit, and only for exact
    // types: an implicit or general conversion would let a payload pass for its container (a
    // list of expressions for an expression) and make the recursive types' constructibility
    // depend on itself.
    template <class T, class P = std::decay_t<T>,
              class = std::enable_if_t<(std::is_same_v<P, Ts> + ...) == 1>>
    explicit Choice(T&& payload)
        : value(std::in_place_index<index_of<P>()>, std::forward<T>(payload)) {}

    // Correct only because each Kind enumerator's value equals the index of its alternative,
    // counting from 0.
    Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
    bool is(Kind k) const noexcept { return kind() == k; }

    // Throws std::bad_variant_access, as std::get does, when another variant is active.
    template <Kind K>
    auto& get() {
        return std::get<static_cast<std::size_t>(K)>(value);
    }
    template <Kind K>
    const auto& get() const {
        return std::get<static_cast<std::size_t>(K)>(value);
    }
    // Null when another variant is active, which makes it a one-step test and read, as in
    // field_name_of.
    template <Kind K>
    auto* get_if() noexcept {
        return std::get_if<static_cast<std::size_t>(K)>(&value);
    }
    template <Kind K>
    const auto* get_if() const noexcept {
        return std::get_if<static_cast<std::size_t>(K)>(&value);
    }

    // Equal only when the same index is active and those payloads compare equal, so an And of no
    // expressions differs from an Or of none even though both hold an empty vector.
    bool operator==(const Choice&) const = default;

  private:
    // Finds the position of the single alternative of type P. The payload constructor's enable_if
    // has already required exactly one match, so the scan stops inside the array.
    template <class P>
    static constexpr std::size_t index_of() {
        constexpr bool matches[] = {std::is_same_v<P, Ts>...};
        std::size_t i = 0;
        while (!matches[i])
            ++i;
        return i;
    }
};

// The payload of a variant that holds nothing.
template <class Tag>
struct Unit {
    // A separate Tag for each use gives each marker its own type, so ProjectItem's Exclusion and
    // Inclusion markers can each be built from their payload alone; all markers of one type
    // compare equal.
    bool operator==(const Unit&) const = default;
};

// A choice between many named variants, each with a payload of its own type: the same interface
// as Choice (kind(), is(), get<K>(), get_if<K>(), Type(as<K>, payload)), plus visit(). The payload
// is held behind a small type-erased holder rather than in a std::variant of dozens of
// alternatives, whose nested type names would swell every object file that copies or compares
// the tree. PayloadOf<K>::type is the payload of variant K; Kind has `count` variants. A
// moved-from choice holds no payload: it may be assigned, copied, compared and destroyed.
template <class Kind, template <Kind> class PayloadOf, std::size_t count>
class ErasedChoice {
  public:
    using kind_type = Kind;
    // PayloadOf<K>::type comes from one specialisation per kind, TaggedRecord or StagePayload, so
    // a kind without a specialisation fails to compile at its first use.
    template <Kind K>
    using payload_type = typename PayloadOf<K>::type;

    // The payload is taken by value and moved into a fresh holder; it must convert to the payload
    // type of K, which the tag fixes. Example: Stage(as<StageKind::Count>, std::string("n")) holds
    // a Holder<std::string>.
    template <Kind K>
    ErasedChoice(VariantTag<K>, payload_type<K> payload)
        : kind_(K), payload_(std::make_unique<Holder<payload_type<K>>>(std::move(payload))) {}
    // Makes a deep copy: the holder's virtual clone copy-constructs the payload, so two choices
    // never share a payload, and a moved-from source copies as another empty choice.
    ErasedChoice(const ErasedChoice& other) : kind_(other.kind_), payload_(other.clone()) {}
    // The defaulted moves only transfer the holder pointer, so moving a Stage or TaggedOperator
    // never copies its payload; kind_ is copied and the source's payload_ is left null.
    ErasedChoice(ErasedChoice&&) noexcept = default;
    // The clone is made before payload_ is replaced, and kind_ is set only afterwards, so a copy
    // that throws leaves this choice as it was; self-assignment skips the needless clone.
    ErasedChoice& operator=(const ErasedChoice& other) {
        if (this != &other) {
            payload_ = other.clone();
            kind_ = other.kind_;
        }
        return *this;
    }
    ErasedChoice& operator=(ErasedChoice&&) noexcept = default;
    ~ErasedChoice() = default;

    Kind kind() const noexcept { return kind_; }
    bool is(Kind k) const noexcept { return kind_ == k; }

    // The payload; requires kind() == K.
    template <Kind K>
    payload_type<K>& get() {
        // Unchecked downcast: the holder has the payload type of kind(), so K must equal kind()
        // and a payload must be present.
        return static_cast<Holder<payload_type<K>>&>(*payload_).value;
    }
    template <Kind K>
    const payload_type<K>& get() const {
        return static_cast<const Holder<payload_type<K>>&>(*payload_).value;
    }
    // The payload, or null for another variant.
    template <Kind K>
    payload_type<K>* get_if() noexcept {
        // Compares the stored kind only; the holder type then matches, because each kind maps to
        // exactly one payload type.
        return kind_ == K ? &get<K>() : nullptr;
    }
    template <Kind K>
    const payload_type<K>* get_if() const noexcept {
        return kind_ == K ? &get<K>() : nullptr;
    }

    // Calls f with the payload, as `const Payload&`.
    template <class F>
    decltype(auto) visit(F&& f) const {
        // Every arm must return the same type R, which is the result of f on kind 0's payload; the
        // results of the other arms convert to R. Example: a lambda that returns void works for
        // any kind.
        return visit_kinds(f, std::make_index_sequence<count>{});
    }

    // The same variant (variants that share a payload type stay apart) and equal payloads.
    bool operator==(const ErasedChoice& other) const {
        // Two empty, moved-from choices are equal, and an empty choice equals no choice that has a
        // payload.
        if (!payload_ || !other.payload_)
            return payload_ == other.payload_;
        // The kind is compared first because equals downcasts the other holder to its own type,
        // which is valid only for the same kind. This also keeps Trim and LTrim unequal even
        // though both use the Trim record.
        return kind_ == other.kind_ && payload_->equals(*other.payload_);
    }

  private:
    // A type-erased interface: each holder can copy itself and compare itself with another holder,
    // which is all that the copy operations and operator== need.
    struct HolderBase {
        virtual ~HolderBase() = default;
        virtual std::unique_ptr<HolderBase> clone() const = 0;
        virtual bool equals(const HolderBase& other) const = 0;
    };
    // There is one Holder type per payload type, and kinds that share a payload type share it,
    // which is why equals alone cannot tell such kinds apart.
    template <class P>
    struct Holder final : HolderBase {
        explicit Holder(P v) : value(std::move(v)) {}
        std::unique_ptr<HolderBase> clone() const override {
            // Copy-constructs the payload, so each copy is as deep as the payload's own copy.
            return std::make_unique<Holder>(value);
        }
        // Only called for holders of the same variant, hence of the same payload type.
        bool equals(const HolderBase& other) const override {
            return value == static_cast<const Holder&>(other).value;
        }
        P value;
    };

    std::unique_ptr<HolderBase> clone() const { return payload_ ? payload_->clone() : nullptr; }

    // R is the result of f on the payload of kind 0: the Accumulator record for TaggedOperator,
    // the Collection record for Stage.
    template <class F, std::size_t... I>
    decltype(auto) visit_kinds(F& f, std::index_sequence<I...>) const {
        using R = decltype(f(get<static_cast<Kind>(0)>()));
        using Call = R (*)(const ErasedChoice&, F&);
        static constexpr Call CALLS[] = {[](const ErasedChoice& c, F& fn) -> R {
            return fn(c.template get<static_cast<Kind>(I)>());
        }...};
        // kind_ comes only from a tag or a copy, so it always indexes one of the count entries.
        return CALLS[static_cast<std::size_t>(kind_)](*this, f);
    }

    // Set together with the payload and changed only by whole assignment.
    Kind kind_;
    // Null only for a moved-from choice or a copy of one.
    std::unique_ptr<HolderBase> payload_;
};

// ---------------------------------------------------------------------------------------------
// References and literals

enum class RefKind : std::uint8_t { FieldRef, VariableRef };

// "$path" is a field reference holding "path"; "$$name" a variable reference holding "name".
struct Ref {
    // The default is a field reference with an empty path, which is what a default Expression
    // holds.
    RefKind kind = RefKind::FieldRef;
    std::string name;

    // path and name are stored without the leading "$" or "$$"; written() adds them back.
    static Ref field(std::string path) { return {RefKind::FieldRef, std::move(path)}; }
    static Ref variable(std::string name) { return {RefKind::VariableRef, std::move(name)}; }

    // The reference as written: "$" + path or "$$" + name.
    std::string written() const;

    // The kind takes part in equality, so a field and a variable with the same name are different
    // references.
    bool operator==(const Ref&) const = default;
};

// Each enumerator's value is the index of its alternative in LiteralValue, so
// get<LiteralKind::K>() reaches the right type; this order must follow the Choice's type list.
// Example: Int32 is 7, the index of std::int32_t.
enum class LiteralKind : std::uint8_t {
    Double,
    String,
    Boolean,
    Null,
    RegularExpression,
    JavaScriptCode,
    JavaScriptCodeWithScope,
    Int32,
    Int64,
    Timestamp,
    Binary,
    ObjectId,
    DateTime,
    Symbol,
    Decimal128,
    // MaxKey comes before MinKey here, as in LiteralValue's type list; moving only one of the two
    // would pair the kind with the wrong type.
    Undefined,
    MaxKey,
    MinKey,
    DbPointer,
    // Only the value of "$literal" is an array or a document literal: written anywhere else, an
    // array or a document is an expression of its elements or fields.
    Array,
    // Array and Document come last, after every scalar type; LiteralValue::of can produce them,
    // but from_bson never does.
    Document,
};

// A literal: a scalar BSON value, or the array or document that "$literal" holds as written.
struct LiteralValue
    : Choice<LiteralKind, double, std::string, bool, bson::Null, bson::Regex, bson::JavaScriptCode,
             bson::JavaScriptCodeWithScope, std::int32_t, std::int64_t, bson::Timestamp,
             bson::Binary, bson::ObjectId, bson::DateTime, bson::Symbol, bson::Decimal128,
             bson::Undefined, bson::MaxKey, bson::MinKey, bson::DbPointer, bson::Array,
             bson::Document> {
    using Choice::Choice;

    // The literal of a scalar BSON value; none for an array or a document.
    static std::optional<LiteralValue> from_bson(const bson::Value& value);
    // The literal of any BSON value, arrays and documents included.
    static LiteralValue of(bson::Value value);
    // Builds a BSON value from whichever alternative is active, arrays and documents included.
    bson::Value to_bson() const;
};

// ---------------------------------------------------------------------------------------------
// Positional ("untagged") operators

// X(Variant, "keyword") for each of the 149 positional operators, in declaration order.
#define AGG_AST_UNTAGGED_OPERATORS(X)        \
    X(Abs, "$abs")                           \
    X(Acos, "$acos")                         \
    X(Acosh, "$acosh")                       \
    X(Asin, "$asin")                         \
    X(Asinh, "$asinh")                       \
    X(Atan, "$atan")                         \
    X(Atan2, "$atan2")                       \
    X(Atanh, "$atanh")                       \
    X(Add, "$add")                           \
    X(AddToSet, "$addToSet")                 \
    X(AllElementsTrue, "$allElementsTrue")   \
    X(And, "$and")                           \
    X(AnyElementTrue, "$anyElementTrue")     \
    X(ArrayElemAt, "$arrayElemAt")           \
    X(ArrayToObject, "$arrayToObject")       \
    X(Avg, "$avg")                           \
    X(BinarySize, "$binarySize")             \
    X(BitAnd, "$bitAnd")                     \
    X(BitNot, "$bitNot")                     \
    X(BitOr, "$bitOr")                       \
    X(BitXor, "$bitXor")                     \
    X(BsonSize, "$bsonSize")                 \
    X(Ceil, "$ceil")                         \
    X(Cmp, "$cmp")                           \
    X(Coalesce, "$coalesce")                 \
    X(Concat, "$concat")                     \
    X(ConcatArrays, "$concatArrays")         \
    X(Cond, "$cond")                         \
    X(Cos, "$cos")                           \
    X(Cosh, "$cosh")                         \
    X(CovariancePop, "$covariancePop")       \
    X(CovarianceSamp, "$covarianceSamp")     \
    X(DegreesToRadians, "$degreesToRadians") \
    X(Count, "$count")                       \
    X(Divide, "$divide")                     \
    X(Eq, "$eq")                             \
    X(Exp, "$exp")                           \
    X(First, "$first")                       \
    X(Floor, "$floor")                       \
    X(Gt, "$gt")                             \
    X(Gte, "$gte")                           \
    X(IfNull, "$ifNull")                     \
    X(In, "$in")                             \
    X(NotIn, "$nin")                         \
    X(IndexOfArray, "$indexOfArray")         \
    X(IndexOfBytes, "$indexOfBytes")         \
    X(IndexOfCP, "$indexOfCP")               \
    X(Is, "$is")                             \
    X(IsArray, "$isArray")                   \
    X(IsNumber, "$isNumber")                 \
    X(Last, "$last")                         \
    X(Literal, "$literal")                   \
    X(Locf, "$locf")                         \
    X(Log, "$log")                           \
    X(Log10, "$log10")                       \
    X(Ln, "$ln")                             \
    X(Lt, "$lt")                             \
    X(Lte, "$lte")                           \
    X(Max, "$max")                           \
    X(Meta, "$meta")                         \
    X(Min, "$min")                           \
    X(MergeObjects, "$mergeObjects")         \
    X(Mod, "$mod")                           \
    X(ZqlBetween, "$zqlBetween")             \
    X(Multiply, "$multiply")                 \
    X(Ne, "$ne")                             \
    X(Not, "$not")                           \
    X(NullIf, "$nullIf")                     \
    X(NumberDouble, "$numberDouble")         \
    X(ObjectToArray, "$objectToArray")       \
    X(Or, "$or")                             \
    X(Pow, "$pow")                           \
    X(Push, "$push")                         \
    X(RadiansToDegrees, "$radiansToDegrees") \
    X(Rand, "$rand")                         \
    X(Range, "$range")                       \
    X(ReverseArray, "$reverseArray")         \
    X(Round, "$round")                       \
    X(SampleRate, "$sampleRate")             \
    X(SetEquals, "$setEquals")               \
    X(SetIntersection, "$setIntersection")   \
    X(SetDifference, "$setDifference")       \
    X(SetUnion, "$setUnion")                 \
    X(SetIsSubset, "$setIsSubset")           \
    X(Sin, "$sin")                           \
    X(Sinh, "$sinh")                         \
    X(Size, "$size")                         \
    X(Slice, "$slice")                       \
    X(Split, "$split")                       \
    X(SqlAnd, "$sqlAnd")                     \
    X(SqlBetween, "$sqlBetween")             \
    X(SqlBitLength, "$sqlBitLength")         \
    X(SqlCos, "$sqlCos")                     \
    X(SqlEq, "$sqlEq")                       \
    X(SqlGt, "$sqlGt")                       \
    X(SqlGte, "$sqlGte")                     \
    X(SqlIn, "$sqlIn")                       \
    X(SqlIndexOfCP, "$sqlIndexOfCP")         \
    X(SqlIs, "$sqlIs")                       \
    X(SqlLog, "$sqlLog")                     \
    X(SqlLt, "$sqlLt")                       \
    X(SqlLte, "$sqlLte")                     \
    X(SqlMod, "$sqlMod")                     \
    X(SqlNe, "$sqlNe")                       \
    X(SqlNeg, "$sqlNeg")                     \
    X(SqlNot, "$sqlNot")                     \
    X(SqlOr, "$sqlOr")                       \
    X(SqlPos, "$sqlPos")                     \
    X(SqlRound, "$sqlRound")                 \
    X(SqlSin, "$sqlSin")                     \
    X(SqlSlice, "$sqlSlice")                 \
    X(SqlSize, "$sqlSize")                   \
    X(SqlSplit, "$sqlSplit")                 \
    X(SqlSqrt, "$sqlSqrt")                   \
    X(SqlStrLenCP, "$sqlStrLenCP")           \
    X(SqlStrLenBytes, "$sqlStrLenBytes")     \
    X(SqlSubstrCP, "$sqlSubstrCP")           \
    X(SqlSum, "$sqlSum")                     \
    X(SqlTan, "$sqlTan")                     \
    X(SqlToLower, "$sqlToLower")             \
    X(SqlToUpper, "$sqlToUpper")             \
    X(Sqrt, "$sqrt")                         \
    X(StdDevPop, "$stdDevPop")               \
    X(StdDevSamp, "$stdDevSamp")             \
    X(Strcasecmp, "$strcasecmp")             \
    X(StrLenBytes, "$strLenBytes")           \
    X(StrLenCP, "$strLenCP")                 \
    X(Substr, "$substr")                     \
    X(SubstrBytes, "$substrBytes")           \
    X(SubstrCP, "$substrCP")                 \
    X(Subtract, "$subtract")                 \
    X(Sum, "$sum")                           \
    X(Tan, "$tan")                           \
    X(Tanh, "$tanh")                         \
    X(ToBool, "$toBool")                     \
    X(ToDate, "$toDate")                     \
    X(ToDecimal, "$toDecimal")               \
    X(ToDouble, "$toDouble")                 \
    X(ToHashedIndexKey, "$toHashedIndexKey") \
    X(ToInt, "$toInt")                       \
    X(ToLong, "$toLong")                     \
    X(ToObjectId, "$toObjectId")             \
    X(ToString, "$toString")                 \
    X(ToLower, "$toLower")                   \
    X(ToUpper, "$toUpper")                   \
    X(Trunc, "$trunc")                       \
    X(TSIncrement, "$tsIncrement")           \
    X(TSSecond, "$tsSecond")                 \
    X(Type, "$type")

// Generated from the list, so each enumerator's value is its position in the list; the
// std::uint8_t base allows at most 256 entries.
enum class UntaggedOperatorName : std::uint8_t {
#define AGG_AST_ENUM_ENTRY(name, keyword) name,
    AGG_AST_UNTAGGED_OPERATORS(AGG_AST_ENUM_ENTRY)
#undef AGG_AST_ENUM_ENTRY
};

// The keyword as written, "$" included ("$add").
std::string_view keyword(UntaggedOperatorName op);
// The display form: the keyword as a JSON string, quotes included ("\"$add\"").
std::string display(UntaggedOperatorName op);
// The variant name of the debug text ("Add").
std::string_view variant_name(UntaggedOperatorName op);

struct UntaggedOperator {
    // When value-initialised, op is Abs, the first enumerator.
    UntaggedOperatorName op{};
    // A vector, which accepts Expression while that type is still incomplete.
    std::vector<Expression> args;

    // Defaulted: operators are equal when they have the same name and argument lists that are
    // equal element by element.
    bool operator==(const UntaggedOperator&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Argument records of the named-argument ("tagged") operators

struct Accumulator {
    // Required arguments are Box<Expression>, optional ones std::optional<Box<Expression>> and
    // lists std::vector<Expression>, the pattern that the records below mostly follow. Box lets a
    // record hold an Expression before that type is complete.
    Box<Expression> init;
    // An absent list and an empty list differ: std::nullopt compares unequal to an empty vector.
    std::optional<std::vector<Expression>> init_args;
    Box<Expression> accumulate;
    std::vector<Expression> accumulate_args;
    Box<Expression> merge;
    std::optional<Box<Expression>> finalize;
    std::string lang;
    bool operator==(const Accumulator&) const = default;
};

// Top and Bottom have the same fields but remain separate types, each the record of a single kind.
struct Top {
    Box<Expression> sort_by;
    Box<Expression> output;
    bool operator==(const Top&) const = default;
};

struct Bottom {
    Box<Expression> sort_by;
    Box<Expression> output;
    bool operator==(const Bottom&) const = default;
};

// One record serves both TopN and BottomN; only the TaggedOperator kind tells them apart.
struct TopBottomN {
    Box<Expression> sort_by;
    Box<Expression> output;
    // n is a fixed integer, not an expression, and defaults to 0.
    std::int64_t n = 0;
    bool operator==(const TopBottomN&) const = default;
};

struct Median {
    Box<Expression> input;
    std::string method;
    bool operator==(const Median&) const = default;
};

struct Percentile {
    Box<Expression> input;
    std::vector<Expression> p;
    std::string method;
    bool operator==(const Percentile&) const = default;
};

// Shared by FirstN, LastN, MaxNArrayElement and MinNArrayElement; here n is an expression.
struct NArrayOp {
    Box<Expression> input;
    Box<Expression> n;
    bool operator==(const NArrayOp&) const = default;
};

// Shared by the ten Sql kinds from SqlAvg to SqlSum.
struct SqlAccumulator {
    bool distinct = false;
    Box<Expression> var;
    std::optional<std::string> arg_is_possibly_doc;
    bool operator==(const SqlAccumulator&) const = default;
};

struct Derivative {
    Box<Expression> input;
    std::optional<std::string> unit;
    bool operator==(const Derivative&) const = default;
};

struct Integral {
    Box<Expression> input;
    std::optional<std::string> unit;
    bool operator==(const Integral&) const = default;
};

struct Shift {
    Box<Expression> output;
    // by is a fixed 32-bit offset, 0 by default.
    std::int32_t by = 0;
    std::optional<Box<Expression>> default_;
    bool operator==(const Shift&) const = default;
};

enum class ExpMovingAvgOptKind : std::uint8_t { N, Alpha };
// N holds a 32-bit integer and Alpha a double, two distinct types, so the payload constructor
// picks the variant by type: ExpMovingAvgOpt(0.5) is Alpha.
struct ExpMovingAvgOpt : Choice<ExpMovingAvgOptKind, std::int32_t, double> {
    using Choice::Choice;
};

struct ExpMovingAvg {
    Box<Expression> input;
    ExpMovingAvgOpt opt;
    bool operator==(const ExpMovingAvg&) const = default;
};

// An argument record with no fields, shared by DenseRank, DocumentNumber and Rank; any two
// EmptyDocs compare equal.
struct EmptyDoc {
    bool operator==(const EmptyDoc&) const = default;
};

// Shared by the date-part kinds from Hour to Year.
struct DateExpression {
    Box<Expression> date;
    std::optional<Box<Expression>> timezone;
    bool operator==(const DateExpression&) const = default;
};

struct DateToParts {
    Box<Expression> date;
    std::optional<Box<Expression>> timezone;
    std::optional<Box<Expression>> iso8601;  // absent is false
    bool operator==(const DateToParts&) const = default;
};

struct DateFromParts {
    std::optional<Box<Expression>> year;
    std::optional<Box<Expression>> iso_week_year;
    std::optional<Box<Expression>> month;
    std::optional<Box<Expression>> iso_week;
    std::optional<Box<Expression>> day;
    std::optional<Box<Expression>> iso_day_of_week;
    std::optional<Box<Expression>> hour;
    std::optional<Box<Expression>> minute;
    std::optional<Box<Expression>> second;
    std::optional<Box<Expression>> millisecond;
    std::optional<Box<Expression>> timezone;
    bool operator==(const DateFromParts&) const = default;
};

struct DateFromString {
    Box<Expression> date_string;
    std::optional<Box<Expression>> format;
    std::optional<Box<Expression>> timezone;
    std::optional<Box<Expression>> on_error;
    std::optional<Box<Expression>> on_null;
    bool operator==(const DateFromString&) const = default;
};

struct DateToString {
    Box<Expression> date;
    std::optional<Box<Expression>> format;
    std::optional<Box<Expression>> timezone;
    std::optional<Box<Expression>> on_null;
    bool operator==(const DateToString&) const = default;
};

// DateAdd and DateSubtract share a layout but remain separate types.
struct DateAdd {
    Box<Expression> start_date;
    Box<Expression> unit;
    Box<Expression> amount;
    std::optional<Box<Expression>> timezone;
    bool operator==(const DateAdd&) const = default;
};

struct DateSubtract {
    Box<Expression> start_date;
    Box<Expression> unit;
    Box<Expression> amount;
    std::optional<Box<Expression>> timezone;
    bool operator==(const DateSubtract&) const = default;
};

struct DateDiff {
    Box<Expression> start_date;
    Box<Expression> end_date;
    Box<Expression> unit;
    std::optional<Box<Expression>> timezone;
    std::optional<Box<Expression>> start_of_week;
    bool operator==(const DateDiff&) const = default;
};

struct DateTrunc {
    Box<Expression> date;
    Box<Expression> unit;
    std::optional<Box<Expression>> bin_size;
    std::optional<Box<Expression>> timezone;
    std::optional<Box<Expression>> start_of_week;
    bool operator==(const DateTrunc&) const = default;
};

// Shared by Trim, LTrim and RTrim.
struct Trim {
    Box<Expression> input;
    std::optional<Box<Expression>> chars;
    bool operator==(const Trim&) const = default;
};

// Shared by ReplaceAll and ReplaceOne.
struct Replace {
    Box<Expression> input;
    Box<Expression> find;
    Box<Expression> replacement;
    bool operator==(const Replace&) const = default;
};

// Shared by Regex, RegexFind and RegexFindAll.
struct RegexAggExpression {
    Box<Expression> input;
    Box<Expression> regex;
    std::optional<Box<Expression>> options;
    bool operator==(const RegexAggExpression&) const = default;
};

struct Like {
    Box<Expression> input;
    Box<Expression> pattern;
    std::optional<char32_t> escape;  // one Unicode scalar value
    bool operator==(const Like&) const = default;
};

struct Convert {
    Box<Expression> input;
    Box<Expression> to;
    // format is fixed text, while on_null and on_error are expressions.
    std::optional<std::string> format;
    std::optional<Box<Expression>> on_null;
    std::optional<Box<Expression>> on_error;
    bool operator==(const Convert&) const = default;
};

// Unlike in Convert, to is fixed text here, and on_null and on_error are required.
struct SqlConvert {
    Box<Expression> input;
    std::string to;
    Box<Expression> on_null;
    Box<Expression> on_error;
    bool operator==(const SqlConvert&) const = default;
};

struct SqlDivide {
    Box<Expression> dividend;
    Box<Expression> divisor;
    Box<Expression> on_error;
    bool operator==(const SqlDivide&) const = default;
};

// The argument record of the named-argument $cond; "$cond" also appears in the positional list, so
// the tree has a place for both forms.
struct Cond {
    Box<Expression> if_;
    Box<Expression> then;
    Box<Expression> else_;
    bool operator==(const Cond&) const = default;
};

struct SwitchCase {
    Box<Expression> case_;
    Box<Expression> then;
    bool operator==(const SwitchCase&) const = default;
};

struct Switch {
    // The branches keep their written order.
    std::vector<SwitchCase> branches;
    // Absent: a document that no branch takes fails the pipeline.
    std::optional<Box<Expression>> default_;
    bool operator==(const Switch&) const = default;
};

struct Let {
    // The bindings keep their written order.
    OrderedMap<Expression> vars;
    Box<Expression> inside;
    bool operator==(const Let&) const = default;
};

struct Function {
    Box<Expression> body;
    std::vector<Expression> args;
    std::string lang;
    bool operator==(const Function&) const = default;
};

struct GetField {
    std::string field;
    Box<Expression> input;
    bool operator==(const GetField&) const = default;
};

struct SetField {
    std::string field;
    Box<Expression> input;
    Box<Expression> value;
    bool operator==(const SetField&) const = default;
};

struct UnsetField {
    std::string field;
    Box<Expression> input;
    bool operator==(const UnsetField&) const = default;
};

struct Filter {
    Box<Expression> input;
    // An absent _as and an empty one are different values.
    std::optional<std::string> _as;
    Box<Expression> cond;
    std::optional<Box<Expression>> limit;
    bool operator==(const Filter&) const = default;
};

struct Map {
    Box<Expression> input;
    std::optional<std::string> _as;
    Box<Expression> inside;
    bool operator==(const Map&) const = default;
};

struct Reduce {
    Box<Expression> input;
    Box<Expression> initial_value;
    Box<Expression> inside;
    bool operator==(const Reduce&) const = default;
};

enum class SortArraySpecKind : std::uint8_t { Value, Keys };
// Value holds one std::int8_t and Keys a map of them; the types differ, so either variant can be
// built from its payload alone.
struct SortArraySpec : Choice<SortArraySpecKind, std::int8_t, OrderedMap<std::int8_t>> {
    using Choice::Choice;
};

struct SortArray {
    Box<Expression> input;
    SortArraySpec sort_by;
    bool operator==(const SortArray&) const = default;
};

struct Zip {
    Box<Expression> inputs;
    bool use_longest_length = false;
    std::optional<Box<Expression>> defaults;
    bool operator==(const Zip&) const = default;
};

// pipeline is a vector of Stage, which is still incomplete at this point.
struct Subquery {
    std::optional<std::string> db;
    std::optional<std::string> collection;
    std::optional<OrderedMap<Expression>> let_bindings;
    std::optional<std::vector<std::string>> output_path;
    std::vector<Stage> pipeline;
    bool operator==(const Subquery&) const = default;
};

struct SubqueryComparison {
    std::string op;
    std::string modifier;
    Box<Expression> arg;
    Box<Subquery> subquery;
    bool operator==(const SubqueryComparison&) const = default;
};

struct SubqueryExists {
    std::optional<std::string> db;
    std::optional<std::string> collection;
    std::optional<OrderedMap<Expression>> let_bindings;
    std::vector<Stage> pipeline;
    bool operator==(const SubqueryExists&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Named-argument ("tagged") operators

// X(Variant, "keyword", Record) for each of the 76 named-argument operators, in order.
#define AGG_AST_TAGGED_OPERATORS(X)                                  \
    X(Accumulator, "$accumulator", Accumulator)                      \
    X(Function, "$function", Function)                               \
    X(GetField, "$getField", GetField)                               \
    X(SetField, "$setField", SetField)                               \
    X(UnsetField, "$unsetField", UnsetField)                         \
    X(Switch, "$switch", Switch)                                     \
    X(Let, "$let", Let)                                              \
    X(SqlConvert, "$sqlConvert", SqlConvert)                         \
    X(Convert, "$convert", Convert)                                  \
    X(Like, "$like", Like)                                           \
    X(Regex, "$regexMatch", RegexAggExpression)                      \
    X(RegexFind, "$regexFind", RegexAggExpression)                   \
    X(RegexFindAll, "$regexFindAll", RegexAggExpression)             \
    X(SqlDivide, "$sqlDivide", SqlDivide)                            \
    X(Trim, "$trim", Trim)                                           \
    X(LTrim, "$ltrim", Trim)                                         \
    X(RTrim, "$rtrim", Trim)                                         \
    X(ReplaceAll, "$replaceAll", Replace)                            \
    X(ReplaceOne, "$replaceOne", Replace)                            \
    X(Subquery, "$subquery", Subquery)                               \
    X(SubqueryComparison, "$subqueryComparison", SubqueryComparison) \
    X(SubqueryExists, "$subqueryExists", SubqueryExists)             \
    X(Bottom, "$bottom", Bottom)                                     \
    X(BottomN, "$bottomN", TopBottomN)                               \
    X(Median, "$median", Median)                                     \
    X(Percentile, "$percentile", Percentile)                         \
    X(Top, "$top", Top)                                              \
    X(TopN, "$topN", TopBottomN)                                     \
    X(FirstN, "$firstN", NArrayOp)                                   \
    X(LastN, "$lastN", NArrayOp)                                     \
    X(Filter, "$filter", Filter)                                     \
    X(Map, "$map", Map)                                              \
    X(MaxNArrayElement, "$maxN", NArrayOp)                           \
    X(MinNArrayElement, "$minN", NArrayOp)                           \
    X(Reduce, "$reduce", Reduce)                                     \
    X(SortArray, "$sortArray", SortArray)                            \
    X(Zip, "$zip", Zip)                                              \
    X(Hour, "$hour", DateExpression)                                 \
    X(Minute, "$minute", DateExpression)                             \
    X(Second, "$second", DateExpression)                             \
    X(Millisecond, "$millisecond", DateExpression)                   \
    X(DayOfWeek, "$dayOfWeek", DateExpression)                       \
    X(DayOfMonth, "$dayOfMonth", DateExpression)                     \
    X(DayOfYear, "$dayOfYear", DateExpression)                       \
    X(IsoDayOfWeek, "$isoDayOfWeek", DateExpression)                 \
    X(IsoWeek, "$isoWeek", DateExpression)                           \
    X(IsoWeekYear, "$isoWeekYear", DateExpression)                   \
    X(Week, "$week", DateExpression)                                 \
    X(Month, "$month", DateExpression)                               \
    X(Year, "$year", DateExpression)                                 \
    X(DateToParts, "$dateToParts", DateToParts)                      \
    X(DateFromParts, "$dateFromParts", DateFromParts)                \
    X(DateFromString, "$dateFromString", DateFromString)             \
    X(DateToString, "$dateToString", DateToString)                   \
    X(DateAdd, "$dateAdd", DateAdd)                                  \
    X(DateSubtract, "$dateSubtract", DateSubtract)                   \
    X(DateDiff, "$dateDiff", DateDiff)                               \
    X(DateTrunc, "$dateTrunc", DateTrunc)                            \
    X(DenseRank, "$denseRank", EmptyDoc)                             \
    X(Derivative, "$derivative", Derivative)                         \
    X(DocumentNumber, "$documentNumber", EmptyDoc)                   \
    X(ExpMovingAvg, "$expMovingAvg", ExpMovingAvg)                   \
    X(Integral, "$integral", Integral)                               \
    X(Rank, "$rank", EmptyDoc)                                       \
    X(Shift, "$shift", Shift)                                        \
    X(Cond, "$cond", Cond)                                           \
    X(SqlAvg, "$sqlAvg", SqlAccumulator)                             \
    X(SqlCount, "$sqlCount", SqlAccumulator)                         \
    X(SqlFirst, "$sqlFirst", SqlAccumulator)                         \
    X(SqlLast, "$sqlLast", SqlAccumulator)                           \
    X(SqlMax, "$sqlMax", SqlAccumulator)                             \
    X(SqlMergeObjects, "$sqlMergeObjects", SqlAccumulator)           \
    X(SqlMin, "$sqlMin", SqlAccumulator)                             \
    X(SqlStdDevPop, "$sqlStdDevPop", SqlAccumulator)                 \
    X(SqlStdDevSamp, "$sqlStdDevSamp", SqlAccumulator)               \
    X(SqlSum, "$sqlSum", SqlAccumulator)

// Generated from the named-argument list, so an enumerator's value is its position;
// ErasedChoice::visit indexes its table by that value, and TaggedRecord maps it to a record.
enum class TaggedOperatorKind : std::uint8_t {
#define AGG_AST_ENUM_ENTRY(name, keyword, record) name,
    AGG_AST_TAGGED_OPERATORS(AGG_AST_ENUM_ENTRY)
#undef AGG_AST_ENUM_ENTRY
};

// The argument record of each kind.
template <TaggedOperatorKind K>
struct TaggedRecord;
// One specialisation per list entry gives the record of each kind; kinds that share a record, such
// as Trim, LTrim and RTrim, get the same type.
#define AGG_AST_TAGGED_RECORD(name, keyword, record) \
    template <>                                      \
    struct TaggedRecord<TaggedOperatorKind::name> {  \
        using type = record;                         \
    };
AGG_AST_TAGGED_OPERATORS(AGG_AST_TAGGED_RECORD)
#undef AGG_AST_TAGGED_RECORD

#define AGG_AST_COUNT(...) +1
inline constexpr std::size_t TAGGED_OPERATOR_COUNT = 0 AGG_AST_TAGGED_OPERATORS(AGG_AST_COUNT);

// A named-argument operator: its kind and the argument record of that kind.
struct TaggedOperator : ErasedChoice<TaggedOperatorKind, TaggedRecord, TAGGED_OPERATOR_COUNT> {
    using ErasedChoice::ErasedChoice;
};
// ---------------------------------------------------------------------------------------------
// Expressions

enum class ExpressionKind : std::uint8_t {
    // Same order as Expression's alternatives: Ref 0, Literal 1, TaggedOperator 2,
    // UntaggedOperator 3, Array 4, Document 5.
    Ref,
    Literal,
    TaggedOperator,
    UntaggedOperator,
    Array,
    Document,
};

// Each alternative type appears only once, so any payload builds its variant directly:
// Expression(Ref::field("a")) is a Ref, and Expression(std::vector<Expression>{}) is an Array.
struct Expression : Choice<ExpressionKind, Ref, LiteralValue, TaggedOperator, UntaggedOperator,
                           std::vector<Expression>, OrderedMap<Expression>> {
    using Choice::Choice;
};

// ---------------------------------------------------------------------------------------------
// The match language

// X(Variant, "keyword") for the 21 query operators, in order.
#define AGG_AST_MATCH_BINARY_OPS(X)    \
    X(Eq, "$eq")                       \
    X(Gt, "$gt")                       \
    X(Gte, "$gte")                     \
    X(In, "$in")                       \
    X(Lt, "$lt")                       \
    X(Lte, "$lte")                     \
    X(Ne, "$ne")                       \
    X(Nin, "$nin")                     \
    X(Exists, "$exists")               \
    X(Type, "$type")                   \
    X(Size, "$size")                   \
    X(Mod, "$mod")                     \
    X(BitsAnySet, "$bitsAnySet")       \
    X(BitsAnyClear, "$bitsAnyClear")   \
    X(BitsAllSet, "$bitsAllSet")       \
    X(BitsAllClear, "$bitsAllClear")   \
    X(All, "$all")                     \
    X(GeoIntersects, "$geoIntersects") \
    X(GeoWithin, "$geoWithin")         \
    X(Near, "$near")                   \
    X(NearSphere, "$nearSphere")

// Generated from the match list; each enumerator's value is its position there.
enum class MatchBinaryOp : std::uint8_t {
#define AGG_AST_ENUM_ENTRY(name, keyword) name,
    AGG_AST_MATCH_BINARY_OPS(AGG_AST_ENUM_ENTRY)
#undef AGG_AST_ENUM_ENTRY
};

// keyword gives the operator as written, "$" included; variant_name gives the name that the debug
// text prints.
std::string_view keyword(MatchBinaryOp op);
std::string_view variant_name(MatchBinaryOp op);

// Conditions on one field, in the order they were written.
using OperatorMap = common::IndexMap<MatchBinaryOp, bson::Value>;

struct MatchExpr {
    Box<Expression> expr;
    bool operator==(const MatchExpr&) const = default;
};

// A list of match expressions, held in a vector while MatchExpression is still incomplete.
struct MatchArrayQuery {
    std::vector<MatchExpression> query;
    bool operator==(const MatchArrayQuery&) const = default;
};

enum class MatchArrayExpressionKind : std::uint8_t { Value, Query };
// Value holds an OperatorMap and Query a MatchArrayQuery; the types differ, so each variant can be
// built from its payload.
struct MatchArrayExpression : Choice<MatchArrayExpressionKind, OperatorMap, MatchArrayQuery> {
    using Choice::Choice;
};

// Query, Regex and Element hold an OperatorMap, a bson::Value and a MatchArrayExpression; all
// three differ, so payload construction works here too.
enum class MatchNotExpressionKind : std::uint8_t { Query, Regex, Element };
struct MatchNotExpression
    : Choice<MatchNotExpressionKind, OperatorMap, bson::Value, MatchArrayExpression> {
    using Choice::Choice;
};

struct MatchNot {
    Ref field;
    MatchNotExpression expr;
    bool operator==(const MatchNot&) const = default;
};

enum class MatchLogicalKind : std::uint8_t { And, Or, Nor, Not };
// And, Or and Nor all hold std::vector<MatchExpression>, so the payload constructor is disabled
// for them and only the tag form builds them: MatchLogical(as<MatchLogicalKind::Or>, list).
struct MatchLogical : Choice<MatchLogicalKind, std::vector<MatchExpression>,
                             std::vector<MatchExpression>, std::vector<MatchExpression>, MatchNot> {
    using Choice::Choice;
};

struct MatchRegex {
    Ref field;
    // pattern and options are kept as BSON values, without conversion.
    bson::Value pattern;
    std::optional<bson::Value> options;
    bool operator==(const MatchRegex&) const = default;
};

struct MatchElement {
    Ref field;
    MatchArrayExpression query;
    bool operator==(const MatchElement&) const = default;
};

struct MatchWhere {
    bson::Value code;
    bool operator==(const MatchWhere&) const = default;
};

struct MatchJsonSchema {
    bson::Value schema;
    bool operator==(const MatchJsonSchema&) const = default;
};

struct MatchTextContents {
    std::string search;
    std::optional<std::string> language;
    // An absent flag differs from false under ==.
    std::optional<bool> case_sensitive;
    std::optional<bool> diacritic_sensitive;
    bool operator==(const MatchTextContents&) const = default;
};

struct MatchText {
    MatchTextContents expr;
    bool operator==(const MatchText&) const = default;
};

struct MatchComment {
    std::string comment;
    bool operator==(const MatchComment&) const = default;
};

enum class MatchMiscKind : std::uint8_t { Regex, Element, Where, JsonSchema, Text, Comment };
struct MatchMisc : Choice<MatchMiscKind, MatchRegex, MatchElement, MatchWhere, MatchJsonSchema,
                          MatchText, MatchComment> {
    using Choice::Choice;
};

struct MatchField {
    Ref field;
    OperatorMap ops;
    bool operator==(const MatchField&) const = default;
};

enum class MatchExpressionKind : std::uint8_t { Expr, Logical, Misc, Field };
struct MatchExpression
    : Choice<MatchExpressionKind, MatchExpr, MatchLogical, MatchMisc, MatchField> {
    using Choice::Choice;
};

// ---------------------------------------------------------------------------------------------
// Stage bodies

struct Collection {
    std::string db;
    std::string collection;
    bool operator==(const Collection&) const = default;
};

// Literals holds a list of documents and Expr a single expression; the types differ.
enum class DocumentsKind : std::uint8_t { Literals, Expr };
struct Documents : Choice<DocumentsKind, std::vector<OrderedMap<Expression>>, Expression> {
    using Choice::Choice;
};

enum class ProjectItemKind : std::uint8_t { Exclusion, Inclusion, Assignment };
// Exclusion and Inclusion hold empty markers and print as their name alone; Assignment holds an
// Expression.
struct ProjectItem
    : Choice<ProjectItemKind, Unit<struct ExclusionTag>, Unit<struct InclusionTag>, Expression> {
    using Choice::Choice;
};

struct ProjectStage {
    OrderedMap<ProjectItem> items;
    bool operator==(const ProjectStage&) const = default;
};

enum class ReplaceStageKind : std::uint8_t { NewRoot, Expression };
// Both variants hold an Expression, so only the tag form builds one, and only the kind tells
// NewRoot from Expression.
struct ReplaceStage : Choice<ReplaceStageKind, Expression, Expression> {
    using Choice::Choice;
};

struct MatchStage {
    std::vector<MatchExpression> expr;
    bool operator==(const MatchStage&) const = default;
};

struct Group {
    // keys is held by value, since Expression is complete at this point.
    Expression keys;
    OrderedMap<Expression> aggregations;
    bool operator==(const Group&) const = default;
};

enum class JoinType : std::uint8_t { Inner, Left };

struct Join {
    std::optional<std::string> database;
    std::optional<std::string> collection;
    JoinType join_type = JoinType::Inner;
    // An absent let_body differs from an empty map.
    std::optional<OrderedMap<Expression>> let_body;
    std::vector<Stage> pipeline;
    std::optional<Box<Expression>> condition;
    bool operator==(const Join&) const = default;
};

struct EquiJoin {
    std::optional<std::string> database;
    std::optional<std::string> collection;
    JoinType join_type = JoinType::Inner;
    std::string local_field;
    std::string foreign_field;
    std::string as_var;
    bool operator==(const EquiJoin&) const = default;
};

struct UnwindExpr {
    Box<Expression> path;
    std::optional<std::string> include_array_index;
    std::optional<bool> preserve_null_and_empty_arrays;
    bool operator==(const UnwindExpr&) const = default;
};

enum class UnwindKind : std::uint8_t { Document, FieldPath };
// Document holds an UnwindExpr with its options, FieldPath a bare Expression.
struct Unwind : Choice<UnwindKind, UnwindExpr, Expression> {
    using Choice::Choice;
};

// A database and a collection; ordered by database, then collection, byte by byte.
struct Namespace {
    std::string database;
    std::string collection;

    // "database.collection", unescaped.
    std::string to_text() const;

    bool operator==(const Namespace&) const = default;
    // Defaulted: compares database first, as strings, and compares collection only when the
    // databases tie. Example: {"a", "z"} orders before {"b", "a"}.
    std::strong_ordering operator<=>(const Namespace&) const = default;
};

enum class LookupFromKind : std::uint8_t { Collection, Namespace };
// Collection holds a bare name, Namespace a database and a collection.
struct LookupFrom : Choice<LookupFromKind, std::string, Namespace> {
    using Choice::Choice;
};

struct ConciseSubqueryLookup {
    // from is optional here and in SubqueryLookup, but required in EqualityLookup.
    std::optional<LookupFrom> from;
    std::string local_field;
    std::string foreign_field;
    std::optional<OrderedMap<Expression>> let_body;
    std::vector<Stage> pipeline;
    std::string as_var;
    bool operator==(const ConciseSubqueryLookup&) const = default;
};

struct EqualityLookup {
    LookupFrom from;
    std::string local_field;
    std::string foreign_field;
    std::string as_var;
    bool operator==(const EqualityLookup&) const = default;
};

struct SubqueryLookup {
    std::optional<LookupFrom> from;
    std::optional<OrderedMap<Expression>> let_body;
    std::vector<Stage> pipeline;
    std::string as_var;
    bool operator==(const SubqueryLookup&) const = default;
};

enum class LookupKind : std::uint8_t { ConciseSubquery, Equality, Subquery };
struct Lookup : Choice<LookupKind, ConciseSubqueryLookup, EqualityLookup, SubqueryLookup> {
    using Choice::Choice;
};

enum class UnsetKind : std::uint8_t { Single, Multiple };
// Single holds one field name and Multiple a list of them.
struct Unset : Choice<UnsetKind, std::string, std::vector<std::string>> {
    using Choice::Choice;
};

struct Window {
    // documents and range are each a pair of bounds, and either may be absent.
    std::optional<BsonPair> documents;
    std::optional<BsonPair> range;
    std::optional<std::string> unit;
    bool operator==(const Window&) const = default;
};

struct SetWindowFieldsOutput {
    Box<Expression> window_func;
    std::optional<Window> window;
    bool operator==(const SetWindowFieldsOutput&) const = default;
};

struct SetWindowFields {
    std::optional<Box<Expression>> partition_by;
    // The sort keys keep their written order, with one std::int8_t for each key.
    std::optional<OrderedMap<std::int8_t>> sort_by;
    OrderedMap<SetWindowFieldsOutput> output;
    bool operator==(const SetWindowFields&) const = default;
};

struct Bucket {
    Box<Expression> group_by;
    // The boundaries are BSON values in written order.
    std::vector<bson::Value> boundaries;
    std::optional<bson::Value> default_;
    std::optional<OrderedMap<Expression>> output;
    bool operator==(const Bucket&) const = default;
};

struct BucketAuto {
    Box<Expression> group_by;
    // buckets is a 32-bit count, 0 by default.
    std::int32_t buckets = 0;
    std::optional<OrderedMap<Expression>> output;
    std::optional<std::string> granularity;
    bool operator==(const BucketAuto&) const = default;
};

enum class DensifyRangeBoundsKind : std::uint8_t { Full, Partition, Array };
// Full and Partition are empty markers; Array holds a pair of bounds.
struct DensifyRangeBounds
    : Choice<DensifyRangeBoundsKind, Unit<struct FullTag>, Unit<struct PartitionTag>, BsonPair> {
    using Choice::Choice;
};

struct DensifyRange {
    bson::Value step;
    DensifyRangeBounds bounds;
    std::optional<std::string> unit;
    bool operator==(const DensifyRange&) const = default;
};

struct Densify {
    std::string field;
    std::optional<std::vector<std::string>> partition_by_fields;
    DensifyRange range;
    bool operator==(const Densify&) const = default;
};

enum class FillMethod : std::uint8_t { Linear, Locf };

enum class FillOutputKind : std::uint8_t { Value, Method };
// Value holds an Expression and Method a FillMethod; the types differ.
struct FillOutput : Choice<FillOutputKind, Expression, FillMethod> {
    using Choice::Choice;
};

struct Fill {
    std::optional<Box<Expression>> partition_by;
    std::optional<std::vector<std::string>> partition_by_fields;
    std::optional<OrderedMap<std::int8_t>> sort_by;
    OrderedMap<FillOutput> output;
    bool operator==(const Fill&) const = default;
};

struct GeoJSON {
    std::string type;
    // coordinates is exactly two BSON values.
    BsonPair coordinates;
    bool operator==(const GeoJSON&) const = default;
};

enum class GeoNearPointKind : std::uint8_t { GeoJSON, Legacy };
// GeoJSON holds a typed point, Legacy a bare pair of values.
struct GeoNearPoint : Choice<GeoNearPointKind, GeoJSON, BsonPair> {
    using Choice::Choice;
};

struct GeoNear {
    std::string distance_field;
    std::optional<bson::Value> distance_multiplier;
    std::optional<std::string> include_locs;
    std::optional<std::string> key;
    std::optional<bson::Value> max_distance;
    std::optional<bson::Value> min_distance;
    GeoNearPoint near;
    // query holds a MatchExpression directly, because that type is complete at this point.
    std::optional<MatchExpression> query;
    std::optional<bool> spherical;
    bool operator==(const GeoNear&) const = default;
};

struct Sample {
    // size is an unsigned 32-bit number, 0 by default.
    std::uint32_t size = 0;
    bool operator==(const Sample&) const = default;
};

struct UnionWithPipeline {
    std::optional<std::string> coll;
    // Both fields are optional, and an absent pipeline differs from an empty one.
    std::optional<std::vector<Stage>> pipeline;
    bool operator==(const UnionWithPipeline&) const = default;
};

enum class UnionWithKind : std::uint8_t { Collection, Pipeline };
// Collection holds a name; Pipeline holds the record with an optional collection and an optional
// pipeline.
struct UnionWith : Choice<UnionWithKind, std::string, UnionWithPipeline> {
    using Choice::Choice;
};

struct RankFusionInput {
    // The named pipelines keep their written order.
    OrderedMap<std::vector<Stage>> pipelines;
    bool operator==(const RankFusionInput&) const = default;
};

struct RankFusionCombination {
    // The weights are keyed by name and keep their written order.
    OrderedMap<double> weights;
    bool operator==(const RankFusionCombination&) const = default;
};

struct RankFusion {
    RankFusionInput input;
    std::optional<RankFusionCombination> combination;
    std::optional<bool> score_details;
    bool operator==(const RankFusion&) const = default;
};

struct GraphLookup {
    std::string from;
    Box<Expression> start_with;
    std::string connect_from_field;
    std::string connect_to_field;
    std::string as_var;
    // An absent max_depth differs from 0.
    std::optional<std::int32_t> max_depth;
    std::optional<std::string> depth_field;
    std::optional<Box<Expression>> restrict_search_with_match;
    bool operator==(const GraphLookup&) const = default;
};

enum class CirroSearchStageKind : std::uint8_t { Search, SearchMeta, VectorSearch };
// All three variants hold Box<Expression>, so only the tag form builds them, and only the kind
// says which stage it is.
struct CirroSearchStage
    : Choice<CirroSearchStageKind, Box<Expression>, Box<Expression>, Box<Expression>> {
    using Choice::Choice;
};

// ---------------------------------------------------------------------------------------------
// Stages

// X(Variant, Payload) for the 30 stage variants, in order. Keywords are in keywords.cpp ("$set"
// and "$addFields" both give AddFields, "$replaceRoot" and "$replaceWith" both ReplaceWith).
#define AGG_AST_STAGES(X)                    \
    X(Collection, Collection)                \
    X(Documents, Documents)                  \
    X(Project, ProjectStage)                 \
    X(ReplaceWith, ReplaceStage)             \
    X(Match, MatchStage)                     \
    X(Limit, std::int64_t)                   \
    X(Skip, std::int64_t)                    \
    X(Sort, OrderedMap<std::int8_t>)         \
    X(SortByCount, Box<Expression>)          \
    X(Group, Group)                          \
    X(Join, Box<Join>)                       \
    X(EquiJoin, EquiJoin)                    \
    X(Unwind, Unwind)                        \
    X(Lookup, Lookup)                        \
    X(AddFields, OrderedMap<Expression>)     \
    X(Redact, Box<Expression>)               \
    X(Unset, Unset)                          \
    X(SetWindowFields, SetWindowFields)      \
    X(Bucket, Bucket)                        \
    X(BucketAuto, BucketAuto)                \
    X(Count, std::string)                    \
    X(Densify, Densify)                      \
    X(Facet, OrderedMap<std::vector<Stage>>) \
    X(Fill, Fill)                            \
    X(GeoNear, Box<GeoNear>)                 \
    X(Sample, Sample)                        \
    X(UnionWith, UnionWith)                  \
    X(RankFusion, RankFusion)                \
    X(GraphLookup, GraphLookup)              \
    X(CirroSearchStage, CirroSearchStage)

// Generated from the stage list, so an enumerator's value is its position, which both Stage's
// visit table and StagePayload rely on. Limit and Skip share std::int64_t but remain distinct
// kinds.
enum class StageKind : std::uint8_t {
#define AGG_AST_ENUM_ENTRY(name, payload) name,
    AGG_AST_STAGES(AGG_AST_ENUM_ENTRY)
#undef AGG_AST_ENUM_ENTRY
};

// The payload of each stage variant.
template <StageKind K>
struct StagePayload;
// One specialisation per list entry maps each kind to its payload type.
#define AGG_AST_STAGE_PAYLOAD(name, payload) \
    template <>                              \
    struct StagePayload<StageKind::name> {   \
        using type = payload;                \
    };
AGG_AST_STAGES(AGG_AST_STAGE_PAYLOAD)
#undef AGG_AST_STAGE_PAYLOAD

inline constexpr std::size_t STAGE_COUNT = 0 AGG_AST_STAGES(AGG_AST_COUNT);

// A stage is its kind plus the payload that StagePayload gives that kind, kept in ErasedChoice's
// heap holder.
struct Stage : ErasedChoice<StageKind, StagePayload, STAGE_COUNT> {
    using ErasedChoice::ErasedChoice;
};

// X(Type) for every type of the tree that has a reader and a debug text.
#define AGG_AST_TREE_TYPES(X) \
    X(Expression)             \
    X(Ref)                    \
    X(LiteralValue)           \
    X(UntaggedOperator)       \
    X(TaggedOperator)         \
    X(Accumulator)            \
    X(Top)                    \
    X(Bottom)                 \
    X(TopBottomN)             \
    X(Median)                 \
    X(Percentile)             \
    X(NArrayOp)               \
    X(SqlAccumulator)         \
    X(Derivative)             \
    X(Integral)               \
    X(Shift)                  \
    X(ExpMovingAvg)           \
    X(EmptyDoc)               \
    X(DateExpression)         \
    X(DateToParts)            \
    X(DateFromParts)          \
    X(DateFromString)         \
    X(DateToString)           \
    X(DateAdd)                \
    X(DateSubtract)           \
    X(DateDiff)               \
    X(DateTrunc)              \
    X(Trim)                   \
    X(Replace)                \
    X(RegexAggExpression)     \
    X(Like)                   \
    X(Convert)                \
    X(SqlConvert)             \
    X(SqlDivide)              \
    X(Cond)                   \
    X(SwitchCase)             \
    X(Switch)                 \
    X(Let)                    \
    X(Function)               \
    X(GetField)               \
    X(SetField)               \
    X(UnsetField)             \
    X(Filter)                 \
    X(Map)                    \
    X(Reduce)                 \
    X(SortArraySpec)          \
    X(SortArray)              \
    X(Zip)                    \
    X(Subquery)               \
    X(SubqueryComparison)     \
    X(SubqueryExists)         \
    X(MatchExpr)              \
    X(MatchArrayQuery)        \
    X(MatchArrayExpression)   \
    X(MatchNotExpression)     \
    X(MatchNot)               \
    X(MatchLogical)           \
    X(MatchRegex)             \
    X(MatchElement)           \
    X(MatchWhere)             \
    X(MatchJsonSchema)        \
    X(MatchTextContents)      \
    X(MatchText)              \
    X(MatchComment)           \
    X(MatchMisc)              \
    X(MatchField)             \
    X(MatchExpression)        \
    X(Collection)             \
    X(Documents)              \
    X(ProjectStage)           \
    X(ReplaceStage)           \
    X(MatchStage)             \
    X(Group)                  \
    X(JoinType)               \
    X(Join)                   \
    X(EquiJoin)               \
    X(UnwindExpr)             \
    X(Unwind)                 \
    X(Namespace)              \
    X(LookupFrom)             \
    X(ConciseSubqueryLookup)  \
    X(EqualityLookup)         \
    X(SubqueryLookup)         \
    X(Lookup)                 \
    X(Unset)                  \
    X(Window)                 \
    X(SetWindowFieldsOutput)  \
    X(SetWindowFields)        \
    X(Bucket)                 \
    X(BucketAuto)             \
    X(DensifyRangeBounds)     \
    X(DensifyRange)           \
    X(Densify)                \
    X(FillMethod)             \
    X(FillOutput)             \
    X(Fill)                   \
    X(GeoJSON)                \
    X(GeoNearPoint)           \
    X(GeoNear)                \
    X(Sample)                 \
    X(UnionWithPipeline)      \
    X(UnionWith)              \
    X(RankFusionInput)        \
    X(RankFusionCombination)  \
    X(RankFusion)             \
    X(GraphLookup)            \
    X(CirroSearchStage)       \
    X(Stage)

}  // namespace agg_ast::definitions
