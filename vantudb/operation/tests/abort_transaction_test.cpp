/*
 * Checks the abortTransaction operation: the admin-targeted body it builds, how its write concern
 * is chosen, how a transaction pin steers it to a connection or to selection criteria, and how its
 * reply is read. The cases show the constructor's arguments in order: the pin, then the
 * operation's own write concern, then the inherited fallback.
 */
#include "vantudb/operation/abort_transaction.hpp"

#include <gtest/gtest.h>

#include "vantudb/cmap/pool.hpp"

namespace vantudb::operation::abort_transaction {
namespace {

using bson::Document;
using client::session::TransactionPin;
using concern::Acknowledgment;
using concern::WriteConcern;

// Two distinct write concerns, so the tests can tell which of the own and inherited values won.
const WriteConcern MAJORITY{.w = Acknowledgment{Acknowledgment::Majority{}}};
const WriteConcern ONE{.w = Acknowledgment{Acknowledgment::Nodes{1}}};

StreamDescription description() {
    return StreamDescription{.server_address = client::options::ServerAddress::tcp("a", 1)};
}

// With both set, the second constructor argument (MAJORITY) wins over the inherited ONE.
TEST(AbortTransactionTest, BuildsAgainstAdminWithTheEffectiveWriteConcern) {
    const AbortTransaction own(std::nullopt, MAJORITY, ONE);
    auto command = own.build(description());
    ASSERT_TRUE(command.ok());
    EXPECT_EQ(command->name, "abortTransaction");
    EXPECT_EQ(command->target_db, "admin");
    const auto expected =
        bson::RawDocumentBuf::from_document(Document{{"abortTransaction", std::int32_t{1}}})
            .value();
    EXPECT_TRUE(command->body.view() == expected.view());
    EXPECT_EQ(command->write_concern, MAJORITY);
    EXPECT_TRUE(own.is_acknowledged());
    EXPECT_EQ(own.retryability(), Retryability::Write);

    // With no own write concern the inherited ONE is used; with neither set, the built command
    // carries no write concern at all.
    EXPECT_EQ(AbortTransaction(std::nullopt, std::nullopt, ONE).build(description())->write_concern,
              ONE);
    EXPECT_FALSE(AbortTransaction(std::nullopt, std::nullopt, std::nullopt)
                     .build(description())
                     ->write_concern);
    // An inherited unacknowledged write concern is what the executor's check sees.
    const WriteConcern unacknowledged{.w = Acknowledgment{Acknowledgment::Nodes{0}}};
    const AbortTransaction inherited(std::nullopt, std::nullopt, unacknowledged);
    EXPECT_EQ(inherited.write_concern(), unacknowledged);
    EXPECT_FALSE(inherited.is_acknowledged());
}

TEST(AbortTransactionTest, FollowsTheTransactionsPin) {
    const AbortTransaction none(std::nullopt, std::nullopt, std::nullopt);
    EXPECT_FALSE(none.selection_criteria());
    EXPECT_FALSE(none.pinned_connection());

    // Only the pointer identity of this handle is compared below.
    auto handle = std::make_shared<cmap::PinnedConnectionHandle>(7, nullptr);
    const AbortTransaction on_connection(TransactionPin{TransactionPin::Connection{handle}},
                                         std::nullopt, std::nullopt);
    EXPECT_EQ(on_connection.pinned_connection(), handle);
    EXPECT_FALSE(on_connection.selection_criteria());

    // A Vantus pin yields selection criteria and no pinned connection, while a Connection pin
    // yields the reverse, so each pin sets exactly one of the two in these cases.
    const AbortTransaction on_router(
        TransactionPin{TransactionPin::Vantus{selection_criteria::ReadPreference::nearest()}},
        std::nullopt, std::nullopt);
    ASSERT_TRUE(on_router.selection_criteria());
    EXPECT_FALSE(on_router.pinned_connection());
}

TEST(AbortTransactionTest, AWriteConcernErrorFailsTheAbort) {
    auto reply = [](Document body) {
        return RawCommandResponse{client::options::ServerAddress::tcp("a", 1),
                                  bson::RawDocumentBuf::from_document(body).value()};
    };
    // read_reply is static, so it reads a reply without an operation object.
    EXPECT_TRUE(AbortTransaction::read_reply(reply(Document{{"ok", 1}})).ok());
    // A writeConcernError inside an ok:1 reply still fails the abort, as a Write error that keeps
    // the reply's error labels.
    auto failed = AbortTransaction::read_reply(
        reply(Document{{"ok", 1},
                       {"writeConcernError", Document{{"code", 64}, {"errmsg", "waiting"}}},
                       {"errorLabels", bson::Array{bson::Value("RetryableWriteError")}}}));
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().kind().is<error::ErrorKind::Write>());
    EXPECT_TRUE(failed.error().contains_label("RetryableWriteError"));
    // A writeConcernError that is not a document cannot be parsed, so the result is
    // InvalidResponse rather than Write.
    auto unreadable =
        AbortTransaction::read_reply(reply(Document{{"ok", 1}, {"writeConcernError", 5}}));
    ASSERT_FALSE(unreadable.ok());
    EXPECT_TRUE(unreadable.error().kind().is<error::ErrorKind::InvalidResponse>());
}

}  // namespace
}  // namespace vantudb::operation::abort_transaction
