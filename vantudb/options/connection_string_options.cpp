// The option part of a connection string: key=value pairs, then the rules between keys.

#include <fmt/format.h>

#include <cctype>
#include <set>

#include "common/quote.hpp"
#include "common/unicode.hpp"
#include "vantudb/options/connection_string.hpp"
#include "vantudb/options/integer_text.hpp"
#include "vantudb/options/percent.hpp"
#include "vantudb/options/similarity.hpp"
#include "vantudb/options/split.hpp"

namespace vantudb::client::options {

namespace {

using selection_criteria::ReadPreference;
using selection_criteria::TagSet;

// Builds the InvalidArgument error that every refusal in this file returns.
error::Error invalid(std::string message) {
    return error::Error::invalid_argument(std::move(message));
}

// Only the exact lower-case words are accepted, so "True" or "1" is refused; the error names the
// key but not the value.
error::Result<bool> read_bool(std::string_view key, std::string_view value) {
    if (value == "true")
        return true;
    if (value == "false")
        return false;
    return common::err(
        invalid(fmt::format("connection string `{}` option must be a boolean", key)));
}

// The value is a count of milliseconds read as an unsigned 64-bit integer, so "5000" gives 5 s.
// Anything parse_integer does not read as one is refused, and the message names the key only.
error::Result<Duration> read_millis(std::string_view key, std::string_view value) {
    auto n = parse_integer<std::uint64_t>(value);
    if (!n) {
        return common::err(invalid(
            fmt::format("connection string `{}` option must be a non-negative integer", key)));
    }
    return Duration::from_millis(*n);
}

// Read as an unsigned 32-bit count. Zero passes here; ClientOptions::validate refuses it, but only
// for maxPoolSize and maxConnecting.
error::Result<std::uint32_t> read_count(std::string_view key, std::string_view value) {
    auto n = parse_integer<std::uint32_t>(value);
    if (!n) {
        return common::err(invalid(
            fmt::format("connection string `{}` argument must be a positive integer", key)));
    }
    return *n;
}

// "name:value" entries separated by ','; a third ':' part of an entry is ignored.
error::Result<TagSet> read_tag_set(std::string_view value) {
    TagSet tags;
    // An empty value gives an empty tag set, which parse_option_pair still appends, so
    // "readPreferenceTags=" adds one empty set.
    if (value.empty())
        return tags;
    QV_TRY(for_each_piece(value, ',', [&tags](std::string_view entry) -> error::Result<void> {
        // The first ':' splits the entry; for "dc:ny:x" the name is "dc" and the value is "ny".
        const std::size_t colon = entry.find(':');
        if (colon == std::string_view::npos) {
            return common::err(invalid(fmt::format(
                "'{}' is not a valid read preference tag (which must be of the form 'key:value'",
                entry)));
        }
        const std::string_view rest = entry.substr(colon + 1);
        // A name repeated within one value keeps its last value: "dc:a,dc:b" gives dc=b.
        tags.insert_or_assign(std::string(entry.substr(0, colon)),
                              std::string(rest.substr(0, rest.find(':'))));
        return {};
    }));
    return tags;
}

// Stands for text that is not quoted because it may be a piece of a secret property value.
constexpr std::string_view AFTER_SECRET = "(not shown: it follows a secret property value)";

// Whether a secret property value came before: a ',' or '&' left unencoded in it would make the
// rest of the value look like further entries or options.
bool follows_secret(const ConnectionStringParts& parts) {
    // With no properties yet, nothing secret can have come before.
    if (!parts.auth_mechanism_properties)
        return false;
    for (const auto& [name, value] : *parts.auth_mechanism_properties) {
        // One property name that is_public_property does not accept is enough to treat all later
        // text as possibly part of a secret.
        if (!auth::is_public_property(name))
            return true;
    }
    return false;
}

// The property names that a driver reads.
constexpr std::string_view PROPERTY_NAMES[] = {"SERVICE_NAME",      "CANONICALIZE_HOST_NAME",
                                               "SERVICE_REALM",     "SERVICE_HOST",
                                               "AWS_SESSION_TOKEN", "ENVIRONMENT",
                                               "TOKEN_RESOURCE",    "ALLOWED_HOSTS",
                                               "OIDC_CALLBACK",     "OIDC_HUMAN_CALLBACK"};

// What a refusal says of an entry without a colon: such an entry may be a secret written with
// another separator ("AWS_SESSION_TOKEN=..."), so nothing of it is quoted but a property name
// that it begins with.
std::string unquoted_entry(std::string_view entry) {
    std::string_view named;
    for (std::string_view name : PROPERTY_NAMES) {
        // A name matches only as a whole word: the next character must not be a letter, a digit or
        // '_'. So "SERVICE_NAME=x" names SERVICE_NAME while "SERVICE_NAMEX=x" names nothing. The
        // cast to unsigned char keeps std::isalnum defined for bytes above 127.
        const bool whole_name =
            entry.starts_with(name) &&
            (entry.size() == name.size() ||
             !(std::isalnum(static_cast<unsigned char>(entry[name.size()])) != 0 ||
               entry[name.size()] == '_'));
        // The longest whole-word match wins, so a name that is a prefix of another never hides the
        // longer one.
        if (whole_name && name.size() > named.size())
            named = name;
    }
    // Text that matches no known name is not quoted at all.
    if (named.empty())
        return "an entry (not shown, as it may hold a secret)";
    return fmt::format("an entry for {} (its value not shown)", named);
}

// "name:value" entries separated by ','; the value is the rest of the entry. The text comes as
// written and each entry is decoded after the split, so that an encoded ',' inside a value (a
// session token, say) stays in that value.
error::Result<bson::Document> read_mechanism_properties(std::string_view value) {
    bson::Document properties;
    // An entry after a secret value may be a piece of it cut at an unencoded ',', so a refusal
    // does not quote it.
    bool after_secret = false;
    QV_TRY(for_each_piece(value, ',', [&](std::string_view written) -> error::Result<void> {
        // Each entry is decoded on its own, after the split on the written text, so an encoded
        // "%2C" stays inside its value as ',' instead of starting a new entry.
        const std::string entry = percent_decode_lossy(written);
        const std::size_t colon = entry.find(':');
        // The refusal quotes nothing after a secret entry, and at most a property name otherwise.
        if (colon == std::string::npos) {
            constexpr std::string_view MESSAGE =
                "each entry in authMechanismProperties must be a colon-separated key-value pair, "
                "got {}";
            return common::err(invalid(fmt::format(
                MESSAGE, after_secret ? std::string(AFTER_SECRET) : unquoted_entry(entry))));
        }
        // Only the first ':' separates, so "a:b:c" gives the name "a" and the value "b:c".
        std::string name = entry.substr(0, colon);
        // Callbacks and the hosts they may reach are code and policy, not text for a string.
        if (name == "OIDC_CALLBACK" || name == "OIDC_HUMAN_CALLBACK" || name == "ALLOWED_HOSTS") {
            return common::err(
                invalid(fmt::format("{} must only be specified through client options", name)));
        }
        // Updated after this entry, so it affects only the entries that follow; once true, it
        // stays true.
        after_secret = after_secret || !auth::is_public_property(name);
        // The value is the decoded text after the colon, stored as a string.
        properties.insert(std::move(name), entry.substr(colon + 1));
        return {};
    }));
    return properties;
}

// The closest known option name to an unknown key, if one is close enough.
std::optional<std::string_view> similar_option(std::string_view key) {
    // Scores are compared with '>', so on a tie the earlier name in OPTION_NAMES is kept.
    double best = 0.0;
    std::optional<std::string_view> name;
    for (std::string_view candidate : OPTION_NAMES) {
        const double score = jaro_winkler(candidate, key);
        if (score > best) {
            best = score;
            name = candidate;
        }
    }
    // Below 0.84 nothing is suggested, and an unrelated key gets only the plain refusal.
    if (best >= 0.84)
        return name;
    return std::nullopt;
}

// journal, w and wtimeoutms all write into this one concern, which whichever of them comes first
// creates.
concern::WriteConcern& write_concern_of(ConnectionString& cs) {
    if (!cs.write_concern)
        cs.write_concern.emplace();
    return *cs.write_concern;
}

// A TLS option given while TLS is unset turns TLS on; callers first refuse the case where
// tls=false was already given.
TlsOptions& enable_tls(ConnectionString& cs) {
    if (!cs.tls)
        cs.tls = Tls::enabled();
    return *cs.tls->options();
}

// Only an explicit tls=false or ssl=false counts; an unset TLS is not disabled.
bool tls_disabled(const ConnectionString& cs) {
    return cs.tls && !cs.tls->is_enabled();
}

}  // namespace

error::Result<void> ConnectionString::parse_options(std::string_view options,
                                                    ConnectionStringParts& parts) {
    if (options.empty())
        return {};
    // Keys are remembered lower-cased, so "appName" and "APPNAME" count as the same repeated key.
    std::set<std::string, std::less<>> seen;
    QV_TRY(for_each_piece(options, '&', [&](std::string_view piece) -> error::Result<void> {
        const std::size_t eq = piece.find('=');
        // The piece is not quoted once a secret property has come before it, since it may be a
        // cut-off part of that secret.
        if (eq == std::string_view::npos) {
            return common::err(
                invalid(fmt::format("connection string option is not a 'key=value' pair: {}",
                                    follows_secret(parts) ? AFTER_SECRET : piece)));
        }
        // Only the key is lower-cased; the value keeps its case until the option's own branch
        // handles it.
        std::string key = common::to_lowercase(piece.substr(0, eq));
        // readPreferenceTags may repeat, and each occurrence adds one tag set, in order.
        if (!seen.insert(key).second && key != "readpreferencetags") {
            return common::err(
                invalid("repeated options are not allowed in the connection string"));
        }
        const std::string_view written = piece.substr(eq + 1);
        // This value goes through undecoded, so that read_mechanism_properties can split it before
        // decoding.
        if (key == "authmechanismproperties")
            return parse_option_pair(parts, key, written);
        return parse_option_pair(parts, key, percent_decode_lossy(written));
    }));

    // Both set the same TLS flag, so giving both is refused whatever their values.
    if (seen.contains("tlsinsecure") && seen.contains("tlsallowinvalidcertificates")) {
        return common::err(invalid(fmt::format("cannot set both {} and {} in the connection string",
                                               "tlsinsecure", "tlsallowinvalidcertificates")));
    }
    // Tags and max staleness are attached only after every pair is read, so
    // "readPreferenceTags=dc:ny&readPreference=nearest" works in either order.
    if (parts.read_preference_tags) {
        if (!read_preference) {
            return common::err(invalid(
                "cannot set read preference tags without also setting read preference mode"));
        }
        if (read_preference->is_primary()) {
            return common::err(invalid(
                "read preference tags can only be specified when a non-primary mode is specified"));
        }
        read_preference->options_mut()->tag_sets = std::move(parts.read_preference_tags);
    }
    if (parts.max_staleness) {
        if (!read_preference) {
            return common::err(
                invalid("cannot set max staleness without also setting read preference mode"));
        }
        if (read_preference->is_primary()) {
            return common::err(invalid(
                "max staleness can only be specified when a non-primary mode is specified"));
        }
        // A value of 30 s passes here; ClientOptions::validate refuses it later, since its bound
        // is at least 90 s.
        read_preference->options_mut()->max_staleness = parts.max_staleness;
    }
    // directConnection=false is allowed with an SRV string; only true is refused.
    if (direct_connection.value_or(false) && host_info.is_srv()) {
        return common::err(invalid("cannot use SRV-style URI with directConnection=true"));
    }
    // The level was already range-checked in parse_option_pair, and any level that got through is
    // refused here.
    if (parts.zlib_compression) {
        return common::err(invalid(
            "zlibCompressionLevel may not be specified without the zlib-compression feature flag "
            "enabled"));
    }
    return {};
}

error::Result<void> ConnectionString::parse_option_pair(ConnectionStringParts& parts,
                                                        std::string_view key,
                                                        std::string_view value) {
    if (key == "appname") {
        app_name = std::string(value);
    } else if (key == "authmechanism") {
        // An unknown mechanism name fails inside from_str, and that error ends the parse.
        parts.auth_mechanism = QV_TRY(auth::AuthMechanism::from_str(value));
    } else if (key == "authmechanismproperties") {
        parts.auth_mechanism_properties = QV_TRY(read_mechanism_properties(value));
    } else if (key == "authsource") {
        // Kept as decoded; an empty value is refused only later, in build_credential.
        parts.auth_source = std::string(value);
    } else if (key == "connecttimeoutms") {
        connect_timeout = QV_TRY(read_millis(key, value));
    } else if (key == "directconnection") {
        direct_connection = QV_TRY(read_bool(key, value));
    } else if (key == "enableoverloadretargeting") {
        enable_overload_retargeting = QV_TRY(read_bool(key, value));
    } else if (key == "heartbeatfrequencyms") {
        heartbeat_freq = QV_TRY(read_millis(key, value));
    } else if (key == "journal") {
        // journal=true creates a write concern if none exists yet; ClientOptions::validate refuses
        // it together with w=0.
        const bool journal = QV_TRY(read_bool(key, value));
        write_concern_of(*this).journal = journal;
    } else if (key == "loadbalanced") {
        load_balanced = QV_TRY(read_bool(key, value));
    } else if (key == "localthresholdms") {
        local_threshold = QV_TRY(read_millis(key, value));
    } else if (key == "maxadaptiveretries") {
        max_adaptive_retries = QV_TRY(read_count(key, value));
    } else if (key == "maxconnecting") {
        max_connecting = QV_TRY(read_count(key, value));
    } else if (key == "maxidletimems") {
        max_idle_time = QV_TRY(read_millis(key, value));
    } else if (key == "maxpoolsize") {
        max_pool_size = QV_TRY(read_count(key, value));
    } else if (key == "maxstalenessseconds") {
        // Read as a signed 64-bit integer so that -1 can be told apart from an error.
        auto seconds = parse_integer<std::int64_t>(value);
        if (!seconds) {
            return common::err(invalid(
                fmt::format("invalid maxStalenessSeconds value: {}", describe(seconds.error()))));
        }
        // A value such as -5 is refused, while 120 becomes a max staleness of 120 s.
        if (*seconds < -1) {
            return common::err(invalid(fmt::format(
                "maxStalenessSeconds must be -1 or positive, instead got {}", *seconds)));
        }
        // -1 means no maximum.
        if (*seconds >= 0)
            parts.max_staleness = Duration::from_secs(static_cast<std::uint64_t>(*seconds));
    } else if (key == "minpoolsize") {
        min_pool_size = QV_TRY(read_count(key, value));
    } else if (key == "proxyhost" || key == "proxyport" || key == "proxyusername" ||
               key == "proxypassword") {
        // Proxy options are always refused here, whatever their value.
        return common::err(
            invalid(fmt::format("cannot specify {} if socks5-proxy feature is not enabled", key)));
    } else if (key == "readconcernlevel") {
        // Any text is accepted: the level from from_str is used with no error path.
        read_concern = concern::ReadConcern{concern::ReadConcernLevel::from_str(value)};
    } else if (key == "readpreference") {
        // The mode is matched case-insensitively, so "SecondaryPreferred" works; a refusal quotes
        // the lower-cased text.
        const std::string mode = common::to_lowercase(value);
        if (mode == "primary") {
            read_preference = ReadPreference::primary();
        } else if (mode == "secondary") {
            read_preference = ReadPreference::secondary();
        } else if (mode == "primarypreferred") {
            read_preference = ReadPreference::primary_preferred();
        } else if (mode == "secondarypreferred") {
            read_preference = ReadPreference::secondary_preferred();
        } else if (mode == "nearest") {
            read_preference = ReadPreference::nearest();
        } else {
            return common::err(invalid(fmt::format("'{}' is not a valid read preference", mode)));
        }
    } else if (key == "readpreferencetags") {
        // An invalid tag set refuses the whole string, even when earlier occurrences were fine.
        TagSet tags = QV_TRY(read_tag_set(value));
        if (!parts.read_preference_tags)
            parts.read_preference_tags.emplace();
        parts.read_preference_tags->push_back(std::move(tags));
    } else if (key == "replicaset") {
        replica_set = std::string(value);
    } else if (key == "retryreads") {
        retry_reads = QV_TRY(read_bool(key, value));
    } else if (key == "retrywrites") {
        retry_writes = QV_TRY(read_bool(key, value));
    } else if (key == "serverselectiontimeoutms") {
        server_selection_timeout = QV_TRY(read_millis(key, value));
    } else if (key == "servermonitoringmode") {
        // The same case-insensitive match as readPreference; a refusal quotes the lower-cased
        // mode.
        const std::string mode = common::to_lowercase(value);
        if (mode == "stream") {
            server_monitoring_mode = ServerMonitoringMode::Stream;
        } else if (mode == "poll") {
            server_monitoring_mode = ServerMonitoringMode::Poll;
        } else if (mode == "auto") {
            server_monitoring_mode = ServerMonitoringMode::Auto;
        } else {
            return common::err(
                invalid(common::quote(mode) + " is not a valid server monitoring mode"));
        }
    } else if (key == "sockettimeoutms") {
        // Accepted here, but options_of refuses any string that sets it.
        socket_timeout = QV_TRY(read_millis(key, value));
    } else if (key == "srvmaxhosts") {
        srv_max_hosts = QV_TRY(read_count(key, value));
    } else if (key == "srvservicename") {
        srv_service_name = std::string(value);
    } else if (key == "tls" || key == "ssl") {
        // When both tls and ssl are given, the second must agree with the first, so
        // "tls=true&ssl=false" fails.
        const bool on = QV_TRY(read_bool(key, value));
        // tls=true after an explicit tls=false is refused.
        if (on && tls_disabled(*this)) {
            return common::err(
                invalid(fmt::format("cannot set {}={} if TLS is disabled", key, value)));
        }
        // tls=false after an option such as tlsCAFile is refused, because that option already
        // turned TLS on. With tls=false first, tlsCAFile is refused in its own branch instead.
        if (!on && tls && tls->is_enabled()) {
            return common::err(
                invalid(fmt::format("cannot set {}={} if other TLS options are set", key, value)));
        }
        // An existing TLS value is kept, so tls=true never drops options already set.
        if (!tls)
            tls = on ? Tls::enabled() : Tls::disabled();
    } else if (key == "tlsallowinvalidcertificates" || key == "tlsinsecure") {
        const bool allow = QV_TRY(read_bool(key, value));
        if (tls_disabled(*this)) {
            return common::err(invalid(fmt::format("cannot set {} when TLS is disabled", key)));
        }
        // tlsInsecure and tlsAllowInvalidCertificates write the same flag.
        enable_tls(*this).allow_invalid_certificates = allow;
    } else if (key == "tlscafile") {
        if (tls_disabled(*this))
            return common::err(invalid("'tlsCAFile' can't be set if tls=false"));
        // The decoded text becomes the path as it is; nothing here opens the file.
        enable_tls(*this).ca_file_path = std::filesystem::path(std::string(value));
    } else if (key == "tlscertificatekeyfile") {
        if (tls_disabled(*this)) {
            return common::err(invalid("'tlsCertificateKeyFile' can't be set if tls=false"));
        }
        enable_tls(*this).cert_key_file_path = std::filesystem::path(std::string(value));
    } else if (key == "tlscertificatekeyfilepassword") {
        // Always refused: the string cannot carry this password.
        return common::err(
            invalid("the cert-key-password feature must be enabled to specify "
                    "tlsCertificateKeyFilePassword in the URI"));
    } else if (key == "uuidrepresentation") {
        // Matched case-insensitively; the refusal quotes the value as given, not lower-cased.
        const std::string lowered = common::to_lowercase(value);
        if (lowered == "csharplegacy") {
            uuid_representation = UuidRepresentation::CSharpLegacy;
        } else if (lowered == "javalegacy") {
            uuid_representation = UuidRepresentation::JavaLegacy;
        } else if (lowered == "pythonlegacy") {
            uuid_representation = UuidRepresentation::PythonLegacy;
        } else {
            return common::err(invalid(fmt::format(
                "connection string `uuidRepresentation` option can be one of `csharpLegacy`, "
                "`javaLegacy`, or `pythonLegacy`. Received invalid `{}`",
                value)));
        }
    } else if (key == "w") {
        concern::WriteConcern& wc = write_concern_of(*this);
        // A non-negative int32 becomes a node count, "majority" becomes the majority mode, and any
        // other text becomes a custom name. "w=2" gives Nodes{2}, and "w=dc" gives the custom name
        // "dc".
        if (auto n = parse_integer<std::int32_t>(value)) {
            // A negative number is refused rather than becoming a custom name.
            if (*n < 0) {
                return common::err(
                    invalid("connection string `w` option cannot be a negative integer"));
            }
            wc.w = concern::Acknowledgment{
                concern::Acknowledgment::Nodes{static_cast<std::uint32_t>(*n)}};
        } else if (value == "majority") {
            wc.w = concern::Acknowledgment{concern::Acknowledgment::Majority{}};
        } else {
            wc.w = concern::Acknowledgment{concern::Acknowledgment::Custom{std::string(value)}};
        }
    } else if (key == "waitqueuetimeoutms") {
        wait_queue_timeout = QV_TRY(read_millis(key, value));
    } else if (key == "wtimeoutms") {
        // Creates the write concern if needed and sets only its timeout.
        const Duration timeout = QV_TRY(read_millis(key, value));
        write_concern_of(*this).w_timeout = timeout;
    } else if (key == "zlibcompressionlevel") {
        auto level = parse_integer<std::int32_t>(value);
        if (!level) {
            return common::err(
                invalid(fmt::format("connection string `{}` argument must be an integer", key)));
        }
        // The range -1 to 9 is checked so that an out-of-range level gets its own message before
        // parse_options refuses any level.
        if (*level < -1)
            return common::err(invalid("'zlibCompressionLevel' cannot be less than -1"));
        if (*level > 9)
            return common::err(invalid("'zlibCompressionLevel' cannot be greater than 9"));
        parts.zlib_compression = *level;
    } else if (follows_secret(parts)) {
        return common::err(
            invalid("an invalid option follows a secret property value (not shown: a ',' or '&' "
                    "in a value must be URL encoded)"));
    } else {
        std::string message = fmt::format("{} is an invalid option", key);
        // A near-miss key gets the closest known name appended; a key missing from OPTION_NAMES is
        // never suggested.
        if (auto name = similar_option(key)) {
            message += fmt::format(". An option with a similar name exists: {}", *name);
        }
        return common::err(invalid(std::move(message)));
    }
    return {};
}

}  // namespace vantudb::client::options
