#include "vantusql/ast/definitions.hpp"

#include <array>
#include <utility>

#include "common/utf8.hpp"
#include "vantusql/ast/children.hpp"

namespace vantusql::ast::definitions {
namespace {

using Detached = std::variant<Expression, Query, Datasource>;

// Takes a hub's subtree apart without recursing once per level: the hubs below move onto an
// explicit stack, each of them gives up its own children there in turn, and so every hub is
// destroyed once it has become a leaf.
template <class Hub>
void dismantle(Hub& root) noexcept {
    std::vector<Detached> pending;
    const auto detach = [&pending](auto& child) {
        using Child = std::remove_cvref_t<decltype(child)>;
        pending.emplace_back(std::in_place_type<Child>, std::move(child));
    };
    for_each_child(root, detach);
    while (!pending.empty()) {
        Detached node = std::move(pending.back());
        pending.pop_back();
        std::visit([&](auto& hub) { for_each_child(hub, detach); }, node);
    }
}

constexpr std::array<std::string_view, FunctionName::COUNT> FUNCTION_TEXTS = {
    "ADD_TO_ARRAY",
    "ADD_TO_SET",
    "AVG",
    "COUNT",
    "FIRST",
    "LAST",
    "MAX",
    "MERGE_DOCUMENTS",
    "MIN",
    "STDDEV_POP",
    "STDDEV_SAMP",
    "SUM",
    "ABS",
    "BIT_LENGTH",
    "CEIL",
    "CHAR_LENGTH",
    "COALESCE",
    "COS",
    "CURRENT_TIMESTAMP",
    "DEGREES",
    "FLOOR",
    "LOG",
    "LOG10",
    "LOWER",
    "LTRIM",
    "MOD",
    "NULLIF",
    "OCTET_LENGTH",
    "POSITION",
    "POW",
    "RADIANS",
    "REPLACE",
    "ROUND",
    "RTRIM",
    "SIN",
    "SIZE",
    "SLICE",
    "SPLIT",
    "SQRT",
    "SUBSTRING",
    "TAN",
    "UPPER",
    "DATEADD",
    "DATEDIFF",
    "DATETRUNC",
    "YEAR",
    "MONTH",
    "WEEK",
    "DAYOFWEEK",
    "DAYOFMONTH",
    "DAYOFYEAR",
    "HOUR",
    "MINUTE",
    "SECOND",
    "MILLISECOND",
};

struct FunctionAlias {
    std::string_view name;
    FunctionName::Value value;
};

constexpr std::array<FunctionAlias, 9> FUNCTION_ALIASES = {{
    {"NOW", FunctionName::CurrentTimestamp},
    {"CEILING", FunctionName::Ceil},
    {"LCASE", FunctionName::Lower},
    {"UCASE", FunctionName::Upper},
    {"POWER", FunctionName::Pow},
    {"CHARACTER_LENGTH", FunctionName::CharLength},
    {"TIMESTAMPADD", FunctionName::DateAdd},
    {"TIMESTAMPDIFF", FunctionName::DateDiff},
    {"TIMESTAMPTRUNC", FunctionName::DateTrunc},
}};

// The Unicode upper case of a name, as far as it can equal an accepted name. Every accepted
// name is ASCII, and besides the ASCII letters only these characters upper-case (by the full
// mapping) into ASCII alone: ß, ı, ſ and the Latin ligatures ﬀ to ﬆ. Any other non-ASCII
// character keeps the name from matching, so none is returned then.
std::optional<std::string> upper_case_for_lookup(std::string_view name) {
    std::string upper;
    upper.reserve(name.size());
    for (std::size_t pos = 0; pos < name.size();) {
        const char32_t c = common::decode_utf8(name, pos);
        if (c < 0x80) {
            const char ascii = static_cast<char>(c);
            upper += (ascii >= 'a' && ascii <= 'z') ? static_cast<char>(ascii - 'a' + 'A') : ascii;
            continue;
        }
        switch (c) {
            case U'\u00DF':
                upper += "SS";
                break;
            case U'\u0131':
                upper += "I";
                break;
            case U'\u017F':
                upper += "S";
                break;
            case U'\uFB00':
                upper += "FF";
                break;
            case U'\uFB01':
                upper += "FI";
                break;
            case U'\uFB02':
                upper += "FL";
                break;
            case U'\uFB03':
                upper += "FFI";
                break;
            case U'\uFB04':
                upper += "FFL";
                break;
            case U'\uFB05':
            case U'\uFB06':
                upper += "ST";
                break;
            default:
                return std::nullopt;
        }
    }
    return upper;
}

// Trees are mostly shallow, and plain recursion frees them fastest: a hub frees its payload
// (and so its subtree) itself while fewer than RECURSION_LEVELS hubs are being freed on this
// thread's stack, and only below that hands its subtree to dismantle.
constexpr int RECURSION_LEVELS = 128;
thread_local int hubs_being_freed = 0;

template <class Hub, class Leaf>
void free_subtree(Hub& hub) noexcept {
    if (hubs_being_freed >= RECURSION_LEVELS) {
        dismantle(hub);
        return;
    }
    ++hubs_being_freed;
    hub.node.template emplace<Leaf>();  // frees the payload now, while counted
    --hubs_being_freed;
}

}  // namespace

Expression::~Expression() {
    free_subtree<Expression, Literal>(*this);
}
Query::~Query() {
    free_subtree<Query, Box<SelectQuery>>(*this);
}
Datasource::~Datasource() {
    free_subtree<Datasource, DerivedSource>(*this);
}

std::string_view FunctionName::as_str() const noexcept {
    return FUNCTION_TEXTS[value_];
}

common::Result<FunctionName, std::string> FunctionName::try_from(std::string_view name) {
    if (const auto upper = upper_case_for_lookup(name)) {
        for (std::size_t i = 0; i < FUNCTION_TEXTS.size(); ++i) {
            if (FUNCTION_TEXTS[i] == *upper)
                return FunctionName(static_cast<Value>(i));
        }
        for (const auto& alias : FUNCTION_ALIASES) {
            if (alias.name == *upper)
                return FunctionName(alias.value);
        }
    }
    return common::err("unknown function " + std::string(name));
}

}  // namespace vantusql::ast::definitions
