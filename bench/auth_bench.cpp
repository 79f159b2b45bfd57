// SCRAM's key stretching against OpenSSL's own PKCS5_PBKDF2_HMAC (the baseline, same inputs, same
// run), and the opening of 64 authenticated connections to the loopback test server with the
// salted-password cache cold and warm, against 64 connections that only say hello.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "testing/test_server.hpp"
#include "vantudb/auth/auth.hpp"
#include "vantudb/auth/scram.hpp"
#include "vantudb/cmap/establish/handshake.hpp"

namespace {

namespace asio = boost::asio;
using vantudb::client::auth::scram::ScramVersion;

// The same password and salt are used for every derivation, so ours and OpenSSL's stretch
// identical inputs.
const std::string PASSWORD = "a-password-of-some-length";
const std::vector<std::uint8_t> SALT{0x41, 0x25, 0xc2, 0x47, 0xe4, 0x3a, 0xb1, 0xe9,
                                     0x3c, 0x6d, 0xff, 0x76, 0x11, 0x22, 0x33, 0x44};

// Repeats one key derivation per timed iteration. DoNotOptimize on the output keeps the work from
// being dropped.
void BM_Pbkdf2(benchmark::State& state, ScramVersion version, std::uint32_t iterations) {
    for (auto _ : state) {
        auto out = vantudb::client::auth::scram::pbkdf2(version, PASSWORD, SALT, iterations);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_OpensslPbkdf2(benchmark::State& state, ScramVersion version, std::uint32_t iterations) {
    // The digest and output length follow the SCRAM version: 20 bytes for SHA-1, 32 for SHA-256.
    // out is sized for the larger one.
    const EVP_MD* md = version == ScramVersion::Sha1 ? EVP_sha1() : EVP_sha256();
    unsigned char out[32];
    const int size = version == ScramVersion::Sha1 ? 20 : 32;
    for (auto _ : state) {
        PKCS5_PBKDF2_HMAC(PASSWORD.data(), static_cast<int>(PASSWORD.size()), SALT.data(),
                          static_cast<int>(SALT.size()), static_cast<int>(iterations), md, size,
                          out);
        benchmark::DoNotOptimize(out);
    }
}

// Each baseline is registered next to ours with the same iteration count: 10,000 for SHA-1 and
// 15,000 for SHA-256.
BENCHMARK_CAPTURE(BM_OpensslPbkdf2, sha1_10000, ScramVersion::Sha1, 10'000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pbkdf2, sha1_10000, ScramVersion::Sha1, 10'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OpensslPbkdf2, sha256_15000, ScramVersion::Sha256, 15'000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pbkdf2, sha256_15000, ScramVersion::Sha256, 15'000)
    ->Unit(benchmark::kMillisecond);

// 64 connections opened at once; with a credential each runs SCRAM-SHA-256 after its hello.
void open_connections(const testing::TestServer& server,
                      const vantudb::client::auth::Credential* credential) {
    using namespace vantudb;
    // All 64 coroutines share one io_context and one Handshaker on this thread. io.run() returns
    // only after every coroutine ends, so the by-reference lambda captures stay valid.
    asio::io_context io;
    cmap::establish::handshake::Handshaker handshaker(cmap::establish::handshake::HandshakerOptions{
        std::nullopt, false, std::nullopt, nullptr, client::auth::make_authenticator({})});
    const auto address = client::options::ServerAddress::tcp("127.0.0.1", server.port());
    int failures = 0;
    for (int i = 0; i < 64; ++i) {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto stream = co_await runtime::stream::AsyncStream::connect(address, nullptr);
                if (!stream) {
                    ++failures;
                    co_return;
                }
                // Every connection is given id 1.
                cmap::conn::Connection connection(address, std::move(stream).value(), 1,
                                                  std::chrono::steady_clock::now());
                // A null credential means only the hello is exchanged, with no authentication.
                auto reply = co_await handshaker.handshake(connection, credential, nullptr);
                if (!reply)
                    ++failures;
            },
            asio::detached);
    }
    io.run();
    // Any failed connect or handshake throws, so a broken run reports no time.
    if (failures != 0)
        throw std::runtime_error("a connection failed");
}

// The test server is started once, on first use, and is shared by every benchmark.
testing::TestServer& server() {
    static testing::TestServer instance = testing::TestServer::start();
    return instance;
}

vantudb::client::auth::Credential app_user() {
    vantudb::client::auth::Credential c;
    c.username = "app";
    c.password = "secret";
    return c;
}

void BM_Connect64Unauthenticated(benchmark::State& state) {
    // Calling server() before the loop keeps the server start-up out of the timed region.
    const auto& s = server();  // started outside the timing
    for (auto _ : state)
        open_connections(s, nullptr);
}

void BM_Connect64ScramCold(benchmark::State& state) {
    const auto credential = app_user();
    // The credential cache is process-wide and shared across connections and iterations.
    auto& cache = vantudb::client::auth::scram::credential_cache();
    for (auto _ : state) {
        // The cache is emptied with timing paused, so each timed iteration pays for full key
        // derivation and not for the clearing.
        state.PauseTiming();
        cache.entries.clear();
        state.ResumeTiming();
        open_connections(server(), &credential);
    }
}

void BM_Connect64ScramWarm(benchmark::State& state) {
    const auto credential = app_user();
    // One untimed run fills the cache, so the timed iterations reuse the stored salted password.
    open_connections(server(), &credential);
    for (auto _ : state)
        open_connections(server(), &credential);
}

// Real time is measured, since most of the work is socket I/O driven by io.run().
BENCHMARK(BM_Connect64Unauthenticated)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Connect64ScramCold)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Connect64ScramWarm)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
