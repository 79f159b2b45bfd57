/*
 * Builds the fixed lists of command names used for redaction, decides whether a command's contents
 * must be hidden, and turns a Command into a wire Message. should_redact checks the command name
 * and the body's first key against those lists. Message::try_from copies the raw body, appends $db
 * and each optional session, transaction, concern and API field that is set, then validates the
 * result. Any BSON failure along the way is wrapped by serialization and returned instead of a
 * message.
 */
#include "vantudb/cmap/conn/command.hpp"

#include <algorithm>

#include "bson/builder.hpp"
#include "common/unicode.hpp"

namespace vantudb::client::executor {

const std::vector<std::string>& hello_command_names() {
    static const std::vector<std::string> names{"hello", "ismaster"};
    return names;
}

// Entries are lower-case, and should_redact lower-cases the name before comparing, so matching
// ignores case.
const std::vector<std::string>& redacted_commands() {
    static const std::vector<std::string> names{"authenticate",   "saslstart",       "saslcontinue",
                                                "getnonce",       "createuser",      "updateuser",
                                                "copydbgetnonce", "copydbsaslstart", "copydb"};
    return names;
}

}  // namespace vantudb::client::executor

namespace vantudb::cmap::conn::command {

namespace {

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

error::Error serialization(bson::Error e) {
    return error::Error(error::ErrorKind::BsonSerialization{std::move(e)});
}

Command Command::new_raw(std::string name, std::string target_db, bson::RawDocumentBuf body) {
    Command command;
    command.name = std::move(name);
    command.target_db = std::move(target_db);
    command.body = std::move(body);
    return command;
}

// A name in the redacted list always redacts. Otherwise a command redacts only if its body's first
// key is hello or ismaster and it has a speculativeAuthenticate field whose value reads without
// error. For example, a body starting with isMaster that holds that field redacts.
bool Command::should_redact() const {
    if (contains(client::executor::redacted_commands(), common::to_lowercase(name)))
        return true;
    auto it = body.begin();
    // An empty body, or a first element that fails to parse, means no redaction.
    if (it == body.end() || !*it)
        return false;
    if (!contains(client::executor::hello_command_names(), common::to_lowercase((*it)->key()))) {
        return false;
    }
    for (; it != body.end(); ++it) {
        // A malformed element ends the scan with false rather than an error.
        if (!*it)
            return false;
        if ((*it)->key() == "speculativeAuthenticate")
            return (*it)->to_value().ok();
    }
    return false;
}

}  // namespace vantudb::cmap::conn::command

namespace vantudb::cmap::conn::wire::message {

error::Result<Message> Message::try_from(command::Command command) {
    bson::DocumentBuilder out;
    // Body elements go first, so the appended command fields follow them. The first unreadable
    // element aborts the whole conversion.
    for (const auto& element : command.body) {
        if (!element)
            return common::err(command::serialization(element.error()));
        out.append(element->key(), *element);
    }
    out.append("$db", command.target_db);
    if (command.lsid)
        out.append("lsid", *command.lsid);
    if (command.cluster_time) {
        auto time = out.begin_document("$clusterTime");
        time.append("clusterTime", command.cluster_time->cluster_time);
        time.append("signature", command.cluster_time->signature);
    }
    if (command.server_api)
        client::options::append_server_api(out, *command.server_api);
    if (command.read_preference) {
        if (auto r = selection_criteria::append_read_preference(out, *command.read_preference); !r)
            return common::err(command::serialization(std::move(r).error()));
    }
    if (command.txn_number)
        out.append("txnNumber", *command.txn_number);
    if (command.start_transaction)
        out.append("startTransaction", *command.start_transaction);
    if (command.autocommit)
        out.append("autocommit", *command.autocommit);
    if (command.read_concern) {
        if (auto r = concern::append_read_concern(out, *command.read_concern); !r)
            return common::err(command::serialization(std::move(r).error()));
    }
    if (command.write_concern) {
        if (auto r = concern::append_write_concern(out, *command.write_concern); !r)
            return common::err(command::serialization(std::move(r).error()));
    }
    if (command.recovery_token)
        out.append("recoveryToken", *command.recovery_token);
    auto body = std::move(out).into_buf();
    if (!body)
        return common::err(command::serialization(std::move(body).error()));
    // The finished document is validated here, so a bad body comes back as a serialization error
    // instead of being sent.
    if (auto valid = body->validate(); !valid)
        return common::err(command::serialization(std::move(valid).error()));

    Message message;
    message.body = std::move(body).value();
    message.document_sequences = std::move(command.document_sequences);
    // No other flag is taken from the command.
    message.flags = command.exhaust_allowed ? EXHAUST_ALLOWED : 0;
    return message;
}

}  // namespace vantudb::cmap::conn::wire::message
