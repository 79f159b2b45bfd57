#pragma once
// A database command before it goes on the wire, and a reply as received.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bson/document.hpp"
#include "bson/raw.hpp"
#include "bson/record.hpp"
#include "vantudb/cmap/conn/wire/message.hpp"
#include "vantudb/concern/concern.hpp"
#include "vantudb/error/error.hpp"
#include "vantudb/operation/reply.hpp"
#include "vantudb/options/server_address.hpp"
#include "vantudb/options/server_api.hpp"
#include "vantudb/selection_criteria/selection_criteria.hpp"

namespace vantudb::cmap::conn::command {

using client::options::ServerAddress;
using wire::message::DocumentSequence;

struct Command {
    std::string name;
    bool exhaust_allowed = false;
    bson::RawDocumentBuf body;
    std::vector<DocumentSequence> document_sequences;
    std::string target_db;
    std::optional<bson::Document> lsid;
    std::optional<operation::ClusterTime> cluster_time;
    std::optional<client::options::ServerApi> server_api;
    std::optional<selection_criteria::ReadPreference> read_preference;
    std::optional<std::int64_t> txn_number;
    std::optional<bool> start_transaction;
    std::optional<bool> autocommit;
    std::optional<concern::ReadConcernInternal> read_concern;
    std::optional<concern::WriteConcern> write_concern;
    std::optional<bson::Document> recovery_token;

    static Command new_raw(std::string name, std::string target_db, bson::RawDocumentBuf body);

    // Whether command events and errors must hide this command's contents.
    bool should_redact() const;
};

// A BSON failure while building a command's message.
error::Error serialization(bson::Error e);

struct RawCommandResponse {
    ServerAddress source;
    bson::RawDocumentBuf raw;

    // The body read into T; failures are InvalidResponse errors with the BSON library's text.
    template <class T>
    error::Result<T> body() const {
        if (auto valid = raw.validate(); !valid)
            return common::err(invalid_response(valid.error().to_string()));
        auto value = bson::read<T>(bson::BsonRef(raw.view()));
        if (!value)
            return common::err(invalid_response(value.error().to_string()));
        return std::move(value).value();
    }

    // As body(), but any failure becomes "{mechanism} failure: invalid server response".
    template <class T>
    error::Result<T> auth_response_body(std::string_view mechanism) const {
        auto value = body<T>();
        if (!value)
            return common::err(error::Error::invalid_authentication_response(mechanism));
        return value;
    }

    static error::Error invalid_response(std::string message) {
        return error::Error(error::ErrorKind::InvalidResponse{std::move(message)});
    }
};

}  // namespace vantudb::cmap::conn::command

namespace vantudb::client::executor {

// Lower-case command names, built once.
const std::vector<std::string>& hello_command_names();
const std::vector<std::string>& redacted_commands();

}  // namespace vantudb::client::executor
