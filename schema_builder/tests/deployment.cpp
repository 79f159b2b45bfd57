/*
 * Starts a test server from a fixture and connects one client on a three-thread runtime owned by
 * this object. Builds go through a CountingService wrapped around that client. Direct aggregate
 * and find calls use the counting service's inner service, so they leave its counters untouched.
 * reset swaps in a fresh counting service, and the destructor drops the service before releasing
 * the client on the runtime.
 */
#include "schema_builder/tests/deployment.hpp"

#include <mutex>
#include <stdexcept>

#include "schema_builder/client_util.hpp"
#include "schema_builder/vantudb_data_service.hpp"
#include "vantudb/client/client.hpp"

namespace schema_builder::testing {

using boost::asio::awaitable;
using vantudb::client::options::ClientOptions;

namespace {

// A task that did not finish becomes an exception labelled with `what`; the task's own Result is
// returned unchanged.
template <class T>
T settle(common::Result<T, common::async::JoinError> joined, const char* what) {
    if (!joined.ok()) {
        throw std::runtime_error(std::string(what) + ": the task did not finish");
    }
    return std::move(*joined);
}

// Only the first call in the process goes through get_opts; later calls parse the string and apply
// the builder settings themselves. The flag is set before that call is made, so it stays set even
// if the call fails.
awaitable<vantudb::error::Result<ClientOptions>> client_options_of(std::string uri) {
    static std::mutex mutex;
    static bool criteria_stored = false;
    bool first;
    {
        std::lock_guard lock(mutex);
        first = !criteria_stored;
        criteria_stored = true;
    }
    if (first) {
        co_return co_await library::client_util::get_opts(std::move(uri), std::nullopt);
    }
    auto parsed = co_await ClientOptions::parse(uri).run();
    if (parsed.ok()) {
        library::client_util::apply_builder_settings(*parsed, 8);
    }
    co_return parsed;
}

awaitable<vantudb::error::Result<vantudb::client::Client>> connect(std::string uri) {
    auto options = co_await client_options_of(std::move(uri));
    if (!options.ok()) {
        co_return common::err(std::move(options).error());
    }
    co_return vantudb::client::Client::with_options(std::move(*options));
}

// Every document, or the driver's error as text.
using Drained = common::Result<std::vector<bson::Document>, std::string>;

// Reads until the cursor returns an empty optional. The first query or cursor error ends the
// drain, and any documents gathered so far are discarded.
awaitable<Drained> drain(
    awaitable<library::data_service::DriverResult<library::data_service::CursorPtr>> opening) {
    auto opened = co_await std::move(opening);
    if (!opened.ok()) {
        co_return common::err("the query failed: " + opened.error().to_string());
    }
    std::vector<bson::Document> documents;
    for (;;) {
        auto next = co_await (*opened)->next();
        if (!next.ok()) {
            co_return common::err("the cursor failed: " + next.error().to_string());
        }
        if (!*next) {
            co_return documents;
        }
        documents.push_back(std::move(**next));
    }
}

std::vector<bson::Document> documents_of(Drained drained) {
    if (!drained.ok()) {
        throw std::runtime_error(drained.error());
    }
    return std::move(*drained);
}

}  // namespace

// Runs on its own one-thread runtime, separate from any Deployment. It throws both when the task
// fails and when the string does not parse.
ClientOptions builder_client_options(const std::string& uri) {
    auto runtime = common::async::Runtime::create({.worker_threads = 1}).value();
    auto options = settle(runtime.block_on(client_options_of(uri)), "client options");
    if (!options.ok()) {
        throw std::runtime_error("bad connection string: " + options.error().to_string());
    }
    return std::move(*options);
}

// The client is optional so the destructor can release it inside a task on this same runtime.
struct Deployment::Driver {
    common::async::Runtime runtime;
    std::optional<vantudb::client::Client> client;
};

// The topology defaults to "standalone" when the config names none; a failed connection throws out
// of the constructor.
Deployment::Deployment(const Json& fixture, nlohmann::json config)
    : fixture_(fixture),
      server_(::testing::TestServer::start({.fixture = fixture_.path(),
                                            .topology = config.value("topology", "standalone"),
                                            .config = config})),
      driver_(std::make_unique<Driver>(
          Driver{common::async::Runtime::create({.worker_threads = 3}).value(), std::nullopt})) {
    auto client = settle(driver_->runtime.block_on(connect(server_.uri())), "connect");
    if (!client.ok()) {
        throw std::runtime_error("no client: " + client.error().to_string());
    }
    driver_->client.emplace(std::move(*client));
    // The counting service can only be created once the client exists.
    reset();
}

Deployment::~Deployment() {
    // The service is released before the client is released.
    service_.reset();
    if (driver_) {
        // The client's last handle is released on the runtime, where its clean-up runs.
        auto release = [](std::optional<vantudb::client::Client>* client) -> awaitable<void> {
            client->reset();
            co_return;
        };
        (void)driver_->runtime.block_on(release(&driver_->client));
    }
}

// The previous counting service and its counts are dropped; the next build starts from zero.
void Deployment::reset() {
    service_ = std::make_shared<CountingService>(
        std::make_shared<library::data_service::vantudb::VantuDbDataService>(*driver_->client));
}

// Each build gets a new semaphore with `permits` slots. Counts accumulate across builds until
// reset is called.
BuildResult Deployment::build(orchestration::BuilderOptions options, std::size_t permits) {
    options.data_service = service_;
    options.sampling_semaphore = std::make_shared<common::async::Semaphore>(permits);
    return settle(driver_->runtime.block_on(orchestration::build_schema(std::move(options))),
                  "build");
}

// Sent without a hint, through the inner service, so neither the query nor its documents are
// counted.
std::vector<bson::Document> Deployment::aggregate(const std::string& database,
                                                  const std::string& collection,
                                                  std::vector<bson::Document> pipeline) {
    return documents_of(settle(driver_->runtime.block_on(drain(service_->inner().aggregate(
                                   database, collection, std::move(pipeline), std::nullopt))),
                               "aggregate"));
}

std::vector<bson::Document> Deployment::find(const std::string& database,
                                             const std::string& collection, bson::Document filter) {
    return documents_of(settle(driver_->runtime.block_on(drain(service_->inner().find(
                                   database, collection, std::move(filter)))),
                               "find"));
}

}  // namespace schema_builder::testing
