#pragma once
// The builder's one seam to the cluster: four asynchronous operations (database names, the
// collection listing of one database, aggregate, find) and the records of a listing entry.
// Every step of the builder is written against DataService; tests use an in-memory one.
//
// The one implementation over the driver client is VantuDbDataService (vantudb_data_service.hpp).

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bson/document.hpp"
#include "bson/value.hpp"
#include "common/result.hpp"
#include "vantudb/error/error.hpp"

namespace schema_builder::library::data_service {

using DriverError = vantudb::error::Error;
template <class T>
using DriverResult = common::Result<T, DriverError>;

enum class CollectionType : unsigned char { Collection, View, Timeseries };

struct TimeSeriesOptions {
    std::string time_field;
    std::optional<std::string> meta_field;
};

struct CollectionOptions {
    std::string view_on;
    std::vector<bson::Document> pipeline;
    std::optional<TimeSeriesOptions> timeseries;
};

// One entry of a collection listing.
struct CollectionInfo {
    std::string name;
    CollectionType collection_type = CollectionType::Collection;
    CollectionOptions options;

    // Reads one listCollections reply document; nothing when the entry is unreadable (no name
    // or type, an unknown type, a field of the wrong type, a time-series entry without a time
    // field).
    static std::optional<CollectionInfo> read(const bson::Document& document);
};

// An open result stream; dropping it ends it.
class Cursor {
  public:
    virtual ~Cursor() = default;
    // The next document, nothing at the end, or the driver's error. Not called again after the
    // end or an error.
    virtual boost::asio::awaitable<DriverResult<std::optional<bson::Document>>> next() = 0;
};

using CursorPtr = std::unique_ptr<Cursor>;

class DataService {
  public:
    virtual ~DataService() = default;

    virtual boost::asio::awaitable<DriverResult<std::vector<std::string>>>
    list_database_names() = 0;

    // The entries of one database in the server's order, unreadable ones left out.
    virtual boost::asio::awaitable<DriverResult<std::vector<CollectionInfo>>> list_collections(
        std::string database) = 0;

    // With no hint no options are sent; with one, the hint is the only option.
    virtual boost::asio::awaitable<DriverResult<CursorPtr>> aggregate(
        std::string database, std::string collection, std::vector<bson::Document> pipeline,
        std::optional<bson::Document> hint) = 0;

    virtual boost::asio::awaitable<DriverResult<CursorPtr>> find(std::string database,
                                                                 std::string collection,
                                                                 bson::Document filter) = 0;
};

// The listing command, {listCollections: 1.0, authorizedCollections: true}.
bson::Document list_collections_command();

}  // namespace schema_builder::library::data_service
