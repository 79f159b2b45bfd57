// SCRAM against the published exchanges of RFC 5802 (SHA-1) and RFC 7677 (SHA-256) from their
// fixed nonces, and the refusals of each step.

#include "vantudb/auth/scram.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/base64.hpp"

namespace vantudb::client::auth::scram {
namespace {

// Builds a successful SASL reply with the payload text as subtype 0 binary. done defaults to false
// and the conversation id to int32 1. The server-final cases pass an int64 id to show that a
// different id type counts as a mismatch even at the same numeric value.
bson::Document reply(std::string_view payload, bool done = false,
                     bson::Value id = std::int32_t{1}) {
    bson::Document d;
    d.insert("conversationId", std::move(id));
    d.insert("done", done);
    d.insert("payload", bson::Binary{0, Bytes(payload.begin(), payload.end())});
    d.insert("ok", 1.0);
    return d;
}

// Sets only name and password. Every other field stays default, in particular
// mechanism_properties, which build_client_first refuses when it is present.
Credential user(std::string name, std::string password) {
    Credential c;
    c.username = std::move(name);
    c.password = std::move(password);
    return c;
}

// Reads the message of an Authentication error; callers pass only errors of that kind.
std::string reason(const error::Error& e) {
    return e.kind().get_if<error::ErrorKind::Authentication>()->message;
}

// One published exchange: the fixed client nonce, the server's two messages and the client-final
// text that must be reproduced exactly.
struct Vector {
    ScramVersion version;
    std::string client_nonce;
    std::string server_first;
    std::string client_final;
    std::string server_final;
};

// RFC 5802 section 5 and RFC 7677 section 3: user "user", password "pencil".
const Vector RFC_5802{
    ScramVersion::Sha1, "fyko+d2lbbFgONRv9qkxdawL",
    "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096",
    "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=",
    "v=rmF9pqV8S7suAoZWja4dJRkFsKQ="};
// The SHA-256 client-final is two adjacent literals that concatenate into one message.
const Vector RFC_7677{
    ScramVersion::Sha256, "rOprNGfwEbeRWgbNEkqO",
    "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+"
    "Ute9ytag9zjfMHgsqmmiz7AndVQ=",
    "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="};

TEST(ScramTest, ReproducesThePublishedExchanges) {
    for (const Vector& v : {RFC_5802, RFC_7677}) {
        SCOPED_TRACE(v.client_nonce);
        // The _with_nonce form fixes the client nonce so that every later message is
        // deterministic; false asks for the non-speculative form.
        auto first = build_client_first_with_nonce(user("user", "pencil"), false, std::nullopt,
                                                   v.client_nonce);
        ASSERT_TRUE(first);
        // The client-first is the gs2 header "n,," followed by the bare part "n=user,r=<nonce>".
        EXPECT_EQ(first->message, "n,,n=user,r=" + v.client_nonce);
        auto server_first = ServerFirst::parse(reply(v.server_first));
        ASSERT_TRUE(server_first);
        // validate checks the server's combined nonce against the client nonce. The server-first
        // refusals show it must start with the client nonce, and it may also equal it.
        ASSERT_TRUE(server_first->validate(first->nonce));
        // The RFCs stretch the password as it stands; SHA-256's SASLprep leaves it so.
        const Bytes salted = pbkdf2(v.version, "pencil", server_first->salt, server_first->i);
        // Only SHA-256 is checked here. Its salted password ignores the user name, so "anyone"
        // still matches. SHA-1 mixes the user name in and would not match the raw-password
        // stretch.
        if (v.version == ScramVersion::Sha256) {
            EXPECT_EQ(
                *compute_salted_password(v.version, "anyone", "pencil", 4096, server_first->salt),
                salted);
        }
        // Builds the client-final, including the proof, from the salted password and both earlier
        // messages; "admin" is the source database.
        auto final =
            ClientFinal::create("admin", salted, *first, *server_first, v.version, std::nullopt);
        ASSERT_TRUE(final);
        EXPECT_EQ(final->message, v.client_final);
        auto server_final = ServerFinal::parse(reply(v.server_final, true));
        ASSERT_TRUE(server_final);
        EXPECT_TRUE(server_final->validate(salted, *final, v.version));

        // A signature of the other length, or one bit off, is refused.
        std::string forged = v.server_final;
        // Index 2 is the first base64 character after "v=". Swapping it between 'A' and 'B' keeps
        // the text valid base64, so parsing succeeds and only the signature check refuses it.
        forged[2] = forged[2] == 'A' ? 'B' : 'A';
        auto bad = ServerFinal::parse(reply(forged, true));
        ASSERT_TRUE(bad);
        auto refused = bad->validate(salted, *final, v.version);
        ASSERT_FALSE(refused);
        // A wrong signature gives the generic "Authentication failed." rather than a detailed
        // reason.
        EXPECT_EQ(reason(refused.error()), "SCRAM failure: Authentication failed.");
    }
}

TEST(ScramTest, SaltedPasswordByVersion) {
    const Bytes salt{1, 2, 3, 4};
    // SHA-1 stretches the hex MD5 of "user:vantu:password", so the user name matters.
    auto sha1 = compute_salted_password(ScramVersion::Sha1, "user", "pencil", 4096, salt);
    ASSERT_TRUE(sha1);
    // SHA-1 produces a 20-byte salted password.
    EXPECT_EQ(sha1->size(), 20u);
    // md5("user:vantu:pencil") written in hex, stretched as it stands.
    unsigned char md5[16];
    unsigned int n = 0;
    const std::string joined = "user:vantu:pencil";
    EVP_Digest(joined.data(), joined.size(), md5, &n, EVP_md5(), nullptr);
    std::string hex;
    for (unsigned char b : md5)
        hex += fmt::format("{:02x}", b);
    // The SHA-1 salted password must equal PBKDF2 over that hex text with the same salt and 4096
    // iterations.
    EXPECT_EQ(*sha1, pbkdf2(ScramVersion::Sha1, hex, salt, 4096));
    EXPECT_NE(*sha1, *compute_salted_password(ScramVersion::Sha1, "other", "pencil", 4096, salt));

    auto sha256 = compute_salted_password(ScramVersion::Sha256, "user", "pencil", 4096, salt);
    ASSERT_TRUE(sha256);
    // SHA-256 gives 32 bytes and, unlike SHA-1, the same value for any user name.
    EXPECT_EQ(sha256->size(), 32u);
    EXPECT_EQ(*sha256,
              *compute_salted_password(ScramVersion::Sha256, "other", "pencil", 4096, salt));
    // SASLprep maps a non-ASCII space to a space and drops a soft hyphen.
    EXPECT_EQ(*compute_salted_password(ScramVersion::Sha256, "u", "a\u00a0b", 4096, salt),
              pbkdf2(ScramVersion::Sha256, "a b", salt, 4096));
    EXPECT_EQ(*compute_salted_password(ScramVersion::Sha256, "u", "I\u00adX", 4096, salt),
              pbkdf2(ScramVersion::Sha256, "IX", salt, 4096));
    // A control character, an unassigned code point and a bad UTF-8 sequence are refused.
    for (std::string password : {std::string("a\x07"), std::string("\u0221"), std::string("\xff"),
                                 std::string("a\0b", 3)}) {
        auto refused = compute_salted_password(ScramVersion::Sha256, "u", password, 4096, salt);
        ASSERT_FALSE(refused);
        // This prefix names SCRAM-SHA-256, where the other refusals in these tests say only
        // "SCRAM".
        EXPECT_EQ(reason(refused.error()), "SCRAM-SHA-256 failure: saslprep failure");
    }
}

TEST(ScramTest, ClientFirstEscapesTheUserName) {
    // Without a fixed nonce, a fresh nonce is generated for each call.
    auto first = build_client_first(user("a,b=c", "pw"), false, std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->gs2_header(), "n,,");
    // ',' is written as "=2C" and '=' as "=3D", so "a,b=c" becomes "a=2Cb=3Dc"; the gs2 header
    // stays separate.
    EXPECT_EQ(first->bare(), "n=a=2Cb=3Dc,r=" + first->nonce);
    // The generated nonce is 44 characters long.
    EXPECT_EQ(first->nonce.size(), 44u);

    // The speculative form carries "db"; the plain one does not.
    auto speculative = build_client_first(user("u", "pw"), true, std::nullopt);
    // The speculative form built without a credential source names "admin" in its "db" field and
    // the version's mechanism name.
    const auto body = speculative->to_command(ScramVersion::Sha256).body.to_document().value();
    EXPECT_EQ(*body.get("db")->as_string(), "admin");
    EXPECT_EQ(*body.get("mechanism")->as_string(), "SCRAM-SHA-256");
    EXPECT_FALSE(first->to_command(ScramVersion::Sha1).body.to_document()->contains("db"));
}

TEST(ScramTest, CredentialRefusals) {
    Credential no_name;
    no_name.password = "pw";
    Credential no_password;
    no_password.username = "u";
    Credential properties = user("u", "pw");
    // Even an empty mechanism_properties document counts as specified and is refused.
    properties.mechanism_properties = bson::Document{};
    const std::pair<Credential, std::string> cases[] = {
        {no_name, "SCRAM failure: no username supplied"},
        {no_password, "SCRAM failure: no password supplied"},
        {properties, "SCRAM failure: mechanism properties MUST NOT be specified"},
    };
    for (const auto& [credential, message] : cases) {
        // Each refusal comes from build_client_first itself, before any command exists.
        auto first = build_client_first(credential, true, std::nullopt);
        ASSERT_FALSE(first);
        EXPECT_EQ(reason(first.error()), message);
    }
}

// The client nonce is "abc"; an empty expected reason means the payload must be accepted. The
// cases show the rules: at least 4096 iterations, a leading '+' accepted, and counts of 2^32, -1
// or with trailing characters refused. r, s and i must come in that order, the salt must be valid
// base64 and i must be present. Extra attributes after i are ignored, and invalid UTF-8 is
// refused.
TEST(ScramTest, ServerFirstRefusals) {
    const std::string nonce = "abc";
    const std::pair<std::string, std::string> cases[] = {
        {"r=abcdef,s=QSXCR+Q6sek8bf92,i=4095", "iteration count too low"},
        {"r=abcdef,s=QSXCR+Q6sek8bf92,i=+4096", ""},
        {"r=abc,s=QSXCR+Q6sek8bf92,i=4096", ""},
        {"r=ab,s=QSXCR+Q6sek8bf92,i=4096", "mismatched nonce"},
        {"r=xbcdef,s=QSXCR+Q6sek8bf92,i=4096", "mismatched nonce"},
        {"r=abcdef,s=QSXCR+Q6sek8bf92,i=4294967296", "iteration count invalid"},
        {"r=abcdef,s=QSXCR+Q6sek8bf92,i=-1", "iteration count invalid"},
        {"r=abcdef,s=QSXCR+Q6sek8bf92,i=4096x", "iteration count invalid"},
        {"s=QSXCR+Q6sek8bf92,r=abcdef,i=4096", "invalid server response"},
        {"r=abcdef,s=QSXCR+Q6sek8bf9,i=4096", "invalid server response"},
        {"r=abcdef,s=QSXCR+Q6sek8bf92", "invalid server response"},
        {"r=abcdef,s=QSXCR+Q6sek8bf92,i=4096,x=extra", ""},
        {"r=abc\xff,s=QSXCR+Q6sek8bf92,i=4096", "invalid server response"},
    };
    for (const auto& [payload, expected] : cases) {
        SCOPED_TRACE(payload);
        auto first = ServerFirst::parse(reply(payload));
        // Folds parse and validate failures into one result, so each case checks one message
        // whichever step refused it.
        error::Result<void> checked = first ? first->validate(nonce) : common::err(first.error());
        if (expected.empty()) {
            EXPECT_TRUE(checked);
        } else {
            ASSERT_FALSE(checked);
            EXPECT_EQ(reason(checked.error()), "SCRAM failure: " + expected);
        }
    }
    // parse accepts a server-first marked done; validate refuses it, because the exchange cannot
    // end before the client-final.
    auto early = ServerFirst::parse(reply("r=abcdef,s=QSXCR+Q6sek8bf92,i=4096", true));
    EXPECT_EQ(reason(early->validate(nonce).error()), "SCRAM failure: handshake terminated early");
}

TEST(ScramTest, ServerFinalRefusals) {
    auto first = build_client_first_with_nonce(user("user", "pencil"), false, std::nullopt,
                                               RFC_7677.client_nonce);
    auto server_first = ServerFirst::parse(reply(RFC_7677.server_first));
    // Stretches the raw password as the published SHA-256 exchange does, so create reproduces that
    // client-final.
    const Bytes salted = pbkdf2(ScramVersion::Sha256, "pencil", server_first->salt, 4096);
    auto final = ClientFinal::create("admin", salted, *first, *server_first, ScramVersion::Sha256,
                                     std::nullopt);
    // The cases cover these refusals. An "e=" attribute reports the server's text. An int64 id
    // against the int32 id of the first round is a mismatch. An empty payload, an unknown
    // attribute and a non-base64 "v" are invalid. A valid base64 "v" with the wrong value fails
    // authentication.
    const std::tuple<std::string, bson::Value, std::string> cases[] = {
        {"e=unknown-user", std::int32_t{1}, "unknown-user"},
        {RFC_7677.server_final, std::int64_t{1}, "mismatched conversationId's"},
        {"", std::int32_t{1}, "invalid server response"},
        {"x=1", std::int32_t{1}, "invalid server response"},
        {"v=not*base64", std::int32_t{1}, "invalid server response"},
        {"v=AAAA", std::int32_t{1}, "Authentication failed."},
    };
    for (const auto& [payload, id, expected] : cases) {
        SCOPED_TRACE(payload);
        auto parsed = ServerFinal::parse(reply(payload, true, id));
        error::Result<void> checked = parsed
                                          ? parsed->validate(salted, *final, ScramVersion::Sha256)
                                          : common::err(parsed.error());
        // Every case here must be refused, either by parse or by validate.
        ASSERT_FALSE(checked);
        EXPECT_EQ(reason(checked.error()), "SCRAM failure: " + expected);
    }
}

TEST(ScramTest, CacheKeySeparatesUsersAndHoldsNoPassword) {
    const Bytes salt{9, 9};
    // The key is built from version, user, password, salt and iteration count. Changing any of the
    // user, version or count changes the key, and identical inputs give an identical key.
    const auto a = CredentialCache::key(ScramVersion::Sha256, "alice", "secret", salt, 4096);
    EXPECT_NE(a, CredentialCache::key(ScramVersion::Sha256, "bob", "secret", salt, 4096));
    EXPECT_NE(a, CredentialCache::key(ScramVersion::Sha1, "alice", "secret", salt, 4096));
    EXPECT_NE(a, CredentialCache::key(ScramVersion::Sha256, "alice", "secret", salt, 4097));
    EXPECT_EQ(a, CredentialCache::key(ScramVersion::Sha256, "alice", "secret", salt, 4096));
    // Checks only that the password's literal text does not appear in the key.
    EXPECT_EQ(a.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace vantudb::client::auth::scram
