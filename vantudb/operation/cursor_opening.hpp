#pragma once
// The record of an opened server cursor, read from the first reply of a cursor-opening command,
// and the small raw-reply helpers the cursor operations share.
//
// Replies stay encoded: keys are found by walking the raw reply, and the first reply's buffer is
// moved into the `CursorSpecification` whole, so the first batch is read from it later without a
// copy.

#include <cstdint>
#include <optional>
#include <string>

#include "bson/raw.hpp"
#include "bson/types.hpp"
#include "bson/value.hpp"
#include "vantudb/cmap/conn/command.hpp"
#include "vantudb/cmap/conn/stream_description.hpp"
#include "vantudb/error/error.hpp"
#include "vantudb/operation/operation.hpp"
#include "vantudb/options/server_address.hpp"
#include "vantudb/value_codecs/duration.hpp"

namespace vantudb::change_stream::event {

// A position in a change stream; from a cursor reply it is the "postBatchResumeToken" document.
struct ResumeToken {
    bson::RawDocumentBuf value;

    bool operator==(const ResumeToken&) const = default;
};

}  // namespace vantudb::change_stream::event

namespace vantudb::cursor::common {

using change_stream::event::ResumeToken;
using client::options::ServerAddress;

struct CursorNamespace {
    std::string database;
    std::string collection;

    bool operator==(const CursorNamespace&) const = default;
};

// What one cursor reply says of the server cursor ("cursor" subdocument, batches aside).
struct CursorReply {
    std::int64_t id = 0;
    CursorNamespace ns;
    std::optional<ResumeToken> post_batch_resume_token;

    static error::Result<CursorReply> parse(bson::RawDocument cursor);
};

// What the cursor keeps for its getMore and killCursors commands.
struct CursorInformation {
    CursorNamespace ns;
    ServerAddress address;  // the server that holds the cursor
    std::int64_t id = 0;
    std::optional<std::uint32_t> batch_size;
    std::optional<Duration> max_time;
    std::optional<bson::Value> comment;
};

struct CursorSpecification {
    CursorInformation info;
    // The whole first reply; its "cursor"."firstBatch" is the first batch.
    bson::RawDocumentBuf initial_reply;
    bool first_batch_empty = false;
    std::optional<ResumeToken> post_batch_resume_token;

    // The reply's own source is dropped; `address` is the one kept. The reply's bytes are
    // taken only when it succeeds.
    static error::Result<CursorSpecification> make(cmap::conn::command::RawCommandResponse&& reply,
                                                   ServerAddress address,
                                                   std::optional<std::uint32_t> batch_size,
                                                   std::optional<Duration> max_time,
                                                   std::optional<bson::Value> comment);
};

// The InvalidResponse error of a BSON failure met while reading a reply ("error at key: ..."
// for a typed lookup, the BSON text otherwise).
error::Error invalid_response(const bson::Error& e);

// The handshake's description of the connection an attempt ran on; null when it has none.
const cmap::conn::stream_description::StreamDescription* description_of(
    const operation::ExecutionContext& context);

// The `CursorSpecification` of a cursor-opening reply received on a connection with `description`
// (null when the connection has none: "Stream checked out but not handshaked"). The comment
// is kept for the getMore commands only when the server's wire version is 9 or more. As with
// make, the reply is left whole on failure.
error::Result<CursorSpecification> specification_from_reply(
    cmap::conn::command::RawCommandResponse&& reply,
    const cmap::conn::stream_description::StreamDescription* description,
    std::optional<std::uint32_t> batch_size, std::optional<Duration> max_time,
    const std::optional<bson::Value>& comment);

}  // namespace vantudb::cursor::common

namespace vantudb::operation {

// The "cursor"."atClusterTime" timestamp of a reply; none when either is absent or of another
// type.
error::Result<std::optional<bson::Timestamp>> cursor_get_at_cluster_time(bson::RawDocument body);

}  // namespace vantudb::operation

namespace vantudb::bson_util {

// Appends the elements of `source` to `target`, refusing a key that `target` held before the
// call. Elements appended before a failure stay.
error::Result<void> extend_raw_document_buf(bson::RawDocumentBuf& target,
                                            const bson::RawDocumentBuf& source);

}  // namespace vantudb::bson_util
