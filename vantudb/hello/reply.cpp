/*
 * Reads the body of a hello reply into HelloCommandResponse through a table of named fields. Two
 * fields use local readers that are stricter than the default. into_hello_reply turns a raw
 * response into a HelloReply, or into the server's error, or into an invalid-response error.
 * server_type_from_hello_response maps the parsed fields to a ServerType.
 */
#include "vantudb/hello/reply.hpp"

namespace vantudb::hello {

namespace {

bson::Result<bson::DateTime> read_date_time(const bson::BsonRef& v) {
    // The type is checked first, so a value of any other BSON type is rejected rather than
    // converted.
    if (v.type() != bson::ElementType::DateTime)
        return common::err(bson::Error::deserialization("expecting DateTime"));
    return bson::read<bson::DateTime>(v);
}

bson::Result<std::int64_t> read_non_negative(const bson::BsonRef& v) {
    auto n = bson::read<std::int64_t>(v);
    // A value that fails to read passes its error through unchanged; only a value that reads but
    // is negative becomes a new error.
    if (n && *n < 0) {
        return common::err(
            bson::Error::deserialization("out of range integral type conversion attempted"));
    }
    return n;
}

}  // namespace

const bson::RecordReader<LastWrite>& LastWrite::bson_reader() {
    // A function-local static, so the reader is built once, on the first call.
    static const bson::RecordReader<LastWrite> reader(
        "LastWrite", {bson::field("lastWriteDate", &LastWrite::last_write_date, bson::required,
                                  read_date_time)});
    return reader;
}

const bson::RecordReader<HelloCommandResponse>& HelloCommandResponse::bson_reader() {
    using R = HelloCommandResponse;
    static const bson::RecordReader<R> reader(
        "HelloCommandResponse",
        {
            bson::field("isWritablePrimary", &R::is_writable_primary),
            bson::field("ismaster", &R::is_master),
            bson::field("helloOk", &R::hello_ok),
            bson::field("hosts", &R::hosts),
            bson::field("passives", &R::passives),
            bson::field("arbiters", &R::arbiters),
            bson::field("msg", &R::msg),
            bson::field("me", &R::me),
            bson::field("compression", &R::compressors),
            bson::field("setVersion", &R::set_version),
            bson::field("setName", &R::set_name),
            bson::field("hidden", &R::hidden),
            bson::field("secondary", &R::secondary),
            bson::field("arbiterOnly", &R::arbiter_only),
            bson::field("isreplicaset", &R::is_replica_set),
            bson::field("logicalSessionTimeoutMinutes", &R::logical_session_timeout_minutes,
                        bson::required, read_non_negative),
            bson::field("lastWrite", &R::last_write),
            bson::field("minWireVersion", &R::min_wire_version),
            bson::field("maxWireVersion", &R::max_wire_version),
            bson::field("tags", &R::tags),
            bson::field("electionId", &R::election_id),
            bson::field("primary", &R::primary),
            bson::field("saslSupportedMechs", &R::sasl_supported_mechs),
            bson::field("speculativeAuthenticate", &R::speculative_authenticate),
            bson::field("maxBsonObjectSize", &R::max_bson_object_size),
            bson::field("maxWriteBatchSize", &R::max_write_batch_size),
            bson::field("serviceId", &R::service_id),
            bson::field("topologyVersion", &R::topology_version),
            bson::field("maxMessageSizeBytes", &R::max_message_size_bytes),
            bson::field("connectionId", &R::connection_id),
        });
    return reader;
}

error::Result<HelloReply> into_hello_reply(cmap::conn::command::RawCommandResponse raw) {
    auto reply = raw.body<operation::CommandResponse<HelloCommandResponse>>();
    // The body must both read as a hello response and report success; otherwise the raw response
    // is read a second time as an error body.
    if (reply && reply->is_success()) {
        return HelloReply{std::move(raw.source), std::move(reply->body), std::move(raw.raw),
                          std::move(reply->cluster_time)};
    }
    // Not a hello with "ok" 1: a server error when it reads as one, else no answer at all. Why
    // either read failed says nothing about the server, so neither reason is kept.
    auto failure = raw.body<operation::CommandErrorBody>();
    if (failure)
        return common::err(std::move(failure).value().into_error());
    return common::err(
        cmap::conn::command::RawCommandResponse::invalid_response("invalid server response"));
}

ServerType server_type_from_hello_response(const HelloCommandResponse& r) {
    const auto yes = [](const std::optional<bool>& b) { return b.value_or(false); };
    // The router check comes before any set check, so an isdbgrid reply is classed as the router
    // whatever else it says.
    if (r.msg == "isdbgrid")
        return ServerType::Vantus;
    // Without a set name, isreplicaset decides between a ghost and a standalone.
    if (!r.set_name)
        return yes(r.is_replica_set) ? ServerType::RsGhost : ServerType::Standalone;
    // Hidden is tested before the primary flags, so a hidden member that reports itself writable
    // is still RsOther.
    if (yes(r.hidden))
        return ServerType::RsOther;
    if (yes(r.is_writable_primary) || yes(r.is_master))
        return ServerType::RsPrimary;
    if (yes(r.secondary))
        return ServerType::RsSecondary;
    if (yes(r.arbiter_only))
        return ServerType::RsArbiter;
    // A set member that matches none of the roles above, such as a member with none of the flags
    // set, is RsOther.
    return ServerType::RsOther;
}

}  // namespace vantudb::hello
