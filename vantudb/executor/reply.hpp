#pragma once
// Reading the reply of one attempt: its "ok", its cluster time, its operation time and, for a
// failed reply, the command error with the server's labels. Every error made here carries the
// raw reply as its server response.
//
// The attempt reads in this order: read_reply_head, then (after the cluster-time update, which
// error replies make too) read_operation_time, then command_error when "ok" is not 1.

#include <optional>

#include "bson/types.hpp"
#include "vantudb/cmap/conn/command.hpp"
#include "vantudb/error/error.hpp"
#include "vantudb/session/cluster_time.hpp"

namespace vantudb::client::executor {

struct ReplyHead {
    bool ok = false;  // "ok" is 1
    std::optional<session::cluster_time::ClusterTime> cluster_time;
};

// A malformed reply, a missing "ok" or one that is not a number, and a malformed
// "$clusterTime" document fail.
error::Result<ReplyHead> read_reply_head(const cmap::conn::command::RawCommandResponse& reply);

// "operationTime" when it is a timestamp; none for any other value; an undecodable element
// fails.
error::Result<std::optional<bson::Timestamp>> read_operation_time(
    const cmap::conn::command::RawCommandResponse& reply);

// The later of the stored operation time and the reply's, by time then increment.
void advance_operation_time(std::optional<bson::Timestamp>& stored, bson::Timestamp reply);

// The Command error of a reply whose "ok" is not 1, with its "errorLabels".
error::Error command_error(const cmap::conn::command::RawCommandResponse& reply);

}  // namespace vantudb::client::executor
