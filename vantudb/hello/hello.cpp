/*
 * Builds the command a handshake or monitor sends, either hello or the legacy isMaster, and runs
 * it over a connection. A failed send becomes a labelled error; a received reply is parsed by
 * into_hello_reply.
 */
#include "vantudb/hello/hello.hpp"

#include <limits>

#include "bson/builder.hpp"

namespace vantudb::hello {

cmap::conn::Command hello_command(
    const std::optional<client::options::ServerApi>& server_api, bool load_balanced,
    std::optional<bool> hello_ok,
    const std::optional<std::pair<TopologyVersion, Duration>>& awaitable) {
    bson::DocumentBuilder body;
    std::string name;
    // hello_ok == true is false both when the value is unknown and when it is false.
    if (server_api || load_balanced || hello_ok == true) {
        name = "hello";
        body.append("hello", std::int32_t{1});
    } else {
        name = "isMaster";
        body.append("isMaster", std::int32_t{1});
        // helloOk is requested only while it is still unknown whether the server accepts hello.
        if (!hello_ok)
            body.append("helloOk", true);
    }
    body.append("backpressure", true);
    if (awaitable) {
        {
            auto version = body.begin_document("topologyVersion");
            version.append("processId", awaitable->first.process_id);
            version.append("counter", awaitable->first.counter);
        }
        // Holding the milliseconds in 128 bits lets a very long wait be clamped to the int64
        // maximum instead of wrapping when narrowed.
        const unsigned __int128 millis = awaitable->second.as_millis();
        constexpr auto cap =
            static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
        body.append("maxAwaitTimeMS", static_cast<std::int64_t>(millis > cap ? cap : millis));
    }
    // Building from fixed keys and plain values cannot fail.
    auto command =
        cmap::conn::Command::new_raw(std::move(name), "admin", std::move(body).into_buf().value());
    command.server_api = server_api;
    // Exhaust replies are allowed only for the awaitable form.
    command.exhaust_allowed = awaitable.has_value();
    return command;
}

boost::asio::awaitable<error::Result<HelloReply>> run_hello(
    cmap::conn::Connection& connection, cmap::conn::Command command,
    cmap::conn::CancellationReceiver* cancellation) {
    auto reply =
        co_await connection.send_message_with_cancellation(std::move(command), cancellation);
    if (!reply)
        co_return common::err(std::move(reply).error().with_backpressure_labels());
    co_return into_hello_reply(std::move(reply).value());
}

}  // namespace vantudb::hello
