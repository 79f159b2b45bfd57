/*
 * Keeps, chooses, writes and reads back the gossiped cluster time. Every comparison goes through
 * older, so only the timestamps decide.
 */
#include "vantudb/session/cluster_time.hpp"

#include "bson/record.hpp"

namespace vantudb::client::session::cluster_time {

void advance(std::optional<ClusterTime>& stored, const ClusterTime& to) {
    // An empty slot takes any value.
    if (!stored || older(*stored, to)) {
        stored = to;
    }
}

const ClusterTime* choose(const ClusterTime* session, const ClusterTime* topology) {
    // Ties go to the topology's value, and the session's wins only when strictly newer; with both
    // null the result is null.
    if (topology == nullptr) {
        return session;
    }
    if (session != nullptr && older(*topology, *session)) {
        return session;
    }
    return topology;
}

void write(bson::DocumentBuilder& command, const ClusterTime& time) {
    auto sub = command.begin_document("$clusterTime");
    sub.append("clusterTime", time.cluster_time);
    sub.append("signature", time.signature);
    (void)sub.finish();
}

error::Result<std::optional<ClusterTime>> extract(bson::RawDocument reply) {
    // Elements are checked in order, so a malformed element before "$clusterTime" fails the whole
    // read. Elements after the first match are never read.
    for (const auto& element : reply) {
        if (!element.ok()) {
            return common::err(error::Error(error::ErrorKind::from(element.error())));
        }
        if (element->key() != "$clusterTime") {
            continue;
        }
        if (element->type() != bson::ElementType::EmbeddedDocument) {
            // A "$clusterTime" that is not a document yields none rather than an error.
            return std::optional<ClusterTime>();
        }
        auto time = bson::read<ClusterTime>(bson::BsonRef(*element));
        if (!time.ok()) {
            return common::err(
                error::Error(error::ErrorKind::BsonDeserialization{std::move(time).error()}));
        }
        return std::optional<ClusterTime>(std::move(time).value());
    }
    return std::optional<ClusterTime>();
}

}  // namespace vantudb::client::session::cluster_time
