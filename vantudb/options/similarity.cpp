#include "vantudb/options/similarity.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "common/utf8.hpp"

namespace vantudb::client::options {

namespace {

std::u32string code_points(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();)
        out.push_back(common::decode_utf8(text, pos));
    return out;
}

double jaro_of(const std::u32string& a, const std::u32string& b) {
    if (a.empty() && b.empty())
        return 1.0;
    if (a.empty() || b.empty())
        return 0.0;
    const std::size_t half = std::max(a.size(), b.size()) / 2;
    const std::size_t range = half > 0 ? half - 1 : 0;

    std::vector<bool> a_matched(a.size()), b_matched(b.size());
    std::size_t matches = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::size_t lo = i > range ? i - range : 0;
        const std::size_t hi = std::min(b.size(), i + range + 1);
        for (std::size_t j = lo; j < hi; ++j) {
            if (!b_matched[j] && a[i] == b[j]) {
                a_matched[i] = b_matched[j] = true;
                ++matches;
                break;
            }
        }
    }
    if (matches == 0)
        return 0.0;

    std::size_t transpositions = 0;
    std::size_t j = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!a_matched[i])
            continue;
        while (!b_matched[j])
            ++j;
        if (a[i] != b[j])
            ++transpositions;
        ++j;
    }
    transpositions /= 2;

    const double m = static_cast<double>(matches);
    return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
            static_cast<double>(matches - transpositions) / m) /
           3.0;
}

}  // namespace

double jaro(std::string_view a, std::string_view b) {
    return jaro_of(code_points(a), code_points(b));
}

double jaro_winkler(std::string_view a, std::string_view b) {
    const std::u32string ca = code_points(a);
    const std::u32string cb = code_points(b);
    const double j = jaro_of(ca, cb);
    if (j <= 0.7)
        return j;
    std::size_t prefix = 0;
    while (prefix < 4 && prefix < ca.size() && prefix < cb.size() && ca[prefix] == cb[prefix]) {
        ++prefix;
    }
    return j + 0.1 * static_cast<double>(prefix) * (1.0 - j);
}

}  // namespace vantudb::client::options
