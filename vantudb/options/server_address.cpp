#include "vantudb/options/server_address.hpp"

#include <arpa/inet.h>

#include <array>
#include <vector>

#include "common/unicode.hpp"
#include "vantudb/options/integer_text.hpp"
#include "vantudb/options/percent.hpp"

namespace vantudb::client::options {

namespace {

// The canonical text of an address of the family (RFC 5952 for IPv6) written as `text`, when
// the whole text is one.
template <int Family, std::size_t Bytes, std::size_t TextSize>
std::optional<std::string> canonical_ip(std::string_view text) {
    const std::string z(text);
    std::array<unsigned char, Bytes> bytes{};
    if (inet_pton(Family, z.c_str(), bytes.data()) != 1)
        return std::nullopt;
    std::array<char, TextSize> out{};
    inet_ntop(Family, bytes.data(), out.data(), out.size());
    return std::string(out.data());
}

std::optional<std::string> canonical_ipv6(std::string_view text) {
    return canonical_ip<AF_INET6, 16, INET6_ADDRSTRLEN>(text);
}

std::string normalise_host(std::string_view host) {
    // Only short texts are tried as IPv4: no dotted quad is longer.
    if (host.size() < 16) {
        if (auto v4 = canonical_ip<AF_INET, 4, INET_ADDRSTRLEN>(host))
            return std::move(*v4);
    }
    if (auto v6 = canonical_ipv6(host))
        return std::move(*v6);
    return common::to_lowercase(host);
}

error::Error invalid_address(std::string_view entry, std::string_view reason) {
    return error::Error::invalid_argument(
        fmt::format("invalid server address {}: {}", entry, reason));
}

// A socket path's components: separators repeated or trailing, and "." anywhere but at the
// start of a relative path, do not count.
std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> out;
    if (path.starts_with('/'))
        out.emplace_back("/");
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view part = path.substr(i, end - i);
        // A leading "." of a relative path stays: "./a.sock" is not "a.sock".
        if (!part.empty() && (part != "." || i == 0))
            out.push_back(part);
        i = end + 1;
    }
    return out;
}

void hash_combine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

ServerAddress ServerAddress::tcp(std::string_view host, std::optional<std::uint16_t> port) {
    return ServerAddress(Tcp{common::to_lowercase(host), port});
}

ServerAddress ServerAddress::unix_socket(std::string path) {
    return ServerAddress(Unix{std::move(path)});
}

error::Result<ServerAddress> ServerAddress::parse(std::string_view entry) {
    if (entry.ends_with(".sock")) {
        std::string path = QV_TRY(percent_decode(entry, "unix domain sockets must be URL-encoded"));
        return unix_socket(std::move(path));
    }

    std::string host;
    std::optional<std::string_view> port_text;
    if (entry.starts_with('[')) {
        const std::size_t close = entry.find(']', 1);
        if (close == std::string_view::npos) {
            return common::err(
                invalid_address(entry, "missing closing ']' in IP literal hostname"));
        }
        auto v6 = canonical_ipv6(entry.substr(1, close - 1));
        if (!v6)
            return common::err(invalid_address(entry, "invalid IPv6 address syntax"));
        host = std::move(*v6);
        const std::string_view rest = entry.substr(close + 1);
        if (rest.starts_with(':')) {
            port_text = rest.substr(1);
        } else if (!rest.empty()) {
            return common::err(invalid_address(
                entry,
                fmt::format("the hostname can only be followed by a port prefixed with ':', got {}",
                            rest)));
        }
    } else {
        const std::size_t colon = entry.find(':');
        const std::string_view name = entry.substr(0, colon);
        if (colon != std::string_view::npos)
            port_text = entry.substr(colon + 1);
        if (name.empty()) {
            return common::err(invalid_address(entry, "the hostname cannot be empty"));
        }
        host = normalise_host(name);
    }

    std::optional<std::uint16_t> port;
    if (port_text) {
        auto value = parse_integer<std::uint16_t>(*port_text);
        if (!value || *value == 0) {
            return common::err(invalid_address(
                entry, fmt::format("the port must be an integer between 1 and 65535, got {}",
                                   *port_text)));
        }
        port = *value;
    }
    return ServerAddress(Tcp{std::move(host), port});
}

std::string ServerAddress::to_string() const {
    if (const Tcp* t = as_tcp())
        return fmt::format("{}:{}", t->host, t->port.value_or(DEFAULT_PORT));
    return as_unix()->path;
}

bool ServerAddress::operator==(const ServerAddress& other) const {
    const Tcp* a = as_tcp();
    const Tcp* b = other.as_tcp();
    if (a != nullptr && b != nullptr) {
        return a->host == b->host &&
               a->port.value_or(DEFAULT_PORT) == b->port.value_or(DEFAULT_PORT);
    }
    if (a != nullptr || b != nullptr)
        return false;
    return path_components(as_unix()->path) == path_components(other.as_unix()->path);
}

std::size_t ServerAddress::hash() const noexcept {
    std::size_t seed = value_.index();
    if (const Tcp* t = as_tcp()) {
        hash_combine(seed, std::hash<std::string_view>{}(t->host));
        hash_combine(seed, t->port.value_or(DEFAULT_PORT));
        return seed;
    }
    for (std::string_view part : path_components(as_unix()->path)) {
        hash_combine(seed, std::hash<std::string_view>{}(part));
    }
    return seed;
}

void debug_fmt(common::DebugWriter& w, const ServerAddress& address) {
    if (const auto* t = address.as_tcp()) {
        w.record("Tcp").field("host", t->host).field("port", t->port);
    } else {
        w.record("Unix").field("path", address.as_unix()->path);
    }
}

}  // namespace vantudb::client::options
