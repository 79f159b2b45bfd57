/*
 * Builds and reads the find command. build writes the command head (find, singleBatch, tailable
 * flags) with one builder and encodes the options into a second buffer. It joins the two with
 * extend_raw_document_buf and appends the filter last; without options, the filter follows the
 * collection name directly. build and handle_response both call batch_size(), so the size sent and
 * the size kept for getMore agree. The reply becomes a CursorSpecification through
 * specification_from_reply, with the max-await time kept as the getMore time limit.
 */
#include "vantudb/operation/find.hpp"

#include <limits>

#include "bson/builder.hpp"
#include "vantudb/value_codecs/value_codecs.hpp"

namespace vantudb::operation::find {

using cmap::conn::command::serialization;

namespace {

// Appends a codec's value; the codecs give null for an absent option, which is left out.
void put(bson::DocumentBuilder& out, std::string_view key, bson::Result<bson::Value> value,
         std::optional<bson::Error>& failure) {
    // Only the first codec failure is kept, and the remaining options are still tried. build then
    // reports that single error after all fields are written.
    if (!value) {
        if (!failure)
            failure = std::move(value).error();
        return;
    }
    if (!value->is_null())
        out.append(key, *value);
}

}  // namespace

std::optional<selection_criteria::SelectionCriteria> Find::selection_criteria() const {
    if (options_ && options_->selection_criteria)
        return options_->selection_criteria;
    return target_.selection_criteria;
}

std::optional<concern::ReadConcern> Find::read_concern() const {
    return options_ ? options_->read_concern : std::nullopt;
}

// Example: batch size 10 with limit 10 gives 11; with limit -10, 5 or none it stays 10. A size
// above the signed 32-bit maximum is returned unchanged, and build refuses it.
std::optional<std::uint32_t> Find::batch_size() const {
    if (!options_ || !options_->batch_size)
        return std::nullopt;
    const std::uint32_t size = *options_->batch_size;
    const auto& limit = options_->limit;
    // Only a size that passes the build's range check is raised.
    if (size <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) && limit &&
        *limit >= 0 && *limit <= std::numeric_limits<std::uint32_t>::max() &&
        static_cast<std::uint32_t>(*limit) == size) {
        return size + 1;
    }
    return size;
}

error::Result<Command> Find::build(const StreamDescription&) const {
    constexpr auto I32_MAX = static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
    bson::DocumentBuilder body;
    // With no collection, the find value is an empty string.
    body.append("find", target_.collection.value_or(std::string()));

    if (options_) {
        const auto& o = *options_;
        const std::optional<std::uint32_t> batch_size = this->batch_size();
        // Checked before any field is written, because negating the limit below would overflow for
        // this one value.
        if (o.limit && *o.limit == std::numeric_limits<std::int64_t>::min()) {
            return ::common::err(error::Error::invalid_argument(
                "the limit -9223372036854775808 has no absolute value in a signed 64-bit "
                "integer"));
        }
        // A negative limit sets singleBatch here, and its absolute value is sent as the limit
        // below. So -5 sends singleBatch true and limit 5.
        if (o.limit && *o.limit < 0)
            body.append("singleBatch", true);
        // Tested on the option as given, not on the size returned by batch_size().
        if (o.batch_size && *o.batch_size > I32_MAX) {
            return ::common::err(error::Error::invalid_argument(
                "the batch size must fit into a signed 32-bit integer"));
        }
        if (o.cursor_type == coll::options::CursorType::Tailable) {
            body.append("tailable", true);
        } else if (o.cursor_type == coll::options::CursorType::TailableAwait) {
            body.append("tailable", true).append("awaitData", true);
        }

        bson::DocumentBuilder fields;
        // Fields that pass through a codec record their error here instead of returning at once.
        // Other fields are appended directly.
        std::optional<bson::Error> failure;
        if (o.allow_disk_use)
            fields.append("allowDiskUse", *o.allow_disk_use);
        if (o.allow_partial_results)
            fields.append("allowPartialResults", *o.allow_partial_results);
        if (batch_size)
            put(fields, "batchSize", value_codecs::serialize_u32_as_i32(*batch_size), failure);
        if (o.comment)
            fields.append("comment", *o.comment);
        if (o.hint)
            coll::options::write(fields, *o.hint);
        if (o.limit)
            fields.append("limit", *o.limit < 0 ? -*o.limit : *o.limit);
        if (o.max)
            fields.append("max", *o.max);
        // Passed even when unset, unlike the fields around them; put drops the result when it is
        // null.
        put(fields, "maxScan", value_codecs::serialize_u64_option_as_i64(o.max_scan), failure);
        put(fields, "maxTimeMS", value_codecs::serialize_duration_option_as_int_millis(o.max_time),
            failure);
        if (o.min)
            fields.append("min", *o.min);
        if (o.no_cursor_timeout)
            fields.append("noCursorTimeout", *o.no_cursor_timeout);
        if (o.projection)
            fields.append("projection", *o.projection);
        if (o.return_key)
            fields.append("returnKey", *o.return_key);
        if (o.show_record_id)
            fields.append("showRecordId", *o.show_record_id);
        put(fields, "skip", value_codecs::serialize_u64_option_as_i64(o.skip), failure);
        if (o.sort)
            fields.append("sort", *o.sort);
        if (o.collation)
            collation::write(fields, *o.collation);
        if (o.let_vars)
            fields.append("let", *o.let_vars);
        if (failure)
            return ::common::err(serialization(std::move(*failure)));
        auto encoded = std::move(fields).into_buf();
        if (!encoded)
            return ::common::err(serialization(std::move(encoded).error()));

        // The options are appended to the body once it is closed.
        auto head = std::move(body).into_buf();
        if (!head)
            return ::common::err(serialization(std::move(head).error()));
        // Fails if an option key is already among the head's keys. Any options appended before
        // that failure remain in head, which is then discarded.
        if (auto extended = bson_util::extend_raw_document_buf(*head, *encoded); !extended)
            return ::common::err(std::move(extended).error());
        // In both paths the filter goes after every option.
        if (auto appended = head->append("filter", filter_); !appended)
            return ::common::err(serialization(std::move(appended).error()));
        return finish(std::move(head).value());
    }

    body.append("filter", filter_);
    auto raw = std::move(body).into_buf();
    if (!raw)
        return ::common::err(serialization(std::move(raw).error()));
    return finish(std::move(raw).value());
}

// Only a read concern is attached here; no write concern is set. The options' concern wins over
// the target's, and only its level is copied.
Command Find::finish(bson::RawDocumentBuf body) const {
    Command command = Command::new_raw(std::string(NAME), target_.db, std::move(body));
    const auto& level =
        options_ && options_->read_concern ? options_->read_concern : target_.read_concern;
    if (level)
        command.read_concern = concern::ReadConcernInternal{.level = level->level};
    return command;
}

// batch_size() is called again rather than reading the option, so the size kept for getMore
// includes the +1 that build sent for an equal limit.
error::Result<cursor::common::CursorSpecification> Find::handle_response(
    RawCommandResponse&& reply, const StreamDescription* description) const {
    static const std::optional<bson::Value> no_comment;
    return cursor::common::specification_from_reply(
        std::move(reply), description, batch_size(),
        options_ ? options_->max_await_time : std::nullopt,
        options_ ? options_->comment : no_comment);
}

}  // namespace vantudb::operation::find
