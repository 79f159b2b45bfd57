/*
 * Runs the CNAME, address and PTR lookups of HostResolver over c-ares. Each public lookup checks
 * its input, then sends a job to a runtime's blocking pool; the job opens a fresh channel from the
 * stored configuration, starts one query (or one getaddrinfo per address family), runs
 * drive_channel, and reads what the callback left in a struct on its own stack. CNAME and PTR
 * answers arrive as raw DNS messages that parse_name_answer decodes, while addresses arrive as
 * socket-address nodes turned into text. c-ares status codes become NoRecords or Other failures.
 */
#include "vantudb/auth/host_lookups.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <fmt/format.h>
#include <netinet/in.h>

#include <memory>
#include <mutex>
#include <vector>

#include "common/async/runtime.hpp"
#include "vantudb/runtime/fallback.hpp"
#include "vantudb/srv/ares_drive.hpp"

namespace vantudb::runtime::resolver {

namespace {

using Names = Lookup<std::string>;

// Reads a big-endian 16-bit field, the byte order of DNS headers and records; the bytes 0x01 0x02
// give 258.
std::uint16_t u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// ENODATA (the name has no records of that type) and ENOTFOUND (no such name) both become
// NoRecords. Every other status becomes Other, carrying the c-ares text.
ResolveError failed(int status) {
    if (status == ARES_ENODATA || status == ARES_ENOTFOUND)
        return ResolveError{ResolveError::Kind::NoRecords, ares_strerror(status)};
    return ResolveError{ResolveError::Kind::Other, ares_strerror(status)};
}

// Lets every return path of open_channel destroy the channel, including the error returns that
// come after ares_init_options has succeeded.
struct ChannelDeleter {
    void operator()(ares_channeldata* channel) const { ares_destroy(channel); }
};
using Channel = std::unique_ptr<ares_channeldata, ChannelDeleter>;

// A channel on the configured name servers and search domains, or the system's.
common::Result<Channel, std::string> open_channel(const std::optional<ResolverConfig>& config) {
    static std::once_flag init;
    // ares_library_init must run once per process; call_once also makes a concurrent first caller
    // wait until it is done.
    std::call_once(init, [] { ares_library_init(ARES_LIB_INIT_ALL); });
    ares_options options{};
    int mask = 0;
    std::vector<char*> domains;
    if (config) {
        // TCP-only mode needs at least one server, and every server must be TCP. A mix of UDP and
        // TCP servers, or an empty list, keeps the default transport.
        bool all_tcp = !config->name_servers.empty();
        for (const auto& server : config->name_servers)
            all_tcp = all_tcp && server.protocol == client::options::resolver_config::Protocol::Tcp;
        if (all_tcp) {
            options.flags = ARES_FLAG_USEVC;
            mask |= ARES_OPT_FLAGS;
        }
        // The pointers point into the configuration's strings, so config must stay alive across
        // ares_init_options.
        for (const auto& domain : config->search_domains)
            domains.push_back(const_cast<char*>(domain.c_str()));
        options.domains = domains.data();
        options.ndomains = static_cast<int>(domains.size());
        // The mask includes the domains even when the list is empty, so a configuration without
        // search domains replaces the system's list with none.
        mask |= ARES_OPT_DOMAINS;
    }
    ares_channel raw = nullptr;
    if (const int status = ares_init_options(&raw, &options, mask); status != ARES_SUCCESS)
        return common::err(std::string(ares_strerror(status)));
    Channel channel(raw);
    // Without a configuration, the channel keeps the system's name servers.
    if (!config)
        return channel;
    // The nodes form a linked list inside the vector's storage, with each next pointing at the
    // following element and the last at null. The vector must not grow once it is linked.
    std::vector<ares_addr_port_node> nodes(config->name_servers.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const auto& server = config->name_servers[i];
        ares_addr_port_node& node = nodes[i];
        node.next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
        // A server uses the same port for UDP and for TCP.
        node.udp_port = node.tcp_port = server.port;
        // The address is tried first as IPv4 text and then as IPv6 text; a host name fails here.
        if (inet_pton(AF_INET, server.address.c_str(), &node.addr.addr4) == 1) {
            node.family = AF_INET;
        } else if (inet_pton(AF_INET6, server.address.c_str(), &node.addr.addr6) == 1) {
            node.family = AF_INET6;
        } else {
            return common::err(fmt::format("invalid name server address: {}", server.address));
        }
    }
    // A configuration with an empty server list is refused, and the deleter destroys the channel
    // already built.
    if (nodes.empty())
        return common::err(std::string("no connections available"));
    if (const int status = ares_set_servers_ports(channel.get(), nodes.data());
        status != ARES_SUCCESS)
        return common::err(std::string(ares_strerror(status)));
    return channel;
}

// Filled in by on_answer; the status stays ARES_SUCCESS until the callback runs.
struct Answer {
    int status = ARES_SUCCESS;
    std::vector<std::uint8_t> bytes;
};

// Copies the bytes so they can be parsed after the callback returns; a failed or empty answer
// leaves the bytes empty.
void on_answer(void* arg, int status, int, unsigned char* abuf, int alen) {
    auto* answer = static_cast<Answer*>(arg);
    answer->status = status;
    if (status == ARES_SUCCESS && abuf != nullptr && alen > 0)
        answer->bytes.assign(abuf, abuf + alen);
}

// One query of `type` for the name; `search` applies the search domains.
Names query_names(const std::optional<ResolverConfig>& config, const std::string& name, int type,
                  bool search) {
    auto channel = open_channel(config);
    if (!channel)
        return common::err(ResolveError{ResolveError::Kind::Other, channel.error()});
    Answer answer;
    if (search)
        ares_search(channel->get(), name.c_str(), ns_c_in, type, on_answer, &answer);
    else
        ares_query(channel->get(), name.c_str(), ns_c_in, type, on_answer, &answer);
    // answer is read only after drive_channel returns, because the callback writes into this
    // frame's answer.
    drive_channel(channel->get());
    if (answer.status != ARES_SUCCESS)
        return common::err(failed(answer.status));
    // An empty buffer is shorter than a DNS header, so parse_name_answer reports it as malformed.
    return parse_name_answer(answer.bytes.data(), answer.bytes.size(), type);
}

// Shared by both address families' callbacks: found accumulates, while each callback overwrites
// status.
struct Addresses {
    int status = ARES_SUCCESS;
    std::vector<std::string> found;
};

// result is null on failure. A node that is not AF_INET is treated as IPv6. The result list is
// freed here once it has been converted.
void on_addresses(void* arg, int status, int, ares_addrinfo* result) {
    auto* addresses = static_cast<Addresses*>(arg);
    addresses->status = status;
    if (result == nullptr)
        return;
    for (const ares_addrinfo_node* node = result->nodes; node != nullptr; node = node->ai_next) {
        char text[INET6_ADDRSTRLEN];
        const void* address =
            node->ai_family == AF_INET
                ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(node->ai_addr)->sin_addr)
                : static_cast<const void*>(
                      &reinterpret_cast<sockaddr_in6*>(node->ai_addr)->sin6_addr);
        // A node that fails to convert is skipped.
        if (inet_ntop(node->ai_family, address, text, sizeof text) != nullptr)
            addresses->found.emplace_back(text);
    }
    ares_freeaddrinfo(result);
}

// IPv4 addresses first, IPv6 only when there are none.
Names query_addresses(const std::optional<ResolverConfig>& config, const std::string& name) {
    auto channel = open_channel(config);
    if (!channel)
        return common::err(ResolveError{ResolveError::Kind::Other, channel.error()});
    Addresses addresses;
    // IPv4 goes first, and any IPv4 address ends the search before an IPv6 query. NOSORT keeps the
    // order in which the addresses were returned.
    for (const int family : {AF_INET, AF_INET6}) {
        ares_addrinfo_hints hints{};
        hints.ai_family = family;
        hints.ai_flags = ARES_AI_NOSORT;
        ares_getaddrinfo(channel->get(), name.c_str(), nullptr, &hints, on_addresses, &addresses);
        drive_channel(channel->get());
        if (!addresses.found.empty())
            return std::move(addresses.found);
    }
    // Two successful calls that found nothing count as ENODATA, so NoRecords; otherwise the status
    // of the last (IPv6) call decides the kind.
    return common::err(failed(addresses.status == ARES_SUCCESS ? ARES_ENODATA : addresses.status));
}

// Runs a blocking lookup on the runtime's blocking pool. Callers pass a named job: GCC 12
// miscompiles a lambda temporary inside the co_await.
template <class F>
boost::asio::awaitable<Names> on_blocking_pool(F job) {
    // Falls back to a process-wide runtime, so the lookups also work when called outside any
    // runtime.
    auto current = common::async::RuntimeHandle::try_current();
    const common::async::RuntimeHandle runtime =
        current ? *current : sync::FALLBACK_RUNTIME.handle();
    auto joined = co_await runtime.spawn_blocking(std::move(job)).join();
    // A job that fails to join becomes an Other failure carrying the join error's text.
    if (!joined)
        co_return common::err(ResolveError{ResolveError::Kind::Other, joined.error().to_string()});
    co_return std::move(joined).value();
}

}  // namespace

std::optional<std::string> reverse_name(const std::string& address) {
    std::uint8_t bytes[16];
    if (inet_pton(AF_INET, address.c_str(), bytes) == 1)
        return fmt::format("{}.{}.{}.{}.in-addr.arpa", bytes[3], bytes[2], bytes[1], bytes[0]);
    if (inet_pton(AF_INET6, address.c_str(), bytes) != 1)
        return std::nullopt;
    std::string name;
    // IPv6 writes its bytes from last to first, low nibble then high nibble: a last byte of 0xab
    // starts the name with "b.a.". That gives 32 labels before "ip6.arpa".
    for (int i = 15; i >= 0; --i)
        name += fmt::format("{:x}.{:x}.", bytes[i] & 0x0f, bytes[i] >> 4);
    return name + "ip6.arpa";
}

Lookup<std::string> parse_name_answer(const std::uint8_t* msg, std::size_t len, int type) {
    const auto malformed = [] {
        return common::err(ResolveError{ResolveError::Kind::Other, "malformed DNS answer"});
    };
    // A DNS message has a 12-byte header and at most 65535 bytes, which also keeps the int
    // conversion below exact.
    if (len < 12 || len > 65535)
        return malformed();
    const int alen = static_cast<int>(len);
    // The length of the (possibly compressed) name at `pos`, and the name when asked for.
    const auto expand = [&](std::size_t pos, std::string* out) -> long {
        char* name = nullptr;
        long consumed = 0;
        if (ares_expand_name(msg + pos, msg, alen, &name, &consumed) != ARES_SUCCESS)
            return -1;
        if (out != nullptr)
            *out = name;
        ares_free_string(name);
        return consumed;
    };
    std::size_t pos = 12;
    // The question count sits at offset 4. Each question is a name plus 4 bytes of type and class,
    // and the questions are skipped.
    for (std::uint16_t i = 0, n = u16(msg + 4); i < n; ++i) {
        const long consumed = expand(pos, nullptr);
        if (consumed < 0 || pos + consumed + 4 > len)
            return malformed();
        pos += consumed + 4;
    }
    std::vector<std::string> names;
    // The answer count sits at offset 6. After its name, each record has type, class, TTL and
    // rdlength (10 bytes), with rdlength at offset 8.
    for (std::uint16_t i = 0, n = u16(msg + 6); i < n; ++i) {
        const long consumed = expand(pos, nullptr);
        if (consumed < 0 || pos + consumed + 10 > len)
            return malformed();
        pos += consumed;
        const std::uint16_t rtype = u16(msg + pos);
        const std::uint16_t rdlength = u16(msg + pos + 8);
        pos += 10;
        if (pos + rdlength > len)
            return malformed();
        // Records of any other type are skipped by their rdlength, so a CNAME in a PTR answer is
        // ignored.
        if (rtype == type) {
            std::string name;
            const long used = expand(pos, &name);
            // The name must fit inside the record's data, although its compression pointers may
            // point to earlier parts of the message.
            if (used < 0 || static_cast<std::size_t>(used) > rdlength)
                return malformed();
            names.push_back(std::move(name));
        }
        pos += rdlength;
    }
    // No matching records gives an empty list, not an error.
    return names;
}

error::Result<HostResolver> HostResolver::create(const std::optional<ResolverConfig>& config) {
    // Building a channel reads the settings now, so that a bad configuration fails here.
    auto channel = open_channel(config);
    if (!channel)
        return common::err(error::Error::from_resolve_error(channel.error()));
    return HostResolver(Settings{config});
}

boost::asio::awaitable<Lookup<std::string>> HostResolver::lookup_cname(std::string name) const {
    // A name that check_name refuses fails as InvalidName without sending any query.
    if (auto invalid = check_name(name))
        co_return common::err(ResolveError{ResolveError::Kind::InvalidName, *invalid});
    // The job owns copies of the configuration and the name, so it does not depend on this
    // resolver while it runs on the pool.
    auto job = [config = settings_.config, name = std::move(name)] {
        // CNAME lookups apply the search domains, while reverse lookups use a plain query because
        // the reverse name is already complete.
        return query_names(config, name, ns_t_cname, true);
    };
    co_return co_await on_blocking_pool(std::move(job));
}

boost::asio::awaitable<Lookup<std::string>> HostResolver::ip_lookup(std::string name) const {
    if (auto invalid = check_name(name))
        co_return common::err(ResolveError{ResolveError::Kind::InvalidName, *invalid});
    auto job = [config = settings_.config, name = std::move(name)] {
        return query_addresses(config, name);
    };
    co_return co_await on_blocking_pool(std::move(job));
}

boost::asio::awaitable<Lookup<std::string>> HostResolver::reverse_lookup(
    std::string address) const {
    auto name = reverse_name(address);
    if (!name) {
        co_return common::err(ResolveError{ResolveError::Kind::InvalidName,
                                           fmt::format("not an IP address: {}", address)});
    }
    auto job = [config = settings_.config, name = std::move(*name)] {
        return query_names(config, name, ns_t_ptr, false);
    };
    co_return co_await on_blocking_pool(std::move(job));
}

}  // namespace vantudb::runtime::resolver
