#include "vantudb/session/transaction.hpp"

#include <gtest/gtest.h>

namespace vantudb::cmap::conn {
// Stands in for the pool's pinned handle: only shared ownership matters here.
class PinnedConnectionHandle {};
}  // namespace vantudb::cmap::conn

namespace vantudb::client::session {
namespace {

TEST(TransactionTest, NewIsNoneAndResetClearsEverythingButOthersShares) {
    Transaction txn;
    EXPECT_EQ(txn.state, TransactionState::None);
    EXPECT_FALSE(txn.options || txn.pinned || txn.recovery_token);
    EXPECT_FALSE(txn.in_transaction());

    auto handle = std::make_shared<cmap::conn::PinnedConnectionHandle>();
    const std::weak_ptr<cmap::conn::PinnedConnectionHandle> watch = handle;
    auto cursor_share = handle;  // a cursor opened in the transaction shares the pin
    txn.state = TransactionState::InProgress;
    txn.options = options::TransactionOptions{};
    txn.pinned = TransactionPin{TransactionPin::Connection{std::move(handle)}};
    txn.recovery_token = bson::Document{{"token", 1}};
    EXPECT_TRUE(txn.in_transaction());
    EXPECT_EQ(txn.phase(), error::TransactionPhase::InProgress);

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
