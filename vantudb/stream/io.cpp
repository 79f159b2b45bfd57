#include "vantudb/stream/io.hpp"

namespace vantudb::runtime::io {

namespace {

class IoCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "io"; }
    std::string message(int value) const override {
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

}  // namespace vantudb::runtime::io
