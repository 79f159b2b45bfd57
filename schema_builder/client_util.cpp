/*
 * Prepares driver client options for the builder. It parses the connection string, sizes the pool
 * from the processor count, caps concurrent connects, and fills in a default read preference. It
 * records the resulting selection criteria in a process-wide cell that later cursor commands read.
 * get_opts must finish before DEFAULT_SELECTION_CRITERIA is read, and a second get_opts or an
 * early read aborts the process.
 */
#include "schema_builder/client_util.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

namespace schema_builder::library::client_util {

namespace {

// once_flag guards the single write. The atomic flag is stored with release after value, so a
// reader that sees it with acquire also sees value.
struct CriteriaCell {
    std::once_flag once;
    std::optional<SelectionCriteria> value;
    std::atomic<bool> set{false};
};

CriteriaCell& criteria_cell() {
    static CriteriaCell cell;
    return cell;
}

std::optional<long> online_processors() {
    // sysconf returns -1 when the count is unavailable, which becomes nothing.
    const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (count < 0) {
        return std::nullopt;
    }
    return count;
}

}  // namespace

SelectionCriteria get_default_selection_criteria() {
    using namespace vantudb::selection_criteria;
    ReadPreferenceOptions options;
    // The first tag set prefers analytics nodes; the empty second set matches any secondary when
    // none are tagged.
    options.tag_sets = std::vector<TagSet>{TagSet{{"nodeType", "ANALYTICS"}}, TagSet{}};
    return SelectionCriteria(ReadPreference::secondary_preferred(std::move(options)));
}

std::uint32_t pool_size_for(std::optional<long> processors) {
    if (!processors || *processors < 0) {
        return 1;
    }
    // With 4 processors this is 9; the arithmetic is done in 64 bits so it cannot wrap before the
    // range check.
    const unsigned long long size = 2ULL * static_cast<unsigned long long>(*processors) + 1;
    if (size > std::numeric_limits<std::uint32_t>::max()) {
        return 21;
    }
    return static_cast<std::uint32_t>(size);
}

void apply_builder_settings(ClientOptions& options, std::optional<long> processors) {
    options.max_pool_size = pool_size_for(processors);
    options.max_connecting = 2;
    // Criteria named in the connection string are kept.
    if (!options.selection_criteria) {
        options.selection_criteria = get_default_selection_criteria();
    }
}

boost::asio::awaitable<vantudb::error::Result<ClientOptions>> get_opts(
    std::string uri, std::optional<ResolverConfig> resolver) {
    auto parsed = co_await ClientOptions::parse(uri).resolver_config(std::move(resolver)).run();
    if (!parsed.ok()) {
        co_return common::err(std::move(parsed).error());
    }
    ClientOptions options = std::move(*parsed);
    apply_builder_settings(options, online_processors());
    CriteriaCell& cell = criteria_cell();
    bool first = false;
    // Only the call that runs the lambda sets first; the dereference is sound because
    // apply_builder_settings always leaves criteria set.
    std::call_once(cell.once, [&] {
        cell.value = *options.selection_criteria;
        cell.set.store(true, std::memory_order_release);
        first = true;
    });
    // Any later call aborts, even with identical criteria.
    if (!first) {
        std::fputs("DEFAULT_SELECTION_CRITERIA is set once per process\n", stderr);
        std::abort();
    }
    co_return options;
}

void load_password_auth(std::string username, std::string password, ClientOptions& options) {
    vantudb::client::auth::Credential credential;
    credential.username = std::move(username);
    credential.password = std::move(password);
    options.credential = std::move(credential);
}

const SelectionCriteria& DEFAULT_SELECTION_CRITERIA() {
    CriteriaCell& cell = criteria_cell();
    if (!cell.set.load(std::memory_order_acquire)) {
        std::fputs("DEFAULT_SELECTION_CRITERIA read before the client options were made\n", stderr);
        std::abort();
    }
    // value is filled before set is published, so the dereference sees a value.
    return *cell.value;
}

boost::asio::awaitable<vantudb::error::Result<vantudb::cursor::Cursor>>
run_cursor_command_with_read_preference(const vantudb::db::Database& database,
                                        bson::Document command) {
    vantudb::db::options::RunCursorCommandOptions options;
    // The stored criteria are the only cursor option set on this command.
    options.selection_criteria = DEFAULT_SELECTION_CRITERIA();
    return database.run_cursor_command(std::move(command), std::move(options));
}

}  // namespace schema_builder::library::client_util
