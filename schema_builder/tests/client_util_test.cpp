// Client set-up and the result set's bookkeeping.

#include "schema_builder/client_util.hpp"

#include <gtest/gtest.h>

#include "common/async/async.hpp"
#include "schema_builder/result_set.hpp"
#include "vantusql/schema/schema_for_bson.hpp"

namespace schema_builder {
namespace {

using library::client_util::ClientOptions;
using vantudb::selection_criteria::ReadPreference;

// Each call creates its own one-thread runtime and blocks on the options future; `.value()` throws
// if the task fails to finish, and the driver's own error is passed back inside the returned
// Result.
vantudb::error::Result<ClientOptions> get_opts(const std::string& uri) {
    auto runtime = common::async::Runtime::create({.worker_threads = 1}).value();
    return runtime.block_on(library::client_util::get_opts(uri, std::nullopt)).value();
}

// The first two cases fit twice the count plus one. A count of three billion gives 21 rather than
// that, and an unknown count gives 1.
TEST(ClientUtil, PoolSize) {
    EXPECT_EQ(library::client_util::pool_size_for(4), 9u);
    EXPECT_EQ(library::client_util::pool_size_for(1), 3u);
    EXPECT_EQ(library::client_util::pool_size_for(std::nullopt), 1u);
    EXPECT_EQ(library::client_util::pool_size_for(3'000'000'000L), 21u);
}

// get_opts fills the process-wide criteria once, so one test in this binary calls it.
TEST(ClientUtil, GetOptsOverridesPoolsAndDefaultsTheReadPreference) {
    // The string asks for pool 3 and connecting 7. The checks below show that get_opts replaces
    // both and keeps no credential, since the string carries none.
    auto options = get_opts("vantudb://127.0.0.1:1/?maxPoolSize=3&maxConnecting=7");
    ASSERT_TRUE(options.ok()) << options.error().to_string();
    EXPECT_EQ(options->max_pool_size,
              library::client_util::pool_size_for(::sysconf(_SC_NPROCESSORS_ONLN)));
    // The requested 7 is overridden, so the builder's fixed value is used whatever the string
    // says.
    EXPECT_EQ(options->max_connecting, 2u);
    const auto expected = library::client_util::get_default_selection_criteria();
    const ReadPreference* preference = options->selection_criteria->read_preference();
    ASSERT_NE(preference, nullptr);
    EXPECT_EQ(*preference, *expected.read_preference());
    EXPECT_EQ(preference->mode(), ReadPreference::Mode::SecondaryPreferred);
    // The default preference carries two tag sets in order: one requiring nodeType ANALYTICS, then
    // an empty set, which the test requires to be last.
    const auto& tags = *preference->options()->tag_sets;
    ASSERT_EQ(tags.size(), 2u);
    EXPECT_EQ(tags[0], (vantudb::selection_criteria::TagSet{{"nodeType", "ANALYTICS"}}));
    EXPECT_TRUE(tags[1].empty());
    // The accessor and the value returned by get_default_selection_criteria must agree with what
    // get_opts stored.
    EXPECT_EQ(*library::client_util::DEFAULT_SELECTION_CRITERIA().read_preference(), *preference);
    EXPECT_FALSE(options->credential.has_value());

    // A malformed string comes back as the driver's error, before the cell is touched.
    EXPECT_FALSE(get_opts("notascheme://x").ok());
}

TEST(ClientUtil, ReadPreferenceOfTheStringIsKept) {
    auto parsed = [] {
        auto runtime = common::async::Runtime::create({.worker_threads = 1}).value();
        return runtime
            .block_on(
                ClientOptions::parse("vantudb://u:p@127.0.0.1:1/?readPreference=primary").run())
            .value();
    }();
    ASSERT_TRUE(parsed.ok());
    ClientOptions options = std::move(*parsed);
    // Only the pool size changes here; 9 is the same value that pool_size_for(4) gives, and the
    // string's read preference survives.
    library::client_util::apply_builder_settings(options, 4);
    EXPECT_EQ(options.max_pool_size, 9u);
    EXPECT_TRUE(options.selection_criteria->read_preference()->is_primary());
    // The string's credential stays as it is; load_password_auth replaces any credential.
    EXPECT_EQ(options.credential->username, "u");
    // The new credential has only a username and password; source and mechanism are left unset
    // rather than taken from the old one.
    library::client_util::load_password_auth("v", "secret", options);
    EXPECT_EQ(options.credential->username, "v");
    EXPECT_EQ(options.credential->password, "secret");
    EXPECT_FALSE(options.credential->source.has_value());
    EXPECT_FALSE(options.credential->mechanism.has_value());
}

TEST(ResultSet, AddSchemaMarksOnlyRealChanges) {
    using orchestration::NamespaceInfoWithSchema;
    using orchestration::NamespaceType;
    using orchestration::result_set::ResultSet;
    using vantusql::schema::definitions::Schema;
    const auto schema = [](const char* key) {
        return std::make_shared<const Schema>(
            vantusql::schema::schema_for_document(bson::Document{{key, 1}}));
    };
    ResultSet set;
    auto a = schema("a");
    set.add_schema({"db", "c", NamespaceType::Collection, a});
    EXPECT_TRUE(set.changed_namespaces.contains({"db", "c"}));
    // The mark set is cleared by hand so that the next adds are judged on their own.
    set.changed_namespaces.clear();
    // The same object, then an equal schema: unchanged.
    set.add_schema({"db", "c", NamespaceType::Collection, a});
    set.add_schema({"db", "c", NamespaceType::Collection, schema("a")});
    EXPECT_TRUE(set.changed_namespaces.empty());
    // Another kind, then another schema: changed, the last one kept.
    set.add_schema({"db", "c", NamespaceType::View, a});
    set.add_schema({"db", "c", NamespaceType::View, schema("b")});
    EXPECT_EQ(set.changed_namespaces.size(), 1u);
    // A namespace marked as changed but never added contributes nothing to the collected list.
    set.changed_namespaces.emplace("db", "no_entry");
    set.add_schema({"db", "untouched", NamespaceType::Collection, a});
    // A namespace added but then unmarked is also dropped, so only the View entry with schema "b"
    // is collected.
    set.changed_namespaces.erase({"db", "untouched"});
    auto changed = ResultSet::collect_changed_schemas(std::move(set));
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].namespace_type, NamespaceType::View);
    EXPECT_TRUE(*changed[0].schema == *schema("b"));
}

}  // namespace
}  // namespace schema_builder
