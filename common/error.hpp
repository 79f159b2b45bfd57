#pragma once
// common::Error: a message with a chain of causes.
//
// Libraries keep their own precise error enumerations; at the top of the tool they are turned
// into an Error and wrapped in context layers ("Failed to create output directory" over the
// operating-system error). report() renders the chain the way the process entry prints it.

#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace common {

class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, Error cause)
        : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

    // An operating-system error, described by the system.
    static Error from_os(const std::error_code& code) { return Error(code.message()); }

    // Wraps this error below a new outer message.
    Error context(std::string outer) && { return Error(std::move(outer), std::move(*this)); }
    Error context(std::string outer) const& { return Error(std::move(outer), *this); }

    const std::string& message() const { return message_; }
    const Error* cause() const { return cause_.get(); }

    // The messages of the causes, outermost first (this error's own message excluded).
    std::vector<std::string> causes() const;

    // The message, then for a chain: a blank line, "Caused by:" and the causes, one per line;
    // a single cause indented by four blanks, several numbered "{:>5}: " from 0.
    std::string report() const;

    bool operator==(const Error& other) const;

private:
    std::string message_;
    std::shared_ptr<const Error> cause_;
};

template <class T>
using Fallible = Result<T, Error>;

// Adds a context layer to the error of a Result whose error converts to Error.
template <class T, class E>
Result<T, Error> with_context(Result<T, E>&& result, std::string outer) {
    if (result.ok()) {
        if constexpr (std::is_void_v<T>) {
            return {};
        } else {
            return Result<T, Error>(std::in_place, std::move(result).value());
        }
    }
    return err(Error(std::move(outer), Error(std::move(result).error())));
}

}  // namespace common
