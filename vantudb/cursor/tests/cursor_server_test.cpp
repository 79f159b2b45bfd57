// The cursor operations through the client against the loopback test server: the commands as
// the server receives them (element order and types), the errors of replies that are not what
// they should be, and the cursors' paging and clean-up.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/async/runtime.hpp"
#include "common/async/task.hpp"
#include "testing/test_server.hpp"
#include "vantudb/client/client.hpp"
#include "vantudb/cursor/cursor.hpp"
#include "vantudb/operation/aggregate.hpp"
#include "vantudb/operation/find.hpp"
#include "vantudb/operation/run_cursor_command.hpp"
#include "vantudb/operation/tests/op_test_util.hpp"

namespace {

namespace asio = boost::asio;
using bson::Document;
using bson::Value;
using nlohmann::ordered_json;
using vantudb::client::Client;
using vantudb::coll::options::AggregateOptions;
using vantudb::coll::options::FindOptions;
using vantudb::cursor::Cursor;
using vantudb::db::options::RunCursorCommandOptions;
using vantudb::operation::test::kind_and_message;

// Parses an expected body with its keys kept in the order written, so each expected command below
// lists its elements in the order the server must receive them.
ordered_json json(const char* text) {
    return ordered_json::parse(text);
}

// Extended JSON text for a 64-bit integer. For example, n = 7 gives {"$numberLong":"7"}. It is
// used to splice a live cursor id into a faked reply or an expected kill body.
std::string long_text(std::int64_t n) {
    return R"({"$numberLong":")" + std::to_string(n) + R"("})";
}

// The command as the caller or the operation wrote it: the body's elements before "$db", which
// the attempt appends with its own fields after them.
ordered_json written(const ordered_json& body) {
    // Copies elements only until the first "$db" key; the lsid and other fields the attempt adds
    // after it are left out. For example, {"find":"orders","filter":{},"$db":"sales","lsid":{…}}
    // becomes {"find":"orders","filter":{}}. A body without "$db" is copied whole.
    ordered_json out = ordered_json::object();
    for (auto it = body.begin(); it != body.end() && it.key() != "$db"; ++it)
        out[it.key()] = it.value();
    return out;
}

// An error that carries an SDAM code is reduced to "code N", so tests compare only the number. Any
// other error gives its kind and message, for example "InvalidResponse: invalid cursor ns".
std::string outcome(const vantudb::error::Error& e) {
    if (auto code = e.sdam_code())
        return "code " + std::to_string(*code);
    return kind_and_message(e);
}

template <class T>
T run(asio::awaitable<T> work) {
    // Each call gets a runtime of its own with two worker threads. It blocks until the work
    // finishes and unwraps the result, so one test's client and cursors cannot outlive its run.
    auto runtime = common::async::Runtime::create({.worker_threads = 2}).value();
    return runtime.block_on(std::move(work)).value();
}

asio::awaitable<Client> connect(const testing::TestServer& server, std::string options = {}) {
    // The test server builds the URI, with `options` appended to its query. Parsing and client
    // creation are unwrapped directly, so a test assumes both succeed.
    auto parsed =
        co_await vantudb::client::options::ClientOptions::parse(server.uri({}, options)).run();
    co_return Client::with_options(std::move(parsed).value()).value();
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    // The timer is bound to the running coroutine's executor, so only this task is suspended while
    // other tasks on the runtime go on.
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// The "n"-th document's "_id" is not the same type in every fixture document; the count and
// the error are what the tests compare.
struct Drained {
    // The count of documents yielded before the end or before the first error.
    std::size_t documents = 0;
    // Empty when the stream reached its end without error; otherwise the error in outcome() form.
    std::string error;
};

// Stops at the first error, so documents after it are not counted. For example, a first batch of
// [5] gives 0 documents and an InvalidResponse error.
asio::awaitable<Drained> drain(Cursor& cursor) {
    Drained out;
    for (;;) {
        auto next = co_await cursor.next();
        if (!next) {
            out.error = outcome(next.error());
            co_return out;
        }
        // An empty optional is the end of the stream, not an error.
        if (!*next)
            co_return out;
        ++out.documents;
    }
}

// What one next() gave: "doc", "end" or the error.
asio::awaitable<std::string> step(Cursor& cursor) {
    // One poll, mapped to the short words the expected step lists compare.
    auto next = co_await cursor.next();
    if (!next)
        co_return outcome(next.error());
    co_return *next ? "doc" : "end";
}

// Waits until the server has recorded `count` commands named `name` (a kill arrives from the
// client's drop task, after the drop has returned).
std::vector<ordered_json> sent(const testing::TestServer& server, std::size_t first,
                               const char* name);

asio::awaitable<void> await_sent(const testing::TestServer& server, std::size_t first,
                                 const char* name, std::size_t count) {
    // Polls every 10 ms, at most 1000 times (about 10 s). It returns silently on timeout, so the
    // caller's own count assertion reports the shortfall.
    for (int i = 0; i < 1000 && sent(server, first, name).size() < count; ++i)
        co_await sleep_for(std::chrono::milliseconds(10));
}

// The messages a server recorded from `first` on whose body's first key is `name`, whole
// (member, connection and body).
std::vector<ordered_json> sent(const testing::TestServer& server, std::size_t first,
                               const char* name) {
    std::vector<ordered_json> out;
    // A snapshot of what the server has recorded so far. Messages arriving later are not seen by
    // this call.
    const auto messages = server.messages();
    for (std::size_t i = first; i < messages.size(); ++i) {
        // A recorded message without a body reads as an empty object and is skipped.
        const auto& body = messages[i].value("body", ordered_json::object());
        // Matches on the body's first key only, which is the command name, for example "getMore".
        if (!body.empty() && body.begin().key() == name)
            out.push_back(messages[i]);
    }
    return out;
}

// One server for the tests that need no particular topology; each test reads only what was
// recorded since it began.
class CursorServer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // One server for the whole suite, created once and deleted in TearDownTestSuite. Tests
        // share it and tell their traffic apart by message index.
        server_ = new testing::TestServer(
            testing::TestServer::start({.config = {{"requireAuth", false}}}));
    }
    static void TearDownTestSuite() { delete server_; }
    void SetUp() override {
        // Clears failpoints so one left by an earlier test does not fire here. Then it marks how
        // many messages exist, so sent() and bodies() see only this test's traffic.
        server_->clear_failpoints();
        first_ = server_->messages().size();
    }

    // Messages recorded since this test's SetUp whose command is `name`.
    std::vector<ordered_json> sent(const char* name) const {
        return ::sent(*server_, first_, name);
    }
    // Only the bodies of those messages, dropping the member and connection entries.
    std::vector<ordered_json> bodies(const char* name) const {
        std::vector<ordered_json> out;
        for (auto& m : sent(name))
            out.push_back(m["body"]);
        return out;
    }

    static testing::TestServer* server_;
    std::size_t first_ = 0;
};
testing::TestServer* CursorServer::server_ = nullptr;

// ---------------------------------------------------------------------------- listings

std::vector<std::string> fixture_databases() {
    // The database names the fixture holds, compared with list_database_names() exactly, order
    // included.
    return {"sales", "inventory"};
}

// {name: 1}
Document one(const char* name) {
    // A one-element command such as {ping: 1}, with 1 as an int32.
    return Document{{name, Value(std::int32_t{1})}};
}

// A listing whose first batch holds one entry.
Document listing_command(bool authorized) {
    // The command value is a double, which the server then records as $numberDouble. The batchSize
    // of 1 inside "cursor" sizes only the first batch.
    Document command{{"listCollections", Value(1.0)}};
    if (authorized)
        command.insert("authorizedCollections", Value(true));
    command.insert("cursor", Value(Document{{"batchSize", Value(std::int32_t{1})}}));
    return command;
}

FindOptions batches_of(std::uint32_t n) {
    // Batch size alone; no limit is set.
    return FindOptions{.batch_size = n};
}

asio::awaitable<void> listings(const testing::TestServer& server) {
    Client client = co_await connect(server);

    // A failed listing compares as an empty list, so it fails the expectation instead of stopping
    // the task.
    auto names = co_await client.list_database_names();
    EXPECT_EQ(names.ok() ? *names : std::vector<std::string>{}, fixture_databases());

    // Only checks that the reply has an "ok" field; its value is not read.
    auto hello = co_await client.database("admin").run_command(one("hello"));
    EXPECT_TRUE(hello.ok() && hello->get("ok") != nullptr);

    // The caller's batch size inside the command shapes the first batch; the options' only the
    // getMore commands, with their time limit and comment.
    RunCursorCommandOptions options{.batch_size = 2,
                                    .max_time = vantudb::Duration::from_millis(1500),
                                    .comment = Value("listing")};
    // The options' batch size, time limit and comment are expected only on the getMore commands,
    // not on the listCollections command itself.
    auto cursor =
        co_await client.database("sales").run_cursor_command(listing_command(true), options);
    EXPECT_TRUE(cursor.ok());
    if (!cursor)
        co_return;
    // With a first batch of one entry and three or more entries in all, the drain must run at
    // least one getMore.
    const Drained drained = co_await drain(*cursor);
    EXPECT_TRUE(drained.error.empty()) << drained.error;
    EXPECT_GE(drained.documents, 3u);
}

TEST_F(CursorServer, ListingsAsTheServerReceivesThem) {
    // The client calls run to completion first; the assertions then read what the shared server
    // recorded.
    run(listings(*server_));

    const auto list_databases = bodies("listDatabases");
    // listDatabases goes to admin once, with nameOnly set. It carries an lsid, so it runs in an
    // implicit session.
    ASSERT_EQ(list_databases.size(), 1u);
    EXPECT_EQ(written(list_databases[0]),
              json(R"({"listDatabases": {"$numberInt": "1"}, "nameOnly": true})"));
    EXPECT_EQ(list_databases[0]["$db"], "admin");
    EXPECT_TRUE(list_databases[0].contains("lsid"));

    const auto list_collections = bodies("listCollections");
    // The command reaches the server exactly as listing_command built it, with no element added
    // before "$db".
    ASSERT_EQ(list_collections.size(), 1u);
    EXPECT_EQ(written(list_collections[0]), json(R"({"listCollections": {"$numberDouble": "1.0"},
                       "authorizedCollections": true,
                       "cursor": {"batchSize": {"$numberInt": "1"}}})"));

    // Every getMore names the listing's collection part ("$cmd.listCollections" after the first
    // dot) and runs in the session that opened the cursor.
    const auto get_mores = bodies("getMore");
    ASSERT_GE(get_mores.size(), 1u);
    for (const auto& g : get_mores) {
        const ordered_json w = written(g);
        // Exactly five elements in this order: the id as an int64, the collection, then batchSize,
        // maxTimeMS and comment from the cursor options.
        ASSERT_EQ(w.size(), 5u) << w.dump();
        auto it = w.begin();
        EXPECT_EQ(it.key(), "getMore");
        EXPECT_TRUE(it.value().contains("$numberLong")) << w.dump();
        EXPECT_EQ((++it).key(), "collection");
        EXPECT_EQ(it.value(), "$cmd.listCollections");
        EXPECT_EQ((++it).key(), "batchSize");
        EXPECT_EQ(it.value(), json(R"({"$numberInt": "2"})"));
        EXPECT_EQ((++it).key(), "maxTimeMS");
        EXPECT_EQ(it.value(), json(R"({"$numberInt": "1500"})"));
        EXPECT_EQ((++it).key(), "comment");
        EXPECT_EQ(it.value(), "listing");
        EXPECT_EQ(g["$db"], "sales");
        // Each getMore's lsid equals the opening command's, because the cursor kept the implicit
        // session that execute_cursor_operation handed it.
        EXPECT_EQ(g["lsid"], list_collections[0]["lsid"]);
    }
}

// ---------------------------------------------------------------------------- find and aggregate

asio::awaitable<std::string> find_all(Client client, Document filter,
                                      std::optional<FindOptions> options) {
    // Returns, for example, "5 documents", or "0 documents, then InvalidResponse: …" when the
    // drain stopped on an error.
    auto cursor = co_await client.database("sales").collection("orders").find(std::move(filter),
                                                                              std::move(options));
    if (!cursor)
        co_return outcome(cursor.error());
    const Drained drained = co_await drain(*cursor);
    co_return std::to_string(drained.documents) + " documents" +
        (drained.error.empty() ? "" : ", then " + drained.error);
}

// Same report shape as find_all, for an aggregate on sales.orders.
asio::awaitable<std::string> aggregate_all(Client client, std::vector<Document> pipeline,
                                           std::optional<AggregateOptions> options) {
    auto cursor = co_await client.database("sales").collection("orders").aggregate(
        std::move(pipeline), std::move(options));
    if (!cursor)
        co_return outcome(cursor.error());
    const Drained drained = co_await drain(*cursor);
    co_return std::to_string(drained.documents) + " documents" +
        (drained.error.empty() ? "" : ", then " + drained.error);
}

asio::awaitable<std::string> find_with(const testing::TestServer* server, FindOptions options) {
    // A fresh client for each case, so no pooled connection or session carries over between cases.
    Client client = co_await connect(*server);
    auto got = co_await find_all(client, Document(), std::move(options));
    co_return got;
}

asio::awaitable<std::string> aggregate_with(const testing::TestServer* server,
                                            std::vector<Document> pipeline,
                                            std::optional<AggregateOptions> options) {
    Client client = co_await connect(*server);
    auto got = co_await aggregate_all(client, std::move(pipeline), std::move(options));
    co_return got;
}

TEST_F(CursorServer, FindLimitAndBatchSizeRules) {
    struct Case {
        FindOptions options;
        const char* body;  // what the server receives; empty when nothing may be sent
        const char* outcome;
    };
    // sales.orders holds five documents, so no options gives "5 documents". A limit of -3 becomes
    // singleBatch with limit 3. The smallest int64 is refused before sending, because its negation
    // overflows. A batch size of 2147483648 is 2^31, one above the int32 maximum, so it is refused
    // as well.
    const Case cases[] = {
        {{}, R"({"find": "orders", "filter": {}})", "5 documents"},
        // A batch size equal to the limit is raised by one, so the first batch closes the cursor.
        {{.batch_size = 2, .limit = 2},
         R"({"find": "orders", "batchSize": {"$numberInt": "3"}, "limit": {"$numberLong": "2"},
             "filter": {}})",
         "2 documents"},
        {{.limit = -3},
         R"({"find": "orders", "singleBatch": true, "limit": {"$numberLong": "3"}, "filter": {}})",
         "3 documents"},
        {{.limit = std::numeric_limits<std::int64_t>::min()},
         "",
         "InvalidArgument: the limit -9223372036854775808 has no absolute value in a signed "
         "64-bit integer"},
        {{.batch_size = 2147483648u},
         "",
         "InvalidArgument: the batch size must fit into a signed 32-bit integer"},
    };
    for (const Case& c : cases) {
        // Each case counts only the messages recorded after this point.
        const std::size_t first = server_->messages().size();
        const std::string got = run(find_with(server_, c.options));
        EXPECT_EQ(got, c.outcome) << c.body;
        const auto finds = ::sent(*server_, first, "find");
        // An empty expected body means the option check must fail before any find reaches the
        // server.
        if (*c.body == '\0') {
            EXPECT_TRUE(finds.empty()) << "nothing may be sent for " << c.outcome;
            continue;
        }
        ASSERT_EQ(finds.size(), 1u) << c.body;
        // Compares element order and BSON types as well as values. For example, the limit must
        // arrive as $numberLong.
        EXPECT_EQ(written(finds[0]["body"]), json(c.body));
        EXPECT_EQ(finds[0]["body"]["$db"], "sales");
    }
}

TEST_F(CursorServer, AggregateBodiesWithAndWithoutAWritingLastStage) {
    const std::vector<Document> reading{Document{{"$match", Value(Document{})}}};
    const std::vector<Document> writing{Document{{"$match", Value(Document{})}},
                                        Document{{"$out", Value("copy")}}};
    struct Case {
        const std::vector<Document>* pipeline;
        std::optional<AggregateOptions> options;
        const char* body;
        const char* outcome;
    };
    // A batch size of 0 still drains all five documents, through getMore commands after the empty
    // first batch. A null outcome accepts any server error. A batch size of 2^31 fails as
    // BsonSerialization, where find's check gave InvalidArgument.
    const Case cases[] = {
        {&reading, std::nullopt,
         R"({"aggregate": "orders", "pipeline": [{"$match": {}}], "cursor": {}})", "5 documents"},
        {&reading, AggregateOptions{.batch_size = 0},
         R"({"aggregate": "orders", "pipeline": [{"$match": {}}],
             "cursor": {"batchSize": {"$numberInt": "0"}}})",
         "5 documents"},
        // A writing pipeline sends no batch size (the cursor keeps it for its getMore commands);
        // this server does not write, and says so.
        {&writing, AggregateOptions{.batch_size = 10},
         R"({"aggregate": "orders", "pipeline": [{"$match": {}}, {"$out": "copy"}],
             "cursor": {}})",
         nullptr},
        {&reading, AggregateOptions{.batch_size = 2147483648u}, "",
         "BsonSerialization: batch size must be able to fit into a signed 32-bit integer"},
    };
    for (const Case& c : cases) {
        const std::size_t first = server_->messages().size();
        const std::string got = run(aggregate_with(server_, *c.pipeline, c.options));
        // A null outcome means only that the result must start with "code ", which is the form
        // outcome() gives server errors.
        if (c.outcome != nullptr)
            EXPECT_EQ(got, c.outcome) << c.body;
        else
            EXPECT_EQ(got.rfind("code ", 0), 0u) << got;
        const auto sent_aggregates = ::sent(*server_, first, "aggregate");
        if (*c.body == '\0') {
            EXPECT_TRUE(sent_aggregates.empty());
            continue;
        }
        ASSERT_EQ(sent_aggregates.size(), 1u) << c.body;
        EXPECT_EQ(written(sent_aggregates[0]["body"]), json(c.body));
    }
}

// ---------------------------------------------------------------------------- getMore rules

asio::awaitable<std::vector<std::string>> clamped_and_refused(const testing::TestServer* server) {
    // One client runs both cursors, and their steps are collected into one list.
    Client client = co_await connect(*server);
    std::vector<std::string> steps;
    // A wait longer than an int32 of milliseconds is sent as the largest one.
    {
        // 3,000,000 s is 3×10^9 ms, above the int32 maximum of 2147483647, so the getMore's
        // maxTimeMS must be clamped to that maximum.
        const FindOptions options{.batch_size = 4,
                                  .max_await_time = vantudb::Duration::from_secs(3'000'000)};
        auto cursor =
            co_await client.database("sales").collection("orders").find(Document(), options);
        EXPECT_TRUE(cursor.ok());
        if (cursor) {
            const Drained drained = co_await drain(*cursor);
            steps.push_back(std::to_string(drained.documents) + drained.error);
        }
    }
    // A getMore batch size beyond an int32 fails that getMore before anything is sent.
    {
        // The listing command's own batchSize of 1 yields one entry. The next poll must fail while
        // building its getMore, before anything is sent.
        const RunCursorCommandOptions options{.batch_size = 2147483648u};
        auto cursor =
            co_await client.database("sales").run_cursor_command(listing_command(false), options);
        EXPECT_TRUE(cursor.ok());
        if (cursor) {
            steps.push_back(co_await step(*cursor));
            steps.push_back(co_await step(*cursor));
        }
    }
    co_return steps;
}

TEST_F(CursorServer, GetMoreClampsTheTimeLimitAndSendsNoOutOfRangeBatchSize) {
    const auto steps = run(clamped_and_refused(server_));
    EXPECT_EQ(steps,
              (std::vector<std::string>{
                  "5", "doc", "InvalidArgument: out of range integral type conversion attempted"}));
    const auto get_mores = bodies("getMore");
    // Exactly one getMore in all: the find's, since the listing's getMore was refused before
    // sending.
    ASSERT_EQ(get_mores.size(), 1u) << "the listing's getMore must not be sent";
    const ordered_json w = written(get_mores[0]);
    EXPECT_EQ(w["collection"], "orders");
    EXPECT_EQ(w["batchSize"], json(R"({"$numberInt": "4"})"));
    // The clamped wait appears as the int32 maximum, not as an error.
    EXPECT_EQ(w["maxTimeMS"], json(R"({"$numberInt": "2147483647"})"));
}

// ---------------------------------------------------------------------------- reply readers

asio::awaitable<std::string> reply_error(const testing::TestServer* server, std::string what) {
    Client client = co_await connect(*server);
    // Chooses the call by the command whose reply is replaced. Any other name runs a full find and
    // drain on sales.orders.
    if (what == "listDatabases") {
        auto names = co_await client.list_database_names();
        co_return names ? std::string("(names)") : outcome(names.error());
    }
    if (what == "ping") {
        auto cursor = co_await client.database("sales").run_cursor_command(one("ping"));
        co_return cursor ? std::string("(cursor)") : outcome(cursor.error());
    }
    auto found = co_await find_all(client, Document(), std::nullopt);
    co_return found;
}

TEST_F(CursorServer, RepliesThatAreNotCursorRepliesFailExactly) {
    struct Case {
        const char* command;  // whose reply is replaced; "ping" runs as a cursor command
        const char* reply;    // none: the server's own reply
        const char* error;
    };
    // Some replies fail when the cursor is opened. Others are accepted and fail only on the first
    // poll. The [5] batch is read lazily, so the opening succeeds and the drain then reports "0
    // documents, then …".
    const Case cases[] = {
        {"ping", nullptr, "InvalidResponse: error at key: \"cursor\": value not present"},
        {"find", R"({"cursor": {"id": {"$numberLong": "0"}, "ns": "sales.orders"}, "ok": 1})",
         "InvalidResponse: error at key: \"firstBatch\": value not present"},
        {"find",
         R"({"cursor": {"id": {"$numberLong": "0"}, "ns": "salesorders", "firstBatch": []},
             "ok": 1})",
         "InvalidResponse: invalid cursor ns"},
        {"find",
         R"({"cursor": {"id": {"$numberLong": "0"}, "ns": "sales.orders", "firstBatch": [5]},
             "ok": 1})",
         "0 documents, then InvalidResponse: invalid cursor batch item"},
        {"listDatabases", R"({"databases": [{"name": "a"}, {"sizeOnDisk": 1}], "ok": 1})",
         "InvalidResponse: Expected \"name\" field in server response, but it was not found"},
        {"listDatabases", R"({"ok": 1})", "InvalidResponse: missing field `databases`"},
    };
    for (const Case& c : cases) {
        // Clears between cases because a "times: 1" failpoint that was never consumed would
        // otherwise fire in the next case.
        server_->clear_failpoints();
        if (c.reply != nullptr) {
            // Replaces the next reply to `c.command` once with the given document.
            server_->fail({{"command", c.command},
                           {"times", 1},
                           {"action", "reply"},
                           {"reply", json(c.reply)}});
        }
        EXPECT_EQ(run(reply_error(server_, c.command)), c.error) << c.command;
    }
}

// The reply a cursor-opening command failed on stays on its error whole: the handler takes the
// reply's bytes only when it succeeds.
asio::awaitable<std::string> kept_reply(const testing::TestServer* server, std::string what) {
    Client client = co_await connect(*server);
    auto sales = client.database("sales");
    std::optional<vantudb::error::Result<Cursor>> cursor;
    if (what == "ping")
        cursor.emplace(co_await sales.run_cursor_command(one("ping")));
    else
        cursor.emplace(co_await sales.collection("orders").find(Document()));
    if (*cursor)
        co_return "(cursor)";
    // server_response() is a pointer that is null when the error carries no server reply. The test
    // reads fields back from it to show the reply is kept whole.
    const bson::RawDocumentBuf* reply = cursor->error().server_response();
    if (reply == nullptr)
        co_return "no reply";
    auto ok = reply->get("ok");
    // "ok" only when the kept reply has a truthy "ok" field.
    std::string out = ok && *ok ? "ok" : "no ok";
    auto inner = reply->get_document("cursor");
    // The namespace inside the reply's "cursor" document, if both are present.
    auto ns = inner ? inner->get_str("ns") : ::common::err(inner.error());
    co_return out + ", " + std::string(ns ? *ns : std::string_view("no ns"));
}

TEST_F(CursorServer, AFailedOpeningKeepsTheWholeReplyOnItsError) {
    // The ping reply is a plain success with no cursor, so it comes back with "ok" but no
    // namespace.
    EXPECT_EQ(run(kept_reply(server_, "ping")), "ok, no ns");
    // A reply the find opening rejects; its cursor namespace must still be readable from the
    // error.
    server_->fail({{"command", "find"},
                   {"times", 1},
                   {"action", "reply"},
                   {"reply", json(R"({"cursor": {"id": 0, "ns": "sales.orders"}, "ok": 1})")}});
    EXPECT_EQ(run(kept_reply(server_, "find")), "ok, sales.orders");
}

// ---------------------------------------------------------------------------- paging

asio::awaitable<vantudb::error::Result<Cursor>> orders_in_pairs(const Client& client) {
    auto cursor =
        co_await client.database("sales").collection("orders").find(Document(), batches_of(2));
    co_return cursor;
}

// The commands a server received from `first` on, its monitors' hello aside.
std::size_t commands_since(const testing::TestServer& server, std::size_t first) {
    // Counts commands other than hello/isMaster/ismaster, which the client's monitors send on
    // their own schedule.
    std::size_t n = 0;
    const auto messages = server.messages();
    for (std::size_t i = first; i < messages.size(); ++i) {
        const auto& body = messages[i].value("body", ordered_json::object());
        const std::string name = body.empty() ? "" : body.begin().key();
        // A body without a first key counts as a command.
        n += name != "hello" && name != "isMaster" && name != "ismaster" ? 1 : 0;
    }
    return n;
}

asio::awaitable<std::vector<std::string>> page(testing::TestServer* server, std::size_t first) {
    Client client = co_await connect(*server);
    // A failed opening becomes a one-entry step list, so the test's comparison shows the error.
    auto cursor = co_await orders_in_pairs(client);
    if (!cursor)
        co_return std::vector<std::string>{outcome(cursor.error())};
    std::vector<std::string> steps;
    // The first getMore comes back empty with the cursor still open: the same call asks again.
    const std::string reply = R"({"cursor": {"nextBatch": [], "id": )" +
                              long_text(cursor->info().id) + R"(, "ns": "sales.orders"}, "ok": 1})";
    server->fail({{"command", "getMore"},
                  {"times", 1},
                  {"action", "reply"},
                  {"reply", ordered_json::parse(reply)}});
    // The 1st and 2nd documents come from the first batch. The 3rd needs two getMore commands: the
    // faked empty one, then one with documents 3 and 4.
    for (int i = 0; i < 3; ++i)
        steps.push_back(co_await step(*cursor));
    steps.push_back(std::to_string(sent(*server, first, "getMore").size()) + " getMore");
    // The 4th is already in hand. The 5th comes with a third getMore that exhausts the cursor, and
    // then the end is reached.
    for (int i = 0; i < 3; ++i)
        steps.push_back(co_await step(*cursor));
    // Everything recorded after the first end must be monitoring traffic only.
    const std::size_t after_end = server->messages().size();
    steps.push_back(co_await step(*cursor));
    steps.push_back(co_await step(*cursor));
    steps.push_back(commands_since(*server, after_end) == 0 ? "no I/O" : "I/O after the end");
    // The cursor's session went back to the pool when the server cursor was gone.
    steps.push_back(std::to_string(client.session_pool().pooled_ids().size()) + " pooled");
    co_return steps;
}

TEST_F(CursorServer, PagesAcrossEmptyAndNonEmptyBatchesAndEndsWithoutIo) {
    EXPECT_EQ(run(page(server_, first_)),
              (std::vector<std::string>{"doc", "doc", "doc", "2 getMore", "doc", "doc", "end",
                                        "end", "end", "no I/O", "1 pooled"}));
    const auto finds = bodies("find");
    const auto get_mores = bodies("getMore");
    // Three getMore commands: empty, two documents, and the last document.
    ASSERT_EQ(get_mores.size(), 3u);
    for (const auto& g : get_mores)
        EXPECT_EQ(g["lsid"], finds.at(0)["lsid"]) << "getMore outside the cursor's session";
    // A cursor that ran to its end leaves nothing to kill.
    EXPECT_TRUE(sent("killCursors").empty()) << "an exhausted cursor was killed";
}

// A getMore that fails: the cursor goes on or ends as the error says.
asio::awaitable<std::vector<std::string>> failing_get_more(testing::TestServer* server,
                                                           ordered_json failpoint) {
    Client client = co_await connect(*server);
    auto cursor = co_await orders_in_pairs(client);
    if (!cursor)
        co_return std::vector<std::string>{outcome(cursor.error())};
    std::vector<std::string> steps;
    // The failpoint is set after the opening, so it hits only the first getMore.
    server->fail(std::move(failpoint));
    for (int i = 0; i < 6; ++i)
        steps.push_back(co_await step(*cursor));
    co_return steps;
}

TEST_F(CursorServer, AGetMoreFailureEndsTheCursorOnlyWhenTheServerCursorIsGone) {
    struct Case {
        ordered_json failpoint;
        std::vector<std::string> steps;
        std::size_t get_mores;
    };
    // Codes 43 and 237 mark the server cursor as gone, so the cursor ends. Any other code leaves
    // it open, and the next call reruns the getMore. That gives three getMore commands and all
    // five documents over six steps.
    const Case cases[] = {
        {{{"command", "getMore"}, {"times", 1}, {"action", "error"}, {"code", 43}},
         {"doc", "doc", "code 43", "end", "end", "end"},
         1},
        {{{"command", "getMore"}, {"times", 1}, {"action", "error"}, {"code", 237}},
         {"doc", "doc", "code 237", "end", "end", "end"},
         1},
        // Any other error leaves the cursor as it was: the next call asks for the same batch.
        {{{"command", "getMore"}, {"times", 1}, {"action", "error"}, {"code", 96}},
         {"doc", "doc", "code 96", "doc", "doc", "doc"},
         3},
    };
    for (const Case& c : cases) {
        const std::size_t first = server_->messages().size();
        EXPECT_EQ(run(failing_get_more(server_, c.failpoint)), c.steps) << c.failpoint.dump();
        // One getMore when the cursor ended; three when it went on.
        EXPECT_EQ(::sent(*server_, first, "getMore").size(), c.get_mores) << c.failpoint.dump();
        // Neither a gone cursor nor a still-open one that is later dropped may be killed here. In
        // the last case, five documents in six steps means the cursor ran to exhaustion.
        EXPECT_TRUE(::sent(*server_, first, "killCursors").empty()) << c.failpoint.dump();
        server_->clear_failpoints();
    }
}

// A second call while the first waits for its getMore is refused; the cursor goes on after.
asio::awaitable<std::vector<std::string>> concurrent_calls(testing::TestServer* server) {
    Client client = co_await connect(*server);
    auto cursor = co_await orders_in_pairs(client);
    if (!cursor)
        co_return std::vector<std::string>{outcome(cursor.error())};
    std::vector<std::string> steps;
    // The first batch's two documents need no getMore.
    steps.push_back(co_await step(*cursor));
    steps.push_back(co_await step(*cursor));
    // A 300 ms delay keeps the next poll's getMore in flight long enough for the second call.
    server->fail({{"command", "getMore"}, {"times", 1}, {"action", "delay"}, {"delayMS", 300}});
    // Runs the third poll as a separate task, which sets the cursor's polling flag and waits on
    // the delayed getMore.
    auto waiting = common::async::spawn(co_await asio::this_coro::executor, step(*cursor));
    // 50 ms lets the spawned poll start before the second call, well inside the 300 ms delay.
    co_await sleep_for(std::chrono::milliseconds(50));
    // Refused at once because the polling flag is set; the call is not queued behind the first
    // one.
    steps.push_back(co_await step(*cursor));
    // The delayed getMore ends the waiting poll with the third document.
    auto first = co_await waiting.join();
    steps.push_back(first.ok() ? *first : std::string("(task failed)"));
    // The fourth document comes from the same batch, so the whole test sends one getMore.
    steps.push_back(co_await step(*cursor));
    co_return steps;
}

TEST_F(CursorServer, ACallWhileAnotherIsUnderWayIsRefused) {
    EXPECT_EQ(run(concurrent_calls(server_)),
              (std::vector<std::string>{"doc", "doc",
                                        "Internal: attempt to poll cursor already in polling state",
                                        "doc", "doc"}));
    EXPECT_EQ(bodies("getMore").size(), 1u);
}

// ---------------------------------------------------------------------------- kill on drop

// Opens a cursor on a secondary, takes one document and drops it; then a cursor that is gone
// from the start (cursor id 0), dropped at once.
asio::awaitable<std::int64_t> drop_early(testing::TestServer* server, std::size_t first) {
    // With a secondary read preference and a batch size of 2, the cursor opens on a secondary and
    // stays open after one document.
    Client client = co_await connect(*server);
    std::int64_t id = 0;
    {
        const FindOptions on_secondary{
            .batch_size = 2,
            .selection_criteria = vantudb::selection_criteria::SelectionCriteria(
                vantudb::selection_criteria::ReadPreference::secondary())};
        auto cursor =
            co_await client.database("sales").collection("orders").find(Document(), on_secondary);
        EXPECT_TRUE(cursor.ok());
        if (!cursor)
            co_return 0;
        // The id is captured before the drop, for the expected kill body.
        id = cursor->info().id;
        const std::string first_step = co_await step(*cursor);
        EXPECT_EQ(first_step, std::string("doc"));
    }
    // The drop at scope exit only hands the kill to the client's drop task, so the test waits
    // until it is recorded.
    co_await await_sent(*server, first, "killCursors", 1);
    {
        // A negative limit asks for one batch, so the reply's cursor id is 0. A cursor with id 0
        // starts exhausted and has nothing to kill when dropped.
        const FindOptions one_batch{.limit = -5};
        auto whole =
            co_await client.database("sales").collection("orders").find(Document(), one_batch);
        EXPECT_TRUE(whole.ok() && whole->exhausted());
    }
    // A round trip after the drops: a second kill would be on its way by now.
    auto pinged = co_await client.database("admin").run_command(one("ping"));
    EXPECT_TRUE(pinged.ok());
    co_await sleep_for(std::chrono::milliseconds(100));
    co_return id;
}

// The documents of shop.notes found two at a time, as the cursor's steps.
asio::awaitable<std::vector<std::string>> notes_in_pairs(const testing::TestServer* server) {
    Client client = co_await connect(*server);
    // Two documents per batch, so the bad documents fall in different replies.
    auto cursor =
        co_await client.database("shop").collection("notes").find(Document(), batches_of(2));
    if (!cursor)
        co_return std::vector<std::string>{outcome(cursor.error())};
    std::vector<std::string> steps;
    // Six steps: five documents, two of which fail to decode, and then the end.
    for (int i = 0; i < 6; ++i)
        steps.push_back(co_await step(*cursor));
    co_return steps;
}

TEST(CursorDocuments, ADocumentThatDoesNotDecodeFailsAloneAndTheCursorGoesOn) {
    // The second and fourth documents hold text that is not UTF-8: one in the opening reply, one
    // in a getMore's.
    auto server = testing::TestServer::start(
        {.fixture = std::filesystem::absolute("tests/data/bad_text.json").string()});
    // Each undecodable document fails only its own poll, and the next poll yields the document
    // after it.
    EXPECT_EQ(run(notes_in_pairs(&server)),
              (std::vector<std::string>{
                  "doc",
                  "BsonDeserialization: error at key \"text\": malformed value: invalid UTF-8 "
                  "string",
                  "doc",
                  "BsonDeserialization: error at key \"tags\": error at key \"1\": malformed "
                  "value: invalid UTF-8 string",
                  "doc", "end"}));
}

TEST(CursorKill, AnEarlyDropKillsOnceOnTheSecondaryThatHoldsTheCursor) {
    auto server =
        testing::TestServer::start({.topology = "replset", .config = {{"requireAuth", false}}});
    const std::size_t first = server.messages().size();
    const std::int64_t id = run(drop_early(&server, first));
    ASSERT_NE(id, 0);

    const auto finds = sent(server, first, "find");
    const auto kills = sent(server, first, "killCursors");
    // Two finds: the secondary cursor, and the single-batch cursor with id 0.
    ASSERT_EQ(finds.size(), 2u);
    ASSERT_EQ(kills.size(), 1u) << "one kill for the early drop, none for the cursor with id 0";
    // The find must not go to the first listed host, which this check treats as the primary.
    EXPECT_NE(finds[0]["member"], server.hosts().front()) << "the find went to the primary";
    // The kill must reach the member that holds the cursor; another member would not know its id.
    EXPECT_EQ(kills[0]["member"], finds[0]["member"]) << "the kill must go where the cursor is";
    // The kill names the collection and the cursor's int64 id, with $db sales.
    EXPECT_EQ(written(kills[0]["body"]),
              json((R"({"killCursors": "orders", "cursors": [)" + long_text(id) + "]}").c_str()));
    EXPECT_EQ(kills[0]["body"]["$db"], "sales");
    // The kill is sent outside any session, so it has no lsid.
    EXPECT_FALSE(kills[0]["body"].contains("lsid"));
}

// Load balanced: the cursor's connection is pinned; a network error on it ends the cursor
// without a kill, and an early drop kills on that same connection.
asio::awaitable<std::vector<std::string>> pinned(testing::TestServer* server) {
    // The client connects to a load-balanced topology, so each open cursor holds its find's
    // connection pinned.
    Client client = co_await connect(*server);
    std::vector<std::string> steps;
    {
        auto cursor =
            co_await client.database("sales").collection("orders").find(Document(), batches_of(2));
        if (!cursor)
            co_return std::vector<std::string>{outcome(cursor.error())};
        // Closing the connection during the getMore gives a network error. That makes the pin
        // invalid, so the cursor then ends without a getMore and without a kill when dropped.
        server->fail({{"command", "getMore"}, {"times", 1}, {"action", "close"}});
        for (int i = 0; i < 4; ++i)
            steps.push_back(co_await step(*cursor));
    }
    {
        auto cursor =
            co_await client.database("sales").collection("orders").find(Document(), batches_of(2));
        if (!cursor)
            co_return std::vector<std::string>{outcome(cursor.error())};
        // One document, then the drop: the cursor is still open on a valid pin, so a kill goes out
        // on that pinned connection.
        steps.push_back(co_await step(*cursor));
    }
    // Waits on everything recorded since server start, since this server serves only this test.
    co_await await_sent(*server, 0, "killCursors", 1);
    co_return steps;
}

TEST(CursorKill, APinnedCursorEndsAfterANetworkErrorAndIsKilledOnItsConnection) {
    auto server = testing::TestServer::start(
        {.topology = "loadbalanced", .config = {{"requireAuth", false}}});
    const auto steps = run(pinned(&server));
    ASSERT_EQ(steps.size(), 5u);
    EXPECT_EQ(steps[0], "doc");
    EXPECT_EQ(steps[1], "doc");
    // The closed connection reaches the caller as an error whose outcome starts with "other: ".
    EXPECT_EQ(steps[2].rfind("other: ", 0), 0u) << steps[2];  // the I/O error
    EXPECT_EQ(steps[3], "end");
    EXPECT_EQ(steps[4], "doc");

    const auto finds = sent(server, 0, "find");
    const auto get_mores = sent(server, 0, "getMore");
    const auto kills = sent(server, 0, "killCursors");
    ASSERT_EQ(finds.size(), 2u);
    // After the network error, the broken pin ends the cursor without a second getMore.
    EXPECT_EQ(get_mores.size(), 1u) << "no getMore after the pinned connection broke";
    ASSERT_EQ(kills.size(), 1u);
    // The kill travels on the second cursor's own connection, the one its find used.
    EXPECT_EQ(kills[0]["connection"], finds[1]["connection"]);
}

}  // namespace
