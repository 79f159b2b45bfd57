#pragma once
// Splitting connection-string parts at a separator.

#include <string_view>
#include <utility>

#include "vantudb/error/error.hpp"

namespace vantudb::client::options {

// Calls `f` with every piece of `text` between separators, empty pieces included (a trailing
// separator gives an empty last piece); stops at the first failure of `f`.
template <class F>
error::Result<void> for_each_piece(std::string_view text, char separator, F&& f) {
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        const std::size_t length = end == std::string_view::npos ? end : end - start;
        if (auto r = f(text.substr(start, length)); !r)
            return r;
        if (end == std::string_view::npos)
            return {};
        start = end + 1;
    }
}

}  // namespace vantudb::client::options
