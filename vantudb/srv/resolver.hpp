#pragma once
// AsyncResolver: the driver's DNS lookups of records (SRV and TXT for seeding), over c-ares.
// The answers are parsed here, since the seeding needs each record's TTL and the record counts.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vantudb/error/error.hpp"
#include "vantudb/options/resolver_config.hpp"

namespace vantudb::runtime::resolver {

using client::options::resolver_config::ResolverConfig;

struct SrvRecord {
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
    std::uint16_t port = 0;
    std::string target;  // as in the answer, with its trailing '.'
    std::uint32_t ttl = 0;
};

struct TxtRecord {
    std::vector<std::string> strings;  // the raw character strings
    std::uint32_t ttl = 0;
};

// Why a lookup gave no answer.
struct ResolveError {
    enum class Kind : std::uint8_t {
        InvalidName,  // the text is no DNS name
        NoRecords,    // the name or the record type does not exist
        Other,        // no name server reachable, a time-out, a malformed answer, ...
    };
    Kind kind;
    std::string message;
};

template <class T>
using Lookup = common::Result<std::vector<T>, ResolveError>;

class AsyncResolver {
  public:
    // From the configuration, or the system's (/etc/resolv.conf) when none is given. Performs no
    // network traffic.
    static error::Result<AsyncResolver> create(const std::optional<ResolverConfig>& config);

    boost::asio::awaitable<Lookup<SrvRecord>> srv_lookup(std::string name) const;
    boost::asio::awaitable<Lookup<TxtRecord>> txt_lookup(std::string name) const;

  private:
    struct Settings {
        std::string servers_csv;  // empty: the system's
        bool use_tcp = false;
    };
    explicit AsyncResolver(Settings settings) : settings_(std::move(settings)) {}

    Settings settings_;
};

// Raw-answer parsing, exposed for tests.
Lookup<SrvRecord> parse_srv_answer(const std::uint8_t* answer, std::size_t length);
Lookup<TxtRecord> parse_txt_answer(const std::uint8_t* answer, std::size_t length);
// Whether the text is a DNS name under relaxed rules (underscores allowed); the failure text
// otherwise.
std::optional<std::string> check_name(std::string_view name);

}  // namespace vantudb::runtime::resolver
