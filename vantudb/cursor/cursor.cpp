#include "vantudb/cursor/cursor.hpp"

#include <utility>
#include <variant>

namespace vantudb::cursor {

namespace {

// Clears the polling mark however next() ends, also when its coroutine is destroyed midway.
struct PollingMark {
    bool& polling;
    ~PollingMark() { polling = false; }
};

}  // namespace

Cursor::Cursor(std::shared_ptr<CursorClient> client, common::CursorSpecification spec,
               std::optional<client::session::ClientSession> session, PinnedHandle pinned)
    : state_(std::make_unique<State>(State{
          .client = std::move(client),
          .batches =
              BatchCursor(std::move(spec),
                          pinned ? std::optional<PinnedHandle>(std::move(pinned)) : std::nullopt),
          .session = std::move(session),
      })) {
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
        state_->client->hand_over_kill(std::move(*kill));
    state_.reset();
}

boost::asio::awaitable<error::Result<std::optional<bson::Document>>> Cursor::next() {
    State& s = *state_;
    if (s.polling) {
        co_return ::common::err(error::Error(
            error::ErrorKind::Internal{"attempt to poll cursor already in polling state"}));
    }
    s.polling = true;
    const PollingMark mark{s.polling};

    for (;;) {
        auto step = s.batches.advance();
        if (auto* next = std::get_if<raw_batch::NextDocument>(&step)) {
            auto decoded = raw_batch::decode(next->document);
            if (!decoded)
                co_return ::common::err(std::move(decoded).error());
            co_return std::optional<bson::Document>(std::move(decoded).value());
        }
        if (std::holds_alternative<raw_batch::End>(step))
            co_return std::optional<bson::Document>();
        if (auto* failed = std::get_if<error::Error>(&step))
            co_return ::common::err(std::move(*failed));

        const auto& need = std::get<raw_batch::NeedGetMore<PinnedHandle>>(step);
        const operation::get_more::GetMore op(*need.info, need.pin ? *need.pin : PinnedHandle());
        auto outcome = co_await s.client->execute_get_more(op, s.session ? &*s.session : nullptr);
        auto failed = s.batches.complete_get_more(std::move(outcome));
        // The session ends with the server cursor.
        if (s.batches.exhausted())
            s.session.reset();
        if (failed)
            co_return ::common::err(std::move(*failed));
    }
}

}  // namespace vantudb::cursor
