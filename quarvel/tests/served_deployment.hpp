#pragma once
// Deployments that the tool's end-to-end tests build for the loopback test server.

#include <utility>

#include "schema_builder/tests/server_fixtures.hpp"
#include "testing/test_server.hpp"

namespace quarvel_test {

using schema_builder::testing::Json;

// A collection of `n` documents {_id: i, <field>: i}.
inline Json numbered_collection(int n, const char* field) {
    Json documents = Json::array();
    for (int i = 0; i < n; ++i)
        documents.push_back(Json{{"_id", i}, {field, i}});
    return Json{{"documents", std::move(documents)}};
}

// The users of a deployment: "app", password "secret", who may read every database.
inline Json reader_users() {
    return Json::array(
        {Json{{"user", "app"},
              {"db", "admin"},
              {"password", "secret"},
              {"roles", Json::array({Json{{"role", "readAnyDatabase"}, {"db", "admin"}}})}}});
}

// The test server over a fixture of the test's own, removed with this object.
class ServedDeployment {
  public:
    explicit ServedDeployment(const Json& fixture) : file_(fixture), server_(start(file_)) {}

    testing::TestServer& server() { return server_; }

  private:
    static testing::TestServer start(const schema_builder::testing::FixtureFile& file) {
        testing::TestServerOptions options;
        options.fixture = file.path();
        return testing::TestServer::start(options);
    }

    schema_builder::testing::FixtureFile file_;
    testing::TestServer server_;
};

}  // namespace quarvel_test
