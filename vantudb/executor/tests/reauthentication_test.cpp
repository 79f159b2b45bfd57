/*
 * Tests check_reauthentication, which decides whether a credential permits reauthentication, and
 * with_reauthentication, which reruns an attempt once after a reauthentication when the attempt
 * fails with code 391. Script serves the scripted results of the attempts and re-authentications
 * from two queues and counts the calls, so each case checks both the final result and how often
 * each step ran.
 */
#include "vantudb/executor/reauthentication.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "common/async/tests/support.hpp"

namespace vantudb::client::executor {
namespace {

using common::async::testing::run;
using error::Error;
using error::ErrorKind;

std::string outcome(const error::Result<void>& r) {
    if (r.ok())
        return "ok";
    if (const auto* a = r.error().kind().get_if<ErrorKind::Authentication>())
        return a->message;
    return "other: " + r.error().to_string();
}

// The checks fail in order: no credential, no mechanism, then a mechanism other than OIDC. An OIDC
// credential without a password passes.
TEST(ReauthenticationTest, RefusesAllButAValidOidcCredential) {
    auto with = [](std::optional<auth::AuthMechanism> mechanism,
                   std::optional<std::string> password = "secret") {
        auth::Credential c;
        c.username = "user";
        c.password = std::move(password);
        c.mechanism = mechanism;
        return std::optional<auth::Credential>(std::move(c));
    };
    EXPECT_EQ(outcome(check_reauthentication(std::nullopt)),
              "the connection requires reauthentication but no credential was set");
    EXPECT_EQ(outcome(check_reauthentication(with(std::nullopt))),
              "the connection requires reauthentication but no authentication mechanism was set");
    EXPECT_EQ(outcome(check_reauthentication(with(auth::AuthMechanism::ScramSha256))),
              "Reauthentication for authentication mechanism ScramSha256 is not supported.");
    // Validation comes before the mechanism test.
    auto invalid = check_reauthentication(with(auth::AuthMechanism::VantuDbX509, "pw"));
    ASSERT_FALSE(invalid.ok());
    EXPECT_TRUE(invalid.error().kind().is<ErrorKind::InvalidArgument>());
    EXPECT_EQ(outcome(check_reauthentication(with(auth::AuthMechanism::VantuDbOidc, std::nullopt))),
              "ok");
}

Error code(std::int32_t c) {
    // A command error with only its code set; the messages are empty.
    return Error(ErrorKind::Command{error::CommandError{c, "", "", std::nullopt}});
}

// Scripted attempts and re-authentications, counting the calls.
struct Script {
    std::deque<error::Result<int>> attempts;
    std::deque<error::Result<void>> reauths;
    int attempted = 0;
    int reauthenticated = 0;

    // Each lambda pops the front of its queue, so every script holds at least as many entries as
    // the calls it expects.
    error::Result<int> go() {
        return run(with_reauthentication(
            [this]() -> boost::asio::awaitable<error::Result<int>> {
                ++attempted;
                auto r = std::move(attempts.front());
                attempts.pop_front();
                co_return r;
            },
            [this]() -> boost::asio::awaitable<error::Result<void>> {
                ++reauthenticated;
                auto r = std::move(reauths.front());
                reauths.pop_front();
                co_return r;
            }));
    }
};

std::int32_t code_of(const error::Result<int>& r) {
    // Dereferences the code directly, so it is used only on failing results that carry a server
    // code.
    return *r.error().sdam_code();
}

TEST(ReauthenticationTest, ReauthenticatesAtMostOncePerAttempt) {
    {
        // Code 391, then success: two attempts, one reauthentication, and the second attempt's
        // value, 7.
        Script s{.attempts = {common::err(code(391)), 7}, .reauths = {error::Result<void>()}};
        auto r = s.go();
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value(), 7);
        EXPECT_EQ(s.attempted, 2);
        EXPECT_EQ(s.reauthenticated, 1);
    }
    {
        // A second demand ends the attempt with it.
        Script s{.attempts = {common::err(code(391)), common::err(code(391))},
                 .reauths = {error::Result<void>()}};
        auto r = s.go();
        EXPECT_EQ(code_of(r), 391);
        EXPECT_EQ(s.attempted, 2);
        EXPECT_EQ(s.reauthenticated, 1);
    }
    {
        // A failed re-authentication replaces the server's error.
        Script s{.attempts = {common::err(code(391))},
                 .reauths = {common::err(Error(ErrorKind::Authentication{"no token"}))}};
        auto r = s.go();
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().kind().is<ErrorKind::Authentication>());
        EXPECT_EQ(s.attempted, 1);
    }
    {
        // A code other than 391 is returned without any reauthentication.
        Script s{.attempts = {common::err(code(11600))}};
        EXPECT_EQ(code_of(s.go()), 11600);
        EXPECT_EQ(s.reauthenticated, 0);
    }
}

}  // namespace
}  // namespace vantudb::client::executor
