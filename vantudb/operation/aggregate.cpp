/*
 * Builds and reads the aggregate command. The constructor records whether the pipeline ends in a
 * writing stage. That flag then steers retryability, server selection (override_criteria passes
 * the topology's wire versions to primary_for_old_servers), the body (no cursor batch size) and
 * reply handling (a write-concern check before the cursor record is made). The concerns reported
 * to the executor come from the options only, while build falls back to the target's read and
 * write concerns for what the command carries. The reply becomes a CursorSpecification through the
 * shared cursor_opening helpers.
 */
#include "vantudb/operation/aggregate.hpp"

#include <limits>

#include "bson/raw.hpp"
#include "vantudb/operation/reply.hpp"
#include "vantudb/value_codecs/value_codecs.hpp"

namespace vantudb::operation::aggregate {

using cmap::conn::command::serialization;

// Only the first key of the final stage counts, so {"$match": ..., "$out": ...} is not a writing
// stage. An empty pipeline or an empty last stage has no first key, and both return false before
// begin() is dereferenced.
bool has_output_stage(const std::vector<bson::Document>& pipeline) {
    if (pipeline.empty() || pipeline.back().empty())
        return false;
    const std::string& key = pipeline.back().begin()->key;
    return key == "$out" || key == "$merge";
}

// The options' criteria win; otherwise the target's are used, and those may themselves be none.
std::optional<selection_criteria::SelectionCriteria> Aggregate::selection_criteria() const {
    if (options_ && options_->selection_criteria)
        return options_->selection_criteria;
    return target_.selection_criteria;
}

std::optional<concern::ReadConcern> Aggregate::read_concern() const {
    return options_ ? options_->read_concern : std::nullopt;
}

// Only the options' own write concern is validated by the executor. The command still carries
// the handle's when the options set none, but a w=0 inherited from the connection string must not
// refuse a reading pipeline, whose reply is always awaited.
std::optional<concern::WriteConcern> Aggregate::write_concern() const {
    return options_ ? options_->write_concern : std::nullopt;
}

// Example: a writing pipeline under secondaryPreferred, not load balanced, with versions {17,
// nullopt, 12} returns Primary because 12 < 13. A nullopt entry never forces Primary. A preference
// that is already Primary, or a load-balanced topology, returns none.
std::optional<selection_criteria::SelectionCriteria> Aggregate::primary_for_old_servers(
    const selection_criteria::SelectionCriteria& in_force, bool load_balanced,
    std::span<const std::optional<std::int32_t>> max_wire_versions) const {
    if (!has_output_stage_)
        return std::nullopt;
    const auto* rp = in_force.read_preference();
    if ((rp != nullptr && rp->is_primary()) || load_balanced)
        return std::nullopt;
    for (const auto& version : max_wire_versions) {
        if (version && *version < 13)
            return selection_criteria::SelectionCriteria(
                selection_criteria::ReadPreference::primary());
    }
    return std::nullopt;
}

std::optional<selection_criteria::SelectionCriteria> Aggregate::override_criteria(
    const selection_criteria::SelectionCriteria& in_force,
    const sdam::TopologyDescription& topology) const {
    if (!has_output_stage_)
        return std::nullopt;
    std::vector<std::optional<std::int32_t>> versions;
    // Servers without a hello reply are left out of the list, so they cannot force Primary.
    for (const auto& [address, server] : topology.servers()) {
        if (const auto* response = server->response())
            versions.push_back(response->max_wire_version);
    }
    return primary_for_old_servers(
        in_force, topology.topology_type == sdam::TopologyType::LoadBalanced, versions);
}

// Without a collection, the "aggregate" value is the integer 1.
error::Result<Command> Aggregate::build(const StreamDescription&) const {
    bson::Document body;
    if (target_.collection) {
        body.insert("aggregate", bson::Value(*target_.collection));
    } else {
        body.insert("aggregate", bson::Value(std::int32_t{1}));
    }
    bson::Array stages(pipeline_.begin(), pipeline_.end());
    body.insert("pipeline", bson::Value(std::move(stages)));
    // Always sent. It stays empty unless a reading pipeline sets a batch size below.
    body.insert("cursor", bson::Value(bson::Document()));

    if (options_) {
        const auto& o = *options_;
        if (o.allow_disk_use)
            body.insert("allowDiskUse", bson::Value(*o.allow_disk_use));
        // A writing pipeline sends "cursor": {} whatever the batch size; the cursor still asks
        // its getMore commands for that size.
        if (o.batch_size) {
            // The option is unsigned 32-bit but is sent as a signed 32-bit integer. So 3000000000
            // fails here, while 2147483647 passes and is cast unchanged.
            if (*o.batch_size >
                static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
                return ::common::err(serialization(bson::Error::encoding(
                    "batch size must be able to fit into a signed 32-bit integer")));
            }
            if (!has_output_stage_) {
                body.insert(
                    "cursor",
                    bson::Value(bson::Document{
                        {"batchSize", bson::Value(static_cast<std::int32_t>(*o.batch_size))}}));
            }
        }
        if (o.bypass_document_validation)
            body.insert("bypassDocumentValidation", bson::Value(*o.bypass_document_validation));
        if (o.collation)
            collation::write(body, *o.collation);
        if (o.comment)
            body.insert("comment", *o.comment);
        if (o.hint)
            coll::options::write(body, *o.hint);
        if (o.max_time) {
            auto millis = value_codecs::serialize_duration_option_as_int_millis(o.max_time);
            if (!millis)
                return ::common::err(serialization(std::move(millis).error()));
            body.insert("maxTimeMS", std::move(millis).value());
        }
        if (o.let_variables)
            body.insert("let", bson::Value(*o.let_variables));
    }

    auto raw = bson::RawDocumentBuf::from_document(body);
    if (!raw)
        return ::common::err(serialization(std::move(raw).error()));
    Command command = Command::new_raw(std::string(NAME), target_.db, std::move(raw).value());
    // Unlike read_concern(), the command carries the target's read concern when the options set
    // none, and only its level is copied.
    const auto& rc =
        options_ && options_->read_concern ? options_->read_concern : target_.read_concern;
    if (rc)
        command.read_concern = concern::ReadConcernInternal{.level = rc->level};
    const auto& wc =
        options_ && options_->write_concern ? options_->write_concern : target_.write_concern;
    if (wc)
        command.write_concern = *wc;
    return command;
}

error::Result<cursor::common::CursorSpecification> Aggregate::handle_response(
    RawCommandResponse&& reply, const StreamDescription* description) const {
    // A writing pipeline's reply is first decoded as a write-concern-only body and validated. A
    // write-concern error therefore fails the operation before any cursor is recorded.
    if (has_output_stage_) {
        auto body = reply.body<WriteConcernOnlyBody>();
        if (!body)
            return ::common::err(std::move(body).error());
        if (auto valid = body->validate(); !valid)
            return ::common::err(std::move(valid).error());
    }
    // A static empty comment makes both branches of the conditional lvalues of the same type, so
    // the helper's const reference never binds a temporary.
    static const std::optional<bson::Value> no_comment;
    return cursor::common::specification_from_reply(
        std::move(reply), description, options_ ? options_->batch_size : std::nullopt,
        options_ ? options_->max_await_time : std::nullopt,
        options_ ? options_->comment : no_comment);
}

}  // namespace vantudb::operation::aggregate
