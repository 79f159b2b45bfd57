#pragma once
// Runs an operation whose reply opens a server cursor, and makes the cursor: the executor's
// output (a `CursorSpecification`), the implicit session it started (kept by the cursor for
// its getMore commands), and, for a load-balanced client with a live server cursor, the
// attempt's connection pinned to the cursor.

#include <boost/asio/awaitable.hpp>
#include <concepts>
#include <memory>
#include <utility>

#include "vantudb/client/client.hpp"
#include "vantudb/cursor/cursor.hpp"
#include "vantudb/operation/cursor_opening.hpp"
#include "vantudb/operation/operation.hpp"

namespace vantudb::cursor {

template <operation::Operation Op>
requires std::same_as<typename Op::Output, common::CursorSpecification>
    boost::asio::awaitable<error::Result<Cursor>> execute_cursor_operation(client::Client client,
                                                                           const Op& op) {
    client::executor::ExecutionSession slot;
    auto executed = co_await client.execute_operation_with_details(op, slot);
    // The implicit session ends here, on this task, unless the cursor keeps it for getMore
    // commands.
    std::optional<client::session::ClientSession> session = slot.take_implicit();
    if (!executed || executed->output.info.id == 0) {
        if (session) {
            co_await session->end();
            session.reset();
        }
    }
    if (!executed)
        co_return ::common::err(std::move(executed).error());
    auto& details = *executed;

    PinnedHandle pinned;
    if (client.options().load_balanced.value_or(false) && details.output.info.id != 0) {
        auto pin = details.connection.pin();
        if (!pin) {
            if (session)
                co_await session->end();
            co_return ::common::err(std::move(pin).error());
        }
        pinned = std::make_shared<cmap::PinnedConnectionHandle>(std::move(pin).value());
    }
    // The connection goes back (to its pool, or to the pin) when the details are released.
    co_return Cursor(std::move(client), std::move(details.output), std::move(session),
                     std::move(pinned));
}

}  // namespace vantudb::cursor
