#pragma once
// Compiled include or exclude lists for the tests, from pattern texts that are known to be valid.

#include <initializer_list>

#include "schema_builder/glob.hpp"
#include "schema_builder/namespace_filter.hpp"

namespace schema_builder::testing {

inline orchestration::collection::PatternList patterns(std::initializer_list<const char*> texts) {
    orchestration::collection::PatternList out;
    for (const char* text : texts)
        out.push_back(glob::Pattern::compile(text).value());
    return out;
}

}  // namespace schema_builder::testing
