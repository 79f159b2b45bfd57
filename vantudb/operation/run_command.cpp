/*
 * Derives everything about a caller-written command from its first key: the name the executor
 * reports, whether a session may be attached, and the command name sent on the wire. build refuses
 * a document with no readable first element. Replies go back whole as an owned document, and the
 * cluster time is read from the reply's top level before falling back to the cursor's.
 */
#include "vantudb/operation/run_command.hpp"

#include <algorithm>
#include <cctype>

#include "vantudb/operation/cursor_opening.hpp"

namespace vantudb::operation::run_command {

namespace {

// The first key, when the first element and its value read.
std::optional<std::string_view> first_key(const bson::RawDocumentBuf& command) {
    auto it = command.begin();
    // Fails for an empty document, and also when the first element or its value cannot be read, so
    // a malformed head counts as having no key.
    if (it == std::default_sentinel || !*it)
        return std::nullopt;
    if (!(*it)->to_value())
        return std::nullopt;
    return (*it)->key();
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

std::string_view RunCommand::name() const {
    const auto key = first_key(command_);
    return key ? *key : std::string_view("$genericRunCommand");
}

bool RunCommand::supports_sessions() const {
    const auto key = first_key(command_);
    // Without a readable first key, a session is never attached.
    if (!key)
        return false;
    // Lower-casing makes the check case-insensitive. For example, "killCursors" becomes
    // "killcursors", is found in the list, and so runs without a session.
    const std::string name = lower(*key);
    return std::find(client::session::SESSIONS_UNSUPPORTED_COMMANDS.begin(),
                     client::session::SESSIONS_UNSUPPORTED_COMMANDS.end(),
                     name) == client::session::SESSIONS_UNSUPPORTED_COMMANDS.end();
}

error::Result<Command> RunCommand::build(const StreamDescription&) const {
    const auto key = first_key(command_);
    if (!key) {
        return ::common::err(error::Error::invalid_argument(
            "an empty document cannot be passed to a run_command operation"));
    }
    return Command::new_raw(std::string(*key), db_, command_);
}

error::Result<std::optional<bson::Timestamp>> RunCommand::extract_at_cluster_time(
    bson::RawDocument reply) const {
    auto at = reply.get("atClusterTime");
    if (!at)
        return ::common::err(cursor::common::invalid_response(at.error()));
    // A top-level atClusterTime of another type is not an error; it falls through to the cursor's
    // value, just like an absent one.
    if (*at && (*at)->type() == bson::ElementType::Timestamp)
        return std::optional<bson::Timestamp>(*(*at)->as_timestamp());
    return cursor_get_at_cluster_time(reply);
}

error::Result<bson::Document> RunCommand::handle_response(const RawCommandResponse& reply) const {
    auto document = reply.raw.to_document();
    if (!document)
        return ::common::err(cursor::common::invalid_response(document.error()));
    return std::move(document).value();
}

}  // namespace vantudb::operation::run_command
