#pragma once
// Machinery shared by the pipeline-tree readers (internal to agg_ast/ast).
//
// Every type T of the tree has a Reader<T> with `static Result<T, ReadError> read(const Content&,
// ReadContext&)`. Records that follow the plain record rules get theirs from their field table
// (records.hpp); the others are written by hand in the read_*.cpp files.
//
// Forms are tried in order on the same value, and a naive reader that re-reads a nested value
// once per form would take time exponential in the nesting depth. The ReadContext therefore
// remembers, for the length of one top-level read, every form that failed on a container: a
// reader is a pure function of the content, so a form that failed once on a value fails again,
// and is skipped. A value is then rebuilt at most once per form its ancestors tried, which keeps
// the work polynomial without changing any result or error text.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agg_ast/ast/content.hpp"
#include "agg_ast/ast/definitions.hpp"
#include "agg_ast/ast/read_error.hpp"
#include "common/result.hpp"

namespace agg_ast::definitions::detail {

template <class T>
using ReadResult = common::Result<T, ReadError>;

// The choice points whose failures are remembered.
enum class Form : std::uint8_t {
    ExpressionTagged,
    StageTagged,
    StageSearch,
    Expression,
    ReplaceNewRoot,
    DocumentsLiterals,
    UnwindDocument,
    UnsetSingle,
    UnsetMultiple,
    LookupConcise,
    LookupEquality,
    LookupSubquery,
    LookupFromCollection,
    LookupFromNamespace,
    UnionWithCollection,
    UnionWithPipeline,
    GeoNearPointGeoJson,
    GeoNearPointLegacy,
    DensifyBoundsKeyword,
    DensifyBoundsArray,
    SortArraySpecValue,
    SortArraySpecKeys,
    MatchExpr,
    MatchLogical,
    MatchMisc,
    MatchField,
    MatchLogicalKeyword,
    MatchLogicalNot,
    MatchMiscRegex,
    MatchMiscElement,
    MatchMiscWhere,
    MatchMiscJsonSchema,
    MatchMiscText,
    MatchMiscComment,
    MatchNotQuery,
    MatchNotRegex,
    MatchNotElement,
    MatchArrayValue,
    MatchArrayQuery,
};

class ReadContext {
  public:
    explicit ReadContext(ContentArena& scratch) : scratch_(scratch) {}
    ReadContext(const ReadContext&) = delete;
    ReadContext& operator=(const ReadContext&) = delete;

    // Runs `read` (returning a ReadResult) unless `form` is known to fail on `content`; gives
    // the value, or none after remembering the failure. Scalars are cheap to read again and are
    // not remembered.
    template <class F>
    auto attempt(const Content& content, Form form, F&& read)
        -> std::optional<typename std::invoke_result_t<F&&>::value_type> {
        const Key key = key_of(content, form);
        const bool remembered = content.is_map() || content.is_seq();
        if (remembered && failures_.contains(key))
            return std::nullopt;
        auto result = std::forward<F>(read)();
        if (result.ok())
            return std::move(result).value();
        if (remembered)
            failures_.insert(key);
        return std::nullopt;
    }

    // The one-entry document {entry.key: entry.value}; the same node for the same entry, so
    // that what failed on it is remembered across re-reads.
    const Content& single_entry_document(const Content::Entry& entry);

    // Succeeds when `content` reads back into a BSON value (every wrapper document in it is well
    // formed). Readers that take a value "as a BSON value" check this and then go on with the
    // buffered value itself; a container found readable is not walked again.
    ReadResult<common::Status> check_plain(const Content& content);

    // Whether expressions are being read inside a query written in the pipeline (the body of a
    // search stage, the filter of "$graphLookup"): there a document such as {$gte: 5, $lt: 9}
    // is a condition, kept as a document; anywhere else it is no expression at all.
    bool in_query() const noexcept { return in_query_; }

    // Marks the reads of its lifetime as reads inside a query.
    class QueryScope {
      public:
        explicit QueryScope(ReadContext& ctx) : ctx_(ctx), outer_(ctx.in_query_) {
            ctx.in_query_ = true;
        }
        QueryScope(const QueryScope&) = delete;
        QueryScope& operator=(const QueryScope&) = delete;
        ~QueryScope() { ctx_.in_query_ = outer_; }

      private:
        ReadContext& ctx_;
        bool outer_;
    };

  private:
    struct Key {
        const void* children;
        std::size_t size;
        Content::Shape shape;
        Form form;
        bool in_query;  // a form may read a value inside a query and fail on it elsewhere
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept {
            std::size_t h = std::hash<const void*>{}(k.children);
            h ^= (k.size + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2));
            return h * 31 + (static_cast<std::size_t>(k.in_query) << 16 |
                             static_cast<std::size_t>(k.shape) << 8 |
                             static_cast<std::size_t>(k.form));
        }
    };
    Key key_of(const Content& c, Form form) const noexcept {
        return {c.children(), c.size(), c.shape(), form, in_query_};
    }

    ContentArena& scratch_;
    bool in_query_ = false;
    std::unordered_set<Key, KeyHash> failures_;
    std::unordered_map<const Content::Entry*, Content> single_entries_;
    std::unordered_set<const void*> plain_;
};

template <class T>
struct Reader;

template <class T>
ReadResult<T> read(const Content& content, ReadContext& ctx) {
    return Reader<T>::read(content, ctx);
}

// ---------------------------------------------------------------------------------------------
// Scalars, optionals, lists, maps, boxes

// Declares the reader of T, written in one of the read_*.cpp files.
#define AGG_AST_DECLARE_READER(T)                                      \
    template <>                                                        \
    struct Reader<T> {                                                 \
        static ReadResult<T> read(const Content& c, ReadContext& ctx); \
    };

AGG_AST_DECLARE_READER(std::string)
AGG_AST_DECLARE_READER(bool)
AGG_AST_DECLARE_READER(double)
AGG_AST_DECLARE_READER(char32_t)
AGG_AST_DECLARE_READER(bson::Value)
// A pair of BSON values: an array of exactly two.
AGG_AST_DECLARE_READER(BsonPair)

// An integer of the target's range from a 32- or 64-bit integer; never from a double.
ReadResult<std::int64_t> read_integer(const Content& c, std::int64_t min, std::int64_t max,
                                      std::string_view expected);

template <class T>
requires std::is_integral_v<T> &&(!std::is_same_v<T, bool>)struct Reader<T> {
    static constexpr std::string_view expected() {
        if constexpr (std::is_same_v<T, std::int8_t>)
            return "i8";
        if constexpr (std::is_same_v<T, std::int32_t>)
            return "i32";
        if constexpr (std::is_same_v<T, std::int64_t>)
            return "i64";
        if constexpr (std::is_same_v<T, std::uint32_t>)
            return "u32";
    }
    static ReadResult<T> read(const Content& c, ReadContext&) {
        return static_cast<T>(QV_TRY(read_integer(c, std::numeric_limits<T>::min(),
                                                  std::numeric_limits<T>::max(), expected())));
    }
};

template <class T>
struct Reader<std::optional<T>> {
    static ReadResult<std::optional<T>> read(const Content& c, ReadContext& ctx) {
        if (c.is_null())
            return std::optional<T>();
        return std::optional<T>(QV_TRY(detail::read<T>(c, ctx)));
    }
};

template <class T>
struct Reader<std::vector<T>> {
    static ReadResult<std::vector<T>> read(const Content& c, ReadContext& ctx) {
        if (!c.is_seq())
            return common::err(ReadError::invalid_type(c, "a sequence"));
        std::vector<T> out;
        out.reserve(c.size());
        for (const Content& element : c.elements())
            out.push_back(QV_TRY(detail::read<T>(element, ctx)));
        return out;
    }
};

template <class T>
struct Reader<OrderedMap<T>> {
    static ReadResult<OrderedMap<T>> read(const Content& c, ReadContext& ctx) {
        if (!c.is_map())
            return common::err(ReadError::invalid_type(c, "a map"));
        OrderedMap<T> out;
        out.reserve(c.size());
        for (const Content::Entry& e : c.entries())
            out.insert_move_to_end(std::string(e.key), QV_TRY(detail::read<T>(e.value, ctx)));
        return out;
    }
};

template <class T>
struct Reader<Box<T>> {
    static ReadResult<Box<T>> read(const Content& c, ReadContext& ctx) {
        return Box<T>(QV_TRY(detail::read<T>(c, ctx)));
    }
};

// ---------------------------------------------------------------------------------------------
// Records by field table

enum class Presence : std::uint8_t { Required, Optional, Defaulted };

template <auto Member>
struct MemberType;
template <class R, class M, M R::*Member>
struct MemberType<Member> {
    using type = M;
};

// One field of a record: its debug name, its key (and one alias), its presence. `ReadValue`,
// when given, reads the field's value in place of the reader of its type.
template <auto Member, auto ReadValue = nullptr>
struct Field {
    std::string_view name;
    std::string_view key;
    Presence presence = Presence::Required;
    std::string_view alias = {};

    static constexpr auto member = Member;
    using type = typename MemberType<Member>::type;

    bool matches(std::string_view k) const noexcept {
        return k == key || (!alias.empty() && k == alias);
    }
    static ReadResult<type> read_value(const Content& c, ReadContext& ctx) {
        if constexpr (std::is_same_v<decltype(ReadValue), std::nullptr_t>) {
            return detail::read<type>(c, ctx);
        } else {
            return ReadValue(c, ctx);
        }
    }
};

template <auto Member, auto ReadValue = nullptr>
constexpr Field<Member, ReadValue> field(std::string_view name, std::string_view key,
                                         Presence presence = Presence::Required,
                                         std::string_view alias = {}) {
    return {name, key, presence, alias};
}

// A field whose key is its name.
template <auto Member, auto ReadValue = nullptr>
constexpr Field<Member, ReadValue> field(std::string_view name,
                                         Presence presence = Presence::Required) {
    return {name, name, presence, {}};
}

// How a record is read: by the record rules from its field table, or by a reader of its own.
enum class Reading : std::uint8_t { Rules, Custom };

// Specialised in records.hpp for every record: `name`, `reading` and `fields` (a field table).
template <class R>
struct RecordSpec;

template <class R>
concept ReadByRules = RecordSpec<R>::reading == Reading::Rules;

// A record's field table: one slot per field, each its own base, so that a field is found by
// its index without the recursive instantiations of std::tuple (about a hundred tables are
// parsed by every source that reads or prints records).
template <std::size_t I, class F>
struct FieldSlot {
    F field;
};

template <class Indices, class... Fs>
struct FieldTable;

template <std::size_t... I, class... Fs>
struct FieldTable<std::index_sequence<I...>, Fs...> : FieldSlot<I, Fs>... {
    static constexpr std::size_t size = sizeof...(Fs);
};

template <class... Fs>
constexpr FieldTable<std::index_sequence_for<Fs...>, Fs...> field_table(Fs... fields) {
    return {{fields}...};
}

template <std::size_t I, class F>
constexpr const F& field_at(const FieldSlot<I, F>& slot) {
    return slot.field;
}

template <class R>
constexpr std::size_t field_count = std::remove_cvref_t<decltype(RecordSpec<R>::fields)>::size;

template <class Table, class F, std::size_t... I>
constexpr void for_each_field_impl(const Table& t, F&& f, std::index_sequence<I...>) {
    (f(field_at<I>(t), std::integral_constant<std::size_t, I>{}), ...);
}

// Calls f(field, index) for each field in declaration order.
template <class R, class F>
constexpr void for_each_field(F&& f) {
    for_each_field_impl(RecordSpec<R>::fields, std::forward<F>(f),
                        std::make_index_sequence<field_count<R>>{});
}

// "struct R with k elements" / "k elements in sequence".
std::string struct_with_elements(std::string_view record, std::size_t k);
std::string elements_in_sequence(std::size_t k);
std::string struct_expectation(std::string_view record);

// Reads one field's value into the record; gives the error of a value that does not read.
template <class F, class R>
std::optional<ReadError> read_field_value(const F&, R& record, const Content& value,
                                          ReadContext& ctx) {
    auto v = F::read_value(value, ctx);
    if (!v.ok())
        return std::move(v).error();
    record.*(F::member) = std::move(v).value();
    return std::nullopt;
}

// Document form of the record rules: keys in document order, unknown keys skipped, the first
// failing value decides, a repeated key fails when met, then missing required keys in
// declaration order.
template <class R>
ReadResult<R> read_record_document(const Content& c, ReadContext& ctx) {
    R record{};
    std::array<bool, field_count<R>> seen{};
    for (const Content::Entry& e : c.entries()) {
        std::optional<ReadError> error;
        bool matched = false;
        for_each_field<R>([&](const auto& f, auto index) {
            if (matched || !f.matches(e.key))
                return;
            matched = true;
            if (seen[index]) {
                error = ReadError::duplicate_field(f.key);
                return;
            }
            seen[index] = true;
            error = read_field_value(f, record, e.value, ctx);
        });
        if (error)
            return common::err(std::move(*error));
    }
    std::optional<ReadError> missing;
    for_each_field<R>([&](const auto& f, auto index) {
        if (!missing && !seen[index] && f.presence == Presence::Required) {
            missing = ReadError::missing_field(f.key);
        }
    });
    if (missing)
        return common::err(std::move(*missing));
    return record;
}

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;

// Array form: the elements are the fields in declaration order.
template <class R>
ReadResult<R> read_record_array(const Content& c, ReadContext& ctx) {
    R record{};
    const auto elements = c.elements();
    std::size_t next = 0;
    std::optional<ReadError> error;
    for_each_field<R>([&](const auto& f, auto index) {
        if (error)
            return;
        if (next == elements.size()) {
            if (f.presence != Presence::Defaulted) {
                error = ReadError::invalid_length(
                    index, struct_with_elements(RecordSpec<R>::name, field_count<R>));
            }
            return;
        }
        const Content& element = elements[next++];
        // A null element leaves an optional field absent, whatever reads the field's value:
        // an element cannot be left out, so null is how the array form says "none".
        if constexpr (is_optional<typename std::remove_cvref_t<decltype(f)>::type>) {
            if (element.is_null())
                return;
        }
        error = read_field_value(f, record, element, ctx);
    });
    if (error)
        return common::err(std::move(*error));
    if (next < elements.size()) {
        return common::err(
            ReadError::invalid_length(elements.size(), elements_in_sequence(field_count<R>)));
    }
    return record;
}

template <class R>
ReadResult<R> read_record(const Content& c, ReadContext& ctx) {
    if (c.is_map())
        return read_record_document<R>(c, ctx);
    if (c.is_seq())
        return read_record_array<R>(c, ctx);
    return common::err(ReadError::invalid_type(c, struct_expectation(RecordSpec<R>::name)));
}

template <class R>
requires ReadByRules<R>
struct Reader<R> {
    static ReadResult<R> read(const Content& c, ReadContext& ctx) { return read_record<R>(c, ctx); }
};

// ---------------------------------------------------------------------------------------------
// Keyword-tagged values

// The keyword and content of a keyword-tagged value: a one-entry document, or a bare string
// (then `body` is null).
struct Tagged {
    std::string_view keyword;
    const Content* body;
};
ReadResult<Tagged> read_tagged(const Content& c);

// The position of `keyword` in `keywords`, or the unknown-variant error.
ReadResult<std::size_t> find_keyword(std::string_view keyword,
                                     std::span<const std::string_view> keywords);

// The content of a variant that holds a value; a bare keyword fails.
ReadResult<const Content*> newtype_body(const Tagged& tagged);

// A variant that holds nothing: a bare keyword, or a null value.
ReadResult<common::Status> unit_body(const Tagged& tagged);

// A keyword-tagged value whose variants all hold nothing.
ReadResult<std::size_t> read_unit_keyword(const Content& c,
                                          std::span<const std::string_view> keywords);

// A keyword-tagged value whose variants all hold a value: the keyword's position in `keywords`
// and the content it holds.
struct TaggedBody {
    std::size_t index;
    const Content* body;
};
ReadResult<TaggedBody> read_newtype_keyword(const Content& c,
                                            std::span<const std::string_view> keywords);

// The "data did not match any variant of untagged enum {type}" failure as a result.
template <class T>
ReadResult<T> no_form(std::string_view type) {
    return common::err(ReadError::no_form(type));
}

// What precedes an unknown-keyword error where an operator name was expected.
inline constexpr std::string_view OPERATOR_NAME_FAILURE = "Failed to deserialize operator name: ";

// A failure that carries exactly `message`.
inline common::Unexpected<ReadError> fail(std::string_view message) {
    return common::err(ReadError::custom(std::string(message)));
}

// A key that names an operator (or would, were it known): it begins with "$".
inline bool is_operator_key(std::string_view key) noexcept {
    return !key.empty() && key.front() == '$';
}

// ---------------------------------------------------------------------------------------------
// Untagged values

// The form of an untagged value T that reads an R and makes it the variant K of T.
template <class T, auto K, class R>
auto variant_form(Form form) {
    return [form](const Content& c, ReadContext& ctx) -> std::optional<T> {
        auto payload = ctx.attempt(c, form, [&] { return detail::read<R>(c, ctx); });
        if (!payload)
            return std::nullopt;
        return T(as<K>, std::move(*payload));
    };
}

// Tries the forms (callables giving an optional T) in order on the same value: the first that
// reads is the value; when none reads, the errors of the forms are dropped for the no-form
// error naming `type`.
template <class T, class... Forms>
ReadResult<T> read_untagged(const Content& c, ReadContext& ctx, std::string_view type,
                            const Forms&... forms) {
    std::optional<T> result;
    (void)(((result = forms(c, ctx)).has_value()) || ...);
    if (result)
        return std::move(*result);
    return no_form<T>(type);
}

}  // namespace agg_ast::definitions::detail
