#pragma once
// ClientOptions: the driver's whole configuration.
//
// Obtained from a connection string with ClientOptions::parse and checked with validate().
// Fields the string leaves unset stay unset; each consumer applies its own default where it
// reads one (heartbeats every 10 s, selection within 30 s, pools of 10, ...).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantudb/concern/concern.hpp"
#include "vantudb/error/error.hpp"
#include "vantudb/event/cmap.hpp"
#include "vantudb/event/command.hpp"
#include "vantudb/event/event_handler.hpp"
#include "vantudb/event/sdam.hpp"
#include "vantudb/options/connection_string.hpp"
#include "vantudb/options/credential.hpp"
#include "vantudb/options/resolver_config.hpp"
#include "vantudb/options/server_address.hpp"
#include "vantudb/options/server_api.hpp"
#include "vantudb/options/tls.hpp"
#include "vantudb/selection_criteria/selection_criteria.hpp"
#include "vantudb/value_codecs/duration.hpp"

namespace vantudb::client::options {

using resolver_config::ResolverConfig;

class ParseConnectionString;

// What an application says about itself in the handshake, beside the driver's own metadata.
struct DriverInfo {
    std::string name;
    std::optional<std::string> version;
    std::optional<std::string> platform;

    // An absent version or platform equals the empty text.
    bool operator==(const DriverInfo& other) const;
    std::size_t hash() const noexcept;
};

// What SRV seeding leaves for the SRV poller: the host name of the string and the shortest TTL
// of the seeding answer.
struct SrvInfo {
    std::string hostname;
    Duration min_ttl;
};

struct ClientOptions {
    std::vector<ServerAddress> hosts;
    std::optional<std::string> app_name;
    std::optional<auth::Credential> credential;
    std::optional<std::string> default_database;
    std::optional<selection_criteria::SelectionCriteria> selection_criteria;
    std::optional<concern::ReadConcern> read_concern;
    std::optional<concern::WriteConcern> write_concern;
    std::optional<Tls> tls;
    std::optional<std::string> replica_set;
    std::optional<bool> direct_connection;
    std::optional<bool> load_balanced;
    std::optional<bool> retry_reads;
    std::optional<bool> retry_writes;
    std::optional<bool> enable_overload_retargeting;
    std::optional<bool> adaptive_retries;
    std::optional<ServerMonitoringMode> server_monitoring_mode;
    std::optional<std::uint32_t> max_pool_size;
    std::optional<std::uint32_t> min_pool_size;
    std::optional<std::uint32_t> max_connecting;
    std::optional<std::uint32_t> srv_max_hosts;
    std::optional<std::uint32_t> max_adaptive_retries;
    std::optional<Duration> connect_timeout;
    std::optional<Duration> heartbeat_freq;
    std::optional<Duration> local_threshold;
    std::optional<Duration> max_idle_time;
    std::optional<Duration> server_selection_timeout;
    std::optional<std::string> srv_service_name;
    std::optional<SrvInfo> srv_info;
    std::optional<ResolverConfig> resolver_config;
    std::optional<DriverInfo> driver_info;
    std::optional<ServerApi> server_api;
    std::optional<event::EventHandler<event::cmap::CmapEvent>> cmap_event_handler;
    std::optional<event::EventHandler<event::command::CommandEvent>> command_event_handler;
    std::optional<event::EventHandler<event::sdam::SdamEvent>> sdam_event_handler;

    // Parses the text now; awaiting the result (ParseConnectionString::run) seeds and validates.
    static ParseConnectionString parse(std::string_view text);

    // The checks between options; an InvalidArgument error names the first that fails.
    error::Result<void> validate() const;
};

// A pending options parse: the parsed connection string (or why it did not parse) and the
// resolver configuration for the DNS lookups of an SRV string.
class ParseConnectionString {
  public:
    explicit ParseConnectionString(error::Result<ConnectionString> connection_string)
        : connection_string_(std::move(connection_string)) {}

    ParseConnectionString resolver_config(std::optional<ResolverConfig> config) && {
        resolver_config_ = std::move(config);
        return std::move(*this);
    }

    // The options, or the first error: the string's, then that of seeding, then validation. The
    // pending parse moves into the returned computation, which may outlive this object.
    boost::asio::awaitable<error::Result<ClientOptions>> run() && {
        return run_owned(std::move(*this));
    }

  private:
    static boost::asio::awaitable<error::Result<ClientOptions>> run_owned(
        ParseConnectionString parse);

    error::Result<ConnectionString> connection_string_;
    std::optional<ResolverConfig> resolver_config_;
};

}  // namespace vantudb::client::options

namespace vantudb::action::client_options {
using ParseConnectionString = client::options::ParseConnectionString;
}  // namespace vantudb::action::client_options
