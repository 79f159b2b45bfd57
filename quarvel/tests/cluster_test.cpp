// The cluster half over an in-memory cluster: the order of its steps and their failures, the
// credential, and the pages it writes.

#include "quarvel/cluster/cluster.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#include "common/async/async.hpp"
#include "quarvel/cluster/terminal.hpp"
#include "quarvel/report/utils.hpp"
#include "quarvel/tests/sandbox.hpp"
#include "schema_builder/client_util.hpp"
#include "schema_builder/tests/memory_service.hpp"

namespace vantusql_transition_tool {
namespace {

namespace fs = std::filesystem;
using quarvel_test::read_text;
using quarvel_test::sandbox;
using schema_builder::testing::collection_entry;
using schema_builder::testing::doc;
using schema_builder::testing::MemoryService;
using schema_builder::testing::view_entry;

// Stands in for a connected client. hello() fails with the configured message when one is set and
// succeeds otherwise. data_service() hands back the in-memory service, so the analysis reads
// whatever the test put there.
class FakeClient final : public ClusterClient {
  public:
    // The service pointer is shared with the FakeCluster that creates this client, so both refer
    // to the same collections.
    FakeClient(std::shared_ptr<MemoryService> service, std::optional<std::string> hello_failure)
        : service_(std::move(service)), hello_failure_(std::move(hello_failure)) {}

    boost::asio::awaitable<vantudb::error::Result<void>> hello() override {
        // The message is carried as an invalid-argument error; the "no answer" case expects it in
        // the run's ending, with its control character escaped.
        if (hello_failure_)
            co_return common::err(vantudb::error::Error::invalid_argument(*hello_failure_));
        co_return vantudb::error::Result<void>();
    }
    std::shared_ptr<schema_builder::library::data_service::DataService> data_service() override {
        return service_;
    }

  private:
    std::shared_ptr<MemoryService> service_;
    std::optional<std::string> hello_failure_;
};

// Parses connection strings as the tool does, without the process-wide selection criteria, and
// records what the run asked of it.
class FakeCluster final : public Cluster {
  public:
    // Shared with every client this cluster creates, so collections added before run() are exactly
    // what the run sees.
    std::shared_ptr<MemoryService> service = std::make_shared<MemoryService>();
    std::optional<std::string> client_failure;
    std::optional<std::string> hello_failure;
    // Returned by every prompt. A test sets it to an error to act as a missing terminal.
    common::Fallible<std::string> password = std::string("typed secret");

    // Counts read_password calls; the credential test expects 0 when the URI or mechanism supplies
    // a credential, and 1 otherwise.
    int prompts = 0;
    // Set before client creation can fail, so its presence tells whether a run reached the client
    // step, even when that step failed.
    std::optional<ClientOptions> created_with;

    boost::asio::awaitable<vantudb::error::Result<ClientOptions>> client_options(
        std::string uri, std::optional<ResolverConfig> resolver) override {
        // A parse failure is returned untouched and skips the builder settings; the "invalid
        // connection string" case relies on this to end before any client is created.
        auto parsed = co_await ClientOptions::parse(uri).resolver_config(std::move(resolver)).run();
        if (parsed.ok())
            schema_builder::library::client_util::apply_builder_settings(*parsed, 4);
        co_return parsed;
    }
    common::Fallible<std::string> read_password() override {
        ++prompts;
        return password;
    }
    // The options are recorded first, so the "client not created" case still sees created_with
    // set.
    vantudb::error::Result<std::unique_ptr<ClusterClient>> create_client(
        ClientOptions options) override {
        created_with = std::move(options);
        if (client_failure)
            return common::err(vantudb::error::Error::invalid_argument(*client_failure));
        return std::unique_ptr<ClusterClient>(std::make_unique<FakeClient>(service, hello_failure));
    }
};

using Outcome = common::Result<std::optional<ClusterReport>, SchemaFailure>;

// Creates the folder up front so a failing run can be checked with fs::is_empty;
// create_directories does not fail when the folder already exists.
SchemaArguments arguments(std::string uri, const fs::path& folder) {
    SchemaArguments a;
    a.uri = std::move(uri);
    a.schema_folder = folder;
    a.title = "Title";
    a.quiet = true;
    fs::create_directories(folder);
    return a;
}

// Blocks on handle_schema on a two-thread runtime. The value() calls unwrap runtime creation and
// the join, not the outcome, so a failed run still comes back as an Outcome.
Outcome run(SchemaArguments a, Cluster& cluster) {
    auto runtime = common::async::Runtime::create({.worker_threads = 2}).value();
    return std::move(runtime.block_on(handle_schema(std::move(a), cluster)).value());
}

// Flattens any outcome into one comparable string: "success", "end: " with the ProcessEnd line, or
// "error: " with the common::Error report. The failing-step cases compare prefixes of it.
std::string ended_with(const Outcome& outcome) {
    if (outcome.ok())
        return "success";
    if (auto* end = std::get_if<ProcessEnd>(&outcome.error()))
        return "end: " + end->line;
    return "error: " + std::get<common::Error>(outcome.error()).report();
}

// Gives document i the int32 _id i, followed by every field of extra. For example, documents(2,
// doc({{"f0", [1]}})) yields {_id: 0, f0: [1]} and {_id: 1, f0: [1]}.
std::vector<bson::Document> documents(int n, bson::Document extra) {
    std::vector<bson::Document> out;
    for (int i = 0; i < n; ++i) {
        bson::Document d = doc({{"_id", std::int32_t{i}}});
        for (const auto& entry : extra)
            d.insert(entry.key, entry.value);
        out.push_back(std::move(d));
    }
    return out;
}

// Every namespace is read from the in-memory service through the fake cluster. The test checks
// which databases get an entry, how failed namespaces are reported on the page and on the closing
// line, and how database names that clean to the same file name are kept apart.
TEST(HandleSchema, WritesOnePagePerDatabaseWithFailedNamespacesListed) {
    FakeCluster cluster;
    auto& service = *cluster.service;
    service.add_collection("app", {collection_entry("orders"),
                                   documents(5, doc({{"items", bson::Array{doc({{"sku", "x"}})}},
                                                     {"address", doc({{"city", "y"}})}})),
                                   {},
                                   {}});
    // A view over orders with an empty pipeline, expected among the analysed collections.
    service.add_collection("app", {view_entry("recent", "orders", {}), {}, {}, {}});
    service.add_collection("app", {collection_entry("broken"), documents(3, {}), {}, {}});
    // The hook below does not name copy, yet it is expected among app's failed namespaces, so its
    // failure comes from this pipeline rather than from the hook.
    service.add_collection(
        "app", {view_entry("copy", "orders", {doc({{"notAStage", 1}}), doc({{"$out", "x"}})}),
                {},
                {},
                {}});
    // Two names that clean to the same file name, and names with markup and a control character.
    service.add_collection("a/b", {collection_entry("<c>&"), documents(2, {}), {}, {}});
    service.add_collection("ab", {collection_entry("c"), documents(2, {}), {}, {}});
    service.add_collection(
        "only\x01"
        "failed",
        {collection_entry("gone"), documents(2, {}), {}, {}});
    // Refuses the aggregate only for broken and gone; returning nullopt lets every other
    // collection through.
    service.fail_aggregate = [](const schema_builder::testing::Call& call) {
        return call.collection == "broken" || call.collection == "gone"
                   ? std::optional<std::string>("the server refused the query")
                   : std::nullopt;
    };

    const fs::path folder = sandbox() / "pages" / "schema_analysis";
    // The URI carries a user and password, so no prompt is needed.
    Outcome outcome = run(arguments("vantudb://u:p@127.0.0.1/", folder), cluster);
    ASSERT_TRUE(outcome.ok()) << ended_with(outcome);
    // The outer Result is ok, and the optional holds a report because a connection string was
    // given.
    ASSERT_TRUE(*outcome);
    const auto& model = (*outcome)->analysis;

    std::vector<std::string> sampled;
    // The map iterates in byte order: '/' sorts before 'b', so "a/b" comes before "ab". A database
    // whose only namespace failed still gets an entry.
    for (const auto& [name, database] : model.databases)
        sampled.push_back(name);
    // Every database with a page, so that the archive names its entries as the pages are named.
    EXPECT_EQ(sampled, (std::vector<std::string>{"a/b", "ab", "app",
                                                 "only\x01"
                                                 "failed"}));
    const auto& app = model.databases.at("app");
    // orders and recent are analysed; broken and copy are listed as failed instead.
    ASSERT_EQ(app.collections.size(), 2u);
    EXPECT_EQ(app.failed_namespaces.size(), 2u);
    // The failures are said on the terminal too, a name's control character shown escaped.
    EXPECT_EQ((*outcome)->closing_line,
              "3 namespaces could not be analysed: app.broken, app.copy, only\\u{1}failed.gone; "
              "see the database pages");

    std::vector<std::string> files;
    // Directory iteration order is unspecified, hence the sort.
    for (const auto& entry : fs::directory_iterator(folder))
        files.push_back(entry.path().filename());
    std::sort(files.begin(), files.end());
    // "a/b" cleans to "ab" and is claimed first. "ab" then gets the numbered "ab_2". The control
    // character is dropped, giving "onlyfailed".
    EXPECT_EQ(files,
              (std::vector<std::string>{"ab.html", "ab_2.html", "app.html", "onlyfailed.html"}));

    const std::string app_page = read_text(folder / "app.html");
    for (const char* expected :
         {"<h3>Database: app</h3>", "<h4>Collection: orders</h4>", "<h4>Collection: recent</h4>",
          "Arrays of objects found: 1.", "Objects found: 1.",
          "<div><h4>Collection: broken</h4><ul><li class=\"callout form-error\">The schema of "
          "this collection could not be calculated, so it is not analysed: ",
          "the server refused the query",
          "<div><h4>Collection: copy</h4><ul><li class=\"callout form-error\">The schema of this "
          "view could not be calculated"}) {
        // Each fragment is checked on its own, and the missing one is printed on failure.
        EXPECT_NE(app_page.find(expected), std::string::npos) << expected;
    }
    // "a/b" sorts before "ab", so it keeps the plain name.
    EXPECT_NE(read_text(folder / "ab.html")
                  .find("Database: a/b</h3><div><h4>Collection: "
                        "&lt;c&gt;&amp;</h4>"),
              std::string::npos);
    // The second database to clean to "ab" is written to the numbered page.
    EXPECT_NE(read_text(folder / "ab_2.html").find("Database: ab</h3>"), std::string::npos);
    EXPECT_NE(read_text(folder / "onlyfailed.html").find("<h4>Collection: gone</h4>"),
              std::string::npos);
}

// A page without the time it was generated at.
std::string timeless(std::string page) {
    // Blanks the text between this marker and the next '<'. If no '<' follows, the erase count
    // runs past the end and std::string::erase clears to the end. A page without the marker is
    // returned unchanged.
    const std::string at = "Report was generated at: ";
    const std::size_t from = page.find(at);
    if (from != std::string::npos)
        page.erase(from + at.size(), page.find('<', from) - from - at.size());
    return page;
}

// A database's page follows its announced namespaces at most once per interval, and is written
// once more at the end when it changed since: the last page is the same whatever the interval.
TEST(HandleSchema, WritesAPageAtMostOncePerIntervalAndTheSameLastPage) {
    using namespace std::chrono_literals;
    FakeCluster cluster;
    for (int i = 0; i < 4; ++i) {
        // The four app collections each carry a different field, so the page changes after every
        // announcement.
        cluster.service->add_collection(
            "app", {collection_entry("c" + std::to_string(i)),
                    documents(2, doc({{"f" + std::to_string(i), bson::Array{std::int32_t{1}}}})),
                    {},
                    {}});
    }
    // A second database with a single namespace, announced once, so its page never changes after
    // its first write.
    cluster.service->add_collection("one", {collection_entry("only"), documents(2, {}), {}, {}});
    std::vector<std::string> pages;
    // No interval: every announcement rewrites its page. An hour: the first announcement of a
    // database writes its page, the end writes it again when more came.
    for (const auto& [interval, writes] : {std::pair{0ms, 5}, std::pair{3'600'000ms, 3}}) {
        // A folder per interval keeps the second run from reading the first run's page.
        const fs::path folder =
            sandbox() / ("interval" + std::to_string(interval.count())) / "schema_analysis";
        SchemaArguments a = arguments("vantudb://u:p@127.0.0.1/", folder);
        // Not quiet, so each page write prints a "Writing HTML report to " line that can be
        // counted.
        a.quiet = false;
        a.page_interval = interval;
        ::testing::internal::CaptureStdout();
        Outcome outcome = run(std::move(a), cluster);
        const std::string printed = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(outcome.ok()) << ended_with(outcome);
        std::size_t lines = 0;
        // Each search restarts one past the last match, counting every occurrence once.
        for (std::size_t at = printed.find("Writing HTML report to "); at != std::string::npos;
             at = printed.find("Writing HTML report to ", at + 1))
            ++lines;
        EXPECT_EQ(lines, static_cast<std::size_t>(writes)) << interval.count();
        pages.push_back(timeless(read_text(folder / "app.html")));
        EXPECT_NE(pages.back().find("<h4>Collection: c3</h4>"), std::string::npos);
    }
    // Once the generation time is removed, the interval changes how often the page is written but
    // not the final page.
    EXPECT_EQ(pages[0], pages[1]);
}

TEST(HandleSchema, AsksForThePasswordOnlyWithoutCredential) {
    struct Case {
        std::string uri;
        std::optional<std::string> username;
        int prompts;
        std::optional<std::string> user;      // of the client's credential
        std::optional<std::string> password;  // of the client's credential
    };
    // The first case already has a user and password in the URI, so the given username is ignored
    // and no prompt is made. The second uses a certificate mechanism, which needs neither. The
    // third has nothing, so it takes the username from the arguments and the password from one
    // prompt.
    const std::vector<Case> cases = {
        {"vantudb://alice:pw@127.0.0.1/", "bob", 0, "alice", "pw"},
        {"vantudb://127.0.0.1/?authMechanism=VANTUDB-X509&tls=true&tlsCertificateKeyFile=/x", "bob",
         0, std::nullopt, std::nullopt},
        {"vantudb://127.0.0.1/", "bob", 1, "bob", "typed secret"},
    };
    for (const Case& c : cases) {
        FakeCluster cluster;
        SchemaArguments a = arguments(c.uri, sandbox() / "prompt");
        a.username = c.username;
        Outcome outcome = run(std::move(a), cluster);
        ASSERT_TRUE(outcome.ok()) << c.uri << ": " << ended_with(outcome);
        EXPECT_EQ(cluster.prompts, c.prompts) << c.uri;
        // Every case yields a credential, including the certificate case with neither user nor
        // password.
        ASSERT_TRUE(cluster.created_with && cluster.created_with->credential) << c.uri;
        const auto& credential = *cluster.created_with->credential;
        EXPECT_EQ(credential.username, c.user) << c.uri;
        EXPECT_EQ(credential.password, c.password) << c.uri;
        // A prompted credential is built only from the username and password, so it has no source
        // or mechanism.
        if (c.prompts == 1) {
            EXPECT_FALSE(credential.source);
            EXPECT_FALSE(credential.mechanism);
        }
    }
}

TEST(HandleSchema, EndsAtTheFirstFailingStep) {
    struct Case {
        std::string name;
        std::function<void(FakeCluster&, SchemaArguments&)> setup;
        std::string ending;
        bool client_created;
    };
    // The cases follow the run's steps: credential, client, hello, include patterns, exclude
    // patterns, pattern shape. Each one expects the run to stop at its step.
    const std::vector<Case> cases = {
        {"no user name", [](FakeCluster&, SchemaArguments&) {},
         "end: No username provided for authentication.", false},
        {"empty user name", [](FakeCluster&, SchemaArguments& a) { a.username = ""; },
         "end: No username provided for authentication.", false},
        {"password not read",
         [](FakeCluster& c, SchemaArguments& a) {
             a.username = "bob";
             // The prompt's error is wrapped under "Failed to read password".
             c.password = common::err(common::Error("not a terminal"));
         },
         "error: Failed to read password\n\nCaused by:\n    not a terminal", false},
        {"client not created",
         [](FakeCluster& c, SchemaArguments& a) {
             a.uri = "vantudb://u:p@127.0.0.1/";
             c.client_failure = "bad TLS file";
         },
         "error: Failed to create VantuDB client.\n\nCaused by:\n    Kind: An invalid argument "
         "was provided: bad TLS file, labels: {}, source: None, server response: None",
         true},
        // The cluster must answer before the patterns are even compiled.
        {"no answer",
         [](FakeCluster& c, SchemaArguments& a) {
             a.uri = "vantudb://u:p@127.0.0.1/";
             c.hello_failure = "no\x1b[2J server";  // shown escaped
             // This include pattern is invalid too, but the ending is the hello failure, which
             // shows the cluster is asked first.
             a.include = {"[a"};
         },
         "error: Kind: An invalid argument was provided: no\\u{1b}[2J server, labels: {}, "
         "source: None, "
         "server response: None",
         true},
        {"bad include pattern",
         [](FakeCluster&, SchemaArguments& a) {
             a.uri = "vantudb://u:p@127.0.0.1/";
             a.include = {"app.*", "[a"};
             // Both lists hold a bad pattern; only the include error is reported, so include is
             // compiled first.
             a.exclude = {"[b"};
         },
         "end: Error parsing include glob pattern: Pattern syntax error near position 0: "
         "unclosed character class",
         true},
        {"bad exclude pattern",
         [](FakeCluster&, SchemaArguments& a) {
             a.uri = "vantudb://u:p@127.0.0.1/";
             a.exclude = {"[b"};
         },
         "end: Error parsing exclude glob pattern: Pattern syntax error near position 0: "
         "unclosed character class",
         true},
        {"pattern without a dot",
         [](FakeCluster&, SchemaArguments& a) {
             a.uri = "vantudb://u:p@127.0.0.1/";
             // A pattern must contain a dot separating the database and collection parts.
             a.exclude = {"app"};
         },
         "end: The `exclude_list` contains the following invalid pattern: `app`. All patterns "
         "must be in `<database_pattern>.<collection_pattern>` format",
         true},
        {"invalid connection string",
         [](FakeCluster&, SchemaArguments& a) { a.uri = "vantudb://u:p@127.0.0.1/?maxPoolSize=x"; },
         "error: Kind: ", false},
    };
    for (const Case& c : cases) {
        FakeCluster cluster;
        // A collection with documents means any run that got past its failing step would write a
        // page, which is_empty would catch.
        cluster.service->add_collection("app", {collection_entry("c"), documents(2, {}), {}, {}});
        const fs::path folder = sandbox() / "failing" / "schema_analysis";
        SchemaArguments a = arguments("vantudb://127.0.0.1/", folder);
        c.setup(cluster, a);
        Outcome outcome = run(std::move(a), cluster);
        // A prefix match lets the parse-error case skip its full message.
        EXPECT_TRUE(ended_with(outcome).starts_with(c.ending))
            << c.name << ": " << ended_with(outcome);
        EXPECT_EQ(cluster.created_with.has_value(), c.client_created) << c.name;
        EXPECT_TRUE(fs::is_empty(folder)) << c.name;
    }
}

TEST(HandleSchema, DoesNothingWithoutConnectionString) {
    // An absent URI and an empty one both mean there is nothing to run: an ok outcome with no
    // report, no prompt and no client.
    for (std::optional<std::string> uri :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        FakeCluster cluster;
        // The empty URI passed here is replaced by the case's value on the next line.
        SchemaArguments a = arguments("", sandbox() / "none");
        a.uri = uri;
        Outcome outcome = run(std::move(a), cluster);
        ASSERT_TRUE(outcome.ok());
        EXPECT_FALSE(*outcome);
        EXPECT_EQ(cluster.prompts, 0);
        EXPECT_FALSE(cluster.created_with);
    }
}

// A run that examined nothing says why: nothing matched the patterns, or the cluster had no
// namespace; what matched but was empty gets no entry and no line.
TEST(HandleSchema, SaysWhenNothingWasExamined) {
    struct Case {
        std::string name;
        std::vector<std::string> include;
        bool with_collections;
        std::optional<std::string> line;
    };
    // In the third case the include pattern matches only a collection without documents. The
    // databases map stays empty, yet there is no closing line.
    const std::vector<Case> cases = {
        {"no match", {"nowhere.*"}, true, "no namespace matched --include/--exclude"},
        {"an empty cluster", {}, false, "no namespace was found in the cluster"},
        {"only an empty collection matches", {"app.empty"}, true, std::nullopt},
    };
    for (const Case& c : cases) {
        FakeCluster cluster;
        if (c.with_collections) {
            cluster.service->add_collection("app", {collection_entry("empty"), {}, {}, {}});
            cluster.service->add_collection("app",
                                            {collection_entry("full"), documents(2, {}), {}, {}});
        }
        SchemaArguments a = arguments("vantudb://u:p@127.0.0.1/", sandbox() / "nothing" / c.name);
        a.include = c.include;
        Outcome outcome = run(std::move(a), cluster);
        ASSERT_TRUE(outcome.ok()) << c.name << ": " << ended_with(outcome);
        ASSERT_TRUE(*outcome) << c.name;
        EXPECT_TRUE((*outcome)->analysis.databases.empty()) << c.name;
        EXPECT_EQ((*outcome)->closing_line, c.line) << c.name;
    }
}

// Failed collections and views first, then unlisted databases, then collections sampled in part,
// each in name order; the first five are named.
TEST(UnexaminedLine, CountsEverythingMissedAndNamesTheFirstFive) {
    using report::schema::CollectionAnalysis;
    using report::schema::DatabaseAnalysis;
    using report::schema::FailedNamespace;
    using report::schema::SchemaAnalysis;
    using report::schema::UnsampledPartitions;
    // Builds a failed namespace of kind "Collection" with reason "r".
    const auto failed = [](std::string name) { return FailedNamespace{name, "Collection", "r"}; };
    // Builds a collection marked as sampled only in part.
    const auto partly = [](std::string name) {
        CollectionAnalysis c;
        c.collection_name = std::move(name);
        c.unsampled = UnsampledPartitions{1, 9, "r"};
        return c;
    };
    CollectionAnalysis whole;
    whole.collection_name = "fine";

    SchemaAnalysis all_fine;
    all_fine.databases["shop"] = DatabaseAnalysis{"shop", {whole}, {}, std::nullopt};
    SchemaAnalysis one;
    one.databases["shop"] = DatabaseAnalysis{"shop", {partly("split")}, {}, std::nullopt};
    SchemaAnalysis example;
    example.databases["logs"] = DatabaseAnalysis{"logs", {}, {}, "not allowed"};
    // v_big is listed before orders, yet the line names orders first: failures are sorted by name.
    // logs is named after them even though it sorts first, because unlisted databases come later.
    example.databases["shop"] =
        DatabaseAnalysis{"shop", {whole}, {failed("v_big"), failed("orders")}, std::nullopt};
    SchemaAnalysis many;
    // This gives six misses: failed a.x, a.y and the escaped c name's z; database b; and a.p and q
    // sampled in part. The first five are named, so q falls into "and 1 more".
    many.databases["a"] =
        DatabaseAnalysis{"a", {partly("p"), whole}, {failed("y"), failed("x")}, std::nullopt};
    many.databases["b"] = DatabaseAnalysis{"b", {}, {}, "refused"};
    many.databases["c\x1b[2J"] =
        DatabaseAnalysis{"c\x1b[2J", {partly("q")}, {failed("z")}, std::nullopt};

    const std::vector<std::pair<const SchemaAnalysis*, std::optional<std::string>>> cases = {
        {&all_fine, std::nullopt},
        {&one, "1 namespace could not be analysed: shop.split (in part); see the database pages"},
        {&example,
         "3 namespaces could not be analysed: shop.orders, shop.v_big, logs (database); see the "
         "database pages"},
        {&many,
         "6 namespaces could not be analysed: a.x, a.y, c\\u{1b}[2J.z, b (database), a.p (in part) "
         "and 1 more; see the database pages"},
    };
    for (const auto& [analysis, line] : cases)
        EXPECT_EQ(unexamined_line(*analysis), line);
}

TEST(HumanDuration, PicksTheLargestUnitHeldOneAndAHalfTimes) {
    using namespace std::chrono_literals;
    // The largest unit that elapsed reaches one and a half times is chosen, then the value is
    // rounded. 89s is under 90s, so it stays in seconds; 90s gives 1.5 minutes, shown as 2; 35h is
    // under 36h, so it stays in hours; 11 days is at least 10.5 days, giving 1.57 weeks, shown as
    // 2. Seconds are used even below 1.5s, so 400ms shows as 0.
    const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
        {0s, "0 seconds"},   {400ms, "0 seconds"}, {1s, "1 second"},      {1600ms, "2 seconds"},
        {45s, "45 seconds"}, {89s, "89 seconds"},  {90s, "2 minutes"},    {150min, "3 hours"},
        {36h, "2 days"},     {35h, "35 hours"},    {11 * 24h, "2 weeks"}, {600 * 24h, "2 years"},
    };
    for (const auto& [elapsed, text] : cases)
        EXPECT_EQ(terminal::human_duration(elapsed), text) << elapsed.count();
}

TEST(DistinctFileNames, NamesThatCleanAlikeGetNumbers) {
    // Each claim cleans the name and adds the suffix. A clash gets the next number, starting at
    // _2.
    report::utils::DistinctFileNames names;
    EXPECT_EQ(names.claim("a/b", ".csv").value(), "ab.csv");
    EXPECT_EQ(names.claim("ab", ".csv").value(), "ab_2.csv");
    EXPECT_EQ(names
                  .claim("a\x01"
                         "b",
                         ".csv")
                  .value(),
              "ab_3.csv");
    // "ab_2" is already taken by the earlier clash, so it is numbered again as ab_2_2.
    EXPECT_EQ(names.claim("ab_2", ".csv").value(), "ab_2_2.csv");
    EXPECT_EQ(names.claim("other", ".csv").value(), "other.csv");
    // ".." leaves nothing usable, so the claim fails.
    EXPECT_FALSE(names.claim("..", "").ok());
}

// Runs `draw` with standard error sent to a file and returns what was written.
std::string stderr_of(const std::function<void()>& draw) {
    std::FILE* capture = std::tmpfile();
    // The saved duplicate lets fd 2 be restored after it is pointed at the temporary file.
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(::fileno(capture), STDERR_FILENO);
    // stderr is not fully buffered, so what draw writes reaches the file before the descriptor is
    // restored.
    draw();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string text;
    // The file position is at the end after the writes, so it is rewound before reading.
    std::rewind(capture);
    for (int c = std::fgetc(capture); c != EOF; c = std::fgetc(capture))
        text += static_cast<char>(c);
    std::fclose(capture);
    return text;
}

TEST(Spinner, VisibleSpinnerRedrawsItsLineAndLeavesTheLastMessage) {
    // A println before any message prints a plain line. Each later redraw clears the line with
    // "\r\x1b[2K" and advances the frame by one. println and suspend clear the spinner, write
    // their own output, then redraw it. finishing replaces the frame with spaces and ends the
    // line.
    const std::string drawn = stderr_of([] {
        terminal::Spinner spinner(true);
        spinner.println("Sampling Cirro SQL databases...");
        spinner.set_message("Schema calculated for namespace: a.b (Collection)");
        spinner.println("above");
        spinner.suspend([] { std::fputs("not drawn here\n", stderr); });
        spinner.finish_with_message("Schema analysis complete in 0 seconds");
    });
    EXPECT_EQ(drawn,
              "Sampling Cirro SQL databases...\n"
              "\r\x1b[2K \u2801 Schema calculated for namespace: a.b (Collection)"
              "\r\x1b[2Kabove\n"
              "\r\x1b[2K \u2802 Schema calculated for namespace: a.b (Collection)"
              "\r\x1b[2Knot drawn here\n"
              "\r\x1b[2K \u2804 Schema calculated for namespace: a.b (Collection)"
              "\r\x1b[2K   Schema analysis complete in 0 seconds\n");
    // A run that fails after drawing ends the spinner's line, so its error starts a new one.
    EXPECT_EQ(stderr_of([] {
                  terminal::Spinner spinner(true);
                  spinner.set_message("m");
              }),
              "\r\x1b[2K \u2801 m\n");
}

TEST(Spinner, HiddenSpinnerWritesNothing) {
    // The test expects a non-terminal stderr, so it cannot run when stderr is a terminal.
    if (::isatty(STDERR_FILENO) != 0)
        GTEST_SKIP() << "standard error is a terminal";
    EXPECT_FALSE(terminal::stderr_is_capable_terminal());
    ::testing::internal::CaptureStderr();
    {
        // Built hidden, so none of the calls below should reach stderr.
        terminal::Spinner spinner(false);
        spinner.println("Sampling Cirro SQL databases...");
        spinner.set_message("message");
        spinner.finish_with_message("done");
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Without a terminal the real prompt fails with the same message the FakeCluster uses to act
    // out that failure.
    EXPECT_EQ(terminal::read_password("Password").error().message(), "not a terminal");
}

}  // namespace
}  // namespace vantusql_transition_tool
