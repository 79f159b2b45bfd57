/*
 * Builds the keyword and name tables for operators, match operators and stages from the same
 * X-macro lists, so that position i of each table belongs to enumerator i. Lookups by keyword go
 * through a hash index built on first use, which returns a position that is then cast to the enum.
 * Lookups by enum cast the value back to a position. Stages are the exception: they use an
 * explicit table in which several keywords may share one StageKind, so callers work with positions
 * in that table and turn them into kinds with stage_of_keyword.
 */
#include "agg_ast/ast/detail/keywords.hpp"

#include <fmt/format.h>

#include <array>
#include <string>
#include <unordered_map>

namespace agg_ast::definitions {
namespace detail {
namespace {

// Applied to one list, AGG_AST_KEYWORD keeps each entry's keyword and AGG_AST_NAME stringizes its
// name, giving parallel arrays; both end in a trailing comma, which an array initializer accepts.
#define AGG_AST_KEYWORD(name, keyword, ...) keyword,
#define AGG_AST_NAME(name, ...) #name,

// Every lookup below casts an enum to a position in these arrays or a position to an enum, so the
// enumerators must be numbered from zero in list order.
constexpr std::string_view UNTAGGED_KEYWORDS[] = {AGG_AST_UNTAGGED_OPERATORS(AGG_AST_KEYWORD)};
constexpr std::string_view UNTAGGED_NAMES[] = {AGG_AST_UNTAGGED_OPERATORS(AGG_AST_NAME)};
constexpr std::string_view TAGGED_KEYWORDS[] = {AGG_AST_TAGGED_OPERATORS(AGG_AST_KEYWORD)};
constexpr std::string_view TAGGED_NAMES[] = {AGG_AST_TAGGED_OPERATORS(AGG_AST_NAME)};
constexpr std::string_view MATCH_OP_KEYWORDS[] = {AGG_AST_MATCH_BINARY_OPS(AGG_AST_KEYWORD)};
constexpr std::string_view MATCH_OP_NAMES[] = {AGG_AST_MATCH_BINARY_OPS(AGG_AST_NAME)};
// Indexed by StageKind in stage_name; this has no relation to positions in STAGE_TABLE, which has
// more rows than kinds because of aliases.
constexpr std::string_view STAGE_NAMES[] = {AGG_AST_STAGES(AGG_AST_NAME)};

#undef AGG_AST_KEYWORD
#undef AGG_AST_NAME

struct StageKeyword {
    std::string_view keyword;
    StageKind stage;
};

// Aliases share a kind: "$replaceRoot" and "$replaceWith" both give ReplaceWith, and "$set" at
// position 16 gives AddFields, like "$addFields" at 15. A new stage keyword needs a row here.
constexpr StageKeyword STAGE_TABLE[] = {
    {"$collection", StageKind::Collection},
    {"$documents", StageKind::Documents},
    {"$project", StageKind::Project},
    {"$replaceRoot", StageKind::ReplaceWith},
    {"$replaceWith", StageKind::ReplaceWith},
    {"$match", StageKind::Match},
    {"$limit", StageKind::Limit},
    {"$skip", StageKind::Skip},
    {"$sort", StageKind::Sort},
    {"$sortByCount", StageKind::SortByCount},
    {"$group", StageKind::Group},
    {"$join", StageKind::Join},
    {"$equiJoin", StageKind::EquiJoin},
    {"$unwind", StageKind::Unwind},
    {"$lookup", StageKind::Lookup},
    {"$addFields", StageKind::AddFields},
    {"$set", StageKind::AddFields},
    {"$redact", StageKind::Redact},
    {"$unset", StageKind::Unset},
    {"$setWindowFields", StageKind::SetWindowFields},
    {"$bucket", StageKind::Bucket},
    {"$bucketAuto", StageKind::BucketAuto},
    {"$count", StageKind::Count},
    {"$densify", StageKind::Densify},
    {"$facet", StageKind::Facet},
    {"$fill", StageKind::Fill},
    {"$geoNear", StageKind::GeoNear},
    {"$sample", StageKind::Sample},
    {"$unionWith", StageKind::UnionWith},
    {"$rankFusion", StageKind::RankFusion},
    {"$graphLookup", StageKind::GraphLookup},
};

// Copies the keyword column at compile time so stage_keywords() can return a span whose positions
// match STAGE_TABLE rows.
constexpr auto STAGE_KEYWORDS = [] {
    std::array<std::string_view, std::size(STAGE_TABLE)> keywords{};
    for (std::size_t i = 0; i < keywords.size(); ++i)
        keywords[i] = STAGE_TABLE[i].keyword;
    return keywords;
}();

// These keywords have no row in STAGE_TABLE and therefore no StageKind.
constexpr std::string_view SEARCH_STAGE_KEYWORDS[] = {"$search", "$searchMeta", "$vectorSearch"};

// Keyword to position, built once on first use and shared read-only.
template <std::size_t N>
class KeywordIndex {
  public:
    // emplace does not overwrite, so if a keyword appeared twice its first position would win.
    // Keys are views into the static arrays, so the text itself is never copied.
    explicit KeywordIndex(const std::string_view (&keywords)[N]) {
        for (std::size_t i = 0; i < N; ++i)
            index_.emplace(keywords[i], i);
    }
    std::optional<std::size_t> find(std::string_view keyword) const {
        const auto it = index_.find(keyword);
        if (it == index_.end())
            return std::nullopt;
        return it->second;
    }

  private:
    std::unordered_map<std::string_view, std::size_t> index_;
};

}  // namespace

std::span<const std::string_view> untagged_operator_keywords() {
    return UNTAGGED_KEYWORDS;
}
std::span<const std::string_view> tagged_operator_keywords() {
    return TAGGED_KEYWORDS;
}
std::span<const std::string_view> match_binary_op_keywords() {
    return MATCH_OP_KEYWORDS;
}
std::span<const std::string_view> stage_keywords() {
    return STAGE_KEYWORDS;
}
// index must be a position in stage_keywords(); it is not range-checked.
StageKind stage_of_keyword(std::size_t index) {
    return STAGE_TABLE[index].stage;
}
std::span<const std::string_view> search_stage_keywords() {
    return SEARCH_STAGE_KEYWORDS;
}

namespace {

// Turns a table position into the enum by a plain cast, which relies on the list-order numbering
// of the tables above.
template <class E, std::size_t N>
std::optional<E> find_in(const KeywordIndex<N>& index, std::string_view keyword) {
    const auto i = index.find(keyword);
    if (!i)
        return std::nullopt;
    return static_cast<E>(*i);
}

}  // namespace

std::optional<UntaggedOperatorName> find_untagged_operator(std::string_view keyword) {
    // A function-local static is built once, on the first call; C++ makes that initialisation
    // thread-safe, and afterwards the index is only read.
    static const KeywordIndex index(UNTAGGED_KEYWORDS);
    return find_in<UntaggedOperatorName>(index, keyword);
}

std::optional<TaggedOperatorKind> find_tagged_operator(std::string_view keyword) {
    static const KeywordIndex index(TAGGED_KEYWORDS);
    return find_in<TaggedOperatorKind>(index, keyword);
}

std::optional<MatchBinaryOp> find_match_binary_op(std::string_view keyword) {
    static const KeywordIndex index(MATCH_OP_KEYWORDS);
    return find_in<MatchBinaryOp>(index, keyword);
}

// kind must be a valid enumerator; out-of-range values index past the array.
std::string_view tagged_operator_name(TaggedOperatorKind kind) {
    return TAGGED_NAMES[static_cast<std::size_t>(kind)];
}

std::string_view stage_name(StageKind kind) {
    return STAGE_NAMES[static_cast<std::size_t>(kind)];
}

}  // namespace detail

std::string_view keyword(UntaggedOperatorName op) {
    return detail::UNTAGGED_KEYWORDS[static_cast<std::size_t>(op)];
}

// Wraps the keyword in double quotes, so a keyword k is displayed as "k".
std::string display(UntaggedOperatorName op) {
    return fmt::format("\"{}\"", keyword(op));
}

std::string_view variant_name(UntaggedOperatorName op) {
    return detail::UNTAGGED_NAMES[static_cast<std::size_t>(op)];
}

std::string_view keyword(MatchBinaryOp op) {
    return detail::MATCH_OP_KEYWORDS[static_cast<std::size_t>(op)];
}

std::string_view variant_name(MatchBinaryOp op) {
    return detail::MATCH_OP_NAMES[static_cast<std::size_t>(op)];
}

}  // namespace agg_ast::definitions
