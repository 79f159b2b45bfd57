/*
 * Builds a Client as a shared handle to one ClientInner holding the options, topology, session
 * pool and the token of an end-of-sessions cleanup task. with_services validates the options,
 * registers that task and takes either injected topology services or real ones whose pools
 * authenticate with the credential. When the last handle is released before shutdown, release
 * hands end_all_sessions to the cleanup task through the token. end_all_sessions sends endSessions
 * to "admin" in batches while a server is selectable. Sessions check out and in with the time-out
 * of the latest topology description.
 */
#include "vantudb/client/client.hpp"

#include "bson/builder.hpp"
#include "vantudb/auth/auth.hpp"
#include "vantudb/operation/run_command.hpp"
#include "vantudb/sdam/pool_adapter.hpp"
#include "vantudb/sdam/services.hpp"

namespace vantudb::client {

namespace {

// The deployment's session time-out as the latest published description holds it.
std::optional<std::chrono::milliseconds> session_timeout(sdam::Topology& topology) {
    // borrow reads the most recently published description; the time-out is absent when the
    // deployment reports none.
    std::optional<Duration> timeout =
        topology.watcher().receiver().borrow()->description().logical_session_timeout;
    if (!timeout) {
        return std::nullopt;
    }
    // duration_cast truncates any fraction of a millisecond.
    return std::chrono::duration_cast<std::chrono::milliseconds>(timeout->to_chrono());
}

// The monitors and pools of the deployment. The pools' connections authenticate with the
// client's credential; the monitors' never do.
error::Result<sdam::TopologyServices> real_services(const options::ClientOptions& options) {
    if (!options.credential) {
        return sdam::topology_services(options);
    }
    auth::AuthenticateOptions authenticate;
    authenticate.server_api = options.server_api;
    authenticate.resolver_config = options.resolver_config;
    // TLS counts only when TLS options exist and are enabled.
    authenticate.tls = options.tls && options.tls->is_enabled();
    return sdam::topology_services(options, {}, auth::make_authenticator(std::move(authenticate)));
}

}  // namespace

ClientInner::ClientInner(options::ClientOptions options_in, sdam::Topology topology_in,
                         ClientServices services, AsyncDropToken token)
    : options(std::move(options_in)),
      topology(std::move(topology_in)),
      session_pool(std::move(services.clock), std::move(services.entropy)),
      end_sessions_token(std::move(token)),
      random(std::move(services.random)) {
    // The retry token bucket is created only when adaptive retries are explicitly true; otherwise
    // it stays null.
    if (options.adaptive_retries == true) {
        retry_token_bucket = std::make_unique<executor::retry::TokenBucket>();
    }
}

error::Result<Client> Client::with_options(options::ClientOptions options) {
    return with_services(std::move(options), ClientServices{});
}

error::Result<Client> Client::with_services(options::ClientOptions options,
                                            ClientServices services) {
    if (auto valid = options.validate(); !valid) {
        return common::err(std::move(valid).error());
    }
    // The cleanup task, untracked: it ends with the end-of-sessions work or unrun.
    AsyncDropToken token = register_drop_task(nullptr);

    sdam::TopologyServices topology_services;
    // Injected topology services replace the real monitors and pools entirely, and no
    // authenticator is added to them here.
    if (services.topology) {
        topology_services = std::move(*services.topology);
    } else {
        auto real = real_services(options);
        if (!real) {
            return common::err(std::move(real).error());
        }
        topology_services = std::move(real).value();
    }
    auto topology = sdam::Topology::create(options, std::move(topology_services));
    if (!topology) {
        return common::err(std::move(topology).error());  // the token closes: the task ends
    }
    return Client(std::make_shared<ClientInner>(std::move(options), std::move(topology).value(),
                                                std::move(services), std::move(token)));
}

Client& Client::operator=(const Client& other) {
    if (this != &other) {
        // Releasing the current handle first may send the end-of-sessions work if this was its
        // last handle.
        release();
        inner_ = other.inner_;
    }
    return *this;
}

Client& Client::operator=(Client&& other) noexcept {
    if (this != &other) {
        release();
        inner_ = std::move(other.inner_);
    }
    return *this;
}

Client::~Client() {
    release();
}

void Client::release() noexcept {
    if (!inner_) {
        return;
    }
    // Only the last handle of a client that has not shut down or already dropped sends cleanup;
    // any other release just drops its reference.
    if (inner_->shutdown.executed.load(std::memory_order_acquire) ||
        inner_->dropped.load(std::memory_order_acquire) || inner_.use_count() != 1) {
        inner_.reset();
        return;
    }
    // The flag is set before work_handle exists. That handle raises the use count and will call
    // release itself when the work ends, and the flag makes that later release only drop its
    // reference instead of sending again.
    inner_->dropped.store(true, std::memory_order_release);
    Client work_handle(inner_);
    AsyncDropToken token;
    {
        std::lock_guard lock(inner_->end_sessions_mutex);
        // The token is moved out under the lock, so it is taken once and the inner keeps an empty
        // token.
        token = std::move(inner_->end_sessions_token);
    }
    // Unsent (no channel, or the task is gone), the work is dropped unrun with its handle.
    token.spawn(end_all_sessions(std::move(work_handle)));
    // The inner now lives on in the handle inside the sent work, or goes with the refused work.
    inner_.reset();
}

db::Database Client::database(std::string name) const {
    return db::Database::create(*this, std::move(name));
}

AsyncDropToken Client::register_async_drop() const {
    return register_drop_task(&inner_->shutdown.tracker);
}

boost::asio::awaitable<error::Result<session::ClientSession>> Client::start_session(
    std::optional<session::SessionOptions> options, bool is_implicit) const {
    // The session pool uses the deployment's time-out when checking a session out.
    const auto timeout = session_timeout(inner_->topology);
    auto server_session = co_await inner_->session_pool.check_out(timeout);
    if (!server_session) {
        co_return common::err(std::move(server_session).error());
    }
    // Each client session gets its own drop token, registered with the shutdown tracker so
    // shutdown can account for it.
    co_return session::ClientSession(inner_, std::move(server_session).value(), std::move(options),
                                     is_implicit, register_async_drop());
}

boost::asio::awaitable<void> Client::check_in_server_session(
    session::ServerSession server_session) const {
    const auto timeout = session_timeout(inner_->topology);
    co_await inner_->session_pool.check_in(std::move(server_session), timeout);
}

boost::asio::awaitable<void> Client::update_cluster_time(
    std::optional<session::cluster_time::ClusterTime> cluster_time,
    std::optional<bson::Timestamp> at_cluster_time, session::ClientSession* session) const {
    // The topology's cluster time advances first, then the session's if there is one; a snapshot
    // time is recorded only when a session is given.
    if (cluster_time) {
        co_await inner_->topology.updater().advance_cluster_time(*cluster_time);
        if (session != nullptr) {
            session->advance_cluster_time(*cluster_time);
        }
    }
    if (at_cluster_time && session != nullptr) {
        session->set_snapshot_time(*at_cluster_time);
    }
}

boost::asio::awaitable<error::Result<executor::Selection>> Client::select_server(
    std::optional<selection_criteria::SelectionCriteria> criteria,
    const sdam::AddressSet* deprioritized, executor::CriteriaOverride override_criteria) const {
    // Every selection uses the client's configured server selection time-out.
    executor::SelectionRequest request{std::move(criteria), deprioritized,
                                       std::move(override_criteria),
                                       inner_->options.server_selection_timeout};
    co_return co_await executor::select_server(inner_->topology.watcher(), std::move(request));
}

boost::asio::awaitable<error::Result<void>> Client::reauthenticate_connection(
    cmap::PooledConnection& connection) const {
    const auto& credential = inner_->options.credential;
    // A refused check is returned as is; past it the credential is dereferenced, so it must hold a
    // value.
    if (auto checked = executor::check_reauthentication(credential); !checked) {
        co_return checked;
    }
    auth::AuthenticateOptions options;
    options.server_api = inner_->options.server_api;
    options.resolver_config = inner_->options.resolver_config;
    co_return co_await auth::reauthenticate_stream(*credential, connection.connection(), options);
}

boost::asio::awaitable<void> end_all_sessions(Client client) {
    sdam::TopologyWatcher watcher(client.topology().watcher());
    const selection_criteria::SelectionCriteria criteria(
        selection_criteria::ReadPreference::primary_preferred());
    const std::vector<bson::Document> ids = co_await client.session_pool().locked_ids();

    // Sends one command per batch of END_SESSIONS_BATCH ids, the last holding the remainder. With
    // B as the batch size and 2B+1 ids, three commands carry B, B and 1 ids.
    for (std::size_t first = 0; first < ids.size(); first += END_SESSIONS_BATCH) {
        {
            // Selection here only checks that some server is selectable under the latest state;
            // execute_operation selects again itself.
            const sdam::TopologyState state = watcher.observe_latest();
            auto selected = sdam::attempt_to_select_server(criteria, state.description(),
                                                           state.servers(), nullptr);
            if (!selected || !selected.value()) {
                break;  // nothing selectable now: the rest is not sent
            }
        }  // the selected server is released at once
        bson::DocumentBuilder command;
        {
            // The array builder's scope ends before into_buf, so the array is closed when the body
            // is finished.
            auto ended = command.begin_array("endSessions");
            const std::size_t last = std::min(ids.size(), first + END_SESSIONS_BATCH);
            for (std::size_t i = first; i < last; ++i) {
                ended.push(ids[i]);
            }
        }
        auto body = std::move(command).into_buf();
        if (!body) {
            break;
        }
        const db::Database admin = client.database("admin");
        const operation::run_command::RunCommand op(criteria, std::move(body).value(),
                                                    admin.name());
        // The result is ignored, so a failed batch does not stop the next one from being sent.
        auto ignored = co_await client.execute_operation(op, nullptr);
        (void)ignored;
    }
}

}  // namespace vantudb::client
