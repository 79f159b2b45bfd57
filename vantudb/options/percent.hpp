#pragma once
// Percent-decoding of connection-string parts.

#include <string>
#include <string_view>

#include "vantudb/error/error.hpp"

namespace vantudb::client::options {

// Every '%' followed by two hexadecimal digits becomes that byte; any other '%' stays as it
// is. Bytes that are not valid UTF-8 afterwards fail with an InvalidArgument error carrying
// `message`.
error::Result<std::string> percent_decode(std::string_view text, std::string_view message);

// The same, with invalid UTF-8 replaced by U+FFFD instead of failing.
std::string percent_decode_lossy(std::string_view text);

}  // namespace vantudb::client::options
