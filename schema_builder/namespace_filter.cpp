/*
 * Decides whether one database and collection pair is examined. admit_namespace combines the
 * include and exclude lists, the rule that names beginning with "__" need an include pattern
 * asking for them, and a fixed list of refused collection names. include_pattern_parts splits each
 * include pattern once per build, so the "__" test can look at the database and collection halves
 * separately. pattern_allows_dunderscore_name judges from a half's leading characters whether it
 * names "__" explicitly, and only then compiles and matches it. Syntax errors in a half come back
 * as NamespacePatternError, not as a refusal.
 */
#include "schema_builder/namespace_filter.hpp"

namespace schema_builder::orchestration::collection {

namespace {

// Used only for the fixed texts below; none contains "[", and an unclosed class is the only way
// compile can fail.
glob::Pattern fixed(std::string_view text) {
    return glob::Pattern::compile(text).value();
}

bool starts_with_dunderscore(std::string_view name) {
    return name.starts_with("__");
}

// Compiles the half afresh on each call, and a glob syntax error is wrapped as a namespace pattern
// error.
common::Result<bool, NamespacePatternError> compile_and_match(std::string_view part,
                                                              std::string_view name) {
    auto pattern = glob::Pattern::compile(part);
    if (!pattern.ok()) {
        return common::err(NamespacePatternError::pattern_error(std::move(pattern).error()));
    }
    return pattern->matches(name);
}

}  // namespace

const PatternList& DISALLOWED_COLLECTION_NAMES() {
    // Built once on first use and shared by every later call.
    static const PatternList patterns{fixed("system.*"), fixed("__sql_schemas")};
    return patterns;
}

const glob::Pattern& EXCLUDE_DUNDERSCORE_PATTERN() {
    static const glob::Pattern pattern = fixed("__*");
    return pattern;
}

IncludePatternParts include_pattern_parts(const PatternList& include_list) {
    IncludePatternParts parts;
    parts.reserve(include_list.size());
    for (const glob::Pattern& pattern : include_list) {
        const std::string& text = pattern.as_str();
        // Split at the first "." only: "db.coll.x" gives ("db", "coll.x").
        const std::size_t dot = text.find('.');
        if (dot == std::string::npos) {
            // The build refuses such patterns before any database is examined.
            parts.emplace_back(text, std::string());
        } else {
            parts.emplace_back(text.substr(0, dot), text.substr(dot + 1));
        }
    }
    return parts;
}

common::Result<bool, NamespacePatternError> pattern_allows_dunderscore_name(std::string_view part,
                                                                            std::string_view name) {
    // An empty half never asks for "__".
    if (part.empty()) {
        return false;
    }
    // A single character other than "[" cannot spell "__", so "*" or "_" give false. A lone "["
    // falls through and is reported below as unclosed.
    if (part.size() == 1 && part != "[") {
        return false;
    }
    // A literal "__" prefix is explicit, so only matching decides.
    if (part.starts_with("__")) {
        return compile_and_match(part, name);
    }
    // An underscore followed by a class, as in "_[_a]", may still supply the second underscore. A
    // negated class there is not counted as explicit.
    if (part.starts_with("_[")) {
        if (part.size() > 2 && part[2] == '!') {
            return false;
        }
        return compile_and_match(part, name);
    }
    // Otherwise only a leading, non-negated class can ask for "__", as in "[_]_x".
    if (!part.starts_with("[") || part.starts_with("[!")) {
        return false;
    }
    // A class opening the part: "]" right after "[" is a member, not the end.
    const std::size_t close = part.starts_with("[]") ? part.find(']', 2) : part.find(']');
    if (close == std::string_view::npos) {
        return common::err(NamespacePatternError::unclosed_bracket(std::string(part)));
    }
    const std::size_t after = close + 1;
    // A wildcard or negated class right after the first class could stand for the second "_"
    // without naming it. So "[_]*" gives false, while "[_]_x" is compiled and matched.
    if (after < part.size()) {
        const std::string_view rest = part.substr(after);
        if (rest[0] == '*' || rest[0] == '?' || rest.starts_with("[!")) {
            return false;
        }
    }
    return compile_and_match(part, name);
}

common::Result<bool, NamespacePatternError> should_allow_dunderscore_namespace(
    const IncludePatternParts& parts, std::string_view database, std::string_view collection) {
    const bool database_under = starts_with_dunderscore(database);
    const bool collection_under = starts_with_dunderscore(collection);
    bool allowed = false;
    // Every pair is evaluated, so an unusable half fails the test wherever it stands.
    for (const auto& [database_part, collection_part] : parts) {
        bool pair_allows = false;
        // Only halves whose name begins with "__" are tested, and when both names do, both halves
        // must allow.
        if (database_under && collection_under) {
            const bool d = QV_TRY(pattern_allows_dunderscore_name(database_part, database));
            const bool c = QV_TRY(pattern_allows_dunderscore_name(collection_part, collection));
            pair_allows = d && c;
        } else if (database_under) {
            pair_allows = QV_TRY(pattern_allows_dunderscore_name(database_part, database));
        } else if (collection_under) {
            pair_allows = QV_TRY(pattern_allows_dunderscore_name(collection_part, collection));
        }
        // There is no early exit: pairs after one that allows are still tested, so their errors
        // surface.
        allowed = allowed || pair_allows;
    }
    return allowed;
}

common::Result<bool, NamespacePatternError> admit_namespace(std::string_view database,
                                                            std::string_view collection,
                                                            const PatternList& include_list,
                                                            const PatternList& exclude_list,
                                                            const IncludePatternParts& parts) {
    bool allowed = false;
    // Computed before the include and exclude tests, so a bad pattern half is an error even for a
    // namespace those tests would refuse.
    if (starts_with_dunderscore(database) || starts_with_dunderscore(collection)) {
        allowed = QV_TRY(should_allow_dunderscore_namespace(parts, database, collection));
    }
    std::string namespace_text;
    namespace_text.reserve(database.size() + 1 + collection.size());
    namespace_text.append(database).append(".").append(collection);
    // An empty include list admits every namespace.
    if (!include_list.empty()) {
        bool included = false;
        for (const glob::Pattern& pattern : include_list) {
            if (pattern.matches(namespace_text)) {
                included = true;
                break;
            }
        }
        if (!included) {
            return false;
        }
    }
    for (const glob::Pattern& pattern : exclude_list) {
        if (pattern.matches(namespace_text)) {
            return false;
        }
    }
    const glob::Pattern& dunderscore = EXCLUDE_DUNDERSCORE_PATTERN();
    // A leading "__" in either name is refused unless an include pattern asked for it above.
    if ((dunderscore.matches(database) || dunderscore.matches(collection)) && !allowed) {
        return false;
    }
    // Matched against the collection name alone, so "system.views" is refused in any database.
    for (const glob::Pattern& pattern : DISALLOWED_COLLECTION_NAMES()) {
        if (pattern.matches(collection)) {
            return false;
        }
    }
    return true;
}

}  // namespace schema_builder::orchestration::collection
