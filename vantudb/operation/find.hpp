#pragma once
// find: the documents of one collection that match a filter, as a server cursor.

#include <cstdint>
#include <optional>

#include "bson/document.hpp"
#include "bson/value.hpp"
#include "vantudb/cmap/conn/command.hpp"
#include "vantudb/cmap/conn/stream_description.hpp"
#include "vantudb/collation/collation.hpp"
#include "vantudb/concern/concern.hpp"
#include "vantudb/operation/cursor_opening.hpp"
#include "vantudb/operation/retryability.hpp"
#include "vantudb/operation/target.hpp"
#include "vantudb/selection_criteria/selection_criteria.hpp"
#include "vantudb/value_codecs/duration.hpp"

namespace vantudb::coll::options {

enum class CursorType : std::uint8_t { NonTailable, Tailable, TailableAwait };

// The wire fields come first, in the order they are written.
struct FindOptions {
    std::optional<bool> allow_disk_use;
    std::optional<bool> allow_partial_results;
    std::optional<std::uint32_t> batch_size;
    std::optional<bson::Value> comment;
    std::optional<Hint> hint;
    std::optional<std::int64_t> limit;
    std::optional<bson::Document> max;
    std::optional<std::uint64_t> max_scan;
    std::optional<Duration> max_time;
    std::optional<bson::Document> min;
    std::optional<bool> no_cursor_timeout;
    std::optional<bson::Document> projection;
    std::optional<bool> return_key;
    std::optional<bool> show_record_id;
    std::optional<std::uint64_t> skip;
    std::optional<bson::Document> sort;
    std::optional<collation::Collation> collation;
    std::optional<bson::Document> let_vars;
    // Used by the driver only.
    std::optional<selection_criteria::SelectionCriteria> selection_criteria;
    std::optional<concern::ReadConcern> read_concern;
    std::optional<Duration> max_await_time;
    std::optional<CursorType> cursor_type;
};

}  // namespace vantudb::coll::options

namespace vantudb::operation::find {

using cmap::conn::command::Command;
using cmap::conn::command::RawCommandResponse;
using cmap::conn::stream_description::StreamDescription;

class Find : public OperationWithDefaults<Find> {
  public:
    using Output = cursor::common::CursorSpecification;

    Find(OperationTarget target, bson::Document filter,
         std::optional<coll::options::FindOptions> options)
        : target_(std::move(target)), filter_(std::move(filter)), options_(std::move(options)) {}

    static constexpr std::string_view NAME = "find";
    // The options' criteria, else the collection's.
    std::optional<selection_criteria::SelectionCriteria> selection_criteria() const;
    std::optional<concern::ReadConcern> read_concern() const;
    bool supports_read_concern(const StreamDescription&) const { return true; }
    // Lowered to None by the executor when the client does not retry reads.
    Retryability retryability() const { return Retryability::Read; }

    // {"find", "singleBatch", "tailable", "awaitData", the set options, "filter"}.
    error::Result<Command> build(const StreamDescription& description) const;

    // The batch size sent and kept for the getMore commands: one more than a limit it equals
    // (the same at every attempt).
    std::optional<std::uint32_t> batch_size() const;

    error::Result<std::optional<bson::Timestamp>> extract_at_cluster_time(
        bson::RawDocument reply) const {
        return cursor_get_at_cluster_time(reply);
    }

    error::Result<cursor::common::CursorSpecification> handle_response(
        RawCommandResponse&& reply, const StreamDescription* description) const;
    boost::asio::awaitable<error::Result<Output>> handle_response_async(
        RawCommandResponse& reply, ExecutionContext& context) const {
        co_return handle_response(std::move(reply), cursor::common::description_of(context));
    }

  private:
    // The command around a finished body, with its read concern.
    Command finish(bson::RawDocumentBuf body) const;

    OperationTarget target_;
    bson::Document filter_;
    std::optional<coll::options::FindOptions> options_;
};

}  // namespace vantudb::operation::find
