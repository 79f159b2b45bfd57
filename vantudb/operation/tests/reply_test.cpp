/*
 * Checks how server replies are read from BSON into the command response records and turned into
 * errors. The raw helper builds raw documents that keep repeated keys. read_both reads each reply
 * from both its raw and owned forms and checks that they agree. Table-driven tests compare each
 * read's error text, or an empty string on success, against the expected outcome. This covers
 * command error bodies, write-concern-only bodies and their validation, and the numeric meaning of
 * the ok field.
 */
#include "vantudb/operation/reply.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace vantudb::operation {
namespace {

using bson::Document;
using bson::Value;
using ErrorBodyResponse = CommandResponse<CommandErrorBody>;

// A raw document with the entries in order, repeats included.
bson::RawDocumentBuf raw(std::initializer_list<std::pair<std::string_view, Value>> entries) {
    // Entries are appended in the given order, so a key can be written twice to test duplicate
    // detection; a failed append is flagged but building goes on.
    bson::RawDocumentBuf doc;
    for (const auto& [key, value] : entries)
        EXPECT_TRUE(doc.append(key, value));
    return doc;
}

// Reads a record from the raw form and, unless keys repeat (an owned document keeps one of
// each), from the owned form too, which must agree.
template <class T>
bson::Result<T> read_both(const bson::RawDocumentBuf& doc) {
    auto from_raw = bson::read<T>(doc);
    // Conversion to an owned document is expected to succeed here; value() on a failed result
    // would end the test.
    const Document owned = doc.to_document().value();
    // Counting raw entries by iteration shows whether keys repeated: the owned document keeps one
    // per key, so its size is smaller exactly when there are duplicates.
    std::size_t entries = 0;
    for (auto it = doc.begin(); it != doc.end(); ++it)
        ++entries;
    if (entries != owned.size())
        return from_raw;
    auto from_owned = bson::read<T>(owned);
    EXPECT_EQ(from_raw.ok(), from_owned.ok());
    // When both reads fail, the error text must match as well, so raw and owned readers report the
    // same first problem.
    if (!from_raw.ok() && !from_owned.ok()) {
        EXPECT_EQ(from_raw.error().to_string(), from_owned.error().to_string());
    }
    return from_raw;
}

template <class T>
std::string failure(const bson::Result<T>& r) {
    // A successful read yields a marker text rather than an empty string, so comparing it with an
    // expected error fails visibly.
    return r ? "<read>" : r.error().to_string();
}

// Fixed object id used as the process id in topology versions; only equality with the read value
// matters.
const bson::ObjectId PROCESS = bson::ObjectId::parse_hex("0123456789abcdef01234567").value();

TEST(ReplyTest, ReadsAFailedReply) {
    auto response = read_both<ErrorBodyResponse>(
        raw({{"ok", 0.0},
             {"errmsg", "not primary"},
             {"code", std::int32_t{91}},
             {"codeName", "ShutdownInProgress"},
             {"errorLabels", bson::Array{Value("RetryableWriteError")}},
             {"topologyVersion", Document{{"processId", PROCESS}, {"counter", std::int64_t{4}}}},
             {"$clusterTime",
              Document{{"clusterTime", bson::Timestamp{7, 1}}, {"signature", Document{}}}}}));
    ASSERT_TRUE(response) << response.error().to_string();
    EXPECT_FALSE(response->is_success());
    ASSERT_TRUE(response->cluster_time);
    EXPECT_EQ(response->cluster_time->cluster_time, (bson::Timestamp{7, 1}));
    const auto& e = response->body.command_error;
    EXPECT_EQ(e.code, 91);
    EXPECT_EQ(e.code_name, "ShutdownInProgress");
    EXPECT_EQ(e.message, "not primary");
    EXPECT_EQ(e.topology_version, (error::TopologyVersion{PROCESS, 4}));

    // into_error consumes the body; the kind's text combines code 91, the code name and the
    // message in the format checked below.
    const error::Error converted = std::move(response->body).into_error();
    EXPECT_EQ(converted.kind().to_string(),
              "Command failed: Error code 91 (ShutdownInProgress): not primary");
    // Error labels from the reply are carried onto the converted error.
    EXPECT_EQ(converted.labels(), (std::set<std::string, std::less<>>{"RetryableWriteError"}));
    // Converting the body attaches neither the raw server response nor a source error.
    EXPECT_EQ(converted.server_response(), nullptr);
    EXPECT_EQ(converted.source(), nullptr);
}

TEST(ReplyTest, CommandErrorFieldRules) {
    struct Case {
        std::string_view name;
        bson::RawDocumentBuf reply;
        std::string_view outcome;  // "" when the read succeeds
    };
    // The table shows a code being required even when ok is 1. An int64 code reads only inside
    // int32 range, so 2147483648 (one past the int32 maximum) is refused. A null topology version,
    // label list or cluster time reads as absent, while a null errmsg or codeName is a type error.
    const Case cases[] = {
        {"code alone", raw({{"ok", 0}, {"code", 13}}), ""},
        {"int64 code in range", raw({{"ok", 0}, {"code", std::int64_t{11600}}}), ""},
        {"int64 code out of range", raw({{"ok", 0}, {"code", std::int64_t{2147483648}}}),
         "invalid value: integer `2147483648`, expected i32"},
        {"double code", raw({{"ok", 0}, {"code", 13.0}}),
         "invalid type: floating point `13.0`, expected i32"},
        {"null code", raw({{"ok", 0}, {"code", bson::Null{}}}),
         "invalid type: unit value, expected i32"},
        {"missing code", raw({{"ok", 0}, {"errmsg", "x"}}), "missing field `code`"},
        {"only ok", raw({{"ok", 1}}), "missing field `code`"},
        {"missing ok before the body", raw({{"errmsg", 5}}), "missing field `ok`"},
        {"null errmsg", raw({{"ok", 0}, {"code", 1}, {"errmsg", bson::Null{}}}),
         "invalid type: unit value, expected a string"},
        {"null codeName", raw({{"ok", 0}, {"code", 1}, {"codeName", bson::Null{}}}),
         "invalid type: unit value, expected a string"},
        {"null topology version", raw({{"ok", 0}, {"code", 1}, {"topologyVersion", bson::Null{}}}),
         ""},
        {"null labels", raw({{"ok", 0}, {"code", 1}, {"errorLabels", bson::Null{}}}), ""},
        {"label not a string",
         raw({{"ok", 0}, {"code", 1}, {"errorLabels", bson::Array{Value(1)}}}),
         "invalid type: integer `1`, expected a string"},
        {"duplicate code", raw({{"ok", 0}, {"code", 1}, {"code", 2}}), "duplicate field `code`"},
        {"duplicate ok", raw({{"ok", 0}, {"ok", 1}, {"code", 2}}), "duplicate field `ok`"},
        // A null sets the labels as much as a list does.
        {"duplicate labels",
         raw({{"ok", 0},
              {"code", 1},
              {"errorLabels", bson::Null{}},
              {"errorLabels", bson::Array{}}}),
         "duplicate field `errorLabels`"},
        {"topology version missing counter",
         raw({{"ok", 0}, {"code", 1}, {"topologyVersion", Document{{"processId", PROCESS}}}}),
         "missing field `counter`"},
        {"topology version as an array",
         raw({{"ok", 0},
              {"code", 1},
              {"topologyVersion", bson::Array{Value(PROCESS), Value(std::int64_t{2})}}}),
         ""},
        {"cluster time without signature",
         raw({{"ok", 0},
              {"code", 1},
              {"$clusterTime", Document{{"clusterTime", bson::Timestamp{1, 1}}}}}),
         "missing field `signature`"},
        {"cluster time as int32", raw({{"ok", 0}, {"code", 1}, {"$clusterTime", 5}}),
         "invalid type: integer `5`, expected struct ClusterTime"},
        {"null cluster time", raw({{"ok", 0}, {"code", 1}, {"$clusterTime", bson::Null{}}}), ""},
    };
    // An empty expected outcome means success, so a successful read is mapped to an empty string
    // before comparing.
    for (const auto& c : cases) {
        auto r = read_both<ErrorBodyResponse>(c.reply);
        EXPECT_EQ(r ? std::string() : failure(r), c.outcome) << c.name;
    }

    // Defaults for the missing texts; "message" is not the command error's key.
    auto bare =
        read_both<ErrorBodyResponse>(raw({{"ok", 0}, {"code", 13}, {"message", "ignored"}}));
    // With errmsg and codeName absent both texts default to empty; the "message" key is not read
    // for a command error, and labels stay unset.
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->body.command_error, (error::CommandError{13, "", "", std::nullopt}));
    EXPECT_FALSE(bare->body.error_labels);
}

// A top-level array is refused for both the body and the response wrapper, and each error names
// the expected struct.
TEST(ReplyTest, OnlyDocumentsReadAsResponses) {
    const Value array = bson::Array{Value(1), Value(2)};
    EXPECT_EQ(failure(bson::read<CommandErrorBody>(array)),
              "invalid type: sequence, expected struct CommandErrorBody");
    EXPECT_EQ(failure(bson::read<ErrorBodyResponse>(array)),
              "invalid type: sequence, expected struct CommandResponse");
}

// The cursor entry is not part of the body; with no write concern error and no labels, validate
// succeeds.
TEST(ReplyTest, ReadsWriteConcernOnlyBodies) {
    auto cursor = read_both<WriteConcernOnlyBody>(
        raw({{"ok", 1}, {"cursor", Document{{"id", std::int64_t{0}}}}}));
    ASSERT_TRUE(cursor);
    EXPECT_FALSE(cursor->write_concern_error || cursor->labels);
    EXPECT_TRUE(cursor->validate());

    auto failed = read_both<WriteConcernOnlyBody>(
        raw({{"ok", 1},
             {"writeConcernError",
              Document{{"code", 64},
                       {"errmsg", "waiting for replication timed out"},
                       {"errInfo", Document{{"wtimeout", true}}},
                       {"errorLabels", bson::Array{Value("RetryableWriteError")}}}},
             {"errorLabels", bson::Array{Value("NoWritesPerformed")}}}));
    ASSERT_TRUE(failed) << failed.error().to_string();
    // validate turns a present write concern error into a failed result instead of reporting
    // success.
    const auto outcome = failed->validate();
    ASSERT_FALSE(outcome);
    const error::Error& e = outcome.error();
    const auto* wce =
        std::get<error::ErrorKind::Write>(e.kind().value()).failure.write_concern_error();
    ASSERT_NE(wce, nullptr);
    EXPECT_EQ(wce->code, 64);
    EXPECT_EQ(wce->message, "waiting for replication timed out");
    EXPECT_EQ(wce->details, (Document{{"wtimeout", true}}));
    // The error's labels are the union of the top-level labels and those inside the write concern
    // error.
    EXPECT_EQ(e.labels(),
              (std::set<std::string, std::less<>>{"NoWritesPerformed", "RetryableWriteError"}));
    // The error's sdam_code comes from the write concern error's code, 64 here.
    EXPECT_EQ(e.sdam_code(), 64);
}

TEST(ReplyTest, WriteConcernErrorFieldRules) {
    struct Case {
        std::string_view name;
        Value error;
        std::string_view outcome;
    };
    // Unlike the command error body, a null errorLabels inside a write concern error is a type
    // error. errmsg and message both fill the message field and so collide as duplicates. Read by
    // position, arrays of four and six elements succeed while three is refused.
    const Case cases[] = {
        {"no labels", Document{{"code", 1}}, ""},
        {"null labels", Document{{"code", 1}, {"errorLabels", bson::Null{}}},
         "invalid type: unit value, expected a sequence"},
        {"null details", Document{{"code", 1}, {"errInfo", bson::Null{}}}, ""},
        {"both message keys", Document{{"code", 1}, {"errmsg", "a"}, {"message", "b"}},
         "duplicate field `message`"},
        {"array of four", bson::Array{Value(1), Value("Name"), Value("msg"), Value(bson::Null{})},
         ""},
        {"array of six",
         bson::Array{Value(1), Value("N"), Value("m"), Value(Document{}), bson::Array{}, Value(9)},
         ""},
        {"array of three", bson::Array{Value(1), Value("Name"), Value("msg")},
         "invalid length 3, expected struct WriteConcernError with 5 elements"},
        {"text", Value("x"), "invalid type: string \"x\", expected struct WriteConcernError"},
    };
    for (const auto& c : cases) {
        // These bodies are owned documents with no ok entry, so reading a write-concern-only body
        // does not require ok.
        auto r = bson::read<WriteConcernOnlyBody>(Document{{"writeConcernError", c.error}});
        EXPECT_EQ(r ? std::string() : failure(r), c.outcome) << c.name;
    }

    // Repeated labels at the top level of the body.
    EXPECT_EQ(
        failure(bson::read<WriteConcernOnlyBody>(raw({{"ok", 1},
                                                      {"errorLabels", bson::Array{Value("A")}},
                                                      {"errorLabels", bson::Array{Value("B")}}}))),
        "duplicate field `errorLabels`");

    // The message key alone is accepted for the text, and labels default to an empty list.
    auto message_key =
        bson::read<error::WriteConcernError>(Document{{"code", 2}, {"message", "m"}});
    ASSERT_TRUE(message_key);
    EXPECT_EQ(message_key->message, "m");
    EXPECT_TRUE(message_key->labels.empty());

    // A body given as an array: both elements present, each maybe null.
    auto by_position = bson::read<WriteConcernOnlyBody>(
        Value(bson::Array{Value(bson::Null{}), bson::Array{Value("L")}}));
    ASSERT_TRUE(by_position);
    EXPECT_FALSE(by_position->write_concern_error);
    EXPECT_EQ(by_position->labels, std::vector<std::string>{"L"});
    // A positional body must have both elements, even when they are null.
    EXPECT_EQ(failure(bson::read<WriteConcernOnlyBody>(Value(bson::Array{Value(bson::Null{})}))),
              "invalid length 1, expected struct WriteConcernOnlyBody with 2 elements");
}

TEST(ReplyTest, OkIsTheNumberOne) {
    struct Case {
        Value ok;
        std::optional<std::int64_t> number;
    };
    // From the table, 1.0000000000000002 counts as 1, while 0.9999999999999999 and 0.5 give no
    // number. NaN, infinity, 1e300, booleans, strings, null and Decimal128 also give none, but 0
    // and -1 are numbers.
    const Case cases[] = {
        {std::int32_t{1}, 1},
        {std::int64_t{1}, 1},
        {1.0, 1},
        {1.0000000000000002, 1},
        {0.9999999999999999, std::nullopt},
        {0.5, std::nullopt},
        {2.0, 2},
        {-1, -1},
        {0, 0},
        {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
        {1e300, std::nullopt},
        {true, std::nullopt},
        {"1", std::nullopt},
        {bson::Null{}, std::nullopt},
        {bson::Decimal128::parse("1").value(), std::nullopt},
    };
    for (const auto& c : cases) {
        // The element type name identifies which case failed, since the cases have no names.
        EXPECT_EQ(ok_number(c.ok), c.number) << bson::element_type_name(c.ok.type());
        // is_success must hold exactly when ok_number yields 1, so 2.0 and 0 are both failures.
        EXPECT_EQ(is_success(c.ok), c.number == 1);
    }
}

}  // namespace
}  // namespace vantudb::operation
