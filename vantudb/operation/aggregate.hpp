#pragma once
// aggregate: a pipeline run on a collection (or a database), its results as a server cursor.
//
// A pipeline whose last stage is "$out" or "$merge" writes: it is not retried as a read, sends
// no batch size, may be sent to the primary while an old server is known, and its reply is
// checked for a write-concern error.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bson/document.hpp"
#include "bson/value.hpp"
#include "vantudb/cmap/conn/command.hpp"
#include "vantudb/cmap/conn/stream_description.hpp"
#include "vantudb/collation/collation.hpp"
#include "vantudb/concern/concern.hpp"
#include "vantudb/operation/cursor_opening.hpp"
#include "vantudb/operation/operation.hpp"
#include "vantudb/operation/retryability.hpp"
#include "vantudb/operation/target.hpp"
#include "vantudb/sdam/description/topology.hpp"
#include "vantudb/selection_criteria/selection_criteria.hpp"
#include "vantudb/value_codecs/duration.hpp"

namespace vantudb::coll::options {

struct AggregateOptions {
    std::optional<bool> allow_disk_use;
    std::optional<std::uint32_t> batch_size;
    std::optional<bool> bypass_document_validation;
    std::optional<collation::Collation> collation;
    std::optional<bson::Value> comment;
    std::optional<Hint> hint;
    std::optional<Duration> max_await_time;
    std::optional<Duration> max_time;
    std::optional<concern::ReadConcern> read_concern;
    std::optional<selection_criteria::SelectionCriteria> selection_criteria;
    std::optional<concern::WriteConcern> write_concern;
    std::optional<bson::Document> let_variables;
};

}  // namespace vantudb::coll::options

namespace vantudb::operation::aggregate {

using cmap::conn::command::Command;
using cmap::conn::command::RawCommandResponse;
using cmap::conn::stream_description::StreamDescription;

// Whether the last stage's first key is exactly "$out" or "$merge".
bool has_output_stage(const std::vector<bson::Document>& pipeline);

class Aggregate : public OperationWithDefaults<Aggregate> {
  public:
    using Output = cursor::common::CursorSpecification;

    Aggregate(OperationTarget target, std::vector<bson::Document> pipeline,
              std::optional<coll::options::AggregateOptions> options)
        : target_(std::move(target)),
          pipeline_(std::move(pipeline)),
          options_(std::move(options)),
          has_output_stage_(aggregate::has_output_stage(pipeline_)) {}

    static constexpr std::string_view NAME = "aggregate";
    std::optional<selection_criteria::SelectionCriteria> selection_criteria() const;
    // The options' concerns only: the target's are inherited by the command, not checked.
    std::optional<concern::ReadConcern> read_concern() const;
    std::optional<concern::WriteConcern> write_concern() const;
    Retryability retryability() const {
        return has_output_stage_ ? Retryability::None : Retryability::Read;
    }
    OverloadGate overload_gate() const {
        return has_output_stage_ ? OverloadGate::Writes : OverloadGate::Reads;
    }
    bool has_output_stage() const { return has_output_stage_; }

    // For a writing pipeline, Primary while any known server reports a wire version below 13
    // (older servers run "$out" and "$merge" only on a primary); none otherwise.
    // `max_wire_versions` holds one entry per server that has a hello reply.
    // The executor's question, once per selection pass: primary_for_old_servers over the
    // servers of the pass's topology that have a hello reply.
    std::optional<selection_criteria::SelectionCriteria> override_criteria(
        const selection_criteria::SelectionCriteria& in_force,
        const sdam::TopologyDescription& topology) const;
    std::optional<selection_criteria::SelectionCriteria> primary_for_old_servers(
        const selection_criteria::SelectionCriteria& in_force, bool load_balanced,
        std::span<const std::optional<std::int32_t>> max_wire_versions) const;

    // {"aggregate", "pipeline", "cursor", then the set options}.
    error::Result<Command> build(const StreamDescription& description) const;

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
    OperationTarget target_;
    std::vector<bson::Document> pipeline_;
    std::optional<coll::options::AggregateOptions> options_;
    bool has_output_stage_;
};

}  // namespace vantudb::operation::aggregate
