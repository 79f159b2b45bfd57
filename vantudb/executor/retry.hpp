#pragma once
// Retry decisions of the executor: after every failed try, whether the operation runs again,
// which error is kept for the report, which servers to avoid, and what the next try costs.
//
// Two kinds of retry share one count: an ordinary retry (a read after a network error or a
// read-retryable code, a write labelled "RetryableWriteError"; at most one) and an overload
// retry (both "SystemOverloadedError" and "RetryableError"; up to max_adaptive_retries, each
// after a jittered exponential back-off, paid from the client's token bucket when it has one).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "common/async/semaphore.hpp"
#include "vantudb/error/error.hpp"
#include "vantudb/operation/retryability.hpp"
#include "vantudb/options/client_options.hpp"
#include "vantudb/options/server_address.hpp"
#include "vantudb/sdam/selection.hpp"

namespace vantudb::operation {

// Whether an error is one the class retries by the ordinary rules.
bool can_retry_error(Retryability retryability, const error::Error& error);

bool overload_gate_open(OverloadGate gate, const client::options::ClientOptions& options);

}  // namespace vantudb::operation

namespace vantudb::client::executor::retry {

struct Failure {
    error::Error error;
    bool attempted = false;  // from an attempt on a connection, not from taking one

    bool indicates_writes_performed() const;
};

// What the retry loop knows of the try that failed.
struct FailureContext {
    operation::Retryability retryability = operation::Retryability::None;
    operation::OverloadGate gate = operation::OverloadGate::Open;
    const options::ClientOptions* options = nullptr;
    bool sharded = false;                  // the client's topology type is Sharded
    const options::ServerAddress& server;  // the server selected for the failed try
    bool in_transaction = false;
    std::optional<std::int64_t> txn_number;
};

inline constexpr std::uint32_t DEFAULT_MAX_ADAPTIVE_RETRIES = 2;

struct Retry {
    std::optional<std::int64_t> prior_txn_number;
    Failure first_error;
    sdam::AddressSet deprioritized;  // what the following selections avoid
    std::uint32_t attempts = 0;
    std::uint32_t max_attempts = 0;
    bool overload = false;

    // A new pending retry, or the error to report.
    using Decision = std::variant<Retry, error::Error>;
    static Decision handle_failure(std::optional<Retry> pending, Failure failure,
                                   const FailureContext& context);
};

// Takes the pending retry out of the slot and gives its kept error; none for an empty slot.
std::optional<error::Error> return_last_error(std::optional<Retry>& slot);

// The client's retry token bucket, present only when the client option adaptive_retries was
// true. Overload retries pay; successes (and ordinary failures during a retry) refill it.
class TokenBucket {
  public:
    static constexpr std::uint16_t CAPACITY = 10000;
    static constexpr std::uint16_t RETRY_COST = 10;
    static constexpr std::uint16_t SUCCESS_DEPOSIT = 1;
    static constexpr std::uint16_t SUCCESS_AFTER_RETRY_DEPOSIT = 11;
    static constexpr std::uint16_t RETRY_ERROR_DEPOSIT = 1;

    explicit TokenBucket(std::uint16_t tokens = CAPACITY) : tokens_(tokens) {}

    boost::asio::awaitable<bool> consume();
    boost::asio::awaitable<void> deposit_success(bool retry_pending);
    boost::asio::awaitable<void> deposit_retry_error();

    std::uint16_t tokens() const noexcept { return tokens_; }

  private:
    boost::asio::awaitable<void> deposit(std::uint16_t amount);

    common::async::AsyncMutex mutex_;
    std::uint16_t tokens_;
};

// A uniform draw in [0, 1); never 1.0.
using RandomSource = std::function<double()>;

// The per-thread generator behind the back-off factor.
double thread_random();

inline constexpr std::chrono::milliseconds BACKOFF_BASE{100};
inline constexpr std::chrono::milliseconds BACKOFF_CAP{10000};

// min(⌊r × 100 × 2^(attempts − 1)⌋, ⌊r × 10000⌋) ms. The exponent is clamped where the cap has
// long taken over, so no count overflows; r outside [0, 1) is treated as 0.
std::chrono::milliseconds backoff_delay(double r, std::uint32_t attempts);

// The step at the top of a retry-loop iteration that has a pending retry: none when the loop
// must give the kept error (attempts past the limit, or the bucket refuses an overload retry),
// else the wait before the next try (zero for an ordinary retry, which is free). `bucket` is
// null for a client without one.
boost::asio::awaitable<std::optional<std::chrono::milliseconds>> before_retry(
    const Retry& retry, TokenBucket* bucket, const RandomSource& random);

// Code 20 "Transaction numbers ..." means the deployment cannot do retryable writes; the
// message says what to change instead.
inline constexpr std::string_view RETRYABLE_WRITES_UNSUPPORTED =
    "This VantuDB deployment does not support retryable writes. Please add retryWrites=false to "
    "your connection string.";
void rewrite_retryable_writes_message(error::Error& error);

}  // namespace vantudb::client::executor::retry
