#pragma once
// I/O failures of the driver's byte streams as driver errors.
//
// Operating-system failures keep their system error code; the failures that streams and the
// wire reader detect themselves (a stream that ends early, bytes that are not valid text, a
// write that moves nothing) carry a code of this category and their own text.

#include <boost/system/error_code.hpp>
#include <filesystem>
#include <string>
#include <system_error>

#include "vantudb/error/error.hpp"

namespace vantudb::runtime::io {

enum class IoKind : int { UnexpectedEof = 1, InvalidData = 2, WriteZero = 3 };

const std::error_category& io_category() noexcept;

inline std::error_code make_error_code(IoKind kind) noexcept {
    return {static_cast<int>(kind), io_category()};
}

// An ErrorKind::Io error of one of the kinds above, with its text.
error::Error io_error(IoKind kind, std::string text);
// An ErrorKind::Io error around an operating-system (or TLS library) failure.
error::Error io_error(const boost::system::error_code& code);
// An ErrorKind::Io error of the timed-out kind.
error::Error timeout_error();

// The whole content of a file named by the user. Any failure, a path naming a directory
// included, is an ErrorKind::Io error with the operating system's code; nothing throws.
error::Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace vantudb::runtime::io
