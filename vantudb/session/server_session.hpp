#pragma once
// Server sessions and the per-client pool that reuses them.
//
// A server session is the server side of a client session: a random identifier sent as "lsid",
// the instant of its last use, its transaction number and whether a network error made it
// unfit for reuse. The pool hands out the most recently returned session first and drops
// sessions for age only when it is touched, never on a timer.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "bson/document.hpp"
#include "common/async/semaphore.hpp"
#include "vantudb/error/error.hpp"

namespace vantudb::client::session {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// Fills the 16 bytes of an identifier; false when the source cannot. Only a cryptographic
// source is acceptable: a guessable identifier would let another client use the session.
using EntropySource = std::function<bool(std::span<std::uint8_t, 16>)>;

// The operating system's source (getrandom).
bool system_entropy(std::span<std::uint8_t, 16> out);

// How close to its server-side expiry a session may be and still be handed out.
inline constexpr std::chrono::seconds EXPIRY_MARGIN{60};

class ServerSession {
  public:
    // A new session with a fresh identifier; an Internal error when the entropy source fails.
    static error::Result<ServerSession> create(Instant now,
                                               const EntropySource& entropy = system_entropy);

    // {"id": <binary subtype 4>}.
    const bson::Document& id() const noexcept { return id_; }
    Instant last_use() const noexcept { return last_use_; }
    void set_last_use(Instant now) noexcept { last_use_ = now; }
    std::int64_t txn_number() const noexcept { return txn_number_; }
    std::int64_t increment_txn_number() noexcept { return ++txn_number_; }
    bool dirty() const noexcept { return dirty_; }
    void mark_dirty() noexcept { dirty_ = true; }

    // Whether the server may drop it within the margin: last use + timeout is strictly
    // earlier than now + 60 s. Without a known timeout a session never expires.
    bool about_to_expire(std::optional<std::chrono::milliseconds> timeout, Instant now) const;

  private:
    ServerSession(bson::Document id, Instant now) : id_(std::move(id)), last_use_(now) {}

    bson::Document id_;
    Instant last_use_;
    std::int64_t txn_number_ = 0;
    bool dirty_ = false;
};

namespace pool {

class ServerSessionPool {
  public:
    explicit ServerSessionPool(std::function<Instant()> clock = Clock::now,
                               EntropySource entropy = system_entropy)
        : clock_(std::move(clock)), entropy_(std::move(entropy)) {}

    // The front session unless it is about to expire (those are dropped), else a new one.
    boost::asio::awaitable<error::Result<ServerSession>> check_out(
        std::optional<std::chrono::milliseconds> timeout);

    // Drops expiring sessions from the back, then puts the returned one at the front unless
    // it is dirty or about to expire itself.
    boost::asio::awaitable<void> check_in(ServerSession session,
                                          std::optional<std::chrono::milliseconds> timeout);

    // The identifiers of the pooled sessions, front first (the client ends them on shutdown),
    // copied under the pool's lock.
    boost::asio::awaitable<std::vector<bson::Document>> locked_ids();
    // The same without the lock, where nothing runs concurrently.
    std::vector<bson::Document> pooled_ids() const;

    Instant now() const { return clock_(); }

  private:
    std::function<Instant()> clock_;
    EntropySource entropy_;
    common::async::AsyncMutex mutex_;
    std::deque<ServerSession> sessions_;
};

}  // namespace pool
}  // namespace vantudb::client::session
