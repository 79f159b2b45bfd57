// The executor end to end against the loopback test server: the fields it adds to commands,
// its retries, its sessions and the client's end of life.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/async/runtime.hpp"
#include "common/async/tests/support.hpp"
#include "testing/test_server.hpp"
#include "vantudb/client/client.hpp"
#include "vantudb/operation/find.hpp"
#include "vantudb/operation/run_command.hpp"

// ASSERT_* returns, which a coroutine cannot.
#define CO_ASSERT_OK(result)                               \
    do {                                                   \
        if (!(result).ok()) {                              \
            ADD_FAILURE() << (result).error().to_string(); \
            co_return;                                     \
        }                                                  \
    } while (0)

namespace vantudb::client {
namespace {

using boost::asio::awaitable;
using nlohmann::ordered_json;
using operation::find::Find;
using operation::run_command::RunCommand;
using selection_criteria::ReadPreference;
using selection_criteria::SelectionCriteria;

// Same harness as in the other test file: a two-thread runtime blocked on the body, with only its
// final result asserted here.
template <class F>
void run(F body) {
    auto runtime = common::async::Runtime::create({.worker_threads = 2}).value();
    auto done = runtime.block_on(body());
    ASSERT_TRUE(done.ok()) << done.error().to_string();
}

// The timer runs on the calling coroutine's executor, so the pause gives way to the other tasks
// instead of blocking a thread.
awaitable<void> pause(std::chrono::milliseconds delay) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// Waits (without a time assertion) until `done` holds; false after about ten seconds.
template <class P>
awaitable<bool> eventually(P done) {
    // done is checked before each 10 ms pause, so a condition that already holds returns at once
    // with no wait.
    for (int i = 0; i < 1000; ++i) {
        if (done()) {
            co_return true;
        }
        co_await pause(std::chrono::milliseconds(10));
    }
    co_return done();
}

using CommandEvents = event::EventHandler<event::command::CommandEvent>;

// Throws on a parse or construction failure because the coroutine's only result is the Client
// itself.
awaitable<Client> connect(std::string uri, ClientServices services = {},
                          std::optional<CommandEvents> events = std::nullopt) {
    auto options = co_await options::ClientOptions::parse(uri).run();
    if (!options) {
        throw std::runtime_error(options.error().to_string());
    }
    // The handler is set after parsing, so it replaces whatever the parsed options held, including
    // with none.
    options.value().command_event_handler = std::move(events);
    auto client = Client::with_services(std::move(options).value(), std::move(services));
    if (!client) {
        throw std::runtime_error(client.error().to_string());
    }
    co_return std::move(client).value();
}

bson::RawDocumentBuf raw(const bson::Document& document) {
    return bson::RawDocumentBuf::from_document(document).value();
}

// Defaults to the admin database and no selection criteria, so the operation's read preference is
// left to the client.
RunCommand command(bson::Document body, std::string db = "admin",
                   std::optional<SelectionCriteria> criteria = std::nullopt) {
    return RunCommand(std::move(criteria), raw(body), std::move(db));
}

bson::Document ping_body() {
    return bson::Document{{"ping", 1}};
}

RunCommand ping_command() {
    return command(ping_body());
}

// A find on sales.orders with an empty filter and no options.
Find find_orders(const Client& client) {
    return Find(client.database("sales").collection("orders").target(), bson::Document(),
                std::nullopt);
}

// ordered_json keeps the keys in the order the server received them, which the tests compare field
// by field.
std::vector<std::string> keys(const ordered_json& body) {
    std::vector<std::string> out;
    for (const auto& [key, value] : body.items()) {
        out.push_back(key);
    }
    return out;
}

// Streaming string literals from inside a coroutine trips g++ 12; this gives one string.
template <class R>
std::string outcome(const R& result) {
    // An empty string on success, so streaming it after an EXPECT adds nothing to a passing
    // message.
    return result.ok() ? std::string() : result.error().to_string();
}

std::string error_text(const error::Error& error) {
    return error.kind().to_string();
}

// Checks the fields the executor adds: the ping gets $db and an lsid, while killCursors gets $db
// but no session.
TEST(Executor, CommandBodiesCarryDbSessionAndNoSessionWhereTheCommandTakesNone) {
    auto server = ::testing::TestServer::start({.config = {{"requireAuth", false}}});
    run([&]() -> awaitable<void> {
        Client client = co_await connect(server.uri());
        const RunCommand ping = command(bson::Document{{"ping", 1}});
        auto pinged = co_await client.execute_operation(ping, nullptr);
        EXPECT_TRUE(pinged.ok()) << outcome(pinged);
        const RunCommand kill = command(
            bson::Document{{"killCursors", std::string("orders")}, {"cursors", bson::Array()}},
            "sales");
        // Only the body the server received matters here, so the reply is ignored.
        auto killed = co_await client.execute_operation(kill, nullptr);
        (void)killed;
    });
    const auto pings = server.commands("ping");
    ASSERT_EQ(pings.size(), 1u);
    // A standalone gets no read preference and sends no cluster time.
    EXPECT_EQ(keys(pings[0]), (std::vector<std::string>{"ping", "$db", "lsid"}));
    EXPECT_EQ(pings[0]["ping"], ordered_json({{"$numberInt", "1"}}));
    EXPECT_EQ(pings[0]["$db"], "admin");
    // Subtype 04 is BSON's UUID binary subtype, the form of the session id.
    EXPECT_EQ(pings[0]["lsid"]["id"]["$binary"]["subType"], "04");
    const auto kills = server.commands("killCursors");
    ASSERT_EQ(kills.size(), 1u);
    EXPECT_EQ(keys(kills[0]), (std::vector<std::string>{"killCursors", "cursors", "$db"}));
}

struct ReadPreferenceCase {
    const char* name;
    std::string topology;
    nlohmann::json config;
    std::string uri_options;
    std::optional<ReadPreference> read_preference;
    // Each case sets the topology, its member layout, extra URI options, the read preference given
    // to the command, and the $readPreference expected in the sent body.
    std::optional<ordered_json> expected;  // the "$readPreference" sent, none when left out
};

TEST(Executor, ReadPreferenceByTopologyAndServerType) {
    const nlohmann::json two_routers = {{"members", {{{"role", "router"}}, {{"role", "router"}}}}};
    const nlohmann::json one_router = {{"members", {{{"role", "router"}}}}};
    const ordered_json secondary = {{"mode", "secondary"}};
    const ordered_json primary_preferred = {{"mode", "primaryPreferred"}};
    // Unset and primary read preferences send no $readPreference, except on a direct connection to
    // a replica-set member, where primaryPreferred is sent; a secondary preference is sent on
    // every topology listed.
    const std::vector<ReadPreferenceCase> cases = {
        {"replica set, primary", "replset", {}, "", std::nullopt, std::nullopt},
        {"replica set, secondary", "replset", {}, "", ReadPreference::secondary(), secondary},
        {"direct to a replica-set member",
         "replset",
         {},
         "directConnection=true",
         std::nullopt,
         primary_preferred},
        {"sharded, primary", "router", two_routers, "", std::nullopt, std::nullopt},
        {"sharded, secondary", "router", two_routers, "", ReadPreference::secondary(), secondary},
        {"single router, primary", "router", one_router, "directConnection=true", std::nullopt,
         std::nullopt},
        {"single router, secondary", "router", one_router, "directConnection=true",
         ReadPreference::secondary(), secondary},
        {"load balanced, secondary",
         "loadbalanced",
         {},
         "",
         ReadPreference::secondary(),
         secondary},
    };
    for (const auto& c : cases) {
        // Copied so each case can add requireAuth without changing the shared member layouts.
        nlohmann::json config = c.config;
        config["requireAuth"] = false;
        auto server = ::testing::TestServer::start({.topology = c.topology, .config = config});
        std::string uri = server.uri();
        if (!c.uri_options.empty()) {
            // Straight to the first member only.
            uri = "vantudb://" + server.hosts()[0] + "/?" + c.uri_options;
        }
        // Every case gets a fresh server, client and runtime, so the single recorded ping belongs
        // to that case alone.
        run([&]() -> awaitable<void> {
            Client client = co_await connect(uri);
            std::optional<SelectionCriteria> criteria;
            if (c.read_preference) {
                criteria = SelectionCriteria(*c.read_preference);
            }
            auto pinged =
                co_await client.execute_operation(command(ping_body(), "admin", criteria), nullptr);
            EXPECT_TRUE(pinged.ok()) << c.name << outcome(pinged);
        });
        const auto pings = server.commands("ping");
        ASSERT_EQ(pings.size(), 1u) << c.name;
        if (c.expected) {
            EXPECT_EQ(pings[0]["$readPreference"], *c.expected) << c.name;
        } else {
            EXPECT_FALSE(pings[0].contains("$readPreference")) << c.name;
        }
        // Every member but a standalone signs a cluster time, which the next command carries.
        const auto k = keys(pings[0]);
        EXPECT_EQ(k[0], "ping") << c.name;
        EXPECT_EQ(k[1], "$db") << c.name;
        EXPECT_EQ(k[2], "lsid") << c.name;
    }
}

// Two pings are sent so that the second can carry the cluster time the first reply signed.
TEST(Executor, ClusterTimeGossipAndAbortCarriesTheTransactionFields) {
    auto server =
        ::testing::TestServer::start({.topology = "replset", .config = {{"requireAuth", false}}});
    run([&]() -> awaitable<void> {
        Client client = co_await connect(server.uri());
        for (int i = 0; i < 2; ++i) {
            auto pinged = co_await client.execute_operation(ping_command(), nullptr);
            EXPECT_TRUE(pinged.ok());
        }
        auto started = co_await client.start_session(std::nullopt, false);
        CO_ASSERT_OK(started);
        session::ClientSession& session = started.value();
        // The state is set directly, so abort_transaction takes the path that sends
        // abortTransaction through execute_operation.
        session.transaction().state = session::TransactionState::InProgress;
        // The server knows no abortTransaction: the refusal is swallowed, the state is Aborted.
        auto aborted = co_await session.abort_transaction();
        // abort_transaction ignores the command's result, so the server's refusal still ends in ok
        // and Aborted.
        EXPECT_TRUE(aborted.ok());
        EXPECT_EQ(session.transaction().state, session::TransactionState::Aborted);
        auto twice = co_await session.abort_transaction();
        CO_ASSERT(!twice.ok());
        EXPECT_EQ(error_text(twice.error()), "cannot call abortTransaction twice");
    });
    const auto pings = server.commands("ping");
    ASSERT_EQ(pings.size(), 2u);
    ASSERT_TRUE(pings[1].contains("$clusterTime"));
    EXPECT_EQ(keys(pings[1]["$clusterTime"]),
              (std::vector<std::string>{"clusterTime", "signature"}));
    EXPECT_EQ(pings[0]["lsid"], pings[1]["lsid"]);  // the implicit session was reused
    const auto aborts = server.commands("abortTransaction");
    ASSERT_EQ(aborts.size(), 1u);
    // Besides the session and cluster time, the abort carries txnNumber and autocommit=false;
    // txnNumber is 0, the fresh server session's value.
    EXPECT_EQ(keys(aborts[0]),
              (std::vector<std::string>{"abortTransaction", "$db", "lsid", "$clusterTime",
                                        "txnNumber", "autocommit"}));
    EXPECT_EQ(aborts[0]["$db"], "admin");
    EXPECT_EQ(aborts[0]["txnNumber"], ordered_json({{"$numberLong", "0"}}));
    EXPECT_EQ(aborts[0]["autocommit"], false);
}

// The error kind's text and whether the server was asked `count` times for `name`.
void expect_attempts(const ::testing::TestServer& server, std::string_view name, std::size_t count,
                     const char* what) {
    // Counts the commands the server recorded under that name, which is one per attempt.
    EXPECT_EQ(server.commands(name).size(), count) << what;
}

// Applied to every find here, so the number of attempts is set by the client's retry settings
// alone; the labels mark it as an overload error.
const nlohmann::json OVERLOADED = {{"command", "find"},
                                   {"times", -1},
                                   {"action", "error"},
                                   {"code", 462},
                                   {"codeName", "IngressRequestRateLimitExceeded"},
                                   {"errmsg", "overloaded"},
                                   {"labels", {"SystemOverloadedError", "RetryableError"}}};

TEST(Executor, OverloadRetriesWithInjectedBackOffDraws) {
    struct Case {
        const char* name;
        std::string options;
        std::size_t attempts;
    };
    // Three attempts by default, a single one when maxAdaptiveRetries=0, and a single one when
    // reads are not retried.
    for (const Case& c :
         {Case{"default limit", "", 3}, Case{"no retries", "maxAdaptiveRetries=0", 1},
          Case{"reads off", "retryReads=false", 1}}) {
        auto server = ::testing::TestServer::start({.config = {{"requireAuth", false}}});
        server.fail(OVERLOADED);
        auto draws = std::make_shared<std::atomic<int>>(0);
        run([&]() -> awaitable<void> {
            ClientServices services;
            // The injected draw is what before_retry gets through the client; returning 0.0 makes
            // each wait zero, so retry_loop never calls sleep_for.
            services.random = [draws] {
                ++*draws;
                return 0.0;  // no wait at all
            };
            Client client = co_await connect(server.uri("", c.options), std::move(services));
            auto found = co_await client.execute_operation(find_orders(client), nullptr);
            CO_ASSERT(!found.ok());
            // The error returned is the last attempt's command error, with its labels and code 462
            // intact.
            EXPECT_TRUE(found.error().contains_label("SystemOverloadedError")) << c.name;
            const auto* command = found.error().kind().get_if<error::ErrorKind::Command>();
            CO_ASSERT(command != nullptr);
            EXPECT_EQ(command->error.code, 462) << c.name;
        });
        expect_attempts(server, "find", c.attempts, c.name);
        // For example, three attempts give two waits and so two draws, while a single attempt
        // gives none.
        EXPECT_EQ(*draws, static_cast<int>(c.attempts) - 1) << c.name;  // one draw per wait
    }
}

TEST(Executor, ReadRetriedOnceAfterAClosedSocketWithTheSameSessionWhichIsNotPooledAfter) {
    auto server = ::testing::TestServer::start({.config = {{"requireAuth", false}}});
    // Only the first find has its socket closed, so the retry succeeds.
    server.fail({{"command", "find"}, {"times", 1}, {"action", "close"}});
    run([&]() -> awaitable<void> {
        Client client = co_await connect(server.uri());
        auto found = co_await client.execute_operation(find_orders(client), nullptr);
        EXPECT_TRUE(found.ok()) << outcome(found);
        // The network error made the session dirty: its end does not pool it.
        CO_ASSERT(co_await eventually([&] { return client.tracker().empty(); }));
        EXPECT_TRUE(client.session_pool().pooled_ids().empty());
        auto again = co_await client.execute_operation(find_orders(client), nullptr);
        EXPECT_TRUE(again.ok());
    });
    const auto finds = server.commands("find");
    ASSERT_EQ(finds.size(), 3u);
    // The retry reuses the first attempt's session; the next operation gets a new one because the
    // dirty one was not pooled.
    EXPECT_EQ(finds[0]["lsid"], finds[1]["lsid"]);
    EXPECT_NE(finds[1]["lsid"], finds[2]["lsid"]);
}

TEST(Executor, NotRetriedAndRewrittenErrors) {
    auto server = ::testing::TestServer::start({.config = {{"requireAuth", false}}});
    run([&]() -> awaitable<void> {
        Client client = co_await connect(server.uri());
        // A run-command after a network error on its connection is not retried.
        server.fail({{"command", "ping"}, {"times", 1}, {"action", "close"}});
        auto pinged = co_await client.execute_operation(ping_command(), nullptr);
        CO_ASSERT(!pinged.ok());
        EXPECT_TRUE(pinged.error().kind().is<error::ErrorKind::Io>());
        EXPECT_EQ(server.commands("ping").size(), 1u);

        // Code 20 with exactly this message is rewritten by rewrite_retryable_writes_message,
        // which keeps the code and codeName but swaps the text.
        server.fail({{"command", "find"},
                     {"times", 1},
                     {"action", "error"},
                     {"code", 20},
                     {"codeName", "IllegalOperation"},
                     {"errmsg", "Transaction numbers are only allowed on a replica set member"}});
        auto found = co_await client.execute_operation(find_orders(client), nullptr);
        CO_ASSERT(!found.ok());
        const auto* rewritten = found.error().kind().get_if<error::ErrorKind::Command>();
        CO_ASSERT(rewritten != nullptr);
        EXPECT_EQ(rewritten->error.message,
                  "This VantuDB deployment does not support retryable writes. Please add "
                  "retryWrites=false to your connection string.");
        EXPECT_EQ(rewritten->error.code, 20);
        EXPECT_EQ(rewritten->error.code_name, "IllegalOperation");
        EXPECT_EQ(server.commands("find").size(), 1u);  // code 20 is not read-retryable

        // The same code with any other message keeps its text as the server sent it.
        server.fail({{"command", "find"},
                     {"times", 1},
                     {"action", "error"},
                     {"code", 20},
                     {"errmsg", "something else"}});
        auto other = co_await client.execute_operation(find_orders(client), nullptr);
        CO_ASSERT(!other.ok());
        EXPECT_EQ(other.error().kind().get_if<error::ErrorKind::Command>()->error.message,
                  "something else");
    });
}

TEST(Executor, ReauthenticationDemandIsAnsweredOnceAndRefusedWithoutOidc) {
    struct Case {
        const char* user;
        const char* options;
        std::string message;
    };
    // Every case is refused with an Authentication error before any resend: no credential, no
    // mechanism, or a mechanism that cannot reauthenticate.
    const std::vector<Case> cases = {
        {"", "", "the connection requires reauthentication but no credential was set"},
        {"app:secret", "authSource=admin",
         "the connection requires reauthentication but no authentication mechanism was set"},
        {"app:secret", "authSource=admin&authMechanism=SCRAM-SHA-256",
         "Reauthentication for authentication mechanism ScramSha256 is not supported."},
    };
    for (const Case& c : cases) {
        auto server = ::testing::TestServer::start({.config = {{"requireAuth", false}}});
        // The demand repeats on every ping, so a second send would also show up in the server's
        // count below.
        server.fail({{"command", "ping"},
                     {"times", -1},
                     {"action", "error"},
                     {"code", 391},
                     {"codeName", "ReauthenticationRequired"},
                     {"errmsg", "again"}});
        run([&]() -> awaitable<void> {
            Client client = co_await connect(server.uri(c.user, c.options));
            auto pinged = co_await client.execute_operation(ping_command(), nullptr);
            CO_ASSERT(!pinged.ok());
            const auto* refused = pinged.error().kind().get_if<error::ErrorKind::Authentication>();
            CO_ASSERT(refused != nullptr);
            EXPECT_EQ(refused->message, c.message);
        });
        // with_reauthentication gets no second send when reauthentication itself fails, so the
        // server saw exactly one ping.
        EXPECT_EQ(server.commands("ping").size(), 1u) << c.message;
    }
}

TEST(Executor, CommandEventsShowCommandsRepliesAndErrorsAndHideSensitiveOnes) {
    auto server = ::testing::TestServer::start({.config = {{"requireAuth", false}}});
    auto mutex = std::make_shared<std::mutex>();
    auto events = std::make_shared<std::vector<event::command::CommandEvent>>();
    const CommandEvents handler =
        CommandEvents::sync_callback([mutex, events](event::command::CommandEvent e) {
            const std::lock_guard lock(*mutex);
            events->push_back(std::move(e));
        });
    run([&]() -> awaitable<void> {
        Client client = co_await connect(server.uri(), {}, handler);
        auto pinged = co_await client.execute_operation(ping_command(), nullptr);
        EXPECT_TRUE(pinged.ok());
        const RunCommand sasl = command(bson::Document{{"saslStart", 1}});
        auto sasl_reply = co_await client.execute_operation(sasl, nullptr);
        (void)sasl_reply;
        // Code 8 fails the third command, whose Failed event carries that code as its sdam_code.
        server.fail({{"command", "ping"}, {"times", 1}, {"action", "error"}, {"code", 8}});
        auto failed = co_await client.execute_operation(ping_command(), nullptr);
        EXPECT_FALSE(failed.ok());
    });
    using Event = event::command::CommandEvent;
    const std::lock_guard lock(*mutex);
    ASSERT_GE(events->size(), 6u);  // the client's end may add endSessions
    // Expected order: ping started and succeeded, saslStart started and finished, then the failing
    // ping started and failed.
    const auto& started = std::get<Event::Started>((*events)[0].value);
    EXPECT_EQ(started.command_name, "ping");
    EXPECT_EQ(started.db, "admin");
    EXPECT_TRUE(started.command.contains("ping") && started.command.contains("lsid"));
    const auto& succeeded = std::get<Event::Succeeded>((*events)[1].value);
    // The succeeded event is matched to its command by request id.
    EXPECT_EQ(succeeded.request_id, started.request_id);
    EXPECT_TRUE(succeeded.reply.contains("ok"));
    // saslStart: nothing of the command or of what came back is shown.
    EXPECT_TRUE(std::get<Event::Started>((*events)[2].value).command.empty());
    // The test server may accept or refuse saslStart; either way the event shows nothing of the
    // reply, and a refusal's message is REDACTED.
    if (const auto* s = std::get_if<Event::Succeeded>(&(*events)[3].value)) {
        EXPECT_TRUE(s->reply.empty());
    } else {
        const auto& f = std::get<Event::Failed>((*events)[3].value);
        const auto* kind = f.failure.kind().get_if<error::ErrorKind::Command>();
        ASSERT_NE(kind, nullptr);
        EXPECT_EQ(kind->error.message, "REDACTED");
    }
    const auto& failure = std::get<Event::Failed>((*events)[5].value);
    EXPECT_EQ(failure.command_name, "ping");
    EXPECT_EQ(failure.failure.sdam_code(), std::optional<std::int32_t>(8));
}

TEST(Executor, ShardedRetryAvoidsTheFailedRouter) {
    auto server = ::testing::TestServer::start(
        {.topology = "router",
         .config = {{"requireAuth", false},
                    {"members", {{{"role", "router"}}, {{"role", "router"}}}}}});
    // Fails the first find once with code 91, and the retry must pick the other router.
    server.fail({{"command", "find"},
                 {"times", 1},
                 {"action", "error"},
                 {"code", 91},
                 {"errmsg", "shutting down"}});
    run([&]() -> awaitable<void> {
        Client client = co_await connect(server.uri());
        auto found = co_await client.execute_operation(find_orders(client), nullptr);
        EXPECT_TRUE(found.ok()) << outcome(found);
    });
    std::vector<std::string> members;
    // Each recorded message names the member that received it, which is how the two attempts are
    // told apart.
    for (const auto& message : server.messages()) {
        if (message["body"].contains("find")) {
            members.push_back(message["member"].get<std::string>());
        }
    }
    ASSERT_EQ(members.size(), 2u);
    // retry_loop passes the failed server to selection as deprioritized, so the retry lands on the
    // second router.
    EXPECT_NE(members[0], members[1]);
}

TEST(Executor, SessionsFollowTheServersTimeoutAndTheInjectedClock) {
    // No session time-out announced: no session at all.
    {
        auto server = ::testing::TestServer::start(
            {.config = {{"requireAuth", false}, {"logicalSessionTimeoutMinutes", nullptr}}});
        run([&]() -> awaitable<void> {
            Client client = co_await connect(server.uri());
            auto pinged = co_await client.execute_operation(ping_command(), nullptr);
            EXPECT_TRUE(pinged.ok());
            // A session the caller lends cannot be used there.
            auto started = co_await client.start_session(std::nullopt, false);
            CO_ASSERT_OK(started);
            auto refused = co_await client.execute_operation(ping_command(), &started.value());
            CO_ASSERT(!refused.ok());
            // retry_loop refuses a caller's session once the connection's description shows no
            // session time-out, so the refused ping is never sent.
            EXPECT_TRUE(refused.error().kind().is<error::ErrorKind::SessionsNotSupported>());
        });
        ASSERT_EQ(server.commands("ping").size(), 1u);
        EXPECT_FALSE(server.commands("ping")[0].contains("lsid"));
    }
    // A dropped session goes back by its task; one about to expire is not reused.
    auto server = ::testing::TestServer::start({.config = {{"requireAuth", false}}});
    // The injected clock gives the pool its time, so expiry is tested by moving now rather than by
    // waiting.
    auto now = std::make_shared<std::atomic<session::Instant>>(session::Clock::now());
    run([&]() -> awaitable<void> {
        ClientServices services;
        services.clock = [now] { return now->load(); };
        Client client = co_await connect(server.uri(), std::move(services));
        for (int i = 0; i < 3; ++i) {
            auto pinged = co_await client.execute_operation(ping_command(), nullptr);
            EXPECT_TRUE(pinged.ok());
            // Each ping's implicit session is checked in by its own task; the pool holds one
            // session after each.
            CO_ASSERT(co_await eventually([&] { return client.tracker().empty(); }));
            EXPECT_EQ(client.session_pool().pooled_ids().size(), 1u);
            // The server's 30 minutes less the 60-second margin: 29 min is fine, 29 min 1 s not.
            now->store(now->load() + (i == 0 ? std::chrono::seconds(29 * 60)
                                             : std::chrono::seconds(29 * 60 + 1)));
        }
    });
    const auto pings = server.commands("ping");
    ASSERT_EQ(pings.size(), 3u);
    // The session is reused after 29 minutes but replaced after a further 29 minutes and 1 second.
    EXPECT_EQ(pings[0]["lsid"], pings[1]["lsid"]);
    EXPECT_NE(pings[1]["lsid"], pings[2]["lsid"]);
}

TEST(Executor, LastReleaseEndsThePooledSessionsInBatches) {
    auto server = ::testing::TestServer::start({.config = {{"requireAuth", false}}});
    run([&]() -> awaitable<void> {
        std::optional<Client> client(co_await connect(server.uri()));
        {
            std::vector<session::ClientSession> sessions;
            // All 25000 are held at once, so none can reuse another's server session and the pool
            // ends with 25000 distinct ones.
            for (int i = 0; i < 25000; ++i) {
                auto started = co_await client->start_session(std::nullopt, true);
                CO_ASSERT_OK(started);
                sessions.push_back(std::move(started).value());
            }
        }
        CO_ASSERT(co_await eventually([&] { return client->tracker().empty(); }));
        EXPECT_EQ(client->session_pool().pooled_ids().size(), 25000u);
        {
            // Only the last release of the client ends the pooled sessions; a copy's release sends
            // nothing.
            const Client copy = *client;  // releasing a copy while others live sends nothing
        }
        co_await pause(std::chrono::milliseconds(50));
        EXPECT_TRUE(server.commands("endSessions").empty());
        client.reset();
        // Ending 25000 sessions takes three endSessions commands: two of 10000 and one of 5000.
        EXPECT_TRUE(
            co_await eventually([&] { return server.commands("endSessions").size() == 3; }));
    });
    const auto ended = server.commands("endSessions");
    ASSERT_EQ(ended.size(), 3u);
    EXPECT_EQ(ended[0]["endSessions"].size(), 10000u);
    EXPECT_EQ(ended[1]["endSessions"].size(), 10000u);
    EXPECT_EQ(ended[2]["endSessions"].size(), 5000u);
    EXPECT_EQ(ended[0]["$db"], "admin");
    EXPECT_FALSE(ended[0].contains("$readPreference"));  // a standalone takes none
}

TEST(Executor, LastReleaseWithAnEmptyPoolSendsNothing) {
    auto server = ::testing::TestServer::start({.config = {{"requireAuth", false}}});
    run([&]() -> awaitable<void> {
        std::optional<Client> client(co_await connect(server.uri()));
        // The ping's implicit session is pooled, so the client's end has one id to send.
        auto pinged = co_await client->execute_operation(ping_command(), nullptr);
        EXPECT_TRUE(pinged.ok());
        client.reset();
        // The end's work runs after the reset, so the pause gives it time to reach the server
        // before the runtime is gone.
        co_await pause(std::chrono::milliseconds(100));
    });
    // The ping's session was pooled: one command. Without it, none.
    EXPECT_EQ(server.commands("endSessions").size(), 1u);
    auto quiet = ::testing::TestServer::start({.config = {{"requireAuth", false}}});
    run([&]() -> awaitable<void> {
        std::optional<Client> client(co_await connect(quiet.uri()));
        // With nothing pooled the client's end sends no endSessions; a fixed pause stands in for a
        // wait, since nothing is expected to arrive.
        client.reset();
        co_await pause(std::chrono::milliseconds(100));
    });
    EXPECT_TRUE(quiet.commands("endSessions").empty());
}

}  // namespace
}  // namespace vantudb::client
