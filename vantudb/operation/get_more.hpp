#pragma once
// getMore: the next batch of an open server cursor, always from the server that holds it.

#include <cstdint>
#include <optional>

#include "bson/raw.hpp"
#include "bson/value.hpp"
#include "vantudb/cmap/conn/command.hpp"
#include "vantudb/cmap/conn/stream_description.hpp"
#include "vantudb/operation/cursor_opening.hpp"
#include "vantudb/operation/retryability.hpp"
#include "vantudb/selection_criteria/selection_criteria.hpp"

namespace vantudb::results {

// One getMore's outcome: the whole reply (its "cursor"."nextBatch" is the batch) and what the
// reply says of the server cursor.
struct GetMoreResult {
    bson::RawDocumentBuf batch;
    cursor::common::CursorNamespace ns;
    std::optional<cursor::common::ResumeToken> post_batch_resume_token;
    std::int64_t id = 0;
    bool exhausted = false;
};

}  // namespace vantudb::results

namespace vantudb::operation::get_more {

using cmap::conn::command::Command;
using cmap::conn::command::RawCommandResponse;
using cmap::conn::stream_description::StreamDescription;

class GetMore : public OperationWithDefaults<GetMore> {
  public:
    using Output = results::GetMoreResult;

    // From the cursor's information: its server, namespace, id and getMore options, and the
    // cursor's pinned connection while it is good.
    explicit GetMore(const cursor::common::CursorInformation& info,
                     std::shared_ptr<cmap::PinnedConnectionHandle> pinned = {});

    static constexpr std::string_view NAME = "getMore";
    std::optional<selection_criteria::SelectionCriteria> selection_criteria() const {
        return criteria_;
    }
    std::shared_ptr<cmap::PinnedConnectionHandle> pinned_connection() const { return pinned_; }

    // {"getMore": id, "collection", then "batchSize", "maxTimeMS", "comment" where set}.
    error::Result<Command> build(const StreamDescription& description) const;

    // Takes the reply over (the batch stays in its buffer).
    error::Result<results::GetMoreResult> handle_response(RawCommandResponse&& reply) const;
    boost::asio::awaitable<error::Result<Output>> handle_response_async(
        RawCommandResponse& reply, ExecutionContext& /*context*/) const {
        co_return handle_response(std::move(reply));
    }

  private:
    selection_criteria::SelectionCriteria criteria_;
    cursor::common::CursorNamespace ns_;
    std::optional<bson::Value> comment_;
    std::optional<std::uint32_t> batch_size_;
    std::optional<Duration> max_time_;
    std::int64_t id_;
    std::shared_ptr<cmap::PinnedConnectionHandle> pinned_;
};

}  // namespace vantudb::operation::get_more
