#pragma once
// The TLS choice of a client: unset, switched off, or on with its files and verification flag.

#include <filesystem>
#include <optional>
#include <variant>

namespace vantudb::client::options {

struct TlsOptions {
    // A PEM file of CA certificates to trust.
    std::optional<std::filesystem::path> ca_file_path;
    // One PEM file holding the client certificate and its key.
    std::optional<std::filesystem::path> cert_key_file_path;
    std::optional<bool> allow_invalid_certificates;

    bool operator==(const TlsOptions&) const = default;
};

struct Tls {
    struct Enabled {
        TlsOptions options;
        bool operator==(const Enabled&) const = default;
    };
    struct Disabled {
        bool operator==(const Disabled&) const = default;
    };

    std::variant<Enabled, Disabled> value;

    static Tls enabled(TlsOptions options = {}) { return Tls{Enabled{std::move(options)}}; }
    static Tls disabled() { return Tls{Disabled{}}; }

    // The options when TLS is on, else null.
    const TlsOptions* options() const noexcept {
        const auto* e = std::get_if<Enabled>(&value);
        return e != nullptr ? &e->options : nullptr;
    }
    TlsOptions* options() noexcept {
        auto* e = std::get_if<Enabled>(&value);
        return e != nullptr ? &e->options : nullptr;
    }
    bool is_enabled() const noexcept { return std::holds_alternative<Enabled>(value); }

    bool operator==(const Tls&) const = default;
};

}  // namespace vantudb::client::options
