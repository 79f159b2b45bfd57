/*
 * Defines the readers for the generic reply records and the check that decides whether a reply's
 * "ok" means success. Each bson_reader builds its RecordReader once, as a function-local static,
 * and hands that same instance to every read. The error records turn what they read into
 * error::Error values, and absent labels become an empty list.
 */
#include "vantudb/operation/reply.hpp"

#include <cmath>
#include <limits>

namespace vantudb::operation {

const bson::RecordReader<ClusterTime>& ClusterTime::bson_reader() {
    static const bson::RecordReader<ClusterTime> reader(
        "ClusterTime", {
                           bson::field("clusterTime", &ClusterTime::cluster_time),
                           bson::field("signature", &ClusterTime::signature),
                       });
    return reader;
}

const bson::RecordReader<CommandErrorBody>& CommandErrorBody::bson_reader() {
    static const bson::RecordReader<CommandErrorBody> reader(
        "CommandErrorBody", {
                                bson::field("errorLabels", &CommandErrorBody::error_labels),
                                bson::flatten(&CommandErrorBody::command_error),
                            });
    return reader;
}

error::Error CommandErrorBody::into_error() && {
    // Moves the command error out, so the record is spent afterwards, which is why the method is
    // rvalue-qualified.
    return error::Error(error::ErrorKind::Command{std::move(command_error)},
                        error_labels.value_or(std::vector<std::string>{}));
}

const bson::RecordReader<WriteConcernOnlyBody>& WriteConcernOnlyBody::bson_reader() {
    static const bson::RecordReader<WriteConcernOnlyBody> reader(
        "WriteConcernOnlyBody",
        {
            bson::field("writeConcernError", &WriteConcernOnlyBody::write_concern_error),
            bson::field("errorLabels", &WriteConcernOnlyBody::labels),
        });
    return reader;
}

error::Result<void> WriteConcernOnlyBody::validate() const {
    if (!write_concern_error)
        return {};
    return common::err(
        error::Error(error::ErrorKind::Write{error::WriteFailure{*write_concern_error}},
                     labels.value_or(std::vector<std::string>{})));
}

std::optional<std::int64_t> ok_number(const bson::BsonRef& ok) {
    switch (ok.type()) {
        case bson::ElementType::Int32:
            return ok.i32();
        case bson::ElementType::Int64:
            return ok.i64();
        case bson::ElementType::Double: {
            const double d = ok.f64();
            // NaN is rejected first because it fails every comparison below, and converting it to
            // int64 is undefined.
            if (std::isnan(d))
                return std::nullopt;
            // Truncate toward zero, saturating at the limits of an int64.
            constexpr double two_to_63 = 9223372036854775808.0;
            // The bounds keep the cast in range, since converting a double outside int64 is
            // undefined. Infinity saturates here and then fails the check below.
            const std::int64_t t = d >= two_to_63    ? std::numeric_limits<std::int64_t>::max()
                                   : d <= -two_to_63 ? std::numeric_limits<std::int64_t>::min()
                                                     : static_cast<std::int64_t>(d);
            // Accepts only whole values. 1.0 gives t = 1 and difference 0, so it returns 1. 1.5
            // gives t = 1 and difference 0.5, so it returns nothing. 2^63 saturates to the int64
            // maximum, whose double is 2^63, so it is accepted.
            if (std::fabs(d - static_cast<double>(t)) <= 0x1p-52)
                return t;
            return std::nullopt;
        }
        default:
            return std::nullopt;
    }
}

}  // namespace vantudb::operation
