/*
 * Tests the retry decision for one operation, one failure at a time. The Loop helper passes each
 * failure to Retry::handle_failure together with the Retry returned for the previous failure. It
 * keeps the result either as the pending Retry or as the stopped Error. before_retry then turns
 * the pending Retry, an optional token bucket and a fixed random draw into a wait, or into nullopt
 * when no further attempt is allowed. The cases cover attempt limits, token costs, which
 * operations retry under each gate and setting, server deprioritisation, which error is reported
 * at the end, backoff clamping and the rewrite of one code-20 message.
 */
#include "vantudb/executor/retry.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/async/tests/support.hpp"

namespace vantudb::client::executor::retry {
namespace {

using namespace std::chrono_literals;
using error::Error;
using error::ErrorKind;
using operation::OverloadGate;
using operation::Retryability;

using common::async::testing::run;

// Builds a Command-kind error with the given code, labels and message; the other CommandError
// fields are left empty.
Error command(std::int32_t code, std::vector<std::string> labels = {}, std::string message = "") {
    return Error(
        ErrorKind::Command{error::CommandError{code, "", std::move(message), std::nullopt}},
        labels);
}
// A connection-reset Io error, which the tests use as the typical network failure.
Error io() {
    return Error(ErrorKind::Io{
        std::make_shared<const error::IoError>(std::make_error_code(std::errc::connection_reset))});
}
// Carries both overload labels. Code 2 is not retryable under the ordinary read rules (see "find
// non-retryable code"), so any retry it gets comes from the labels.
Error overloaded(std::int32_t code = 2) {
    return command(code, {"SystemOverloadedError", "RetryableError"});
}

// Two distinct addresses, so the tests can tell which servers were deprioritised.
const options::ServerAddress A = options::ServerAddress::tcp("a", 1);
const options::ServerAddress B = options::ServerAddress::tcp("b", 1);

// One execution's retry state, driven failure by failure as the retry loop would.
struct Loop {
    options::ClientOptions options;
    Retryability retryability = Retryability::Read;
    OverloadGate gate = OverloadGate::Reads;
    bool sharded = false;
    bool in_transaction = false;
    // Moved back into handle_failure on the next failure, so counts, limits and the kept error
    // carry from one failure to the next; it is empty before the first failure.
    std::optional<Retry> pending;
    // Holds the error handle_failure returned when it decided to stop retrying.
    std::optional<Error> stopped;

    // True when the failure gave a pending retry.
    bool fail(Error e, const options::ServerAddress& server = A, bool attempted = true,
              std::optional<std::int64_t> txn = std::nullopt) {
        const FailureContext context{.retryability = retryability,
                                     .gate = gate,
                                     .options = &options,
                                     .sharded = sharded,
                                     .server = server,
                                     .in_transaction = in_transaction,
                                     .txn_number = txn};
        auto decision =
            Retry::handle_failure(std::move(pending), Failure{std::move(e), attempted}, context);
        // A moved-from optional can still hold a value; resetting here ensures a stop leaves no
        // stale pending retry behind.
        pending.reset();
        if (auto* error = std::get_if<Error>(&decision)) {
            stopped = std::move(*error);
            return false;
        }
        pending = std::get<Retry>(std::move(decision));
        return true;
    }

    // Runs before_retry to completion with the random draw fixed at r. nullopt means no further
    // attempt is made, and a null bucket means no tokens are checked or spent.
    std::optional<std::chrono::milliseconds> next(TokenBucket* bucket, double r) {
        return run(before_retry(*pending, bucket, [r] { return r; }));
    }
};

std::int32_t code_of(const Error& e) {
    return e.kind().get_if<ErrorKind::Command>()->error.code;
}

TEST(RetryTest, OverloadRetriesTwiceByDefaultWithGrowingBackoffAndReportsTheLast) {
    Loop loop;
    ASSERT_TRUE(loop.fail(overloaded(1)));
    // The backoff is r times min(100ms · 2^(attempts−1), 10s). At attempt 1 that is 0.999 × 100 =
    // 99.9, truncated to 99ms; at attempt 2 it is 0.999 × 200 = 199.8, truncated to 199ms.
    EXPECT_EQ(loop.next(nullptr, 0.999), 99ms);
    ASSERT_TRUE(loop.fail(overloaded(2)));
    EXPECT_EQ(loop.next(nullptr, 0.999), 199ms);
    ASSERT_TRUE(loop.fail(overloaded(3)));
    // Three attempts is now more than the default limit of two overload retries.
    EXPECT_EQ(loop.next(nullptr, 0.5), std::nullopt);  // three attempts made
    // return_last_error takes the kept error out of pending and empties it, so a second call
    // yields nothing.
    auto last = return_last_error(loop.pending);
    ASSERT_TRUE(last);
    EXPECT_EQ(code_of(*last), 3);
    EXPECT_FALSE(loop.pending);
    EXPECT_FALSE(return_last_error(loop.pending));
}

TEST(RetryTest, NoAdaptiveRetriesGivesTheErrorWithoutPayingOrWaiting) {
    Loop loop;
    // With zero adaptive retries the failure still yields a pending Retry at attempt 1, but
    // attempt 1 already exceeds the limit of 0.
    loop.options.max_adaptive_retries = 0;
    TokenBucket bucket;
    ASSERT_TRUE(loop.fail(overloaded()));
    EXPECT_EQ(loop.pending->attempts, 1u);
    EXPECT_EQ(loop.pending->max_attempts, 0u);
    EXPECT_EQ(loop.next(&bucket, 0.5), std::nullopt);
    // The refusal comes before any withdrawal, so the bucket keeps its full capacity.
    EXPECT_EQ(bucket.tokens(), TokenBucket::CAPACITY);
}

TEST(RetryTest, OverloadLabelAloneSetsTheCostOfAnOrdinaryRetry) {
    Loop loop;
    TokenBucket bucket;
    // Read-retryable code 91: an ordinary read retry, but overloaded, so it pays and waits.
    ASSERT_TRUE(loop.fail(command(91, {"SystemOverloadedError"})));
    EXPECT_TRUE(loop.pending->overload);
    // Attempt 1 at r = 0.5 gives 0.5 × 100 = 50ms, and one RETRY_COST is taken from the bucket.
    EXPECT_EQ(loop.next(&bucket, 0.5), 50ms);
    EXPECT_EQ(bucket.tokens(), TokenBucket::CAPACITY - TokenBucket::RETRY_COST);
    // Without RetryableError and without an ordinary rule it is not retried.
    Loop other;
    other.retryability = Retryability::None;
    EXPECT_FALSE(other.fail(command(2, {"SystemOverloadedError"})));
}

TEST(RetryTest, TokenBucketRefusesBelowTheCostAndCapsDeposits) {
    Loop loop;
    ASSERT_TRUE(loop.fail(overloaded()));
    // The cost is 10 tokens: a bucket holding 9 refuses and keeps all 9, while a bucket holding
    // exactly 10 pays and is left at 0.
    TokenBucket low(9);
    EXPECT_EQ(loop.next(&low, 0.5), std::nullopt);
    EXPECT_EQ(low.tokens(), 9);
    TokenBucket exact(10);
    EXPECT_EQ(loop.next(&exact, 0.5), 50ms);
    EXPECT_EQ(exact.tokens(), 0);

    TokenBucket bucket(9995);
    // A deposit that would pass 10000 is capped at 10000.
    run(bucket.deposit_success(true));
    EXPECT_EQ(bucket.tokens(), 10000);
    TokenBucket plain(100);
    run(plain.deposit_success(false));
    // Starting from 100, these two deposits together add 2.
    run(plain.deposit_retry_error());
    EXPECT_EQ(plain.tokens(), 102);
}

TEST(RetryTest, OverloadGatesAndOrdinaryClasses) {
    const struct {
        const char* name;
        Retryability retryability;
        OverloadGate gate;
        std::optional<bool> retry_reads, retry_writes;
        bool in_transaction;
        Error error;
        bool retried;
    } cases[] = {
        {"run-command overloaded",
         Retryability::None,
         OverloadGate::ReadsAndWrites,
         {},
         {},
         false,
         overloaded(),
         true},
        {"run-command, reads off",
         Retryability::None,
         OverloadGate::ReadsAndWrites,
         false,
         {},
         false,
         overloaded(),
         false},
        {"run-command, writes off", Retryability::None, OverloadGate::ReadsAndWrites, true, false,
         false, overloaded(), false},
        {"run-command network error",
         Retryability::None,
         OverloadGate::ReadsAndWrites,
         {},
         {},
         false,
         io(),
         false},
        {"find network error", Retryability::Read, OverloadGate::Reads, {}, {}, false, io(), true},
        {"find, reads off", Retryability::Read, OverloadGate::Reads, false, {}, false, io(), false},
        {"find non-retryable code",
         Retryability::Read,
         OverloadGate::Reads,
         {},
         {},
         false,
         command(2),
         false},
        {"find code 134",
         Retryability::Read,
         OverloadGate::Reads,
         {},
         {},
         false,
         command(134),
         true},
        {"find in transaction, io",
         Retryability::Read,
         OverloadGate::Reads,
         {},
         {},
         true,
         io(),
         false},
        {"find in transaction, pool cleared",
         Retryability::Read,
         OverloadGate::Reads,
         {},
         {},
         true,
         Error(ErrorKind::ConnectionPoolCleared{"cleared"}),
         true},
        {"write with label",
         Retryability::Write,
         OverloadGate::Writes,
         {},
         {},
         false,
         command(2, {"RetryableWriteError"}),
         true},
        {"write without label",
         Retryability::Write,
         OverloadGate::Writes,
         {},
         {},
         false,
         io(),
         false},
        {"write in transaction",
         Retryability::Write,
         OverloadGate::Writes,
         {},
         {},
         true,
         command(2, {"RetryableWriteError"}),
         false},
        {"abort: gate always open", Retryability::None, OverloadGate::Open, false, false, false,
         overloaded(), true},
    };
    // Each case starts from a fresh Loop, so only the first failure's decision is checked.
    for (const auto& c : cases) {
        Loop loop;
        loop.retryability = c.retryability;
        loop.gate = c.gate;
        loop.options.retry_reads = c.retry_reads;
        loop.options.retry_writes = c.retry_writes;
        loop.in_transaction = c.in_transaction;
        EXPECT_EQ(loop.fail(c.error), c.retried) << c.name;
    }
}

TEST(RetryTest, DeprioritisesInShardedTopologiesOrWhenRetargetingOverloads) {
    Loop sharded;
    sharded.sharded = true;
    // In a sharded topology every failing server is deprioritised, a network error included. A
    // second failure on A does not add A again, and the list keeps first-seen order.
    ASSERT_TRUE(sharded.fail(io(), A));
    ASSERT_TRUE(sharded.fail(overloaded(), B));
    ASSERT_TRUE(sharded.fail(overloaded(), A));
    EXPECT_EQ(sharded.pending->deprioritized, (std::vector{A, B}));

    Loop replica;
    ASSERT_TRUE(replica.fail(overloaded(), A));
    // In a replica set without retargeting, nothing is deprioritised.
    EXPECT_TRUE(replica.pending->deprioritized.empty());

    Loop retarget;
    retarget.options.enable_overload_retargeting = true;
    // With retargeting enabled, only servers that failed with an overload error are deprioritised;
    // the network error on A adds nothing.
    ASSERT_TRUE(retarget.fail(io(), A));
    EXPECT_TRUE(retarget.pending->deprioritized.empty());
    ASSERT_TRUE(retarget.fail(overloaded(), B));
    EXPECT_EQ(retarget.pending->deprioritized, (std::vector{B}));
}

TEST(RetryTest, KeepsTheLatestFailureThatMayHaveWritten) {
    // A network error, then a failed check-out: the network error is reported.
    Loop checkout;
    ASSERT_TRUE(checkout.fail(io()));
    // attempted = false marks a failure before the command was sent, such as a failed check-out,
    // so the earlier network error stays the one reported.
    EXPECT_FALSE(checkout.fail(Error(ErrorKind::Internal{"no connection"}), A, false));
    EXPECT_TRUE(checkout.stopped->kind().is<ErrorKind::Io>());

    // A command error, then one labelled NoWritesPerformed: the command error is reported.
    Loop labelled;
    labelled.retryability = Retryability::Write;
    ASSERT_TRUE(labelled.fail(command(1, {"RetryableWriteError"})));
    // A NoWritesPerformed label likewise keeps the earlier error, code 1, as the one reported.
    EXPECT_FALSE(labelled.fail(command(2, {"NoWritesPerformed"})));
    EXPECT_EQ(code_of(*labelled.stopped), 1);

    // Neither wrote: the latest is reported.
    Loop neither;
    // The first failure is marked as not attempted, so the later InvalidResponse replaces it.
    ASSERT_TRUE(neither.fail(overloaded(), A, false));
    EXPECT_FALSE(neither.fail(Error(ErrorKind::InvalidResponse{"bad"})));
    EXPECT_TRUE(neither.stopped->kind().is<ErrorKind::InvalidResponse>());
}

TEST(RetryTest, CountsAndTransactionNumberCarryAcrossKinds) {
    Loop loop;
    loop.retryability = Retryability::Write;
    loop.gate = OverloadGate::Writes;
    // Ordinary first: limit 1, free.
    ASSERT_TRUE(loop.fail(command(1, {"RetryableWriteError"}), A, true, 7));
    EXPECT_EQ(loop.pending->max_attempts, 1u);
    // An ordinary retry waits 0ms even at r = 0.9; backoff applies only to overload retries.
    EXPECT_EQ(loop.next(nullptr, 0.9), 0ms);
    // Overload next: the limit rises to 2; the first number sent is kept.
    ASSERT_TRUE(loop.fail(overloaded(), A, true, 8));
    EXPECT_EQ(loop.pending->attempts, 2u);
    EXPECT_EQ(loop.pending->max_attempts, 2u);
    // The transaction number passed with the first failure (7) is kept, not the later one (8).
    EXPECT_EQ(loop.pending->prior_txn_number, 7);
    // Ordinary again: the limit stays and the next try is free, but the count is past it.
    ASSERT_TRUE(loop.fail(command(1, {"RetryableWriteError"})));
    EXPECT_FALSE(loop.pending->overload);
    // Attempt 3 is past the limit of 2, so no retry follows, even though this retry would be free.
    EXPECT_EQ(loop.next(nullptr, 0.9), std::nullopt);
}

TEST(RetryTest, BackoffIsClampedAndNeverOverflows) {
    const struct {
        double r;
        std::uint32_t attempts;
        std::chrono::milliseconds expected;
    } cases[] = {
        {0.5, 1, 50ms},
        {0.5, 7, 3200ms},
        {0.5, 8, 5000ms},  // 2^7 > 100: the cap takes over
        {0.9999, 40, 9999ms},
        {0.9999, std::numeric_limits<std::uint32_t>::max(), 9999ms},
        {0.0, std::numeric_limits<std::uint32_t>::max(), 0ms},
        {std::nan(""), 3, 0ms},
        {1.0, 3, 0ms},  // outside [0, 1)
    };
    for (const auto& c : cases) {
        EXPECT_EQ(backoff_delay(c.r, c.attempts), c.expected) << c.r << " " << c.attempts;
    }
    // thread_random must draw only from [0, 1), the range backoff_delay accepts.
    for (int i = 0; i < 1000; ++i) {
        const double r = thread_random();
        ASSERT_TRUE(r >= 0.0 && r < 1.0);
    }
}

TEST(RetryTest, RewritesOnlyTheTransactionNumbersCode20) {
    Error rewritten = command(20, {"RetryableWriteError"}, "Transaction numbers are only allowed");
    // Only code 20 combined with the transaction-numbers message is rewritten; the code and the
    // labels stay the same.
    rewrite_retryable_writes_message(rewritten);
    const auto& c = rewritten.kind().get_if<ErrorKind::Command>()->error;
    EXPECT_EQ(c.message,
              "This VantuDB deployment does not support retryable writes. Please add "
              "retryWrites=false to your connection string.");
    EXPECT_EQ(c.code, 20);
    EXPECT_TRUE(rewritten.contains_label("RetryableWriteError"));

    // Code 20 with a different message, and the same message with code 21, both keep their message
    // unchanged.
    for (Error kept : {command(20, {}, "Illegal operation"),
                       command(21, {}, "Transaction numbers are only allowed")}) {
        const std::string before = kept.kind().get_if<ErrorKind::Command>()->error.message;
        rewrite_retryable_writes_message(kept);
        EXPECT_EQ(kept.kind().get_if<ErrorKind::Command>()->error.message, before);
    }
}

}  // namespace
}  // namespace vantudb::client::executor::retry
