/*
 * Builds the getMore command that fetches the next batch of an open server cursor, and turns the
 * reply into a GetMoreResult. The constructor copies the server address, namespace, id and options
 * out of CursorInformation, so build can run again at each attempt without going back to the
 * cursor. handle_response takes the reply buffer over instead of copying the batch.
 */
#include "vantudb/operation/get_more.hpp"

#include <algorithm>
#include <limits>

#include "bson/builder.hpp"

namespace vantudb::operation::get_more {

GetMore::GetMore(const cursor::common::CursorInformation& info,
                 std::shared_ptr<cmap::PinnedConnectionHandle> pinned)
    : criteria_(selection_criteria::SelectionCriteria::from_address(info.address)),
      ns_(info.ns),
      comment_(info.comment),
      batch_size_(info.batch_size),
      max_time_(info.max_time),
      id_(info.id),
      pinned_(std::move(pinned)) {}

error::Result<Command> GetMore::build(const StreamDescription&) const {
    constexpr auto I32_MAX = std::numeric_limits<std::int32_t>::max();
    bson::DocumentBuilder body;
    body.append("getMore", id_).append("collection", ns_.collection);
    if (batch_size_) {
        // Checked before the zero test, so an oversized size fails the build. For example,
        // 3,000,000,000 is above 2,147,483,647 and gives an invalid-argument error instead of a
        // wrapped negative int32.
        if (*batch_size_ > static_cast<std::uint32_t>(I32_MAX)) {
            return ::common::err(
                error::Error::invalid_argument("out of range integral type conversion attempted"));
        }
        // A batch size of 0 leaves the choice to the server.
        if (*batch_size_ != 0)
            body.append("batchSize", static_cast<std::int32_t>(*batch_size_));
    }
    if (max_time_) {
        const unsigned __int128 millis = max_time_->as_millis();
        // Saturates instead of failing. A 30-day limit is 2,592,000,000 ms, above the int32
        // maximum, so it is sent as 2,147,483,647, while 5 s is sent as 5000.
        body.append("maxTimeMS",
                    static_cast<std::int32_t>(std::min<unsigned __int128>(millis, I32_MAX)));
    }
    if (comment_)
        body.append("comment", *comment_);
    auto raw = std::move(body).into_buf();
    if (!raw)
        return ::common::err(cursor::common::invalid_response(raw.error()));
    return Command::new_raw(std::string(NAME), ns_.database, std::move(raw).value());
}

error::Result<results::GetMoreResult> GetMore::handle_response(RawCommandResponse&& reply) const {
    cursor::common::CursorReply parsed;
    {
        auto cursor = reply.raw.get_document("cursor");
        if (!cursor)
            return ::common::err(cursor::common::invalid_response(cursor.error()));
        auto cursor_reply = cursor::common::CursorReply::parse(*cursor);
        if (!cursor_reply)
            return ::common::err(std::move(cursor_reply).error());
        parsed = std::move(cursor_reply).value();
    }
    // The batch stays inside the whole reply buffer, which is moved. An id of 0 means the server
    // has closed the cursor, so exhausted is set and no further getMore is due.
    return results::GetMoreResult{
        .batch = std::move(reply.raw),
        .ns = std::move(parsed.ns),
        .post_batch_resume_token = std::move(parsed.post_batch_resume_token),
        .id = parsed.id,
        .exhausted = parsed.id == 0,
    };
}

}  // namespace vantudb::operation::get_more
