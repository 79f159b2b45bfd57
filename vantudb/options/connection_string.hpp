#pragma once
// ConnectionString: a "vantudb://" or "vantudb+srv://" connection string, parsed and checked.
//
//   vantudb://[user[:password]@]host[:port][,host...][/[database]][?key=value[&key=value...]]
//
// Every refusal is an InvalidArgument error whose message names the problem; parsing stops at
// the first one. No refusal quotes text of the user name, the password or a secret mechanism
// property. Option keys are case-insensitive, values percent-decoded.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vantudb/concern/concern.hpp"
#include "vantudb/error/error.hpp"
#include "vantudb/options/credential.hpp"
#include "vantudb/options/server_address.hpp"
#include "vantudb/options/tls.hpp"
#include "vantudb/selection_criteria/selection_criteria.hpp"
#include "vantudb/value_codecs/duration.hpp"

namespace vantudb::client::options {

enum class ServerMonitoringMode : std::uint8_t { Stream, Poll, Auto };
enum class UuidRepresentation : std::uint8_t { CSharpLegacy, JavaLegacy, PythonLegacy };

// The hosts of a string: the list of a "vantudb" string, or the one name of a "vantudb+srv"
// string whose list comes from DNS.
struct HostInfo {
    struct HostList {
        std::vector<ServerAddress> hosts;
    };
    struct SrvName {
        std::string host;
    };
    std::variant<HostList, SrvName> value;

    bool is_srv() const noexcept { return std::holds_alternative<SrvName>(value); }
};

// Characters that must be percent-encoded in a user name or password.
inline constexpr std::array<char, 7> USERINFO_RESERVED_CHARACTERS{':', '/', '?', '#',
                                                                  '[', ']', '@'};
// Characters a default database name cannot hold.
inline constexpr std::array<char, 5> ILLEGAL_DATABASE_CHARACTERS{'/', '\\', ' ', '"', '$'};

// The option names that unknown keys are compared with for a suggestion, in the order they are
// tried. It is only a suggestion list: it is not the set of keys the parser accepts.
inline constexpr std::array<std::string_view, 42> OPTION_NAMES{
    "appname",
    "authmechanism",
    "authsource",
    "authmechanismproperties",
    "compressors",
    "connecttimeoutms",
    "directconnection",
    "heartbeatfrequencyms",
    "journal",
    "localthresholdms",
    "maxidletimems",
    "maxstalenessseconds",
    "maxpoolsize",
    "minpoolsize",
    "maxconnecting",
    "proxyhost",
    "proxyport",
    "proxyusername",
    "proxypassword",
    "readconcernlevel",
    "readpreference",
    "readpreferencetags",
    "replicaset",
    "retrywrites",
    "retryreads",
    "servermonitoringmode",
    "serverselectiontimeoutms",
    "sockettimeoutms",
    "tls",
    "ssl",
    "tlsinsecure",
    "tlsallowinvalidcertificates",
    "tlscafile",
    "tlscertificatekeyfile",
    "uuidRepresentation",
    "w",
    "waitqueuetimeoutms",
    "wtimeoutms",
    "zlibcompressionlevel",
    "srvservicename",
    "adaptiveretries",
    "maxadaptiveretries",
};

// What the authentication options give, held until the credential is built.
struct ConnectionStringParts {
    std::optional<std::vector<selection_criteria::TagSet>> read_preference_tags;
    std::optional<Duration> max_staleness;
    std::optional<auth::AuthMechanism> auth_mechanism;
    std::optional<bson::Document> auth_mechanism_properties;
    std::optional<std::int32_t> zlib_compression;
    std::optional<std::string> auth_source;
};

struct ConnectionString {
    HostInfo host_info;
    std::optional<auth::Credential> credential;
    std::optional<std::string> default_database;
    std::optional<std::string> app_name;
    std::optional<std::string> replica_set;
    std::optional<std::string> srv_service_name;
    std::optional<Tls> tls;
    std::optional<selection_criteria::ReadPreference> read_preference;
    std::optional<concern::ReadConcern> read_concern;
    std::optional<concern::WriteConcern> write_concern;
    std::optional<std::uint32_t> max_pool_size;
    std::optional<std::uint32_t> min_pool_size;
    std::optional<std::uint32_t> max_connecting;
    std::optional<std::uint32_t> srv_max_hosts;
    std::optional<std::uint32_t> max_adaptive_retries;
    std::optional<Duration> heartbeat_freq;
    std::optional<Duration> local_threshold;
    std::optional<Duration> server_selection_timeout;
    std::optional<Duration> max_idle_time;
    std::optional<Duration> connect_timeout;
    std::optional<Duration> socket_timeout;
    std::optional<Duration> wait_queue_timeout;
    std::optional<bool> retry_reads;
    std::optional<bool> retry_writes;
    std::optional<bool> direct_connection;
    std::optional<bool> load_balanced;
    std::optional<bool> enable_overload_retargeting;
    std::optional<ServerMonitoringMode> server_monitoring_mode;
    std::optional<UuidRepresentation> uuid_representation;

    static error::Result<ConnectionString> try_from(std::string_view text);

    // The option text after '?': every key=value pair, then the rules that involve several
    // keys. Fills `parts` with what the credential step needs.
    error::Result<void> parse_options(std::string_view options, ConnectionStringParts& parts);
    // One option, its key lower-cased and its value decoded; only the authMechanismProperties
    // value comes as written, since its entries are decoded after they are split.
    error::Result<void> parse_option_pair(ConnectionStringParts& parts, std::string_view key,
                                          std::string_view value);
};

// Checks and decodes a user name (`what` = "username") or a password (`what` = "password").
error::Result<std::string> validate_and_parse_userinfo(std::string_view text,
                                                       std::string_view what);

}  // namespace vantudb::client::options
