/*
 * Connects to a cluster, samples the schema of every admitted namespace and writes one HTML page
 * per database. handle_schema gets client options and a credential through a Cluster, creates the
 * client and checks it with hello, then runs the schema builder over a data service wrapped in
 * AdmissionWatch. Announced namespaces collect per database in Page records that are rewritten on
 * an interval and flushed at the end. Failures gathered by unexamined_of are merged into each
 * database's model. The run returns the full SchemaAnalysis with a closing line; every error
 * becomes a SchemaFailure, either a common::Error or a ProcessEnd.
 */
#include "quarvel/cluster/cluster.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>

#include "quarvel/cluster/terminal.hpp"
#include "quarvel/report/html.hpp"
#include "quarvel/report/utils.hpp"
#include "schema_builder/client_util.hpp"
#include "schema_builder/glob.hpp"
#include "schema_builder/namespace_filter.hpp"
#include "schema_builder/orchestration.hpp"
#include "schema_builder/result_set.hpp"
#include "schema_builder/vantudb_data_service.hpp"
#include "vantudb/client/client.hpp"
#include "vantudb/client/database.hpp"

namespace vantusql_transition_tool {
namespace {

namespace builder = schema_builder::orchestration;
using report::schema::FailedNamespace;
using report::schema::SchemaAnalysis;
using vantudb::client::options::resolver_config::NameServer;
using vantudb::client::options::resolver_config::Protocol;

using HandleResult = common::Result<std::optional<ClusterReport>, SchemaFailure>;
using schema_builder::library::data_service::CollectionInfo;
using schema_builder::library::data_service::CursorPtr;
using schema_builder::library::data_service::DataService;
using schema_builder::library::data_service::DriverResult;

// Texts from the cluster (names, server messages) reach the terminal with control characters
// shown escaped, so that a server cannot move the cursor or rewrite what the user sees.
common::Error terminal_safe(const common::Error& error) {
    // The chain is rebuilt with the same order: the last entry of causes() becomes the root error,
    // and with no causes the message alone is used.
    std::vector<std::string> messages = error.causes();
    common::Error out(
        report::utils::terminal_text(messages.empty() ? error.message() : messages.back()));
    if (!messages.empty()) {
        // std::next skips the last cause, which is already the root. For causes [a, b, c] and
        // message m, the result is c wrapped by b, then a, then m, each passed through
        // terminal_text.
        for (auto it = std::next(messages.rbegin()); it != messages.rend(); ++it)
            out = std::move(out).context(report::utils::terminal_text(*it));
        out = std::move(out).context(report::utils::terminal_text(error.message()));
    }
    return out;
}

// Driver errors take the common error form first, so that every text in their chain can be
// escaped.
common::Error driver_error(const vantudb::error::Error& error) {
    return terminal_safe(error.to_common());
}

// Compiles the patterns of one list, in order; the first bad one names the process's end.
common::Result<schema_builder::orchestration::collection::PatternList, ProcessEnd> compile_patterns(
    const std::vector<std::string>& patterns, std::string_view list) {
    // An empty list compiles to an empty PatternList, which the caller reads as "no patterns of
    // this kind given".
    schema_builder::orchestration::collection::PatternList compiled;
    for (const std::string& text : patterns) {
        auto pattern = schema_builder::glob::Pattern::compile(text);
        // Compilation stops at the first bad pattern, and its error names the list, as in "Error
        // parsing exclude glob pattern: ...".
        if (!pattern.ok()) {
            return common::err(
                ProcessEnd{fmt::format("Error parsing {} glob pattern: {}", list,
                                       report::utils::terminal_text(pattern.error().to_string()))});
        }
        compiled.push_back(std::move(*pattern));
    }
    return compiled;
}

// What the build could not examine in one database.
struct Unexamined {
    // These are kept sorted by collection name; unexamined_of sorts them once every failure has
    // been added.
    std::vector<FailedNamespace> namespaces;  // by name
    std::map<std::string, report::schema::UnsampledPartitions> partitions;  // by collection
    // Set when the database's collections could not be listed at all; the report treats it as one
    // unexamined "(database)" entry.
    std::optional<std::string> listing_failure;
};

// The build's failures by database.
std::map<std::string, Unexamined> unexamined_of(builder::result_set::ResultSet& result) {
    // The result is taken by reference because names and reasons are moved out of its failure
    // lists. This must therefore run before collect_changed_schemas consumes the result.
    std::map<std::string, Unexamined> out;
    for (auto& failure : result.failures) {
        out[failure.database].namespaces.push_back(
            FailedNamespace{std::move(failure.collection),
                            std::string(builder::namespace_type_name(failure.namespace_type)),
                            std::move(failure.reason)});
    }
    // Sorting is done per database, after all failures are in, so the input order of
    // result.failures does not matter.
    for (auto& [database, unexamined] : out) {
        std::sort(unexamined.namespaces.begin(), unexamined.namespaces.end(),
                  [](const auto& a, const auto& b) { return a.collection_name < b.collection_name; });
    }
    // A second partly-sampled entry for the same collection replaces the first.
    for (auto& partly : result.partly_sampled) {
        out[partly.database].partitions.insert_or_assign(
            std::move(partly.collection),
            report::schema::UnsampledPartitions{partly.failed_partitions, partly.partitions,
                                                std::move(partly.reason)});
    }
    // With two listing failures for one database, the later reason is kept.
    for (auto& failure : result.database_failures)
        out[failure.database].listing_failure = std::move(failure.reason);
    return out;
}

// The report model of one database: its announced collections, in name order, with what could
// not be examined.
report::schema::DatabaseAnalysis database_model(
    const std::string& database, std::vector<report::schema::CollectionAnalysis> collections,
    const std::map<std::string, Unexamined>& missed) {
    // Collections are stored in the order given. handle_schema passes them out of a map keyed by
    // name, which is where the name order comes from. Unsampled partitions are not attached here;
    // they are set on each collection when it is announced.
    report::schema::DatabaseAnalysis analysis;
    analysis.database_name = database;
    analysis.collections = std::move(collections);
    // A database with no entry in missed gets no failed namespaces and no listing failure.
    if (auto found = missed.find(database); found != missed.end()) {
        analysis.failed_namespaces = found->second.namespaces;
        analysis.listing_failure = found->second.listing_failure;
    }
    return analysis;
}

// The builder's data service, noting whether a listing held a namespace that the patterns admit,
// by the builder's own admission test: a run that examined nothing tells whether nothing matched
// or what matched gave nothing to report (an empty collection gets no entry).
class AdmissionWatch final : public DataService {
  public:
    // parts_ is built from include_, so include_ must be declared, and so initialised, before
    // parts_. Reordering the members would make parts_ read an empty list.
    AdmissionWatch(std::shared_ptr<DataService> inner, builder::collection::PatternList include,
                   builder::collection::PatternList exclude)
        : inner_(std::move(inner)),
          include_(std::move(include)),
          exclude_(std::move(exclude)),
          parts_(builder::collection::include_pattern_parts(include_)) {}

    // The flag only ever goes from false to true and guards no other data, so relaxed ordering is
    // enough.
    bool admitted_any() const { return admitted_.load(std::memory_order_relaxed); }

    boost::asio::awaitable<DriverResult<std::vector<std::string>>> list_database_names() override {
        co_return co_await inner_->list_database_names();
    }
    boost::asio::awaitable<DriverResult<std::vector<CollectionInfo>>> list_collections(
        std::string database) override {
        // The listing is returned unchanged. After the first admitted namespace, later listings
        // are no longer scanned, and a failed listing is never scanned.
        auto listed = co_await inner_->list_collections(database);
        if (listed.ok() && !admitted_any()) {
            for (const CollectionInfo& entry : *listed) {
                auto admitted = builder::collection::admit_namespace(database, entry.name, include_,
                                                                     exclude_, parts_);
                // When the admission test itself fails, the entry counts as not admitted and the
                // scan moves on.
                if (admitted.ok() && *admitted) {
                    admitted_.store(true, std::memory_order_relaxed);
                    break;
                }
            }
        }
        co_return listed;
    }
    boost::asio::awaitable<DriverResult<CursorPtr>> aggregate(
        std::string database, std::string collection, std::vector<bson::Document> pipeline,
        std::optional<bson::Document> hint) override {
        // Only listings are watched; queries go straight to the wrapped service.
        co_return co_await inner_->aggregate(std::move(database), std::move(collection),
                                             std::move(pipeline), std::move(hint));
    }
    boost::asio::awaitable<DriverResult<CursorPtr>> find(std::string database,
                                                         std::string collection,
                                                         bson::Document filter) override {
        co_return co_await inner_->find(std::move(database), std::move(collection),
                                        std::move(filter));
    }

  private:
    std::shared_ptr<DataService> inner_;
    builder::collection::PatternList include_;
    builder::collection::PatternList exclude_;
    builder::collection::IncludePatternParts parts_;
    std::atomic<bool> admitted_{false};
};

class DriverClient final : public ClusterClient {
  public:
    explicit DriverClient(vantudb::client::Client client) : client_(std::move(client)) {}

    boost::asio::awaitable<vantudb::error::Result<void>> hello() override {
        bson::Document command{{"hello", bson::Value(std::int32_t{1})}};
        // Only the success of the command matters. Its reply is discarded, so any server able to
        // answer confirms the connection.
        auto reply = co_await client_.database("admin").run_command(std::move(command));
        if (!reply.ok())
            co_return common::err(std::move(reply).error());
        co_return vantudb::error::Result<void>();
    }
    // Each call makes a new data service over the same client_.
    std::shared_ptr<schema_builder::library::data_service::DataService> data_service() override {
        return std::make_shared<schema_builder::library::data_service::vantudb::VantuDbDataService>(
            client_);
    }

  private:
    vantudb::client::Client client_;
};

class DriverCluster final : public Cluster {
  public:
    vantudb::error::Result<std::unique_ptr<ClusterClient>> create_client(
        ClientOptions options) override {
        // Errors from building the client pass through unchanged; handle_schema adds the context
        // and escapes the text.
        auto client = vantudb::client::Client::with_options(std::move(options));
        if (!client.ok())
            return common::err(std::move(client).error());
        return std::unique_ptr<ClusterClient>(std::make_unique<DriverClient>(std::move(*client)));
    }
};

}  // namespace

ResolverConfig Cluster::resolver_config(cli::Resolver resolver) const {
    // For a resolver with two name servers A and B, this gives four entries: A over UDP, A over
    // TCP, B over UDP, B over TCP.
    ResolverConfig config;
    for (std::string_view address : cli::name_servers(resolver)) {
        for (Protocol protocol : {Protocol::Udp, Protocol::Tcp})
            config.name_servers.push_back(NameServer{std::string(address), 53, protocol});
    }
    return config;
}

boost::asio::awaitable<vantudb::error::Result<ClientOptions>> Cluster::client_options(
    std::string uri, std::optional<ResolverConfig> resolver) {
    co_return co_await schema_builder::library::client_util::get_opts(std::move(uri),
                                                                      std::move(resolver));
}

// The prompt text is "Password". terminal::read_password adds ": " and fails when standard error
// is not a terminal.
common::Fallible<std::string> Cluster::read_password() {
    return terminal::read_password("Password");
}

std::unique_ptr<Cluster> driver_cluster() {
    return std::make_unique<DriverCluster>();
}

boost::asio::awaitable<HandleResult> handle_schema(SchemaArguments arguments, Cluster& cluster) {
    // No URI, or an empty one, returns success with no report: nothing is connected and no page is
    // written.
    if (!arguments.uri || arguments.uri->empty())
        co_return std::optional<ClusterReport>();

    std::optional<ResolverConfig> resolver;
    if (arguments.resolver)
        resolver = cluster.resolver_config(*arguments.resolver);
    auto parsed = co_await cluster.client_options(std::move(*arguments.uri), std::move(resolver));
    if (!parsed.ok())
        co_return common::err(SchemaFailure(driver_error(parsed.error())));
    ClientOptions options = std::move(*parsed);

    // A password is asked for only when the connection string carried no credential, and only if a
    // username was given.
    if (!options.credential) {
        if (!arguments.username || arguments.username->empty())
            co_return common::err(
                SchemaFailure(ProcessEnd{"No username provided for authentication."}));
        auto password = cluster.read_password();
        if (!password.ok()) {
            co_return common::err(
                SchemaFailure(std::move(password).error().context("Failed to read password")));
        }
        // load_password_auth fills the credential into options, so it must happen before
        // create_client receives options.
        schema_builder::library::client_util::load_password_auth(std::move(*arguments.username),
                                                                 std::move(*password), options);
    }

    // The spinner draws only when output is wanted and standard error is a terminal that can take
    // escape sequences. Otherwise its calls print nothing.
    terminal::Spinner spinner(!arguments.quiet && terminal::stderr_is_capable_terminal());
    spinner.println("Sampling Cirro SQL databases...");
    const auto start = std::chrono::steady_clock::now();

    // A client that cannot be created or that fails hello ends the run before any pattern is
    // compiled or any page is written.
    auto created = cluster.create_client(options);
    if (!created.ok()) {
        co_return common::err(SchemaFailure(
            driver_error(created.error()).context("Failed to create VantuDB client.")));
    }
    std::unique_ptr<ClusterClient> client = std::move(*created);
    auto answered = co_await client->hello();
    if (!answered.ok())
        co_return common::err(SchemaFailure(driver_error(answered.error())));

    auto include = compile_patterns(arguments.include, "include");
    if (!include.ok())
        co_return common::err(SchemaFailure(std::move(include).error()));
    auto exclude = compile_patterns(arguments.exclude, "exclude");
    if (!exclude.ok())
        co_return common::err(SchemaFailure(std::move(exclude).error()));

    // Recorded before the lists are moved, for the closing line when nothing was examined.
    const bool patterns_given = !include->empty() || !exclude->empty();
    // The watch receives copies of the compiled lists, because the next two lines move the
    // originals into the builder options. Building the watch after those moves would give it empty
    // lists.
    auto watch = std::make_shared<AdmissionWatch>(client->data_service(), *include, *exclude);
    builder::BuilderOptions builder_options;
    builder_options.include_list = std::move(*include);
    builder_options.exclude_list = std::move(*exclude);
    builder_options.data_service = watch;
    // The builder's sampling shares a semaphore of 64.
    builder_options.sampling_semaphore = std::make_shared<common::async::Semaphore>(64);
    builder_options.namespaces_only = false;
    auto built = co_await builder::build_schema(std::move(builder_options));
    // A failed build ends the process with the escaped error text as its one line, and no page is
    // written.
    if (!built.ok())
        co_return common::err(
            SchemaFailure(ProcessEnd{report::utils::terminal_text(built.error().to_string())}));
    builder::result_set::ResultSet result = std::move(*built);
    // This call must come before collect_changed_schemas, which consumes result; unexamined_of
    // moves the failure texts out of it first.
    const std::map<std::string, Unexamined> missed = unexamined_of(result);
    std::vector<builder::NamespaceInfoWithSchema> announced =
        builder::result_set::ResultSet::collect_changed_schemas(std::move(result));

    // Every database with a page: one with an announced namespace or one with failures. Their
    // stems are shared with the archive, which numbers the same databases the same way.
    std::set<std::string> databases;
    for (const auto& entry : announced)
        databases.insert(entry.database);
    for (const auto& [database, unexamined] : missed)
        databases.insert(database);
    // Stems are derived from the full set of databases at once, and the call's error passes up
    // when they cannot be made.
    auto stems = report::utils::database_stems(databases);
    if (!stems.ok())
        co_return common::err(SchemaFailure(std::move(stems).error()));
    const std::map<std::string, std::string> page_names = std::move(*stems);

    // Each database's model grows by one collection per announced namespace. Its page is kept
    // current meanwhile, written at most once per interval, and once more at the end when it has
    // changed since: rewriting the whole page at every announcement would cost time quadratic in
    // the namespaces of a database.
    using Clock = std::chrono::steady_clock;
    // One page's state. Because collections is a map by name, both the interim and the final
    // models list collections in name order.
    struct Page {
        std::map<std::string, report::schema::CollectionAnalysis> collections;  // by name
        std::optional<Clock::time_point> written_at;
        bool changed = false;  // since it was last written
    };
    std::map<std::string, Page> pages;
    // Copies rather than moves, because the page keeps its collections for later writes. A
    // database without a page gives an empty list.
    const auto collections_of = [&](const std::string& database) {
        std::vector<report::schema::CollectionAnalysis> out;
        if (auto found = pages.find(database); found != pages.end()) {
            out.reserve(found->second.collections.size());
            for (const auto& [name, collection] : found->second.collections)
                out.push_back(collection);
        }
        return out;
    };
    // The written model holds only this database, with its failures from missed. page_names.at
    // cannot miss, because every database in pages or missed was put in the set the stems came
    // from.
    const auto write_page = [&](const std::string& database) -> common::Fallible<void> {
        SchemaAnalysis model;
        model.databases.emplace(database,
                                database_model(database, collections_of(database), missed));
        common::Fallible<void> written;
        // The page writer's progress line goes above the spinner, not into its line.
        spinner.suspend([&] {
            written = report::html::generate_html(arguments.schema_folder, nullptr, &model,
                                                  !arguments.quiet, page_names.at(database),
                                                  arguments.title);
        });
        return written;
    };

    for (const auto& entry : announced) {
        if (!arguments.quiet) {
            spinner.set_message(fmt::format("Schema calculated for namespace: {}.{} ({})",
                                            report::utils::terminal_text(entry.database),
                                            report::utils::terminal_text(entry.collection),
                                            builder::namespace_type_name(entry.namespace_type)));
        }
        report::schema::CollectionAnalysis collection =
            report::schema::analyse_collection(entry.collection, *entry.schema);
        // Partitions that could not be sampled are attached here, to the collection they belong
        // to.
        if (auto found = missed.find(entry.database); found != missed.end()) {
            if (auto part = found->second.partitions.find(entry.collection);
                part != found->second.partitions.end())
                collection.unsampled = part->second;
        }
        Page& page = pages[entry.database];
        // If the same collection is announced again, the newer analysis replaces the older one.
        page.collections.insert_or_assign(entry.collection, std::move(collection));
        page.changed = true;
        // Counted from the end of the last write, so that a page slow to write still leaves the
        // interval to the announcements.
        if (!page.written_at || Clock::now() - *page.written_at >= arguments.page_interval) {
            if (auto written = write_page(entry.database); !written.ok())
                co_return common::err(SchemaFailure(std::move(written).error()));
            // The time is taken after the write, not before.
            page.written_at = Clock::now();
            page.changed = false;
        }
    }
    // Only pages with announcements since their last write are written again, so a page written on
    // its last announcement is not rewritten.
    for (auto& [database, page] : pages) {
        if (!page.changed)
            continue;
        if (auto written = write_page(database); !written.ok())
            co_return common::err(SchemaFailure(std::move(written).error()));
        page.changed = false;
    }
    // A database with nothing announced still gets its page when something in it failed: the
    // page says what, and replaces any page of that name from an earlier run.
    for (const auto& [database, unexamined] : missed) {
        if (pages.contains(database))
            continue;
        if (auto written = write_page(database); !written.ok())
            co_return common::err(SchemaFailure(std::move(written).error()));
    }

    if (!arguments.quiet) {
        spinner.finish_with_message(
            fmt::format("Schema analysis complete in {}",
                        terminal::human_duration(std::chrono::steady_clock::now() - start)));
    }
    // Collections are moved out of pages here, since no page is written after this point.
    SchemaAnalysis all;
    for (const std::string& database : databases) {
        std::vector<report::schema::CollectionAnalysis> collections;
        if (auto found = pages.find(database); found != pages.end()) {
            collections.reserve(found->second.collections.size());
            for (auto& [name, collection] : found->second.collections)
                collections.push_back(std::move(collection));
        }
        all.databases.emplace(database, database_model(database, std::move(collections), missed));
    }
    ClusterReport report{std::move(all), std::nullopt};
    // No database means nothing was announced and nothing failed.
    if (report.analysis.databases.empty()) {
        // Nothing examined: say why, unless what matched was only empty.
        if (!watch->admitted_any()) {
            report.closing_line = patterns_given ? "no namespace matched --include/--exclude"
                                                 : "no namespace was found in the cluster";
        }
    } else {
        // This can still be empty when every namespace was examined in full.
        report.closing_line = unexamined_line(report.analysis);
    }
    co_return std::optional<ClusterReport>(std::move(report));
}

std::optional<std::string> unexamined_line(const SchemaAnalysis& analysis) {
    // At most this many entries are named; the rest are only counted.
    constexpr std::size_t NAMED = 5;
    std::vector<std::string> failed;
    std::vector<std::string> unlisted;
    std::vector<std::string> in_part;
    // Databases come in map order, so within each group entries follow database name and then
    // collection name.
    for (const auto& [name, database] : analysis.databases) {
        const std::string shown = report::utils::terminal_text(name);
        if (database.listing_failure)
            unlisted.push_back(shown + " (database)");
        std::vector<std::string> collections;
        for (const auto& namespace_ : database.failed_namespaces)
            collections.push_back(report::utils::terminal_text(namespace_.collection_name));
        // The sort is on the escaped text, so the order is that of the names as shown.
        std::sort(collections.begin(), collections.end());
        for (const std::string& collection : collections)
            failed.push_back(shown + "." + collection);
        collections.clear();
        for (const auto& collection : database.collections) {
            if (collection.unsampled)
                collections.push_back(report::utils::terminal_text(collection.collection_name));
        }
        std::sort(collections.begin(), collections.end());
        for (const std::string& collection : collections)
            in_part.push_back(shown + "." + collection + " (in part)");
    }
    // The order of the groups is set here: failed namespaces first, then unlisted databases, then
    // partly sampled collections.
    failed.insert(failed.end(), unlisted.begin(), unlisted.end());
    failed.insert(failed.end(), in_part.begin(), in_part.end());
    if (failed.empty())
        return std::nullopt;
    std::string names;
    // For seven entries, the first five are joined by ", " and " and 2 more" is added.
    for (std::size_t i = 0; i < failed.size() && i < NAMED; ++i)
        names += (i == 0 ? "" : ", ") + failed[i];
    if (failed.size() > NAMED)
        names += fmt::format(" and {} more", failed.size() - NAMED);
    // One entry gives "1 namespace could not be analysed: ..."; any other count takes the plural.
    return fmt::format("{} namespace{} could not be analysed: {}; see the database pages",
                       failed.size(), failed.size() == 1 ? "" : "s", names);
}

}  // namespace vantusql_transition_tool
