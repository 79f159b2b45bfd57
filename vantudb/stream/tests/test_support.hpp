#pragma once
// Helpers of the driver's connection tests: an error's own message, and running a coroutine.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <string>

#include "vantudb/error/error.hpp"

namespace vantudb::testing_support {

inline std::string message_of(const error::Error& e) {
    using K = error::ErrorKind;
    const K& k = e.kind();
    if (const auto* v = k.get_if<K::InvalidArgument>())
        return v->message;
    if (const auto* v = k.get_if<K::InvalidResponse>())
        return v->message;
    if (const auto* v = k.get_if<K::Internal>())
        return v->message;
    if (const auto* v = k.get_if<K::DnsResolve>())
        return v->message;
    if (const auto* v = k.get_if<K::ConnectionPoolCleared>())
        return v->message;
    if (const auto* v = k.get_if<K::InvalidTlsConfig>())
        return v->message;
    if (const auto* v = k.get_if<K::Authentication>())
        return v->message;
    if (const auto* v = k.get_if<K::IncompatibleServer>())
        return v->message;
    if (const auto* v = k.get_if<K::Io>())
        return v->error ? v->error->to_string() : std::string();
    return k.to_string();
}

// Runs the io_context until the coroutine has finished, and returns its value; other work of the
// context (an in-test peer) runs meanwhile and may stay pending.
template <class T>
T run_to_end(boost::asio::io_context& io, boost::asio::awaitable<T> work) {
    std::optional<T> out;
    boost::asio::co_spawn(
        io,
        [](boost::asio::awaitable<T> w, std::optional<T>& o) -> boost::asio::awaitable<void> {
            o.emplace(co_await std::move(w));
        }(std::move(work), out),
        boost::asio::detached);
    io.restart();
    while (!out && io.run_one() != 0) {
    }
    return std::move(*out);
}

}  // namespace vantudb::testing_support
