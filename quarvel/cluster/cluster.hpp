#pragma once
// The cluster half of the run: client options and credential, the connection check, the schema
// build over every admitted namespace, and a schema page per database.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/result.hpp"
#include "quarvel/cli/cli.hpp"
#include "quarvel/report/schema.hpp"
#include "schema_builder/data_service.hpp"
#include "vantudb/error/error.hpp"
#include "vantudb/options/client_options.hpp"

namespace vantusql_transition_tool {

using vantudb::client::options::ClientOptions;
using vantudb::client::options::ResolverConfig;

// A connected client, as far as the run uses it.
class ClusterClient {
  public:
    virtual ~ClusterClient() = default;
    // Runs {hello: 1} on "admin" and drops the reply.
    virtual boost::asio::awaitable<vantudb::error::Result<void>> hello() = 0;
    // The builder's own handle on the client.
    virtual std::shared_ptr<schema_builder::library::data_service::DataService> data_service() = 0;
};

// How the run reaches a cluster. The tool uses the driver; tests put their own in between.
class Cluster {
  public:
    virtual ~Cluster() = default;
    // The resolver configuration of a public resolver: each of its name servers on port 53,
    // over UDP and then over TCP, in the listed order.
    virtual ResolverConfig resolver_config(cli::Resolver resolver) const;
    // Parses the connection string with the builder's client settings (once per process).
    virtual boost::asio::awaitable<vantudb::error::Result<ClientOptions>> client_options(
        std::string uri, std::optional<ResolverConfig> resolver);
    // The hidden password prompt.
    virtual common::Fallible<std::string> read_password();
    // Creates the client; its background work starts, nothing is awaited.
    virtual vantudb::error::Result<std::unique_ptr<ClusterClient>> create_client(
        ClientOptions options) = 0;
};

// The cluster of the tool: the driver's client.
std::unique_ptr<Cluster> driver_cluster();

struct SchemaArguments {
    std::vector<std::string> include;
    std::vector<std::string> exclude;
    std::filesystem::path schema_folder;
    std::string title;
    std::optional<std::string> uri;
    std::optional<std::string> username;
    bool quiet = false;
    std::optional<cli::Resolver> resolver;
    // While namespaces are announced, a database's page is rewritten at most once per interval;
    // it is written once more at the end when it has changed since.
    std::chrono::milliseconds page_interval{1000};
};

// A failure that ends the process with status 1 after this one line on standard error; no
// archive and no index page are written.
struct ProcessEnd {
    std::string line;
};

// An error (printed as "Error: " and its chain), or an end of the process of its own.
using SchemaFailure = std::variant<common::Error, ProcessEnd>;

// What the cluster half gives the run.
struct ClusterReport {
    // Every database that got a page: one with an announced namespace, or one where something
    // could not be examined.
    report::schema::SchemaAnalysis analysis;
    // The line for standard error once the reports are written, when something could not be
    // examined or nothing was.
    std::optional<std::string> closing_line;
};

// Samples the cluster and writes the schema pages. Nothing at all happens without a connection
// string (or with an empty one).
boost::asio::awaitable<common::Result<std::optional<ClusterReport>, SchemaFailure>> handle_schema(
    SchemaArguments arguments, Cluster& cluster);

// The line that counts what could not be examined and names the first five (control characters
// shown escaped): "3 namespaces could not be analysed: shop.orders, shop.v_big, logs (database);
// see the database pages". Collections and views come first, then databases whose collections
// could not be listed, then collections sampled in part ("(in part)"), each group in name order.
// Nothing when everything was examined.
std::optional<std::string> unexamined_line(const report::schema::SchemaAnalysis& analysis);

}  // namespace vantusql_transition_tool
