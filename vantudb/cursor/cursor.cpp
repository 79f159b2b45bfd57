#include "vantudb/cursor/cursor.hpp"

#include <atomic>
#include <utility>
#include <variant>

namespace vantudb::cursor {

namespace {

// Clears the polling mark however next() ends, also when its coroutine is destroyed midway.
struct PollingMark {
    std::atomic<bool>& polling;
    ~PollingMark() { polling.store(false, std::memory_order_release); }
};

// The kill of a server cursor dropped early, run by the client's drop task; its outcome is
// not read.
boost::asio::awaitable<void> kill_server_cursor(client::Client client,
                                                raw_batch::KillCursors<PinnedHandle> kill) {
    const coll::Collection collection =
        db::Database::create(std::move(client), kill.info.ns.database)
            .collection(kill.info.ns.collection);
    PinnedHandle pinned;
    if (kill.pin)
        pinned = std::move(*kill.pin);
    co_await collection.kill_cursor(kill.info.id, std::move(pinned), std::move(kill.info.address));
}

}  // namespace

Cursor::Cursor(client::Client client, common::CursorSpecification opening,
               std::optional<client::session::ClientSession> session, PinnedHandle pinned)
    : state_(std::make_unique<State>(
          client, client.register_async_drop(),
          BatchCursor(std::move(opening),
                      pinned ? std::optional<PinnedHandle>(std::move(pinned)) : std::nullopt),
          std::move(session))) {
    // A cursor that is gone already needs no session for getMore commands.
    if (state_->batches.exhausted())
        state_->session.reset();
}

Cursor& Cursor::operator=(Cursor&& other) noexcept {
    if (this != &other) {
        drop();
        state_ = std::move(other.state_);
    }
    return *this;
}

Cursor::~Cursor() {
    drop();
}

void Cursor::drop() noexcept {
    if (!state_)
        return;
    // The kill is handed over before the session and the pinned handle go.
    if (auto kill = state_->batches.take_kill())
        state_->drop_token.spawn(kill_server_cursor(state_->client, std::move(*kill)));
    state_.reset();
}

boost::asio::awaitable<error::Result<std::optional<bson::Document>>> Cursor::next() {
    State& s = *state_;
    if (s.polling.exchange(true, std::memory_order_acquire)) {
        co_return ::common::err(error::Error(
            error::ErrorKind::Internal{"attempt to poll cursor already in polling state"}));
    }
    const PollingMark mark{s.polling};

    for (;;) {
        // The usual poll: the next document of the batch at hand.
        std::optional<bson::RawDocument> document = s.batches.next_in_batch();
        std::optional<raw_batch::NeedGetMore<PinnedHandle>> need;
        if (!document) {
            auto step = s.batches.advance();
            if (auto* next = std::get_if<raw_batch::NextDocument>(&step))
                document = next->document;
            else if (std::holds_alternative<raw_batch::End>(step))
                co_return std::optional<bson::Document>();
            else if (auto* failed = std::get_if<error::Error>(&step))
                co_return ::common::err(std::move(*failed));
            else
                need = std::get<raw_batch::NeedGetMore<PinnedHandle>>(step);
        }
        if (document) {
            auto decoded = raw_batch::decode(*document, s.batches.batch_structure_checked());
            if (!decoded)
                co_return ::common::err(std::move(decoded).error());
            co_return std::optional<bson::Document>(std::move(decoded).value());
        }

        if (auto failed = co_await get_more(s, *need))
            co_return ::common::err(std::move(*failed));
    }
}

boost::asio::awaitable<std::optional<error::Error>> Cursor::get_more(
    State& s, raw_batch::NeedGetMore<PinnedHandle> need) {
    PinnedHandle pinned;
    if (need.pin != nullptr)
        pinned = *need.pin;
    const operation::get_more::GetMore op(*need.info, std::move(pinned));
    client::session::ClientSession* session = s.session ? &*s.session : nullptr;
    auto outcome = co_await s.client.execute_operation(op, session);
    auto failed = s.batches.complete_get_more(std::move(outcome));
    // The session ends with the server cursor, here on the polling task.
    if (s.batches.exhausted() && s.session) {
        co_await s.session->end();
        s.session.reset();
    }
    co_return failed;
}

}  // namespace vantudb::cursor
