/*
 * Turns a parsed connection string into ClientOptions in three steps that
 * ParseConnectionString::run_owned takes in order. First, options_of copies the string's fields
 * and fills in a default authentication source. Second, srv::seed_from_srv runs, but only for a
 * "vantudb+srv" string. Third, ClientOptions::validate checks how the options combine. Each step
 * returns on its first error, so a later step never sees a string that was refused. The Unseeded
 * value carries across the DNS step what options_of learned, including whether the string itself
 * named an authSource.
 */
#include "vantudb/options/client_options.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "vantudb/srv/srv.hpp"

namespace vantudb::client::options {

namespace {

error::Error invalid(std::string message) {
    return error::Error::invalid_argument(std::move(message));
}

// The authentication database of a credential that names none.
std::string default_source(std::optional<auth::AuthMechanism> mechanism,
                           const std::optional<std::string>& database) {
    if (!mechanism)
        return database.value_or("admin");
    switch (*mechanism) {
        case auth::AuthMechanism::VantuDbCr:
        case auth::AuthMechanism::ScramSha1:
        case auth::AuthMechanism::ScramSha256:
            return database.value_or("admin");
        // PLAIN falls back to "$external" rather than "admin" when no database is named.
        case auth::AuthMechanism::Plain:
            return database.value_or("$external");
        // These mechanisms ignore the database: they leave the switch and always get "$external".
        case auth::AuthMechanism::VantuDbX509:
        case auth::AuthMechanism::Gssapi:
        case auth::AuthMechanism::VantuDbAws:
        case auth::AuthMechanism::VantuDbOidc:
            break;
    }
    return "$external";
}

// The options a connection string gives before any DNS lookup, and what SRV seeding needs.
struct Unseeded {
    ClientOptions options;
    // The single host name of a "vantudb+srv" string; it is unset for a host list, which goes
    // straight into options.hosts.
    std::optional<std::string> srv_host;
    // Decides, for SRV seeding, whether a TXT authSource may still apply.
    bool string_gave_source = false;
};

}  // namespace

bool DriverInfo::operator==(const DriverInfo& other) const {
    return name == other.name && version.value_or("") == other.version.value_or("") &&
           platform.value_or("") == other.platform.value_or("");
}

std::size_t DriverInfo::hash() const noexcept {
    const std::hash<std::string_view> h;
    std::size_t seed = h(name);
    // An absent part hashes as an empty view, which matches operator==, so equal values give equal
    // hashes.
    for (std::string_view part : {version ? std::string_view(*version) : std::string_view(),
                                  platform ? std::string_view(*platform) : std::string_view()}) {
        // Folds each part into the seed together with shifts of the running value, so swapping
        // version and platform changes the result.
        seed ^= h(part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    }
    return seed;
}

ParseConnectionString ClientOptions::parse(std::string_view text) {
    // try_from runs now and its result, success or error, is stored; nothing is reported until
    // run() is awaited.
    return ParseConnectionString(ConnectionString::try_from(text));
}

namespace {

error::Result<Unseeded> options_of(ConnectionString cs,
                                   std::optional<ResolverConfig> resolver_config) {
    // A socketTimeoutMS in the string is refused outright, not dropped.
    if (cs.socket_timeout) {
        return common::err(invalid("socketTimeoutMS is not supported by this driver"));
    }
    // Taken before the default below is filled in. After that, every credential has a source, and
    // the flag could no longer tell whether the string named one.
    const bool string_gave_source = cs.credential && cs.credential->source;
    if (cs.credential && !cs.credential->source) {
        cs.credential->source = default_source(cs.credential->mechanism, cs.default_database);
    }

    ClientOptions options;
    options.app_name = std::move(cs.app_name);
    options.credential = std::move(cs.credential);
    options.default_database = std::move(cs.default_database);
    // The read preference becomes the selection criteria; parse_options has already attached its
    // tags and max staleness.
    if (cs.read_preference)
        options.selection_criteria.emplace(std::move(*cs.read_preference));
    options.read_concern = std::move(cs.read_concern);
    options.write_concern = std::move(cs.write_concern);
    options.tls = std::move(cs.tls);
    options.replica_set = std::move(cs.replica_set);
    options.srv_service_name = std::move(cs.srv_service_name);
    options.max_pool_size = cs.max_pool_size;
    options.min_pool_size = cs.min_pool_size;
    options.max_connecting = cs.max_connecting;
    options.srv_max_hosts = cs.srv_max_hosts;
    options.max_adaptive_retries = cs.max_adaptive_retries;
    options.connect_timeout = cs.connect_timeout;
    options.heartbeat_freq = cs.heartbeat_freq;
    options.local_threshold = cs.local_threshold;
    options.max_idle_time = cs.max_idle_time;
    options.server_selection_timeout = cs.server_selection_timeout;
    options.direct_connection = cs.direct_connection;
    options.load_balanced = cs.load_balanced;
    options.retry_reads = cs.retry_reads;
    options.retry_writes = cs.retry_writes;
    options.enable_overload_retargeting = cs.enable_overload_retargeting;
    options.server_monitoring_mode = cs.server_monitoring_mode;
    options.resolver_config = std::move(resolver_config);

    std::optional<std::string> srv_host;
    // The variant has only these two alternatives, so the else branch always holds an SrvName.
    if (auto* list = std::get_if<HostInfo::HostList>(&cs.host_info.value)) {
        options.hosts = std::move(list->hosts);
    } else {
        srv_host = std::move(std::get<HostInfo::SrvName>(cs.host_info.value).host);
    }
    return Unseeded{std::move(options), std::move(srv_host), string_gave_source};
}

}  // namespace

// Takes the parse by value so the coroutine frame owns it across the DNS suspension, apart from
// the object that run() was called on.
boost::asio::awaitable<error::Result<ClientOptions>> ParseConnectionString::run_owned(
    ParseConnectionString parse) {
    if (!parse.connection_string_)
        co_return common::err(std::move(parse.connection_string_).error());
    auto unseeded =
        options_of(std::move(parse.connection_string_).value(), std::move(parse.resolver_config_));
    if (!unseeded)
        co_return common::err(std::move(unseeded).error());
    ClientOptions options = std::move(unseeded->options);
    if (unseeded->srv_host) {
        auto seeded = co_await srv::seed_from_srv(options, std::move(*unseeded->srv_host),
                                                  unseeded->string_gave_source);
        if (!seeded)
            co_return common::err(std::move(seeded).error());
    }
    // Validation runs last, on the options as seeding leaves them.
    if (auto valid = options.validate(); !valid)
        co_return common::err(std::move(valid).error());
    co_return options;
}

error::Result<void> ClientOptions::validate() const {
    if (direct_connection.value_or(false) && hosts.size() > 1) {
        return common::err(invalid("cannot specify multiple seeds with directConnection=true"));
    }
    // Only an explicit w=0 conflicts with j=true; w=1, "majority" and a custom tag all pass.
    if (write_concern && write_concern->journal.value_or(false) && write_concern->w) {
        const auto* nodes = std::get_if<concern::Acknowledgment::Nodes>(&write_concern->w->value);
        if (nodes != nullptr && nodes->count == 0) {
            return common::err(invalid("write concern cannot have w=0 and j=true"));
        }
    }
    if (load_balanced.value_or(false)) {
        if (hosts.size() > 1) {
            return common::err(invalid("cannot specify multiple seeds with loadBalanced=true"));
        }
        if (replica_set)
            return common::err(invalid("cannot specify replicaSet with loadBalanced=true"));
        if (direct_connection.value_or(false)) {
            return common::err(
                invalid("cannot specify directConnection=true with loadBalanced=true"));
        }
    }
    // Zero is refused only when it is given; an unset size passes. parse_options accepts 0, so
    // this is where maxPoolSize=0 fails.
    if (max_pool_size == 0u)
        return common::err(invalid("cannot specify maxPoolSize=0"));
    if (max_connecting == 0u)
        return common::err(invalid("cannot specify maxConnecting=0"));

    const auto* rp = selection_criteria ? selection_criteria->read_preference() : nullptr;
    // A primary read preference skips this check.
    if (rp != nullptr && !rp->is_primary() && rp->options() && rp->options()->max_staleness) {
        // Example: with the heartbeat unset it counts as 10 s, so the bound is max(20 s, 90 s) =
        // 90 s. With heartbeatFrequencyMS=100000 the bound is 110 s. maxStalenessSeconds=30 fails
        // either way.
        const Duration heartbeat = heartbeat_freq.value_or(Duration::from_secs(10));
        const Duration bound =
            std::max(heartbeat + Duration::from_secs(10), Duration::from_secs(90));
        if (*rp->options()->max_staleness < bound) {
            return common::err(invalid(fmt::format(
                "invalid max_staleness value: must be at least {} seconds", bound.as_secs())));
        }
    }
    // Checked after staleness, so when both checks fail the staleness message is the one returned.
    if (heartbeat_freq && *heartbeat_freq < Duration::from_millis(500)) {
        return common::err(
            invalid(fmt::format("'heartbeat_freq' must be at least {}ms, but {}ms was given", 500,
                                static_cast<std::uint64_t>(heartbeat_freq->as_millis()))));
    }
    return {};
}

}  // namespace vantudb::client::options
