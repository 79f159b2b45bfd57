/*
 * Reads cursor replies in encoded form. CursorReply::parse takes the id, namespace and optional
 * resume token from a "cursor" subdocument. CursorSpecification::make wraps that, notes whether
 * the first batch is empty, and moves the whole reply buffer in. specification_from_reply uses the
 * connection's handshake description to supply the server address and to decide whether the
 * comment is kept. cursor_get_at_cluster_time and extend_raw_document_buf are standalone
 * raw-document helpers; find uses the latter to join encoded options onto a closed command body.
 */
#include "vantudb/operation/cursor_opening.hpp"

#include <set>
#include <string_view>
#include <utility>

#include "common/quote.hpp"
#include "vantudb/cmap/pool.hpp"

namespace vantudb::cursor::common {

error::Error invalid_response(const bson::Error& e) {
    return error::Error(error::ErrorKind::from(e));
}

error::Result<CursorReply> CursorReply::parse(bson::RawDocument cursor) {
    auto id = cursor.get_i64("id");
    if (!id)
        return ::common::err(invalid_response(id.error()));
    auto ns = cursor.get_str("ns");
    if (!ns)
        return ::common::err(invalid_response(ns.error()));

    // Further dots belong to the collection name; an empty database part is accepted.
    const std::size_t dot = ns->find('.');
    // Example: "db.coll.sub" splits at the first dot into "db" and "coll.sub", and ".coll" gives
    // an empty database that is accepted. "db." and "db" are refused.
    if (dot == std::string_view::npos || dot + 1 == ns->size()) {
        return ::common::err(error::Error(error::ErrorKind::InvalidResponse{"invalid cursor ns"}));
    }

    CursorReply reply;
    reply.id = *id;
    reply.ns.database = std::string(ns->substr(0, dot));
    reply.ns.collection = std::string(ns->substr(dot + 1));

    // A missing token is not an error: get yields an empty optional, and only a failed lookup
    // fails. A token of any type other than a document is ignored.
    auto token = cursor.get("postBatchResumeToken");
    if (!token)
        return ::common::err(invalid_response(token.error()));
    if (*token && (*token)->type() == bson::ElementType::EmbeddedDocument) {
        reply.post_batch_resume_token =
            ResumeToken{bson::RawDocumentBuf::from_raw(*(*token)->as_document())};
    }
    return reply;
}

error::Result<CursorSpecification> CursorSpecification::make(
    cmap::conn::command::RawCommandResponse&& reply, ServerAddress address,
    std::optional<std::uint32_t> batch_size, std::optional<Duration> max_time,
    std::optional<bson::Value> comment) {
    // cursor and first_batch are views into reply.raw. This block ends them before reply.raw is
    // moved into the specification below.
    bool first_batch_empty = false;
    CursorReply parsed;
    {
        auto cursor = reply.raw.get_document("cursor");
        if (!cursor)
            return ::common::err(invalid_response(cursor.error()));
        auto cursor_reply = CursorReply::parse(*cursor);
        if (!cursor_reply)
            return ::common::err(std::move(cursor_reply).error());
        parsed = std::move(cursor_reply).value();
        auto first_batch = cursor->get_array("firstBatch");
        if (!first_batch)
            return ::common::err(invalid_response(first_batch.error()));
        // An empty BSON array encodes as exactly five bytes: a four-byte length and the
        // terminating zero. Any element makes it longer.
        first_batch_empty = first_batch->as_bytes().size() == 5;
    }

    CursorSpecification opening{
        .info =
            CursorInformation{
                .ns = std::move(parsed.ns),
                .address = std::move(address),
                .id = parsed.id,
                .batch_size = batch_size,
                .max_time = max_time,
                .comment = std::move(comment),
            },
        .initial_reply = std::move(reply.raw),
        .first_batch_empty = first_batch_empty,
        .post_batch_resume_token = std::move(parsed.post_batch_resume_token),
    };
    return opening;
}

const cmap::conn::stream_description::StreamDescription* description_of(
    const operation::ExecutionContext& context) {
    // An absent description becomes null, which specification_from_reply turns into an internal
    // error.
    auto description = context.connection.connection().stream_description();
    return description ? *description : nullptr;
}

error::Result<CursorSpecification> specification_from_reply(
    cmap::conn::command::RawCommandResponse&& reply,
    const cmap::conn::stream_description::StreamDescription* description,
    std::optional<std::uint32_t> batch_size, std::optional<Duration> max_time,
    const std::optional<bson::Value>& comment) {
    if (description == nullptr) {
        return ::common::err(
            error::Error(error::ErrorKind::Internal{"Stream checked out but not handshaked"}));
    }
    // An unknown wire version counts as below 9, so the comment is then dropped for the getMore
    // commands.
    const bool takes_comment = description->max_wire_version && *description->max_wire_version >= 9;
    return CursorSpecification::make(std::move(reply), description->server_address, batch_size,
                                     max_time,
                                     takes_comment ? comment : std::optional<bson::Value>());
}

}  // namespace vantudb::cursor::common

namespace vantudb::operation {

// Only lookup failures are errors. A missing or non-document "cursor", or a missing or
// non-timestamp "atClusterTime", simply yields no timestamp.
error::Result<std::optional<bson::Timestamp>> cursor_get_at_cluster_time(bson::RawDocument body) {
    using cursor::common::invalid_response;
    auto cursor = body.get("cursor");
    if (!cursor)
        return ::common::err(invalid_response(cursor.error()));
    if (!*cursor || (*cursor)->type() != bson::ElementType::EmbeddedDocument)
        return std::optional<bson::Timestamp>();
    const bson::RawDocument sub = *(*cursor)->as_document();
    auto at = sub.get("atClusterTime");
    if (!at)
        return ::common::err(invalid_response(at.error()));
    if (!*at || (*at)->type() != bson::ElementType::Timestamp)
        return std::optional<bson::Timestamp>();
    return std::optional<bson::Timestamp>(*(*at)->as_timestamp());
}

}  // namespace vantudb::operation

namespace vantudb::bson_util {

error::Result<void> extend_raw_document_buf(bson::RawDocumentBuf& target,
                                            const bson::RawDocumentBuf& source) {
    using cursor::common::invalid_response;
    // The set holds only target's keys from before the call. Keys from source are not added to it
    // as they are appended.
    std::set<std::string, std::less<>> keys;
    for (const auto& item : target) {
        if (!item)
            return ::common::err(invalid_response(item.error()));
        keys.emplace(item->key());
    }
    for (const auto& item : source) {
        if (!item)
            return ::common::err(invalid_response(item.error()));
        const bson::RawElement& element = *item;
        // Decoding the value checks what the walk does not (texts, nested elements).
        if (auto value = element.to_value(); !value)
            return ::common::err(invalid_response(value.error()));
        if (keys.contains(element.key())) {
            return ::common::err(error::Error(error::ErrorKind::Internal{
                "duplicate raw document key " + ::common::quote(element.key())}));
        }
        if (auto appended = target.append_raw(element); !appended)
            return ::common::err(invalid_response(appended.error()));
    }
    return {};
}

}  // namespace vantudb::bson_util
