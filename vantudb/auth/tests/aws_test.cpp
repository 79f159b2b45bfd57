// The AWS request signature against published Signature Version 4 examples, the client-final
// payload, the checks of the server's first message and the credential sources that need no
// network.

#include "vantudb/auth/aws.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bson/codec.hpp"
#include "vantudb/auth/tests/support.hpp"

namespace vantudb::client::auth::aws {
namespace {

using test::ScopedEnv;
using testing_support::message_of;

// Credentials used throughout, with no session token; Payload adds one on a copy.
const AwsCredentials EXAMPLE{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                             std::nullopt, std::nullopt, "test"};

// Each case pins the credential scope in the header's prefix and the exact signature at its end;
// the signed-header list in between is not checked.
TEST(AwsSignatureTest, PublishedExamples) {
    struct Case {
        SignableRequest request;
        std::string region, service, signature;
    };
    const Case cases[] = {
        // The test suite's get-vanilla and post-vanilla.
        {{"GET",
          "/",
          "",
          {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}},
          ""},
         "us-east-1",
         "service",
         "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
        {{"POST",
          "/",
          "",
          {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}},
          ""},
         "us-east-1",
         "service",
         "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
        // The signing guide's IAM ListUsers request.
        {{"GET",
          "/",
          "Action=ListUsers&Version=2010-05-08",
          {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"},
           {"Host", "iam.amazonaws.com"},
           {"X-Amz-Date", "20150830T123600Z"}},
          ""},
         "us-east-1",
         "iam",
         "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7"},
    };
    // The region and service of each case appear verbatim in the scope, after the date part of the
    // timestamp.
    for (const Case& c : cases) {
        const std::string auth =
            sign_v4(c.request, EXAMPLE, c.region, c.service, "20150830T123600Z");
        EXPECT_TRUE(auth.starts_with("AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/" +
                                     c.region + "/" + c.service + "/aws4_request, SignedHeaders="))
            << auth;
        EXPECT_TRUE(auth.ends_with("Signature=" + c.signature)) << auth;
    }
}

// The cases pin the rules: the global STS host and a single-label host give us-east-1, otherwise
// the second dot-separated label is the region.
TEST(AwsSignatureTest, Region) {
    const std::pair<std::string, std::string> cases[] = {
        {"sts.amazonaws.com", "us-east-1"},
        {"sts.us-west-2.amazonaws.com", "us-west-2"},
        {"sts.eu-central-1.amazonaws.com", "eu-central-1"},
        {"localhost", "us-east-1"},
        {"first.second", "second"},
    };
    for (const auto& [host, region] : cases)
        EXPECT_EQ(sts_region(host), region) << host;
}

TEST(AwsSignatureTest, Payload) {
    // A fixed nonce and a fixed time make the "d" field and the scope predictable.
    const std::vector<std::uint8_t> nonce(64, 0xfb);
    // 2 January 2024 03:04:05 UTC.
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1704164645));
    auto payload = compute_aws_sigv4_payload(EXAMPLE, now, nonce, "sts.amazonaws.com");
    ASSERT_TRUE(payload) << message_of(payload.error());
    EXPECT_EQ(*payload->get("d")->as_string(), "20240102T030405Z");
    // Without a session token there is no "t" field and no security-token header is signed.
    EXPECT_FALSE(payload->contains("t"));
    const std::string auth = *payload->get("a")->as_string();
    EXPECT_NE(auth.find("Credential=AKIDEXAMPLE/20240102/us-east-1/sts/aws4_request, "
                        "SignedHeaders=content-length;content-type;host;x-amz-date;"
                        "x-vantudb-gs2-cb-flag;x-vantudb-server-nonce, Signature="),
              std::string::npos)
        << auth;
    // The secret only feeds the signature and must not appear in the authorization text.
    EXPECT_EQ(auth.find(EXAMPLE.secret_access_key), std::string::npos);

    AwsCredentials with_token = EXAMPLE;
    with_token.session_token = "token-value";
    // A regional STS host puts its region in the scope; the token adds x-amz-security-token to the
    // signed headers in its alphabetical place.
    payload = compute_aws_sigv4_payload(with_token, now, nonce, "sts.us-west-2.amazonaws.com");
    ASSERT_TRUE(payload);
    EXPECT_EQ(*payload->get("t")->as_string(), "token-value");
    EXPECT_NE(payload->get("a")->as_string()->find("/us-west-2/sts/aws4_request, "
                                                   "SignedHeaders=content-length;content-type;host;"
                                                   "x-amz-date;x-amz-security-token;"),
              std::string::npos);

    // A newline and a non-ASCII byte in the token are refused, each with its own message.
    const std::pair<std::string, std::string> refused[] = {
        {"bad\ntoken", "Failed to build request: failed to parse header value"},
        {"bad\xc3\xa9token", "Failed to convert header value to valid UTF-8"},
    };
    for (const auto& [token, message] : refused) {
        with_token.session_token = token;
        auto result = compute_aws_sigv4_payload(with_token, now, nonce, "sts.amazonaws.com");
        ASSERT_FALSE(result);
        EXPECT_EQ(message_of(result.error()), "VANTUDB-AWS failure: " + message);
        // Both bad tokens contain the word "token", so a message that echoed the token would be
        // caught here.
        EXPECT_EQ(message_of(result.error()).find("token"), std::string::npos);
    }
    // A host carrying a path and user information is refused as an invalid URI.
    auto host = compute_aws_sigv4_payload(EXAMPLE, now, nonce, "evil.com/path@x");
    EXPECT_EQ(message_of(host.error()),
              "VANTUDB-AWS failure: Failed to build request: invalid uri character");
}

// Wraps a payload as a server reply does: the BSON-encoded payload as binary subtype 0, with
// conversationId 1 and ok 1.
bson::Document server_reply(const bson::Document& payload, bool done = false) {
    return bson::Document{{"conversationId", 1},
                          {"done", done},
                          {"payload", bson::Binary{0, bson::encode(payload).value()}},
                          {"ok", 1}};
}

TEST(AwsConversationTest, ServerFirstChecks) {
    std::vector<std::uint8_t> ours(32, 7);
    // Builds a server nonce of size bytes: up to 32 bytes copied from ours, 9 for the rest, then
    // byte 0 set to first. nonce(64) is the valid shape; nonce(64, 8) differs only in byte 0.
    auto nonce = [&](std::size_t size, std::uint8_t first = 7) {
        std::vector<std::uint8_t> n(size, 9);
        std::copy_n(ours.begin(), std::min<std::size_t>(32, size), n.begin());
        if (!n.empty())
            n[0] = first;
        return bson::Binary{0, n};
    };
    // Payload, done flag and expected reason, empty when validation must pass. nonce(31) reports a
    // mismatch rather than a length error, because it cannot begin with the 32-byte client nonce;
    // 63 and 65 bytes keep the prefix and fail on length. The host must be non-empty, have no
    // empty label and be at most 255 bytes. An extra field, a non-string host or a missing host is
    // an invalid response.
    const std::tuple<bson::Document, bool, std::string> cases[] = {
        {{{"s", nonce(64)}, {"h", "sts.amazonaws.com"}}, false, ""},
        {{{"s", nonce(64)}, {"h", "sts.amazonaws.com"}}, true, "handshake terminated early"},
        {{{"s", nonce(63)}, {"h", "x"}}, false, "incorrect length server nonce"},
        {{{"s", nonce(65)}, {"h", "x"}}, false, "incorrect length server nonce"},
        {{{"s", nonce(31)}, {"h", "x"}}, false, "mismatched nonce"},
        {{{"s", nonce(64, 8)}, {"h", "x"}}, false, "mismatched nonce"},
        {{{"s", nonce(64)}, {"h", ""}}, false, "sts host must be non-empty"},
        {{{"s", nonce(64)}, {"h", "."}}, false, "sts host cannot contain empty labels"},
        {{{"s", nonce(64)}, {"h", ".example"}}, false, "sts host cannot contain empty labels"},
        {{{"s", nonce(64)}, {"h", "example."}}, false, "sts host cannot contain empty labels"},
        {{{"s", nonce(64)}, {"h", "a..b"}}, false, "sts host cannot contain empty labels"},
        {{{"s", nonce(64)}, {"h", std::string(256, 'a')}},
         false,
         "sts host cannot be more than 255 bytes"},
        {{{"s", nonce(64)}, {"h", std::string(255, 'a')}}, false, ""},
        {{{"s", nonce(64)}, {"h", "x"}, {"x", 1}}, false, "invalid server response"},
        {{{"s", nonce(64)}, {"h", 5}}, false, "invalid server response"},
        {{{"s", nonce(64)}}, false, "invalid server response"},
    };
    for (const auto& [payload, done, reason] : cases) {
        auto first = ServerFirst::parse(server_reply(payload, done));
        // Parse and validation failures go through one check, so each case needs only its reason.
        error::Result<void> checked = first ? first->validate(ours) : common::err(first.error());
        if (reason.empty()) {
            EXPECT_TRUE(checked) << message_of(checked.error());
        } else {
            ASSERT_FALSE(checked) << reason;
            // Every reason is reported under the VANTUDB-AWS label.
            EXPECT_EQ(message_of(checked.error()), "VANTUDB-AWS failure: " + reason);
        }
    }
}

// Plain http is accepted only for loopback hosts and the agent hosts passed in; https for any host
// without user information.
TEST(AwsEndpointTest, SecretsGoOverTlsOrToThisMachineOnly) {
    // The one plain-http host besides loopback that these cases allow.
    constexpr std::string_view AGENT[] = {"169.254.170.2"};
    struct Case {
        std::string_view url;
        std::optional<std::string> sent;  // the URL the request goes to; none when refused
    };
    const Case cases[] = {
        {"https://sts.amazonaws.com", "https://sts.amazonaws.com/"},
        {"http://127.0.0.1:8080/creds", "http://127.0.0.1:8080/creds"},
        {"http://127.9.8.7/x", "http://127.9.8.7/x"},
        {"http://2130706433/x", "http://127.0.0.1/x"},  // read as the client reads it
        {"HTTP://LocalHost:1/v2", "http://LocalHost:1/v2"},
        {"http://[::1]:9/c", "http://[::1]:9/c"},
        {"http://169.254.170.2/v2/credentials/x", "http://169.254.170.2/v2/credentials/x"},
        // User information: the host that a prefix test sees is not the one asked.
        {"http://127.0.0.1@192.0.2.1:80/creds", std::nullopt},
        {"http://127.0.0.1:80@192.0.2.1/creds", std::nullopt},
        {"http://169.254.170.2@192.0.2.1/creds", std::nullopt},
        {"http://@127.0.0.1/", std::nullopt},
        {"https://user:pw@sts.amazonaws.com/", std::nullopt},
        // Names that merely begin like a loopback address, and other hosts in the clear.
        {"http://127.0.0.1.example.invalid/", std::nullopt},
        {"http://localhost.example.invalid/", std::nullopt},
        {"http://192.0.2.1/creds", std::nullopt},
        {"http://[::2]/", std::nullopt},
        {"ftp://127.0.0.1/", std::nullopt},
        {"127.0.0.1/creds", std::nullopt},
        {"", std::nullopt},
    };
    // secret_safe_url yields the URL to request, normalised as the HTTP client reads it, or none
    // when no request may be made. E.g. a bare decimal host becomes dotted form, and the scheme is
    // lowercased while the host's case is kept.
    for (const Case& c : cases)
        EXPECT_EQ(secret_safe_url(c.url, AGENT), c.sent) << c.url;
    // Without the list of agent hosts, the same URL is refused.
    EXPECT_FALSE(secret_safe_url("http://169.254.170.2/v2/credentials/x"));
}

// Runs the credential lookup to completion on its own io_context, so each call starts fresh.
error::Result<AwsCredentials> credentials_of(const Credential& credential) {
    boost::asio::io_context io;
    return testing_support::run_to_end(io, get_aws_credentials(credential));
}

TEST(AwsCredentialTest, SourcesInOrder) {
    // A directory per process id keeps concurrent test runs apart.
    const auto dir =
        std::filesystem::temp_directory_path() / ("aws-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto file = (dir / "credentials").string();
    // Two profiles: default with key and secret only, other with a session token too; spacing
    // around '=' is written both ways.
    std::ofstream(file)
        << "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key=filesecret\n"
           "[other]\naws_access_key_id=OTHERKEY\naws_secret_access_key=o\n"
           "aws_session_token = other-token\n";
    // No source may reach the instance metadata address.
    ScopedEnv base{{"AWS_EC2_METADATA_DISABLED", "true"},
                   {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", nullptr},
                   {"AWS_CONTAINER_CREDENTIALS_FULL_URI", nullptr},
                   {"AWS_CONFIG_FILE", (dir / "none").c_str()},
                   {"AWS_SHARED_CREDENTIALS_FILE", file.c_str()},
                   {"AWS_PROFILE", nullptr},
                   {"AWS_ACCESS_KEY_ID", "ENVKEY"},
                   {"AWS_SECRET_ACCESS_KEY", "envsecret"},
                   {"AWS_SESSION_TOKEN", nullptr},
                   {"AWS_WEB_IDENTITY_TOKEN_FILE", nullptr},
                   {"AWS_ROLE_ARN", nullptr}};

    // A user name and password in the credential win over the environment key set above; a session
    // token property that is no string gives no token rather than an error.
    Credential uri;
    uri.username = "URIKEY";
    uri.password = "urisecret";
    uri.mechanism_properties = bson::Document{{"AWS_SESSION_TOKEN", 5}};
    auto found = credentials_of(uri);
    EXPECT_EQ(found->access_key_id, "URIKEY");
    EXPECT_FALSE(found->session_token);
    uri.mechanism_properties = bson::Document{{"AWS_SESSION_TOKEN", "uri-token"}};
    EXPECT_EQ(credentials_of(uri)->session_token, "uri-token");

    // A password alone is ignored: the environment comes next, then the files.
    Credential none;
    none.password = "ignored";
    EXPECT_EQ(credentials_of(none)->access_key_id, "ENVKEY");
    {
        // Without the environment key, the default profile of the shared credentials file is read.
        ScopedEnv no_env{{"AWS_ACCESS_KEY_ID", nullptr}};
        EXPECT_EQ(credentials_of(none)->access_key_id, "FILEKEY");
        // AWS_PROFILE selects the other section, including its session token.
        ScopedEnv profile{{"AWS_PROFILE", "other"}};
        found = credentials_of(none);
        EXPECT_EQ(found->access_key_id, "OTHERKEY");
        EXPECT_EQ(found->session_token, "other-token");
        // With the credentials file pointing nowhere and metadata disabled, no source is left and
        // the lookup fails.
        ScopedEnv no_file{{"AWS_SHARED_CREDENTIALS_FILE", (dir / "none").c_str()}};
        auto missing = credentials_of(none);
        ASSERT_FALSE(missing);
        EXPECT_TRUE(
            message_of(missing.error()).starts_with("VANTUDB-AWS failure: failed to get creds: "));
        {
            // Files that are directories read as no files; a token file that is one is an error.
            ScopedEnv folders{{"AWS_SHARED_CREDENTIALS_FILE", dir.c_str()},
                              {"AWS_CONFIG_FILE", dir.c_str()}};
            // Directories give exactly the error of missing files.
            EXPECT_EQ(message_of(credentials_of(none).error()), message_of(missing.error()));
            // A web identity token file that is a directory fails with its own message instead of
            // falling through.
            ScopedEnv web{{"AWS_WEB_IDENTITY_TOKEN_FILE", dir.c_str()},
                          {"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"}};
            EXPECT_EQ(message_of(credentials_of(none).error()),
                      "VANTUDB-AWS failure: failed to get creds: the web identity token file "
                      "cannot be read");
        }
        // A container URI on an outside host is refused, not asked; so are one whose loopback
        // address is only its user information and a relative URI that is not a path (the host
        // behind them is this machine's port 1, where nothing answers).
        for (const auto& [name, value] :
             {std::pair{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://192.0.2.1/creds"},
              std::pair{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1@localhost:1/creds"},
              std::pair{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "@localhost:1/creds"}}) {
            // Each variable is tried alone; all three must fail with the same refusal message.
            ScopedEnv outside{{name, value}};
            EXPECT_EQ(message_of(credentials_of(none).error()),
                      "VANTUDB-AWS failure: failed to get creds: the container credentials URI is "
                      "not allowed")
                << value;
        }
    }
    // Removes the temporary credentials files and their directory.
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantudb::client::auth::aws
