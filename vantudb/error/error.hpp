#pragma once
// vantudb::error::Error: the one error value of every driver operation.
//
// An error is its kind (what went wrong, with the kind's data), a set of labels that retries and
// transactions decide by, the wire version of the server involved, an optional source error
// that caused it, and an optional copy of the server reply it was made from.
//
// The kind lives behind an owning pointer so that a Result<T, Error> stays small; copies are
// deep, except that an I/O error and a custom payload are immutable and shared.

#include <fmt/format.h>

#include <any>
#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "bson/error.hpp"
#include "bson/raw.hpp"
#include "common/debug.hpp"
#include "common/error.hpp"
#include "common/quote.hpp"
#include "vantudb/error/records.hpp"
#include "vantudb/operation/retryability.hpp"

namespace vantudb::error {

class ErrorKind;

// Error labels. Servers send them in "errorLabels"; the driver adds some by fixed rules.
inline constexpr std::string_view RETRYABLE_WRITE_ERROR = "RetryableWriteError";
inline constexpr std::string_view TRANSIENT_TRANSACTION_ERROR = "TransientTransactionError";
inline constexpr std::string_view UNKNOWN_TRANSACTION_COMMIT_RESULT =
    "UnknownTransactionCommitResult";
inline constexpr std::string_view NO_WRITES_PERFORMED = "NoWritesPerformed";
inline constexpr std::string_view SYSTEM_OVERLOADED_ERROR = "SystemOverloadedError";
inline constexpr std::string_view RETRYABLE_ERROR = "RetryableError";

// Server codes after which a write, a read, or the outcome of a commit is retried or unknown.
inline constexpr std::array<std::int32_t, 12> RETRYABLE_WRITE_CODES{
    6, 7, 89, 91, 189, 262, 9001, 10107, 11600, 11602, 13435, 13436};
inline constexpr std::array<std::int32_t, 13> RETRYABLE_READ_CODES{
    6, 7, 89, 91, 189, 262, 9001, 10107, 11600, 11602, 13435, 13436, 134};
inline constexpr std::array<std::int32_t, 3> UNKNOWN_COMMIT_RESULT_CODES{50, 64, 91};

template <std::size_t N>
constexpr bool code_in(const std::array<std::int32_t, N>& codes, std::int32_t code) {
    for (std::int32_t c : codes) {
        if (c == code)
            return true;
    }
    return false;
}

// The state of an operation's transaction, as far as labelling an error needs it. The session
// maps its own transaction state onto this (no session counts as None).
enum class TransactionPhase : std::uint8_t { None, Starting, InProgress, Committed, Aborted };

// What labelling needs to know of the connection a failed attempt used.
struct AttemptConnection {
    std::optional<std::int32_t> max_wire_version;
    bool is_router = false;  // the handshake found a Vantus router
};

// A session as the labelling step sees it: its transaction's phase, and a way to drop the
// transaction's pin (router criteria or pinned connection).
template <class S>
concept LabellingSession = requires(S& session, const S& view) {
    { view.transaction_phase() } -> std::same_as<TransactionPhase>;
    session.clear_transaction_pin();
};

class Error {
  public:
    // Error::new: the kind, then no labels, one optional label, or a list of labels (repeats
    // are stored once). The labels of a write-concern error that the kind carries are added.
    explicit Error(ErrorKind kind);
    Error(ErrorKind kind, std::optional<std::string> label);
    Error(ErrorKind kind, const std::vector<std::string>& labels);

    Error(const Error& other);
    Error(Error&& other) noexcept;
    Error& operator=(const Error& other);
    Error& operator=(Error&& other) noexcept;
    ~Error();

    static Error invalid_argument(std::string message);
    // Authentication with the message "{mechanism} failure: {reason}".
    static Error authentication_error(std::string_view mechanism, std::string_view reason);
    static Error invalid_authentication_response(std::string_view mechanism);
    // A DNS lookup that failed, or a name that is no DNS name; the resolver's text is kept.
    static Error from_resolve_error(std::string resolver_message);
    static Error from_resolve_proto_error(std::string resolver_message);

    const ErrorKind& kind() const noexcept { return *kind_; }
    ErrorKind& kind() noexcept { return *kind_; }

    const std::set<std::string, std::less<>>& labels() const noexcept { return labels_; }
    void add_label(std::string_view label);

    std::optional<std::int32_t> wire_version() const noexcept { return wire_version_; }
    void set_wire_version(std::optional<std::int32_t> version) noexcept { wire_version_ = version; }

    // The error that caused this one, if any.
    const Error* source() const noexcept { return source_.get(); }
    Error with_source(Error source) &&;

    const bson::RawDocumentBuf* server_response() const noexcept { return server_response_.get(); }
    // Attaches a copy of the reply unless one is attached already.
    Error with_server_response(bson::RawDocument reply) &&;

    // Removes what the server said about data, through the whole source chain.
    void redact();

    // Io and ConnectionPoolCleared; this error's own kind only.
    bool is_network_error() const noexcept;
    // An Io error whose I/O error is not a time-out.
    bool is_non_timeout_network_error() const noexcept;
    // Network errors met while a connection is being made count as server overload.
    Error with_backpressure_labels() &&;

    // Whether this error or any error down its source chain carries the label.
    bool contains_label(std::string_view label) const;
    // The server code that stands for this error, looking down the source chain.
    std::optional<std::int32_t> sdam_code() const;
    bool should_add_retryable_write_label(std::optional<std::int32_t> max_wire_version,
                                          bool is_router) const;

    // Adds the labels a failed attempt earns by the session's transaction phase; returns
    // whether the session's transaction pin has to be released.
    bool add_labels(operation::Retryability retryability, std::optional<TransactionPhase> session,
                    const std::optional<AttemptConnection>& connection);

    template <LabellingSession S>
    void add_labels_and_update_pin(operation::Retryability retryability, S* session,
                                   const std::optional<AttemptConnection>& connection) {
        const std::optional<TransactionPhase> phase =
            session != nullptr ? std::optional(session->transaction_phase()) : std::nullopt;
        if (add_labels(retryability, phase, connection) && session != nullptr) {
            session->clear_transaction_pin();
        }
    }

    // "Kind: {}, labels: {}, source: {}, server response: {}".
    std::string to_string() const;
    // The error as the tool reports it: this error's text, caused by its source chain.
    common::Error to_common() const;

  private:
    std::unique_ptr<ErrorKind> kind_;
    std::set<std::string, std::less<>> labels_;
    std::optional<std::int32_t> wire_version_;
    std::unique_ptr<Error> source_;
    std::unique_ptr<bson::RawDocumentBuf> server_response_;
};

void debug_fmt(common::DebugWriter& w, const Error& e);

template <class T>
using Result = common::Result<T, Error>;

// The error of an I/O operation; shared between copies of a driver error.
class IoError {
  public:
    explicit IoError(std::error_code code, std::string message = {})
        : code_(code), message_(std::move(message)) {}

    const std::error_code& code() const noexcept { return code_; }
    bool is_timeout() const noexcept { return code_ == std::errc::timed_out; }
    // The explicit message when there is one, else the system's text of the code.
    std::string to_string() const { return message_.empty() ? code_.message() : message_; }

  private:
    std::error_code code_;
    std::string message_;
};
void debug_fmt(common::DebugWriter& w, const IoError& e);

// Which file of the database's file-storage convention a failure concerns.
struct BlobletFileIdentifier {
    struct Filename {
        std::string name;
    };
    struct Id {
        bson::Value id;
    };
    std::variant<Filename, Id> value;
};
void debug_fmt(common::DebugWriter& w, const BlobletFileIdentifier& id);

// Failures of the file-storage convention.
struct BlobletErrorKind {
    struct FileNotFound {
        BlobletFileIdentifier identifier;
    };
    struct RevisionNotFound {
        std::int32_t revision = 0;
    };
    struct MissingChunk {
        std::uint32_t n = 0;
    };
    struct UploadStreamClosed {};
    struct WrongSizeChunk {
        std::uint64_t actual_size = 0;
        std::uint32_t expected_size = 0;
        std::uint32_t n = 0;
    };
    struct WrongNumberOfChunks {
        std::uint32_t actual_number = 0;
        std::uint32_t expected_number = 0;
    };
    struct AbortError {
        std::optional<Error> original_error;
        Error delete_error;
    };
    struct WriteInProgress {};

    std::variant<FileNotFound, RevisionNotFound, MissingChunk, UploadStreamClosed, WrongSizeChunk,
                 WrongNumberOfChunks, AbortError, WriteInProgress>
        value;
};
void debug_fmt(common::DebugWriter& w, const BlobletErrorKind& kind);

// What went wrong, with its data. The alternatives are declared in this order; each prints
// its own display text (see to_string()).
class ErrorKind {
  public:
    struct InvalidArgument {
        std::string message;
    };
    struct Authentication {
        std::string message;
    };
    struct BsonDeserialization {
        bson::Error error;
    };
    struct BsonSerialization {
        bson::Error error;
    };
    struct InsertMany {
        InsertManyError error;
    };
    struct BulkWrite {
        bulk_write::BulkWriteError error;
    };
    struct Command {
        CommandError error;
    };
    struct DnsResolve {
        std::string message;
    };
    struct Bloblet {
        BlobletErrorKind error;
    };
    struct Internal {
        std::string message;
    };
    struct Io {
        std::shared_ptr<const IoError> error;
    };
    struct ConnectionPoolCleared {
        std::string message;
    };
    struct InvalidResponse {
        std::string message;
    };
    struct ServerSelection {
        std::string message;
    };
    struct SessionsNotSupported {};
    struct InvalidTlsConfig {
        std::string message;
    };
    struct Write {
        WriteFailure failure;
    };
    struct Transaction {
        std::string message;
    };
    struct IncompatibleServer {
        std::string message;
    };
    struct MissingResumeToken {};
    struct Custom {
        std::shared_ptr<const std::any> payload;
    };
    struct Shutdown {};

    using Variant =
        std::variant<InvalidArgument, Authentication, BsonDeserialization, BsonSerialization,
                     InsertMany, BulkWrite, Command, DnsResolve, Bloblet, Internal, Io,
                     ConnectionPoolCleared, InvalidResponse, ServerSelection, SessionsNotSupported,
                     InvalidTlsConfig, Write, Transaction, IncompatibleServer, MissingResumeToken,
                     Custom, Shutdown>;

    template <class K>
    static constexpr bool is_alternative = []<class... A>(std::variant<A...>*) {
        return (std::is_same_v<K, A> || ...);
    }(static_cast<Variant*>(nullptr));

    // From any one of the alternatives (exactly; no conversions).
    template <class K>
    requires is_alternative<std::decay_t<K>> ErrorKind(K&& kind) : value_(std::forward<K>(kind)) {}

    // A raw-document or value-access failure of the BSON layer, met while reading a reply.
    static ErrorKind from(const bson::Error& error);
    // An I/O failure, held in a new shared holder.
    static ErrorKind from(IoError error);

    template <class K>
    const K* get_if() const noexcept {
        return std::get_if<K>(&value_);
    }
    template <class K>
    K* get_if() noexcept {
        return std::get_if<K>(&value_);
    }
    template <class K>
    bool is() const noexcept {
        return std::holds_alternative<K>(value_);
    }
    const Variant& value() const noexcept { return value_; }
    Variant& value() noexcept { return value_; }

    // The kind's display text.
    std::string to_string() const;

    // The write-concern error that a Write or InsertMany kind carries, if any.
    const WriteConcernError* write_concern_error() const noexcept;

  private:
    Variant value_;
};
void debug_fmt(common::DebugWriter& w, const ErrorKind& kind);

// Puts a value into a driver message in its own form: a text quoted, anything else as its
// text form. It hides nothing.
template <class T>
struct Redact {
    const T& value;
};
template <class T>
Redact(const T&) -> Redact<T>;

}  // namespace vantudb::error

template <class T>
struct fmt::formatter<vantudb::error::Redact<T>> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const vantudb::error::Redact<T>& r, Context& ctx) const {
        if constexpr (std::is_convertible_v<const T&, std::string_view>) {
            return fmt::formatter<std::string_view>::format(common::quote(r.value), ctx);
        } else {
            return fmt::formatter<std::string_view>::format(fmt::format("{}", r.value), ctx);
        }
    }
};

template <>
struct fmt::formatter<vantudb::error::Error> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const vantudb::error::Error& e, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
    }
};
