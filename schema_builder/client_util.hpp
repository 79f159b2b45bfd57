#pragma once
// Client set-up before a build: the client options with the builder's pool sizes and default
// read preference, the password credential, and the process-wide selection criteria that the
// collection listing uses.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bson/document.hpp"
#include "vantudb/client/database.hpp"
#include "vantudb/cursor/cursor.hpp"
#include "vantudb/options/client_options.hpp"
#include "vantudb/selection_criteria/selection_criteria.hpp"

namespace schema_builder::library::client_util {

using vantudb::client::options::ClientOptions;
using vantudb::client::options::ResolverConfig;
using vantudb::selection_criteria::SelectionCriteria;

// Secondary-preferred with the tag sets {nodeType: "ANALYTICS"} and {}.
SelectionCriteria get_default_selection_criteria();

// 2n + 1 for n online processors; 1 when the count is unknown, 21 when 2n + 1 does not fit in
// 32 bits.
std::uint32_t pool_size_for(std::optional<long> online_processors);

// The builder's settings over parsed options: pool size, two connections established at once,
// and the default selection criteria when the string named none.
void apply_builder_settings(ClientOptions& options, std::optional<long> online_processors);

// Parses the connection string, applies the builder's settings and stores the selection
// criteria in DEFAULT_SELECTION_CRITERIA (once per process).
boost::asio::awaitable<vantudb::error::Result<ClientOptions>> get_opts(
    std::string uri, std::optional<ResolverConfig> resolver);

// Replaces the credential by one holding only this user name and password.
void load_password_auth(std::string username, std::string password, ClientOptions& options);

// The criteria stored by get_opts; reading it before is a fatal error.
const SelectionCriteria& DEFAULT_SELECTION_CRITERIA();

// Runs a command that answers with a cursor on the database, at a server chosen by
// DEFAULT_SELECTION_CRITERIA and with no other cursor option.
boost::asio::awaitable<vantudb::error::Result<vantudb::cursor::Cursor>>
run_cursor_command_with_read_preference(const vantudb::db::Database& database,
                                        bson::Document command);

}  // namespace schema_builder::library::client_util
