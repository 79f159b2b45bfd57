#include "vantudb/options/client_options.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "vantudb/options/tests/refusal.hpp"

namespace vantudb::client::options {
namespace {

boost::asio::awaitable<void> parse_into(std::string text,
                                        std::optional<error::Result<ClientOptions>>& out) {
    out.emplace(co_await ClientOptions::parse(text).run());
}

error::Result<ClientOptions> parse(std::string_view text) {
    boost::asio::io_context io;
    std::optional<error::Result<ClientOptions>> out;
    boost::asio::co_spawn(io, parse_into(std::string(text), out), boost::asio::detached);
    io.run();
    return std::move(*out);
}

std::string refusal(std::string_view text) {
    return testing::refusal_message(parse(text));
}

TEST(ClientOptionsTest, FillsTheDefaultAuthenticationSource) {
    struct Case {
        std::string_view text;
        std::string_view source;
    };
    const Case cases[] = {
        {"vantudb://u@h", "admin"},
        {"vantudb://u@h/db1", "db1"},
        {"vantudb://u@h/db1?authSource=other", "other"},
        {"vantudb://u@h/db1?authMechanism=SCRAM-SHA-256", "db1"},
        {"vantudb://u@h?authMechanism=VANTUDB-CR", "admin"},
        {"vantudb://u:p@h?authMechanism=PLAIN", "$external"},
        {"vantudb://u:p@h/db1?authMechanism=PLAIN", "db1"},
        {"vantudb://u@h/db1?authMechanism=GSSAPI", "$external"},
        {"vantudb://h/db1?authMechanism=VANTUDB-X509", "$external"},
        {"vantudb://h/db1?authMechanism=VANTUDB-AWS", "$external"},
        {"vantudb://h/db1?authMechanism=VANTUDB-OIDC", "$external"},
    };
    for (const auto& c : cases) {
        auto options = parse(c.text);
        ASSERT_TRUE(options) << c.text << ": " << options.error().to_string();
        ASSERT_TRUE(options->credential) << c.text;
        EXPECT_EQ(options->credential->source, c.source) << c.text;
    }

    auto plain = parse("vantudb://u@h");
    EXPECT_EQ(plain->credential->username, "u");
    EXPECT_FALSE(plain->credential->password || plain->credential->mechanism);
    EXPECT_FALSE(parse("vantudb://h")->credential);
}

TEST(ClientOptionsTest, CarriesTheStringOver) {
    auto options = parse(
        "vantudb://a,b:2/"
        "db?readPreference=secondary&maxStalenessSeconds=90&appName=x&tlsCAFile=ca.pem"
        "&maxPoolSize=4&heartbeatFrequencyMS=600&waitQueueTimeoutMS=5&uuidRepresentation="
        "pythonLegacy");
    ASSERT_TRUE(options) << options.error().to_string();
    ASSERT_EQ(options->hosts.size(), 2u);
    EXPECT_EQ(options->hosts[1].to_string(), "b:2");
    EXPECT_EQ(options->default_database, "db");
    EXPECT_EQ(options->app_name, "x");
    EXPECT_EQ(options->max_pool_size, 4u);
    EXPECT_EQ(options->heartbeat_freq, Duration::from_millis(600));
    ASSERT_TRUE(options->tls);
    EXPECT_EQ(options->tls->options()->ca_file_path, std::filesystem::path("ca.pem"));
    ASSERT_TRUE(options->selection_criteria);
    EXPECT_EQ(common::debug_string(*options->selection_criteria),
              "ReadPreference(Secondary { options: Some(ReadPreferenceOptions { tag_sets: None, "
              "max_staleness: Some(90s), hedge: None }) })");
    EXPECT_FALSE(options->srv_info || options->resolver_config || options->retry_reads);

    // No TLS key leaves TLS unset on a host list.
    EXPECT_FALSE(parse("vantudb://h")->tls);
}

TEST(ClientOptionsTest, RefusesWhatValidationForbids) {
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    const Case cases[] = {
        {"vantudb://h?socketTimeoutMS=1000", "socketTimeoutMS is not supported by this driver"},
        {"vantudb://a,b?directConnection=true",
         "cannot specify multiple seeds with directConnection=true"},
        {"vantudb://h?w=0&journal=true", "write concern cannot have w=0 and j=true"},
        {"vantudb://a,b?loadBalanced=true", "cannot specify multiple seeds with loadBalanced=true"},
        {"vantudb://h?loadBalanced=true&replicaSet=rs",
         "cannot specify replicaSet with loadBalanced=true"},
        {"vantudb://h?loadBalanced=true&directConnection=true",
         "cannot specify directConnection=true with loadBalanced=true"},
        {"vantudb://h?maxPoolSize=0", "cannot specify maxPoolSize=0"},
        {"vantudb://h?maxConnecting=0", "cannot specify maxConnecting=0"},
        {"vantudb://h?readPreference=secondary&maxStalenessSeconds=60",
         "invalid max_staleness value: must be at least 90 seconds"},
        {"vantudb://h?readPreference=secondary&maxStalenessSeconds=0",
         "invalid max_staleness value: must be at least 90 seconds"},
        {"vantudb://h?readPreference=nearest&maxStalenessSeconds=100&heartbeatFrequencyMS=100000",
         "invalid max_staleness value: must be at least 110 seconds"},
        {"vantudb://h?heartbeatFrequencyMS=499",
         "'heartbeat_freq' must be at least 500ms, but 499ms was given"},
        // A connection-string refusal comes first.
        {"vantudb://h?socketTimeoutMS=1&bogus=1", "bogus is an invalid option"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal(c.text), c.message) << c.text;

    for (std::string_view accepted :
         {"vantudb://a?directConnection=true", "vantudb://h?w=majority&journal=true",
          "vantudb://h?minPoolSize=0", "vantudb://h?heartbeatFrequencyMS=500",
          "vantudb://h?loadBalanced=true",
          "vantudb://h?readPreference=secondary&maxStalenessSeconds=90"}) {
        auto r = parse(accepted);
        EXPECT_TRUE(r) << accepted << ": " << r.error().to_string();
    }
}

TEST(ClientOptionsTest, ValidateChecksOptionsBuiltByHand) {
    ClientOptions options;
    options.hosts = {ServerAddress::tcp("a", std::nullopt)};
    options.selection_criteria = selection_criteria::SelectionCriteria::from_predicate(
        [](const sdam::ServerInfo&) { return true; });
    options.heartbeat_freq = Duration(0, 499'999'999);
    auto r = options.validate();
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error().kind().to_string(),
        "An invalid argument was provided: 'heartbeat_freq' must be at least 500ms, but 499ms "
        "was given");
}

TEST(ClientOptionsTest, DriverInfoTreatsAbsentAsEmpty) {
    const DriverInfo a{"tool", std::nullopt, "x"};
    const DriverInfo b{"tool", "", "x"};
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_NE(a, (DriverInfo{"tool", "1", "x"}));
}

}  // namespace
}  // namespace vantudb::client::options
