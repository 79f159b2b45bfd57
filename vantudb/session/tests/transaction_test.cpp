/*
 * Tests the Transaction record and begin_abort. A fresh record has no state and nothing attached,
 * and reset empties it. in_transaction holds only while the record is Starting or InProgress.
 * begin_abort either refuses the call and leaves the record untouched, or moves the record to
 * Aborted and says whether an abortTransaction command must be sent.
 */
#include "vantudb/session/transaction.hpp"

#include <gtest/gtest.h>

#include "vantudb/cmap/pool.hpp"

namespace vantudb::client::session {
namespace {

TEST(TransactionTest, NewIsNoneAndResetClearsEverythingButOthersShares) {
    Transaction txn;
    EXPECT_EQ(txn.state, TransactionState::None);
    EXPECT_FALSE(txn.options || txn.pinned || txn.recovery_token);
    EXPECT_FALSE(txn.in_transaction());

    auto handle = std::make_shared<cmap::PinnedConnectionHandle>(7, nullptr);
    // The weak_ptr watches whether the pinned handle is destroyed, without keeping it alive
    // itself.
    const std::weak_ptr<cmap::PinnedConnectionHandle> watch = handle;
    auto cursor_share = handle;  // a cursor opened in the transaction shares the pin
    txn.state = TransactionState::InProgress;
    txn.options = options::TransactionOptions{};
    txn.pinned = TransactionPin{TransactionPin::Connection{std::move(handle)}};
    txn.recovery_token = bson::Document{{"token", 1}};
    EXPECT_TRUE(txn.in_transaction());
    EXPECT_EQ(txn.phase(), error::TransactionPhase::InProgress);

    // reset drops only this record's share of the pin. The handle lives on until cursor_share also
    // lets go.
    txn.reset();
    EXPECT_EQ(txn.state, TransactionState::None);
    EXPECT_FALSE(txn.options || txn.pinned || txn.recovery_token);
    EXPECT_FALSE(watch.expired());  // the cursor keeps its own share
    cursor_share.reset();
    EXPECT_TRUE(watch.expired());
}

TEST(TransactionTest, InTransactionOnlyWhileStartingOrInProgress) {
    const std::pair<TransactionState, bool> cases[] = {
        {TransactionState::None, false},      {TransactionState::Starting, true},
        {TransactionState::InProgress, true}, {TransactionState::Committed, false},
        {TransactionState::Aborted, false},
    };
    for (const auto& [state, expected] : cases) {
        Transaction txn;
        txn.state = state;
        EXPECT_EQ(txn.in_transaction(), expected) << static_cast<int>(state);
    }
}

}  // namespace
}  // namespace vantudb::client::session

namespace vantudb::client::session {
namespace {

// Every case starts with options, a connection pin and a token already set, so each path shows
// what it clears. Refusals carry a Transaction error with no labels. Starting aborts with no
// command to send, while InProgress yields a plan carrying the majority write concern and the
// connection pin.
TEST(TransactionTest, AbortStateRules) {
    const concern::WriteConcern majority{
        .w = concern::Acknowledgment{concern::Acknowledgment::Majority{}}};
    const struct {
        TransactionState from;
        std::string refusal;  // empty: accepted
        bool sends;
    } cases[] = {
        {TransactionState::None, "no transaction started", false},
        {TransactionState::Committed,
         "Cannot call abortTransaction after calling commitTransaction", false},
        {TransactionState::Aborted, "cannot call abortTransaction twice", false},
        {TransactionState::Starting, "", false},
        {TransactionState::InProgress, "", true},
    };
    for (const auto& c : cases) {
        Transaction txn;
        txn.state = c.from;
        txn.options = options::TransactionOptions{.write_concern = majority};
        txn.pinned = TransactionPin{
            TransactionPin::Connection{std::make_shared<cmap::PinnedConnectionHandle>(7, nullptr)}};
        txn.recovery_token = bson::Document{{"t", 1}};
        auto r = begin_abort(txn);
        const int from = static_cast<int>(c.from);
        // An empty refusal string marks a case that must be accepted.
        if (!c.refusal.empty()) {
            ASSERT_FALSE(r.ok()) << from;
            const auto* kind = r.error().kind().get_if<error::ErrorKind::Transaction>();
            ASSERT_NE(kind, nullptr) << from;
            EXPECT_EQ(kind->message, c.refusal);
            EXPECT_TRUE(r.error().labels().empty());
            EXPECT_EQ(txn.state, c.from);  // unchanged
            EXPECT_TRUE(txn.options && txn.pinned);
            continue;
        }
        ASSERT_TRUE(r.ok()) << from;
        EXPECT_EQ(txn.state, TransactionState::Aborted);
        EXPECT_FALSE(txn.options || txn.pinned);
        EXPECT_TRUE(txn.recovery_token);  // the command needs it
        EXPECT_EQ(r.value().has_value(), c.sends);
        if (c.sends) {
            EXPECT_EQ(r.value()->write_concern, majority);
            ASSERT_TRUE(r.value()->pinned);
            EXPECT_TRUE(
                std::holds_alternative<TransactionPin::Connection>(r.value()->pinned->value));
        }
    }
}

}  // namespace
}  // namespace vantudb::client::session
