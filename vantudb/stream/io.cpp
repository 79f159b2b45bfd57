/*
 * Gives the failures that streams detect themselves their own error category with fixed texts, and
 * wraps these, operating-system codes and time-outs as driver I/O errors. read_file reads a whole
 * file with POSIX calls and retries interrupted calls. Any failure becomes such an error, carrying
 * the errno saved at that moment.
 */
#include "vantudb/stream/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vantudb::runtime::io {

namespace {

class IoCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "io"; }
    std::string message(int value) const override {
        // A value outside IoKind falls out of the switch and gets the generic text.
        switch (static_cast<IoKind>(value)) {
            case IoKind::UnexpectedEof:
                return "unexpected end of file";
            case IoKind::InvalidData:
                return "invalid data";
            case IoKind::WriteZero:
                return "write zero";
        }
        return "unknown I/O error";
    }
};

}  // namespace

const std::error_category& io_category() noexcept {
    // There is one function-local instance, so every code of this category compares equal by
    // category address.
    static const IoCategory category;
    return category;
}

error::Error io_error(IoKind kind, std::string text) {
    return error::Error(
        error::ErrorKind::from(error::IoError(make_error_code(kind), std::move(text))));
}

error::Error io_error(const boost::system::error_code& code) {
    return error::Error(
        error::ErrorKind::from(error::IoError(static_cast<std::error_code>(code), code.message())));
}

error::Error timeout_error() {
    return error::Error(
        error::ErrorKind::from(error::IoError(std::make_error_code(std::errc::timed_out))));
}

error::Result<std::string> read_file(const std::filesystem::path& path) {
    // The lambda reads errno when it is called, so it must run right after the failing call.
    const auto failure = [] {
        return common::err(
            io_error(boost::system::error_code(errno, boost::system::system_category())));
    };
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return failure();
    // Closes the descriptor on every return after a successful open.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    std::string content;
    struct stat status {};
    // The size is only a capacity hint; reading stops at end of file, not at st_size.
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0)
        content.reserve(static_cast<std::size_t>(status.st_size));
    char chunk[8192];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n == 0)
            return content;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failure();
        }
        content.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace vantudb::runtime::io
