/*
 * Tests the server session pool. check_out either reuses a pooled session or creates one with a
 * random version-4 UUID id. check_in puts a returned session at the front, after pruning expired
 * sessions from the back. A session expires when its last use plus the timeout falls before now
 * plus 60 seconds. ManualClock lets the tests age sessions without waiting, and run yields each
 * pool coroutine's result.
 */
#include "vantudb/session/server_session.hpp"

#include <gtest/gtest.h>

#include "common/async/tests/support.hpp"

namespace vantudb::client::session {
namespace {

using namespace std::chrono_literals;
using pool::ServerSessionPool;

using common::async::testing::run;

// A clock the test moves by hand.
struct ManualClock {
    // The Instant sits behind a shared_ptr, so the function from fn, which holds its own copy of
    // the pointer, sees every later advance.
    std::shared_ptr<Instant> now = std::make_shared<Instant>(Instant{} + 24h);
    std::function<Instant()> fn() const {
        return [now = now] { return *now; };
    }
    void advance(Clock::duration d) { *now += d; }
};

// Reads the id document's "id" member as binary. This assumes the member exists and is binary.
const bson::Binary& id_bytes(const ServerSession& s) {
    return *s.id().get("id")->as_binary();
}

ServerSession out(ServerSessionPool& pool, std::optional<std::chrono::milliseconds> timeout) {
    auto r = run(pool.check_out(timeout));
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
}

void in(ServerSessionPool& pool, ServerSession s,
        std::optional<std::chrono::milliseconds> timeout) {
    run(pool.check_in(std::move(s), timeout));
}

// Checks the UUID layout: the high nibble of byte 6 is the version (4), and the top two bits of
// byte 8 are 10 for the standard variant. Two sessions created in a row must not share bytes.
TEST(ServerSessionTest, NewSessionsHaveRandomVersion4Ids) {
    ServerSessionPool pool;
    const ServerSession a = out(pool, 30min);
    const ServerSession b = out(pool, 30min);
    for (const ServerSession* s : {&a, &b}) {
        const bson::Binary& id = id_bytes(*s);
        EXPECT_EQ(s->id().size(), 1u);
        EXPECT_EQ(id.subtype, bson::BinarySubtype::Uuid);
        ASSERT_EQ(id.bytes.size(), 16u);
        EXPECT_EQ(id.bytes[6] & 0xf0, 0x40);
        EXPECT_EQ(id.bytes[8] & 0xc0, 0x80);
        EXPECT_EQ(s->txn_number(), 0);
        EXPECT_FALSE(s->dirty());
    }
    EXPECT_NE(id_bytes(a).bytes, id_bytes(b).bytes);
}

// When the entropy source reports failure, check_out fails with an Internal error instead of
// creating a session with an unrandom id.
TEST(ServerSessionTest, FailingEntropyFailsCreationInsteadOfGuessing) {
    ServerSessionPool pool(Clock::now, [](std::span<std::uint8_t, 16>) { return false; });
    auto r = run(pool.check_out(std::nullopt));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().kind().is<error::ErrorKind::Internal>());
}

// The pool works last in, first out: b, checked in last, comes out first.
TEST(ServerSessionTest, ReusesTheLastReturnedFirst) {
    ManualClock clock;
    ServerSessionPool pool(clock.fn());
    ServerSession a = out(pool, std::nullopt);
    ServerSession b = out(pool, std::nullopt);
    const auto a_id = id_bytes(a).bytes;
    const auto b_id = id_bytes(b).bytes;
    in(pool, std::move(a), std::nullopt);
    in(pool, std::move(b), std::nullopt);
    // Without a known timeout nothing expires, however old.
    clock.advance(1000h);
    EXPECT_EQ(id_bytes(out(pool, std::nullopt)).bytes, b_id);
    EXPECT_EQ(id_bytes(out(pool, std::nullopt)).bytes, a_id);
}

// With a 30 min timeout, the expiry rule reduces to age > 29 min. At exactly 29 min, last use + 30
// min equals now + 60 s, which is not less, so the session is reused. At 29 min + 1 ns, only
// 59.999999999 s would remain, so the session expires and check_out creates a new id.
TEST(ServerSessionTest, ExpiryAtTheExactBoundary) {
    // Expires when last use + timeout < now + 60 s.
    const struct {
        const char* name;
        Clock::duration age;
        bool reused;
    } cases[] = {
        {"28 minutes old", 28min, true},
        {"29 minutes old: 60 s left, not strictly less", 29min, true},
        {"29 min 1 s old", 29min + 1s, false},
        {"one nanosecond past the boundary", 29min + 1ns, false},
    };
    for (const auto& c : cases) {
        ManualClock clock;
        ServerSessionPool pool(clock.fn());
        ServerSession s = out(pool, 30min);
        const auto id = id_bytes(s).bytes;
        in(pool, std::move(s), 30min);
        clock.advance(c.age);
        // A session is reused exactly when the same id comes back out.
        EXPECT_EQ(id_bytes(out(pool, 30min)).bytes == id, c.reused) << c.name;
    }
}

// stale was last used at check-out, so it is 30 min old when it is returned. It is dropped, and so
// is dirty, even though dirty is only 20 min old. The 30-min-old oldest and older are pruned on
// the first of those check-ins.
TEST(ServerSessionTest, CheckInPrunesOnlyTheExpiredBackAndRefusesUnfitSessions) {
    ManualClock clock;
    ServerSessionPool pool(clock.fn());
    ServerSession oldest = out(pool, 30min);
    ServerSession older = out(pool, 30min);
    ServerSession fresh = out(pool, 30min);
    ServerSession dirty = out(pool, 30min);
    ServerSession stale = out(pool, 30min);
    in(pool, std::move(oldest), 30min);
    in(pool, std::move(older), 30min);  // pool: older, oldest
    clock.advance(10min);
    // This is the same value as *clock.now.
    fresh.set_last_use(clock.now.operator*());
    dirty.mark_dirty();
    dirty.set_last_use(*clock.now);
    clock.advance(20min);  // oldest and older are 30 min old, fresh 20 min
    // An expiring session is not returned; nor a dirty one. The back is pruned both times.
    in(pool, std::move(stale), 30min);
    EXPECT_TRUE(pool.pooled_ids().empty());
    in(pool, std::move(dirty), 30min);
    EXPECT_TRUE(pool.pooled_ids().empty());
    const auto fresh_id = fresh.id();
    in(pool, std::move(fresh), 30min);
    ASSERT_EQ(pool.pooled_ids().size(), 1u);
    EXPECT_EQ(pool.pooled_ids()[0], fresh_id);
}

TEST(ServerSessionTest, CheckInStopsPruningAtTheFirstLiveSessionFromTheBack) {
    ManualClock clock;
    ServerSessionPool pool(clock.fn());
    ServerSession live_back = out(pool, 30min);
    ServerSession expired_front = out(pool, 30min);
    ServerSession returned = out(pool, 30min);
    clock.advance(20min);
    live_back.set_last_use(*clock.now);
    in(pool, std::move(live_back), 30min);
    in(pool, std::move(expired_front), 30min);  // expired_front is 20 min old: still kept
    clock.advance(9min + 30s);
    // Front is 29.5 min old (expiring), back is 9.5 min old: the back stops the pruning, so the
    // expiring front session stays until a check-out meets it.
    returned.set_last_use(*clock.now);
    in(pool, std::move(returned), 30min);
    // live_back, expired_front and returned all remain pooled.
    EXPECT_EQ(pool.pooled_ids().size(), 3u);
}

}  // namespace
}  // namespace vantudb::client::session
