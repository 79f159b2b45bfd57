// Logins through the handshake against the loopback test server, and the dispatcher's paths
// against a scripted peer.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/base64.hpp"
#include "testing/test_server.hpp"
#include "vantudb/auth/scram.hpp"
#include "vantudb/auth/tests/support.hpp"
#include "vantudb/auth/x509_plain.hpp"

namespace vantudb::client::auth::test {
namespace {

using scram::Bytes;
using scram::ScramVersion;

// Builds a password credential. Leaving the mechanism unset lets the login negotiate one, and
// leaving the source unset makes the tests expect "admin".
Credential credential(std::string user, std::string password,
                      std::optional<AuthMechanism> mechanism = std::nullopt,
                      std::optional<std::string> source = std::nullopt) {
    Credential c;
    c.username = std::move(user);
    c.password = std::move(password);
    c.mechanism = mechanism;
    c.source = std::move(source);
    return c;
}

// Connects through the loopback address to the port the test server listens on.
options::ServerAddress address_of(const ::testing::TestServer& server) {
    return options::ServerAddress::tcp("127.0.0.1", server.port());
}

// Reads the process-wide SCRAM credential cache, which every test in the binary shares. For that
// reason the tests compare sizes before and after a login rather than absolute counts.
std::size_t cache_size() {
    return scram::credential_cache().entries.size();
}

// Returns "" when the command names no mechanism.
std::string mechanism_of(const nlohmann::ordered_json& sasl_start) {
    return sasl_start.value("mechanism", "");
}

// Starts one server for the whole suite and frees it after the suite's last test. Its command and
// message logs therefore hold traffic from earlier tests, so each test records counts before it
// logs in and inspects only what follows.
class LoginTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server_ = new ::testing::TestServer(::testing::TestServer::start());
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // Null outside the suite's lifetime; set and cleared only by the two static hooks above.
    static ::testing::TestServer* server_;
};
::testing::TestServer* LoginTest::server_ = nullptr;

TEST_F(LoginTest, ScramNegotiatedOrNamedSpeculativeOrNot) {
    struct Case {
        Credential credential;
        // Whether the hello carries a speculative first message.
        bool speculative;
        // The mechanism of the saslStart sent on its own, or "" when the hello carried it.
        std::string explicit_mechanism;
        // The mechanism named by the hello's speculativeAuthenticate, or "" when the hello has
        // none.
        std::string speculative_mechanism;
    };
    // The IX case's password holds a soft hyphen, a character SASLprep maps to nothing, so it
    // exercises password preparation under SCRAM-SHA-256.
    const Case cases[] = {
        {credential("app", "secret"), true, "", "SCRAM-SHA-256"},
        {credential("app", "secret"), false, "SCRAM-SHA-256", ""},
        // The server lists only SCRAM-SHA-1 for this user, so that flavour is negotiated.
        {credential("sha1only", "pencil"), false, "SCRAM-SHA-1", ""},
        {credential("app", "secret", AuthMechanism::ScramSha1), true, "", "SCRAM-SHA-1"},
        {credential("app", "secret", AuthMechanism::ScramSha1), false, "SCRAM-SHA-1", ""},
        {credential("IX", "I\u00adX", AuthMechanism::ScramSha256), false, "SCRAM-SHA-256", ""},
        {credential("reporter", "r3p0rt", std::nullopt, "sales"), true, "", "SCRAM-SHA-256"},
        // A user of another database, SCRAM-SHA-256 only: the server is asked about that user.
        {credential("reporter", "r3p0rt", std::nullopt, "sales"), false, "SCRAM-SHA-256", ""},
        // The server leaves out the speculative round it cannot finish for a user without
        // SCRAM-SHA-256 credentials; the negotiated flavour follows.
        {credential("sha1only", "pencil"), true, "SCRAM-SHA-1", "SCRAM-SHA-256"},
    };
    for (const Case& c : cases) {
        // Labels any failure with the user and whether the login was speculative.
        SCOPED_TRACE(*c.credential.username + (c.speculative ? " speculative" : ""));
        // Snapshots of both logs; every entry past these counts belongs to this login.
        const std::size_t starts = server_->commands("saslStart").size();
        const std::size_t hellos = server_->messages().size();
        Login login;
        // With speculation off, the hello carries no speculativeAuthenticate, and the exchange
        // starts with a saslStart of its own.
        login.speculative = c.speculative;
        auto connection = login.open(address_of(*server_), c.credential);
        ASSERT_TRUE(connection) << message_of(connection.error());

        const auto sent = server_->commands("saslStart");
        // An empty explicit_mechanism means the speculative round in the hello finished the login,
        // so no saslStart may have been sent.
        if (c.explicit_mechanism.empty()) {
            EXPECT_EQ(sent.size(), starts);
        } else {
            ASSERT_EQ(sent.size(), starts + 1);
            EXPECT_EQ(mechanism_of(sent.back()), c.explicit_mechanism);
            // The standalone saslStart carries no "db" field and asks the server to skip the empty
            // final exchange.
            EXPECT_FALSE(sent.back().contains("db"));
            EXPECT_EQ(sent.back()["options"]["skipEmptyExchange"], true);
        }
        const auto messages = server_->messages();
        // The first message after the snapshot is this login's hello.
        const auto& hello = messages.at(hellos)["body"];
        if (c.speculative_mechanism.empty()) {
            EXPECT_FALSE(hello.contains("speculativeAuthenticate"));
        } else {
            // The speculative first message targets the credential's source, or "admin" when none
            // is set.
            EXPECT_EQ(hello["speculativeAuthenticate"]["mechanism"], c.speculative_mechanism);
            EXPECT_EQ(hello["speculativeAuthenticate"]["db"],
                      c.credential.source.value_or("admin"));
        }
        // saslSupportedMechs is asked for only when the credential names no mechanism, so the
        // server can report which SCRAM flavours the user has. Its value is the source and the
        // user joined by a dot, for example "sales.reporter".
        EXPECT_EQ(hello.contains("saslSupportedMechs"), !c.credential.mechanism);
        if (hello.contains("saslSupportedMechs")) {
            EXPECT_EQ(hello["saslSupportedMechs"],
                      c.credential.source.value_or("admin") + "." + *c.credential.username);
        }
    }
}

TEST_F(LoginTest, CacheHoldsOneEntryAfterSuccessAndNoneAfterRefusal) {
    Login login;
    const std::size_t before = cache_size();
    // A wrong password fails with the generic SCRAM message and leaves the cache untouched.
    auto refused = login.open(address_of(*server_), credential("app", "wrong"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(message_of(refused.error()), "SCRAM failure: Authentication failed.");
    EXPECT_EQ(cache_size(), before);

    // A user of its own, so that no earlier test has filled the entry.
    auto first = login.open(address_of(*server_),
                            credential("sha1only", "pencil", AuthMechanism::ScramSha1));
    ASSERT_TRUE(first);
    const std::size_t after = cache_size();
    // The first success adds at most one entry, and none if a login earlier in the process already
    // cached this key.
    EXPECT_LE(after, before + 1);
    // A second login with the same credential reuses the cached entry instead of adding another.
    auto second = login.open(address_of(*server_),
                             credential("sha1only", "pencil", AuthMechanism::ScramSha1));
    ASSERT_TRUE(second);
    EXPECT_EQ(cache_size(), after);
}

TEST_F(LoginTest, Plain) {
    Login login;
    // A PLAIN login against a source other than admin.
    ASSERT_TRUE(login.open(address_of(*server_),
                           credential("reporter", "r3p0rt", AuthMechanism::Plain, "sales")));
    const auto starts = server_->commands("saslStart");
    // The last saslStart in the log is this login's. PLAIN sends no options, unlike SCRAM's
    // skipEmptyExchange.
    EXPECT_EQ(mechanism_of(starts.back()), "PLAIN");
    EXPECT_FALSE(starts.back().contains("options"));

    auto refused = login.open(address_of(*server_),
                              credential("reporter", "nope", AuthMechanism::Plain, "sales"));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(message_of(refused.error()).starts_with("PLAIN failure: "))
        << message_of(refused.error());
    // The refused password must not appear anywhere in the error text.
    EXPECT_EQ(message_of(refused.error()).find("nope"), std::string::npos);
}

TEST(TlsLoginTest, X509AndPlainOverTls) {
    // Starts a server that requires TLS; its CA file and client certificate file come from the
    // server.
    auto server = ::testing::TestServer::start({.config = {{"tls", nlohmann::json::object()}}});
    options::TlsOptions tls;
    tls.ca_file_path = server.tls_ca_file();
    tls.cert_key_file_path = server.tls_client_file();
    Login login;
    // The same TLS configuration and client certificate serve every login below.
    login.tls = runtime::tls::make_tls_config(tls).value();
    const auto address = options::ServerAddress::tcp("localhost", server.port());

    // An X.509 credential with no username and no password.
    Credential x509;
    x509.mechanism = AuthMechanism::VantuDbX509;
    for (bool speculative : {true, false}) {
        login.speculative = speculative;
        const std::size_t before = server.commands("authenticate").size();
        auto connection = login.open(address, x509);
        ASSERT_TRUE(connection) << message_of(connection.error());
        // A speculative login completes inside the hello, so no authenticate command is sent;
        // without speculation exactly one is sent.
        EXPECT_EQ(server.commands("authenticate").size(), before + (speculative ? 0 : 1));
    }
    // A username the server does not match to the client certificate is refused with a generic
    // message.
    x509.username = "CN=someone-else";
    auto refused = login.open(address, x509);
    ASSERT_FALSE(refused);
    EXPECT_EQ(message_of(refused.error()), "VANTUDB-X509 failure: Authentication failed");

    // PLAIN also logs in over the same TLS settings.
    ASSERT_TRUE(
        login.open(address, credential("reporter", "r3p0rt", AuthMechanism::Plain, "sales")));
}

TEST(AwsLoginTest, KeysFromTheUriTheWebIdentityTheContainerAndTheInstance) {
    // The server's HTTP side is configured with one set of temporary keys, the web identity token
    // it accepts, and a role ARN. It plays STS, the container endpoint and the instance metadata
    // endpoint for the default chain.
    auto server =
        ::testing::TestServer::start({.config = {{"http",
                                                  {{"aws",
                                                    {{"AccessKeyId", "ASIATEMPORARY"},
                                                     {"SecretAccessKey", "temporary-secret"},
                                                     {"Token", "session-token-value"},
                                                     {"webIdentityToken", "web-identity-jwt"},
                                                     {"roleArn", "arn:aws:iam::1:role/r"}}}}}}});
    const auto address = address_of(server);
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(server.http_port());
    // Unsets every variable the default chain reads, or points it at a nonexistent file, and
    // disables instance metadata. This way the chain finds nothing from the machine running the
    // test.
    ScopedEnv isolated{{"AWS_EC2_METADATA_DISABLED", "true"},
                       {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", nullptr},
                       {"AWS_CONTAINER_CREDENTIALS_FULL_URI", nullptr},
                       {"AWS_ACCESS_KEY_ID", nullptr},
                       {"AWS_SECRET_ACCESS_KEY", nullptr},
                       {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/credentials"},
                       {"AWS_CONFIG_FILE", "/nonexistent/config"},
                       {"AWS_WEB_IDENTITY_TOKEN_FILE", nullptr},
                       {"AWS_ROLE_ARN", nullptr},
                       {"AWS_ROLE_SESSION_NAME", nullptr},
                       {"AWS_ENDPOINT_URL_STS", nullptr}};
    Login login;
    // Builds a VANTUDB-AWS credential with the access key in username and the secret in password.
    // Both are optional, and leaving both unset sends the login to the default chain.
    auto aws = [](std::optional<std::string> key, std::optional<std::string> secret) {
        Credential c;
        c.username = std::move(key);
        c.password = std::move(secret);
        c.mechanism = AuthMechanism::VantuDbAws;
        return c;
    };
    // What a login with keys from the default chain fails with, "" when it succeeds.
    const auto chain_refusal = [&] {
        auto connection = login.open(address, aws(std::nullopt, std::nullopt));
        return connection ? std::string() : message_of(connection.error());
    };
    // An endpoint URL whose loopback address is only its user information.
    const std::string hidden = "http://127.0.0.1@localhost:" + std::to_string(server.http_port());
    // Keys given in the credential itself need no HTTP request, which is why none appears in the
    // request log checked at the end.
    auto ok = login.open(address, aws("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"));
    ASSERT_TRUE(ok) << message_of(ok.error());
    auto wrong = login.open(address, aws("AKIDEXAMPLE", "not-the-secret"));
    ASSERT_FALSE(wrong);
    // The wrong secret must not leak into the error text.
    EXPECT_EQ(message_of(wrong.error()).find("not-the-secret"), std::string::npos);

    Credential temporary = aws("ASIATEMPORARY", "temporary-secret");
    // Temporary keys also need their session token, passed through the AWS_SESSION_TOKEN property.
    temporary.mechanism_properties = bson::Document{{"AWS_SESSION_TOKEN", "session-token-value"}};
    ASSERT_TRUE(login.open(address, temporary));

    Credential admin = aws("AKIDEXAMPLE", "x");
    admin.source = "admin";
    const std::size_t starts = server.commands("saslStart").size();
    auto refused = login.open(address, admin);
    // A source other than $external is refused before any saslStart is sent.
    EXPECT_EQ(message_of(refused.error()), "VANTUDB-AWS failure: auth source must be $external");
    EXPECT_EQ(server.commands("saslStart").size(), starts);

    // No keys anywhere: the chain ends with the endpoints, each pointed at loopback. The web
    // identity comes before the container endpoint, which is set throughout.
    ScopedEnv container{
        {"AWS_CONTAINER_CREDENTIALS_FULL_URI", (endpoint + "/v2/credentials/test").c_str()}};
    // Named after the process id so that test processes running at the same time do not share the
    // file.
    const auto token_file =
        std::filesystem::temp_directory_path() / ("aws-web-identity-" + std::to_string(getpid()));
    {
        // The temporary stream closes at the end of the statement, so the token is on disk before
        // the login reads it. Each write recreates the file and replaces the earlier token.
        std::ofstream(token_file) << "web-identity-jwt\n";
        // Enables the web identity step and sends its STS request to the loopback endpoint. The
        // session name contains a space, which is checked in the request log at the end.
        ScopedEnv web{{"AWS_WEB_IDENTITY_TOKEN_FILE", token_file.c_str()},
                      {"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"},
                      {"AWS_ROLE_SESSION_NAME", "session one"},
                      {"AWS_ENDPOINT_URL_STS", endpoint.c_str()}};
        // Web identity is tried before the container URI set above; this request is the first
        // "POST /" in the log.
        auto connection = login.open(address, aws(std::nullopt, std::nullopt));
        ASSERT_TRUE(connection) << message_of(connection.error());
        // A token STS refuses ends the chain with STS's status; an STS URL in the clear to
        // another host is refused before the token is sent.
        std::ofstream(token_file) << "another-jwt";
        // The second "POST /" in the log: STS refuses the replaced token with status 403, and the
        // chain stops there.
        auto refused = login.open(address, aws(std::nullopt, std::nullopt));
        ASSERT_FALSE(refused);
        EXPECT_EQ(message_of(refused.error()),
                  "VANTUDB-AWS failure: failed to get creds: the STS endpoint answered with HTTP "
                  "status 403");
        // So is one whose loopback address is only its user information, whatever host
        // follows (here the endpoints themselves, which see no request).
        for (const std::string& url : {std::string("http://192.0.2.1"), hidden}) {
            // Each URL replaces the STS endpoint for one iteration only. Neither is contacted, so
            // the log ends up with just two POSTs.
            ScopedEnv outside{{"AWS_ENDPOINT_URL_STS", url.c_str()}};
            EXPECT_EQ(chain_refusal(),
                      "VANTUDB-AWS failure: failed to get creds: the STS endpoint URL is not "
                      "allowed");
        }
    }
    std::filesystem::remove(token_file);
    {
        // The web identity variables went out of scope, so the chain falls through to the
        // container URI set earlier; this is the log's GET of /v2/credentials/test.
        auto connection = login.open(address, aws(std::nullopt, std::nullopt));
        ASSERT_TRUE(connection) << message_of(connection.error());
        // The same container path behind a URL whose loopback address is only user information is
        // refused before any request is made.
        const std::string unsafe = hidden + "/v2/credentials/test";
        ScopedEnv unsafe_container{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", unsafe.c_str()}};
        EXPECT_EQ(chain_refusal(),
                  "VANTUDB-AWS failure: failed to get creds: the container credentials URI is not "
                  "allowed");
    }
    {
        // Drops the container URI and re-enables instance metadata at the loopback endpoint, so
        // the chain reaches its last step.
        ScopedEnv instance{{"AWS_CONTAINER_CREDENTIALS_FULL_URI", nullptr},
                           {"AWS_EC2_METADATA_DISABLED", nullptr},
                           {"AWS_EC2_METADATA_SERVICE_ENDPOINT", endpoint.c_str()}};
        // The instance step fetches a session token with PUT, lists the role, then fetches that
        // role's keys: the last three entries in the log.
        auto connection = login.open(address, aws(std::nullopt, std::nullopt));
        ASSERT_TRUE(connection) << message_of(connection.error());
    }
    // Every HTTP request the server received during this test, in arrival order.
    const auto requests = server.control({{"op", "httpRequests"}});
    std::vector<std::string> paths;
    for (const auto& r : requests["requests"])
        paths.push_back(r["method"].get<std::string>() + " " + r["path"].get<std::string>());
    // The first request is the accepted STS call, whose form carries the session name and whose
    // Accept header asks for JSON.
    const auto& sts = requests["requests"][0];
    EXPECT_EQ(sts["form"]["RoleSessionName"], "session one");
    EXPECT_EQ(sts["headers"]["accept"], "application/json");
    // Two STS calls, one container fetch and three instance metadata requests; the refused URLs
    // and the keyed logins add nothing.
    EXPECT_EQ(paths, (std::vector<std::string>{
                         "POST /", "POST /", "GET /v2/credentials/test", "PUT /latest/api/token",
                         "GET /latest/meta-data/iam/security-credentials/",
                         "GET /latest/meta-data/iam/security-credentials/test-role"}));
}

// Builds an OIDC credential from mechanism properties alone, with no username and no password.
Credential oidc_credential(bson::Document properties) {
    Credential c;
    c.mechanism = AuthMechanism::VantuDbOidc;
    c.mechanism_properties = std::move(properties);
    return c;
}

// The token the metadata endpoints hand out and the token file holds.
const std::string OIDC_TOKEN = "test-oidc-access-token";

TEST(OidcLoginTest, MachineEnvironmentsSpeculationAndReauthentication) {
    // The Azure endpoint is configured with client id "cid". The other id tried at the end of the
    // test gets status 400.
    auto server = ::testing::TestServer::start(
        {.config = {{"http",
                     {{"azure", {{"token", OIDC_TOKEN}, {"clientId", "cid"}}},
                      {"gcp", {{"token", OIDC_TOKEN}}}}}}});
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(server.http_port());
    const auto token_file =
        std::filesystem::temp_directory_path() / ("oidc-login-" + std::to_string(getpid()));
    // The token file holds the same token the HTTP endpoints return; it serves as the token source
    // for the k8s case.
    std::ofstream(token_file) << OIDC_TOKEN;
    // Unset so that variables from the machine running the test cannot supply a different token
    // file.
    ScopedEnv no_files{{"AZURE_FEDERATED_TOKEN_FILE", nullptr},
                       {"AWS_WEB_IDENTITY_TOKEN_FILE", nullptr}};
    Login login;
    // Sends both HTTP environments to the loopback server and gives the token file path.
    login.options.oidc_endpoints = {endpoint, endpoint, token_file.string()};

    Credential azure = oidc_credential({{"ENVIRONMENT", "azure"}, {"TOKEN_RESOURCE", "res"}});
    azure.username = "cid";
    const Credential credentials[] = {
        oidc_credential({{"ENVIRONMENT", "k8s"}}),
        azure,
        oidc_credential({{"ENVIRONMENT", "gcp"}, {"TOKEN_RESOURCE", "aud"}}),
    };
    for (const Credential& credential : credentials) {
        SCOPED_TRACE(*credential.mechanism_properties->get("ENVIRONMENT")->as_string());
        std::size_t starts = server.commands("saslStart").size();
        std::size_t seen = server.messages().size();
        // With nothing cached, the hello carries no speculative round, and exactly one saslStart
        // fetches and sends a token.
        auto first = login.open(address_of(server), credential);
        ASSERT_TRUE(first) << message_of(first.error());
        EXPECT_FALSE(server.messages().at(seen)["body"].contains("speculativeAuthenticate"));
        EXPECT_EQ(server.commands("saslStart").size(), starts + 1);
        EXPECT_EQ(first->oidc_token_gen_id, 0u);  // raised before its own token was cached

        // The next connection carries the cached token in its hello and sends nothing more.
        seen = server.messages().size();
        // The token cached by the first login rides in this hello's speculativeAuthenticate and
        // completes the login there.
        auto second = login.open(address_of(server), credential);
        ASSERT_TRUE(second) << message_of(second.error());
        const auto hello = server.messages().at(seen)["body"];
        EXPECT_EQ(hello["speculativeAuthenticate"]["db"], "$external");
        EXPECT_EQ(hello["speculativeAuthenticate"]["mechanism"], "VANTUDB-OIDC");
        EXPECT_EQ(server.commands("saslStart").size(), starts + 1);
        EXPECT_EQ(second->oidc_token_gen_id, 1u);

        // On demand: the cached token is not sent again; the callback gives a fresh one.
        auto again =
            run_to_end(login.io, reauthenticate_stream(credential, *second, login.options));
        ASSERT_TRUE(again) << message_of(again.error());
        const auto starts_now = server.commands("saslStart");
        EXPECT_EQ(starts_now.size(), starts + 2);
    }
    const auto requests = server.control({{"op", "httpRequests"}})["requests"];
    std::vector<std::string> paths;
    for (const auto& r : requests)
        paths.push_back(r["path"].get<std::string>());
    const std::string azure_path =
        "/metadata/identity/oauth2/token?api-version=2018-02-01&resource=res&client_id=cid";
    const std::string gcp_path =
        "/computeMetadata/v1/instance/service-accounts/default/identity?audience=aud";
    // k8s makes no HTTP request. Each of azure and gcp is asked once by the first login and once
    // by the reauthentication; the cached second login asks nothing.
    EXPECT_EQ(paths, (std::vector<std::string>{azure_path, azure_path, gcp_path, gcp_path}));
    std::filesystem::remove(token_file);

    // A status outside 200-299 is a failure, whatever the body holds.
    Credential unknown = oidc_credential({{"ENVIRONMENT", "azure"}, {"TOKEN_RESOURCE", "res"}});
    // A client id the Azure endpoint was not configured with makes it answer 400.
    unknown.username = "other-client";
    auto refused = login.open(address_of(server), unknown);
    ASSERT_FALSE(refused);
    EXPECT_EQ(message_of(refused.error()),
              "VANTUDB-OIDC failure: Failed to get access token from Azure IDMS: HTTP status 400");
}

TEST(OidcLoginTest, RefusedCachedTokenAndHumanFlow) {
    // A fresh server, so the saslContinue counts checked below are absolute.
    auto server = ::testing::TestServer::start();
    Login login;
    struct Calls {
        std::vector<oidc::CallbackContext> contexts;
    };
    // Shared so that every copy of the callback records into one vector the test can read.
    auto calls = std::make_shared<Calls>();
    // Records each context it receives and always answers with the same access token and refresh
    // token "refresh-1".
    auto callback = [calls](oidc::CallbackContext context)
        -> boost::asio::awaitable<error::Result<oidc::IdpServerResponse>> {
        calls->contexts.push_back(context);
        co_return oidc::IdpServerResponse{OIDC_TOKEN, std::nullopt, "refresh-1"};
    };

    // Machine: a refused cached token costs one saslStart, then one callback call.
    Credential machine = oidc_credential({});
    // Installing the callback creates the shared state that the test reaches through
    // oidc_callback.inner to plant a token.
    ASSERT_TRUE(run_to_end(login.io,
                           oidc::install_callback(machine, callback, oidc::CallbackKind::Machine)));
    // A cached token the server refuses.
    machine.oidc_callback.inner->state->cache.access_token = "stale";
    std::size_t starts = server.commands("saslStart").size();
    // Turned off so the stale token goes out in a saslStart the test can count, instead of in the
    // hello.
    login.speculative = false;
    auto connection = login.open(address_of(server), machine);
    ASSERT_TRUE(connection) << message_of(connection.error());
    // One saslStart for the refused stale token and one for the retry with the callback's token.
    EXPECT_EQ(server.commands("saslStart").size(), starts + 2);
    ASSERT_EQ(calls->contexts.size(), 1u);
    EXPECT_EQ(calls->contexts[0].version, 1u);
    EXPECT_FALSE(calls->contexts[0].refresh_token);
    // The machine callback is called once, as version 1 with no refresh token, and gets a deadline
    // more than 50 seconds away.
    EXPECT_GT(*calls->contexts[0].timeout, oidc::Clock::now() + std::chrono::seconds(50));

    // Human, empty cache: {"n"}, the server's information to the callback, then the token.
    calls->contexts.clear();
    Credential human = oidc_credential({});
    human.username = "oidc-user";
    ASSERT_TRUE(
        run_to_end(login.io, oidc::install_callback(human, callback, oidc::CallbackKind::Human)));
    starts = server.commands("saslStart").size();
    connection = login.open(address_of(server), human);
    ASSERT_TRUE(connection) << message_of(connection.error());
    auto sent = server.commands("saslStart");
    // One saslStart carries the principal; the server's IdP information reaches the callback, and
    // the token then goes in the single saslContinue.
    ASSERT_EQ(sent.size(), starts + 1);
    ASSERT_EQ(calls->contexts.size(), 1u);
    ASSERT_TRUE(calls->contexts[0].idp_info);
    EXPECT_EQ(calls->contexts[0].idp_info->issuer, "https://127.0.0.1/issuer");
    // The human callback gets a longer deadline, more than 250 seconds away.
    EXPECT_GT(*calls->contexts[0].timeout, oidc::Clock::now() + std::chrono::seconds(250));
    EXPECT_EQ(server.commands("saslContinue").size(), 1u);

    // Cached token refused: the refresh token goes to the callback with the cached information.
    auto& cache = human.oidc_callback.inner->state->cache;
    cache.access_token = "stale";
    connection = login.open(address_of(server), human);
    ASSERT_TRUE(connection) << message_of(connection.error());
    ASSERT_EQ(calls->contexts.size(), 2u);
    // After the stale token is refused, the callback is called again with the cached refresh token
    // and the cached IdP information.
    EXPECT_EQ(calls->contexts[1].refresh_token, "refresh-1");
    EXPECT_TRUE(calls->contexts[1].idp_info);

    // No refresh token: one step with the cached information, no saslContinue.
    cache.access_token = "stale";
    // Without a refresh token the callback still receives the cached IdP information, so no
    // principal step and no extra saslContinue are needed.
    cache.refresh_token.reset();
    connection = login.open(address_of(server), human);
    ASSERT_TRUE(connection) << message_of(connection.error());
    ASSERT_EQ(calls->contexts.size(), 3u);
    EXPECT_FALSE(calls->contexts[2].refresh_token);
    EXPECT_EQ(server.commands("saslContinue").size(), 1u);

    // A host outside ALLOWED_HOSTS is refused before anything is sent.
    Credential fenced =
        oidc_credential({{"ALLOWED_HOSTS", bson::Array{bson::Value("*.example.com")}}});
    ASSERT_TRUE(
        run_to_end(login.io, oidc::install_callback(fenced, callback, oidc::CallbackKind::Human)));
    starts = server.commands("saslStart").size();
    auto refused = login.open(address_of(server), fenced);
    ASSERT_FALSE(refused);
    EXPECT_EQ(message_of(refused.error()),
              "VANTUDB-OIDC failure: The Connection address is not in the allowed list of hosts");
    EXPECT_EQ(server.commands("saslStart").size(), starts);
}

// The dispatcher, against replies the test server never gives.

cmap::conn::StreamDescription description(std::optional<std::vector<std::string>> mechs,
                                          hello::ServerType type = hello::ServerType::Standalone) {
    // A description as a handshake would leave it, for a peer that is neither on loopback nor
    // behind TLS. mechs stands for the hello's saslSupportedMechs and is std::nullopt when the
    // hello had none.
    cmap::conn::StreamDescription d{options::ServerAddress::tcp("peer.test", 4000)};
    d.initial_server_type = type;
    d.sasl_supported_mechs = std::move(mechs);
    d.max_message_size_bytes = 48'000'000;
    return d;
}

TEST(DispatcherTest, MechanismFromTheServersList) {
    using V = std::vector<std::string>;
    // SCRAM-SHA-256 is chosen only when it is listed. A missing list, an empty list, or a list
    // without it (even one holding only PLAIN) falls back to SCRAM-SHA-1.
    const std::pair<std::optional<V>, AuthMechanism> cases[] = {
        {V{"SCRAM-SHA-1", "SCRAM-SHA-256"}, AuthMechanism::ScramSha256},
        {V{"SCRAM-SHA-1"}, AuthMechanism::ScramSha1},
        {std::nullopt, AuthMechanism::ScramSha1},
        {V{"PLAIN"}, AuthMechanism::ScramSha1},
        {V{}, AuthMechanism::ScramSha1},
    };
    for (const auto& [mechs, expected] : cases)
        EXPECT_EQ(from_stream_description(description(mechs)), expected);
}

TEST(DispatcherTest, BeforeAnyExchange) {
    // The peer's connection gets no description here, so it counts as not handshaked, and the
    // dispatcher refuses with an Internal error.
    Peer peer;
    peer.serve([](const bson::Document&) { return bson::Document{{"ok", 0}}; });
    const auto c = credential("u", "wrong");
    auto unhandshaken = peer.run(authenticate_stream(c, *peer.connection, {}, std::nullopt));
    ASSERT_FALSE(unhandshaken);
    EXPECT_TRUE(unhandshaken.error().kind().is<error::ErrorKind::Internal>());
    EXPECT_EQ(message_of(unhandshaken.error()), "Stream checked out but not handshaked");

    Peer arbiter;
    arbiter.serve([](const bson::Document&) { return bson::Document{{"ok", 0}}; });
    // An arbiter is skipped: authentication succeeds without sending a single request, even with a
    // wrong password.
    arbiter.connection->description = description(std::nullopt, hello::ServerType::RsArbiter);
    EXPECT_TRUE(arbiter.run(authenticate_stream(c, *arbiter.connection, {}, std::nullopt)));
    EXPECT_TRUE(arbiter.requests.empty());

    Credential cr = c;
    cr.mechanism = AuthMechanism::VantuDbCr;
    const std::string refusal =
        "VANTUDB-CR is deprecated and not supported by this driver. Use SCRAM for password-based "
        "authentication instead";
    boost::asio::io_context io;
    // VANTUDB-CR is refused with the same message both when building a speculative first message
    // and on the full path, where the kind is Authentication.
    auto speculative = run_to_end(io, build_speculative_client_first(cr));
    ASSERT_FALSE(speculative);
    EXPECT_EQ(message_of(speculative.error()), refusal);
    Peer cr_peer;
    cr_peer.connection->description = description(std::nullopt);
    auto refused = cr_peer.run(authenticate_stream(cr, *cr_peer.connection, {}, std::nullopt));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().kind().is<error::ErrorKind::Authentication>());
    EXPECT_EQ(message_of(refused.error()), refusal);

    // Validation runs before anything is sent.
    Credential plain;
    // A username that is present but empty fails validation with InvalidArgument, and nothing
    // reaches the peer.
    plain.username = "";
    plain.mechanism = AuthMechanism::Plain;
    Peer plain_peer;
    plain_peer.connection->description = description(std::nullopt);
    auto invalid =
        plain_peer.run(authenticate_stream(plain, *plain_peer.connection, {}, std::nullopt));
    ASSERT_FALSE(invalid);
    EXPECT_TRUE(invalid.error().kind().is<error::ErrorKind::InvalidArgument>());
    EXPECT_EQ(message_of(invalid.error()), "Username for PLAIN authentication must be non-empty");
    EXPECT_TRUE(plain_peer.requests.empty());
}

TEST(DispatcherTest, EveryCredentialRefusalBeforeAnythingIsSent) {
    using M = AuthMechanism;
    // Builds a credential from exactly the fields validation reads; optionals passed as {} stay
    // unset.
    auto make = [](M m, std::optional<std::string> user, std::optional<std::string> password,
                   std::optional<std::string> source = std::nullopt,
                   std::optional<bson::Document> properties = std::nullopt) {
        Credential c;
        c.mechanism = m;
        c.username = std::move(user);
        c.password = std::move(password);
        c.source = std::move(source);
        c.mechanism_properties = std::move(properties);
        return c;
    };
    const std::string resource_needed =
        "`TOKEN_RESOURCE` must be set for VANTUDB-OIDC authentication in the `azure` or `gcp` "
        "`ENVIRONMENT`";
    const std::string resource_refused =
        "`TOKEN_RESOURCE` must not be set for VANTUDB-OIDC authentication unless using the "
        "`azure` or `gcp` `ENVIRONMENT`";
    // Each case pairs a credential with its exact message. An ENVIRONMENT of the wrong type counts
    // as neither azure nor gcp, so TOKEN_RESOURCE is refused. In the FOO case the environment is
    // also unsupported, yet the unknown property is what gets reported.
    const std::pair<Credential, std::string> cases[] = {
        {make(M::ScramSha1, {}, "p"), "No username provided for SCRAM authentication"},
        {make(M::ScramSha256, {}, "p"), "No username provided for SCRAM authentication"},
        {make(M::VantuDbX509, {}, "p", "db"), "A password cannot be specified with VANTUDB-X509"},
        {make(M::VantuDbX509, {}, {}, "admin"),
         "only $external may be specified as an auth source for VANTUDB-X509"},
        {make(M::Gssapi, {}, {}), "No username provided for GSSAPI authentication"},
        {make(M::Gssapi, "u", {}, "admin"),
         "only $external may be specified as an auth source for GSSAPI"},
        {make(M::Plain, {}, "p"), "No username provided for PLAIN authentication"},
        {make(M::Plain, "", "p"), "Username for PLAIN authentication must be non-empty"},
        {make(M::Plain, "u", {}), "No password provided for PLAIN authentication"},
        {make(M::VantuDbAws, "u", {}),
         "Username cannot be provided without password for VANTUDB-AWS authentication"},
        {make(M::VantuDbOidc, {}, {}, {}, bson::Document{{"ENVIRONMENT", "azure"}}),
         resource_needed},
        {make(M::VantuDbOidc, {}, {}, {},
              bson::Document{{"ENVIRONMENT", "k8s"}, {"TOKEN_RESOURCE", "r"}}),
         resource_refused},
        {make(M::VantuDbOidc, {}, {}, {},
              bson::Document{{"ENVIRONMENT", 1}, {"TOKEN_RESOURCE", "r"}}),
         resource_refused},
        {make(M::VantuDbOidc, {}, {}, {}, bson::Document{{"ENVIRONMENT", "aws"}}),
         "unsupported environment for VANTUDB-OIDC authentication: aws"},
        {make(M::VantuDbOidc, {}, {}, {}, bson::Document{{"ALLOWED_HOSTS", "h"}}),
         "`ALLOWED_HOSTS` must be an array"},
        {make(M::VantuDbOidc, {}, {}, {}, bson::Document{{"ENVIRONMENT", "aws"}, {"FOO", 1}}),
         "'FOO' is not a valid property for VANTUDB-OIDC authentication"},
        {make(M::VantuDbOidc, {}, {}, "admin"),
         "only $external may be specified as an auth source for VANTUDB-OIDC"},
        {make(M::VantuDbOidc, {}, "p"), "password must not be set for VANTUDB-OIDC authentication"},
    };
    for (const auto& [credential, message] : cases) {
        Peer peer;
        peer.connection->description = description(std::nullopt);
        // Every request would get ok: 1, so a failure can only come from the checks made before
        // sending.
        peer.serve([](const bson::Document&) { return bson::Document{{"ok", 1}}; });
        auto refused =
            peer.run(authenticate_stream(credential, *peer.connection, {}, std::nullopt));
        ASSERT_FALSE(refused) << message;
        EXPECT_TRUE(refused.error().kind().is<error::ErrorKind::InvalidArgument>()) << message;
        EXPECT_EQ(message_of(refused.error()), message);
        EXPECT_TRUE(peer.requests.empty()) << message;
    }
    Credential user_provided =
        make(M::VantuDbOidc, {}, {}, {}, bson::Document{{"ENVIRONMENT", "k8s"}});
    // A user-provided callback conflicts with a set ENVIRONMENT; this is checked by calling
    // validate_credential directly.
    user_provided.oidc_callback.is_user_provided = true;
    EXPECT_EQ(message_of(M(M::VantuDbOidc).validate_credential(user_provided).error()),
              "OIDC callback cannot be set for VANTUDB-OIDC authentication, if an `ENVIRONMENT` is "
              "set");
    // Mechanism names are matched case-sensitively, so the lowercase spelling is refused.
    EXPECT_EQ(message_of(AuthMechanism::from_name("scram-sha-256").error()),
              "invalid mechanism string: scram-sha-256");
}

// A SCRAM-SHA-256 server that ignores skipEmptyExchange, so the client sends the empty third
// message; `final_payload` replaces its server-final message when set.
std::function<bson::Document(const bson::Document&)> scram_server(
    std::string password, std::optional<std::string> final_payload = std::nullopt,
    bson::Value last_id = std::int32_t{1}) {
    // Holds the client-first-bare and server-first messages between calls, because the server
    // signature covers both. The returned function captures the shared_ptr, so all its copies
    // share them.
    auto state = std::make_shared<std::pair<std::string, std::string>>();  // bare, server-first
    return [=](const bson::Document& request) {
        auto payload_text = [&] {
            const auto& bytes = request.get("payload")->as_binary()->bytes;
            return std::string(bytes.begin(), bytes.end());
        };
        auto answer = [](std::string_view text, bool done, bson::Value id) {
            return bson::Document{{"conversationId", std::move(id)},
                                  {"done", done},
                                  {"payload", bson::Binary{0, Bytes(text.begin(), text.end())}},
                                  {"ok", 1}};
        };
        const Bytes salt{1, 2, 3, 4, 5, 6, 7, 8};
        if (request.contains("saslStart")) {
            // Drops the three-character GS2 header "n,," to leave the client-first-bare message.
            state->first = payload_text().substr(3);
            const std::string nonce = state->first.substr(state->first.find(",r=") + 3);
            // The server nonce is the client nonce with "srv" appended, with a fixed salt and 4096
            // iterations.
            state->second = "r=" + nonce + "srv,s=" + common::base64_encode(salt) + ",i=4096";
            return answer(state->second, false, std::int32_t{1});
        }
        const std::string client_final = payload_text();
        // The empty third message ends the conversation with last_id. When that value has a
        // different type from the 32-bit id sent earlier, the client reports mismatched
        // conversation ids.
        if (client_final.empty())
            return bson::Document{{"conversationId", last_id}, {"done", true}, {"ok", 1}};
        // As SCRAM defines it, the auth message ends with the client-final message minus its
        // proof.
        const std::string without_proof = client_final.substr(0, client_final.find(",p="));
        const std::string auth_message = state->first + "," + state->second + "," + without_proof;
        // Computes the server signature as SCRAM does: the server key is the HMAC of the salted
        // password with "Server Key", and the signature is the HMAC of the auth message with that
        // key.
        const Bytes salted =
            scram::compute_salted_password(ScramVersion::Sha256, "u", password, 4096, salt).value();
        const Bytes server_key =
            scram::hmac(ScramVersion::Sha256, salted,
                        Bytes{'S', 'e', 'r', 'v', 'e', 'r', ' ', 'K', 'e', 'y'})
                .value();
        const Bytes signature = scram::hmac(ScramVersion::Sha256, server_key,
                                            Bytes(auth_message.begin(), auth_message.end()))
                                    .value();
        // done stays false, which makes the client send the empty third message. A final_payload
        // such as "e=denied" replaces the signature with an error.
        return answer(final_payload.value_or("v=" + common::base64_encode(signature)), false,
                      std::int32_t{1});
    };
}

TEST(DispatcherTest, ScramWithTheEmptyFinalExchange) {
    const auto c = credential("u", "peer-password", AuthMechanism::ScramSha256);
    const std::size_t before = cache_size();
    {
        Peer peer;
        peer.connection->description = description(std::nullopt);
        peer.serve(scram_server("peer-password"));
        auto done = peer.run(authenticate_stream(c, *peer.connection, {}, std::nullopt));
        ASSERT_TRUE(done) << message_of(done.error());
        // Three requests: the saslStart, the saslContinue with the client-final message, and the
        // empty one.
        ASSERT_EQ(peer.requests.size(), 3u);
        EXPECT_TRUE(peer.requests[2].get("payload")->as_binary()->bytes.empty());
        // A success adds exactly one cache entry for this new password.
        EXPECT_EQ(cache_size(), before + 1);
    }
    // A wrong server password yields a server signature that does not verify; "e=denied" surfaces
    // the server's text; a 64-bit final id is caught as a mismatch.
    const std::pair<std::function<bson::Document(const bson::Document&)>, std::string> refusals[] =
        {
            {scram_server("other-password"), "SCRAM failure: Authentication failed."},
            {scram_server("another", "e=denied"), "SCRAM failure: denied"},
            {scram_server("another", std::nullopt, std::int64_t{1}),
             "SCRAM failure: mismatched conversationId's"},
        };
    for (const auto& [script, message] : refusals) {
        Peer peer;
        peer.connection->description = description(std::nullopt);
        peer.serve(script);
        // A different password: a key the cache has not seen.
        auto refused =
            peer.run(authenticate_stream(credential("u", "another", AuthMechanism::ScramSha256),
                                         *peer.connection, {}, std::nullopt));
        ASSERT_FALSE(refused);
        EXPECT_EQ(message_of(refused.error()), message);
        // No refusal adds a cache entry.
        EXPECT_EQ(cache_size(), before + 1);
    }
}

TEST(DispatcherTest, X509AndPlainReplies) {
    Credential x509;
    x509.mechanism = AuthMechanism::VantuDbX509;
    // ok is accepted as a 32-bit, a 64-bit or a floating 1. An ok of 0, or no ok at all, is
    // refused with a generic message that leaves out the server's errmsg.
    const std::pair<bson::Document, bool> x509_cases[] = {
        {bson::Document{{"ok", 1}}, true},
        {bson::Document{{"ok", std::int64_t{1}}}, true},
        {bson::Document{{"ok", 1.0}}, true},
        {bson::Document{{"ok", 0}, {"errmsg", "no"}, {"code", 18}}, false},
        {bson::Document{}, false},
    };
    for (const auto& [reply, accepted] : x509_cases) {
        Peer peer;
        peer.connection->description = description(std::nullopt);
        peer.serve([reply = reply](const bson::Document&) { return reply; });
        auto result = peer.run(authenticate_stream(x509, *peer.connection, {}, std::nullopt));
        EXPECT_EQ(bool(result), accepted);
        if (!accepted) {
            EXPECT_EQ(message_of(result.error()), "VANTUDB-X509 failure: Authentication failed");
        }
        ASSERT_EQ(peer.requests.size(), 1u);
        // The single authenticate request targets $external and carries no username, since the
        // credential has none.
        EXPECT_EQ(peer.requests[0].get("$db")->as_string()->c_str(), std::string("$external"));
        EXPECT_FALSE(peer.requests[0].contains("username"));
    }

    // The peer is not on loopback and there is no TLS: one warning for the process.
    const auto plain = credential("u", "", AuthMechanism::Plain);
    ::testing::internal::CaptureStderr();
    for (bool done : {false, true}) {
        Peer peer;
        peer.connection->description = description(std::nullopt);
        // Only the second run marks the reply done; a PLAIN reply that is not done is an invalid
        // server response.
        peer.serve([done](const bson::Document&) {
            return bson::Document{
                {"ok", 1}, {"conversationId", 1}, {"done", done}, {"payload", bson::Binary{0, {}}}};
        });
        auto result = peer.run(authenticate_stream(plain, *peer.connection, {}, std::nullopt));
        EXPECT_EQ(bool(result), done);
        if (!done) {
            EXPECT_EQ(message_of(result.error()), "PLAIN failure: invalid server response");
        }
        EXPECT_EQ(*peer.requests[0].get("$db")->as_string(), "$external");
        // The payload is an empty authorisation id, a NUL, the username, a NUL, and the empty
        // password.
        EXPECT_EQ(peer.requests[0].get("payload")->as_binary()->bytes, (Bytes{0, 'u', 0}));
    }
    // The two logins together print exactly one warning line.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "warning: PLAIN authentication without TLS sends the password in the clear\n");
    EXPECT_FALSE(
        plain::sends_password_in_clear(options::ServerAddress::tcp("127.0.0.2", 1), false));
    EXPECT_FALSE(
        plain::sends_password_in_clear(options::ServerAddress::tcp("db.example", 1), true));
}

}  // namespace
}  // namespace vantudb::client::auth::test
