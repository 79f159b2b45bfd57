#pragma once
// The TLS client configuration that every connection of one client shares.

#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "vantudb/error/error.hpp"
#include "vantudb/options/tls.hpp"

namespace vantudb::runtime::tls {

// Immutable once built; the context is only handed to new sessions.
class TlsConfig {
  public:
    explicit TlsConfig(boost::asio::ssl::context context, bool verify_certificates)
        : context_(std::move(context)), verify_certificates_(verify_certificates) {}

    // Sessions take the context by mutable reference, but never change it.
    boost::asio::ssl::context& context() const noexcept { return context_; }
    // False when any server certificate is accepted (handshake signatures are still checked).
    bool verify_certificates() const noexcept { return verify_certificates_; }

  private:
    mutable boost::asio::ssl::context context_;
    bool verify_certificates_;
};

// Builds the configuration from the client's TLS options; reads the CA and certificate-key files
// once, now.
error::Result<std::shared_ptr<const TlsConfig>> make_tls_config(
    const client::options::TlsOptions& options);

// Called after each handshake: the first one made without certificate verification prints a
// warning on standard error, once per process.
void note_unverified_connection(const TlsConfig& config);

}  // namespace vantudb::runtime::tls
