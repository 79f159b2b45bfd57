#pragma once
// listDatabases: the database documents of the deployment, asked of the primary on "admin".

#include <optional>
#include <string>
#include <vector>

#include "bson/raw.hpp"
#include "bson/record.hpp"
#include "bson/value.hpp"
#include "vantudb/cmap/conn/command.hpp"
#include "vantudb/cmap/conn/stream_description.hpp"
#include "vantudb/operation/operation.hpp"
#include "vantudb/operation/retryability.hpp"
#include "vantudb/selection_criteria/selection_criteria.hpp"

namespace vantudb::db::options {

// Written in this order, each only when set.
struct ListDatabasesOptions {
    std::optional<bool> authorized_databases;
    std::optional<bson::Value> comment;
    std::optional<bson::Document> filter;
};

}  // namespace vantudb::db::options

namespace vantudb::operation::list_databases {

using cmap::conn::command::Command;
using cmap::conn::command::RawCommandResponse;
using cmap::conn::stream_description::StreamDescription;

// The reply: its database documents, each kept whole and undecoded.
struct Response {
    std::vector<bson::RawDocumentBuf> databases;

    static const bson::RecordReader<Response>& bson_reader();
};

class ListDatabases : public OperationWithDefaults<ListDatabases> {
  public:
    using Output = std::vector<bson::RawDocumentBuf>;

    explicit ListDatabases(std::optional<db::options::ListDatabasesOptions> options,
                           bool name_only = true)
        : options_(std::move(options)), name_only_(name_only) {}

    static constexpr std::string_view NAME = "listDatabases";
    static constexpr std::string_view TARGET_DB = "admin";
    // Always the primary, whatever the client prefers.
    std::optional<selection_criteria::SelectionCriteria> selection_criteria() const {
        return selection_criteria::SelectionCriteria(selection_criteria::ReadPreference::primary());
    }
    Retryability retryability() const { return Retryability::Read; }

    // {"listDatabases": 1, "nameOnly", then the set options}, to "admin".
    error::Result<Command> build(const StreamDescription& description) const;

    // The reply's database documents in reply order.
    error::Result<std::vector<bson::RawDocumentBuf>> handle_response(
        const RawCommandResponse& reply) const;
    boost::asio::awaitable<error::Result<Output>> handle_response_async(
        const RawCommandResponse& reply, ExecutionContext& /*context*/) const {
        co_return handle_response(reply);
    }

  private:
    std::optional<db::options::ListDatabasesOptions> options_;
    bool name_only_;
};

// The "name" of each database document, in order; one without a string name fails the whole
// list.
error::Result<std::vector<std::string>> database_names(
    const std::vector<bson::RawDocumentBuf>& databases);

}  // namespace vantudb::operation::list_databases
