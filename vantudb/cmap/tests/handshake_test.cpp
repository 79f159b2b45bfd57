// The hello command in each form, its reply record, client metadata with its environment
// detection and cutting down, the handshake's first message, and establishment.

#include "vantudb/cmap/establish/handshake.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "vantudb/cmap/tests/peer.hpp"

namespace {

using namespace vantudb::testing_support;
namespace hs = vantudb::cmap::establish::handshake;
using vantudb::Duration;
using vantudb::client::auth::AuthMechanism;
using vantudb::client::auth::Credential;
using vantudb::cmap::establish::Authenticator;
using vantudb::cmap::establish::ClientFirst;
using vantudb::cmap::establish::FirstRound;
using vantudb::hello::hello_command;
using K = vantudb::error::ErrorKind;

// Collects the top-level keys in document order, so the tests below check the order of fields as
// well as their presence.
std::vector<std::string> keys(bson::RawDocument doc) {
    std::vector<std::string> out;
    for (const auto& e : doc)
        out.emplace_back(e->key());
    return out;
}

// Each call passes, in order, an optional server API, a flag, an optional flag and an optional
// pair of topology version and wait time. With all of them empty or false, the result is the
// legacy isMaster form on "admin". It carries helloOk and backpressure and does not allow exhaust.
TEST(HelloCommand, Forms) {
    using V = std::vector<std::string>;
    auto legacy = hello_command(std::nullopt, false, std::nullopt, std::nullopt);
    EXPECT_EQ(legacy.name, "isMaster");
    EXPECT_EQ(legacy.target_db, "admin");
    EXPECT_EQ(keys(legacy.body), (V{"isMaster", "helloOk", "backpressure"}));
    EXPECT_EQ(legacy.body.get_i32("isMaster").value(), 1);
    EXPECT_FALSE(legacy.exhaust_allowed);
    // A third argument of false drops helloOk but keeps the legacy name.
    EXPECT_EQ(keys(hello_command(std::nullopt, false, false, std::nullopt).body),
              (V{"isMaster", "backpressure"}));
    // A true second argument switches the first key to "hello", and helloOk is no longer added.
    EXPECT_EQ(keys(hello_command(std::nullopt, true, std::nullopt, std::nullopt).body),
              (V{"hello", "backpressure"}));
    // A server API on its own is enough to make the command "hello" and to mark it as carrying the
    // API.
    auto api =
        hello_command(vantudb::client::options::ServerApi{}, false, std::nullopt, std::nullopt);
    EXPECT_EQ(api.name, "hello");
    EXPECT_TRUE(api.server_api);

    // With a topology version and a wait time, the body gains topologyVersion (processId, counter)
    // and maxAwaitTimeMS after backpressure. A wait of 10'500 ms is sent as the i64 10500, and the
    // command allows exhaust replies.
    vantudb::error::TopologyVersion version{bson::ObjectId(), 3};
    auto streaming =
        hello_command(std::nullopt, false, true, std::pair{version, Duration::from_millis(10'500)});
    EXPECT_EQ(keys(streaming.body),
              (V{"hello", "backpressure", "topologyVersion", "maxAwaitTimeMS"}));
    EXPECT_EQ(streaming.body.get_i64("maxAwaitTimeMS").value(), 10'500);
    EXPECT_EQ(keys(streaming.body.get_document("topologyVersion").value()),
              (V{"processId", "counter"}));
    EXPECT_TRUE(streaming.exhaust_allowed);
    // A duration far past what an i64 of milliseconds can hold is expected to come out as
    // INT64_MAX.
    auto forever =
        hello_command(std::nullopt, false, true, std::pair{version, Duration(UINT64_MAX, 0)});
    EXPECT_EQ(forever.body.get_i64("maxAwaitTimeMS").value(), INT64_MAX);
}

TEST(HelloReply, Reading) {
    // Wraps a reply body with a throwaway address, because into_hello_reply reads an address and
    // body together.
    auto read = [](bson::RawDocumentBuf body) {
        return vantudb::hello::into_hello_reply(
            {vantudb::client::options::ServerAddress::tcp("a", 1), std::move(body)});
    };
    // The old lowercase "ismaster": true sets is_master but not is_writable_primary. Unknown keys
    // are ignored, and the two size limits are enough for the reply to read.
    auto legacy = read(ok_reply([](auto& b) {
        b.append("ismaster", true).append("unknownKey", "x");
        b.append("maxBsonObjectSize", std::int32_t{1})
            .append("maxMessageSizeBytes", std::int32_t{2});
    }));
    ASSERT_TRUE(legacy.ok()) << legacy.error().to_string();
    EXPECT_FALSE(legacy->command_response.is_writable_primary);
    EXPECT_EQ(legacy->command_response.is_master, true);

    // A reply that reads neither as a hello with "ok" 1 nor as a server error is no answer,
    // whatever made either read fail; one that reads as a server error is that error.
    auto failure = [](const std::function<void(bson::DocumentBuilder&)>& fill) {
        // Unlike ok_reply, this starts from an empty builder, so the case decides the "ok" value
        // itself, or leaves it out.
        bson::DocumentBuilder b;
        fill(b);
        return std::move(b).into_buf().value();
    };
    // The loop below prefixes an InvalidResponse error's message with "InvalidResponse: ", so this
    // is the full expected text.
    const std::string invalid = "InvalidResponse: invalid server response";
    struct Case {
        const char* name;
        bson::RawDocumentBuf body;
        std::string outcome;
    };
    // Traced expectations: "ok" 1 alone lacks the size limits. "repeated key" appends a second
    // maxWireVersion to hello_reply's. A boolean "ok" counts as no number. An error with "ok" 0
    // but no code is not a server error either. "ok" 1 with code 13 fails as a hello, so it reads
    // as error 13. Code 91 with an empty message keeps its errorLabels.
    const std::vector<Case> cases{
        {"no limits", ok_reply(), invalid},
        {"negative timeout",
         hello_reply([](auto& b) { b.append("logicalSessionTimeoutMinutes", std::int64_t{-1}); }),
         invalid},
        {"last write without date", hello_reply([](auto& b) {
             auto w = b.begin_document("lastWrite");
             w.append("opTime", std::int32_t{1});
         }),
         invalid},
        {"last write date of another type", hello_reply([](auto& b) {
             auto w = b.begin_document("lastWrite");
             w.append("lastWriteDate", std::int32_t{1});
         }),
         invalid},
        {"repeated key", hello_reply([](auto& b) { b.append("maxWireVersion", std::int32_t{1}); }),
         invalid},
        {"error without code",
         failure([](auto& b) { b.append("ok", std::int32_t{0}).append("errmsg", "x"); }), invalid},
        {"ok that is no number", failure([](auto& b) {
             b.append("ok", true);
             b.append("maxBsonObjectSize", std::int32_t{1}).append("maxMessageSizeBytes", 2);
         }),
         invalid},
        {"ok 1 with a code but no limits", ok_reply([](auto& b) {
             b.append("code", std::int32_t{13}).append("errmsg", "not authorized");
         }),
         "Command 13: not authorized"},
        {"ok 0 with a code and labels", failure([](auto& b) {
             b.append("ok", 0.0).append("code", std::int32_t{91});
             auto labels = b.begin_array("errorLabels");
             labels.push("RetryableError");
         }),
         "Command 91: "},
    };
    // Turns each error into one comparable string: a server error becomes "Command <code>:
    // <message>", and an InvalidResponse gets its kind as a prefix.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read(c.body);
        ASSERT_FALSE(r.ok());
        std::string outcome = message_of(r.error());
        if (const auto* command = r.error().kind().get_if<K::Command>()) {
            outcome =
                "Command " + std::to_string(command->error.code) + ": " + command->error.message;
            // Only the code-91 case sent errorLabels, so the RetryableError label must be present
            // exactly when the code is 91.
            EXPECT_EQ(r.error().contains_label("RetryableError"), command->error.code == 91);
        } else if (r.error().kind().is<K::InvalidResponse>()) {
            outcome = "InvalidResponse: " + outcome;
        }
        EXPECT_EQ(outcome, c.outcome);
    }

    // A plain {"ok": 0, code 18} failure keeps its code on the Command error.
    bson::DocumentBuilder failed;
    failed.append("ok", 0.0).append("code", std::int32_t{18}).append("errmsg", "no");
    auto refused = read(std::move(failed).into_buf().value());
    ASSERT_FALSE(refused.ok());
    ASSERT_TRUE(refused.error().kind().is<K::Command>());
    EXPECT_EQ(refused.error().kind().get_if<K::Command>()->error.code, 18);
}

TEST(RunHello, ACancelledHelloCarriesTheOverloadLabels) {
    Peer peer;
    // The signal is sent before run_hello starts, and the peer never serves, so no reply can
    // arrive. The hello can only end through the already-pending signal. That ending must be
    // ConnectionPoolCleared carrying both labels.
    auto [sender, receiver] = common::async::broadcast<std::monostate>(4);
    ASSERT_TRUE(sender.send(std::monostate{}).ok());
    auto r = peer.run(vantudb::hello::run_hello(
        *peer.connection, hello_command(std::nullopt, false, std::nullopt, std::nullopt),
        &receiver));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().kind().is<K::ConnectionPoolCleared>());
    EXPECT_TRUE(r.error().contains_label("SystemOverloadedError"));
    EXPECT_TRUE(r.error().contains_label("RetryableError"));
}

// An environment of the given variables, with or without "/.dockerenv".
hs::Environment environment(std::map<std::string, std::string> vars, bool docker = false) {
    // The lookup captures the map by value, so it stays usable after the argument map is gone. A
    // name not in the map reads as unset.
    return hs::Environment{[vars](std::string_view name) -> std::optional<std::string> {
                               auto it = vars.find(std::string(name));
                               return it == vars.end() ? std::nullopt : std::optional(it->second);
                           },
                           [docker] { return docker; }};
}

std::optional<bson::Document> env_document(const hs::ClientMetadata& m) {
    const auto whole = m.to_document();
    auto doc = whole.get_document("env");
    if (!doc)
        return std::nullopt;
    return doc->to_document().value();
}

TEST(ClientMetadata, EnvironmentDetection) {
    using N = hs::FaasEnvironmentName;
    struct Case {
        std::map<std::string, std::string> vars;
        std::optional<N> name;
    };
    // Traced: AWS_EXECUTION_ENV counts only when its value looks like the Lambda one, so "EC2"
    // gives no name. VERCEL wins over the Lambda runtime variable. FUNCTIONS_WORKER_RUNTIME alone
    // gives AzureFunc, but together with K_SERVICE it gives nothing. K_SERVICE with FUNCTION_NAME
    // gives GcpFunc, but K_SERVICE with VERCEL gives nothing.
    const std::vector<Case> cases{
        {{{"AWS_EXECUTION_ENV", "AWS_Lambda_java8"}}, N::AwsLambda},
        {{{"AWS_EXECUTION_ENV", "EC2"}}, std::nullopt},
        {{{"AWS_LAMBDA_RUNTIME_API", ""}}, std::nullopt},
        {{{"VERCEL", "1"}, {"AWS_LAMBDA_RUNTIME_API", "x"}}, N::Vercel},
        {{{"FUNCTIONS_WORKER_RUNTIME", "node"}}, N::AzureFunc},
        {{{"FUNCTIONS_WORKER_RUNTIME", "node"}, {"K_SERVICE", "s"}}, std::nullopt},
        {{{"K_SERVICE", "s"}, {"FUNCTION_NAME", "f"}}, N::GcpFunc},
        {{{"K_SERVICE", "s"}, {"VERCEL", "1"}}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hs::detect_faas_environment(environment(c.vars)), c.name);

    auto aws =
        hs::build_client_metadata(std::nullopt, std::nullopt,
                                  environment({{"AWS_EXECUTION_ENV", "AWS_Lambda_java8"},
                                               {"AWS_REGION", "us-east-2"},
                                               {"AWS_LAMBDA_FUNCTION_MEMORY_SIZE", "1024"}}));
    // The env fields come out as name, runtime, memory_mb, region. std::map hands the variables
    // over sorted by name, so this order is set by the metadata builder, not by the input.
    const auto env = env_document(aws).value();
    std::vector<std::string> env_keys;
    for (const auto& e : env)
        env_keys.push_back(e.key);
    EXPECT_EQ(env_keys, (std::vector<std::string>{"name", "runtime", "memory_mb", "region"}));

    // The memory size must be a whole int32 with nothing after it. "1024MB" is rejected, "+512"
    // reads as 512, "-5" reads as -5, and "2147483648" (one past INT32_MAX) is rejected.
    for (const auto& [text, expected] : std::vector<std::pair<std::string, std::optional<int>>>{
             {"1024MB", std::nullopt}, {"+512", 512}, {"2147483648", std::nullopt}, {"-5", -5}}) {
        auto m =
            hs::build_client_metadata(std::nullopt, std::nullopt,
                                      environment({{"AWS_LAMBDA_RUNTIME_API", "x"},
                                                   {"AWS_LAMBDA_FUNCTION_MEMORY_SIZE", text}}));
        EXPECT_EQ(m.env->memory_mb, expected) << text;
    }
}

TEST(ClientMetadata, ContainerAloneAndTheCuttingSteps) {
    // Docker alone, with no FaaS variables, yields an env holding only "container".
    auto m = hs::build_client_metadata("app", std::nullopt, environment({}, /*docker=*/true));
    auto env = env_document(m).value();
    ASSERT_EQ(env.size(), 1u);
    EXPECT_NE(env.get("container"), nullptr);
    // Each cutting step is applied here by hand, in order and without any size check. Step 0
    // empties env but leaves it present. Step 1 drops the os architecture. Step 2 removes env
    // entirely. Step 3 shortens platform.
    hs::METADATA_TRUNCATIONS[0](m);
    EXPECT_TRUE(env_document(m).value().empty());
    hs::METADATA_TRUNCATIONS[1](m);
    EXPECT_FALSE(m.os.architecture);
    hs::METADATA_TRUNCATIONS[2](m);
    EXPECT_FALSE(env_document(m));
    const std::string before = m.platform;
    hs::METADATA_TRUNCATIONS[3](m);
    EXPECT_LT(m.platform.size(), before.size());
    // After all four steps the document keeps application, driver, os and platform, and env is
    // gone.
    EXPECT_EQ(keys(m.to_document()),
              (std::vector<std::string>{"application", "driver", "os", "platform"}));
}

TEST(ClientMetadata, DriverInfoIsMergedOnce) {
    vantudb::client::options::DriverInfo info{"X", std::nullopt, "P"};
    // The driver info is appended to the base values with "|". A missing version leaves
    // driver_version as the base one.
    auto m = hs::build_client_metadata(std::nullopt, info, environment({}));
    const auto& base = hs::base_client_metadata();
    EXPECT_EQ(m.driver_name, base.driver_name + "|X");
    EXPECT_EQ(m.driver_version, base.driver_version);
    EXPECT_EQ(m.platform, base.platform + "|P");
    // Merging the same info a second time changes nothing: the name still ends in a single "|X".
    hs::merge_driver_info(m, info);
    EXPECT_EQ(m.driver_name, base.driver_name + "|X");
    EXPECT_EQ(base.os.os_type, "linux");
    EXPECT_EQ(base.driver_name.size(), 17u);
}

// Builds SCRAM-like speculative messages and records what it was asked to finish.
class FakeAuthenticator : public Authenticator {
  public:
    boost::asio::awaitable<vantudb::error::Result<std::optional<ClientFirst>>> speculative_first(
        const Credential& credential) override {
        // For Plain the result is an empty optional rather than an error, so the handshake carries
        // no speculative message for it.
        if (credential.mechanism == AuthMechanism::Plain)
            co_return std::optional<ClientFirst>();
        bson::DocumentBuilder b;
        b.append("saslStart", std::int32_t{1}).append("mechanism", "SCRAM-SHA-256");
        // Any other mechanism gets a fixed saslStart document, so every such credential produces
        // speculativeAuthenticate.
        co_return std::optional<ClientFirst>(ClientFirst{std::move(b).into_buf().value(), {}});
    }
    // Records whether the connection already had its description when authentication began, and
    // whether the speculative reply was handed over. The handshake test checks both flags.
    boost::asio::awaitable<vantudb::error::Result<void>> authenticate_stream(
        vantudb::cmap::conn::Connection& connection, const Credential&,
        std::optional<FirstRound> first_round,
        const std::optional<vantudb::client::options::resolver_config::ResolverConfig>&) override {
        had_description = connection.description.has_value();
        had_first_round = first_round.has_value();
        co_return vantudb::error::Result<void>{};
    }
    bool had_description = false;
    bool had_first_round = false;
};

// Each handshaker gets its own SharedMetadata, built from the given application name and
// environment, so tests do not share metadata. Options are positional: the second is the
// load-balanced flag, the fourth the metadata and the fifth the authenticator.
hs::Handshaker handshaker(std::shared_ptr<Authenticator> auth, bool load_balanced = false,
                          std::optional<std::string> app = std::nullopt,
                          const hs::Environment& env = environment({})) {
    auto metadata = std::make_shared<hs::SharedMetadata>();
    metadata->metadata = hs::build_client_metadata(app, std::nullopt, env);
    return hs::Handshaker(hs::HandshakerOptions{std::nullopt, load_balanced, std::nullopt, metadata,
                                                std::move(auth)});
}

TEST(Handshake, FirstMessageFieldsInOrder) {
    using V = std::vector<std::string>;
    boost::asio::io_context io;
    auto auth = std::make_shared<FakeAuthenticator>();
    // Runs build_command on the test's io_context until it finishes. The first member is the
    // command; the second is true for the SCRAM-like credential below.
    auto build = [&](const hs::Handshaker& h, const Credential* c) {
        return run_to_end(io, h.build_command(c));
    };
    // With no credential, no application name and an empty environment, the client document has no
    // application or env fields.
    auto plain = build(handshaker(auth), nullptr).value().first;
    EXPECT_EQ(keys(plain.body), (V{"isMaster", "helloOk", "backpressure", "client"}));
    auto client = plain.body.get_document("client").value();
    EXPECT_EQ(keys(client), (V{"driver", "os", "platform"}));
    EXPECT_EQ(keys(client.get_document("os").value()), (V{"type", "architecture"}));

    // Load-balanced mode uses "hello", drops helloOk, and puts loadBalanced just before client.
    EXPECT_EQ(keys(build(handshaker(auth, true), nullptr).value().first.body),
              (V{"hello", "backpressure", "loadBalanced", "client"}));

    Credential user;
    user.username = "app";
    user.source = "other";
    // A credential adds saslSupportedMechs and then speculativeAuthenticate, both placed before
    // client.
    auto scram = build(handshaker(auth), &user).value();
    EXPECT_EQ(keys(scram.first.body),
              (V{"isMaster", "helloOk", "backpressure", "saslSupportedMechs",
                 "speculativeAuthenticate", "client"}));
    // The user on its own source; without one, on "admin".
    EXPECT_EQ(scram.first.body.get_str("saslSupportedMechs").value(), "other.app");
    EXPECT_TRUE(scram.second);
    Credential on_admin = user;
    on_admin.source.reset();
    EXPECT_EQ(build(handshaker(auth), &on_admin).value().first.body.get_str("saslSupportedMechs"),
              "admin.app");

    // For Plain the authenticator gives no speculative message, and saslSupportedMechs is also
    // left out, so the body matches the one without a credential.
    Credential plain_user = user;
    plain_user.mechanism = AuthMechanism::Plain;
    EXPECT_EQ(keys(build(handshaker(auth), &plain_user).value().first.body),
              (V{"isMaster", "helloOk", "backpressure", "client"}));

    Credential cr = user;
    cr.mechanism = AuthMechanism::VantuDbCr;
    // The VantuDbCr mechanism fails the build itself with this message, before anything is sent.
    auto refused = build(handshaker(auth), &cr);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(message_of(refused.error()),
              "VANTUDB-CR is deprecated and not supported by this driver. Use SCRAM for "
              "password-based authentication instead");
}

TEST(Handshake, MetadataIsCutToFit512Bytes) {
    boost::asio::io_context io;
    // The docker flag and the 150-character region add to the env, and the 200-character
    // application name adds to the client, so the first message starts out over the size limit.
    const hs::Environment gcp = environment({{"K_SERVICE", "s"},
                                             {"FUNCTION_REGION", std::string(150, 'r')},
                                             {"FUNCTION_MEMORY_MB", "1024"}},
                                            true);
    // The long region goes with the first step; the rest fits.
    auto h = handshaker(nullptr, false, std::string(200, 'a'), gcp);
    auto command = run_to_end(io, h.build_command(nullptr)).value().first;
    // The limit is checked against the whole serialized hello body, not only the client document.
    EXPECT_LE(command.body.as_bytes().size(), hs::MAX_HELLO_SIZE);
    auto env = command.body.get_document("client").value().get_document("env").value();
    // Only the env name survives the cutting; region, memory and container are gone.
    EXPECT_EQ(keys(env), std::vector<std::string>{"name"});

    // Nothing can make a 600-byte application name fit: the hello goes out larger.
    auto too_big = handshaker(nullptr, false, std::string(600, 'a'), gcp);
    // Building still succeeds when no cutting step is enough.
    auto big = run_to_end(io, too_big.build_command(nullptr)).value().first;
    EXPECT_GT(big.body.as_bytes().size(), hs::MAX_HELLO_SIZE);
    auto cut = big.body.get_document("client").value();
    // Every step ran, so env is no longer in the client document.
    EXPECT_FALSE(cut.get("env").value());
}

TEST(Handshake, RecordsTheReplyAndHandsOverTheSpeculativeRound) {
    Peer peer;
    // The peer answers the single hello with connectionId 77 and a speculativeAuthenticate reply.
    // Every other field comes from hello_reply, including maxWireVersion 21.
    peer.serve(1, [](const Message&) {
        return std::vector<Message>{reply_message(hello_reply([](auto& b) {
            b.append("connectionId", std::int32_t{77});
            auto s = b.begin_document("speculativeAuthenticate");
            s.append("conversationId", std::int32_t{1});
        }))};
    });
    auto auth = std::make_shared<FakeAuthenticator>();
    Credential user;
    user.username = "app";
    auto h = handshaker(auth);
    // The credential has no source and uses the default mechanism, so the fake builds a
    // speculative message for it.
    auto reply = peer.run(h.handshake(*peer.connection, &user, nullptr));
    ASSERT_TRUE(reply.ok()) << reply.error().to_string();
    // The connectionId from the reply becomes the connection's server id, and the description is
    // built from the same reply.
    EXPECT_EQ(peer.connection->server_id, 77);
    ASSERT_TRUE(peer.connection->description);
    EXPECT_EQ(peer.connection->description->max_wire_version, 21);
    // Both flags being true shows the description was recorded before authentication started, and
    // that the speculative reply was passed on as the first round.
    EXPECT_TRUE(auth->had_description);
    EXPECT_TRUE(auth->had_first_round);
    // The returned reply no longer carries speculativeAuthenticate once it has gone to the
    // authenticator.
    EXPECT_FALSE(reply->command_response.speculative_authenticate);
    // What went on the wire: the hello with "$db" added by the wire layer.
    ASSERT_EQ(peer.requests.size(), 1u);
    // The wire layer appends "$db" after all the fields the handshake built.
    EXPECT_EQ(keys(peer.requests[0].body).back(), "$db");
}

TEST(Establish, LoadBalancedModeNeedsAServiceId) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acceptor.local_endpoint().port();
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            // The server side accepts one connection, reads the hello and answers with a reply
            // that has no serviceId. It then waits on a second read, so its end stays open while
            // the client judges the reply.
            auto socket = co_await acceptor.async_accept(boost::asio::use_awaitable);
            vantudb::runtime::stream::BufferedStream server{
                vantudb::runtime::stream::AsyncStream(std::move(socket))};
            (void)co_await Message::read_from(server, std::nullopt);
            (void)co_await reply_message(hello_reply()).write_op_msg_to(server, std::nullopt);
            (void)co_await Message::read_from(server, std::nullopt);
        },
        boost::asio::detached);

    vantudb::client::options::ClientOptions options;
    options.load_balanced = true;
    auto establisher = vantudb::cmap::establish::ConnectionEstablisher::create(options).value();
    // A load-balanced generation is keyed by ObjectId; an empty map is enough for one fresh
    // connection.
    vantudb::cmap::establish::PendingConnection pending{
        1,
        vantudb::client::options::ServerAddress::tcp("127.0.0.1", port),
        vantudb::cmap::conn::PoolGeneration{std::map<bson::ObjectId, std::uint32_t>{}},
        {},
        std::chrono::steady_clock::now()};
    auto r = run_to_end(io, establisher.establish_connection(pending, nullptr, nullptr));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(message_of(r.error().cause),
              "Driver attempted to initialize in load balancing mode, but the server does not "
              "support this mode.");
    // The hello itself succeeded, so the failure is attributed to the PostHello phase.
    EXPECT_TRUE(std::holds_alternative<vantudb::cmap::conn::HandshakePhase::PostHello>(
        r.error().handshake_phase.value));
}

TEST(Establish, ARefusedConnectionFailsBeforeTheHello) {
    boost::asio::io_context io;
    std::uint16_t port;
    {
        // The acceptor is closed when this scope ends, so the port is left with nothing listening,
        // and the connect fails before any hello.
        boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        port = probe.local_endpoint().port();
    }
    auto establisher = vantudb::cmap::establish::ConnectionEstablisher::create({}).value();
    vantudb::cmap::establish::PendingConnection pending{
        1,
        vantudb::client::options::ServerAddress::tcp("127.0.0.1", port),
        {},
        {},
        std::chrono::steady_clock::now()};
    auto r = run_to_end(io, establisher.establish_connection(pending, nullptr, nullptr));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(std::holds_alternative<vantudb::cmap::conn::HandshakePhase::PreHello>(
        r.error().handshake_phase.value));
    // The cause of this pre-hello failure carries RetryableError.
    EXPECT_TRUE(r.error().cause.contains_label("RetryableError"));
}

// A listener on 127.0.0.1 that never accepts, its accept queue filled: the next connect's SYN is
// dropped, so only the connect timeout ends the attempt.
TEST(Establish, TheConnectTimeoutEndsAConnectThatNeverCompletes) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io);
    const boost::asio::ip::tcp::endpoint local(boost::asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(local.protocol());
    acceptor.bind(local);
    // A backlog of 0 asks for the smallest accept queue. Nothing ever accepts, so each connection
    // that completes stays in the queue.
    acceptor.listen(0);
    const auto port = acceptor.local_endpoint().port();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> fillers;
    bool full = false;
    // Up to 16 nonblocking sockets are opened. A connect that does not become writable within 200
    // ms means the queue is full, and the loop stops there.
    for (int i = 0; i < 16 && !full; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        fillers.push_back(fd);
        (void)::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        pollfd p{fd, POLLOUT, 0};
        full = ::poll(&p, 1, 200) == 0;
    }
    ASSERT_TRUE(full) << "the accept queue never filled";

    vantudb::client::options::ClientOptions options;
    // 200 ms is the only thing that can end the attempt, since no SYN is answered.
    options.connect_timeout = Duration::from_millis(200);
    auto establisher = vantudb::cmap::establish::ConnectionEstablisher::create(options).value();
    vantudb::cmap::establish::PendingConnection pending{
        1,
        vantudb::client::options::ServerAddress::tcp("127.0.0.1", port),
        {},
        {},
        std::chrono::steady_clock::now()};
    auto r = run_to_end(io, establisher.establish_connection(pending, nullptr, nullptr));
    // The fillers are closed only after the attempt, so the queue stays full throughout it.
    for (int fd : fillers)
        ::close(fd);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().cause.kind().is<K::Io>()) << r.error().cause.to_string();
    // The cause is an Io error, and since it is not a non-timeout network error, it counts as a
    // timeout.
    EXPECT_FALSE(r.error().cause.is_non_timeout_network_error()) << r.error().cause.to_string();
    EXPECT_TRUE(std::holds_alternative<vantudb::cmap::conn::HandshakePhase::PreHello>(
        r.error().handshake_phase.value));
}

}  // namespace
