#pragma once
// String similarity for "did you mean" suggestions on unknown option names.

#include <string_view>

namespace vantudb::client::options {

// The Jaro similarity of two texts, compared character by character (Unicode scalar values;
// bytes that are not valid UTF-8 count as U+FFFD). 1.0 for two empty texts, 0.0 when exactly
// one is empty.
double jaro(std::string_view a, std::string_view b);

// Jaro with the Winkler prefix boost, applied only above 0.7 and for at most four characters of
// common prefix: j + 0.1 * prefix * (1 - j).
double jaro_winkler(std::string_view a, std::string_view b);

}  // namespace vantudb::client::options
