// The log scan spread over the runtime's blocking pool gives what the scan on the calling thread
// alone gives, block for block, whatever order the blocks finish in.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "common/async/runtime.hpp"
#include "quarvel/report/log_parser.hpp"
#include "quarvel/tests/sandbox.hpp"

namespace report::log_parser {
namespace {
namespace fs = std::filesystem;

// About two megabytes of authentication and evaluator lines over a few connections and users,
// so that the users of a block's statements are often set in an earlier block.
std::string random_log(std::uint64_t seed) {
    // Deterministic text from the seed, so every run scans the same log.
    std::string out;
    std::uint64_t state = seed;
    // A 64-bit linear congruential step; the top 31 bits of the state are returned.
    const auto next = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return state >> 33;
    };
    // Lines are added until the text reaches two million bytes; n sets each line's time fields,
    // which always have two digits, plus a three-digit fraction.
    for (std::uint64_t n = 0; out.size() < 2'000'000; ++n) {
        const std::uint64_t r = next();
        const std::string time =
            "2024-05-06T" + std::to_string(10 + n / 360000 % 10) + ":" +
            std::to_string(10 + n / 6000 % 50) + ":" + std::to_string(10 + n / 100 % 50) + "." +
            std::to_string(100 + n % 900) + "+0000 ";
        const std::string connection = "[conn" + std::to_string(r % 40) + "] ";
        // About one line in 97 authenticates one of 13 users on one of 40 connections, roughly a
        // third of lines parse a query over 7 fields, 50 collections and 4 constants, and the rest
        // end a connection.
        if (r % 97 == 0) {
            out += time + "I NETWORK    " + connection +
                   "configuring client authentication for principal user" +
                   std::to_string(r / 97 % 13) + "\n";
        } else if (r % 3 == 0) {
            out += time + "D EVALUATOR  " + connection + "parsing \"SELECT o.a" +
                   std::to_string(r / 3 % 7) + ".b FROM db.orders_" + std::to_string(r / 21 % 50) +
                   " AS o WHERE o.x > " + std::to_string(r / 1050 % 4) + "\"\n";
        } else {
            out += time + "I NETWORK    " + connection + "end connection 10.0.0.1:40000\n";
        }
    }
    return out;
}

// Lists must agree on presence and then entry by entry, in order, on every compared field.
void expect_same(const std::optional<std::vector<LogEntry>>& a,
                 const std::optional<std::vector<LogEntry>>& b) {
    ASSERT_EQ(a.has_value(), b.has_value());
    if (!a)
        return;
    ASSERT_EQ(a->size(), b->size());
    for (std::size_t i = 0; i < a->size(); ++i) {
        EXPECT_EQ((*a)[i].query, (*b)[i].query);
        EXPECT_EQ((*a)[i].users, (*b)[i].users);
        EXPECT_EQ((*a)[i].count, (*b)[i].count);
        EXPECT_EQ((*a)[i].timestamp, (*b)[i].timestamp);
        EXPECT_EQ((*a)[i].last_seen, (*b)[i].last_seen);
        EXPECT_EQ((*a)[i].parse_error, (*b)[i].parse_error);
        EXPECT_EQ((*a)[i].kind, (*b)[i].kind);
    }
}

TEST(LogScanConcurrency, BlocksOnThePoolGiveTheResultOfOneThread) {
    const fs::path path = quarvel_test::sandbox() / "logs" / "random.log";
    quarvel_test::write_text(path, random_log(32));
    // The same file is listed twice, so repeated statements across files are merged as well.
    auto alone = process_logs({path, path}, true);
    ASSERT_TRUE(alone) << alone.error().report();

    // Four workers; block_on runs the coroutine to completion and gives its result, which wraps
    // process_logs' own result.
    auto runtime = common::async::Runtime::create({.worker_threads = 4});
    ASSERT_TRUE(runtime);
    auto spread = runtime->block_on([](fs::path p) -> boost::asio::awaitable<
                                                       common::Fallible<LogParseResult>> {
        auto pool = common::async::RuntimeHandle::try_current();
        // The scan runs on the runtime's blocking pool, and join waits for it to finish.
        auto joined = co_await pool->spawn_blocking([p] { return process_logs({p, p}, true); })
                          .join();
        co_return std::move(joined).value();
    }(path));
    ASSERT_TRUE(spread);
    ASSERT_TRUE(*spread) << spread->error().report();

    const LogParseResult& a = *alone;
    const LogParseResult& b = **spread;
    // At least 100 valid queries keep the comparison from passing on near-empty lists.
    ASSERT_TRUE(a.valid_queries);
    EXPECT_GT(a.valid_queries->size(), 100u);
    expect_same(a.valid_queries, b.valid_queries);
    expect_same(a.invalid_queries, b.invalid_queries);
    expect_same(a.unsupported_queries, b.unsupported_queries);
    EXPECT_EQ(a.collections, b.collections);
    EXPECT_EQ(a.subpath_fields, b.subpath_fields);
    EXPECT_EQ(a.array_datasources, b.array_datasources);
    EXPECT_EQ(a.log_files, b.log_files);
}

}  // namespace
}  // namespace report::log_parser
