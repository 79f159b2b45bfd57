#pragma once
// The generic records read from server replies.
//
// They read through the BSON layer's record reader, straight from a raw reply or from an
// owned document: keys compare exactly; unknown keys are skipped; a key that comes twice fails
// with "duplicate field `k`" and a missing required one with "missing field `k`"; BSON null
// reads as absent for an optional field and is refused for any other; a refused value fails
// the read and is never replaced by a default. The caller decides what a failure becomes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bson/document.hpp"
#include "bson/record.hpp"
#include "bson/types.hpp"
#include "bson/value.hpp"
#include "vantudb/error/error.hpp"

namespace vantudb::operation {

// The cluster time that servers report and commands carry back: a document {"clusterTime",
// "signature"}, or an array of the two in this order.
struct ClusterTime {
    bson::Timestamp cluster_time;
    bson::Document signature;

    static const bson::RecordReader<ClusterTime>& bson_reader();

    bool operator==(const ClusterTime&) const = default;
};

// The body of a failed reply: its labels, and the command error read from its other keys.
struct CommandErrorBody {
    std::optional<std::vector<std::string>> error_labels;
    error::CommandError command_error;

    static const bson::RecordReader<CommandErrorBody>& bson_reader();

    // The Command error with the reply's labels; no source, no reply attached.
    error::Error into_error() &&;
};

// The body of an otherwise successful reply that may report a write-concern failure; also
// readable from an array [write concern error, labels], both present, each maybe null.
struct WriteConcernOnlyBody {
    std::optional<error::WriteConcernError> write_concern_error;
    std::optional<std::vector<std::string>> labels;

    static const bson::RecordReader<WriteConcernOnlyBody>& bson_reader();

    // Success without a write-concern error; else the Write error carrying a copy of it, with
    // the reply's labels and its own.
    error::Result<void> validate() const;
};

// "ok" as a whole number: an int32 or int64, or a double within 2^-52 of its truncation toward
// zero. Anything else is not a number.
std::optional<std::int64_t> ok_number(const bson::BsonRef& ok);
// Whether "ok" is the number 1.
inline bool is_success(const bson::BsonRef& ok) {
    return ok_number(ok) == 1;
}

// Any reply: its "ok" (of any type), its cluster time, and the body record read from its other
// keys. The body is a record with a bson_reader().
template <class T>
struct CommandResponse {
    bson::Value ok;
    std::optional<ClusterTime> cluster_time;
    T body;

    bool is_success() const { return operation::is_success(ok); }

    static const bson::RecordReader<CommandResponse>& bson_reader() {
        static const bson::RecordReader<CommandResponse> reader(
            "CommandResponse", {
                                   bson::field("ok", &CommandResponse::ok),
                                   bson::field("$clusterTime", &CommandResponse::cluster_time),
                                   bson::flatten(&CommandResponse::body),
                               });
        return reader;
    }
};

}  // namespace vantudb::operation
