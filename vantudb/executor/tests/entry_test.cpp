/*
 * Tests the executor's entry steps: check_entry's option and transaction checks and the state
 * resets it makes, attempt_retryability, attempt_txn_number, and the name entry_view gives a
 * run-command record. outcome flattens a result to one string, so a table case can compare both
 * the error kind and its message.
 */
#include "vantudb/executor/entry.hpp"

#include <gtest/gtest.h>

#include "vantudb/operation/run_command.hpp"

namespace vantudb::client::executor {
namespace {

using concern::Acknowledgment;
using concern::WriteConcern;
using operation::Retryability;
using selection_criteria::ReadPreference;
using session::TransactionState;

// InvalidArgument messages appear bare and Transaction messages get a prefix. Any other kind shows
// its to_string, so a wrong error kind shows up in the failure output.
std::string outcome(const error::Result<void>& r) {
    if (r.ok())
        return "ok";
    if (const auto* k = r.error().kind().get_if<error::ErrorKind::InvalidArgument>())
        return k->message;
    if (const auto* k = r.error().kind().get_if<error::ErrorKind::Transaction>())
        return "transaction: " + k->message;
    return r.error().to_string();
}

// The first failing check decides the result. In the read-concern case a w1 write concern is also
// set, yet the read-concern error is reported, so read concern is checked before write concern.
// Cases that fail leave the transaction state as it was.
TEST(EntryTest, ChecksInOrder) {
    const WriteConcern w0{.w = Acknowledgment{Acknowledgment::Nodes{0}}};
    const WriteConcern w0j{.w = Acknowledgment{Acknowledgment::Nodes{0}}, .journal = true};
    const WriteConcern w1{.w = Acknowledgment{Acknowledgment::Nodes{1}}};
    const struct {
        const char* name;
        EntryView op;
        std::optional<TransactionState> state;  // none: no session
        // Only when callers is true is a transaction's read preference required to be primary.
        bool callers;
        std::string expected;
        TransactionState after;
    } cases[] = {
        {"plain", {"find"}, {}, false, "ok", TransactionState::None},
        {"read concern in transaction",
         {"find", true, w1},
         TransactionState::InProgress,
         false,
         "Cannot set read concern after starting a transaction",
         TransactionState::InProgress},
        {"write concern in transaction",
         {"insert", false, w1},
         TransactionState::Starting,
         false,
         "Cannot set write concern after starting a transaction",
         TransactionState::Starting},
        {"unacknowledged",
         {"insert", false, w0},
         {},
         false,
         "Unacknowledged write concerns are not supported",
         TransactionState::None},
        {"w=0 and j",
         {"insert", false, w0j},
         {},
         false,
         "write concern cannot have w=0 and j=true",
         TransactionState::None},
        {"secondary in caller's transaction",
         {"find", false, {}, ReadPreference::secondary()},
         TransactionState::InProgress,
         true,
         "transaction: read preference in a transaction must be primary",
         TransactionState::InProgress},
        {"primary in caller's transaction",
         {"find", false, {}, ReadPreference::primary()},
         TransactionState::InProgress,
         true,
         "ok",
         TransactionState::InProgress},
        {"committed reset before find",
         {"find"},
         TransactionState::Committed,
         true,
         "ok",
         TransactionState::None},
        {"committed kept for commit",
         {"commitTransaction"},
         TransactionState::Committed,
         true,
         "ok",
         TransactionState::Committed},
        {"aborted kept for abort",
         {"abortTransaction"},
         TransactionState::Aborted,
         true,
         "ok",
         TransactionState::Aborted},
        {"aborted reset before commit",
         {"commitTransaction"},
         TransactionState::Aborted,
         true,
         "ok",
         TransactionState::None},
    };
    for (const auto& c : cases) {
        // A fresh Transaction for each case. A case without a state passes a null pointer, so its
        // expected None confirms the object was never touched.
        session::Transaction txn;
        if (c.state)
            txn.state = *c.state;
        EXPECT_EQ(outcome(check_entry(c.op, c.state ? &txn : nullptr, c.callers)), c.expected)
            << c.name;
        EXPECT_EQ(txn.state, c.after) << c.name;
    }
}

// Builds a stream description carrying only the three facts retryability depends on; the address
// is arbitrary.
cmap::conn::stream_description::StreamDescription server(
    hello::ServerType type, std::optional<std::chrono::seconds> timeout,
    std::optional<std::int32_t> wire) {
    cmap::conn::stream_description::StreamDescription d{.server_address =
                                                            options::ServerAddress::tcp("a", 1)};
    d.initial_server_type = type;
    d.logical_session_timeout = timeout;
    d.max_wire_version = wire;
    return d;
}

TEST(EntryTest, AttemptRetryabilityAndTransactionNumber) {
    using hello::ServerType;
    // A server that allows retryable writes: a replica-set primary with a 1800 s logical session
    // timeout and wire version 21.
    const auto good = server(ServerType::RsPrimary, std::chrono::seconds(1800), 21);
    options::ClientOptions options;
    EXPECT_EQ(attempt_retryability(Retryability::Write, false, options, good), Retryability::Write);
    // With the boolean argument true, a Write operation loses its retryability even on the good
    // server.
    EXPECT_EQ(attempt_retryability(Retryability::Write, true, options, good), Retryability::None);
    // Each bad server lacks one requirement: it is a standalone, or it has no session timeout,
    // wire version 5, or no wire version. Writes lose retryability on each of them, while reads
    // keep it.
    for (const auto& bad : {server(ServerType::Standalone, std::chrono::seconds(1800), 21),
                            server(ServerType::RsPrimary, std::nullopt, 21),
                            server(ServerType::RsPrimary, std::chrono::seconds(1800), 5),
                            server(ServerType::RsPrimary, std::chrono::seconds(1800), {})}) {
        EXPECT_EQ(attempt_retryability(Retryability::Write, false, options, bad),
                  Retryability::None);
        EXPECT_EQ(attempt_retryability(Retryability::Read, false, options, bad),
                  Retryability::Read);
    }
    // retry_reads=false turns Read into None even on the good server.
    options.retry_reads = false;
    EXPECT_EQ(attempt_retryability(Retryability::Read, false, options, good), Retryability::None);

    auto s = session::ServerSession::create(session::Clock::now()).value();
    EXPECT_EQ(attempt_txn_number(std::nullopt, &s, TransactionState::None, Retryability::Read),
              std::nullopt);
    // The first retryable write on a fresh session starts the number at 1. The in-progress case
    // below then reads that same 1 rather than advancing it.
    EXPECT_EQ(attempt_txn_number(std::nullopt, &s, TransactionState::None, Retryability::Write), 1);
    EXPECT_EQ(
        attempt_txn_number(std::nullopt, &s, TransactionState::InProgress, Retryability::None),
        1);  // inside a transaction the current number, unchanged
    // Without a server session there is no number, even for a write.
    EXPECT_EQ(
        attempt_txn_number(std::nullopt, nullptr, TransactionState::None, Retryability::Write),
        std::nullopt);
    // The pending retry's prior_txn_number, 1, is reused, and the session's counter stays at 1
    // rather than moving to 2.
    retry::Retry pending{.prior_txn_number = 1,
                         .first_error = {error::Error(error::ErrorKind::Internal{"x"}), true}};
    // A retry sends the number of the failed attempt again.
    EXPECT_EQ(attempt_txn_number(pending, &s, TransactionState::None, Retryability::Write), 1);
    EXPECT_EQ(s.txn_number(), 1);
}

// The entry checks and the retry loop keep the operation's name for the whole execution: a
// run-command record's name is its command's first key, which must outlive the call that read it.
TEST(EntryTest, ARunCommandIsNamedByItsCommandForTheWholeExecution) {
    const struct {
        bson::Document command;
        std::string_view name;
    } cases[] = {
        {bson::Document{{"commitTransaction", 1}}, "commitTransaction"},
        {bson::Document{{"aCommandNameLongerThanAnyInlineString", 1}},
         "aCommandNameLongerThanAnyInlineString"},
        {bson::Document(), "$genericRunCommand"},
    };
    for (const auto& c : cases) {
        const operation::run_command::RunCommand op(
            std::nullopt, bson::RawDocumentBuf::from_document(c.command).value(), "admin");
        // The view borrows the name from op, which outlives it within each iteration.
        const EntryView view = entry_view(op);
        EXPECT_EQ(view.name, c.name);
    }
}

}  // namespace
}  // namespace vantudb::client::executor
