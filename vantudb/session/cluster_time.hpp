#pragma once
// The servers' logical clock as the driver gossips it: the highest value seen is kept by the
// topology and by each session, and the greater of the two goes out with every command.
//
// Values compare by their timestamp alone (time, then increment); the signature is carried
// unchanged and never looked at.

#include <optional>

#include "bson/builder.hpp"
#include "bson/raw.hpp"
#include "bson/types.hpp"
#include "vantudb/error/error.hpp"
#include "vantudb/operation/reply.hpp"

namespace vantudb::client::session::cluster_time {

using ClusterTime = operation::ClusterTime;

// Strictly older, by timestamp only.
inline bool older(const ClusterTime& a, const ClusterTime& b) {
    return a.cluster_time < b.cluster_time;
}

// Replaces `stored` with `to` only when `to` is strictly newer; an equal timestamp with another
// signature keeps the stored value.
void advance(std::optional<ClusterTime>& stored, const ClusterTime& to);

// The value a command carries: the topology's unless it is older than the session's.
const ClusterTime* choose(const ClusterTime* session, const ClusterTime* topology);

// Appends "$clusterTime": {"clusterTime": ..., "signature": ...}.
void write(bson::DocumentBuilder& command, const ClusterTime& time);

// The "$clusterTime" of a raw reply: the first member of that name, read when it is an
// embedded document; any other type, or no such member, gives none. An undecodable member or
// a malformed cluster time fails.
error::Result<std::optional<ClusterTime>> extract(bson::RawDocument reply);

}  // namespace vantudb::client::session::cluster_time
