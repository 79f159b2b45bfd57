/*
 * Turns a "vantudb+srv" host into seeding options. get_srv_hosts reads the SRV records of
 * "_<service>._tcp.<host>" and keeps the targets inside the host's domain. get_txt_options parses
 * the host's single TXT record into authSource, replicaSet and loadBalanced.
 * resolve_client_options runs the two in that order and stops at the first failure.
 * apply_resolved_config merges the result into ClientOptions, where values the options already
 * hold win, and trims the hosts with choose_n when srvMaxHosts is nonzero; seed_from_srv chains
 * resolver creation, the lookups and the merge.
 */
#include "vantudb/srv/srv.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "common/unicode.hpp"
#include "common/utf8.hpp"

namespace vantudb::srv {

namespace {

error::Error dns(std::string message) {
    return error::Error(error::ErrorKind::DnsResolve{std::move(message)});
}

// Splits on every '.' and keeps empty labels, so "a.b." gives "a", "b" and "". The views point
// into name, which must outlive the result.
std::vector<std::string_view> labels(std::string_view name) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = name.find('.', start);
        out.push_back(name.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return out;
}

// Folds only A to Z; every other byte compares unchanged.
char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Text of a TXT record's strings: invalid UTF-8 becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
    if (common::is_valid_utf8(bytes))
        return std::string(bytes);
    std::string out;
    std::size_t i = 0;
    // At each position the shortest valid prefix of one to four bytes is kept. When no such prefix
    // exists, that single byte becomes one U+FFFD. Example: "a", byte 0xFF, "b" gives "a", U+FFFD,
    // "b".
    while (i < bytes.size()) {
        std::size_t len = 1;
        while (len <= 4 && i + len <= bytes.size() &&
               !common::is_valid_utf8(bytes.substr(i, len))) {
            ++len;
        }
        if (len <= 4 && i + len <= bytes.size()) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return out;
}

// InvalidName goes through from_resolve_proto_error, while NoRecords and Other share
// from_resolve_error.
error::Error resolve_failure(const runtime::resolver::ResolveError& e) {
    if (e.kind == runtime::resolver::ResolveError::Kind::InvalidName)
        return error::Error::from_resolve_proto_error(e.message);
    return error::Error::from_resolve_error(e.message);
}

}  // namespace

error::Result<SrvResolver> SrvResolver::create(
    const std::optional<client::options::ResolverConfig>& config,
    std::optional<std::string> srv_service_name) {
    auto resolver = QV_TRY(runtime::resolver::AsyncResolver::create(config));
    return SrvResolver(std::move(resolver), std::move(srv_service_name));
}

boost::asio::awaitable<error::Result<LookupHosts>> SrvResolver::get_srv_hosts(
    std::string host, DomainMismatch policy) const {
    // Without a service name, host "db.corp.example" gives the query
    // "_vantudb._tcp.db.corp.example".
    const std::string query = fmt::format("_{}._tcp.{}", service_.value_or("vantudb"), host);
    auto records = co_await resolver_.srv_lookup(query);
    if (!records)
        co_return common::err(resolve_failure(records.error()));

    // With three or more labels the first one is dropped, so "db.corp.example" checks against
    // "corp.example". "two.example" keeps both of its labels.
    auto domain = labels(host);
    if (domain.size() >= 3)
        domain.erase(domain.begin());
    LookupHosts out{{}, Duration::from_secs(0)};
    std::optional<std::uint32_t> min_ttl;
    for (const auto& record : *records) {
        // The minimum runs over every answer, skipped ones included: TTLs 300 and 60 give 60.
        min_ttl = std::min(min_ttl.value_or(record.ttl), record.ttl);
        std::string target = record.target;
        if (!target.empty() && target.back() == '.')
            target.pop_back();
        // The size test must come first, so that the three-iterator std::equal cannot walk past
        // the target's labels. It also demands a label in front of the domain, so a target equal
        // to the domain is out.
        const auto target_labels = labels(target);
        // DNS names compare without regard to ASCII case.
        const bool in_domain =
            target_labels.size() > domain.size() &&
            std::equal(domain.rbegin(), domain.rend(), target_labels.rbegin(),
                       [](std::string_view a, std::string_view b) {
                           return std::equal(
                               a.begin(), a.end(), b.begin(), b.end(),
                               [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
                       });
        if (!in_domain) {
            // Under Error the first target outside the domain ends the call, and the message names
            // that target and the joined domain. Under Skip the target is dropped and the loop
            // goes on.
            if (policy == DomainMismatch::Error) {
                std::string joined;
                for (std::size_t i = 0; i < domain.size(); ++i)
                    joined += (i ? "." : "") + std::string(domain[i]);
                co_return common::err(dns(fmt::format(
                    "SRV lookup for {} returned result {}, which does not match domain name {}",
                    host, target, joined)));
            }
            continue;
        }
        // Host names are lower-cased wherever an address is built.
        out.hosts.push_back(ServerAddress::tcp(target, record.port));
    }
    // Reached when no target was kept, for example when Skip dropped all of them.
    if (out.hosts.empty())
        co_return common::err(dns(fmt::format("SRV lookup for {} returned no records", host)));
    out.min_ttl = Duration::from_secs(min_ttl.value_or(0));
    co_return out;
}

boost::asio::awaitable<error::Result<void>> SrvResolver::get_txt_options(
    std::string host, ResolvedConfig& config) const {
    // The TXT lookup uses the bare host, not the SRV query name. NoRecords and an empty answer
    // both succeed and leave config untouched.
    auto records = co_await resolver_.txt_lookup(host);
    if (!records) {
        if (records.error().kind == runtime::resolver::ResolveError::Kind::NoRecords)
            co_return error::Result<void>{};
        co_return common::err(resolve_failure(records.error()));
    }
    if (records->empty())
        co_return error::Result<void>{};
    // More than one record fails even when the records agree.
    if (records->size() > 1) {
        co_return common::err(dns(fmt::format(
            "TXT lookup for {} returned more than one record, but more than one are not allowed "
            "with 'vantudb+srv'",
            host)));
    }
    std::string text;
    // The strings are joined with no separator after UTF-8 repair, so "authSource=thedb&" and
    // "replicaSet=rs0" form one option string.
    for (const auto& piece : records->front().strings)
        text += lossy_utf8(piece);

    std::size_t start = 0;
    // A trailing '&' or an empty text leaves an empty piece, which has no '=' and is refused.
    for (;;) {
        const std::size_t amp = text.find('&', start);
        const std::string_view pair =
            std::string_view(text).substr(start, amp == std::string::npos ? amp : amp - start);
        const std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos || pair.find('=', eq + 1) != std::string_view::npos) {
            co_return common::err(dns(fmt::format(
                "TXT record string '{}' is not a value `key=value` option pair", pair)));
        }
        // Keys match without regard to case and show lower-cased in the refusals; values keep
        // their case. A repeated key keeps its last value.
        const std::string key = common::to_lowercase(pair.substr(0, eq));
        const std::string value(pair.substr(eq + 1));
        if (key == "authsource") {
            config.auth_source = value;
        } else if (key == "replicaset") {
            config.replica_set = value;
        } else if (key == "loadbalanced") {
            // The comparison is case-sensitive, so "TRUE" is refused.
            if (value != "true" && value != "false") {
                co_return common::err(dns(fmt::format(
                    "TXT record option 'loadbalanced={}' was returned, only 'true' and 'false' "
                    "are allowed values.",
                    value)));
            }
            config.load_balanced = value == "true";
        } else {
            // Pairs parsed before the refused one are already written into config.
            co_return common::err(dns(fmt::format(
                "TXT record option '{}' was returned, but only 'authSource', 'replicaSet', and "
                "'loadBalanced' are allowed",
                key)));
        }
        if (amp == std::string::npos)
            break;
        start = amp + 1;
    }
    co_return error::Result<void>{};
}

boost::asio::awaitable<error::Result<ResolvedConfig>> SrvResolver::resolve_client_options(
    std::string host) const {
    auto hosts = co_await get_srv_hosts(host, DomainMismatch::Error);
    if (!hosts)
        co_return common::err(std::move(hosts).error());
    // The TXT fields start empty, so only what the record names gets filled.
    ResolvedConfig config{std::move(hosts->hosts), hosts->min_ttl, {}, {}, {}};
    auto txt = co_await get_txt_options(std::move(host), config);
    if (!txt)
        co_return common::err(std::move(txt).error());
    co_return config;
}

std::vector<ServerAddress> choose_n(const std::vector<ServerAddress>& list, std::size_t n) {
    std::vector<ServerAddress> copy = list;
    // Each call makes a new generator and shuffles the whole copy, which is then cut to its first
    // n. An n above the size keeps every entry in shuffled order. The fill value of resize is
    // never used, because the size only shrinks.
    std::mt19937_64 random(std::random_device{}());
    std::shuffle(copy.begin(), copy.end(), random);
    copy.resize(std::min(n, copy.size()), ServerAddress::tcp("", std::nullopt));
    return copy;
}

error::Result<void> apply_resolved_config(client::options::ClientOptions& options,
                                          const std::string& host, ResolvedConfig config,
                                          bool string_gave_auth_source) {
    // srv_info and TLS are written before the srvMaxHosts checks, so they stay set when the call
    // fails.
    options.srv_info = client::options::SrvInfo{host, config.min_ttl};
    // Only an unset TLS is turned on, so an explicit tls=false survives.
    if (!options.tls)
        options.tls = client::options::Tls::enabled();
    // Skipped when the string named an authSource or when there is no credential; no credential is
    // created here.
    if (config.auth_source && !string_gave_auth_source && options.credential)
        options.credential->source = *config.auth_source;
    if (config.replica_set && !options.replica_set)
        options.replica_set = config.replica_set;
    if (config.load_balanced && !options.load_balanced)
        options.load_balanced = config.load_balanced;
    // Zero means no limit. The checks follow the TXT merge, so a replicaSet from the TXT record
    // counts, and loadBalanced conflicts only when it is true. Five hosts with srvMaxHosts 2 keep
    // two, chosen at random.
    if (options.srv_max_hosts && *options.srv_max_hosts != 0) {
        if (options.replica_set) {
            return common::err(error::Error::invalid_argument(
                "srvMaxHosts and replicaSet cannot both be present"));
        }
        if (options.load_balanced.value_or(false)) {
            return common::err(error::Error::invalid_argument(
                "srvMaxHosts and loadBalanced=true cannot both be present"));
        }
        config.hosts = choose_n(config.hosts, *options.srv_max_hosts);
    }
    options.hosts = std::move(config.hosts);
    return {};
}

boost::asio::awaitable<error::Result<void>> seed_from_srv(client::options::ClientOptions& options,
                                                          std::string host,
                                                          bool string_gave_auth_source) {
    // A fresh resolver is built from the options on each call.
    auto resolver = SrvResolver::create(options.resolver_config, options.srv_service_name);
    if (!resolver)
        co_return common::err(std::move(resolver).error());
    auto config = co_await resolver->resolve_client_options(host);
    if (!config)
        co_return common::err(std::move(config).error());
    co_return apply_resolved_config(options, host, std::move(config).value(),
                                    string_gave_auth_source);
}

}  // namespace vantudb::srv
