// The commands the read operations build (exact bodies: key order and element types) and what
// they read from replies.

#include <gtest/gtest.h>

#include <limits>

#include "vantudb/operation/aggregate.hpp"
#include "vantudb/operation/find.hpp"
#include "vantudb/operation/get_more.hpp"
#include "vantudb/operation/list_databases.hpp"
#include "vantudb/operation/run_command.hpp"
#include "vantudb/operation/run_cursor_command.hpp"
#include "vantudb/operation/tests/op_test_util.hpp"

namespace vantudb::operation {
namespace {

using bson::Array;
using client::options::ServerAddress;
using test::description;
using test::Document;
using test::error_of;
using test::expect_body;
using test::raw;
using test::reply;
using test::Value;

// Used to build -I64_MAX, the most negative limit whose absolute value still fits in a signed
// 64-bit integer.
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

// A minimal valid opening. The default id 5 leaves the cursor open, and callers pass 0 for a
// cursor that is finished on the first reply.
Document opening_reply(std::int64_t id = 5) {
    return Document{{"cursor", Value(Document{{"id", Value(id)},
                                              {"ns", Value("shop.orders")},
                                              {"firstBatch", Value(Array{})}})},
                    {"ok", Value(1.0)}};
}

// Each operation type must satisfy the Operation concept, or this file fails to compile.
static_assert(Operation<run_command::RunCommand>);
static_assert(Operation<run_cursor_command::RunCursorCommand>);
static_assert(Operation<get_more::GetMore>);
static_assert(Operation<list_databases::ListDatabases>);
static_assert(Operation<aggregate::Aggregate>);
static_assert(Operation<find::Find>);

// ---- runCommand ----

TEST(RunCommand, NameAndSessionsFollowTheFirstKey) {
    struct Case {
        Document command;
        const char* name;
        bool sessions;
    };
    // Sessions are refused for killCursors in any letter case and for parallelCollectionScan. An
    // empty command gets the name $genericRunCommand and no sessions.
    const Case cases[] = {
        {Document{{"hello", Value(std::int32_t{1})}}, "hello", true},
        {Document{{"killCursors", Value("c")}, {"cursors", Value(Array{})}}, "killCursors", false},
        {Document{{"KILLCURSORS", Value("c")}}, "KILLCURSORS", false},
        {Document{{"parallelCollectionScan", Value("c")}}, "parallelCollectionScan", false},
        {Document{}, "$genericRunCommand", false},
    };
    for (const Case& c : cases) {
        const run_command::RunCommand op(std::nullopt, raw(c.command), "admin");
        EXPECT_EQ(op.name(), c.name);
        EXPECT_EQ(op.supports_sessions(), c.sessions) << c.name;
        // In all of these cases a run-command is never retried.
        EXPECT_EQ(op.retryability(), Retryability::None);
    }
}

TEST(RunCommand, BuildSendsTheDocumentAsWrittenAndRefusesAnEmptyOne) {
    const Document command{{"listCollections", Value(1.0)},
                           {"authorizedCollections", Value(true)},
                           {"a", Value(std::int64_t{2})}};
    const run_command::RunCommand op(std::nullopt, raw(command), "shop");
    // Building twice shows the body is sent exactly as written, with key order and element types
    // kept, and that a build leaves the operation able to build again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto built = op.build(description());
        ASSERT_TRUE(built.ok());
        EXPECT_EQ(built->name, "listCollections");
        EXPECT_EQ(built->target_db, "shop");
        expect_body(built->body, command);
        // With these arguments the built command carries no read concern.
        EXPECT_FALSE(built->read_concern.has_value());
    }
    // An empty document has no first key to name the command, and build rejects it with
    // InvalidArgument.
    const run_command::RunCommand empty(std::nullopt, raw(Document{}), "shop");
    EXPECT_EQ(error_of(empty.build(description())),
              "InvalidArgument: an empty document cannot be passed to a run_command operation");
}

TEST(RunCommand, AtClusterTimeTopLevelFirstThenTheCursors) {
    const bson::Timestamp top{1, 2};
    const bson::Timestamp inner{3, 4};
    const Document cursor{{"atClusterTime", Value(inner)}};
    struct Case {
        Document body;
        std::optional<bson::Timestamp> want;
    };
    // A top-level Timestamp wins. A top-level value of another type is skipped and the cursor's
    // Timestamp is used instead. With neither, the result is empty, not an error.
    const Case cases[] = {
        {Document{{"atClusterTime", Value(top)}, {"cursor", Value(cursor)}}, top},
        {Document{{"atClusterTime", Value("x")}, {"cursor", Value(cursor)}}, inner},
        {Document{{"ok", Value(1.0)}}, std::nullopt},
    };
    const run_command::RunCommand op(std::nullopt, raw(Document{{"ping", Value(1)}}), "admin");
    for (const Case& c : cases) {
        auto at = op.extract_at_cluster_time(raw(c.body).view());
        ASSERT_TRUE(at.ok());
        EXPECT_EQ(*at, c.want);
    }
}

TEST(RunCommand, ResponseIsTheWholeReply) {
    const Document body{{"isWritablePrimary", Value(true)}, {"ok", Value(1.0)}};
    const run_command::RunCommand op(std::nullopt, raw(Document{{"hello", Value(1)}}), "admin");
    auto doc = op.handle_response(reply(body));
    ASSERT_TRUE(doc.ok());
    // equal_ordered also compares key order, so the reply comes back with its keys in the order
    // received.
    EXPECT_TRUE(doc->equal_ordered(body));
}

// ---- run-cursor-command ----

TEST(RunCursorCommand, OptionsShapeOnlyTheCursor) {
    const Document command{{"listCollections", Value(1.0)}, {"authorizedCollections", Value(true)}};
    // Wire version 9, so the comment survives into the cursor info.
    const auto desc = description(9);

    const run_cursor_command::RunCursorCommand bare(
        run_command::RunCommand(std::nullopt, raw(command), "shop"), std::nullopt);
    auto opening = bare.handle_response(reply(opening_reply()), &desc);
    ASSERT_TRUE(opening.ok()) << error_of(opening);
    // Without options the cursor info has no batch size, max time or comment.
    EXPECT_FALSE(opening->info.batch_size || opening->info.max_time || opening->info.comment);

    const run_cursor_command::RunCursorCommand with(
        run_command::RunCommand(std::nullopt, raw(command), "shop"),
        db::options::RunCursorCommandOptions{
            .batch_size = 10, .max_time = Duration::from_millis(20), .comment = Value("note")});
    // Even with options set, the built body is identical to the command as written.
    expect_body(with.run_command().build(desc)->body, command);
    opening = with.handle_response(reply(opening_reply()), &desc);
    ASSERT_TRUE(opening.ok()) << error_of(opening);
    EXPECT_EQ(opening->info.batch_size, 10u);
    EXPECT_EQ(opening->info.max_time, Duration::from_millis(20));
    EXPECT_EQ(opening->info.comment, Value("note"));

    // A reply with no cursor fails with the same error as any other cursor opening.
    EXPECT_EQ(error_of(with.handle_response(reply(Document{{"ok", Value(1.0)}}), &desc)),
              "InvalidResponse: error at key: \"cursor\": value not present");
}

// ---- getMore ----

cursor::common::CursorInformation info(std::optional<std::uint32_t> batch_size = std::nullopt,
                                       std::optional<Duration> max_time = std::nullopt,
                                       std::optional<Value> comment = std::nullopt) {
    // The collection part keeps its inner dot, so getMore must send "orders.archive" whole and
    // target database shop.
    return {.ns = {"shop", "orders.archive"},
            .address = ServerAddress::tcp("secondary", 27019),
            .id = 42,
            .batch_size = batch_size,
            .max_time = max_time,
            .comment = std::move(comment)};
}

TEST(GetMore, BodyIsIdAndCollectionThenTheSetOptions) {
    // With nothing optional set, the body has only the id as Int64 and the collection.
    auto bare = get_more::GetMore(info()).build(description());
    ASSERT_TRUE(bare.ok());
    EXPECT_EQ(bare->name, "getMore");
    EXPECT_EQ(bare->target_db, "shop");
    expect_body(bare->body, Document{{"getMore", Value(std::int64_t{42})},
                                     {"collection", Value("orders.archive")}});

    // Duration(1, 500'000'000) is 1.5 s, sent as maxTimeMS 1500 in an Int32. Optional keys follow
    // the id and collection, in the order batchSize, maxTimeMS, comment.
    auto full =
        get_more::GetMore(info(7, Duration(1, 500'000'000), Value("c"))).build(description());
    ASSERT_TRUE(full.ok());
    expect_body(full->body, Document{{"getMore", Value(std::int64_t{42})},
                                     {"collection", Value("orders.archive")},
                                     {"batchSize", Value(std::int32_t{7})},
                                     {"maxTimeMS", Value(std::int32_t{1500})},
                                     {"comment", Value("c")}});
}

TEST(GetMore, BatchSizeAndMaxTimeLimits) {
    const Document head{{"getMore", Value(std::int64_t{42})},
                        {"collection", Value("orders.archive")}};
    auto with = [&](const char* key, Value v) {
        Document d = head;
        d.insert(key, std::move(v));
        return d;
    };
    // A batch size of 0 is left out of the getMore body entirely.
    expect_body(get_more::GetMore(info(0)).build(description())->body, head);
    // 2147483647 is the largest batch size that fits in an Int32; one more, 2147483648, fails with
    // InvalidArgument.
    expect_body(get_more::GetMore(info(2147483647)).build(description())->body,
                with("batchSize", Value(std::int32_t{2147483647})));
    EXPECT_EQ(error_of(get_more::GetMore(info(2147483648u)).build(description())),
              "InvalidArgument: out of range integral type conversion attempted");

    struct Case {
        Duration max_time;
        std::int32_t millis;
    };
    // 999,999 ns rounds down to 0 ms. Thirty days is 2,592,000,000 ms, above the Int32 maximum,
    // and like the largest Duration it is capped at 2147483647 rather than failing. find and
    // aggregate instead switch to Int64 past that point.
    for (const Case& c :
         {Case{Duration(0, 999'999), 0}, Case{Duration::from_secs(30 * 86400), 2147483647},
          Case{Duration::from_millis(2147483647), 2147483647},
          Case{Duration(std::numeric_limits<std::uint64_t>::max(), 999'999'999), 2147483647}}) {
        expect_body(get_more::GetMore(info(std::nullopt, c.max_time)).build(description())->body,
                    with("maxTimeMS", Value(c.millis)));
    }
}

TEST(GetMore, SelectsTheCursorsServerOnly) {
    const get_more::GetMore op(info());
    const auto criteria = op.selection_criteria();
    ASSERT_TRUE(criteria.has_value());
    // The criteria are a predicate on the server, not a read preference.
    const auto* accepts = criteria->predicate();
    ASSERT_NE(accepts, nullptr);
    // Only the exact address the cursor lives on is accepted; the same host on another port is
    // refused.
    EXPECT_TRUE((*accepts)(test::server_at(ServerAddress::tcp("secondary", 27019))));
    EXPECT_FALSE((*accepts)(test::server_at(ServerAddress::tcp("secondary", 27017))));
    EXPECT_EQ(op.retryability(), Retryability::None);
    EXPECT_TRUE(op.supports_sessions());
}

TEST(GetMore, ResponseKeepsTheWholeReply) {
    const get_more::GetMore op(info());
    // Any nonzero id, negative included, leaves the cursor open, and only 0 marks it exhausted.
    for (std::int64_t id : {std::int64_t{0}, std::int64_t{9}, std::int64_t{-9}}) {
        const Document body{{"cursor", Value(Document{{"id", Value(id)},
                                                      {"ns", Value("shop.renamed")},
                                                      {"nextBatch", Value(Array{})}})},
                            {"ok", Value(1.0)}};
        auto result = op.handle_response(reply(body));
        ASSERT_TRUE(result.ok()) << error_of(result);
        EXPECT_EQ(result->id, id);
        EXPECT_EQ(result->exhausted, id == 0);
        // The namespace is read from the reply (shop.renamed), not from the info's orders.archive.
        EXPECT_EQ(result->ns, (cursor::common::CursorNamespace{"shop", "renamed"}));
        // batch holds the whole reply bytes for the caller to read the next batch from.
        EXPECT_TRUE(result->batch == raw(body));
    }
    EXPECT_EQ(error_of(op.handle_response(reply(Document{{"ok", Value(1.0)}}))),
              "InvalidResponse: error at key: \"cursor\": value not present");
}

// ---- listDatabases ----

TEST(ListDatabases, BodyWithAndWithoutOptions) {
    // Even without options the command sends nameOnly true to admin, selects the primary and may
    // be retried as a read.
    const list_databases::ListDatabases bare(std::nullopt);
    auto built = bare.build(description());
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(built->name, "listDatabases");
    EXPECT_EQ(built->target_db, "admin");
    expect_body(built->body,
                Document{{"listDatabases", Value(std::int32_t{1})}, {"nameOnly", Value(true)}});
    EXPECT_TRUE(bare.selection_criteria()->read_preference()->is_primary());
    EXPECT_EQ(bare.retryability(), Retryability::Read);

    const list_databases::ListDatabases full(
        db::options::ListDatabasesOptions{.authorized_databases = false,
                                          .comment = Value(std::int32_t{3}),
                                          .filter = Document{{"name", Value("a")}}});
    // Options follow nameOnly in the order authorizedDatabases, comment, filter.
    expect_body(full.build(description())->body,
                Document{{"listDatabases", Value(std::int32_t{1})},
                         {"nameOnly", Value(true)},
                         {"authorizedDatabases", Value(false)},
                         {"comment", Value(std::int32_t{3})},
                         {"filter", Value(Document{{"name", Value("a")}})}});
}

TEST(ListDatabases, ReplyAndNames) {
    const list_databases::ListDatabases op(std::nullopt);
    auto read = [&](const Document& body) { return op.handle_response(reply(body)); };

    const Document b{{"name", Value("b")}, {"sizeOnDisk", Value(1.0)}};
    const Document a{{"name", Value("a")}};
    // Only the databases array is returned, one raw document per entry in reply order;
    // $clusterTime and ok are ignored.
    auto two = read(Document{{"$clusterTime", Value(std::int32_t{1})},
                             {"databases", Value(Array{Value(b), Value(a)})},
                             {"ok", Value(1.0)}});
    ASSERT_TRUE(two.ok()) << error_of(two);
    ASSERT_EQ(two->size(), 2u);
    EXPECT_TRUE((*two)[0] == raw(b));
    auto names = list_databases::database_names(*two);
    ASSERT_TRUE(names.ok());
    EXPECT_EQ(*names, (std::vector<std::string>{"b", "a"}));

    // A reply without ok still parses as long as databases is present.
    auto none = read(Document{{"databases", Value(Array{})}});
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());

    // A missing databases array fails with InvalidResponse.
    EXPECT_EQ(error_of(read(Document{{"ok", Value(1.0)}})),
              "InvalidResponse: missing field `databases`");
    // The second key is appended to the raw buffer to make a reply with databases twice. Such a
    // reply fails instead of either copy being taken.
    auto twice = raw(Document{{"databases", Value(Array{})}});
    ASSERT_TRUE(twice.append("databases", Value(Array{})).ok());
    EXPECT_EQ(error_of(op.handle_response({ServerAddress::tcp("h", 1), twice})),
              "InvalidResponse: duplicate field `databases`");

    // Extracting names fails if any document lacks a string name: a missing name and an Int32 name
    // give the same message.
    for (const Document& bad :
         {Document{{"sizeOnDisk", Value(1.0)}}, Document{{"name", Value(std::int32_t{1})}}}) {
        EXPECT_EQ(error_of(list_databases::database_names({raw(a), raw(bad)})),
                  "InvalidResponse: Expected \"name\" field in server response, but it was not "
                  "found");
    }
}

// ---- aggregate ----

OperationTarget orders() {
    // A collection target with majority read concern and a journaled write concern, used to see
    // which concerns reach each command.
    return {.db = "shop",
            .collection = "orders",
            .read_concern = concern::ReadConcern{concern::ReadConcernLevel::majority()},
            .write_concern = concern::WriteConcern{.journal = true}};
}

// One pipeline stage, recognised by its first key.
Document stage(const char* key) {
    return Document{{key, Value(Document{})}};
}

TEST(Aggregate, WritingPipelinesAreThoseEndingInOutOrMerge) {
    struct Case {
        std::vector<Document> pipeline;
        bool writes;
    };
    // Only a last stage led by exactly $out or $merge makes the pipeline write. Wrong case, a $out
    // that is not last, a stage led by $match, an empty last stage and an empty pipeline all count
    // as reading.
    const Case cases[] = {
        {{stage("$match"), stage("$out")}, true},
        {{stage("$merge")}, true},
        {{stage("$OUT")}, false},
        {{stage("$out"), stage("$match")}, false},
        {{Document{{"$match", Value(Document{})}, {"$out", Value("x")}}}, false},
        {{stage("$match"), Document{}}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        const aggregate::Aggregate op(orders(), c.pipeline, std::nullopt);
        EXPECT_EQ(op.has_output_stage(), c.writes);
        // A writing pipeline is never retried; a reading one is retried as a read.
        EXPECT_EQ(op.retryability(), c.writes ? Retryability::None : Retryability::Read);
    }
}

TEST(Aggregate, BodyWithoutOptionsInheritsTheTargetsConcerns) {
    const aggregate::Aggregate op(orders(), {stage("$match")}, std::nullopt);
    auto built = op.build(description());
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(built->target_db, "shop");
    // The cursor key is always sent, as an empty document when there is no batch size.
    expect_body(built->body, Document{{"aggregate", Value("orders")},
                                      {"pipeline", Value(Array{Value(stage("$match"))})},
                                      {"cursor", Value(Document{})}});
    // Without options, the command carries the target's majority read concern and its journaled
    // write concern.
    ASSERT_TRUE(built->read_concern.has_value());
    EXPECT_EQ(built->read_concern->level, concern::ReadConcernLevel::majority());
    EXPECT_EQ(built->write_concern, (concern::WriteConcern{.journal = true}));
    // The target's concerns are only carried: the executor validates the options' own.
    EXPECT_FALSE(op.read_concern().has_value());
    EXPECT_FALSE(op.write_concern().has_value());

    OperationTarget database{.db = "shop"};
    // A database-level target sends aggregate: 1 as an Int32 in place of a collection name.
    expect_body(aggregate::Aggregate(database, {}, std::nullopt).build(description())->body,
                Document{{"aggregate", Value(std::int32_t{1})},
                         {"pipeline", Value(Array{})},
                         {"cursor", Value(Document{})}});
}

TEST(Aggregate, EveryOptionInOrder) {
    coll::options::AggregateOptions o{
        .allow_disk_use = true,
        .batch_size = 0,
        .bypass_document_validation = false,
        .collation = collation::Collation{.locale = "fr"},
        .comment = Value(std::int32_t{1}),
        .hint = coll::options::Hint{coll::options::Hint::Name{"idx"}},
        .max_await_time = Duration::from_millis(9),
        .max_time = Duration(1, 500'000'000),
        .read_concern = concern::ReadConcern{concern::ReadConcernLevel::local()},
        .let_variables = Document{{"v", Value(std::int32_t{2})}},
    };
    const aggregate::Aggregate op(orders(), {stage("$match")}, o);
    auto built = op.build(description());
    ASSERT_TRUE(built.ok()) << error_of(built);
    // The body follows a fixed order whatever order the options were written in. max_await_time
    // never appears in the aggregate body. Batch size 0 is still sent inside cursor, and the
    // options' read concern goes to the command's read_concern field, not the body.
    expect_body(built->body,
                Document{{"aggregate", Value("orders")},
                         {"pipeline", Value(Array{Value(stage("$match"))})},
                         {"cursor", Value(Document{{"batchSize", Value(std::int32_t{0})}})},
                         {"allowDiskUse", Value(true)},
                         {"bypassDocumentValidation", Value(false)},
                         {"collation", Value(Document{{"locale", Value("fr")}})},
                         {"comment", Value(std::int32_t{1})},
                         {"hint", Value("idx")},
                         {"maxTimeMS", Value(std::int32_t{1500})},
                         {"let", Value(Document{{"v", Value(std::int32_t{2})}})}});
    EXPECT_EQ(built->read_concern->level, concern::ReadConcernLevel::local());
}

TEST(Aggregate, BatchSizeAndMaxTimeLimits) {
    auto body_of = [](std::vector<Document> pipeline, coll::options::AggregateOptions o) {
        return aggregate::Aggregate(orders(), std::move(pipeline), std::move(o))
            .build(description());
    };
    auto cursor_of = [](const error::Result<cmap::conn::command::Command>& c) {
        return c->body.get_document("cursor")->to_document().value();
    };
    auto max_time_of = [](const error::Result<cmap::conn::command::Command>& c) {
        return (*c->body.get("maxTimeMS"))->to_value().value();
    };
    // 2147483647 fits in the cursor's batchSize; 2147483648 fails as a BsonSerialization error,
    // unlike getMore's InvalidArgument.
    EXPECT_EQ(cursor_of(body_of({}, {.batch_size = 2147483647})),
              (Document{{"batchSize", Value(std::int32_t{2147483647})}}));
    EXPECT_EQ(error_of(body_of({}, {.batch_size = 2147483648u})),
              "BsonSerialization: batch size must be able to fit into a signed 32-bit integer");
    // A writing pipeline sends no batch size; its cursor still asks for batches of 10.
    EXPECT_TRUE(cursor_of(body_of({stage("$out")}, {.batch_size = 10})).empty());

    // maxTimeMS stays Int32 up to 2147483647 ms and switches to Int64 from 2147483648. At 2^63 ms
    // the value no longer fits in Int64, and the build fails.
    EXPECT_EQ(max_time_of(body_of({}, {.max_time = Duration::from_millis(2147483647)})),
              Value(std::int32_t{2147483647}));
    EXPECT_EQ(max_time_of(body_of({}, {.max_time = Duration::from_millis(2147483648)})),
              Value(std::int64_t{2147483648}));
    EXPECT_EQ(error_of(body_of({}, {.max_time = Duration::from_millis(std::uint64_t{1} << 63)})),
              "BsonSerialization: out of range integral type conversion attempted");
}

TEST(Aggregate, WritingReplyIsCheckedForAWriteConcernError) {
    const Document wce_reply{{"cursor", Value(Document{{"id", Value(std::int64_t{0})},
                                                       {"ns", Value("shop.orders")},
                                                       {"firstBatch", Value(Array{})}})},
                             {"writeConcernError", Value(Document{{"code", Value(std::int32_t{64})},
                                                                  {"errmsg", Value("timeout")}})},
                             {"errorLabels", Value(Array{Value("L")})},
                             {"ok", Value(1.0)}};
    // Wire version 8, so the comment is dropped from the cursor info.
    const auto desc = description(8);
    coll::options::AggregateOptions o{.batch_size = 10, .comment = Value("c")};

    const aggregate::Aggregate writing(orders(), {stage("$out")}, o);
    // For a writing pipeline, a writeConcernError in an ok:1 reply fails the operation and keeps
    // its code 64 and the label "L".
    auto failed = writing.handle_response(reply(wce_reply), &desc);
    ASSERT_FALSE(failed.ok());
    ASSERT_NE(failed.error().kind().write_concern_error(), nullptr);
    EXPECT_EQ(failed.error().kind().write_concern_error()->code, 64);
    EXPECT_TRUE(failed.error().contains_label("L"));

    const aggregate::Aggregate reading(orders(), {stage("$match")}, o);
    // A reading pipeline ignores the same writeConcernError and opens the cursor.
    auto opening = reading.handle_response(reply(wce_reply), &desc);
    ASSERT_TRUE(opening.ok()) << error_of(opening);
    EXPECT_EQ(opening->info.batch_size, 10u);
    EXPECT_FALSE(opening->info.comment.has_value());  // wire version 8

    // A clean reply to a writing pipeline still opens a cursor with batch size 10, even though its
    // command sent none.
    auto written = writing.handle_response(reply(opening_reply(0)), &desc);
    ASSERT_TRUE(written.ok()) << error_of(written);
    EXPECT_EQ(written->info.batch_size, 10u);
}

TEST(Aggregate, WritingPipelinesGoToThePrimaryWhileAnOldServerIsKnown) {
    using selection_criteria::ReadPreference;
    using selection_criteria::SelectionCriteria;
    const SelectionCriteria secondary_preferred(ReadPreference::secondary_preferred());
    // 12 counts as old and 13 as new. An unknown version alone does not force the primary.
    const std::optional<std::int32_t> old_and_new[] = {21, std::nullopt, 12};
    const std::optional<std::int32_t> all_new[] = {13, std::nullopt, 21};

    const aggregate::Aggregate writing(orders(), {stage("$merge")}, std::nullopt);
    // With any known server below the cutoff, a writing pipeline's secondary-preferred criteria
    // are replaced by the primary.
    auto redirected = writing.primary_for_old_servers(secondary_preferred, false, old_and_new);
    ASSERT_TRUE(redirected.has_value());
    EXPECT_TRUE(redirected->read_preference()->is_primary());
    EXPECT_FALSE(writing.primary_for_old_servers(secondary_preferred, false, all_new));
    // With the boolean set to true, no redirection happens even when an old server is known.
    EXPECT_FALSE(writing.primary_for_old_servers(secondary_preferred, true, old_and_new));
    // Criteria that already select the primary need no override, so none is returned.
    EXPECT_FALSE(writing.primary_for_old_servers(SelectionCriteria(ReadPreference::primary()),
                                                 false, old_and_new));
    // Criteria pinned to an address are still redirected.
    EXPECT_TRUE(writing.primary_for_old_servers(
        SelectionCriteria::from_address(ServerAddress::tcp("x", 1)), false, old_and_new));

    const aggregate::Aggregate reading(orders(), {stage("$match")}, std::nullopt);
    // A reading pipeline is never redirected.
    EXPECT_FALSE(reading.primary_for_old_servers(secondary_preferred, false, old_and_new));
}

TEST(Aggregate, AcknowledgmentOfTheOptionsWriteConcern) {
    using concern::Acknowledgment;
    auto acknowledged = [](std::optional<concern::WriteConcern> wc) {
        return aggregate::Aggregate(orders(), {},
                                    coll::options::AggregateOptions{.write_concern = wc})
            .is_acknowledged();
    };
    // The target's write concern is not consulted here; only the options' own decides
    // acknowledgment.
    EXPECT_TRUE(aggregate::Aggregate(orders(), {}, std::nullopt).is_acknowledged());
    EXPECT_TRUE(acknowledged(std::nullopt));
    // w:0 alone is unacknowledged, and adding journal makes it acknowledged again.
    EXPECT_FALSE(
        acknowledged(concern::WriteConcern{.w = Acknowledgment{Acknowledgment::Nodes{0}}}));
    EXPECT_TRUE(acknowledged(
        concern::WriteConcern{.w = Acknowledgment{Acknowledgment::Nodes{0}}, .journal = true}));
    EXPECT_TRUE(
        acknowledged(concern::WriteConcern{.w = Acknowledgment{Acknowledgment::Majority{}}}));
}

// ---- find ----

error::Result<cmap::conn::command::Command> build_find(std::optional<coll::options::FindOptions> o,
                                                       OperationTarget target = orders()) {
    // Every find built here carries the filter {a: 1}, which FILTER repeats for the expected
    // bodies.
    find::Find op(std::move(target), Document{{"a", Value(std::int32_t{1})}}, std::move(o));
    return op.build(description());
}

const Value FILTER(Document{{"a", Value(std::int32_t{1})}});

TEST(Find, BodyWithoutOptionsAndTheReadConcern) {
    auto built = build_find(std::nullopt);
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(built->name, "find");
    EXPECT_EQ(built->target_db, "shop");
    // The filter is always the last key of the find body.
    expect_body(built->body, Document{{"find", Value("orders")}, {"filter", FILTER}});
    // find takes its read concern from the target but never a write concern.
    EXPECT_EQ(built->read_concern->level, concern::ReadConcernLevel::majority());
    EXPECT_FALSE(built->write_concern.has_value());

    auto own = build_find(coll::options::FindOptions{
        .read_concern = concern::ReadConcern{concern::ReadConcernLevel::local()}});
    // The options' read concern replaces the target's.
    EXPECT_EQ(own->read_concern->level, concern::ReadConcernLevel::local());
    // A target with no read concern gives a command with none.
    EXPECT_FALSE(build_find(std::nullopt, OperationTarget{.db = "d", .collection = "c"})
                     ->read_concern.has_value());
}

TEST(Find, EveryOptionInOrder) {
    coll::options::FindOptions o{
        .allow_disk_use = false,
        .allow_partial_results = true,
        .batch_size = 3,
        .comment = Value("c"),
        .hint = coll::options::Hint{coll::options::Hint::Keys{
            Document{{"z", Value(std::int32_t{1})}, {"a", Value(std::int32_t{-1})}}}},
        .limit = -5,
        .max = Document{{"x", Value(std::int32_t{9})}},
        .max_scan = 7,
        .max_time = Duration(0, 999'999),
        .min = Document{{"x", Value(std::int32_t{1})}},
        .no_cursor_timeout = true,
        .projection = Document{{"x", Value(std::int32_t{1})}},
        .return_key = false,
        .show_record_id = true,
        .skip = 2,
        .sort = Document{{"x", Value(std::int32_t{-1})}},
        .collation =
            collation::Collation{.locale = "en", .strength = collation::CollationStrength::Level5},
        .let_vars = Document{{"v", Value(true)}},
        .cursor_type = coll::options::CursorType::TailableAwait,
    };
    auto built = build_find(o);
    ASSERT_TRUE(built.ok()) << error_of(built);
    // The body follows a fixed order: singleBatch, tailable and awaitData lead and the filter ends
    // it. A limit of -5 becomes limit 5 plus singleBatch true. 999,999 ns becomes maxTimeMS 0.
    // limit, skip and maxScan go out as Int64, and collation strength Level5 as Int32 5.
    expect_body(
        built->body,
        Document{{"find", Value("orders")},
                 {"singleBatch", Value(true)},
                 {"tailable", Value(true)},
                 {"awaitData", Value(true)},
                 {"allowDiskUse", Value(false)},
                 {"allowPartialResults", Value(true)},
                 {"batchSize", Value(std::int32_t{3})},
                 {"comment", Value("c")},
                 {"hint",
                  Value(Document{{"z", Value(std::int32_t{1})}, {"a", Value(std::int32_t{-1})}})},
                 {"limit", Value(std::int64_t{5})},
                 {"max", Value(Document{{"x", Value(std::int32_t{9})}})},
                 {"maxScan", Value(std::int64_t{7})},
                 {"maxTimeMS", Value(std::int32_t{0})},
                 {"min", Value(Document{{"x", Value(std::int32_t{1})}})},
                 {"noCursorTimeout", Value(true)},
                 {"projection", Value(Document{{"x", Value(std::int32_t{1})}})},
                 {"returnKey", Value(false)},
                 {"showRecordId", Value(true)},
                 {"skip", Value(std::int64_t{2})},
                 {"sort", Value(Document{{"x", Value(std::int32_t{-1})}})},
                 {"collation",
                  Value(Document{{"locale", Value("en")}, {"strength", Value(std::int32_t{5})}})},
                 {"let", Value(Document{{"v", Value(true)}})},
                 {"filter", FILTER}});
}

TEST(Find, LimitBatchSizeAndCursorTypeRules) {
    const Document find_head{{"find", Value("orders")}};
    auto body = [&](std::initializer_list<Document::Entry> middle) {
        Document d = find_head;
        for (const auto& e : middle)
            d.insert(e.key, e.value);
        d.insert("filter", FILTER);
        return d;
    };
    // A limit of 0 is still sent as 0, unlike getMore, which drops a batch size of 0.
    expect_body(build_find(coll::options::FindOptions{.limit = 0})->body,
                body({{"limit", Value(std::int64_t{0})}}));
    // A negative limit with a batch of 10 gives singleBatch, limit 10 and an unchanged batchSize
    // 10.
    expect_body(build_find(coll::options::FindOptions{.batch_size = 10, .limit = -10})->body,
                body({{"singleBatch", Value(true)},
                      {"batchSize", Value(std::int32_t{10})},
                      {"limit", Value(std::int64_t{10})}}));
    // A batch size equal to a non-negative limit is sent one higher in these cases: 0 and 0 give
    // batchSize 1, and 10 and 10 give 11 in the test below.
    expect_body(build_find(coll::options::FindOptions{.batch_size = 0, .limit = 0})->body,
                body({{"batchSize", Value(std::int32_t{1})}, {"limit", Value(std::int64_t{0})}}));
    // NonTailable adds no keys.
    expect_body(build_find(coll::options::FindOptions{.cursor_type =
                                                          coll::options::CursorType::NonTailable})
                    ->body,
                body({}));
    // Tailable sets only tailable; awaitData comes only with TailableAwait.
    expect_body(
        build_find(coll::options::FindOptions{.cursor_type = coll::options::CursorType::Tailable})
            ->body,
        body({{"tailable", Value(true)}}));
    // Thirty days is 2,592,000,000 ms, past Int32, so maxTimeMS goes out as Int64.
    expect_body(
        build_find(coll::options::FindOptions{.max_time = Duration::from_millis(2'592'000'000)})
            ->body,
        body({{"maxTimeMS", Value(std::int64_t{2'592'000'000})}}));
}

TEST(Find, RaisedBatchSizeStaysForRetriesAndTheCursor) {
    find::Find op(orders(), Document{}, coll::options::FindOptions{.batch_size = 10, .limit = 10});
    // The raised batch size of 11 is the same on every build, so a retry sends the same value.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto built = op.build(description());
        ASSERT_TRUE(built.ok());
        EXPECT_EQ(*built->body.get_i32("batchSize"), 11);
    }
    const auto desc = description();
    auto opening = op.handle_response(reply(opening_reply()), &desc);
    ASSERT_TRUE(opening.ok()) << error_of(opening);
    // The cursor keeps the raised 11 for its later getMore commands.
    EXPECT_EQ(opening->info.batch_size, 11u);
    // The cursor is tied to the connection's server, not to the reply's source.
    EXPECT_EQ(opening->info.address, desc.server_address);
}

TEST(Find, OutOfRangeOptionsFailBeforeAnythingIsSent) {
    using coll::options::FindOptions;
    struct Case {
        FindOptions options;
        const char* error;
    };
    // Each case fails at build time. The error kind tells the checks apart: the batch size and
    // limit are checked as InvalidArgument, while the raised batch size (2147483647 + 1), skip,
    // maxScan and max time fail as BsonSerialization when serialized.
    const Case cases[] = {
        {FindOptions{.batch_size = 2147483648u},
         "InvalidArgument: the batch size must fit into a signed 32-bit integer"},
        {FindOptions{.batch_size = 2147483647, .limit = 2147483647},
         "BsonSerialization: cannot serialize u32 2147483648 as i32"},
        {FindOptions{.limit = std::numeric_limits<std::int64_t>::min()},
         "InvalidArgument: the limit -9223372036854775808 has no absolute value in a signed "
         "64-bit integer"},
        {FindOptions{.skip = std::uint64_t{1} << 63},
         "BsonSerialization: cannot serialize u64 9223372036854775808 as i64"},
        {FindOptions{.max_scan = std::uint64_t{1} << 63},
         "BsonSerialization: cannot serialize u64 9223372036854775808 as i64"},
        {FindOptions{.max_time = Duration::from_millis(std::uint64_t{1} << 63)},
         "BsonSerialization: out of range integral type conversion attempted"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of(build_find(c.options)), c.error);
    // -I64_MAX has an absolute value that fits, so it builds.
    EXPECT_TRUE(build_find(FindOptions{.limit = -I64_MAX}).ok());
}

TEST(Find, CriteriaFromTheOptionsElseTheCollection) {
    using selection_criteria::ReadPreference;
    OperationTarget target = orders();
    target.selection_criteria = ReadPreference::secondary();
    // With no criteria in the options, the target's secondary preference is used.
    const find::Find inherited(target, Document{}, std::nullopt);
    EXPECT_EQ(inherited.selection_criteria()->read_preference()->mode(),
              ReadPreference::Mode::Secondary);
    const find::Find own(
        target, Document{},
        coll::options::FindOptions{.selection_criteria = ReadPreference::nearest()});
    // The options' criteria replace the target's.
    EXPECT_EQ(own.selection_criteria()->read_preference()->mode(), ReadPreference::Mode::Nearest);
    // With neither set, find reports no criteria.
    EXPECT_FALSE(find::Find(orders(), Document{}, std::nullopt).selection_criteria().has_value());
}

}  // namespace
}  // namespace vantudb::operation
