/*
 * Tests add_labels_and_update_pin, which adds retry and transaction labels to a failed attempt's
 * error and may release the session's transaction pin, along with the source-chain lookups of
 * sdam_code and contains_label and the retryable-code tables. FakeSession offers only a
 * transaction phase and a pin flag, so each case checks which labels appear and whether the pin
 * was released. Attempt connections are fixed constants, and a case without a phase passes no
 * session at all.
 */
#include <gtest/gtest.h>

#include "vantudb/error/error.hpp"

namespace vantudb::error {
namespace {

using K = ErrorKind;
using operation::Retryability;
using Labels = std::set<std::string, std::less<>>;

// A session of the shape the labelling step needs.
struct FakeSession {
    // Defaults to no transaction with the pin held, so a release shows as pinned turning false.
    TransactionPhase phase = TransactionPhase::None;
    bool pinned = true;

    TransactionPhase transaction_phase() const { return phase; }
    // Records that the labelling step released the pin.
    void clear_transaction_pin() { pinned = false; }
};

// Empty code name and message; labels stand for those the server attached to its reply.
Error command(std::int32_t code, std::vector<std::string> labels = {}) {
    return Error(K::Command{CommandError{code, "", "", std::nullopt}}, labels);
}

// A write-concern failure carrying no labels of its own.
Error write_concern(std::int32_t code) {
    return Error(K::Write{WriteFailure{WriteConcernError{code, "", "", std::nullopt, {}}}});
}

// connection_reset, a network error that is not a timeout.
Error io() {
    return Error(ErrorKind::from(IoError(std::make_error_code(std::errc::connection_reset))));
}

// Named by what the cases expect: on NEW_SERVER command codes get no retry label from the driver,
// on the other two they do; OLD_ROUTER differs from OLD_MEMBER only in its second field.
const std::optional<AttemptConnection> NEW_SERVER = AttemptConnection{17, false};
const std::optional<AttemptConnection> OLD_MEMBER = AttemptConnection{8, false};
const std::optional<AttemptConnection> OLD_ROUTER = AttemptConnection{8, true};
// No connection was made for the attempt.
const std::optional<AttemptConnection> NO_CONNECTION;

TEST(LabelsTest, LabelsFailedAttemptsByTransactionPhase) {
    // In a starting or running transaction, selection and network failures gain
    // TransientTransactionError and release the pin, while a command error gains nothing. At
    // commit, code 50 gains UnknownTransactionCommitResult unless TransientTransactionError is
    // already present, and 11600 on OLD_MEMBER gains both retry and commit labels; both release
    // the pin, code 2 does neither. An abort network error gains RetryableWriteError but keeps the
    // pin, and a server-given TransientTransactionError releases it even outside a transaction.
    struct Case {
        std::string_view name;
        Error error;
        Retryability retryability;
        std::optional<TransactionPhase> phase;  // none: no session
        std::optional<AttemptConnection> connection;
        Labels labels;
        bool pinned_after;
    };
    // For retryable writes, network errors gain RetryableWriteError on every connection, including
    // none. Code 91 does so on OLD_MEMBER and OLD_ROUTER but not on NEW_SERVER or without a
    // connection, and a write-concern 91 is labelled on OLD_MEMBER but not on OLD_ROUTER. Reads
    // and never-retried operations gain no retry label.
    const Case cases[] = {
        {"new server: command code not labelled",
         command(91),
         Retryability::Write,
         {},
         NEW_SERVER,
         {},
         true},
        {"new server: network error labelled",
         io(),
         Retryability::Write,
         {},
         NEW_SERVER,
         {"RetryableWriteError"},
         true},
        {"old member: retryable code",
         command(91),
         Retryability::Write,
         {},
         OLD_MEMBER,
         {"RetryableWriteError"},
         true},
        {"old member: other code", command(2), Retryability::Write, {}, OLD_MEMBER, {}, true},
        {"old router: write concern error",
         write_concern(91),
         Retryability::Write,
         {},
         OLD_ROUTER,
         {},
         true},
        {"old router: command error",
         command(91),
         Retryability::Write,
         {},
         OLD_ROUTER,
         {"RetryableWriteError"},
         true},
        {"old member: write concern error",
         write_concern(91),
         Retryability::Write,
         {},
         OLD_MEMBER,
         {"RetryableWriteError"},
         true},
        {"no connection: command", command(91), Retryability::Write, {}, NO_CONNECTION, {}, true},
        {"no connection: network",
         io(),
         Retryability::Write,
         {},
         NO_CONNECTION,
         {"RetryableWriteError"},
         true},
        {"read", io(), Retryability::Read, {}, OLD_MEMBER, {}, true},
        {"never retried", io(), Retryability::None, TransactionPhase::None, OLD_MEMBER, {}, true},
        {"running transaction: selection failure",
         Error(K::ServerSelection{"none"}),
         Retryability::None,
         TransactionPhase::InProgress,
         NO_CONNECTION,
         {"TransientTransactionError"},
         false},
        {"starting transaction: network",
         io(),
         Retryability::Read,
         TransactionPhase::Starting,
         OLD_MEMBER,
         {"TransientTransactionError"},
         false},
        {"running transaction: command",
         command(91),
         Retryability::Write,
         TransactionPhase::InProgress,
         OLD_MEMBER,
         {},
         true},
        {"commit: unknown-result code",
         command(50),
         Retryability::None,
         TransactionPhase::Committed,
         NEW_SERVER,
         {"UnknownTransactionCommitResult"},
         false},
        {"commit: server said transient",
         command(50, {"TransientTransactionError"}),
         Retryability::None,
         TransactionPhase::Committed,
         NEW_SERVER,
         {"TransientTransactionError"},
         false},
        {"commit: retryable code on old member",
         command(11600),
         Retryability::None,
         TransactionPhase::Committed,
         OLD_MEMBER,
         {"RetryableWriteError", "UnknownTransactionCommitResult"},
         false},
        {"commit: other code",
         command(2),
         Retryability::None,
         TransactionPhase::Committed,
         OLD_MEMBER,
         {},
         true},
        {"abort: network",
         io(),
         Retryability::None,
         TransactionPhase::Aborted,
         NEW_SERVER,
         {"RetryableWriteError"},
         true},
        {"no transaction: server label still releases the pin",
         command(2, {"TransientTransactionError"}),
         Retryability::Read,
         TransactionPhase::None,
         OLD_MEMBER,
         {"TransientTransactionError"},
         false},
    };
    // Without a phase the step gets a null pointer cast to FakeSession*, so the same template runs
    // with no session and the pin is not checked.
    for (const auto& c : cases) {
        Error e = c.error;
        if (c.phase) {
            FakeSession session{*c.phase};
            e.add_labels_and_update_pin(c.retryability, &session, c.connection);
            EXPECT_EQ(session.pinned, c.pinned_after) << c.name;
        } else {
            e.add_labels_and_update_pin(c.retryability, static_cast<FakeSession*>(nullptr),
                                        c.connection);
        }
        EXPECT_EQ(e.labels(), c.labels) << c.name;
    }
}

// sdam_code follows the source: a wrapped command error gives 64, while a plain WriteError gives
// no code at all.
TEST(LabelsTest, FollowsTheSourceChain) {
    const Error wrapped = Error(K::Internal{"x"}).with_source(command(64));
    EXPECT_EQ(wrapped.sdam_code(), 64);
    EXPECT_FALSE(
        Error(K::Write{WriteFailure{WriteError{64, std::nullopt, "", std::nullopt}}}).sdam_code());
    EXPECT_FALSE(Error(K::Internal{"x"}).sdam_code());

    const Error labelled = Error(K::Internal{"x"}).with_source(command(1, {"RetryableWriteError"}));
    // Label lookup also follows the source and matches case-sensitively.
    EXPECT_TRUE(labelled.contains_label("RetryableWriteError"));
    EXPECT_FALSE(labelled.contains_label("retryablewriteerror"));

    // A label of the source counts for the commit rule and the pin.
    Error commit = Error(K::Internal{"x"}).with_source(command(1, {"TransientTransactionError"}));
    // With TransientTransactionError only on the source, commit adds no
    // UnknownTransactionCommitResult and the pin is still released.
    FakeSession session{TransactionPhase::Committed};
    commit.add_labels_and_update_pin(Retryability::None, &session, NEW_SERVER);
    EXPECT_FALSE(commit.labels().contains("UnknownTransactionCommitResult"));
    EXPECT_FALSE(session.pinned);
}

// Code 134 is retryable for reads only, every retryable write code is also a retryable read code,
// and 91 is an unknown-commit-result code.
TEST(LabelsTest, CodeTables) {
    EXPECT_TRUE(code_in(RETRYABLE_READ_CODES, 134));
    EXPECT_FALSE(code_in(RETRYABLE_WRITE_CODES, 134));
    for (std::int32_t code : RETRYABLE_WRITE_CODES)
        EXPECT_TRUE(code_in(RETRYABLE_READ_CODES, code));
    EXPECT_TRUE(code_in(UNKNOWN_COMMIT_RESULT_CODES, 91));
}

}  // namespace
}  // namespace vantudb::error
