#pragma once
// Database and collection handles: immutable shared records that name their target and carry
// the settings that operations started from them fall back on (selection criteria, read and
// write concern), copied from the client's options when the handle is made. A handle does no
// I/O; it keeps its client alive.

#include <memory>
#include <optional>
#include <string>

#include "bson/document.hpp"
#include "vantudb/client/client.hpp"
#include "vantudb/concern/concern.hpp"
#include "vantudb/operation/aggregate.hpp"
#include "vantudb/operation/find.hpp"
#include "vantudb/operation/run_cursor_command.hpp"
#include "vantudb/operation/target.hpp"
#include "vantudb/selection_criteria/selection_criteria.hpp"

namespace vantudb::coll {
class Collection;
}
namespace vantudb::cursor {
class Cursor;
}

namespace vantudb::db {

// Settings a database handle may carry instead of the client's.
struct DatabaseOptions {
    std::optional<selection_criteria::SelectionCriteria> selection_criteria;
    std::optional<concern::ReadConcern> read_concern;
    std::optional<concern::WriteConcern> write_concern;
};

// What both handles give: their client, their name and their three settings.
template <class Inner>
class Handle {
  public:
    const client::Client& client() const noexcept { return inner_->client; }
    const std::string& name() const noexcept { return inner_->name; }
    const std::optional<selection_criteria::SelectionCriteria>& selection_criteria()
        const noexcept {
        return inner_->settings.selection_criteria;
    }
    const std::optional<concern::ReadConcern>& read_concern() const noexcept {
        return inner_->settings.read_concern;
    }
    const std::optional<concern::WriteConcern>& write_concern() const noexcept {
        return inner_->settings.write_concern;
    }

  protected:
    explicit Handle(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}

    std::shared_ptr<const Inner> inner_;
};

struct DatabaseInner {
    client::Client client;
    std::string name;
    DatabaseOptions settings;
};

class Database : public Handle<DatabaseInner> {
  public:
    // Each setting from `options` when given, else the client options' own.
    static Database create(client::Client client, std::string name,
                           std::optional<DatabaseOptions> options = std::nullopt);

    coll::Collection collection(std::string name) const;

    // Operations started here (vantudb/cursor/actions.cpp); each pending result holds its own
    // copy of the handle. run_command gives the whole reply; run_cursor_command a cursor over
    // the reply of a command that opens one (the options shape only its getMore commands).
    boost::asio::awaitable<error::Result<bson::Document>> run_command(
        bson::Document command,
        std::optional<selection_criteria::SelectionCriteria> criteria = std::nullopt) const;
    boost::asio::awaitable<error::Result<cursor::Cursor>> run_cursor_command(
        bson::Document command,
        std::optional<options::RunCursorCommandOptions> options = std::nullopt) const;

    // What an operation started here takes from the handle.
    operation::OperationTarget target() const;

  private:
    using Handle::Handle;
};

}  // namespace vantudb::db

namespace vantudb::coll {

struct CollectionInner {
    client::Client client;
    db::Database database;
    std::string name;
    db::DatabaseOptions settings;
};

class Collection : public db::Handle<CollectionInner> {
  public:
    const db::Database& database() const noexcept { return inner_->database; }

    // The namespace and settings an operation started here takes.
    operation::OperationTarget target() const;

    // Operations started here (vantudb/cursor/actions.cpp); each pending result holds its own
    // copy of the handle.
    boost::asio::awaitable<error::Result<cursor::Cursor>> find(
        bson::Document filter, std::optional<options::FindOptions> options = std::nullopt) const;
    boost::asio::awaitable<error::Result<cursor::Cursor>> aggregate(
        std::vector<bson::Document> pipeline,
        std::optional<options::AggregateOptions> options = std::nullopt) const;
    // Kills server cursor `id` of this collection, ignoring the outcome: on `pinned` when
    // given, else on the server at `address` (the one that holds the cursor).
    boost::asio::awaitable<void> kill_cursor(
        std::int64_t id, std::shared_ptr<cmap::PinnedConnectionHandle> pinned,
        std::optional<client::options::ServerAddress> address) const;

  private:
    friend class db::Database;
    using Handle::Handle;
};

}  // namespace vantudb::coll

// The cursors that find, aggregate and run_cursor_command give.
#include "vantudb/cursor/cursor.hpp"
