#pragma once
// The asynchronous stream of documents of one server cursor.
//
// next() yields the current batch's documents one by one and, when the batch is used up, runs
// one getMore on the calling task (in the session of the operation that opened the cursor, on
// its pinned connection if it has one). The end is returned again on every later call without
// any I/O. A cursor dropped before its server cursor is gone hands one killCursors to its
// client's drop task, aimed at the server that holds the cursor, and never waits for it.
//
// A cursor belongs to one task at a time: a call of next() while another is under way fails.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>

#include "bson/document.hpp"
#include "vantudb/client/client.hpp"
#include "vantudb/cursor/raw_batch.hpp"
#include "vantudb/error/error.hpp"
#include "vantudb/operation/cursor_opening.hpp"
#include "vantudb/operation/get_more.hpp"
#include "vantudb/session/client_session.hpp"

namespace vantudb::cursor {

using PinnedHandle = std::shared_ptr<cmap::PinnedConnectionHandle>;
using BatchCursor = raw_batch::RawBatchCursor<PinnedHandle>;

class Cursor {
  public:
    // The cursor of an opening reply. With cursor id 0 the session ends at once; the pinned
    // handle is held until the cursor is dropped.
    Cursor(client::Client client, common::CursorSpecification opening,
           std::optional<client::session::ClientSession> session, PinnedHandle pinned);
    Cursor(Cursor&&) noexcept = default;
    Cursor& operator=(Cursor&& other) noexcept;
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;
    ~Cursor();

    // The next document; nothing at the end of the stream; or an error, after which the cursor
    // stays usable (a document that does not decode is skipped by the next call, a batch that
    // does not read is dropped whole).
    boost::asio::awaitable<error::Result<std::optional<bson::Document>>> next();

    const common::CursorInformation& info() const { return state_->batches.info(); }
    const std::optional<common::ResumeToken>& post_batch_resume_token() const {
        return state_->batches.post_batch_resume_token();
    }
    // Whether the server cursor is known to be gone.
    bool exhausted() const { return state_->batches.exhausted(); }

  private:
    struct State {
        State(client::Client c, client::AsyncDropToken token, BatchCursor b,
              std::optional<client::session::ClientSession> s)
            : client(std::move(c)),
              drop_token(std::move(token)),
              batches(std::move(b)),
              session(std::move(s)) {}

        client::Client client;
        client::AsyncDropToken drop_token;
        BatchCursor batches;
        std::optional<client::session::ClientSession> session;
        // Set while a call of next() is under way; a second caller is refused, not raced.
        std::atomic<bool> polling{false};
    };

    void drop() noexcept;
    // Runs the getMore that the batches need and applies its outcome; an error is handed back
    // for the poll to report. A coroutine of its own, so that next()'s frame, made anew on every
    // poll, stays small enough for the executor's recycled frames.
    static boost::asio::awaitable<std::optional<error::Error>> get_more(
        State& s, raw_batch::NeedGetMore<PinnedHandle> need);

    // On the heap: a running next() keeps pointing at it while the handle moves.
    std::unique_ptr<State> state_;
};

}  // namespace vantudb::cursor
