/*
 * Implements the executor's retry policy. can_retry_error and overload_gate_open classify an error
 * and the client options. Retry::handle_failure folds each failed attempt into the pending Retry,
 * or returns the error to end the loop. before_retry then decides whether the next attempt runs
 * and after what delay, charging a TokenBucket for overload retries and applying jittered
 * exponential backoff. The bucket's count is guarded by an async mutex that every method locks.
 */
#include "vantudb/executor/retry.hpp"

#include <algorithm>
#include <cmath>
#include <random>

namespace vantudb::operation {

namespace {

bool is_network_kind(const error::Error& error) {
    return error.kind().is<error::ErrorKind::Io>() ||
           error.kind().is<error::ErrorKind::ConnectionPoolCleared>();
}

bool has_read_retryable_code(const error::Error& error) {
    const std::optional<std::int32_t> code = error.sdam_code();
    return code && error::code_in(error::RETRYABLE_READ_CODES, *code);
}

}  // namespace

// Writes depend only on the retryable-write label; reads retry on network-kind errors or a listed
// read code.
bool can_retry_error(Retryability retryability, const error::Error& error) {
    switch (retryability) {
        case Retryability::Write:
            return error.contains_label(error::RETRYABLE_WRITE_ERROR);
        case Retryability::Read:
            return is_network_kind(error) || has_read_retryable_code(error);
        case Retryability::None:
            return false;
    }
    return false;
}

bool overload_gate_open(OverloadGate gate, const client::options::ClientOptions& options) {
    // An unset option counts as enabled; only an explicit false closes a gate.
    const bool reads = options.retry_reads != false;
    const bool writes = options.retry_writes != false;
    switch (gate) {
        case OverloadGate::ReadsAndWrites:
            return reads && writes;
        case OverloadGate::Reads:
            return reads;
        case OverloadGate::Writes:
            return writes;
        case OverloadGate::Open:
            return true;
    }
    return true;
}

}  // namespace vantudb::operation

namespace vantudb::client::executor::retry {

using error::ErrorKind;
using operation::Retryability;

bool Failure::indicates_writes_performed() const {
    // A failure not marked attempted, or labelled no-writes-performed, counts as having written
    // nothing.
    if (!attempted || error.contains_label(error::NO_WRITES_PERFORMED)) {
        return false;
    }
    const ErrorKind& kind = error.kind();
    if (kind.is<ErrorKind::Authentication>() || kind.is<ErrorKind::InsertMany>() ||
        kind.is<ErrorKind::Command>() || kind.is<ErrorKind::Write>() || kind.is<ErrorKind::Io>() ||
        kind.is<ErrorKind::ConnectionPoolCleared>()) {
        return true;
    }
    // Any other kind counts only with a retryable read code or the retryable-write label.
    const std::optional<std::int32_t> code = error.sdam_code();
    return (code && error::code_in(error::RETRYABLE_READ_CODES, *code)) ||
           error.contains_label(error::RETRYABLE_WRITE_ERROR);
}

namespace {

void deprioritize(std::vector<options::ServerAddress>& servers,
                  const options::ServerAddress& server) {
    if (std::find(servers.begin(), servers.end(), server) == servers.end()) {
        servers.push_back(server);
    }
}

}  // namespace

Retry::Decision Retry::handle_failure(std::optional<Retry> pending, Failure failure,
                                      const FailureContext& context) {
    const options::ClientOptions& options = *context.options;
    const error::Error& error = failure.error;
    const bool overloaded = error.contains_label(error::SYSTEM_OVERLOADED_ERROR);

    // An overload retry needs the overloaded label, the retryable label and an open gate for this
    // operation.
    const bool overload_eligible = overloaded && error.contains_label(error::RETRYABLE_ERROR) &&
                                   operation::overload_gate_open(context.gate, options);

    Retryability retryability = context.retryability;
    if (retryability == Retryability::Read && options.retry_reads == false) {
        retryability = Retryability::None;
    }
    bool ordinary = false;
    switch (retryability) {
        case Retryability::Read:
            // A cleared pool is retried for reads even inside a transaction; other read errors
            // qualify only outside one.
            ordinary =
                error.kind().is<ErrorKind::ConnectionPoolCleared>() ||
                (operation::can_retry_error(Retryability::Read, error) && !context.in_transaction);
            break;
        case Retryability::Write:
            ordinary =
                operation::can_retry_error(Retryability::Write, error) && !context.in_transaction;
            break;
        case Retryability::None:
            break;
    }

    const bool retry_now = overload_eligible || ordinary;
    // The adaptive limit applies only once an overload has been seen.
    const std::uint32_t limit = options.max_adaptive_retries.value_or(DEFAULT_MAX_ADAPTIVE_RETRIES);
    // Sharded topologies always deprioritize the failed server; others do so only for an overload
    // when retargeting is enabled.
    const bool avoid_server =
        context.sharded || (options.enable_overload_retargeting == true && overloaded);

    if (!pending) {
        if (!retry_now) {
            return std::move(failure.error);
        }
        // attempts starts at 1 for the failed attempt. With max_attempts 1, one retry runs; its
        // failure makes attempts 2, which exceeds 1, so before_retry stops.
        Retry retry{.prior_txn_number = context.txn_number,
                    .first_error = std::move(failure),
                    .deprioritized = {},
                    .attempts = 1,
                    .max_attempts = overloaded ? limit : 1,
                    .overload = overloaded};
        if (avoid_server) {
            retry.deprioritized.push_back(context.server);
        }
        return retry;
    }

    Retry retry = std::move(*pending);
    // The report names the latest failure after which writes may have happened, else the
    // latest failure.
    if (failure.indicates_writes_performed() || !retry.first_error.indicates_writes_performed()) {
        retry.first_error = std::move(failure);
    }
    if (!retry_now) {
        return std::move(retry.first_error.error);
    }
    retry.attempts += 1;
    if (avoid_server) {
        deprioritize(retry.deprioritized, context.server);
    }
    // A retry begun without a number adopts the first number a later attempt used.
    if (!retry.prior_txn_number) {
        retry.prior_txn_number = context.txn_number;
    }
    retry.overload = overloaded;
    // A non-overload failure keeps the earlier limit; an overload raises it to the adaptive limit.
    if (overloaded) {
        retry.max_attempts = limit;
    }
    return retry;
}

// Moves the kept error out and empties the slot, so a second call returns none.
std::optional<error::Error> return_last_error(std::optional<Retry>& slot) {
    if (!slot) {
        return std::nullopt;
    }
    error::Error kept = std::move(slot->first_error.error);
    slot.reset();
    return kept;
}

boost::asio::awaitable<bool> TokenBucket::consume() {
    auto guard = co_await mutex_.lock();
    if (tokens_ < RETRY_COST) {
        co_return false;
    }
    // The check above keeps the difference non-negative, so the cast cannot wrap.
    tokens_ = static_cast<std::uint16_t>(tokens_ - RETRY_COST);
    co_return true;
}

boost::asio::awaitable<void> TokenBucket::deposit(std::uint16_t amount) {
    auto guard = co_await mutex_.lock();
    // Summed in 32 bits and capped at CAPACITY before narrowing, so a deposit cannot overflow the
    // 16-bit count.
    tokens_ = static_cast<std::uint16_t>(std::min<std::uint32_t>(tokens_ + amount, CAPACITY));
}

boost::asio::awaitable<void> TokenBucket::deposit_success(bool retry_pending) {
    co_await deposit(retry_pending ? SUCCESS_AFTER_RETRY_DEPOSIT : SUCCESS_DEPOSIT);
}

boost::asio::awaitable<void> TokenBucket::deposit_retry_error() {
    co_await deposit(RETRY_ERROR_DEPOSIT);
}

double thread_random() {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    // The top 53 bits scaled by 2^-53: every value is below 1 (a canonical draw by division
    // can round up to 1.0).
    return static_cast<double>(engine() >> 11) * 0x1.0p-53;
}

std::chrono::milliseconds backoff_delay(double r, std::uint32_t attempts) {
    // A NaN or out-of-range draw becomes 0, which gives no delay.
    if (!(r >= 0.0 && r < 1.0)) {
        r = 0.0;
    }
    // From 2^7 > 100 on the cap is the smaller term, so a larger exponent changes nothing.
    const std::uint32_t exponent = std::min<std::uint32_t>(attempts == 0 ? 0 : attempts - 1, 16);
    // With r 0.5 and attempts 3 the exponent is 2, so a is 0.5 times base times 4 and b is 0.5
    // times the cap; the smaller one is the delay.
    const auto a = static_cast<std::uint64_t>(r * static_cast<double>(BACKOFF_BASE.count()) *
                                              std::ldexp(1.0, static_cast<int>(exponent)));
    const auto b = static_cast<std::uint64_t>(r * static_cast<double>(BACKOFF_CAP.count()));
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(a, b)));
}

boost::asio::awaitable<std::optional<std::chrono::milliseconds>> before_retry(
    const Retry& retry, TokenBucket* bucket, const RandomSource& random) {
    // Past the limit there is no retry; a non-overload retry runs at once without paying tokens.
    if (retry.attempts > retry.max_attempts) {
        co_return std::nullopt;
    }
    if (!retry.overload) {
        co_return std::chrono::milliseconds(0);
    }
    // Without a bucket, an overload retry is never refused for lack of tokens.
    if (bucket != nullptr) {
        const bool paid = co_await bucket->consume();
        if (!paid) {
            co_return std::nullopt;
        }
    }
    co_return backoff_delay(random(), retry.attempts);
}

void rewrite_retryable_writes_message(error::Error& error) {
    auto* command = error.kind().get_if<ErrorKind::Command>();
    // Only a Command error with code 20 and this prefix gets the retryable-writes message; every
    // other error is left unchanged.
    if (command != nullptr && command->error.code == 20 &&
        command->error.message.starts_with("Transaction numbers")) {
        command->error.message = std::string(RETRYABLE_WRITES_UNSUPPORTED);
    }
}

}  // namespace vantudb::client::executor::retry
