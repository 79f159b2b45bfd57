/*
 * Reads server error records out of BSON replies, redacts what the server wrote about failed
 * writes, and prints records and write results for debugging. Each bson_reader() builds its reader
 * once, as a function-local static, so later calls share the same reader. Redaction works from the
 * outside in: WriteFailure, InsertManyError and BulkWriteError hand it to each record they hold.
 * CommandError has only its message replaced, while the write records also lose their details. A
 * record that holds one of several alternatives is printed as a tuple tagged with the alternative
 * it holds.
 */
#include "vantudb/error/records.hpp"

#include <fmt/format.h>

#include "bson/debug.hpp"

namespace vantudb::error {

namespace {

// What redaction does to every record the server wrote about a failed write.
template <class R>
void redact_message_and_details(R& record) {
    // Both the text and the optional details document come from the server, so both are dropped;
    // code and code name stay as they were.
    record.message = REDACTED_MESSAGE;
    record.details.reset();
}

}  // namespace

const bson::RecordReader<TopologyVersion>& TopologyVersion::bson_reader() {
    // Neither field is marked bson::defaulted here, unlike the optional text fields of the
    // CommandError and WriteConcernError readers.
    static const bson::RecordReader<TopologyVersion> reader(
        "TopologyVersion", {
                               bson::field("processId", &TopologyVersion::process_id),
                               bson::field("counter", &TopologyVersion::counter),
                           });
    return reader;
}

void debug_fmt(common::DebugWriter& w, const TopologyVersion& v) {
    w.record("TopologyVersion").field("process_id", v.process_id).field("counter", v.counter);
}

const bson::RecordReader<CommandError>& CommandError::bson_reader() {
    // codeName and errmsg are marked bson::defaulted, so a reply lacking them still reads and
    // leaves those fields at their default; code carries no such marker.
    static const bson::RecordReader<CommandError> reader(
        "CommandError", {
                            bson::field("code", &CommandError::code),
                            bson::field("codeName", &CommandError::code_name, bson::defaulted),
                            bson::field("errmsg", &CommandError::message, bson::defaulted),
                            bson::field("topologyVersion", &CommandError::topology_version),
                        });
    return reader;
}

std::string CommandError::to_string() const {
    // With code 5, code name "Foo" and message "bar" this gives "Error code 5 (Foo): bar"; a
    // defaulted empty code name gives "Error code 5 (): bar".
    return fmt::format("Error code {} ({}): {}", code, code_name, message);
}

void CommandError::redact() {
    // Only the message is replaced; code, code name and topology version are kept.
    message = REDACTED_MESSAGE;
}

void debug_fmt(common::DebugWriter& w, const CommandError& e) {
    w.record("CommandError")
        .field("code", e.code)
        .field("code_name", e.code_name)
        .field("message", e.message)
        .field("topology_version", e.topology_version);
}

const bson::RecordReader<WriteConcernError>& WriteConcernError::bson_reader() {
    // The message is read from "message" or, through the alias, from "errmsg"; a missing
    // errorLabels field leaves the labels at their default.
    static const bson::RecordReader<WriteConcernError> reader(
        "WriteConcernError",
        {
            bson::field("code", &WriteConcernError::code),
            bson::field("codeName", &WriteConcernError::code_name, bson::defaulted),
            bson::field("message", &WriteConcernError::message, bson::defaulted).alias("errmsg"),
            bson::field("errInfo", &WriteConcernError::details),
            bson::field("errorLabels", &WriteConcernError::labels, bson::defaulted),
        });
    return reader;
}

void WriteConcernError::redact() {
    redact_message_and_details(*this);
}

void debug_fmt(common::DebugWriter& w, const WriteConcernError& e) {
    w.record("WriteConcernError")
        .field("code", e.code)
        .field("code_name", e.code_name)
        .field("message", e.message)
        .field("details", e.details)
        .field("labels", e.labels);
}

void WriteError::redact() {
    redact_message_and_details(*this);
}

void debug_fmt(common::DebugWriter& w, const WriteError& e) {
    w.record("WriteError")
        .field("code", e.code)
        .field("code_name", e.code_name)
        .field("message", e.message)
        .field("details", e.details);
}

void IndexedWriteError::redact() {
    redact_message_and_details(*this);
}

void debug_fmt(common::DebugWriter& w, const IndexedWriteError& e) {
    w.record("IndexedWriteError")
        .field("index", e.index)
        .field("code", e.code)
        .field("code_name", e.code_name)
        .field("message", e.message)
        .field("details", e.details);
}

void WriteFailure::redact() {
    // std::visit calls redact() on whichever record the failure holds, so each alternative must
    // provide that method.
    std::visit([](auto& e) { e.redact(); }, value);
}

void debug_fmt(common::DebugWriter& w, const WriteFailure& f) {
    // The tag follows the held record: "WriteConcernError" when write_concern_error() finds one,
    // otherwise "WriteError" with the record write_error() returns.
    if (const WriteConcernError* wce = f.write_concern_error()) {
        w.tuple("WriteConcernError").field(*wce);
    } else {
        w.tuple("WriteError").field(*f.write_error());
    }
}

void InsertManyError::redact() {
    // Both members are optional; an absent list or record is skipped, and inserted_ids is never
    // touched.
    if (write_errors) {
        for (IndexedWriteError& e : *write_errors)
            e.redact();
    }
    if (write_concern_error)
        write_concern_error->redact();
}

void debug_fmt(common::DebugWriter& w, const InsertManyError& e) {
    w.record("InsertManyError")
        .field("write_errors", e.write_errors)
        .field("write_concern_error", e.write_concern_error)
        .field("inserted_ids", e.inserted_ids);
}

}  // namespace vantudb::error

namespace vantudb::results {

void debug_fmt(common::DebugWriter& w, const InsertOneResult& r) {
    w.record("InsertOneResult").field("inserted_id", r.inserted_id);
}

void debug_fmt(common::DebugWriter& w, const UpdateResult& r) {
    w.record("UpdateResult")
        .field("matched_count", r.matched_count)
        .field("modified_count", r.modified_count)
        .field("upserted_id", r.upserted_id);
}

void debug_fmt(common::DebugWriter& w, const DeleteResult& r) {
    w.record("DeleteResult").field("deleted_count", r.deleted_count);
}

}  // namespace vantudb::results

namespace vantudb::error::bulk_write {

void debug_fmt(common::DebugWriter& w, const SummaryBulkWriteResult& r) {
    w.record("SummaryBulkWriteResult")
        .field("inserted_count", r.inserted_count)
        .field("matched_count", r.matched_count)
        .field("modified_count", r.modified_count)
        .field("upserted_count", r.upserted_count)
        .field("deleted_count", r.deleted_count);
}

void debug_fmt(common::DebugWriter& w, const VerboseBulkWriteResult& r) {
    w.record("VerboseBulkWriteResult")
        .field("summary", r.summary)
        .field("insert_results", r.insert_results)
        .field("update_results", r.update_results)
        .field("delete_results", r.delete_results);
}

void debug_fmt(common::DebugWriter& w, const PartialBulkWriteResult& r) {
    // Printed as "Summary" or "Verbose" according to the alternative the partial result holds.
    if (const auto* summary = std::get_if<SummaryBulkWriteResult>(&r.value)) {
        w.tuple("Summary").field(*summary);
    } else {
        w.tuple("Verbose").field(std::get<VerboseBulkWriteResult>(r.value));
    }
}

void BulkWriteError::redact() {
    // Every write-concern error and every write error is redacted; the index each write error is
    // keyed by stays, and so does the partial result.
    for (WriteConcernError& e : write_concern_errors)
        e.redact();
    for (auto& [index, e] : write_errors)
        e.redact();
}

void debug_fmt(common::DebugWriter& w, const BulkWriteError& e) {
    w.record("BulkWriteError")
        .field("write_concern_errors", e.write_concern_errors)
        .field("write_errors", e.write_errors)
        .field("partial_result", e.partial_result);
}

}  // namespace vantudb::error::bulk_write
