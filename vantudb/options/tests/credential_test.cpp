/*
 * Tests the Credential and AuthMechanism types: that mechanism names round-trip exactly, that each
 * mechanism's validation accepts or refuses a credential with a set message, that copies of a
 * Credential share one OIDC callback holder, and that debug text hides secrets. The helpers make
 * and verdict turn each validation into a plain string, so a whole table of cases compares with
 * one EXPECT_EQ.
 */
#include "vantudb/options/credential.hpp"

#include <gtest/gtest.h>

namespace vantudb::client::auth {
namespace {

// Each field is moved in as given; props defaults to an empty optional, so mechanism_properties
// stays unset unless a case passes a document.
Credential make(std::optional<std::string> user, std::optional<std::string> password,
                std::optional<std::string> source, std::optional<bson::Document> props = {}) {
    Credential c;
    c.username = std::move(user);
    c.password = std::move(password);
    c.source = std::move(source);
    c.mechanism_properties = std::move(props);
    return c;
}

// Reduces a validation result to "ok" or the refusal message; it assumes every refusal is of the
// InvalidArgument kind.
std::string verdict(AuthMechanism mechanism, const Credential& c) {
    auto r = mechanism.validate_credential(c);
    if (r)
        return "ok";
    return std::get<error::ErrorKind::InvalidArgument>(r.error().kind().value()).message;
}

// from_name matches the exact spelling: each listed name must come back unchanged from name(), and
// the lower-case "plain" is refused.
TEST(CredentialTest, MechanismNamesAreExact) {
    for (std::string_view name : {"VANTUDB-CR", "SCRAM-SHA-1", "SCRAM-SHA-256", "VANTUDB-X509",
                                  "GSSAPI", "PLAIN", "VANTUDB-AWS", "VANTUDB-OIDC"}) {
        auto m = AuthMechanism::from_name(name);
        ASSERT_TRUE(m) << name;
        EXPECT_EQ(m->name(), name);
    }
    EXPECT_FALSE(AuthMechanism::from_name("plain"));
    EXPECT_EQ(common::debug_string(AuthMechanism(AuthMechanism::ScramSha256)), "ScramSha256");
}

// Each row pairs a mechanism and a credential with the exact verdict, which also shows what goes
// unchecked: SCRAM-SHA-256 takes any source, and VANTUDB-AWS takes no username at all.
TEST(CredentialTest, ValidatesEachMechanismsRules) {
    using M = AuthMechanism;
    const bson::Document azure{{"ENVIRONMENT", "azure"}};
    const bson::Document k8s_resource{{"ENVIRONMENT", "k8s"}, {"TOKEN_RESOURCE", "r"}};
    // A non-string ENVIRONMENT counts as neither azure nor gcp, so TOKEN_RESOURCE is refused just
    // as it is for k8s.
    const bson::Document number_env{{"ENVIRONMENT", 5}, {"TOKEN_RESOURCE", "r"}};
    const bson::Document other_env{{"ENVIRONMENT", "aws"}};
    const bson::Document hosts_text{{"ALLOWED_HOSTS", "x"}};
    // Azure without TOKEN_RESOURCE fails on its own, yet this case expects the unknown-key
    // message, so unknown property names are reported before the TOKEN_RESOURCE rule.
    const bson::Document bad_key{{"ENVIRONMENT", "azure"}, {"FOO", 1}};
    struct Case {
        M mechanism;
        Credential credential;
        std::string_view verdict;
    };
    const Case cases[] = {
        {M::VantuDbCr, make({}, {}, {}), "ok"},
        {M::ScramSha1, make({}, {}, {}), "No username provided for SCRAM authentication"},
        {M::ScramSha256, make("u", {}, "any"), "ok"},
        {M::VantuDbX509, make({}, "p", "db"), "A password cannot be specified with VANTUDB-X509"},
        {M::VantuDbX509, make("u", {}, "db"),
         "only $external may be specified as an auth source for VANTUDB-X509"},
        {M::VantuDbX509, make("u", {}, "$external"), "ok"},
        {M::Gssapi, make({}, {}, {}), "No username provided for GSSAPI authentication"},
        {M::Gssapi, make("u", {}, "db"),
         "only $external may be specified as an auth source for GSSAPI"},
        {M::Plain, make("", "p", {}), "Username for PLAIN authentication must be non-empty"},
        {M::Plain, make("u", {}, {}), "No password provided for PLAIN authentication"},
        {M::Plain, make("u", "p", "admin"), "ok"},
        {M::VantuDbAws, make("u", {}, {}),
         "Username cannot be provided without password for VANTUDB-AWS authentication"},
        {M::VantuDbAws, make({}, {}, "any"), "ok"},
        {M::VantuDbOidc, make({}, {}, {}, azure),
         "`TOKEN_RESOURCE` must be set for VANTUDB-OIDC authentication in the `azure` or `gcp` "
         "`ENVIRONMENT`"},
        {M::VantuDbOidc, make({}, {}, {}, k8s_resource),
         "`TOKEN_RESOURCE` must not be set for VANTUDB-OIDC authentication unless using the "
         "`azure` or `gcp` "
         "`ENVIRONMENT`"},
        {M::VantuDbOidc, make({}, {}, {}, number_env),
         "`TOKEN_RESOURCE` must not be set for VANTUDB-OIDC authentication unless using the "
         "`azure` or `gcp` "
         "`ENVIRONMENT`"},
        {M::VantuDbOidc, make({}, {}, {}, other_env),
         "unsupported environment for VANTUDB-OIDC authentication: aws"},
        {M::VantuDbOidc, make({}, {}, {}, hosts_text), "`ALLOWED_HOSTS` must be an array"},
        {M::VantuDbOidc, make({}, {}, {}, bad_key),
         "'FOO' is not a valid property for VANTUDB-OIDC authentication"},
        {M::VantuDbOidc, make({}, {}, "admin"),
         "only $external may be specified as an auth source for VANTUDB-OIDC"},
        {M::VantuDbOidc, make({}, "p", {}),
         "password must not be set for VANTUDB-OIDC authentication"},
        {M::VantuDbOidc, make("anyone", {}, "$external"), "ok"},
    };
    // The mechanism name is streamed with each failure, since the table rows have no other label.
    for (const auto& c : cases) {
        EXPECT_EQ(verdict(c.mechanism, c.credential), c.verdict) << c.mechanism.name();
    }

    // A user-provided callback together with any ENVIRONMENT is refused, here with k8s.
    Credential with_callback = make({}, {}, {}, bson::Document{{"ENVIRONMENT", "k8s"}});
    with_callback.oidc_callback.is_user_provided = true;
    EXPECT_EQ(
        verdict(M::VantuDbOidc, with_callback),
        "OIDC callback cannot be set for VANTUDB-OIDC authentication, if an `ENVIRONMENT` is set");
}

// Copying a Credential shares its oidc_callback holder rather than giving the copy a new one.
TEST(CredentialTest, CopiesShareTheOidcHolder) {
    Credential a;
    Credential b = a;
    EXPECT_EQ(a.oidc_callback.inner, b.oidc_callback.inner);
    // A freshly built Credential gets a distinct holder, so the equality above is not just two
    // empty values matching.
    EXPECT_NE(Credential().oidc_callback.inner, a.oidc_callback.inner);
}

// The debug text omits the password and the AWS_SESSION_TOKEN value, but keeps the username, other
// properties such as SERVICE_NAME, and the mechanism's name.
TEST(CredentialTest, DebugTextHidesSecrets) {
    Credential c = make("user", "hunter2", "admin",
                        bson::Document{{"SERVICE_NAME", "svc"}, {"AWS_SESSION_TOKEN", "tok3n"}});
    c.mechanism = AuthMechanism::VantuDbAws;
    const std::string text = common::debug_string(c);
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    EXPECT_EQ(text.find("tok3n"), std::string::npos) << text;
    // The quotes check that the username prints as a quoted string.
    EXPECT_NE(text.find("\"user\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"svc\""), std::string::npos) << text;
    EXPECT_NE(text.find("VantuDbAws"), std::string::npos) << text;
}

}  // namespace
}  // namespace vantudb::client::auth
