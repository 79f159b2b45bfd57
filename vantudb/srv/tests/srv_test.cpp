// SRV and TXT seeding against the test server's loopback DNS server: the domain rule, the TTL,
// the TXT options and their refusals, the merge into the client options, and srvMaxHosts.

#include "vantudb/srv/srv.hpp"

#include <gtest/gtest.h>

#include "testing/test_server.hpp"
#include "vantudb/stream/tests/test_support.hpp"

namespace {

using vantudb::client::options::ClientOptions;
using vantudb::client::options::ResolverConfig;
using vantudb::srv::DomainMismatch;
using vantudb::srv::SrvResolver;
using vantudb::testing_support::message_of;
using vantudb::testing_support::run_to_end;
using Json = nlohmann::json;

// One SRV entry for the test server's DNS table. Priority and weight are always 0, and the port
// defaults to 27017.
Json srv(const std::string& name, const std::string& target, int ttl, int port = 27017) {
    return {{"name", name},     {"type", "SRV"}, {"ttl", ttl}, {"port", port},
            {"target", target}, {"priority", 0}, {"weight", 0}};
}
// One TXT entry with a fixed TTL of 60; each element of strings is one character string of the
// record.
Json txt(const std::string& name, std::vector<std::string> strings) {
    return {{"name", name}, {"type", "TXT"}, {"ttl", 60}, {"strings", strings}};
}

class Srv : public ::testing::Test {
  protected:
    // One DNS server serves the whole suite, and each name holds the records for one case. db
    // mixes TTLs 300 and 60, has upper case in a target and splits its TXT over two strings. bad
    // points outside its domain, and two.example tests a two-label host. rs, twotxt, trailing,
    // caps, ssl, eq and lb carry the TXT cases, and five feeds srvMaxHosts.
    static void SetUpTestSuite() {
        Json records = Json::array({
            srv("_vantudb._tcp.db.corp.example", "Node1.corp.example.", 300),
            srv("_vantudb._tcp.db.corp.example", "node2.corp.example.", 60, 27018),
            txt("db.corp.example", {"authSource=thedb&", "replicaSet=rs0"}),
            srv("_vantudb._tcp.bad.corp.example", "evil.other.example.", 60),
            srv("_vantudb._tcp.two.example", "two.example.", 60),
            srv("_vantudb._tcp.two.example", "a.two.example.", 60),
            srv("_custom._tcp.svc.corp.example", "a.corp.example.", 60),
            srv("_vantudb._tcp.five.corp.example", "h1.corp.example.", 60),
            srv("_vantudb._tcp.five.corp.example", "h2.corp.example.", 60),
            srv("_vantudb._tcp.five.corp.example", "h3.corp.example.", 60),
            srv("_vantudb._tcp.five.corp.example", "h4.corp.example.", 60),
            srv("_vantudb._tcp.five.corp.example", "h5.corp.example.", 60),
            srv("_vantudb._tcp.rs.corp.example", "h1.corp.example.", 60),
            txt("rs.corp.example", {"replicaSet=rs1"}),
            srv("_vantudb._tcp.twotxt.corp.example", "h1.corp.example.", 60),
            txt("twotxt.corp.example", {"authSource=a"}),
            txt("twotxt.corp.example", {"authSource=b"}),
            srv("_vantudb._tcp.trailing.corp.example", "h1.corp.example.", 60),
            txt("trailing.corp.example", {"authSource=a&"}),
            srv("_vantudb._tcp.caps.corp.example", "h1.corp.example.", 60),
            txt("caps.corp.example", {"loadBalanced=TRUE"}),
            srv("_vantudb._tcp.ssl.corp.example", "h1.corp.example.", 60),
            txt("ssl.corp.example", {"ssl=true"}),
            srv("_vantudb._tcp.eq.corp.example", "h1.corp.example.", 60),
            txt("eq.corp.example", {"authSource=a=b"}),
            srv("_vantudb._tcp.lb.corp.example", "h1.corp.example.", 60),
            srv("_vantudb._tcp.lb.corp.example", "h2.corp.example.", 60),
            txt("lb.corp.example", {"loadBalanced=true"}),
            srv("_vantudb._tcp.caps-target.corp.example", "X.CORP.EXAMPLE.", 60),
        });
        testing::TestServerOptions options;
        options.config = {{"dns", {{"records", records}}}};
        // The server is kept in a static pointer and deleted in TearDownTestSuite.
        server_ = new testing::TestServer(testing::TestServer::start(options));
    }
    static void TearDownTestSuite() { delete server_; }

    static ResolverConfig config() {
        // Points the resolver at the server's DNS port on loopback, so the system's configuration
        // is not used.
        return ResolverConfig{{{"127.0.0.1", server_->dns_port()}}, {}};
    }
    static SrvResolver resolver(std::optional<std::string> service = std::nullopt) {
        // Calls value() directly; the tests assume that creation succeeds.
        return SrvResolver::create(config(), std::move(service)).value();
    }

    // A per-test context, passed to run_to_end together with each coroutine.
    boost::asio::io_context io;
    static inline testing::TestServer* server_ = nullptr;
};

TEST_F(Srv, HostsComeInAnswerOrderLowerCasedWithTheSmallestTtl) {
    // db.corp.example gives Node1 with TTL 300 and node2 with TTL 60 on port 27018.
    auto config = run_to_end(io, resolver().resolve_client_options("db.corp.example"));
    ASSERT_TRUE(config.ok()) << config.error().to_string();
    // Answer order is kept; get_srv_hosts neither sorts nor weights the records.
    ASSERT_EQ(config->hosts.size(), 2u);
    EXPECT_EQ(config->hosts[0].to_string(), "node1.corp.example:27017");
    EXPECT_EQ(config->hosts[1].to_string(), "node2.corp.example:27018");
    // The smaller of 300 and 60.
    EXPECT_EQ(config->min_ttl.as_secs(), 60u);
    // The record's strings join without a separator: "authSource=thedb&replicaSet=rs0".
    EXPECT_EQ(config->auth_source, "thedb");
    EXPECT_EQ(config->replica_set, "rs0");
}

TEST_F(Srv, DomainRule) {
    // The target of "bad" is evil.other.example, which lacks corp.example, the domain left after
    // dropping "bad".
    auto bad = run_to_end(io, resolver().get_srv_hosts("bad.corp.example", DomainMismatch::Error));
    ASSERT_FALSE(bad.ok());
    // The target appears without its trailing dot.
    EXPECT_EQ(message_of(bad.error()),
              "SRV lookup for bad.corp.example returned result evil.other.example, which does not "
              "match domain name corp.example");
    // Skip drops the only target, and the empty result is itself an error.
    auto skipped =
        run_to_end(io, resolver().get_srv_hosts("bad.corp.example", DomainMismatch::Skip));
    ASSERT_FALSE(skipped.ok());
    EXPECT_EQ(message_of(skipped.error()), "SRV lookup for bad.corp.example returned no records");

    // Two labels: the domain is both; the name itself is no host of it.
    auto two = run_to_end(io, resolver().get_srv_hosts("two.example", DomainMismatch::Skip));
    ASSERT_TRUE(two.ok()) << two.error().to_string();
    ASSERT_EQ(two->hosts.size(), 1u);
    EXPECT_EQ(two->hosts[0].to_string(), "a.two.example:27017");

    // No records exist for this name; the test checks only the DnsResolve kind, not a message.
    auto missing =
        run_to_end(io, resolver().get_srv_hosts("none.corp.example", DomainMismatch::Error));
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().kind().is<vantudb::error::ErrorKind::DnsResolve>());

    // The service "custom" makes the query _custom._tcp.svc.corp.example.
    auto custom =
        run_to_end(io, resolver("custom").get_srv_hosts("svc.corp.example", DomainMismatch::Error));
    EXPECT_TRUE(custom.ok());

    // Letter case makes no other domain; the host is kept in lower case.
    auto caps =
        run_to_end(io, resolver().get_srv_hosts("caps-target.corp.example", DomainMismatch::Error));
    ASSERT_TRUE(caps.ok()) << caps.error().to_string();
    ASSERT_EQ(caps->hosts.size(), 1u);
    // The target is kept because the domain comparison ignores case, and it is printed in lower
    // case.
    EXPECT_EQ(caps->hosts[0].to_string(), "x.corp.example:27017");
}

TEST_F(Srv, TxtRefusals) {
    struct Case {
        const char* host;
        std::string text;
    };
    // Each case fails at a different step. trailing leaves an empty pair after its final '&', eq
    // has two '=', and twotxt has two records. caps gives an upper-case value, quoted after the
    // lower-cased key, and ssl has a key outside the three.
    const std::vector<Case> cases{
        {"trailing.corp.example", "TXT record string '' is not a value `key=value` option pair"},
        {"eq.corp.example",
         "TXT record string 'authSource=a=b' is not a value `key=value` option pair"},
        {"twotxt.corp.example",
         "TXT lookup for twotxt.corp.example returned more than one record, but more than one are "
         "not allowed with 'vantudb+srv'"},
        {"caps.corp.example",
         "TXT record option 'loadbalanced=TRUE' was returned, only 'true' and 'false' are allowed "
         "values."},
        {"ssl.corp.example",
         "TXT record option 'ssl' was returned, but only 'authSource', 'replicaSet', and "
         "'loadBalanced' are allowed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        // This goes through resolve_client_options, so the SRV step succeeds first for every case
        // host.
        auto r = run_to_end(io, resolver().resolve_client_options(c.host));
        ASSERT_FALSE(r.ok());
        // Every TXT refusal is a DnsResolve error, like the SRV ones.
        EXPECT_TRUE(r.error().kind().is<vantudb::error::ErrorKind::DnsResolve>());
        EXPECT_EQ(message_of(r.error()), c.text);
    }
}

TEST_F(Srv, SeedingMergesTxtOptionsAndAppliesSrvMaxHosts) {
    ClientOptions options;
    options.resolver_config = config();
    options.credential.emplace();
    options.credential->username = "u";
    // false means the string gave no authSource.
    auto seeded = run_to_end(io, vantudb::srv::seed_from_srv(options, "rs.corp.example", false));
    ASSERT_TRUE(seeded.ok()) << seeded.error().to_string();
    // replicaSet comes from the TXT record of rs.corp.example; TLS was unset and is switched on.
    EXPECT_EQ(options.replica_set, "rs1");
    ASSERT_TRUE(options.tls);
    EXPECT_TRUE(options.tls->is_enabled());
    ASSERT_TRUE(options.srv_info);
    EXPECT_EQ(options.srv_info->hostname, "rs.corp.example");

    ClientOptions five;
    five.resolver_config = config();
    // Two of the five hosts, picked at random; the five records are distinct, so the two differ.
    five.srv_max_hosts = 2;
    ASSERT_TRUE(run_to_end(io, vantudb::srv::seed_from_srv(five, "five.corp.example", false)).ok());
    EXPECT_EQ(five.hosts.size(), 2u);
    EXPECT_NE(five.hosts[0], five.hosts[1]);
    // The same options are seeded again; zero means no limit, and the hosts are replaced by all
    // five.
    five.srv_max_hosts = 0;
    ASSERT_TRUE(run_to_end(io, vantudb::srv::seed_from_srv(five, "five.corp.example", false)).ok());
    EXPECT_EQ(five.hosts.size(), 5u);

    ClientOptions conflict;
    conflict.resolver_config = config();
    // rs brings replicaSet from its TXT record, which meets srvMaxHosts only in the merge.
    conflict.srv_max_hosts = 2;
    auto refused = run_to_end(io, vantudb::srv::seed_from_srv(conflict, "rs.corp.example", false));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(message_of(refused.error()), "srvMaxHosts and replicaSet cannot both be present");
}

TEST_F(Srv, TxtAuthSourceOnlyWhereTheStringGaveNone) {
    // A TXT authSource "txtdb" with no hosts, applied directly without DNS.
    vantudb::srv::ResolvedConfig resolved{{}, vantudb::Duration::from_secs(60), "txtdb", {}, {}};
    ClientOptions given;
    given.credential.emplace();
    given.credential->source = "strdb";
    // true says the string named an authSource, so strdb stays.
    ASSERT_TRUE(vantudb::srv::apply_resolved_config(given, "h", resolved, true).ok());
    EXPECT_EQ(given.credential->source, "strdb");
    ClientOptions user;
    user.credential.emplace();
    user.credential->source = "admin";  // the default filled in, not given by the string
    ASSERT_TRUE(vantudb::srv::apply_resolved_config(user, "h", resolved, false).ok());
    EXPECT_EQ(user.credential->source, "txtdb");
    ClientOptions none;
    // Without a credential the TXT value is dropped, and no credential is created.
    ASSERT_TRUE(vantudb::srv::apply_resolved_config(none, "h", resolved, false).ok());
    EXPECT_FALSE(none.credential);
}

// Whole connection strings, parsed and seeded through the client options.
class SrvParse : public Srv {
  protected:
    vantudb::error::Result<ClientOptions> parse(std::string_view text) {
        // Parses a whole connection string with the resolver pointed at the test DNS server and
        // runs the result on io.
        return run_to_end(io, ClientOptions::parse(text).resolver_config(config()).run());
    }
};

TEST_F(SrvParse, SeedsHostsTlsTtlAndTxtOptions) {
    // The same hosts and TXT record as in the first test, seen through parsing.
    auto options = parse("vantudb+srv://u@db.corp.example/");
    ASSERT_TRUE(options.ok()) << options.error().to_string();
    ASSERT_EQ(options->hosts.size(), 2u);
    EXPECT_EQ(options->hosts[0].to_string(), "node1.corp.example:27017");
    EXPECT_EQ(options->hosts[1].to_string(), "node2.corp.example:27018");
    ASSERT_TRUE(options->srv_info);
    EXPECT_EQ(options->srv_info->hostname, "db.corp.example");
    EXPECT_EQ(options->srv_info->min_ttl.as_secs(), 60u);
    ASSERT_TRUE(options->tls);
    EXPECT_TRUE(options->tls->is_enabled());
    EXPECT_EQ(options->replica_set, "rs0");
    ASSERT_TRUE(options->credential);
    // The TXT authSource lands because the string named a user but no authSource.
    EXPECT_EQ(options->credential->source, "thedb");

    // What the string sets wins over the TXT record; TLS stays as the string leaves it.
    auto own = parse("vantudb+srv://u@db.corp.example/?authSource=mine&replicaSet=own&tls=false");
    ASSERT_TRUE(own.ok()) << own.error().to_string();
    EXPECT_EQ(own->credential->source, "mine");
    EXPECT_EQ(own->replica_set, "own");
    ASSERT_TRUE(own->tls);
    EXPECT_FALSE(own->tls->is_enabled());

    // Without a credential the TXT authSource has nowhere to go.
    auto anonymous = parse("vantudb+srv://db.corp.example/");
    ASSERT_TRUE(anonymous.ok()) << anonymous.error().to_string();
    EXPECT_FALSE(anonymous->credential);

    auto custom = parse("vantudb+srv://svc.corp.example/?srvServiceName=custom");
    ASSERT_TRUE(custom.ok()) << custom.error().to_string();
    ASSERT_EQ(custom->hosts.size(), 1u);
    // svc's only target, a.corp.example, lies inside corp.example.
    EXPECT_EQ(custom->hosts[0].to_string(), "a.corp.example:27017");

    // five has five records; the limit keeps two, and zero keeps all five.
    auto two = parse("vantudb+srv://five.corp.example/?srvMaxHosts=2");
    ASSERT_TRUE(two.ok()) << two.error().to_string();
    EXPECT_EQ(two->hosts.size(), 2u);
    auto all = parse("vantudb+srv://five.corp.example/?srvMaxHosts=0");
    ASSERT_TRUE(all.ok()) << all.error().to_string();
    EXPECT_EQ(all->hosts.size(), 5u);
}

TEST_F(SrvParse, Refusals) {
    struct Case {
        const char* text;
        std::string message;
        bool dns;
    };
    // dns tells which failures are DnsResolve errors. The lookup and TXT failures are; the
    // srvMaxHosts conflicts and the validation failure are not.
    const std::vector<Case> cases{
        {"vantudb+srv://bad.corp.example/",
         "SRV lookup for bad.corp.example returned result evil.other.example, which does not "
         "match domain name corp.example",
         true},
        {"vantudb+srv://ssl.corp.example/",
         "TXT record option 'ssl' was returned, but only 'authSource', 'replicaSet', and "
         "'loadBalanced' are allowed",
         true},
        {"vantudb+srv://eq.corp.example/",
         "TXT record string 'authSource=a=b' is not a value `key=value` option pair", true},
        {"vantudb+srv://twotxt.corp.example/",
         "TXT lookup for twotxt.corp.example returned more than one record, but more than one "
         "are not allowed with 'vantudb+srv'",
         true},
        {"vantudb+srv://none.corp.example/", "", true},
        // The TXT replicaSet and loadBalanced meet srvMaxHosts only after the lookups.
        {"vantudb+srv://rs.corp.example/?srvMaxHosts=1",
         "srvMaxHosts and replicaSet cannot both be present", false},
        {"vantudb+srv://lb.corp.example/?srvMaxHosts=1",
         "srvMaxHosts and loadBalanced=true cannot both be present", false},
        // Validation sees the seeded options.
        {"vantudb+srv://lb.corp.example/", "cannot specify multiple seeds with loadBalanced=true",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse(c.text);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind().is<vantudb::error::ErrorKind::DnsResolve>(), c.dns);
        // none.corp.example has an empty message, so only its kind is checked.
        if (!c.message.empty()) {
            EXPECT_EQ(message_of(r.error()), c.message);
        }
    }
}

}  // namespace
