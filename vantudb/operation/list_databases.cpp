/*
 * Sends listDatabases to the admin database and hands back each database document of the reply
 * undecoded. database_names then pulls the names out of those documents. build writes the fixed
 * keys first and only then extends them with whichever options are set, so the command name stays
 * the first key.
 */
#include "vantudb/operation/list_databases.hpp"

#include "bson/builder.hpp"
#include "vantudb/operation/cursor_opening.hpp"

namespace vantudb::operation::list_databases {

const bson::RecordReader<Response>& Response::bson_reader() {
    // Built once, on first use, and shared by every read; only the "databases" key is mapped into
    // Response.
    static const bson::RecordReader<Response> reader(
        "Response", {bson::field("databases", &Response::databases)});
    return reader;
}

error::Result<Command> ListDatabases::build(const StreamDescription&) const {
    bson::DocumentBuilder body;
    body.append("listDatabases", std::int32_t{1}).append("nameOnly", name_only_);
    auto raw = std::move(body).into_buf();
    if (!raw)
        return ::common::err(cmap::conn::command::serialization(raw.error()));
    if (options_) {
        bson::DocumentBuilder options;
        if (options_->authorized_databases)
            options.append("authorizedDatabases", *options_->authorized_databases);
        if (options_->comment)
            options.append("comment", *options_->comment);
        if (options_->filter)
            options.append("filter", *options_->filter);
        auto encoded = std::move(options).into_buf();
        if (!encoded) {
            return ::common::err(cmap::conn::command::serialization(encoded.error()));
        }
        // Appends the encoded options after listDatabases and nameOnly; a failure to merge becomes
        // the build's error.
        if (auto extended = bson_util::extend_raw_document_buf(*raw, *encoded); !extended)
            return ::common::err(std::move(extended).error());
    }
    return Command::new_raw(std::string(NAME), std::string(TARGET_DB), std::move(raw).value());
}

error::Result<std::vector<bson::RawDocumentBuf>> ListDatabases::handle_response(
    const RawCommandResponse& reply) const {
    auto response = reply.body<Response>();
    if (!response)
        return ::common::err(std::move(response).error());
    // Moves the documents out of the parsed record, which is then discarded, so the vector is not
    // copied.
    return std::move(response->databases);
}

error::Result<std::vector<std::string>> database_names(
    const std::vector<bson::RawDocumentBuf>& databases) {
    std::vector<std::string> names;
    names.reserve(databases.size());
    for (const auto& database : databases) {
        auto name = database.get_str("name");
        // A document without a string "name" fails the whole call, and no partial list is
        // returned.
        if (!name) {
            return ::common::err(error::Error(error::ErrorKind::InvalidResponse{
                "Expected \"name\" field in server response, but it was not found"}));
        }
        names.emplace_back(*name);
    }
    return names;
}

}  // namespace vantudb::operation::list_databases
