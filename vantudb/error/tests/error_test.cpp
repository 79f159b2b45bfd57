/*
 * Tests the driver's Error and ErrorKind: the text each kind prints, and the full text form with
 * labels, source and reply. It also covers label merging from write-concern errors, the
 * keep-the-first rule of with_server_response, redaction across a source chain and inside the
 * write records, and deep copies that still share I/O errors. The rest checks network-error
 * classification, backpressure labels, conversion of bson access errors to InvalidResponse, and
 * the Redact formatter. Small helpers build command errors, write-concern errors with a details
 * document, raw replies and I/O errors, so each test states only the values it checks.
 */
#include "vantudb/error/error.hpp"

#include <gtest/gtest.h>

#include "bson/debug.hpp"

namespace vantudb::error {
namespace {

using K = ErrorKind;

// Code name is always "CodeName" with no topology version; the expected debug strings below rely
// on that name.
CommandError command_error(std::int32_t code, std::string message = "boom") {
    return CommandError{code, "CodeName", std::move(message), std::nullopt};
}

// Empty code name, message "wc failed" and a details document {"why": 1}, so redaction has details
// to drop and labels to keep.
WriteConcernError write_concern_error(std::int32_t code, std::vector<std::string> labels = {}) {
    return WriteConcernError{code, "", "wc failed", bson::Document{{"why", 1}}, std::move(labels)};
}

// Assumes the conversion succeeds; used for the replies attached to errors and for the
// {"redacted": true} document that redaction installs.
bson::RawDocumentBuf raw(const bson::Document& doc) {
    return bson::RawDocumentBuf::from_document(doc).value();
}

// The errc chosen matters: timed_out against connection_refused or connection_reset exercises the
// timeout split in network classification.
Error io_error(std::errc code) {
    return Error(ErrorKind::from(IoError(std::make_error_code(code))));
}

TEST(ErrorTest, KindsPrintTheirTexts) {
    struct Case {
        ErrorKind kind;
        std::string text;
    };
    // Some kinds prefix a fixed phrase; others (Authentication, ConnectionPoolCleared,
    // ServerSelection, Transaction, InvalidTlsConfig and both bson kinds) print their message
    // alone. Write, InsertMany and BulkWrite print the debug form of their record, and Bloblet
    // that of its kind. A Custom payload is printed only when it holds a std::string; an int
    // payload gives the bare phrase.
    const Case cases[] = {
        {K::InvalidArgument{"x"}, "An invalid argument was provided: x"},
        {K::Authentication{"SCRAM failure: bad"}, "SCRAM failure: bad"},
        {K::BsonDeserialization{bson::Error::deserialization("missing field `code`")},
         "missing field `code`"},
        {K::BsonSerialization{bson::Error::encoding("key has NUL")}, "key has NUL"},
        {K::Command{command_error(13, "not allowed")},
         "Command failed: Error code 13 (CodeName): not allowed"},
        {K::DnsResolve{"no record"}, "An error occurred during DNS resolution: no record"},
        {K::Bloblet{BlobletErrorKind{BlobletErrorKind::MissingChunk{3}}}, "MissingChunk { n: 3 }"},
        {K::Internal{"x"}, "Internal error: x"},
        {K::ConnectionPoolCleared{"cleared"}, "cleared"},
        {K::InvalidResponse{"x"},
         "The server returned an invalid reply to a database operation: x"},
        {K::ServerSelection{"none"}, "none"},
        {K::SessionsNotSupported{},
         "Attempted to start a session on a deployment that does not support sessions"},
        {K::InvalidTlsConfig{"bad ca"}, "bad ca"},
        {K::Write{WriteFailure{WriteConcernError{64, "", "m", std::nullopt, {}}}},
         "An error occurred when trying to execute a write operation: "
         "WriteConcernError(WriteConcernError { "
         "code: 64, code_name: \"\", message: \"m\", details: None, labels: [] })"},
        {K::InsertMany{InsertManyError{}},
         "An error occurred when trying to execute an insert_many operation: InsertManyError { "
         "write_errors: "
         "None, write_concern_error: None, inserted_ids: {} }"},
        {K::BulkWrite{bulk_write::BulkWriteError{}},
         "An error occurred when executing Client::bulk_write: BulkWriteError { "
         "write_concern_errors: [], "
         "write_errors: {}, partial_result: None }"},
        {K::Transaction{"tx"}, "tx"},
        {K::IncompatibleServer{"old"}, "The server does not support a database operation: old"},
        {K::MissingResumeToken{},
         "Cannot provide resume functionality when the resume token is missing"},
        {K::Custom{std::make_shared<const std::any>(std::string("mine"))},
         "Custom user error: mine"},
        {K::Custom{std::make_shared<const std::any>(42)}, "Custom user error"},
        {K::Shutdown{}, "Client has been shut down"},
        {ErrorKind::from(IoError(std::make_error_code(std::errc::connection_refused), "refused")),
         "I/O error: refused"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.kind.to_string(), c.text);
}

TEST(ErrorTest, TextFormShowsLabelsSourceAndReply) {
    // With no labels, source or reply, each part prints as {} or None.
    EXPECT_EQ(Error::invalid_argument("x").to_string(),
              "Kind: An invalid argument was provided: x, labels: {}, source: None, server "
              "response: None");

    // The argument names the mechanism; the kind's message becomes "<mechanism> failure: invalid
    // server response".
    const Error auth = Error::invalid_authentication_response("SCRAM");
    EXPECT_EQ(std::get<K::Authentication>(auth.kind().value()).message,
              "SCRAM failure: invalid server response");

    // Labels given as B, A, B come out as the sorted set {"A", "B"}; the source prints in its full
    // debug form (wire_version included) and the reply through the raw document's debug form.
    Error outer = Error(K::Internal{"outer"}, std::vector<std::string>{"B", "A", "B"})
                      .with_source(Error(K::Command{command_error(91)}))
                      .with_server_response(raw(bson::Document{{"ok", 0}}));
    EXPECT_EQ(
        outer.to_string(),
        "Kind: Internal error: outer, labels: {\"A\", \"B\"}, source: Some(Error { kind: "
        "Command(CommandError { code: 91, code_name: \"CodeName\", message: \"boom\", "
        "topology_version: "
        "None }), labels: {}, wire_version: None, source: None, server_response: None }), server "
        "response: Some(" +
            common::debug_string(raw(bson::Document{{"ok", 0}}).view()) + ")");

    // The tool's report walks the chain through the sources.
    const common::Error chain = outer.to_common();
    // to_common turns the source into the cause, whose message is the source's own text form.
    ASSERT_NE(chain.cause(), nullptr);
    EXPECT_EQ(chain.cause()->message(), outer.source()->to_string());
}

// Construction merges the write-concern error's labels {"B", "A"} with the given "A", so the
// duplicate collapses; sdam_code reads the write-concern code, 64.
TEST(ErrorTest, NewMergesTheWriteConcernErrorsLabels) {
    const Error e(K::Write{WriteFailure{write_concern_error(64, {"B", "A"})}},
                  std::optional<std::string>("A"));
    EXPECT_EQ(e.labels(), (std::set<std::string, std::less<>>{"A", "B"}));
    EXPECT_EQ(e.sdam_code(), 64);

    // An InsertMany kind contributes its write-concern error's labels in the same way.
    InsertManyError many;
    many.write_concern_error = write_concern_error(11600, {"RetryableWriteError"});
    EXPECT_TRUE(Error(K::InsertMany{many}).contains_label("RetryableWriteError"));
    EXPECT_TRUE(Error(K::InvalidArgument{"x"}, std::vector<std::string>{}).labels().empty());
}

// The second with_server_response leaves the first reply in place.
TEST(ErrorTest, KeepsTheFirstServerResponse) {
    const Error e = Error::invalid_argument("x")
                        .with_server_response(raw(bson::Document{{"first", 1}}))
                        .with_server_response(raw(bson::Document{{"second", 2}}));
    ASSERT_NE(e.server_response(), nullptr);
    EXPECT_EQ(*e.server_response(), raw(bson::Document{{"first", 1}}));
}

// Redaction reaches the source too: messages become "REDACTED" and details are dropped, while
// codes, code names and labels (including one added by add_label before redacting) stay, and every
// reply in the chain becomes {"redacted": true}.
TEST(ErrorTest, RedactsTheWholeChain) {
    Error e = Error(K::Command{command_error(91, "secret data")})
                  .with_server_response(raw(bson::Document{{"errmsg", "secret data"}}))
                  .with_source(Error(K::Write{WriteFailure{write_concern_error(64, {"L"})}})
                                   .with_server_response(raw(bson::Document{{"x", "secret"}})));
    e.add_label("KeepMe");
    e.redact();
    const auto redacted = raw(bson::Document{{"redacted", true}});
    const auto& command = std::get<K::Command>(e.kind().value()).error;
    EXPECT_EQ(command.message, "REDACTED");
    EXPECT_EQ(command.code, 91);
    EXPECT_EQ(command.code_name, "CodeName");
    EXPECT_EQ(*e.server_response(), redacted);
    EXPECT_TRUE(e.labels().contains("KeepMe"));

    const auto& wce = *std::get<K::Write>(e.source()->kind().value()).failure.write_concern_error();
    EXPECT_EQ(wce.message, "REDACTED");
    EXPECT_FALSE(wce.details);
    EXPECT_EQ(wce.code, 64);
    EXPECT_EQ(wce.labels, std::vector<std::string>{"L"});
    EXPECT_EQ(*e.source()->server_response(), redacted);

    // Other kinds keep everything but the reply.
    Error io = io_error(std::errc::timed_out).with_server_response(raw(bson::Document{{"a", 1}}));
    // A kind carrying no server text, here an I/O error, prints the same after redaction; only its
    // reply is replaced.
    const std::string before = io.kind().to_string();
    io.redact();
    EXPECT_EQ(io.kind().to_string(), before);
    EXPECT_EQ(*io.server_response(), redacted);

    // An optional code name survives redaction; details become nullopt.
    WriteError we{5, "Name", "msg", bson::Document{{"d", 1}}};
    we.redact();
    EXPECT_EQ(we, (WriteError{5, "Name", "REDACTED", std::nullopt}));

    // With no write errors, write_errors stays empty after redaction while the write-concern
    // error's message is redacted.
    InsertManyError many;
    many.write_concern_error = write_concern_error(1);
    Error many_error(K::InsertMany{many});
    many_error.redact();
    const auto& redacted_many = std::get<K::InsertMany>(many_error.kind().value()).error;
    EXPECT_FALSE(redacted_many.write_errors);
    EXPECT_EQ(redacted_many.write_concern_error->message, "REDACTED");

    // Each write-concern error in the vector and each write error in the map, keyed by batch
    // position, is redacted.
    bulk_write::BulkWriteError bulk;
    bulk.write_concern_errors = {write_concern_error(1)};
    bulk.write_errors[3] = WriteError{2, std::nullopt, "m", bson::Document{}};
    bulk.redact();
    EXPECT_EQ(bulk.write_concern_errors[0].message, "REDACTED");
    EXPECT_EQ(bulk.write_errors[3].message, "REDACTED");
}

// Copies share the IoError object by pointer, but a Bloblet AbortError's nested errors are copied:
// a label added to the copy's original error does not reach the original, and the copy's source is
// a distinct object.
TEST(ErrorTest, CopiesAreDeepButShareIoErrors) {
    const Error io = io_error(std::errc::connection_reset);
    const Error copy = io;
    EXPECT_EQ(std::get<K::Io>(copy.kind().value()).error.get(),
              std::get<K::Io>(io.kind().value()).error.get());

    BlobletErrorKind::AbortError abort{
        Error::invalid_argument("original").with_source(Error(K::Shutdown{})),
        Error(K::Internal{"delete"})};
    const Error bloblet(K::Bloblet{BlobletErrorKind{abort}});
    Error bloblet_copy = bloblet;
    auto& copied = std::get<BlobletErrorKind::AbortError>(
        std::get<K::Bloblet>(bloblet_copy.kind().value()).error.value);
    copied.original_error->add_label("changed");
    const auto& original = std::get<BlobletErrorKind::AbortError>(
        std::get<K::Bloblet>(bloblet.kind().value()).error.value);
    EXPECT_TRUE(original.original_error->labels().empty());
    ASSERT_NE(copied.original_error->source(), nullptr);
    EXPECT_NE(copied.original_error->source(), original.original_error->source());
}

// A timeout is not a non-timeout network error, and a cleared pool is a network error that is not
// a non-timeout one. An Internal error wrapping a timeout is not a network error, so
// classification looks at the error's own kind and not its source.
TEST(ErrorTest, ClassifiesNetworkErrors) {
    EXPECT_FALSE(io_error(std::errc::timed_out).is_non_timeout_network_error());
    EXPECT_TRUE(io_error(std::errc::connection_refused).is_non_timeout_network_error());
    EXPECT_FALSE(Error(K::ConnectionPoolCleared{"c"}).is_non_timeout_network_error());
    EXPECT_TRUE(Error(K::ConnectionPoolCleared{"c"}).is_network_error());
    EXPECT_FALSE(
        Error(K::Internal{"x"}).with_source(io_error(std::errc::timed_out)).is_network_error());

    // A connection-refused I/O error gains RetryableError and SystemOverloadedError; an
    // InvalidArgument error gains none.
    const Error overloaded =
        Error(io_error(std::errc::connection_refused)).with_backpressure_labels();
    EXPECT_EQ(overloaded.labels(),
              (std::set<std::string, std::less<>>{"RetryableError", "SystemOverloadedError"}));
    EXPECT_TRUE(Error::invalid_argument("x").with_backpressure_labels().labels().empty());
}

// Every bson access error becomes InvalidResponse. A keyed error prefixes "error at key: "<key>":
// ", and a nested error's text keeps the separators of both layers, which gives the doubled space
// and colon checked here; a bare malformed error keeps its message alone.
TEST(ErrorTest, ConvertsBsonAccessErrors) {
    struct Case {
        bson::Error error;
        std::string message;
    };
    const Case cases[] = {
        {bson::Error::not_present("ok"), "error at key: \"ok\": value not present"},
        {bson::Error::unexpected_type("n", bson::ElementType::Int32, bson::ElementType::Int64),
         "error at key: \"n\":  unexpected element type: Int32, expected: Int64"},
        {bson::Error::undecodable("s", bson::Error::malformed("bad utf-8")),
         "error at key: \"s\": : bad utf-8"},
        {bson::Error::malformed("length too long"), "length too long"},
    };
    for (const auto& c : cases) {
        const ErrorKind kind = ErrorKind::from(c.error);
        ASSERT_TRUE(kind.is<K::InvalidResponse>());
        EXPECT_EQ(std::get<K::InvalidResponse>(kind.value()).message, c.message);
    }
}

// Redact prints a string quoted with its inner quote escaped, and an integer plainly.
TEST(ErrorTest, RedactPrintsValuesInTheirOwnForm) {
    EXPECT_EQ(fmt::format("{}", Redact{std::string("a\"b")}), "\"a\\\"b\"");
    EXPECT_EQ(fmt::format("{}", Redact{42}), "42");
}

}  // namespace
}  // namespace vantudb::error
