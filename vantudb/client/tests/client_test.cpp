// The client without a deployment: handles, deferred drop work and the session states that need
// no server.

#include "vantudb/client/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async/runtime.hpp"
#include "common/async/tests/support.hpp"
#include "vantudb/client/database.hpp"
#include "vantudb/operation/abort_transaction.hpp"
#include "vantudb/operation/aggregate.hpp"
#include "vantudb/operation/run_command.hpp"

namespace vantudb::client {
namespace {

using boost::asio::awaitable;

// Builds a two-thread runtime and blocks the test thread on the coroutine the body returns; this
// ASSERT_TRUE only sees the runtime's own result, so checks inside the body use EXPECT_* and
// CO_ASSERT instead.
template <class F>
void run(F body) {
    auto runtime = common::async::Runtime::create({.worker_threads = 2}).value();
    auto done = runtime.block_on(body());
    ASSERT_TRUE(done.ok()) << done.error().to_string();
}

// A client whose topology has neither pools nor monitors: nothing is ever contacted.
awaitable<Client> offline_client(std::string options) {
    // The options are appended after "?" to a loopback address on port 9, so an empty string
    // parses as a URI with no options at all.
    auto parsed = co_await options::ClientOptions::parse("vantudb://127.0.0.1:9/?" + options).run();
    if (!parsed) {
        // The coroutine yields a Client and has no error result to carry, so a parse failure is
        // thrown, which fails the test through run.
        throw std::runtime_error(parsed.error().to_string());
    }
    ClientServices services;
    services.topology = sdam::TopologyServices{};
    co_return Client::with_services(std::move(parsed).value(), std::move(services)).value();
}

template <class P>
awaitable<bool> eventually(P done) {
    // Polls up to 1000 times at 10 ms each, about ten seconds, and stops early once done holds;
    // the final done() decides the answer, so a condition met on the last wait still counts.
    for (int i = 0; i < 1000 && !done(); ++i) {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                        std::chrono::milliseconds(10));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return done();
}

// Handles inherit down the chain: the client's read preference, read concern and write concern
// reach the database, and the database's reach its collection.
TEST(Handles, CarryTheClientsSettingsOrNone) {
    run([]() -> awaitable<void> {
        const Client configured =
            co_await offline_client("readPreference=secondary&readConcernLevel=majority&w=2");
        const db::Database db = configured.database("sales");
        const coll::Collection orders = db.collection("orders");
        EXPECT_EQ(db.name(), "sales");
        // The optionals are dereferenced below, so the test stops here instead of crashing if any
        // is absent.
        CO_ASSERT(db.selection_criteria() && db.read_concern() && db.write_concern());
        EXPECT_EQ(db.selection_criteria()->read_preference()->mode(),
                  selection_criteria::ReadPreference::Mode::Secondary);
        EXPECT_EQ(*db.read_concern(), *configured.options().read_concern);
        EXPECT_EQ(*db.write_concern(), *configured.options().write_concern);
        EXPECT_EQ(orders.name(), "orders");
        EXPECT_EQ(orders.database().name(), "sales");
        EXPECT_EQ(*orders.read_concern(), *db.read_concern());
        EXPECT_EQ(*orders.write_concern(), *db.write_concern());
        CO_ASSERT(orders.selection_criteria().has_value());
        const auto target = orders.target();
        EXPECT_EQ(target.db, "sales");
        EXPECT_EQ(target.collection, std::optional<std::string>("orders"));

        // A client parsed with no options carries no read preference or concerns, so its handles
        // report none rather than defaults.
        const Client plain = co_await offline_client("");
        const db::Database empty_name = plain.database("");  // nothing is checked until used
        EXPECT_EQ(empty_name.name(), "");
        EXPECT_FALSE(empty_name.selection_criteria() || empty_name.read_concern() ||
                     empty_name.write_concern());
        EXPECT_FALSE(empty_name.collection("c").write_concern());
        // The database keeps a handle to the client it came from, compared here against the
        // client's inner state.
        EXPECT_TRUE(empty_name.client().same_client(plain.inner()));
    });
}

TEST(DeferredDrop, SentWorkRunsAndAnUnusedTokenEndsItsRegistration) {
    run([]() -> awaitable<void> {
        const Client client = co_await offline_client("");
        // Counts are taken relative to before, so the checks do not depend on what the tracker
        // already holds.
        const std::size_t before = client.tracker().size();
        {
            AsyncDropToken unused = client.register_async_drop();
            // Registering a token adds exactly one entry to the tracker, and dropping an unused
            // token removes it again at once.
            EXPECT_EQ(client.tracker().size(), before + 1);
        }
        EXPECT_EQ(client.tracker().size(), before);

        auto ran = std::make_shared<std::atomic<bool>>(false);
        {
            AsyncDropToken token = client.register_async_drop();
            token.spawn([](std::shared_ptr<std::atomic<bool>> flag) -> awaitable<void> {
                *flag = true;
                co_return;
            }(ran));
            token.spawn([]() -> awaitable<void> { co_return; }());  // a second send is dropped
        }
        // The spawned work runs on another task, so both its flag and the tracker's return to
        // before are waited for rather than checked right away.
        EXPECT_TRUE(co_await eventually([&] { return ran->load(); }));
        EXPECT_TRUE(co_await eventually([&] { return client.tracker().size() == before; }));
    });
}

// Only states that need no server are covered: the check-in of a dropped session and the abort's
// refusals and its send-nothing case.
TEST(Sessions, DropReturnsTheServerSessionAndAbortRefusesFinishedStates) {
    run([]() -> awaitable<void> {
        const Client client = co_await offline_client("");
        bson::Document id;
        {
            // The same start_session(std::nullopt, true) call the executor makes when it needs a
            // session of its own.
            auto started = co_await client.start_session(std::nullopt, true);
            CO_ASSERT(started.ok());
            id = started.value().id();
            EXPECT_EQ(started.value().server_session().txn_number(), 0);
            EXPECT_FALSE(started.value().server_session().dirty());
        }
        // The destructor of the session dropped above hands a check-in to its drop token, because
        // its transaction is not InProgress; that work runs on its own task, hence the wait for
        // the tracker to empty.
        CO_ASSERT(co_await eventually([&] { return client.tracker().empty(); }));
        auto ids = client.session_pool().pooled_ids();
        CO_ASSERT(ids.size() == 1);
        EXPECT_EQ(ids[0], id);

        auto started = co_await client.start_session(std::nullopt, false);
        CO_ASSERT(started.ok());
        session::ClientSession& session = started.value();
        // The only pooled server session is handed out again, so the new session has the first
        // one's id.
        EXPECT_EQ(session.id(), id);  // reused
        struct Case {
            session::TransactionState state;
            const char* refusal;
        };
        // Each finished state is refused with its own message, carries no error labels and leaves
        // the state as it was.
        for (const Case& c :
             {Case{session::TransactionState::None, "no transaction started"},
              Case{session::TransactionState::Committed,
                   "Cannot call abortTransaction after calling commitTransaction"},
              Case{session::TransactionState::Aborted, "cannot call abortTransaction twice"}}) {
            session.transaction().state = c.state;
            auto aborted = co_await session.abort_transaction();
            CO_ASSERT(!aborted.ok());
            EXPECT_EQ(aborted.error().kind().to_string(), c.refusal);
            EXPECT_TRUE(aborted.error().labels().empty());
            EXPECT_EQ(session.transaction().state, c.state);
        }
        // Starting: aborted at once, nothing to send (this client could send nothing anyway).
        session.transaction().state = session::TransactionState::Starting;
        // A router pin is set so the test can show that the abort clears it.
        session.pin_vantus(options::ServerAddress::tcp("127.0.0.1", 9));
        auto aborted = co_await session.abort_transaction();
        EXPECT_TRUE(aborted.ok());
        EXPECT_EQ(session.transaction().state, session::TransactionState::Aborted);
        EXPECT_FALSE(session.transaction().pinned);
    });
}

TEST(Sessions, ASessionOfAnotherClientIsRefusedBeforeAnyServerIsSelected) {
    run([]() -> awaitable<void> {
        // With a one-minute selection timeout, an entry check that failed to refuse would show up
        // as a long wait instead of this error.
        const Client mine = co_await offline_client("serverSelectionTimeoutMS=60000");
        const Client other = co_await offline_client("");
        auto started = co_await other.start_session(std::nullopt, false);
        CO_ASSERT(started.ok());
        const operation::run_command::RunCommand ping(
            std::nullopt, bson::RawDocumentBuf::from_document(bson::Document{{"ping", 1}}).value(),
            "admin");
        // No server could ever be selected here: only the entry check can answer.
        auto refused = co_await mine.execute_operation(ping, &started.value());
        CO_ASSERT(!refused.ok());
        const auto* invalid = refused.error().kind().get_if<error::ErrorKind::InvalidArgument>();
        CO_ASSERT(invalid != nullptr);
        EXPECT_EQ(invalid->message,
                  "the session provided to an operation must be created from the same client as "
                  "the collection/database on which the operation is being performed");
        // An error from the entry check carries no labels, unlike the selection and connection
        // failures that retry_loop labels.
        EXPECT_TRUE(refused.error().labels().empty());
    });
}

// An aggregate's own w=0 and an abort's inherited one; an aggregate that only inherits w=0 from
// the client is run (the cluster end-to-end tests sample with w=0 in the connection string).
TEST(Executor, AnUnacknowledgedWriteConcernIsRefusedBeforeAnyServerIsSelected) {
    run([]() -> awaitable<void> {
        // The client's own write concern is w=0; the abort below is given it explicitly, as
        // abort_transaction does with the admin database's write concern.
        const Client client = co_await offline_client("w=0&serverSelectionTimeoutMS=60000");
        const concern::WriteConcern unacknowledged{
            .w = concern::Acknowledgment{concern::Acknowledgment::Nodes{0}}};
        const operation::aggregate::Aggregate aggregate(
            client.database("shop").collection("orders").target(), {},
            coll::options::AggregateOptions{.write_concern = unacknowledged});
        const operation::abort_transaction::AbortTransaction abort(
            std::nullopt, std::nullopt, client.options().write_concern);
        // Turns any result into one comparable string: "run" on success, the InvalidArgument
        // message, or else the whole error text, so a mismatch shows what actually happened. The
        // template keyword is needed because refused has a dependent type.
        const auto refusal = [](const auto& refused) -> std::string {
            if (refused.ok())
                return "run";
            const auto* invalid =
                refused.error().kind().template get_if<error::ErrorKind::InvalidArgument>();
            return invalid != nullptr ? invalid->message : refused.error().to_string();
        };
        EXPECT_EQ(refusal(co_await client.execute_operation(aggregate, nullptr)),
                  "Unacknowledged write concerns are not supported");
        EXPECT_EQ(refusal(co_await client.execute_operation(abort, nullptr)),
                  "Unacknowledged write concerns are not supported");
    });
}

}  // namespace
}  // namespace vantudb::client
