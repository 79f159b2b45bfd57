#pragma once
// The server's error records and the write-failure records that driver errors carry.
//
// Each record prints its debug form through common::DebugWriter (type name and fields in
// declaration order) and can redact itself: messages become "REDACTED" and server details are
// dropped, so that an error can be shown in an event without what the server said about data.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bson/document.hpp"
#include "bson/oid.hpp"
#include "bson/record.hpp"
#include "bson/value.hpp"
#include "common/debug.hpp"

namespace vantudb::error {

inline constexpr std::string_view REDACTED_MESSAGE = "REDACTED";

// The topology version a server reports: the server process and a counter within it.
struct TopologyVersion {
    bson::ObjectId process_id;
    std::int64_t counter = 0;

    // {"processId", "counter"}, or an array of the two.
    static const bson::RecordReader<TopologyVersion>& bson_reader();

    bool operator==(const TopologyVersion&) const = default;
};
void debug_fmt(common::DebugWriter& w, const TopologyVersion& v);

// The error of a failed reply ("ok" not 1).
struct CommandError {
    std::int32_t code = 0;
    std::string code_name;
    std::string message;
    std::optional<TopologyVersion> topology_version;

    // "code" (required), "codeName", "errmsg" and "topologyVersion".
    static const bson::RecordReader<CommandError>& bson_reader();

    // "Error code {} ({}): {}".
    std::string to_string() const;
    void redact();

    bool operator==(const CommandError&) const = default;
};
void debug_fmt(common::DebugWriter& w, const CommandError& e);

// A write-concern failure reported in an otherwise successful reply.
struct WriteConcernError {
    std::int32_t code = 0;
    std::string code_name;
    std::string message;
    std::optional<bson::Document> details;
    std::vector<std::string> labels;

    // "code" (required), "codeName", "message" or "errmsg", "errInfo" and "errorLabels"; or
    // an array of the five, of which the first four must be present.
    static const bson::RecordReader<WriteConcernError>& bson_reader();

    void redact();

    bool operator==(const WriteConcernError&) const = default;
};
void debug_fmt(common::DebugWriter& w, const WriteConcernError& e);

struct WriteError {
    std::int32_t code = 0;
    std::optional<std::string> code_name;
    std::string message;
    std::optional<bson::Document> details;

    void redact();

    bool operator==(const WriteError&) const = default;
};
void debug_fmt(common::DebugWriter& w, const WriteError& e);

// A write error at a position of a batch.
struct IndexedWriteError {
    std::uint64_t index = 0;
    std::int32_t code = 0;
    std::optional<std::string> code_name;
    std::string message;
    std::optional<bson::Document> details;

    void redact();

    bool operator==(const IndexedWriteError&) const = default;
};
void debug_fmt(common::DebugWriter& w, const IndexedWriteError& e);

// What a failed write reports: a write-concern error or a write error.
struct WriteFailure {
    std::variant<WriteConcernError, WriteError> value;

    const WriteConcernError* write_concern_error() const {
        return std::get_if<WriteConcernError>(&value);
    }
    const WriteError* write_error() const { return std::get_if<WriteError>(&value); }
    void redact();

    bool operator==(const WriteFailure&) const = default;
};
void debug_fmt(common::DebugWriter& w, const WriteFailure& f);

struct InsertManyError {
    std::optional<std::vector<IndexedWriteError>> write_errors;
    std::optional<WriteConcernError> write_concern_error;
    std::map<std::uint64_t, bson::Value> inserted_ids;

    void redact();

    bool operator==(const InsertManyError&) const = default;
};
void debug_fmt(common::DebugWriter& w, const InsertManyError& e);

}  // namespace vantudb::error

// The per-operation results that a partial bulk-write result lists.
namespace vantudb::results {

struct InsertOneResult {
    bson::Value inserted_id;

    bool operator==(const InsertOneResult&) const = default;
};
void debug_fmt(common::DebugWriter& w, const InsertOneResult& r);

struct UpdateResult {
    std::uint64_t matched_count = 0;
    std::uint64_t modified_count = 0;
    std::optional<bson::Value> upserted_id;

    bool operator==(const UpdateResult&) const = default;
};
void debug_fmt(common::DebugWriter& w, const UpdateResult& r);

struct DeleteResult {
    std::uint64_t deleted_count = 0;

    bool operator==(const DeleteResult&) const = default;
};
void debug_fmt(common::DebugWriter& w, const DeleteResult& r);

}  // namespace vantudb::results

namespace vantudb::error::bulk_write {

struct SummaryBulkWriteResult {
    std::int64_t inserted_count = 0;
    std::int64_t matched_count = 0;
    std::int64_t modified_count = 0;
    std::int64_t upserted_count = 0;
    std::int64_t deleted_count = 0;

    bool operator==(const SummaryBulkWriteResult&) const = default;
};
void debug_fmt(common::DebugWriter& w, const SummaryBulkWriteResult& r);

struct VerboseBulkWriteResult {
    SummaryBulkWriteResult summary;
    std::map<std::uint64_t, results::InsertOneResult> insert_results;
    std::map<std::uint64_t, results::UpdateResult> update_results;
    std::map<std::uint64_t, results::DeleteResult> delete_results;

    bool operator==(const VerboseBulkWriteResult&) const = default;
};
void debug_fmt(common::DebugWriter& w, const VerboseBulkWriteResult& r);

// `Summary` or `Verbose`, by the alternative held.
struct PartialBulkWriteResult {
    std::variant<SummaryBulkWriteResult, VerboseBulkWriteResult> value;

    bool operator==(const PartialBulkWriteResult&) const = default;
};
void debug_fmt(common::DebugWriter& w, const PartialBulkWriteResult& r);

struct BulkWriteError {
    std::vector<WriteConcernError> write_concern_errors;
    std::map<std::uint64_t, WriteError> write_errors;
    std::optional<PartialBulkWriteResult> partial_result;

    void redact();

    bool operator==(const BulkWriteError&) const = default;
};
void debug_fmt(common::DebugWriter& w, const BulkWriteError& e);

}  // namespace vantudb::error::bulk_write
