#include "vantudb/options/connection_string.hpp"

#include <gtest/gtest.h>

#include "vantudb/options/tests/refusal.hpp"

namespace vantudb::client::options {
namespace {

using concern::Acknowledgment;
using selection_criteria::ReadPreference;
using selection_criteria::TagSet;

ConnectionString parse(std::string_view text) {
    auto r = ConnectionString::try_from(text);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().to_string());
    return r ? std::move(r).value() : ConnectionString{};
}

// The message of the InvalidArgument error the text is refused with.
std::string refusal(std::string_view text) {
    return testing::refusal_message(ConnectionString::try_from(text));
}

TEST(ConnectionStringTest, RefusesWithExactMessages) {
    struct Case {
        std::string_view text;
        std::string_view message;
    };
    const Case cases[] = {
        // Grammar.
        {"localhost", "connection string contains no scheme"},
        {"VANTUDB://h", "unsupported connection string scheme: VANTUDB"},
        {"vantudb+SRV://h", "unsupported connection string scheme: vantudb+SRV"},
        {"vantudb://", "invalid server address : the hostname cannot be empty"},
        {"vantudb://a,,b", "invalid server address : the hostname cannot be empty"},
        {"vantudb://u@s@h", "username must be URL encoded"},
        {"vantudb://u:p%zz@h", "password cannot contain unescaped %"},
        {"vantudb://u:p%4@h", "password cannot contain unescaped %"},
        {"vantudb://u%FF@h", "username must be URL encoded"},
        {"vantudb://:pw@h",
         "username and mechanism both not provided, but authentication was requested"},
        {"vantudb://@h",
         "username and mechanism both not provided, but authentication was requested"},
        {"vantudb://h/db%24", "illegal character in database name: $"},
        {"vantudb://h/a b", "illegal character in database name:  "},
        {"vantudb://h/%FF", "database name must be URL encoded"},
        {"vantudb+srv://a,b", "exactly one host must be specified with 'vantudb+srv'"},
        {"vantudb+srv://h:27017", "a port cannot be specified with 'vantudb+srv'"},
        {"vantudb+srv://%2Ftmp%2Fx.sock", "unix sockets cannot be used with 'vantudb+srv'"},
        {"vantudb://h?srvServiceName=x", "srvServiceName cannot be specified with a non-SRV URI"},
        {"vantudb://h?srvMaxHosts=0", "srvMaxHosts cannot be specified with a non-SRV URI"},
        {"vantudb+srv://h?srvMaxHosts=2&replicaSet=rs",
         "srvMaxHosts and replicaSet cannot both be present"},
        {"vantudb+srv://h?srvMaxHosts=2&loadBalanced=true",
         "srvMaxHosts and loadBalanced=true cannot both be present"},
        // Option text.
        {"vantudb://h?&", "connection string option is not a 'key=value' pair: "},
        {"vantudb://h?appName=a&", "connection string option is not a 'key=value' pair: "},
        {"vantudb://h?appname", "connection string option is not a 'key=value' pair: appname"},
        {"vantudb://h?appName=a&APPNAME=b",
         "repeated options are not allowed in the connection string"},
        {"vantudb://h?appnam=x",
         "appnam is an invalid option. An option with a similar name exists: appname"},
        {"vantudb://h?foo=1", "foo is an invalid option"},
        {"vantudb://h?compressors=zlib",
         "compressors is an invalid option. An option with a similar name exists: compressors"},
        {"vantudb://h?adaptiveRetries=true",
         "adaptiveretries is an invalid option. An option with a similar name exists: "
         "adaptiveretries"},
        {"vantudb://h?app%4Eame=x",
         "app%4eame is an invalid option. An option with a similar name exists: appname"},
        {"vantudb://h?uuidrep=x",
         "uuidrep is an invalid option. An option with a similar name exists: uuidRepresentation"},
        // Values.
        {"vantudb://h?journal=TRUE", "connection string `journal` option must be a boolean"},
        {"vantudb://h?connectTimeoutMS=-1",
         "connection string `connecttimeoutms` option must be a non-negative integer"},
        {"vantudb://h?connectTimeoutMS=18446744073709551616",
         "connection string `connecttimeoutms` option must be a non-negative integer"},
        {"vantudb://h?maxPoolSize=-5",
         "connection string `maxpoolsize` argument must be a positive integer"},
        {"vantudb://h?maxPoolSize=4294967296",
         "connection string `maxpoolsize` argument must be a positive integer"},
        {"vantudb://h?maxPoolSize=",
         "connection string `maxpoolsize` argument must be a positive integer"},
        {"vantudb://h?w=-1", "connection string `w` option cannot be a negative integer"},
        {"vantudb://h?readPreference=fastest", "'fastest' is not a valid read preference"},
        {"vantudb://h?readPreference=FASTEST", "'fastest' is not a valid read preference"},
        {"vantudb://h?serverMonitoringMode=Fast%22",
         "\"fast\\\"\" is not a valid server monitoring mode"},
        {"vantudb://h?readPreference=secondary&readPreferenceTags=dc",
         "'dc' is not a valid read preference tag (which must be of the form 'key:value'"},
        {"vantudb://h?readPreferenceTags=dc:ny",
         "cannot set read preference tags without also setting read preference mode"},
        {"vantudb://h?readPreference=primary&readPreferenceTags=dc:ny",
         "read preference tags can only be specified when a non-primary mode is specified"},
        {"vantudb://h?maxStalenessSeconds=120",
         "cannot set max staleness without also setting read preference mode"},
        {"vantudb://h?readPreference=primary&maxStalenessSeconds=120",
         "max staleness can only be specified when a non-primary mode is specified"},
        {"vantudb://h?maxStalenessSeconds=-2",
         "maxStalenessSeconds must be -1 or positive, instead got -2"},
        {"vantudb://h?maxStalenessSeconds=abc",
         "invalid maxStalenessSeconds value: invalid digit found in string"},
        {"vantudb://h?maxStalenessSeconds=",
         "invalid maxStalenessSeconds value: cannot parse integer from empty string"},
        {"vantudb://h?maxStalenessSeconds=9223372036854775808",
         "invalid maxStalenessSeconds value: number too large to fit in target type"},
        {"vantudb://h?maxStalenessSeconds=-9223372036854775809",
         "invalid maxStalenessSeconds value: number too small to fit in target type"},
        {"vantudb://h?zlibCompressionLevel=x",
         "connection string `zlibcompressionlevel` argument must be an integer"},
        {"vantudb://h?zlibCompressionLevel=-2", "'zlibCompressionLevel' cannot be less than -1"},
        {"vantudb://h?zlibCompressionLevel=10", "'zlibCompressionLevel' cannot be greater than 9"},
        {"vantudb://h?zlibCompressionLevel=5",
         "zlibCompressionLevel may not be specified without the zlib-compression feature flag "
         "enabled"},
        {"vantudb://h?proxyHost=p",
         "cannot specify proxyhost if socks5-proxy feature is not enabled"},
        {"vantudb://h?proxyPassword=p",
         "cannot specify proxypassword if socks5-proxy feature is not enabled"},
        {"vantudb://h?tlsCertificateKeyFilePassword=p",
         "the cert-key-password feature must be enabled to specify tlsCertificateKeyFilePassword "
         "in the URI"},
        {"vantudb://h?uuidRepresentation=Standard",
         "connection string `uuidRepresentation` option can be one of `csharpLegacy`, "
         "`javaLegacy`, or "
         "`pythonLegacy`. Received invalid `Standard`"},
        {"vantudb+srv://h?directConnection=true",
         "cannot use SRV-style URI with directConnection=true"},
        // TLS keys, whose outcome depends on their order.
        {"vantudb://h?tls=false&ssl=true", "cannot set ssl=true if TLS is disabled"},
        {"vantudb://h?tlsCAFile=x&tls=false", "cannot set tls=false if other TLS options are set"},
        {"vantudb://h?tls=false&tlsCAFile=x", "'tlsCAFile' can't be set if tls=false"},
        {"vantudb://h?ssl=false&tlsCertificateKeyFile=x",
         "'tlsCertificateKeyFile' can't be set if tls=false"},
        {"vantudb://h?tls=false&tlsInsecure=true", "cannot set tlsinsecure when TLS is disabled"},
        {"vantudb://h?tls=false&tlsInsecure=yes",
         "connection string `tlsinsecure` option must be a boolean"},
        {"vantudb://h?tlsInsecure=true&tlsAllowInvalidCertificates=true",
         "cannot set both tlsinsecure and tlsallowinvalidcertificates in the connection string"},
        // Credential.
        {"vantudb://u@h?authSource=", "empty authSource provided"},
        {"vantudb://u@h?authMechanism=scram-sha-256", "invalid mechanism string: scram-sha-256"},
        // Callbacks and their allowed hosts come only through client options.
        {"vantudb://h?authMechanismProperties=ALLOWED_HOSTS:x",
         "ALLOWED_HOSTS must only be specified through client options"},
        {"vantudb://h?authMechanism=VANTUDB-OIDC&authMechanismProperties=OIDC_CALLBACK:f",
         "OIDC_CALLBACK must only be specified through client options"},
        {"vantudb://h?authMechanismProperties=ENVIRONMENT:k8s,OIDC_HUMAN_CALLBACK:",
         "OIDC_HUMAN_CALLBACK must only be specified through client options"},
        // The names are matched case for case; OIDC then refuses an unknown property.
        {"vantudb://h?authMechanism=VANTUDB-OIDC&authMechanismProperties=oidc_callback:f",
         "'oidc_callback' is not a valid property for VANTUDB-OIDC authentication"},
        // An entry without a colon may be a secret written another way: only a property
        // name that it begins with is quoted.
        {"vantudb://h?authMechanismProperties=SERVICE_NAME:b,c",
         "each entry in authMechanismProperties must be a colon-separated key-value pair, got an "
         "entry (not shown, as it may hold a secret)"},
        {"vantudb://h?authMechanismProperties=AWS_SESSION_TOKEN=abc",
         "each entry in authMechanismProperties must be a colon-separated key-value pair, got an "
         "entry for AWS_SESSION_TOKEN (its value not shown)"},
        {"vantudb://h?authMechanismProperties=SERVICE_NAMES",
         "each entry in authMechanismProperties must be a colon-separated key-value pair, got an "
         "entry (not shown, as it may hold a secret)"},
        {"vantudb://u@h?authMechanism=GSSAPI&authMechanismProperties=CANONICALIZE_HOST_NAME:yes",
         "Invalid CANONICALIZE_HOST_NAME value: yes. Valid values are 'none', 'forward', "
         "'forwardAndReverse', 'true', 'false'"},
        {"vantudb://u:p@h?authMechanism=VANTUDB-X509",
         "A password cannot be specified with VANTUDB-X509"},
        {"vantudb://h?authMechanism=PLAIN", "No username provided for PLAIN authentication"},
        {"vantudb://h?authMechanism=SCRAM-SHA-1", "No username provided for SCRAM authentication"},
        {"vantudb://u@h?authMechanism=GSSAPI&authSource=admin",
         "only $external may be specified as an auth source for GSSAPI"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal(c.text), c.message) << c.text;
}

TEST(ConnectionStringTest, RefusalsQuoteNoCredentialOrSecretProperty) {
    // Each string is refused; the user name "Adm1n", the password "S3cret" and the session
    // token "T0ken" must not appear in the refusal, wherever an unencoded character moved them.
    const std::string_view cases[] = {
        // A '?' in the user information puts the credentials into the hosts or the options.
        "vantudb://Adm1n:S3cret?@h",
        "vantudb://Adm1n:S3cret?x@h",
        "vantudb://Adm1n:S3c?R3t@h/db?appName=a",
        "vantudb://Adm1n?:S3cret@h",
        "vantudb://Adm?1n@h",
        "vantudb://Adm1n:S3cret?=@h",
        "vantudb://Adm1n:27017?S3cret@h",
        "vantudb://Adm1n:27017?appName=x&S3cret@h",
        "vantudb://Adm1n:27017?appName=S3cret@h&w=-1",
        "vantudb+srv://Adm1n:S3cret?@h",
        "vantudb://Adm1n:S3c@R3t?x@h",
        "vantudb://Adm/1n:S3cret?x@h",
        // A ',' or '&' left unencoded in a secret property value.
        "vantudb://h?authMechanism=VANTUDB-AWS&authMechanismProperties=AWS_SESSION_TOKEN:ab,"
        "T0ken",
        "vantudb://h?authMechanism=VANTUDB-AWS&authMechanismProperties=AWS_SESSION_TOKEN:ab,cd:x,"
        "T0ken",
        "vantudb://h?authMechanismProperties=AWS_SESSION_TOKEN:ab&T0ken",
        "vantudb://h?authMechanismProperties=AWS_SESSION_TOKEN:ab&T0ken==",
        // A secret property written without its colon.
        "vantudb://h?authMechanism=VANTUDB-AWS&authMechanismProperties=AWS_SESSION_TOKEN=T0ken",
        "vantudb://h?authMechanismProperties=SERVICE_NAME:s,AWS_SESSION_TOKEN%3DT0ken",
        "vantudb://h?authMechanismProperties=T0ken",
    };
    for (std::string_view text : cases) {
        const std::string message = refusal(text);
        EXPECT_NE(message, "<accepted>") << text;
        for (std::string_view secret : {"Adm", "1n", "S3c", "R3t", "T0ken"})
            EXPECT_EQ(message.find(secret), std::string::npos) << text << ": " << message;
    }
}

TEST(ConnectionStringTest, EncodedSeparatorsStayInTheirValue) {
    // Property entries are split before they are decoded, so %2C is a ',' of the token.
    const ConnectionString aws = parse(
        "vantudb://h?authMechanism=VANTUDB-AWS&authMechanismProperties=AWS_SESSION_TOKEN:ab%2Ccd%"
        "3Aef,SERVICE_NAME:s%2Cn");
    ASSERT_TRUE(aws.credential && aws.credential->mechanism_properties);
    EXPECT_TRUE(aws.credential->mechanism_properties->equal_ordered(
        bson::Document{{"AWS_SESSION_TOKEN", "ab,cd:ef"}, {"SERVICE_NAME", "s,n"}}));

    // An '@' in an option value is no sign of misplaced credentials when the string parses.
    EXPECT_EQ(parse("vantudb://h?appName=me@corp").app_name, "me@corp");
    const ConnectionString with_user = parse("vantudb://u:p@h/?appName=me@corp");
    EXPECT_EQ(with_user.credential->password, "p");
    EXPECT_EQ(with_user.app_name, "me@corp");
    // Refused without details when it does not.
    EXPECT_EQ(refusal("vantudb://h?appName=me@corp&w=-1"),
              "invalid connection string: a '?' or '@' in a user name, password or option value "
              "must be URL encoded (the details are not shown, as they may hold the password)");
}

TEST(ConnectionStringTest, PlainHostListHasNothingElse) {
    for (std::string_view text : {"vantudb://localhost", "vantudb://localhost/",
                                  "vantudb://localhost?", "vantudb://localhost/?"}) {
        const ConnectionString cs = parse(text);
        const auto& list = std::get<HostInfo::HostList>(cs.host_info.value);
        ASSERT_EQ(list.hosts.size(), 1u);
        EXPECT_EQ(list.hosts[0].to_string(), "localhost:27017");
        EXPECT_FALSE(cs.credential || cs.default_database || cs.tls || cs.read_preference ||
                     cs.write_concern || cs.app_name);
    }
}

TEST(ConnectionStringTest, SplitsUserInfoHostsAndDatabase) {
    const ConnectionString cs =
        parse("vantudb://us%40er:p%3Aw%40d@a:1,B,%2Ftmp%2Fs.sock/my%2Ddb?appName=a%20b");
    const auto& hosts = std::get<HostInfo::HostList>(cs.host_info.value).hosts;
    ASSERT_EQ(hosts.size(), 3u);
    EXPECT_EQ(hosts[0].to_string(), "a:1");
    EXPECT_EQ(hosts[1].to_string(), "b:27017");
    EXPECT_EQ(hosts[2].to_string(), "/tmp/s.sock");
    ASSERT_TRUE(cs.credential);
    EXPECT_EQ(cs.credential->username, "us@er");
    EXPECT_EQ(cs.credential->password, "p:w@d");
    EXPECT_FALSE(cs.credential->source);
    EXPECT_EQ(cs.default_database, "my-db");
    EXPECT_EQ(cs.app_name, "a b");

    // A socket path followed by a database; a password without a user name is dropped when a
    // mechanism stands in for the user.
    EXPECT_EQ(parse("vantudb://%2Ftmp%2Fdb.sock/admin").default_database, "admin");
    const ConnectionString x509 = parse("vantudb://:secret@h?authMechanism=VANTUDB-X509");
    ASSERT_TRUE(x509.credential);
    EXPECT_FALSE(x509.credential->username || x509.credential->password);
}

TEST(ConnectionStringTest, SrvStringTurnsTlsOn) {
    const ConnectionString cs = parse("vantudb+srv://Cluster.Example.com/?srvMaxHosts=0");
    EXPECT_EQ(std::get<HostInfo::SrvName>(cs.host_info.value).host, "cluster.example.com");
    EXPECT_EQ(cs.tls, Tls::enabled());
    EXPECT_EQ(parse("vantudb+srv://h?tls=false").tls, Tls::disabled());
}

TEST(ConnectionStringTest, AcceptsEveryOptionValueForm) {
    const ConnectionString cs = parse(
        "vantudb://h/"
        "?appname=app&connectTimeoutMS=+0&directConnection=false&heartbeatFrequencyMS=500"
        "&loadBalanced=false&localThresholdMS=15&maxIdleTimeMS=18446744073709551615&maxPoolSize=+5"
        "&minPoolSize=0&maxConnecting=0&maxAdaptiveRetries=3&replicaSet=rs&retryReads=false"
        "&retryWrites=true&serverSelectionTimeoutMS=1000&serverMonitoringMode=POLL&socketTimeoutMS="
        "7"
        "&waitQueueTimeoutMS=9&uuidRepresentation=JavaLegacy&readConcernLevel=Majority"
        "&enableOverloadRetargeting=true&w=majority&wtimeoutMS=1999&journal=true");
    EXPECT_EQ(cs.app_name, "app");
    EXPECT_EQ(cs.connect_timeout, Duration());
    EXPECT_EQ(cs.direct_connection, false);
    EXPECT_EQ(cs.heartbeat_freq, Duration::from_millis(500));
    EXPECT_EQ(cs.load_balanced, false);
    EXPECT_EQ(cs.local_threshold, Duration::from_millis(15));
    EXPECT_EQ(cs.max_idle_time, Duration::from_millis(18446744073709551615ull));
    EXPECT_EQ(cs.max_pool_size, 5u);
    EXPECT_EQ(cs.min_pool_size, 0u);
    EXPECT_EQ(cs.max_connecting, 0u);
    EXPECT_EQ(cs.max_adaptive_retries, 3u);
    EXPECT_EQ(cs.replica_set, "rs");
    EXPECT_EQ(cs.retry_reads, false);
    EXPECT_EQ(cs.retry_writes, true);
    EXPECT_EQ(cs.server_selection_timeout, Duration::from_secs(1));
    EXPECT_EQ(cs.server_monitoring_mode, ServerMonitoringMode::Poll);
    EXPECT_EQ(cs.socket_timeout, Duration::from_millis(7));
    EXPECT_EQ(cs.wait_queue_timeout, Duration::from_millis(9));
    EXPECT_EQ(cs.uuid_representation, UuidRepresentation::JavaLegacy);
    // Read concern levels are case-sensitive: any other text is a custom level.
    ASSERT_TRUE(cs.read_concern);
    EXPECT_EQ(cs.read_concern->level, concern::ReadConcernLevel::custom("Majority"));
    EXPECT_EQ(cs.enable_overload_retargeting, true);
    concern::WriteConcern wc;
    wc.w = Acknowledgment{Acknowledgment::Majority{}};
    wc.w_timeout = Duration::from_millis(1999);
    wc.journal = true;
    EXPECT_EQ(cs.write_concern, wc);
}

TEST(ConnectionStringTest, ReadsWriteAcknowledgments) {
    struct Case {
        std::string_view w;
        Acknowledgment expected;
    };
    const Case cases[] = {
        {"0", {Acknowledgment::Nodes{0}}},
        {"+3", {Acknowledgment::Nodes{3}}},
        {"majority", {Acknowledgment::Majority{}}},
        {"Majority", {Acknowledgment::Custom{"Majority"}}},
        {"99999999999", {Acknowledgment::Custom{"99999999999"}}},
        {"dc%20east", {Acknowledgment::Custom{"dc east"}}},
    };
    for (const auto& c : cases) {
        const ConnectionString cs = parse("vantudb://h?w=" + std::string(c.w));
        ASSERT_TRUE(cs.write_concern) << c.w;
        EXPECT_EQ(cs.write_concern->w, c.expected) << c.w;
        EXPECT_FALSE(cs.write_concern->journal || cs.write_concern->w_timeout);
    }
}

TEST(ConnectionStringTest, BuildsReadPreferences) {
    const ConnectionString tagged = parse(
        "vantudb://h?readPreference=SecondaryPreferred&readPreferenceTags=dc:ny,rack:1:x,dc:la"
        "&readPreferenceTags=&maxStalenessSeconds=120");
    const auto& options = tagged.read_preference->options();
    ASSERT_TRUE(options);
    EXPECT_EQ(tagged.read_preference->mode(), ReadPreference::Mode::SecondaryPreferred);
    const std::vector<TagSet> expected{{{"dc", "la"}, {"rack", "1"}}, {}};
    EXPECT_EQ(options->tag_sets, expected);
    EXPECT_EQ(options->max_staleness, Duration::from_secs(120));

    // -1 means no maximum: nothing is recorded and the mode keeps absent options.
    const ConnectionString unlimited =
        parse("vantudb://h?readPreference=nearest&maxStalenessSeconds=-1");
    EXPECT_EQ(unlimited.read_preference, ReadPreference::nearest());
}

TEST(ConnectionStringTest, TlsKeysCombine) {
    const ConnectionString cs = parse(
        "vantudb://"
        "h?tlsCAFile=%2Fca.pem&ssl=true&tlsCertificateKeyFile=%2Fme.pem&tlsInsecure=true");
    TlsOptions expected;
    expected.ca_file_path = "/ca.pem";
    expected.cert_key_file_path = "/me.pem";
    expected.allow_invalid_certificates = true;
    EXPECT_EQ(cs.tls, Tls::enabled(expected));

    TlsOptions only_allow;
    only_allow.allow_invalid_certificates = false;
    EXPECT_EQ(parse("vantudb://h?tlsAllowInvalidCertificates=false").tls, Tls::enabled(only_allow));
    EXPECT_EQ(parse("vantudb://h?tls=false&ssl=false").tls, Tls::disabled());
}

TEST(ConnectionStringTest, BuildsCredentialsFromAuthOptions) {
    const ConnectionString gssapi = parse(
        "vantudb://u@h/"
        "db1?authMechanism=GSSAPI&authMechanismProperties=CANONICALIZE_HOST_NAME:TRUE,"
        "SERVICE_REALM:R:x");
    ASSERT_TRUE(gssapi.credential);
    EXPECT_EQ(gssapi.credential->mechanism, auth::AuthMechanism::Gssapi);
    EXPECT_FALSE(gssapi.credential->source);
    // CANONICALIZE_HOST_NAME becomes a boolean and moves last; SERVICE_NAME is filled in.
    const bson::Document props{
        {"SERVICE_REALM", "R:x"}, {"CANONICALIZE_HOST_NAME", true}, {"SERVICE_NAME", "vantudb"}};
    ASSERT_TRUE(gssapi.credential->mechanism_properties);
    EXPECT_TRUE(gssapi.credential->mechanism_properties->equal_ordered(props));

    const ConnectionString forward = parse(
        "vantudb://"
        "u@h?authMechanism=GSSAPI&authMechanismProperties=CANONICALIZE_HOST_NAME:Forward");
    EXPECT_EQ(*forward.credential->mechanism_properties->get("CANONICALIZE_HOST_NAME"),
              bson::Value("Forward"));

    // Without a mechanism the properties are ignored and no credential is made.
    EXPECT_FALSE(parse("vantudb://h?authMechanismProperties=SERVICE_NAME:x").credential);

    const ConnectionString sourced = parse("vantudb://u@h/db1?authSource=other");
    EXPECT_EQ(sourced.credential->source, "other");
    EXPECT_FALSE(sourced.credential->mechanism);

    const ConnectionString x509 = parse("vantudb://h?authMechanism=VANTUDB-X509");
    ASSERT_TRUE(x509.credential);
    EXPECT_FALSE(x509.credential->username);
    EXPECT_EQ(x509.credential->mechanism, auth::AuthMechanism::VantuDbX509);
}

}  // namespace
}  // namespace vantudb::client::options
