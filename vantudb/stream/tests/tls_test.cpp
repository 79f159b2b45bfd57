// TLS against a certificate authority made for this test run: trusted names and addresses,
// refused names and issuers, accepting any certificate (with its warning), client certificates,
// and the configuration's file errors.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "vantudb/stream/stream.hpp"
#include "vantudb/stream/tests/test_support.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::tcp;
using vantudb::client::options::ServerAddress;
using vantudb::client::options::TlsOptions;
using vantudb::runtime::stream::AsyncStream;
using vantudb::testing_support::message_of;
using vantudb::testing_support::run_to_end;

// Fixture whose files are made once per suite in a temporary directory; each test builds its own
// server and client per exchange.
class Tls : public ::testing::Test {
  protected:
    // Creates an EC P-256 certificate authority and leaf certificates valid for two days, using
    // the openssl command line.
    static void SetUpTestSuite() {
        // mkdtemp replaces the XXXXXX in place, so pattern then holds the directory's name.
        char pattern[] = "/tmp/quarvel-tls-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
        sh("openssl req -x509 " + key + " -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA " +
           "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign");
        leaf("localhost", "DNS:localhost");
        leaf("other", "DNS:other.example");
        leaf("ip", "IP:127.0.0.1");
        leaf("client", "DNS:client");
        // Self-signed with name localhost but not issued by the test authority: the unknown-issuer
        // case.
        sh("openssl req -x509 " + key +
           " -keyout self.key -out self.pem -days 2 -subj /CN=localhost " +
           "-addext subjectAltName=DNS:localhost");
        // The client's own file: its certificate and key; a second one with the key first.
        write("client-both.pem", read("client.pem") + read("client.key"));
        write("client-key-first.pem", read("client.key") + read("client.pem"));
        // A key with no certificate, so loading it as a CA file gives "no certificate found".
        write("no-cert.pem", "nothing here\n" + read("client.key"));
        // A malformed certificate block between two valid ones; the configuration test expects
        // both valid certificates to load.
        write("garbage-between.pem", read("ca.pem") + "garbage\n-----BEGIN CERTIFICATE-----\n!!\n" +
                                         "-----END CERTIFICATE-----\n" + read("self.pem"));
    }
    static void TearDownTestSuite() { fs::remove_all(dir_); }

    static void sh(const std::string& command) {
        // Runs in the fixture directory with output discarded; a nonzero exit fails the assertion,
        // which returns from this helper only.
        const std::string line = "cd " + dir_.string() + " && " + command + " >/dev/null 2>&1";
        ASSERT_EQ(std::system(line.c_str()), 0) << command;
    }
    static void leaf(const std::string& name, const std::string& san) {
        // The extension file gives the leaf its subject alternative name and marks it as not an
        // authority.
        write(name + ".ext", "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\n");
        sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + name +
           ".key -out " + name + ".csr -subj /CN=" + name);
        // -CAcreateserial creates the authority's serial file on the first signing.
        sh("openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -out " +
           name + ".pem -days 2 -extfile " + name + ".ext");
    }
    static std::string read(const std::string& name) {
        std::ifstream in(dir_ / name);
        // A missing file reads as an empty string.
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static void write(const std::string& name, const std::string& text) {
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the next helper reads it.
        std::ofstream(dir_ / name) << text;
    }
    static fs::path file(const std::string& name) { return dir_ / name; }

    // The client stream does not outlive the exchange's io_context.
    struct Outcome {
        // Set only when connect failed; a connected stream leaves it empty.
        std::optional<vantudb::error::Error> error;
        bool server_handshake = false;
        std::size_t client_read = 0;  // bytes the client read after the handshake
    };

    // One TLS server connection on 127.0.0.1 presenting `cert`, and a client connecting to
    // `host` with `options`. With `foreign_key`, the certificate sent names that file's public key
    // while the server still signs with the key of `cert`.
    Outcome exchange(const std::string& cert, const std::string& host, const TlsOptions& options,
                     bool require_client_cert = false, const std::string& foreign_key = {}) {
        // Each exchange has its own io_context, so the server and client of one call share nothing
        // with another call.
        asio::io_context io;
        asio::ssl::context server_ctx(asio::ssl::context::tls_server);
        server_ctx.use_certificate_chain_file(file(cert + ".pem").string());
        server_ctx.use_private_key_file(file(cert + ".key").string(), asio::ssl::context::pem);
        if (!foreign_key.empty()) {
            // The context checked the pair when it loaded them; the certificate changes after.
            FILE* in = std::fopen(file(foreign_key + ".key").c_str(), "r");
            EXPECT_NE(in, nullptr);
            EVP_PKEY* key = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
            std::fclose(in);
            EXPECT_NE(key, nullptr);
            // The certificate held by the server context is changed in place after loading.
            X509* presented = SSL_CTX_get0_certificate(server_ctx.native_handle());
            EXPECT_EQ(X509_set_pubkey(presented, key), 1);
            // Signing anew drops the certificate's cached encoding, so the change is sent.
            EXPECT_GT(X509_sign(presented, key, EVP_sha256()), 0);
            EVP_PKEY_free(key);
        }
        if (require_client_cert) {
            // The server then requires a client certificate issued by the test authority.
            server_ctx.load_verify_file(file("ca.pem").string());
            server_ctx.set_verify_mode(asio::ssl::verify_peer |
                                       asio::ssl::verify_fail_if_no_peer_cert);
        }
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const auto port = acceptor.local_endpoint().port();
        bool server_ok = false;
        // The server accepts one connection, runs its handshake and, if it succeeds, writes the
        // two bytes "ok"; any error ends it silently.
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                auto [ec, socket] =
                    co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
                if (ec)
                    co_return;
                asio::ssl::stream<tcp::socket> session(std::move(socket), server_ctx);
                auto [hec] = co_await session.async_handshake(asio::ssl::stream_base::server,
                                                              asio::as_tuple(asio::use_awaitable));
                server_ok = !hec;
                if (server_ok) {
                    co_await asio::async_write(session, asio::buffer("ok", 2),
                                               asio::as_tuple(asio::use_awaitable));
                }
            },
            asio::detached);

        auto config = vantudb::runtime::tls::make_tls_config(options);
        EXPECT_TRUE(config.ok());
        Outcome out;
        // run_to_end returns once connect finishes; the server coroutine may still be pending and
        // keeps running in the next run_to_end.
        auto client = run_to_end(io, AsyncStream::connect(ServerAddress::tcp(host, port), *config));
        if (client) {
            std::uint8_t buf[2];
            // Running the read also drives the server's write, so a successful exchange reads 2
            // bytes.
            auto n = run_to_end(io, client->read_some(buf));
            // A failed read is counted as zero bytes read.
            out.client_read = n ? *n : 0;
        } else {
            out.error = std::move(client).error();
        }
        // Read after the client finished, so it shows whether the server's handshake succeeded by
        // then.
        out.server_handshake = server_ok;
        return out;
    }

    // Trusts only the test authority, not built-in roots.
    TlsOptions trust_ca() const {
        TlsOptions o;
        o.ca_file_path = file("ca.pem");
        return o;
    }

    static inline fs::path dir_;
};

TEST_F(Tls, TrustedNamesAndAddressesConnect) {
    auto by_name = exchange("localhost", "localhost", trust_ca());
    ASSERT_FALSE(by_name.error) << by_name.error->to_string();
    EXPECT_TRUE(by_name.server_handshake);
    EXPECT_EQ(by_name.client_read, 2u);

    // The address leaf against an IP literal is checked by address, without a server name sent.
    auto by_ip = exchange("ip", "127.0.0.1", trust_ca());
    ASSERT_FALSE(by_ip.error) << by_ip.error->to_string();
    EXPECT_EQ(by_ip.client_read, 2u);
}

TEST_F(Tls, WrongNamesAndUnknownIssuersAreRefused) {
    struct Case {
        const char* cert;
        const char* host;
    };
    for (const Case& c :
         {Case{"other", "localhost"}, Case{"localhost", "127.0.0.1"}, Case{"self", "localhost"}}) {
        SCOPED_TRACE(std::string(c.cert) + " as " + c.host);
        auto out = exchange(c.cert, c.host, trust_ca());
        ASSERT_TRUE(out.error);
        EXPECT_TRUE(out.error->kind().is<vantudb::error::ErrorKind::Io>());
        // Certificate rejections get the same backpressure label as connect failures.
        EXPECT_TRUE(out.error->contains_label("SystemOverloadedError"));
    }
}

TEST_F(Tls, AcceptingAnyCertificateIsOptInAndWarnsOnce) {
    TlsOptions any = trust_ca();
    // Turns off chain and name checks; both the self-signed and the mismatched certificate must
    // then connect.
    any.allow_invalid_certificates = true;
    ::testing::internal::CaptureStderr();
    auto first = exchange("self", "localhost", any);
    auto second = exchange("other", "localhost", any);
    const std::string warning = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(first.error) << first.error->to_string();
    ASSERT_FALSE(second.error);
    EXPECT_EQ(first.client_read, 2u);
    EXPECT_NE(warning.find("the server's identity is not verified"), std::string::npos);
    // The word "verified" may appear only once in all captured output, so two connections give one
    // warning.
    EXPECT_EQ(warning.find("verified", warning.find("verified") + 1), std::string::npos)
        << "warned twice: " << warning;
}

// Accepting any certificate skips the chain and the name, never the proof that the server holds
// the key its certificate names.
TEST_F(Tls, AServerThatCannotSignForItsCertificateIsRefused) {
    TlsOptions any = trust_ca();
    any.allow_invalid_certificates = true;
    ::testing::internal::CaptureStderr();
    // The server presents the localhost certificate carrying other's public key while signing with
    // localhost's key, so the client's signature check fails.
    auto out = exchange("localhost", "localhost", any, false, "other");
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(out.error->kind().is<vantudb::error::ErrorKind::Io>()) << out.error->to_string();
    EXPECT_NE(out.error->to_string().find("bad signature"), std::string::npos)
        << out.error->to_string();
    EXPECT_FALSE(out.server_handshake);
    EXPECT_EQ(out.client_read, 0u);
}

TEST_F(Tls, RequiredClientCertificate) {
    TlsOptions with_cert = trust_ca();
    // A file with the key before the certificate must load just like the reverse order.
    with_cert.cert_key_file_path = file("client-key-first.pem");
    auto good = exchange("localhost", "localhost", with_cert, true);
    ASSERT_FALSE(good.error) << good.error->to_string();
    EXPECT_TRUE(good.server_handshake);
    EXPECT_EQ(good.client_read, 2u);

    // Without a client certificate the server handshake fails and the client reads nothing.
    auto without = exchange("localhost", "localhost", trust_ca(), true);
    EXPECT_FALSE(without.server_handshake);
    EXPECT_EQ(without.client_read, 0u);
}

TEST_F(Tls, ConfigurationFileErrors) {
    // Only builds configurations; compares a message prefix because the system's text after ": "
    // can vary.
    auto expect = [](const TlsOptions& o, std::string_view text) {
        auto r = vantudb::runtime::tls::make_tls_config(o);
        ASSERT_FALSE(r.ok());
        EXPECT_TRUE(r.error().kind().is<vantudb::error::ErrorKind::InvalidTlsConfig>());
        EXPECT_EQ(message_of(r.error()).substr(0, text.size()), text) << message_of(r.error());
    };
    TlsOptions o;
    o.ca_file_path = file("missing.pem");
    expect(o, "Unable to parse PEM-encoded root certificate from " + file("missing.pem").string() +
                  ": ");
    o.ca_file_path = file("no-cert.pem");
    expect(o, "Unable to parse PEM-encoded root certificate from " + file("no-cert.pem").string() +
                  ": no certificate found");
    o.ca_file_path = file("ca.pem");
    // A certificate without its key is rejected as the certificate-key file.
    o.cert_key_file_path = file("client.pem");
    expect(o, "Unable to parse PEM-encoded item from " + file("client.pem").string() +
                  ": no items found");

    // Garbage between two certificates: both still become roots.
    TlsOptions garbage;
    garbage.ca_file_path = file("garbage-between.pem");
    EXPECT_TRUE(vantudb::runtime::tls::make_tls_config(garbage).ok());
    // The certificate-key file cannot be opened: an I/O error.
    TlsOptions no_key_file;
    no_key_file.cert_key_file_path = file("absent.pem");
    auto r = vantudb::runtime::tls::make_tls_config(no_key_file);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().kind().is<vantudb::error::ErrorKind::Io>());

    // A path that names a directory opens but does not read: the same errors, no exception.
    TlsOptions folder;
    // A directory as CA path fails like a missing file, with the same message prefix.
    folder.ca_file_path = dir_;
    expect(folder, "Unable to parse PEM-encoded root certificate from " + dir_.string() + ": ");
    folder.ca_file_path.reset();
    folder.cert_key_file_path = dir_;
    auto unread = vantudb::runtime::tls::make_tls_config(folder);
    ASSERT_FALSE(unread.ok());
    EXPECT_TRUE(unread.error().kind().is<vantudb::error::ErrorKind::Io>());
    // The system's "Is a directory" text is passed through in the Io error.
    EXPECT_NE(message_of(unread.error()).find("Is a directory"), std::string::npos)
        << message_of(unread.error());
}

TEST_F(Tls, BuiltInRootsDoNotTrustTheTestAuthority) {
    // Default options use built-in roots, which do not include the test authority, so the
    // localhost leaf is rejected.
    auto out = exchange("localhost", "localhost", TlsOptions{});
    EXPECT_TRUE(out.error);
}

}  // namespace
