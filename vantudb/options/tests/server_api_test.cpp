/*
 * Tests that append_server_api adds apiVersion after the fields already in a command, then
 * apiStrict and apiDeprecationErrors only when they are set; a false value is still written.
 * equal_ordered makes field order part of each check.
 */
#include "vantudb/options/server_api.hpp"

#include <gtest/gtest.h>

namespace vantudb::client::options {
namespace {

TEST(ServerApiTest, WritesTheVersionAndOnlyTheFlagsThatAreSet) {
    struct Case {
        std::optional<bool> strict;
        std::optional<bool> deprecation_errors;
        bson::Document expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, bson::Document{{"find", "c"}, {"apiVersion", "1"}}},
        {false, std::nullopt,
         bson::Document{{"find", "c"}, {"apiVersion", "1"}, {"apiStrict", false}}},
        {std::nullopt, true,
         bson::Document{{"find", "c"}, {"apiVersion", "1"}, {"apiDeprecationErrors", true}}},
        {true, false,
         bson::Document{{"find", "c"},
                        {"apiVersion", "1"},
                        {"apiStrict", true},
                        {"apiDeprecationErrors", false}}},
    };
    // A new builder is used for each case, so fields from one case never reach the next.
    for (const Case& c : cases) {
        bson::DocumentBuilder command;
        command.append("find", "c");
        append_server_api(command, ServerApi{ServerApiVersion::V1, c.strict, c.deprecation_errors});
        auto buf = std::move(command).into_buf();
        ASSERT_TRUE(buf);
        // A failure prints whether each flag was set, since the table rows have no other label.
        EXPECT_TRUE(buf->to_document().value().equal_ordered(c.expected))
            << c.strict.has_value() << c.deprecation_errors.has_value();
    }
}

}  // namespace
}  // namespace vantudb::client::options
