// GSSAPI's properties, service principal and security-layer message, and logins through a
// throwaway KDC.

#include "vantudb/auth/gssapi.hpp"

#include <gtest/gtest.h>

#include "testing/test_server.hpp"
#include "vantudb/auth/host_lookups.hpp"
#include "vantudb/auth/tests/support.hpp"

namespace vantudb::client::auth::gssapi {
namespace {

using testing_support::message_of;

// Builds a GSSAPI credential for a user whose name carries a realm, so each case differs only in
// its mechanism properties; passing std::nullopt leaves the properties unset.
Credential with_properties(std::optional<bson::Document> properties) {
    Credential c;
    c.username = "alice@QUARVEL.TEST";
    c.mechanism = AuthMechanism::Gssapi;
    c.mechanism_properties = std::move(properties);
    return c;
}

TEST(GssapiTest, PropertiesAndServicePrincipal) {
    using M = HostCanonicalizationMode;
    // Booleans map to the two ends of the range: true to ForwardAndReverse and false to None.
    // Strings name a mode directly.
    const std::pair<bson::Document, M> modes[] = {
        {{{"CANONICALIZE_HOST_NAME", true}}, M::ForwardAndReverse},
        {{{"CANONICALIZE_HOST_NAME", false}}, M::None},
        {{{"CANONICALIZE_HOST_NAME", "forward"}}, M::Forward},
        {{{"CANONICALIZE_HOST_NAME", "forwardAndReverse"}}, M::ForwardAndReverse},
        {{{"CANONICALIZE_HOST_NAME", "none"}}, M::None},
    };
    for (const auto& [document, mode] : modes)
        EXPECT_EQ(
            GssapiProperties::from_credential(with_properties(document))->canonicalize_host_name,
            mode);
    // Strings are matched case-sensitively, so "Forward" is refused although "forward" is
    // accepted. A number is refused for its type, whatever its value.
    const std::pair<bson::Document, std::string> refused[] = {
        {{{"CANONICALIZE_HOST_NAME", "Forward"}},
         "Invalid CANONICALIZE_HOST_NAME value: Forward. Valid values are 'none', 'forward', "
         "'forwardAndReverse'"},
        {{{"CANONICALIZE_HOST_NAME", 1}}, "CANONICALIZE_HOST_NAME must be a string or boolean"},
    };
    for (const auto& [document, reason] : refused) {
        auto read = GssapiProperties::from_credential(with_properties(document));
        ASSERT_FALSE(read);
        // Every refusal carries the "GSSAPI failure: " prefix ahead of the specific reason.
        EXPECT_EQ(message_of(read.error()), "GSSAPI failure: " + reason);
    }

    // With no properties at all the defaults apply, so the service part of the principal comes out
    // as vantudb.
    const auto defaults = GssapiProperties::from_credential(with_properties(std::nullopt)).value();
    // The realm is the part of the username after '@', and the host keeps its given case. A
    // username with no '@' yields a principal with no realm suffix, as the next check shows.
    EXPECT_EQ(service_principal_name(defaults, "Db.Example", "alice@REALM"),
              "vantudb/Db.Example@REALM");
    EXPECT_EQ(service_principal_name(defaults, "h", "alice"), "vantudb/h");
    const auto named =
        GssapiProperties::from_credential(
            with_properties(bson::Document{
                {"SERVICE_NAME", "svc"}, {"SERVICE_REALM", "OTHER"}, {"SERVICE_HOST", 5}}))
            .value();
    // SERVICE_NAME and SERVICE_REALM override the defaults, and the explicit realm wins over the
    // one in the username.
    EXPECT_EQ(service_principal_name(named, "h", "alice@REALM"), "svc/h@OTHER");
    // A SERVICE_HOST that is not a string is dropped without an error, which leaves service_host
    // empty.
    EXPECT_FALSE(named.service_host);

    // The message is a first byte of 1 and three zero bytes, followed by the user name as raw
    // bytes with no terminator.
    EXPECT_EQ(security_layer_message("alice"), (Bytes{1, 0, 0, 0, 'a', 'l', 'i', 'c', 'e'}));
}

// A PTR answer whose record name points back at the question; every truncation of it is refused
// without reading past its end.
TEST(GssapiTest, NameAnswers) {
    using namespace std::string_view_literals;
    // Copies the characters byte for byte, embedded NULs included. This is why the literal below
    // is a string_view with the sv suffix rather than a C string, which would stop at the first
    // NUL.
    const auto bytes = [](std::string_view text) {
        return std::vector<std::uint8_t>(text.begin(), text.end());
    };
    // Header (one question, one answer); the question (PTR, IN); the answer's name pointing at the
    // question, its type, class, TTL and rdlength (8, one byte short); the name db.test.
    const auto answer = bytes(
        "\0\1\x81\x80\0\1\0\1\0\0\0\0"
        "\1"
        "1\1"
        "0\1"
        "0\3"
        "127\7"
        "in-addr\4"
        "arpa\0\0\x0c\0\1"
        "\xc0\x0c\0\x0c\0\1\0\0\0\x3c\0\x08"
        "\2"
        "db\4"
        "test\0"sv);
    // Patches the rdlength: the tenth byte from the end is its low byte, and 9 covers the whole
    // encoded name that follows. Only this patched copy is expected to parse.
    auto fixed = answer;
    fixed[fixed.size() - 10] = 9;
    auto names = runtime::resolver::parse_name_answer(fixed.data(), fixed.size(), 12);
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, std::vector<std::string>{"db.test"});
    // The unpatched answer, whose rdlength stops one byte short of the name's end, must be
    // refused.
    EXPECT_FALSE(runtime::resolver::parse_name_answer(answer.data(), answer.size(), 12));
    // Every strict prefix of the valid answer, from zero bytes up to one byte short, must be
    // refused rather than read past its end.
    for (std::size_t length = 0; length < fixed.size(); ++length) {
        std::vector<std::uint8_t> cut(fixed.begin(), fixed.begin() + length);
        EXPECT_FALSE(runtime::resolver::parse_name_answer(cut.data(), cut.size(), 12)) << length;
    }
    // An IPv6 address is expanded to all 32 nibbles, least significant first, under ip6.arpa. A
    // host name is not an address and yields nothing.
    EXPECT_EQ(runtime::resolver::reverse_name("::1"),
              "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa");
    EXPECT_FALSE(runtime::resolver::reverse_name("db.test"));
}

TEST(GssapiLoginTest, CanonicalisationThroughTheLoopbackDns) {
    auto server = ::testing::TestServer::start(
        {.config = {
             {"dns",
              {{"records",
                {{{"name", "alias.test"}, {"type", "CNAME"}, {"target", "db.test"}},
                 {{"name", "db.test"}, {"type", "A"}, {"address", "127.0.0.1"}},
                 {{"name", "bare.test"}, {"type", "A"}, {"address", "127.0.0.9"}},
                 {{"name", "1.0.0.127.in-addr.arpa"}, {"type", "PTR"}, {"target", "Reverse.Test."}},
                 {{"name", "six.test"}, {"type", "AAAA"}, {"address", "::1"}},
                 {{"name",
                   "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0."
                   "ip6.arpa"},
                  {"type", "PTR"},
                  {"target", "six-reverse.test"}},
                 {{"name", "idn.test"}, {"type", "A"}, {"address", "127.0.0.10"}},
                 {{"name", "10.0.0.127.in-addr.arpa"},
                  {"type", "PTR"},
                  {"target", "XN--bcher-kva.test."}}}}}}}});
    // Points the resolver only at the test server's DNS port, so each lookup sees the records
    // configured above and nothing else.
    options::resolver_config::ResolverConfig config;
    config.name_servers.push_back({"127.0.0.1", server.dns_port()});
    using M = HostCanonicalizationMode;
    // Each case gives the host, the mode, and the expected name, or "error" when
    // canonicalize_hostname fails. A trailing dot is dropped and reverse answers are lowered, so
    // Reverse.Test. becomes reverse.test. A punycode PTR target comes back in its Unicode form.
    const std::tuple<std::string, M, std::string> cases[] = {
        {"alias.test.", M::Forward, "alias.test"},
        {"db.test", M::Forward, "error"},  // no CNAME record
        {"db.test", M::ForwardAndReverse, "reverse.test"},
        {"bare.test", M::ForwardAndReverse, "bare.test"},        // no PTR record
        {"six.test", M::ForwardAndReverse, "six-reverse.test"},  // IPv6 only
        {"idn.test", M::ForwardAndReverse, "b\u00fccher.test"},
        {"127.0.0.1", M::ForwardAndReverse, "reverse.test"},  // an address is its own answer
        {"bad..name", M::ForwardAndReverse, "error"},
        {"nosuch.test", M::ForwardAndReverse, "error"},
        {"Any.Host", M::None, "Any.Host"},
    };
    // The lookups finish on the fallback runtime's blocking pool, whose thread may still hold this
    // context's executor just after waking the lookup: the context outlives the test.
    static boost::asio::io_context io;
    for (const auto& [host, mode, expected] : cases) {
        // run_to_end drives the canonicalisation coroutine on io until it completes and returns
        // its result.
        auto canonical = testing_support::run_to_end(io, canonicalize_hostname(host, mode, config));
        EXPECT_EQ(canonical ? *canonical : "error", expected) << host;
    }
}

TEST(GssapiLoginTest, ThroughAThrowawayKdc) {
    // An empty gssapi section starts a KDC alongside the server; its ccache and its Kerberos
    // config file are read from the server below.
    auto server = ::testing::TestServer::start({.config = {{"gssapi", nlohmann::json::object()}}});
    const std::string ccache = server.krb5_ccache();
    // Points the Kerberos library at the throwaway KDC's config and credential cache only for the
    // life of this scope.
    test::ScopedEnv kerberos{{"KRB5_CONFIG", server.krb5_config_file().c_str()},
                             {"KRB5CCNAME", ccache.c_str()}};
    test::Login login;
    const auto address = options::ServerAddress::tcp("127.0.0.1", server.port());
    auto ok = login.open(address, with_properties(bson::Document{{"SERVICE_HOST", "localhost"}}));
    ASSERT_TRUE(ok) << message_of(ok.error());

    // A service the KDC does not know fails while the context is made, before anything is sent.
    const std::size_t starts = server.commands("saslStart").size();
    // The unknown service name is the only difference from the successful login above.
    auto unknown = login.open(address, with_properties(bson::Document{{"SERVICE_HOST", "localhost"},
                                                                      {"SERVICE_NAME", "nosuch"}}));
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(message_of(unknown.error())
                    .starts_with("GSSAPI failure: Failed to initialize GSSAPI context: "))
        << message_of(unknown.error());
    // The count taken just before the failing login is unchanged, so no saslStart went out for it.
    EXPECT_EQ(server.commands("saslStart").size(), starts);
}

}  // namespace
}  // namespace vantudb::client::auth::gssapi
