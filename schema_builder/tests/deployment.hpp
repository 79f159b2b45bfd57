#pragma once
// A build against the loopback test server through the real driver: the server loaded with a
// generated fixture, a driver client with the builder's settings, and the data service over it
// wrapped in a CountingService. Test support: failures throw.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/async/async.hpp"
#include "schema_builder/orchestration.hpp"
#include "schema_builder/tests/counting_service.hpp"
#include "schema_builder/tests/server_fixtures.hpp"
#include "testing/test_server.hpp"
#include "vantudb/options/client_options.hpp"

namespace schema_builder::testing {

using BuildResult =
    common::Result<orchestration::result_set::ResultSet, orchestration::errors::Error>;

// Client options for `uri` with the builder's settings. The first call of a process goes through
// get_opts, which fills the process-wide default selection criteria; later calls parse the
// string and apply the same settings.
vantudb::client::options::ClientOptions builder_client_options(const std::string& uri);

class Deployment {
  public:
    // `config` is the test server's configuration; its "topology" picks the topology.
    explicit Deployment(const Json& fixture, nlohmann::json config = nlohmann::json::object());
    Deployment(const Deployment&) = delete;
    Deployment& operator=(const Deployment&) = delete;
    ~Deployment();

    ::testing::TestServer& server() { return server_; }
    // The service of the next build; replaced by a fresh one (counters at zero) by reset().
    CountingService& service() { return *service_; }
    void reset();

    // build_schema with this deployment's service and a semaphore of `permits`.
    BuildResult build(orchestration::BuilderOptions options, std::size_t permits = 64);

    // Every document of an aggregation or find through the data service.
    std::vector<bson::Document> aggregate(const std::string& database,
                                          const std::string& collection,
                                          std::vector<bson::Document> pipeline);
    std::vector<bson::Document> find(const std::string& database, const std::string& collection,
                                     bson::Document filter);

  private:
    struct Driver;

    FixtureFile fixture_;
    ::testing::TestServer server_;
    std::unique_ptr<Driver> driver_;
    std::shared_ptr<CountingService> service_;
};

}  // namespace schema_builder::testing
