/*
 * Builds the client TLS context that every connection shares. It loads trust roots from a CA file
 * or the built-in bundle, then applies a fixed TLS 1.2 to 1.3 policy of suites, groups and
 * signature schemes, then adds an optional client certificate chain and key. pem_items splits PEM
 * text into labelled DER sections, which add_roots and set_client_certificate filter by label and
 * parse. Each helper clears OpenSSL's error queue after a failure it handles itself, so
 * openssl_text reports only the step that just failed.
 */
#include "vantudb/stream/tls.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "vantudb/stream/io.hpp"

namespace vantudb::runtime::tls {

namespace {

// The roots of the public web PKI, taken from Debian's ca-certificates when the driver is built.
constexpr char BUILTIN_ROOTS[] =
#include "vantudb/stream/builtin_roots.inc"
    ;

constexpr const char* TLS13_SUITES =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* TLS12_SUITES =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* GROUPS = "X25519:P-256:P-384";
constexpr const char* SIGNATURE_SCHEMES =
    "ECDSA+SHA384:ECDSA+SHA256:ed25519:rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:"
    "rsa_pss_rsae_sha256:RSA+SHA512:RSA+SHA384:RSA+SHA256";

// Returns the text of the oldest queued OpenSSL error and then empties the queue, so a later call
// cannot report a stale error. An empty queue gives a fixed message.
std::string openssl_text() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "unknown TLS library error";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

error::Error invalid_config(std::string message) {
    return error::Error(error::ErrorKind::InvalidTlsConfig{std::move(message)});
}

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// One PEM section: its label and its decoded bytes.
struct PemItem {
    std::string label;
    std::vector<unsigned char> der;
};

// Every well-formed PEM section of the text in order; malformed sections and text between
// sections are skipped.
std::vector<PemItem> pem_items(const std::string& text) {
    std::vector<PemItem> items;
    Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long length = 0;
        // On success OpenSSL allocates name, header and data. They are copied into the item and
        // freed at once; the header is dropped.
        if (PEM_read_bio(bio.get(), &name, &header, &data, &length) == 1) {
            items.push_back({name, std::vector<unsigned char>(data, data + length)});
            OPENSSL_free(name);
            OPENSSL_free(header);
            OPENSSL_free(data);
            continue;
        }
        // The last queued error says why the read stopped. A missing BEGIN line or the end of
        // input ends the loop. Any other reason is a malformed section, and reading goes on after
        // it.
        const unsigned long code = ERR_peek_last_error();
        ERR_clear_error();
        if (ERR_GET_REASON(code) == PEM_R_NO_START_LINE || BIO_eof(bio.get()))
            break;
    }
    return items;
}

X509* parse_certificate(const std::vector<unsigned char>& der) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // Cleared so that a parse failure the caller handles, by skipping or with its own message,
    // never surfaces later through openssl_text.
    ERR_clear_error();
    return cert;
}

// Adds every certificate of the PEM text to the store; returns how many were usable.
std::size_t add_roots(X509_STORE* store, const std::string& pem) {
    std::size_t added = 0;
    for (const PemItem& item : pem_items(pem)) {
        if (item.label != "CERTIFICATE")
            continue;
        X509* cert = parse_certificate(item.der);
        if (cert == nullptr)
            continue;
        // The store keeps its own reference, so the local certificate is freed whether or not the
        // add succeeded. A failed add is not counted and its error is dropped.
        if (X509_STORE_add_cert(store, cert) == 1)
            ++added;
        ERR_clear_error();
        X509_free(cert);
    }
    return added;
}

// Certificates are taken in file order: the first becomes the leaf and the rest its chain. The key
// is the first section labelled as a private key. For example, a file holding a leaf, an
// intermediate and a key sets the leaf, chains the intermediate and uses the key.
error::Result<void> set_client_certificate(SSL_CTX* ctx, const std::filesystem::path& path) {
    const std::string pem = QV_TRY(io::read_file(path));
    const std::vector<PemItem> items = pem_items(pem);
    std::vector<X509*> chain;
    for (const PemItem& item : items) {
        if (item.label != "CERTIFICATE")
            continue;
        X509* cert = parse_certificate(item.der);
        if (cert == nullptr) {
            for (X509* c : chain)
                X509_free(c);
            return common::err(invalid_config(
                fmt::format("Unable to parse PEM-encoded client certificate from {}: {}",
                            path.string(), "invalid certificate")));
        }
        chain.push_back(cert);
    }
    EVP_PKEY* key = nullptr;
    // Only the first key-labelled section is parsed; a later key is never tried, even if this one
    // fails.
    for (const PemItem& item : items) {
        if (item.label != "RSA PRIVATE KEY" && item.label != "PRIVATE KEY" &&
            item.label != "EC PRIVATE KEY") {
            continue;
        }
        const unsigned char* p = item.der.data();
        key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(item.der.size()));
        ERR_clear_error();
        break;
    }
    auto release = [&] {
        for (X509* c : chain)
            X509_free(c);
        EVP_PKEY_free(key);
    };
    // A missing key and a key that failed to parse both end here, with the same "no items found"
    // message.
    if (key == nullptr) {
        release();
        return common::err(invalid_config(fmt::format(
            "Unable to parse PEM-encoded item from {}: {}", path.string(), "no items found")));
    }
    // The leaf is set before the key because SSL_CTX_check_private_key compares the key with it.
    // Each step runs only while the previous one succeeded.
    bool ok = !chain.empty() && SSL_CTX_use_certificate(ctx, chain.front()) == 1;
    for (std::size_t i = 1; ok && i < chain.size(); ++i)
        ok = SSL_CTX_add1_chain_cert(ctx, chain[i]) == 1;
    ok = ok && SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
    release();
    if (!ok)
        return common::err(
            invalid_config(chain.empty() ? "no client certificate found" : openssl_text()));
    return {};
}

}  // namespace

error::Result<std::shared_ptr<const TlsConfig>> make_tls_config(
    const client::options::TlsOptions& options) {
    boost::asio::ssl::context context(boost::asio::ssl::context::tls_client);
    SSL_CTX* ctx = context.native_handle();

    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    // A configured CA file replaces the built-in roots rather than adding to them.
    if (options.ca_file_path) {
        const auto& path = *options.ca_file_path;
        auto pem = io::read_file(path);
        if (!pem) {
            return common::err(invalid_config(
                fmt::format("Unable to parse PEM-encoded root certificate from {}: {}",
                            path.string(), pem.error().kind().to_string())));
        }
        // An empty trust store would only surface later as a selection time-out.
        if (add_roots(store, *pem) == 0) {
            return common::err(invalid_config(
                fmt::format("Unable to parse PEM-encoded root certificate from {}: {}",
                            path.string(), "no certificate found")));
        }
    } else {
        add_roots(store, BUILTIN_ROOTS);
    }

    // The first failing setter stops the chain, so openssl_text reports that setter's error.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_ciphersuites(ctx, TLS13_SUITES) != 1 ||
        SSL_CTX_set_cipher_list(ctx, TLS12_SUITES) != 1 ||
        SSL_CTX_set1_groups_list(ctx, GROUPS) != 1 ||
        SSL_CTX_set1_sigalgs_list(ctx, SIGNATURE_SCHEMES) != 1) {
        return common::err(invalid_config(fmt::format(
            "built-in provider should support default protocol versions: {}", openssl_text())));
    }

    if (options.cert_key_file_path) {
        QV_TRY(set_client_certificate(ctx, *options.cert_key_file_path));
    }

    // Verification stays on unless allow_invalid_certificates is explicitly true.
    const bool verify = !options.allow_invalid_certificates.value_or(false);
    return std::shared_ptr<const TlsConfig>(
        std::make_shared<TlsConfig>(std::move(context), verify));
}

void note_unverified_connection(const TlsConfig& config) {
    static std::atomic<bool> warned{false};
    // The short-circuit means exchange runs only for unverified configs, so verified connections
    // never use up the warning. Among concurrent callers exactly one sees false and prints.
    if (config.verify_certificates() || warned.exchange(true))
        return;
    std::fputs(
        "warning: TLS certificate verification is disabled (tlsAllowInvalidCertificates or "
        "tlsInsecure): the server's identity is not verified\n",
        stderr);
}

}  // namespace vantudb::runtime::tls
