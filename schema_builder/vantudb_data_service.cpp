#include "schema_builder/vantudb_data_service.hpp"

#include "schema_builder/client_util.hpp"
#include "vantudb/client/database.hpp"

namespace schema_builder::library::data_service::vantudb {

using boost::asio::awaitable;

namespace {

// The driver's cursor behind the builder's cursor interface.
class DriverCursor final : public Cursor {
  public:
    explicit DriverCursor(::vantudb::cursor::Cursor cursor) : cursor_(std::move(cursor)) {}

    awaitable<DriverResult<std::optional<bson::Document>>> next() override {
        co_return co_await cursor_.next();
    }

  private:
    ::vantudb::cursor::Cursor cursor_;
};

DriverResult<CursorPtr> wrap(::vantudb::error::Result<::vantudb::cursor::Cursor> opened) {
    if (!opened.ok()) {
        return common::err(std::move(opened).error());
    }
    return CursorPtr(std::make_unique<DriverCursor>(std::move(*opened)));
}

}  // namespace

awaitable<DriverResult<std::vector<std::string>>> VantuDbDataService::list_database_names() {
    co_return co_await client_.list_database_names();
}

awaitable<DriverResult<std::vector<CollectionInfo>>> VantuDbDataService::list_collections(
    std::string database) {
    ::vantudb::db::Database handle = client_.database(std::move(database));
    auto opened = co_await client_util::run_cursor_command_with_read_preference(
        handle, list_collections_command());
    if (!opened.ok()) {
        co_return common::err(std::move(opened).error());
    }
    // Each entry is read as it comes, so that a long listing is held once, as the small records
    // the builder keeps; an error of any batch still fails the whole listing.
    std::vector<CollectionInfo> entries;
    for (;;) {
        auto next = co_await opened->next();
        if (!next.ok()) {
            co_return common::err(std::move(next).error());
        }
        if (!*next) {
            break;
        }
        if (auto entry = CollectionInfo::read(**next)) {
            entries.push_back(std::move(*entry));
        }
    }
    co_return entries;
}

awaitable<DriverResult<CursorPtr>> VantuDbDataService::aggregate(
    std::string database, std::string collection, std::vector<bson::Document> pipeline,
    std::optional<bson::Document> hint) {
    ::vantudb::coll::Collection handle =
        client_.database(std::move(database)).collection(std::move(collection));
    std::optional<::vantudb::coll::options::AggregateOptions> options;
    if (hint) {
        options.emplace();
        options->hint =
            ::vantudb::coll::options::Hint{::vantudb::coll::options::Hint::Keys{std::move(*hint)}};
    }
    auto opened = co_await handle.aggregate(std::move(pipeline), std::move(options));
    co_return wrap(std::move(opened));
}

awaitable<DriverResult<CursorPtr>> VantuDbDataService::find(std::string database,
                                                            std::string collection,
                                                            bson::Document filter) {
    ::vantudb::coll::Collection handle =
        client_.database(std::move(database)).collection(std::move(collection));
    auto opened = co_await handle.find(std::move(filter), std::nullopt);
    co_return wrap(std::move(opened));
}

}  // namespace schema_builder::library::data_service::vantudb
