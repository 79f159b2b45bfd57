/*
 * Tests ServerAddress parsing: how hosts and ports are normalised for display, the exact message
 * for each refused entry, and that equality and hashing agree, so equal addresses collapse in an
 * unordered_set. Percent-encoded entries are read as unix socket paths, which show without a port
 * and compare apart from TCP hosts of the same text.
 */
#include "vantudb/options/server_address.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace vantudb::client::options {
namespace {

// Returns the error kind's text, or "parsed as …" for an accepted entry, so an entry that wrongly
// parses shows up as a readable mismatch.
std::string parse_error(std::string_view entry) {
    auto r = ServerAddress::parse(entry);
    if (r)
        return "parsed as " + r->to_string();
    return r.error().kind().to_string();
}

// Hosts and IPv6 literals are lower-cased, non-ASCII included. A port may carry a leading '+' or
// zeros ("h:00080" shows as "h:80"), and IPv6 shows unbracketed and compressed.
TEST(ServerAddressTest, ParsesAndNormalisesHosts) {
    struct Case {
        std::string_view entry;
        std::string_view shown;
    };
    // Percent-encoded entries decode to a socket path and show with no port appended.
    const Case cases[] = {
        {"localhost", "localhost:27017"},
        {"HostA:27018", "hosta:27018"},
        {"h:+27017", "h:27017"},
        {"h:00080", "h:80"},
        {"h:65535", "h:65535"},
        {"127.0.0.1:5", "127.0.0.1:5"},
        {"[::1]:27018", "::1:27018"},
        {"[0:0:0:0:0:0:0:1]", "::1:27017"},
        {"[2001:DB8::0:1]", "2001:db8::1:27017"},
        {"ÄRGER.example", "ärger.example:27017"},
        {"%2Ftmp%2Fdb.sock", "/tmp/db.sock"},
    };
    for (const auto& c : cases) {
        auto address = ServerAddress::parse(c.entry);
        ASSERT_TRUE(address) << c.entry << ": " << address.error().to_string();
        EXPECT_EQ(address->to_string(), c.shown) << c.entry;
    }
    // The port stays absent when not written; it only displays as the default.
    EXPECT_FALSE(ServerAddress::parse("h")->as_tcp()->port.has_value());
}

// Each message is the fixed prefix, then the raw entry, then the reason; for an empty entry that
// leaves just ": …".
TEST(ServerAddressTest, RefusesBadEntriesWithTheirMessages) {
    const std::string prefix = "An invalid argument was provided: invalid server address ";
    struct Case {
        std::string_view entry;
        std::string message;
    };
    // Everything after the first ':' is taken as the port text, so "h:1:2" reports "1:2".
    const Case cases[] = {
        {"", ": the hostname cannot be empty"},
        {":27017", ":27017: the hostname cannot be empty"},
        // An unbracketed IPv6 address splits at its first ':'.
        {"::1", "::1: the hostname cannot be empty"},
        {"h:0", "h:0: the port must be an integer between 1 and 65535, got 0"},
        {"h:65536", "h:65536: the port must be an integer between 1 and 65535, got 65536"},
        {"h:", "h:: the port must be an integer between 1 and 65535, got "},
        {"h:-1", "h:-1: the port must be an integer between 1 and 65535, got -1"},
        {"h:+", "h:+: the port must be an integer between 1 and 65535, got +"},
        {"h:1:2", "h:1:2: the port must be an integer between 1 and 65535, got 1:2"},
        {"[::1", "[::1: missing closing ']' in IP literal hostname"},
        {"[nope]", "[nope]: invalid IPv6 address syntax"},
        {"[::1]x", "[::1]x: the hostname can only be followed by a port prefixed with ':', got x"},
        {"[::1]:0", "[::1]:0: the port must be an integer between 1 and 65535, got 0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_error(c.entry), prefix + c.message) << c.entry;
    }
    // This socket refusal carries neither the "invalid server address" prefix nor the entry.
    EXPECT_EQ(parse_error("%FF.sock"),
              "An invalid argument was provided: unix domain sockets must be URL-encoded");
}

// An absent port equals an explicit 27017, hosts compare without case, and socket paths that
// differ only by an extra "/" or "/./" are equal.
TEST(ServerAddressTest, EqualityAndHashAgree) {
    const auto parse = [](std::string_view e) { return ServerAddress::parse(e).value(); };
    const std::pair<std::string_view, std::string_view> same[] = {
        {"h", "h:27017"},
        {"h:27017", "H:27017"},
        {"%2Ftmp%2F%2Fdb.sock", "%2Ftmp%2F.%2Fdb.sock"},
    };
    for (const auto& [a, b] : same) {
        EXPECT_EQ(parse(a), parse(b)) << a << " vs " << b;
        EXPECT_EQ(std::hash<ServerAddress>{}(parse(a)), std::hash<ServerAddress>{}(parse(b)));
    }
    EXPECT_NE(parse("h:1"), parse("h:2"));
    EXPECT_NE(parse("h"), parse("g"));
    // The same text as a TCP host and as a socket path are different addresses.
    EXPECT_NE(ServerAddress::tcp("x.sock", std::nullopt), ServerAddress::unix_socket("x.sock"));
    // A leading "." keeps a relative path apart from the same name without it.
    EXPECT_NE(ServerAddress::unix_socket("./a.sock"), ServerAddress::unix_socket("a.sock"));

    // "a" and "A:27017" are equal, so three inserts leave two elements.
    std::unordered_set<ServerAddress> set{parse("a"), parse("A:27017"), parse("b")};
    EXPECT_EQ(set.size(), 2u);
}

// The tcp factory lower-cases the host just as parse does.
TEST(ServerAddressTest, TcpConstructorLowerCasesHosts) {
    EXPECT_EQ(ServerAddress::tcp("Node1.Example", 1).to_string(), "node1.example:1");
}

}  // namespace
}  // namespace vantudb::client::options
