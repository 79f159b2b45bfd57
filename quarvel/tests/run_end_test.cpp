// How a run of the built tool ends as the user sees it: the line on standard error that says what
// could not be examined or that nothing was, and what an interrupted run leaves behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "quarvel/tests/program.hpp"
#include "quarvel/tests/sandbox.hpp"
#include "quarvel/tests/served_deployment.hpp"

namespace {
namespace fs = std::filesystem;
using quarvel_test::contains;
using quarvel_test::files_below;
using quarvel_test::Json;
using quarvel_test::Outcome;
using quarvel_test::run_program;

const std::string QUARVEL = QUARVEL_BINARY;
const fs::path DATA = QUARVEL_TEST_DATA;

// Lines a log can hold without a statement to analyse: start-up, a login, an evaluator line of a
// statement kind that is not analysed.
const std::string NO_STATEMENTS =
    "2024-05-06T10:15:30.123+0000 I CONTROL    [initandlisten] Xelbridge version 2.14 starting\n"
    "2024-05-06T10:15:31+0000 I NETWORK    [conn1] configuring client authentication for "
    "principal alice\n"
    "2024-05-06T10:16:00+0000 D EVALUATOR  [conn1] parsing \"INSERT INTO t VALUES (1)\"\n";

class RunEnd : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        using quarvel_test::numbered_collection;
        Json shop = Json::object();
        for (const char* name : {"c1", "c2", "c3", "orders"})
            shop[name] = numbered_collection(3, "n");
        // 300 MiB over 8 documents: split into 9 partitions, so that one can fail alone.
        shop["split"] = numbered_collection(8, "s");
        shop["split"]["stats"] = Json{{"size", Json{{"$numberLong", "314572800"}}}, {"count", 8}};
        // Never sampled itself ("__"), so the view on it is sampled through the server.
        shop["__legacy"] = numbered_collection(4, "l");
        shop["legacyView"] = Json{{"type", "view"},
                                  {"viewOn", "__legacy"},
                                  {"pipeline", Json::array({Json{{"$project", {{"l", 1}}}}})}};
        Json fixture{{"databases",
                      {{"shop", {{"collections", std::move(shop)}}},
                       {"logs", {{"collections", {{"events", numbered_collection(2, "e")}}}}}}},
                     {"users", quarvel_test::reader_users()}};
        deployment_ = new quarvel_test::ServedDeployment(fixture);
    }
    static void TearDownTestSuite() {
        delete deployment_;
        deployment_ = nullptr;
    }

    static inline quarvel_test::ServedDeployment* deployment_ = nullptr;
};

// Whatever could not be examined, or that nothing was, is said in one line on standard error
// (also under --quiet) once the reports are written; the status stays 0.
TEST_F(RunEnd, SaysOnTheTerminalWhatWasNotExamined) {
    quarvel_test::write_text("logs/quiet.log", NO_STATEMENTS);
    quarvel_test::write_text("two/a.log", NO_STATEMENTS);
    quarvel_test::write_text("two/b.log", "");
    fs::create_directories("empty");
    testing::TestServer& server = deployment_->server();
    const std::string uri = server.uri("app:secret", "serverSelectionTimeoutMS=5000");
    const auto aggregate_fails = [](Json narrowing) {
        narrowing["command"] = "aggregate";
        narrowing["code"] = 8;
        narrowing["errmsg"] = "refused";
        return narrowing;
    };
    struct Row {
        std::string name;
        std::vector<std::string> args;
        std::vector<Json> failpoints;
        std::string err;  // exact
    };
    const std::vector<Row> rows = {
        {"everything is examined", {"--uri", uri}, {}, ""},
        {"a collection, a view and a database fail, a collection is sampled in part",
         {"--uri", uri},
         {aggregate_fails({{"collection", "orders"}, {"times", -1}}),
          aggregate_fails({{"collection", "__legacy"}, {"firstStage", "$sample"}}),
          aggregate_fails({{"collection", "split"}, {"firstStage", "$match"}}),
          {{"command", "listCollections"},
           {"db", "logs"},
           {"code", 13},
           {"codeName", "Unauthorized"},
           {"errmsg", "not allowed"}}},
         "4 namespaces could not be analysed: shop.legacyView, shop.orders, logs (database), "
         "shop.split (in part); see the database pages\n"},
        {"more than five fail",
         {"--uri", uri},
         {aggregate_fails({{"db", "shop"}, {"times", -1}})},
         "6 namespaces could not be analysed: shop.c1, shop.c2, shop.c3, shop.legacyView, "
         "shop.orders and 1 more; see the database pages\n"},
        {"the patterns match no namespace",
         {"--uri", uri, "--include", "shop.nothing*", "--exclude", "logs.*"},
         {},
         "no namespace matched --include/--exclude\n"},
        {"a log without statements",
         {"-i", "logs/quiet.log"},
         {},
         "no Xelbridge statements were found in the 1 file read\n"},
        {"an empty folder",
         {"-i", "empty"},
         {},
         "no Xelbridge statements were found in the 0 files read\n"},
        {"logs without statements and patterns that match nothing",
         {"-i", "two", "--uri", uri, "--include", "none.*"},
         {},
         "no Xelbridge statements were found in the 2 files read\n"
         "no namespace matched --include/--exclude\n"},
        {"a log with statements", {"-i", (DATA / "single.log").string()}, {}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (bool quiet : {false, true}) {
            const std::string out =
                "end-" + std::to_string(&row - rows.data()) + (quiet ? "-quiet" : "");
            for (const Json& failpoint : row.failpoints)
                server.fail(failpoint);
            std::vector<std::string> args = row.args;
            args.insert(args.end(), {"-o", out});
            if (quiet)
                args.push_back("--quiet");
            Outcome run = run_program(QUARVEL, args);
            server.clear_failpoints();
            EXPECT_EQ(run.status, 0) << run.err;
            // Off a terminal the spinner shows nothing, so standard error holds only the line.
            EXPECT_EQ(run.err, row.err) << (quiet ? "quiet" : "not quiet");
            EXPECT_EQ(run.out.empty(), quiet) << run.out;
            EXPECT_TRUE(fs::exists(fs::path(out) / "index.html"));
        }
    }
}

// Ctrl-C while the page writer creates its temporary file: the handler on another thread waits
// for the creation to end and removes the file. A preloaded library holds the creation just after
// the file appeared until the test lets it go, so the signal always lands there.
TEST(InterruptedRun, TemporaryFileBeingCreatedIsRemoved) {
    const fs::path marker = quarvel_test::sandbox() / "creating";
    const int pid = quarvel_test::start_program_until(
        marker, QUARVEL, {"-i", (DATA / "single.log").string(), "-o", "interrupted", "--quiet"},
        {{"LD_PRELOAD", QUARVEL_PAUSE_IN_PAGE_WRITE},
         {"QUARVEL_TEST_PAUSE_IN_CREATION", marker.string()}});
    ASSERT_GT(pid, 0) << "the run never created a page's temporary file";
    const fs::path creating = quarvel_test::read_text(marker);
    EXPECT_TRUE(fs::exists(creating)) << creating;
    ::kill(pid, SIGINT);
    // A handler that did not wait for the creation would end the process now, with the file
    // left; give it the time to, then let the creation go on.
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < 25 && ended == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ended = ::waitpid(pid, &status, WNOHANG);
    }
    EXPECT_EQ(ended, 0) << "the run ended before the creation did";
    quarvel_test::write_text(marker.string() + ".go", "");
    if (ended == 0) {
        EXPECT_EQ(quarvel_test::wait_for_program(pid), 128 + SIGINT);
    } else {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT);
    }
    EXPECT_FALSE(fs::exists(creating)) << creating;
    for (const std::string& file : files_below("interrupted"))
        EXPECT_FALSE(contains(file, ".quarvel-")) << file;
}

}  // namespace
