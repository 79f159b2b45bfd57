// The operations started from the handles: run a command, run a cursor command, find,
// aggregate, kill a cursor, and list the database names.
//
// Each entry point hands its inputs by value to a coroutine of its own, so the pending result
// owns copies of the handle and arguments: the caller may drop its handle before awaiting it.

#include <utility>

#include "vantudb/cursor/cursor.hpp"
#include "vantudb/cursor/execute_cursor.hpp"
#include "vantudb/operation/aggregate.hpp"
#include "vantudb/operation/find.hpp"
#include "vantudb/operation/list_databases.hpp"
#include "vantudb/operation/run_command.hpp"
#include "vantudb/operation/run_cursor_command.hpp"

namespace vantudb {

namespace {

using CursorResult = error::Result<cursor::Cursor>;

// A caller's document as the raw command; its conversion failure is reported as the reply
// readers report BSON failures.
error::Result<bson::RawDocumentBuf> raw_command(const bson::Document& command) {
    // Both command entry points share this, so a command that cannot be converted is reported the
    // same way and no operation is built or sent for it.
    auto raw = bson::RawDocumentBuf::from_document(command);
    if (!raw)
        return ::common::err(cursor::common::invalid_response(raw.error()));
    return std::move(raw).value();
}

boost::asio::awaitable<error::Result<bson::Document>> run_command_of(
    db::Database db, bson::Document command,
    std::optional<selection_criteria::SelectionCriteria> criteria) {
    auto raw = raw_command(command);
    if (!raw)
        co_return ::common::err(std::move(raw).error());
    // The raw command runs against this database's name with any selection criteria, and without a
    // session (nullptr).
    const operation::run_command::RunCommand op(std::move(criteria), std::move(raw).value(),
                                                db.name());
    co_return co_await db.client().execute_operation(op, nullptr);
}

boost::asio::awaitable<CursorResult> run_cursor_command_of(
    db::Database db, bson::Document command,
    std::optional<db::options::RunCursorCommandOptions> options) {
    // The criteria are copied out first because options is moved into RunCursorCommand afterwards.
    std::optional<selection_criteria::SelectionCriteria> criteria;
    if (options)
        criteria = options->selection_criteria;
    auto raw = raw_command(command);
    if (!raw)
        co_return ::common::err(std::move(raw).error());
    // RunCursorCommand wraps the plain RunCommand and adds the cursor options;
    // execute_cursor_operation turns its reply into a Cursor.
    const operation::run_cursor_command::RunCursorCommand op(
        operation::run_command::RunCommand(std::move(criteria), std::move(raw).value(), db.name()),
        std::move(options));
    co_return co_await cursor::execute_cursor_operation(db.client(), op);
}

boost::asio::awaitable<CursorResult> find_in(coll::Collection collection, bson::Document filter,
                                             std::optional<coll::options::FindOptions> options) {
    // Find takes the collection's target, the filter and the options as given; the shared cursor
    // executor does the rest.
    const operation::find::Find op(collection.target(), std::move(filter), std::move(options));
    co_return co_await cursor::execute_cursor_operation(collection.client(), op);
}

boost::asio::awaitable<CursorResult> aggregate_in(
    coll::Collection collection, std::vector<bson::Document> pipeline,
    std::optional<coll::options::AggregateOptions> options) {
    const operation::aggregate::Aggregate op(collection.target(), std::move(pipeline),
                                             std::move(options));
    co_return co_await cursor::execute_cursor_operation(collection.client(), op);
}

boost::asio::awaitable<void> kill_cursor_in(coll::Collection collection, std::int64_t id,
                                            cursor::PinnedHandle pinned,
                                            std::optional<client::options::ServerAddress> address) {
    // The body is killCursors with the collection name and a one-element cursors array holding id.
    bson::DocumentBuilder body;
    body.append("killCursors", collection.name());
    body.begin_array("cursors").push(id);
    auto raw = std::move(body).into_buf();
    // A body the builder refuses ends the kill with nothing sent and nothing reported, as with a
    // failed send below.
    if (!raw)
        co_return;
    // Sent where the cursor lives: on its pinned connection, else to its own server.
    std::optional<selection_criteria::SelectionCriteria> criteria;
    // Without an address the criteria stay empty; the pinned handle, when present, is handed to
    // RunCommand along with them.
    if (address)
        criteria = selection_criteria::SelectionCriteria::from_address(std::move(*address));
    // The command runs against the collection's own database, taken from the collection rather
    // than passed in.
    const operation::run_command::RunCommand op(std::move(criteria), std::move(raw).value(),
                                                collection.database().name(), std::move(pinned));
    // Nothing waits for a kill; its failure changes nothing.
    auto outcome = co_await collection.client().execute_operation(op, nullptr);
    (void)outcome;
}

boost::asio::awaitable<error::Result<std::vector<std::string>>> list_database_names_of(
    client::Client client) {
    const operation::list_databases::ListDatabases op(std::nullopt, true);
    auto databases = co_await client.execute_operation(op, nullptr);
    // An execution error is forwarded unchanged; on success the reply is reduced to its names by
    // database_names.
    if (!databases)
        co_return ::common::err(std::move(databases).error());
    co_return operation::list_databases::database_names(*databases);
}

}  // namespace

namespace db {

boost::asio::awaitable<error::Result<bson::Document>> Database::run_command(
    bson::Document command, std::optional<selection_criteria::SelectionCriteria> criteria) const {
    // *this is copied into the coroutine frame, so the returned awaitable does not refer back to
    // this Database object.
    return run_command_of(*this, std::move(command), std::move(criteria));
}

boost::asio::awaitable<error::Result<cursor::Cursor>> Database::run_cursor_command(
    bson::Document command, std::optional<options::RunCursorCommandOptions> options) const {
    return run_cursor_command_of(*this, std::move(command), std::move(options));
}

}  // namespace db

namespace coll {

boost::asio::awaitable<error::Result<cursor::Cursor>> Collection::find(
    bson::Document filter, std::optional<options::FindOptions> options) const {
    // As with the database entry points, the collection is copied into the coroutine frame before
    // the caller awaits it.
    return find_in(*this, std::move(filter), std::move(options));
}

boost::asio::awaitable<error::Result<cursor::Cursor>> Collection::aggregate(
    std::vector<bson::Document> pipeline, std::optional<options::AggregateOptions> options) const {
    return aggregate_in(*this, std::move(pipeline), std::move(options));
}

// The result carries no value, so callers cannot learn whether the kill reached the server.
boost::asio::awaitable<void> Collection::kill_cursor(
    std::int64_t id, std::shared_ptr<cmap::PinnedConnectionHandle> pinned,
    std::optional<client::options::ServerAddress> address) const {
    return kill_cursor_in(*this, id, std::move(pinned), std::move(address));
}

}  // namespace coll

namespace client {

boost::asio::awaitable<error::Result<std::vector<std::string>>> Client::list_database_names()
    const {
    // The client is copied into the coroutine like the handles of the other entry points.
    return list_database_names_of(*this);
}

}  // namespace client

}  // namespace vantudb
