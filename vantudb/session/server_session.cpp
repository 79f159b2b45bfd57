/*
 * Creates server sessions with random identifiers and keeps the pool of idle ones. check_out takes
 * from the front of the deque and check_in pushes to the front, so the front holds the session
 * returned most recently. Both run under the pool's async mutex and read the injected clock once
 * per call.
 */
#include "vantudb/session/server_session.hpp"

#include <sys/random.h>

#include <cerrno>

namespace vantudb::client::session {

bool system_entropy(std::span<std::uint8_t, 16> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        // getrandom may fill fewer bytes than asked, so the loop resumes at the filled offset;
        // flags 0 reads the urandom source.
        const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            // An interrupted call is retried; any other failure gives up with false.
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        filled += static_cast<std::size_t>(n);
    }
    return true;
}

error::Result<ServerSession> ServerSession::create(Instant now, const EntropySource& entropy) {
    std::array<std::uint8_t, 16> bytes{};
    if (!entropy(bytes)) {
        return common::err(
            error::Error(error::ErrorKind::Internal{"no random bytes for a session identifier"}));
    }
    // A random (version 4) UUID: version nibble 4, variant bits 10.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    bson::Binary id{bson::BinarySubtype::Uuid,
                    std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
    return ServerSession(bson::Document{{"id", std::move(id)}}, now);
}

bool ServerSession::about_to_expire(std::optional<std::chrono::milliseconds> timeout,
                                    Instant now) const {
    if (!timeout) {
        return false;
    }
    // Example with a 30-minute timeout and last use at 0. With now at 29 min the check is 30 min <
    // 30 min, which is false. With now at 29.5 min it is 30 min < 30.5 min, which is true.
    return last_use_ + *timeout < now + EXPIRY_MARGIN;
}

namespace pool {

boost::asio::awaitable<error::Result<ServerSession>> ServerSessionPool::check_out(
    std::optional<std::chrono::milliseconds> timeout) {
    // The pool owns the mutex, so it cannot be closed while the pool is in use.
    auto guard = co_await mutex_.lock();
    const Instant now = clock_();
    // Expiring sessions popped here are dropped for good. The first fresh one is returned, and the
    // rest stay pooled unchecked.
    while (!sessions_.empty()) {
        ServerSession session = std::move(sessions_.front());
        sessions_.pop_front();
        if (!session.about_to_expire(timeout, now)) {
            co_return session;
        }
    }
    // An empty or fully expired pool gets a new session, created while the lock is still held; an
    // entropy failure comes back as the error.
    co_return ServerSession::create(now, entropy_);
}

boost::asio::awaitable<void> ServerSessionPool::check_in(
    ServerSession session, std::optional<std::chrono::milliseconds> timeout) {
    auto guard = co_await mutex_.lock();
    const Instant now = clock_();
    // Pruning stops at the first fresh session from the back; sessions nearer the front are not
    // checked.
    while (!sessions_.empty() && sessions_.back().about_to_expire(timeout, now)) {
        sessions_.pop_back();
    }
    // A dirty session is discarded even when it is fresh, so it never returns to the pool.
    if (!session.dirty() && !session.about_to_expire(timeout, now)) {
        sessions_.push_front(std::move(session));
    }
}

boost::asio::awaitable<std::vector<bson::Document>> ServerSessionPool::locked_ids() {
    auto guard = co_await mutex_.lock();
    co_return pooled_ids();
}

std::vector<bson::Document> ServerSessionPool::pooled_ids() const {
    std::vector<bson::Document> ids;
    ids.reserve(sessions_.size());
    for (const auto& s : sessions_) {
        ids.push_back(s.id());
    }
    return ids;
}

}  // namespace pool
}  // namespace vantudb::client::session
