#pragma once
// The data service over the driver client: every call makes fresh database and collection
// handles with the client's settings, sends exactly the operation's command and hands back the
// driver's cursor and errors unchanged.

#include "schema_builder/data_service.hpp"
#include "vantudb/client/client.hpp"

namespace schema_builder::library::data_service::vantudb {

class VantuDbDataService final : public DataService {
  public:
    explicit VantuDbDataService(::vantudb::client::Client client) : client_(std::move(client)) {}

    boost::asio::awaitable<DriverResult<std::vector<std::string>>> list_database_names() override;

    // Runs the listing as a cursor command with DEFAULT_SELECTION_CRITERIA and drains it before
    // reading any entry.
    boost::asio::awaitable<DriverResult<std::vector<CollectionInfo>>> list_collections(
        std::string database) override;

    boost::asio::awaitable<DriverResult<CursorPtr>> aggregate(
        std::string database, std::string collection, std::vector<bson::Document> pipeline,
        std::optional<bson::Document> hint) override;

    boost::asio::awaitable<DriverResult<CursorPtr>> find(std::string database,
                                                         std::string collection,
                                                         bson::Document filter) override;

    const ::vantudb::client::Client& client() const noexcept { return client_; }

  private:
    ::vantudb::client::Client client_;
};

}  // namespace schema_builder::library::data_service::vantudb
