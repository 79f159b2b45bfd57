#pragma once
// Which namespaces a build examines: the include and exclude patterns (matched against
// "database.collection"), names beginning with "__" only when an include pattern asks for them
// explicitly, and collection names that are never examined.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "schema_builder/errors.hpp"
#include "schema_builder/glob.hpp"

namespace schema_builder::orchestration::collection {

using PatternList = std::vector<glob::Pattern>;
// Each include pattern's source split at its first ".": (database part, collection part).
using IncludePatternParts = std::vector<std::pair<std::string, std::string>>;
using errors::NamespacePatternError;

// "system.*" and "__sql_schemas", matched against the collection name alone.
const PatternList& DISALLOWED_COLLECTION_NAMES();
// "__*".
const glob::Pattern& EXCLUDE_DUNDERSCORE_PATTERN();

IncludePatternParts include_pattern_parts(const PatternList& include_list);

// Whether a pattern half asks explicitly for a leading "__" and matches the name.
common::Result<bool, NamespacePatternError> pattern_allows_dunderscore_name(std::string_view part,
                                                                            std::string_view name);

common::Result<bool, NamespacePatternError> should_allow_dunderscore_namespace(
    const IncludePatternParts& parts, std::string_view database, std::string_view collection);

// The admission test of one listing entry.
common::Result<bool, NamespacePatternError> admit_namespace(std::string_view database,
                                                            std::string_view collection,
                                                            const PatternList& include_list,
                                                            const PatternList& exclude_list,
                                                            const IncludePatternParts& parts);

}  // namespace schema_builder::orchestration::collection
