#pragma once
// The hello command and its exchange on a connection.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <utility>

#include "vantudb/cmap/conn/connection.hpp"
#include "vantudb/hello/reply.hpp"
#include "vantudb/options/server_api.hpp"
#include "vantudb/value_codecs/duration.hpp"

namespace vantudb::hello {

// The command: "hello" when a server API is declared, the client is load balanced or the server
// is known to accept it, else the legacy "isMaster" (asking for "helloOk" while unknown); with a
// topology version and a wait time, a hello the server is to hold open.
cmap::conn::Command hello_command(
    const std::optional<client::options::ServerApi>& server_api, bool load_balanced,
    std::optional<bool> hello_ok,
    const std::optional<std::pair<TopologyVersion, Duration>>& awaitable);

// Sends the command and reads the reply; network failures carry the overload labels.
boost::asio::awaitable<error::Result<HelloReply>> run_hello(
    cmap::conn::Connection& connection, cmap::conn::Command command,
    cmap::conn::CancellationReceiver* cancellation);

}  // namespace vantudb::hello
