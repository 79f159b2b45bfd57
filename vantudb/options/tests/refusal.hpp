#pragma once
// The message of the InvalidArgument error a parse refuses a text with.

#include <string>

#include "vantudb/error/error.hpp"

namespace vantudb::client::options::testing {

template <class T>
std::string refusal_message(const error::Result<T>& r) {
    if (r)
        return "<accepted>";
    const auto* invalid = r.error().kind().template get_if<error::ErrorKind::InvalidArgument>();
    return invalid != nullptr ? invalid->message : "<not InvalidArgument> " + r.error().to_string();
}

}  // namespace vantudb::client::options::testing
