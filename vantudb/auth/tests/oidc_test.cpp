// The OIDC token cache, the reading of the server's identity-provider information, the
// allowed-hosts check and the choice of the built-in callback.

#include "vantudb/auth/oidc.hpp"

#include <gtest/gtest.h>

#include "bson/codec.hpp"
#include "vantudb/auth/tests/support.hpp"

namespace vantudb::client::auth::oidc {
namespace {

using testing_support::message_of;

Connection connection_with_gen(std::uint32_t gen) {
    Connection c(options::ServerAddress::tcp("localhost", 1), runtime::stream::AsyncStream(), 1,
                 Clock::now());
    c.oidc_token_gen_id = gen;
    return c;
}

// Each update raises token_gen_id by one, so two updates from zero give 2. A response without a
// refresh token clears the stored one, while a missing server info leaves the stored info alone.
// invalidate(conn, false) acts only when the connection's generation equals the cache's.
TEST(OidcCacheTest, UpdateInvalidatePropagate) {
    Cache cache;
    auto fresh = connection_with_gen(0);
    // With nothing cached yet, propagating leaves a connection at generation 0.
    cache.propagate_token_gen_id(fresh);
    EXPECT_EQ(fresh.oidc_token_gen_id, 0u);

    const IdpServerInfo info{"issuer", std::nullopt, std::nullopt};
    cache.update({"a", std::nullopt, "refresh"}, info);
    cache.update({"a", std::nullopt, std::nullopt}, std::nullopt);
    EXPECT_EQ(cache.token_gen_id, 2u);
    EXPECT_FALSE(cache.refresh_token);       // cleared by a response without one
    EXPECT_EQ(cache.idp_server_info, info);  // kept without new information

    auto older = connection_with_gen(1);
    // Generation 1 is behind the cache's 2, so the access token stays and the connection keeps its
    // generation.
    cache.invalidate(older, false);
    EXPECT_EQ(cache.access_token, "a");
    EXPECT_EQ(older.oidc_token_gen_id, 1u);

    cache.refresh_token = "r";
    auto current = connection_with_gen(2);
    // A matching generation (2 == 2) clears only the access token and resets the connection to 0.
    // The refresh token and server info survive.
    cache.invalidate(current, false);
    EXPECT_FALSE(cache.access_token);
    EXPECT_EQ(current.oidc_token_gen_id, 0u);
    EXPECT_EQ(cache.refresh_token, "r");
    EXPECT_TRUE(cache.idp_server_info);

    cache.access_token = "b";
    auto any = connection_with_gen(0);
    // Passing true clears the access token even though this connection's 0 does not match the
    // cache's 2.
    cache.invalidate(any, true);
    EXPECT_FALSE(cache.access_token);

    // Raising the generation wraps from UINT32_MAX to 0. After that, a connection already at 7
    // keeps 7 when the cache propagates its 0.
    cache.token_gen_id = UINT32_MAX;
    cache.update({"c", std::nullopt, std::nullopt}, std::nullopt);
    EXPECT_EQ(cache.token_gen_id, 0u);
    auto ahead = connection_with_gen(7);
    cache.propagate_token_gen_id(ahead);
    EXPECT_EQ(ahead.oidc_token_gen_id, 7u);
}

// Copies the characters of a string unchanged as bytes, so the parser can be fed text that is not
// BSON.
std::vector<std::uint8_t> raw(std::string_view json_like_bytes) {
    return {json_like_bytes.begin(), json_like_bytes.end()};
}

// A valid payload needs a string issuer, and unknown keys such as "other" are ignored. A BSON null
// for clientId or a missing requestScopes reads as absent rather than failing.
TEST(OidcIdpInfoTest, Reading) {
    // value() unwraps the encoder's result, so a document that fails to encode throws instead of
    // reaching from_payload.
    auto encode = [](const bson::Document& d) { return bson::encode(d).value(); };
    const auto full =
        IdpServerInfo::from_payload(encode({{"issuer", "https://idp"},
                                            {"clientId", "cid"},
                                            {"requestScopes", bson::Array{bson::Value("a")}},
                                            {"other", 1}}));
    ASSERT_TRUE(full);
    EXPECT_EQ(full->client_id, "cid");
    EXPECT_EQ(full->request_scopes, (std::vector<std::string>{"a"}));
    const auto nulls =
        IdpServerInfo::from_payload(encode({{"issuer", "i"}, {"clientId", bson::Value()}}));
    ASSERT_TRUE(nulls);
    EXPECT_FALSE(nulls->client_id);
    EXPECT_FALSE(nulls->request_scopes);

    // A repeated key survives only in raw bytes: {"issuer": "a", "issuer": "b"}.
    std::vector<std::uint8_t> twice{0x1d, 0,   0,   0, 2, 'i', 's', 's', 'u', 'e', 'r',
                                    0,    2,   0,   0, 0, 'a', 0,   2,   'i', 's', 's',
                                    'u',  'e', 'r', 0, 2, 0,   0,   0,   'b', 0,   0};
    // Writes the vector's size into its first byte, so the declared length agrees with the bytes
    // actually listed.
    twice[0] = static_cast<std::uint8_t>(twice.size());
    // Every payload here is refused: no issuer, a non-string issuer, requestScopes given as a
    // string, a repeated issuer, and bytes that do not parse.
    for (const auto& payload :
         {encode({{"clientId", "c"}}), encode({{"issuer", 1}}),
          encode({{"issuer", "i"}, {"requestScopes", "s"}}), twice, raw("not bson")}) {
        EXPECT_FALSE(IdpServerInfo::from_payload(payload));
    }
}

TEST(OidcAllowedHostsTest, Patterns) {
    const auto tcp = [](std::string host) { return options::ServerAddress::tcp(host, 27017); };
    const bson::Document domain{{"ALLOWED_HOSTS", bson::Array{bson::Value("*.example.com")}}};
    const bson::Document empty{{"ALLOWED_HOSTS", bson::Array{}}};
    // "x" would match the host below, yet the non-string second entry still makes the check fail,
    // so the element types are checked regardless of a match.
    const bson::Document mixed{{"ALLOWED_HOSTS", bson::Array{bson::Value("x"), bson::Value(1)}}};
    const std::tuple<const bson::Document*, options::ServerAddress, std::string> cases[] = {
        {nullptr, tcp("localhost"), ""},
        {nullptr, tcp("127.0.0.1"), ""},
        {nullptr, tcp("db.example.com"),
         "The Connection address is not in the allowed list of hosts"},
        {&domain, tcp("db.example.com"), ""},
        {&domain, tcp("a.b.example.com"), ""},
        {&domain, tcp("example.com"), "The Connection address is not in the allowed list of hosts"},
        {&domain, tcp("badexample.com"),
         "The Connection address is not in the allowed list of hosts"},
        {&empty, tcp("localhost"), "The Connection address is not in the allowed list of hosts"},
        {&mixed, tcp("x"), "`ALLOWED_HOSTS` must contain only strings"},
        {nullptr, options::ServerAddress::unix_socket("/tmp/s.sock"),
         "OIDC human flow only supports TCP addresses"},
    };
    for (const auto& [properties, address, reason] : cases) {
        auto checked = validate_address_with_allowed_hosts(properties, address);
        // Every refusal carries the "VANTUDB-OIDC failure: " prefix ahead of its reason.
        if (reason.empty()) {
            EXPECT_TRUE(checked) << address.to_string();
        } else {
            ASSERT_FALSE(checked) << address.to_string();
            EXPECT_EQ(message_of(checked.error()), "VANTUDB-OIDC failure: " + reason);
        }
    }
}

// Refusals cover the following cases: no properties at all, an ENVIRONMENT that is missing or not
// a string, and azure or gcp without a string TOKEN_RESOURCE. The environment name is
// case-sensitive, so "Azure" is unsupported. k8s needs no further property and yields a machine
// callback.
TEST(OidcEnvironmentTest, BuiltInCallbackChoice) {
    auto with = [](std::optional<bson::Document> properties) {
        Credential c;
        c.mechanism = AuthMechanism::VantuDbOidc;
        c.mechanism_properties = std::move(properties);
        return c;
    };
    const std::pair<Credential, std::string> refused[] = {
        {with(std::nullopt),
         "no callback or mechanism properties provided for OIDC authentication"},
        {with(bson::Document{}), "no callback or environment configured for OIDC authentication"},
        {with(bson::Document{{"ENVIRONMENT", 1}}),
         "no callback or environment configured for OIDC authentication"},
        {with(bson::Document{{"ENVIRONMENT", "azure"}}),
         "the TOKEN_RESOURCE authentication mechanism property must be set"},
        {with(bson::Document{{"ENVIRONMENT", "gcp"}, {"TOKEN_RESOURCE", 5}}),
         "the TOKEN_RESOURCE authentication mechanism property must be set"},
        {with(bson::Document{{"ENVIRONMENT", "Azure"}}),
         "unsupported value for authentication mechanism property ENVIRONMENT: Azure"},
    };
    for (const auto& [credential, reason] : refused) {
        auto built = get_automatic_provider_callback(credential, {});
        ASSERT_FALSE(built) << reason;
        EXPECT_EQ(message_of(built.error()), "VANTUDB-OIDC failure: " + reason);
    }
    auto k8s = get_automatic_provider_callback(with(bson::Document{{"ENVIRONMENT", "k8s"}}), {});
    ASSERT_TRUE(k8s);
    EXPECT_EQ(k8s->kind, CallbackKind::Machine);

    // The k8s callable reads the first of the two variables that is set, else the default file.
    const auto dir =
        std::filesystem::temp_directory_path() / ("oidc-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto write = [&](std::string name, std::string content) {
        std::ofstream(dir / name) << content;
        return (dir / name).string();
    };
    // The azure file ends in a newline, which lets the test show that the token is returned
    // exactly as read.
    const std::string azure = write("azure", "azure-token\n"), aws = write("aws", "aws-token"),
                      fallback = write("default", "default-token");
    // Builds a fresh k8s callback for the given endpoints and runs it to completion. It returns
    // the access token, or "error: " plus the failure message.
    auto token = [&](Endpoints endpoints) {
        auto inner = get_automatic_provider_callback(with(bson::Document{{"ENVIRONMENT", "k8s"}}),
                                                     endpoints);
        boost::asio::io_context io;
        auto response = testing_support::run_to_end(io, inner->function(CallbackContext{}));
        return response ? response->access_token : "error: " + message_of(response.error());
    };
    Endpoints endpoints;
    // The file named here is read only when neither environment variable is set.
    endpoints.k8s_token_file = fallback;
    {
        // Scopes nest: each later ScopedEnv adds its variable while the earlier ones stay in force
        // until the block ends. Once both variables are set, the Azure file wins over the AWS one.
        test::ScopedEnv none{{"AZURE_FEDERATED_TOKEN_FILE", nullptr},
                             {"AWS_WEB_IDENTITY_TOKEN_FILE", nullptr}};
        EXPECT_EQ(token(endpoints), "default-token");
        test::ScopedEnv only_aws{{"AWS_WEB_IDENTITY_TOKEN_FILE", aws.c_str()}};
        EXPECT_EQ(token(endpoints), "aws-token");
        test::ScopedEnv both{{"AZURE_FEDERATED_TOKEN_FILE", azure.c_str()}};
        EXPECT_EQ(token(endpoints), "azure-token\n");
        // A missing file yields an error without the "VANTUDB-OIDC" prefix, so the system's
        // message is passed through unwrapped.
        test::ScopedEnv missing{{"AZURE_FEDERATED_TOKEN_FILE", (dir / "missing").c_str()}};
        const std::string failed = token(endpoints);
        EXPECT_TRUE(failed.starts_with("error: ")) << failed;
        EXPECT_EQ(failed.find("VANTUDB-OIDC"), std::string::npos);
        // A directory opens but does not read: the system's error, as for a missing file.
        test::ScopedEnv folder{{"AZURE_FEDERATED_TOKEN_FILE", dir.c_str()}};
        const std::string unread = token(endpoints);
        EXPECT_NE(unread.find("Is a directory"), std::string::npos) << unread;
    }
    // Runs only after the block, once every ScopedEnv has restored its variables.
    std::filesystem::remove_all(dir);
}

// A speculative OIDC start targets the database it is given. Its body keys keep the order
// saslStart, mechanism, payload, db. The db field is "$external" even though the target is
// "custom".
TEST(OidcSpeculativeTest, CommandShape) {
    const Command command = make_spec_auth_command("custom", {1, 2}, std::nullopt);
    EXPECT_EQ(command.target_db, "custom");
    const auto body = command.body.to_document().value();
    std::vector<std::string> keys;
    for (const auto& [key, value] : body)
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"saslStart", "mechanism", "payload", "db"}));
    EXPECT_EQ(*body.get("db")->as_string(), "$external");
}

}  // namespace
}  // namespace vantudb::client::auth::oidc
