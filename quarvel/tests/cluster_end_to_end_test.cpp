// The built tool against the loopback test server: the cluster half as a user meets it, from
// the password prompt on a terminal to the pages, the archive and the index.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "quarvel/tests/program.hpp"
#include "quarvel/tests/sandbox.hpp"
#include "quarvel/tests/served_deployment.hpp"
#include "quarvel/tests/zip_reader.hpp"
#include "schema_builder/tests/server_fixtures.hpp"
#include "testing/test_server.hpp"

namespace {
namespace fs = std::filesystem;
using quarvel_test::archive_date;
using quarvel_test::contains;
using quarvel_test::files_below;
using quarvel_test::Outcome;
using quarvel_test::read_text;
using quarvel_test::run_in_terminal;
using quarvel_test::run_program;

const std::string QUARVEL = QUARVEL_BINARY;
// The tool with its public resolvers replaced by the test server's DNS server.
const std::string LOOPBACK_QUARVEL = QUARVEL_LOOPBACK_RESOLVER_BINARY;
const fs::path DATA = QUARVEL_TEST_DATA;

// Names under a domain whose SRV targets are the server's own address, so that no host name
// has to be resolved outside the test.
const nlohmann::json DNS_RECORDS = nlohmann::json::array({
    {{"name", "_vantudb._tcp.db.0.0.1"}, {"type", "SRV"}, {"target", "127.0.0.1."}},
    {{"name", "db.0.0.1"}, {"type", "TXT"}, {"strings", {"authSource=admin"}}},
});

class ClusterRun : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        testing::TestServerOptions options;
        options.config = {{"dns", {{"records", DNS_RECORDS}}}};
        server_ = new testing::TestServer(testing::TestServer::start(options));
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    static std::string uri(std::string_view user_info) {
        return server_->uri(user_info, "serverSelectionTimeoutMS=5000");
    }

    static inline testing::TestServer* server_ = nullptr;
};

const std::string SALES_CSV =
    "\"Collection Name\",\"Arrays\",\"Arrays of Arrays\",\"Documents\",\"Arrays of "
    "Documents\",\"Unstable\",\"Multiple Types\"\n"
    "\"bigOrders\",\"0\",\"0\",\"0\",\"0\",\"0\",\"0\"\n"
    "\"orders\",\"1\",\"0\",\"0\",\"0\",\"0\",\"2\"\n"
    "\"weather\",\"0\",\"0\",\"1\",\"0\",\"0\",\"1\"\n";
const std::string INVENTORY_CSV =
    "\"Collection Name\",\"Arrays\",\"Arrays of Arrays\",\"Documents\",\"Arrays of "
    "Documents\",\"Unstable\",\"Multiple Types\"\n"
    "\"items\",\"0\",\"0\",\"0\",\"0\",\"0\",\"1\"\n";

// The report of the basic fixture: a page per database, its CSV entries, the index.
void expect_cluster_report(const fs::path& out, std::size_t log_entries) {
    const std::string date = archive_date(out);
    const std::string archive = "Cirro_SQL_Zazozured_" + date + ".zip";
    std::vector<std::string> files = files_below(out);
    std::vector<std::string> expected = {archive, "index.html", "schema_analysis/inventory.html",
                                         "schema_analysis/sales.html"};
    if (log_entries != 0)
        expected.push_back("log_analysis/Cirro_SQL_Zazozured.html");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files, expected);

    const auto entries = quarvel_test::read_zip(read_text(out / archive));
    ASSERT_EQ(entries.size(), log_entries + 2);
    EXPECT_EQ(entries[log_entries].name, "inventory_schema_" + date + ".csv");
    EXPECT_EQ(entries[log_entries].content, INVENTORY_CSV);
    EXPECT_EQ(entries[log_entries + 1].name, "sales_schema_" + date + ".csv");
    EXPECT_EQ(entries[log_entries + 1].content, SALES_CSV);

    const std::string sales = read_text(out / "schema_analysis/sales.html");
    for (const char* collection : {"orders", "bigOrders", "weather"}) {
        EXPECT_TRUE(contains(sales, std::string("<h4>Collection: ") + collection + "</h4>"))
            << collection;
    }
    EXPECT_TRUE(contains(sales, "<code>orders.total</code> with types: "));
    const std::string index = read_text(out / "index.html");
    EXPECT_TRUE(contains(index, "<a href=\"schema_analysis/sales.html\">"));
    EXPECT_TRUE(contains(index, "<a href=\"schema_analysis/inventory.html\">"));
}

TEST_F(ClusterRun, WritesEveryDatabasePageTheArchiveAndTheIndex) {
    Outcome run = run_program(QUARVEL, {"--uri", uri("app:secret"), "-o", "cluster"});
    ASSERT_EQ(run.status, 0) << run.err;
    expect_cluster_report("cluster", 0);
    // A page write at the first announced namespace of each database, one more at the end for
    // "sales", whose other two namespaces come within the second (a stalled run may write them
    // sooner), then the CSV lines; no spinner off a terminal.
    const auto lines = std::count(run.out.begin(), run.out.end(), '\n');
    EXPECT_GE(lines, 3 + 3);
    EXPECT_LE(lines, 4 + 3);
    EXPECT_TRUE(contains(run.out, "Writing HTML report to cluster/schema_analysis\n"));
    EXPECT_EQ(run.err, "");
}

TEST_F(ClusterRun, LogsAndClusterTogetherWriteBothHalves) {
    Outcome run = run_program(QUARVEL, {"-i", (DATA / "single.log").string(), "--uri",
                                        uri("app:secret"), "-o", "both", "--quiet"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    expect_cluster_report("both", 3);
}

TEST_F(ClusterRun, ViewWithoutSampledSourceIsSampledItself) {
    // With its source left out, the view cannot be derived and is sampled through the server.
    Outcome run = run_program(QUARVEL, {"--uri", uri("app:secret"), "-o", "sampled", "--quiet",
                                        "--exclude", "sales.orders", "--exclude", "inventory.*"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(files_below("sampled/schema_analysis"), std::vector<std::string>{"sales.html"});
    const std::string sales = read_text("sampled/schema_analysis/sales.html");
    EXPECT_TRUE(contains(sales, "<h4>Collection: bigOrders</h4>"));
    EXPECT_FALSE(contains(sales, "<h4>Collection: orders</h4>"));
}

TEST_F(ClusterRun, AsksForThePasswordOnTheTerminalWithoutShowingIt) {
    // An empty entry asks again; the typed password never reaches the screen.
    auto run = run_in_terminal(QUARVEL, {"--uri", uri(""), "-u", "app", "-o", "tty"},
                               "Password: ", {"", "secret"});
    EXPECT_FALSE(contains(run.screen, "secret")) << run.screen;
    const std::size_t hidden = run.screen.find("Password: [hidden]\r\n");
    ASSERT_NE(hidden, std::string::npos) << run.screen;
    const std::string before = run.screen.substr(0, hidden);
    EXPECT_EQ(std::count(before.begin(), before.end(), ':'), 2) << before;  // two prompts
    EXPECT_TRUE(contains(run.screen.substr(hidden), "Sampling Cirro SQL databases...\r\n"));
    EXPECT_EQ(run.status, 0) << run.screen;
    EXPECT_TRUE(contains(run.screen, "Schema analysis complete in "));
    EXPECT_TRUE(fs::exists("tty/schema_analysis/sales.html"));
}

TEST_F(ClusterRun, QuietShowsThePromptButNoSpinner) {
    auto run = run_in_terminal(QUARVEL, {"--uri", uri(""), "-u", "app", "-o", "quiet", "--quiet"},
                               "Password: ", {"secret"});
    EXPECT_TRUE(contains(run.screen, "Password: [hidden]")) << run.screen;
    EXPECT_FALSE(contains(run.screen, "Sampling")) << run.screen;
    EXPECT_EQ(run.status, 0) << run.screen;
    EXPECT_FALSE(contains(run.screen, "Schema analysis complete"));
    EXPECT_TRUE(fs::exists("quiet/schema_analysis/sales.html"));
}

// Each failure ends with its own message and status, and leaves no archive, index or page.
TEST_F(ClusterRun, FailuresEndWithTheirMessageAndWriteNothing) {
    struct Case {
        std::string name;
        std::vector<std::string> args;
        std::string err;  // exact, or the start when `prefix`
        bool prefix;
    };
    const std::string closed_port =
        "vantudb://app:secret@127.0.0.1:1/?serverSelectionTimeoutMS=300";
    const std::vector<Case> cases = {
        {"no user name", {"--uri", uri("")}, "No username provided for authentication.\n", false},
        {"no terminal for the prompt",
         {"--uri", uri(""), "-u", "app"},
         "Error: Failed to read password\n\nCaused by:\n    not a terminal\n",
         false},
        {"invalid connection string",
         {"--uri", uri("app:secret") + "&maxPoolSize=x"},
         "Error: Kind: An invalid argument was provided: ",
         true},
        {"invalid pattern",
         {"--uri", uri("app:secret"), "--include", "sales.*", "--include", "[a"},
         "Error parsing include glob pattern: Pattern syntax error near position 0: unclosed "
         "character class\n",
         false},
        {"pattern without a dot",
         {"--uri", uri("app:secret"), "--exclude", "sales"},
         "The `exclude_list` contains the following invalid pattern: `sales`. All patterns must "
         "be in `<database_pattern>.<collection_pattern>` format\n",
         false},
        {"wrong password",
         {"--uri", uri("app:wrong")},
         "Error: Kind: SCRAM failure: Authentication failed., labels: {}, ",
         true},
        {"unreachable server",
         {"--uri", closed_port},
         "Error: Kind: Server selection timeout: No available servers.",
         true},
    };
    for (const Case& c : cases) {
        const std::string out = "failed-" + std::to_string(&c - cases.data());
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", out});
        Outcome run = run_program(QUARVEL, args);
        EXPECT_EQ(run.status, 1) << c.name;
        if (c.prefix) {
            EXPECT_TRUE(run.err.starts_with(c.err)) << c.name << ": " << run.err;
        } else {
            EXPECT_EQ(run.err, c.err) << c.name;
        }
        EXPECT_FALSE(contains(run.err, "secret")) << c.name;
        EXPECT_EQ(files_below(out), std::vector<std::string>{}) << c.name;
    }
}

TEST_F(ClusterRun, FailedDatabaseListingEndsTheBuild) {
    server_->fail({{"command", "listDatabases"},
                   {"times", 1},
                   {"action", "error"},
                   {"code", 13},
                   {"codeName", "Unauthorized"},
                   {"errmsg", "not allowed"}});
    Outcome run = run_program(QUARVEL, {"--uri", uri("app:secret"), "-o", "unlisted"});
    server_->clear_failpoints();
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.err.starts_with("Error in DataService: Kind: Command failed: ")) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(files_below("unlisted"), std::vector<std::string>{});
}

TEST_F(ClusterRun, SrvStringIsResolvedThroughTheChosenResolver) {
    server_->control({{"op", "dnsQueries"}});
    Outcome run = run_program(LOOPBACK_QUARVEL,
                              {"--resolver", "google", "--uri",
                               "vantudb+srv://app:secret@db.0.0.1/?tls=false", "-o", "srv"},
                              {{"QUARVEL_TEST_DNS_PORT", std::to_string(server_->dns_port())}});
    const nlohmann::json queries = server_->control({{"op", "dnsQueries"}})["queries"];
    std::vector<std::string> asked;
    for (const auto& q : queries) {
        if (!q[1].is_null())
            asked.push_back(q[1].get<std::string>());
    }
    EXPECT_NE(std::find(asked.begin(), asked.end(), "_vantudb._tcp.db.0.0.1"), asked.end())
        << queries.dump() << run.err;
    EXPECT_NE(std::find(asked.begin(), asked.end(), "db.0.0.1"), asked.end()) << queries.dump();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::exists("srv/schema_analysis/sales.html"));
}

// The builder's own deployment with its 20,000-document collection: failed namespaces are
// listed with their reason, a view whose source cannot be read is sampled.
TEST(ClusterRunLarge, FailedNamespacesAreListedOnTheirDatabasePage) {
    using schema_builder::testing::Json;
    Json fixture = schema_builder::testing::builder_fixture();
    fixture["databases"]["big"] =
        schema_builder::testing::rare_shapes_fixture()["databases"]["big"];
    fixture["users"] = Json::array(
        {Json{{"user", "app"},
              {"db", "admin"},
              {"password", "secret"},
              {"roles", Json::array({Json{{"role", "readAnyDatabase"}, {"db", "admin"}}})}}});
    schema_builder::testing::FixtureFile file(fixture);
    testing::TestServerOptions options;
    options.fixture = file.path();
    auto server = testing::TestServer::start(options);

    Outcome run =
        run_program(QUARVEL, {"--uri", server.uri("app:secret"), "-o", "large", "--quiet"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(files_below("large/schema_analysis"),
              (std::vector<std::string>{"big.html", "shop.html"}));
    const std::string shop = read_text("large/schema_analysis/shop.html");
    for (const char* expected : {
             "<h4>Collection: hiddenView</h4>",
             "<h4>Collection: bigOrders</h4>",
             "<h4>Collection: weather</h4>",
             "<div><h4>Collection: noindex</h4><ul><li class=\"callout form-error\">The schema of "
             "this collection could not be calculated, so it is not analysed: Error in "
             "DataService: Command failed: Error code 2 (BadValue): hint provided does not "
             "correspond to an existing index</li></ul></div>",
             "<div><h4>Collection: writer</h4><ul><li class=\"callout form-error\">The schema of "
             "this view could not be calculated, so it is not analysed: The view&#39;s pipeline "
             "writes to a collection ($out or $merge), so it is not sampled</li></ul></div>",
         }) {
        EXPECT_TRUE(contains(shop, expected)) << expected;
    }
    EXPECT_FALSE(contains(shop, "__internal"));
    EXPECT_TRUE(
        contains(read_text("large/schema_analysis/big.html"), "<h4>Collection: events</h4>"));
}

// A deployment where things go wrong in ordinary ways, each row of the table below with its own
// failpoints: every failure is shown on its database's page, nothing is left out, and a database's
// page and archive entry share one name.
class TroubledCluster : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        using schema_builder::testing::Json;
        const auto numbered = quarvel_test::numbered_collection;
        Json shop = Json::object();
        shop["orders"] = numbered(5, "items");
        shop["mixed"] = schema_builder::testing::mixed_keys_collection();
        shop["readings"] = schema_builder::testing::shared_times_collection();
        const auto size = [](const char* bytes) { return Json{{"$numberLong", bytes}}; };
        // 300 MiB over 8 documents: a "$sampleRate" of 1 draws every key, and each one is a
        // bound of its own, 9 partitions in all.
        shop["split"] = numbered(8, "s");
        shop["split"]["stats"] = Json{{"size", size("314572800")}, {"count", 8}};
        // Negative statistics: one range, sampled like any other.
        shop["odd"] = numbered(3, "o");
        shop["odd"]["stats"] = Json{{"size", size("-314572800")}, {"count", 3}};
        shop["frac"] = numbered(3, "f");
        shop["frac"]["stats"] = Json{{"size", 2.5}, {"count", 3}};
        // A stale count (4 for 150 documents) and a time series of two partitions' worth: each
        // would make most of its documents bounds of partitions of their own.
        shop["stale"] = numbered(150, "st");
        shop["stale"]["stats"] = Json{{"size", size("157286400")}, {"count", 4}};
        Json ticks = Json::array();
        for (int i = 0; i < 300; ++i) {
            ticks.push_back(Json{{"_id", i},
                                 {"ts", {{"$date", {{"$numberLong", std::to_string(i * 1000)}}}}},
                                 {"v", i}});
        }
        shop["ticks"] = Json{{"type", "timeseries"},
                             {"timeseries", {{"timeField", "ts"}}},
                             {"documents", std::move(ticks)},
                             {"stats", {{"size", size("157286400")}}}};
        // Documents nested 100 levels, the most a server stores: 45 alike, then one with an array
        // beside its deep part, which the sampling must still find.
        Json deep = Json::array();
        for (int i = 0; i < 46; ++i) {
            Json nested{{"leaf", i}};
            for (int level = 2; level < 100; ++level)
                nested = Json{{"n", std::move(nested)}};
            Json document{{"_id", i}, {"n", std::move(nested)}};
            if (i == 45)
                document["extra"] = Json::array({1});
            deep.push_back(std::move(document));
        }
        shop["deep"] = Json{{"documents", std::move(deep)}};
        shop["flood"] = numbered(150, "v");
        // Never sampled itself ("__"), so the view on it is sampled through the server.
        shop["__legacy"] = numbered(4, "l");
        shop["legacyView"] = Json{{"type", "view"},
                                  {"viewOn", "__legacy"},
                                  {"pipeline", Json::array({Json{{"$project", {{"l", 1}}}}})}};
        // More documents than a view's sample asks for; only the last 100 hold an array.
        shop["__many"] = numbered(1100, "m");
        for (int i = 1000; i < 1100; ++i)
            shop["__many"]["documents"][i]["tags"] = Json::array({i});
        shop["manyView"] =
            Json{{"type", "view"}, {"viewOn", "__many"}, {"pipeline", Json::array()}};
        // Two names that clean alike: "x/y" sorts first and gets the stem "xy".
        Json fixture{{"databases",
                      {{"shop", {{"collections", std::move(shop)}}},
                       {"x/y", {{"collections", {{"things", numbered(2, "t")}}}}},
                       {"xy", {{"collections", {{"items", numbered(2, "i")}}}}}}}};
        fixture["users"] = quarvel_test::reader_users();
        file_ = new schema_builder::testing::FixtureFile(fixture);
        testing::TestServerOptions options;
        options.fixture = file_->path();
        server_ = new testing::TestServer(testing::TestServer::start(options));
    }
    static void TearDownTestSuite() {
        delete server_;
        delete file_;
        server_ = nullptr;
        file_ = nullptr;
    }

    static inline schema_builder::testing::FixtureFile* file_ = nullptr;
    static inline testing::TestServer* server_ = nullptr;
};

// The part of a page about one collection or view.
std::string section(const std::string& page, const std::string& collection) {
    const std::string heading = "<div><h4>Collection: " + collection + "</h4>";
    const std::size_t start = page.find(heading);
    if (start == std::string::npos)
        return "";
    return page.substr(start, page.find("<div><h4>", start + heading.size()) - start);
}

// The getMore commands and the sampling queries ("$match" first) sent to each collection so far,
// read from the server's record in one pass.
struct Traffic {
    std::map<std::string, std::size_t> getmores;
    std::map<std::string, std::size_t> sampling_queries;
};

std::size_t count_of(const std::map<std::string, std::size_t>& counts, const std::string& key) {
    const auto found = counts.find(key);
    return found == counts.end() ? 0 : found->second;
}

Traffic traffic(testing::TestServer& server) {
    Traffic counted;
    for (const auto& message : server.messages()) {
        if (!message.contains("body") || message["body"].empty())
            continue;
        const auto& body = message["body"];
        if (body.begin().key() == "getMore" && body["collection"].is_string()) {
            ++counted.getmores[body["collection"].get<std::string>()];
        } else if (body.begin().key() == "aggregate" && body["aggregate"].is_string() &&
                   !body["pipeline"].empty() && body["pipeline"][0].contains("$match")) {
            ++counted.sampling_queries[body["aggregate"].get<std::string>()];
        }
    }
    return counted;
}

TEST_F(TroubledCluster, EveryFailureIsShownAndNothingIsLost) {
    using Json = nlohmann::json;
    const std::string FAILED = "<li class=\"callout form-error\">";
    const std::string NOT_LISTED =
        FAILED + "The collections of this database could not be listed, so none of them is "
                 "analysed: Error in DataService: ";
    const Json refused_listing = {{"command", "listCollections"}, {"db", "x/y"}, {"code", 13},
                                  {"codeName", "Unauthorized"},   {"errmsg", "not allowed"}};
    const auto listing_reply = [](Json first_batch, long long id) {
        return Json{{"command", "listCollections"},
                    {"db", "x/y"},
                    {"action", "reply"},
                    {"reply",
                     {{"cursor",
                       {{"firstBatch", std::move(first_batch)},
                        {"id", {{"$numberLong", std::to_string(id)}}},
                        {"ns", "x/y.$cmd.listCollections"}}},
                      {"ok", 1.0}}}};
    };
    struct Row {
        std::string name;
        std::vector<Json> failpoints;
        std::string uri_options;
        // (page, fragment) pairs: present, and absent.
        std::vector<std::pair<std::string, std::string>> shown;
        std::vector<std::pair<std::string, std::string>> not_shown;
        std::vector<std::string> archive_stems;
    };
    const std::string UNSAMPLED = FAILED + "1 of the 9 partitions of this collection could not be "
                                           "sampled, so its schema describes only the documents "
                                           "of the others: Error in DataService: ";
    const std::string NOT_ANALYSED =
        FAILED + "The schema of this collection could not be calculated, so it is not analysed: ";
    const std::string INVALID_REPLY =
        NOT_ANALYSED + "Error in DataService: The server returned an invalid reply to a database "
                       "operation: ";
    const std::string NO_ITEMS = "<ul>Schema analysis found no items";
    const std::vector<std::pair<std::string, std::string>> everything_sampled = {
        {"shop.html", "<div><h4>Collection: orders</h4>" + NO_ITEMS},
        {"shop.html", "<div><h4>Collection: legacyView</h4>" + NO_ITEMS},
        {"shop.html", "<div><h4>Collection: odd</h4>" + NO_ITEMS},
        {"shop.html", "<div><h4>Collection: flood</h4>" + NO_ITEMS},
        {"shop.html", "<div><h4>Collection: manyView</h4><ul><li>The maximum nesting depth found "
                      "for this collection is: <code>1</code>.</li><li>Arrays found: 1."},
        {"xy.html", "<div><h4>Collection: things</h4>"},
    };
    const std::vector<Row> rows = {
        {"nothing fails", {}, "", everything_sampled, {{"shop.html", "partitions of this"}},
         {"shop", "xy", "xy_2"}},
        {"a reading pipeline with w=0 in the connection string",
         {}, "&w=0", everything_sampled, {{"shop.html", "partitions of this"}},
         {"shop", "xy", "xy_2"}},
        {"the listing is refused",
         {refused_listing},
         "",
         {{"xy.html", NOT_LISTED + "Command failed: Error code 13 (Unauthorized): not "
                                   "allowed</li></ul>"}},
         {{"xy.html", "things"}},
         {"shop", "xy_2"}},
        {"a listing entry is malformed",
         {listing_reply(Json::array({Json{{"$numberInt", "1"}}}), 0)},
         "",
         {{"xy.html", NOT_LISTED + "The server returned an invalid reply to a database "
                                   "operation: invalid cursor batch item</li></ul>"}},
         {{"xy.html", "things"}},
         {"shop", "xy_2"}},
        {"the listing's getMore fails",
         {listing_reply(Json::array({Json{{"name", "things"}, {"type", "collection"}}}), 42),
          {{"command", "getMore"}, {"db", "x/y"}, {"code", 8}, {"errmsg", "lost"}}},
         "",
         {{"xy.html", NOT_LISTED + "Command failed: Error code 8 (UnknownError): lost</li>"}},
         {{"xy.html", "<h4>"}},
         {"shop", "xy_2"}},
        {"a view's fallback sampling fails",
         {{{"command", "aggregate"}, {"collection", "__legacy"}, {"firstStage", "$sample"},
           {"code", 8}, {"errmsg", "no sample"}}},
         "",
         {{"shop.html", "<div><h4>Collection: legacyView</h4><ul>" + FAILED +
                            "The schema of this view could not be calculated, so it is not "
                            "analysed: Error in DataService: Command failed: Error code 8 "
                            "(UnknownError): no sample</li></ul></div>"}},
         {},
         {"shop", "xy", "xy_2"}},
        {"one partition fails",
         {{{"command", "aggregate"}, {"collection", "split"}, {"firstStage", "$match"},
           {"code", 8}, {"errmsg", "partition lost"}}},
         "",
         {{"shop.html", "<div><h4>Collection: split</h4><ul>" + UNSAMPLED +
                            "Command failed: Error code 8 (UnknownError): partition "
                            "lost</li></ul><ul>Schema analysis found no items"}},
         {},
         {"shop", "xy", "xy_2"}},
        {"the server ignores $limit",
         {{{"command", "aggregate"}, {"collection", "flood"}, {"firstStage", "$match"},
           {"times", -1}, {"action", "ignoreLimit"}}},
         "",
         {{"shop.html", "<div><h4>Collection: flood</h4>" + NO_ITEMS}},
         {},
         {"shop", "xy", "xy_2"}},
        // Cursors that bring more than was asked for are read only as far as they are needed.
        {"the split's cursor keeps sending",
         {{{"command", "aggregate"}, {"collection", "stale"}, {"firstStage", "$sort"},
           {"times", -1}, {"action", "endless"}}},
         "",
         {{"shop.html", "<div><h4>Collection: stale</h4>" + NO_ITEMS}},
         {},
         {"shop", "xy", "xy_2"}},
        {"a view's sample keeps coming",
         {{{"command", "aggregate"}, {"collection", "__legacy"}, {"firstStage", "$sample"},
           {"times", -1}, {"action", "endless"}}},
         "",
         {{"shop.html", "<div><h4>Collection: legacyView</h4>" + NO_ITEMS}},
         {},
         {"shop", "xy", "xy_2"}},
        // The first 1,000 of the source's documents, none of which holds an array.
        {"the server ignores the sample's size",
         {{{"command", "aggregate"}, {"collection", "__many"}, {"firstStage", "$sample"},
           {"times", -1}, {"action", "ignoreSampleSize"}}},
         "",
         {{"shop.html", "<div><h4>Collection: manyView</h4>" + NO_ITEMS}},
         {},
         {"shop", "xy", "xy_2"}},
        // A malformed reply is the server's fault, whatever length is wrong in it.
        {"replies with impossible lengths",
         {{{"command", "aggregate"}, {"collection", "orders"}, {"firstStage", "$collStats"},
           {"action", "badLength"}, {"section", "header"}},
          {{"command", "aggregate"}, {"collection", "odd"}, {"firstStage", "$collStats"},
           {"action", "badLength"}, {"section", "body"}},
          {{"command", "aggregate"}, {"collection", "flood"}, {"firstStage", "$collStats"},
           {"action", "badLength"}, {"section", "sequence"}}},
         "",
         {{"shop.html", "<div><h4>Collection: orders</h4><ul>" + INVALID_REPLY +
                            "Message length 12 is shorter than the 16-byte header</li>"},
          {"shop.html", "<div><h4>Collection: odd</h4><ul>" + INVALID_REPLY +
                            "a document of the reply declares a length of 0 bytes</li>"},
          {"shop.html", "<div><h4>Collection: flood</h4><ul>" + INVALID_REPLY +
                            "The server indicated that the reply would be -1 bytes long, but it "
                            "instead was 6</li>"}},
         {},
         {"shop", "xy", "xy_2"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string out = "troubled-" + std::to_string(&row - rows.data());
        // An earlier report's page under the name of the database that fails to list.
        quarvel_test::write_text(fs::path(out) / "schema_analysis/xy.html", "an earlier page");
        for (const Json& failpoint : row.failpoints)
            server_->fail(failpoint);
        const Traffic before = traffic(*server_);
        Outcome run = run_program(
            QUARVEL,
            {"--uri", server_->uri("app:secret", "serverSelectionTimeoutMS=5000" + row.uri_options),
             "-o", out, "--quiet"});
        server_->clear_failpoints();
        ASSERT_EQ(run.status, 0) << run.err;
        // At most the closing line that says what could not be examined (its wording is tested
        // with the run's end).
        EXPECT_TRUE(run.err.empty() ||
                    (run.err.ends_with("; see the database pages\n") &&
                     std::count(run.err.begin(), run.err.end(), '\n') == 1))
            << run.err;

        // One stem per database, on the page and in the archive.
        const std::string date = archive_date(out);
        EXPECT_EQ(files_below(out), (std::vector<std::string>{
                                        "Cirro_SQL_Zazozured_" + date + ".zip", "index.html",
                                        "schema_analysis/shop.html", "schema_analysis/xy.html",
                                        "schema_analysis/xy_2.html"}));
        const fs::path pages = fs::path(out) / "schema_analysis";
        EXPECT_TRUE(contains(read_text(pages / "xy.html"), "<h3>Database: x/y</h3>"));
        EXPECT_TRUE(contains(read_text(pages / "xy_2.html"), "<h3>Database: xy</h3>"));
        const std::string index = read_text(fs::path(out) / "index.html");
        for (const char* page : {"shop", "xy", "xy_2"})
            EXPECT_TRUE(contains(index, "href=\"schema_analysis/" + std::string(page) + ".html\""));
        std::vector<std::string> entries;
        for (const auto& entry : quarvel_test::read_zip(
                 read_text(fs::path(out) / ("Cirro_SQL_Zazozured_" + date + ".zip"))))
            entries.push_back(entry.name);
        std::vector<std::string> expected_entries;
        for (const std::string& stem : row.archive_stems)
            expected_entries.push_back(stem + "_schema_" + date + ".csv");
        EXPECT_EQ(entries, expected_entries);

        // Keys of several types and measurements that share one time: the shapes of every
        // document show, though each sits only in documents of one key type or one time.
        const std::string shop = read_text(pages / "shop.html");
        const std::string mixed = section(shop, "mixed");
        EXPECT_TRUE(contains(mixed, "<li>Arrays found: 1.")) << mixed;
        EXPECT_TRUE(contains(mixed, "<li>Objects found: 1.")) << mixed;
        EXPECT_TRUE(contains(section(shop, "readings"), "<code>readings.temp</code> with types: "))
            << section(shop, "readings");
        EXPECT_TRUE(contains(section(shop, "split"), "Schema analysis found no items"));
        // Every document nested 100 levels deep is analysed, the last one too.
        const std::string deep = section(shop, "deep");
        EXPECT_TRUE(contains(deep, "nesting depth found for this collection is: <code>99</code>"))
            << deep;
        EXPECT_TRUE(contains(deep, "<li>Arrays found: 1.")) << deep;
        EXPECT_TRUE(contains(section(shop, "frac"),
                             NOT_ANALYSED + "the storage statistics hold a fractional size</li>"))
            << section(shop, "frac");
        // A stale count and a time series' rate give at most five partitions (2n + 1 for the
        // two asked for), not one per drawn key: two queries each.
        const Traffic after = traffic(*server_);
        const auto sent = [&](const auto& counts, const char* collection) {
            return count_of(counts(after), collection) - count_of(counts(before), collection);
        };
        const auto getmores = [](const Traffic& t) -> const auto& { return t.getmores; };
        const auto queries = [](const Traffic& t) -> const auto& { return t.sampling_queries; };
        for (const char* collection : {"stale", "ticks"}) {
            EXPECT_TRUE(contains(section(shop, collection), NO_ITEMS)) << collection;
            EXPECT_LE(sent(queries, collection), 10u) << collection;
        }
        // A cursor that keeps sending is dropped once read as far as needed: the split after its
        // first batch, a view's sample after 1,000 documents.
        EXPECT_EQ(sent(getmores, "stale"), 0u);
        EXPECT_LE(sent(getmores, "__legacy"), 10u);

        for (const auto& [page, fragment] : row.shown)
            EXPECT_TRUE(contains(read_text(pages / page), fragment)) << page << ": " << fragment;
        for (const auto& [page, fragment] : row.not_shown)
            EXPECT_FALSE(contains(read_text(pages / page), fragment)) << page << ": " << fragment;
        // The loop reads the 20 documents it asked for and ends the cursor, never a getMore.
        EXPECT_EQ(sent(getmores, "flood"), 0u);
    }
}

// Ctrl-C while a page is being written: the run ends by the signal and its temporary file goes
// with it. A preloaded library holds the write at its flush, so the signal always lands there.
TEST_F(ClusterRun, InterruptedPageWriteLeavesNoTemporaryFile) {
    const fs::path marker = quarvel_test::sandbox() / "paused";
    const int pid = quarvel_test::start_program_until(
        marker, QUARVEL, {"--uri", uri("app:secret"), "-o", "interrupted", "--quiet"},
        {{"LD_PRELOAD", QUARVEL_PAUSE_IN_PAGE_WRITE}, {"QUARVEL_TEST_PAUSE_MARKER", marker.string()}});
    ASSERT_GT(pid, 0) << "the run never reached a page write";
    const fs::path in_flight = read_text(marker);
    EXPECT_TRUE(fs::exists(in_flight)) << in_flight;
    ::kill(pid, SIGINT);
    EXPECT_EQ(quarvel_test::wait_for_program(pid), 128 + SIGINT);
    EXPECT_FALSE(fs::exists(in_flight)) << in_flight;
    for (const std::string& file : files_below("interrupted"))
        EXPECT_FALSE(contains(file, ".quarvel-")) << file;
}

}  // namespace
