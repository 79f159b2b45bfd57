/*
 * Reads the parts of a raw command reply the executor needs and attaches the raw reply to each
 * error it builds. read_reply_head reads "ok" and the cluster time. read_operation_time reads an
 * optional timestamp, advance_operation_time keeps the later time, and command_error decodes the
 * error body.
 */
#include "vantudb/executor/reply.hpp"

#include <fmt/format.h>

#include "bson/debug.hpp"
#include "vantudb/operation/reply.hpp"

namespace vantudb::client::executor {

using cmap::conn::command::RawCommandResponse;

namespace {

error::Error invalid(const RawCommandResponse& reply, std::string message) {
    return error::Error(error::ErrorKind::InvalidResponse{std::move(message)})
        .with_server_response(reply.raw.view());
}

error::Error attach(const RawCommandResponse& reply, error::Error e) {
    return std::move(e).with_server_response(reply.raw.view());
}

}  // namespace

error::Result<ReplyHead> read_reply_head(const RawCommandResponse& reply) {
    // The wire reader checked the reply's structure; the values read here check their own
    // contents, and the rest is checked by whoever reads it (a batch's documents one by one).
    auto ok = reply.raw.get("ok");
    if (!ok) {
        // The lookup itself failed on malformed bytes, so its error kind is converted instead of
        // being reported as a missing field.
        return common::err(attach(reply, error::Error(error::ErrorKind::from(ok.error()))));
    }
    // The lookup succeeded but found no "ok" field.
    if (!ok.value()) {
        return common::err(invalid(reply, "missing 'ok' value in response"));
    }
    const bson::RawElement& element = *ok.value();
    const std::optional<std::int64_t> number = operation::ok_number(bson::BsonRef(element));
    // The message shows the value when it can be decoded, otherwise the decode error's text.
    if (!number) {
        auto value = element.to_value();
        return common::err(invalid(
            reply,
            fmt::format("expected ok value to be a number, instead got {}",
                        value ? common::debug_string(value.value()) : value.error().to_string())));
    }
    auto cluster_time = session::cluster_time::extract(reply.raw.view());
    if (!cluster_time) {
        return common::err(attach(reply, std::move(cluster_time).error()));
    }
    // Only exactly 1 counts as success; ok 0 and ok 2 both give false.
    return ReplyHead{*number == 1, std::move(cluster_time).value()};
}

error::Result<std::optional<bson::Timestamp>> read_operation_time(const RawCommandResponse& reply) {
    auto element = reply.raw.get("operationTime");
    if (!element) {
        return common::err(invalid(reply, element.error().to_string()));
    }
    // A missing field or a non-timestamp value is no error; it yields none, so the stored time is
    // left unchanged.
    if (!element.value() || element.value()->type() != bson::ElementType::Timestamp) {
        return std::optional<bson::Timestamp>();
    }
    auto time = element.value()->as_timestamp();
    if (!time) {
        return common::err(invalid(reply, time.error().to_string()));
    }
    return std::optional<bson::Timestamp>(time.value());
}

void advance_operation_time(std::optional<bson::Timestamp>& stored, bson::Timestamp reply) {
    // Never moves backwards: an empty store takes any reply, and a reply older than or equal to
    // the stored time is ignored.
    if (!stored || *stored < reply) {
        stored = reply;
    }
}

error::Error command_error(const RawCommandResponse& reply) {
    auto body = reply.body<operation::CommandErrorBody>();
    if (!body) {
        return invalid(reply, fmt::format("error deserializing command error: {}", body.error()));
    }
    return attach(reply, std::move(body).value().into_error());
}

}  // namespace vantudb::client::executor
