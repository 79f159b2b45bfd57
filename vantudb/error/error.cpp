/*
 * Errors for the driver. An Error holds a heap-allocated ErrorKind, a set of labels, a wire
 * version, an optional source Error forming a chain, and optionally a stored server reply.
 * Constructors fold in any write-concern labels. with_source and with_server_response are called
 * on an rvalue and return the error itself, so they can be chained. contains_label, sdam_code,
 * redact and to_common walk the whole source chain. add_labels decides the retry and transaction
 * labels from the operation's retryability, the transaction phase and the connection's wire
 * version and router flag. ErrorKind wraps a variant whose alternatives each have their own text
 * in to_string and their own form in debug_fmt.
 */
#include "vantudb/error/error.hpp"

#include <fmt/format.h>

#include "bson/debug.hpp"

namespace vantudb::error {

namespace {

// Combines several lambdas into one visitor, so std::visit picks the overload by alternative type;
// the deduction guide below lets it be built without naming the types.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// A deep copy of a source, so each copied Error owns its own chain; null stays null.
std::unique_ptr<Error> copy_of(const std::unique_ptr<Error>& e) {
    return e ? std::make_unique<Error>(*e) : nullptr;
}

}  // namespace

// ---- construction ----

Error::Error(ErrorKind kind) : Error(std::move(kind), std::vector<std::string>{}) {}

// A missing label gives an empty label list.
Error::Error(ErrorKind kind, std::optional<std::string> label)
    : Error(std::move(kind),
            label ? std::vector<std::string>{std::move(*label)} : std::vector<std::string>{}) {}

// Labels from the list, with duplicates merged, and then any write-concern error's labels are
// added. So contains_label sees them even though add_label was never called for them.
Error::Error(ErrorKind kind, const std::vector<std::string>& labels)
    : kind_(std::make_unique<ErrorKind>(std::move(kind))), labels_(labels.begin(), labels.end()) {
    if (const WriteConcernError* wce = kind_->write_concern_error()) {
        labels_.insert(wce->labels.begin(), wce->labels.end());
    }
}

// A deep copy: the kind, the whole source chain through copy_of, and the stored reply are all
// duplicated.
Error::Error(const Error& other)
    : kind_(std::make_unique<ErrorKind>(*other.kind_)),
      labels_(other.labels_),
      wire_version_(other.wire_version_),
      source_(copy_of(other.source_)),
      server_response_(other.server_response_
                           ? std::make_unique<bson::RawDocumentBuf>(*other.server_response_)
                           : nullptr) {}

Error::Error(Error&& other) noexcept = default;

// Builds a full copy first and then move-assigns it; the self-assignment check skips that work.
Error& Error::operator=(const Error& other) {
    if (this != &other)
        *this = Error(other);
    return *this;
}

Error& Error::operator=(Error&& other) noexcept = default;

Error::~Error() {
    // Unlink the chain first so that a long chain is freed in a loop, not by recursion.
    std::unique_ptr<Error> next = std::move(source_);
    // Each step moves the next link out before the previous one is destroyed, so each destructor
    // that runs finds its source_ already null.
    while (next)
        next = std::move(next->source_);
}

Error Error::invalid_argument(std::string message) {
    return Error(ErrorKind::InvalidArgument{std::move(message)});
}

Error Error::authentication_error(std::string_view mechanism, std::string_view reason) {
    return Error(ErrorKind::Authentication{fmt::format("{} failure: {}", mechanism, reason)});
}

Error Error::invalid_authentication_response(std::string_view mechanism) {
    return authentication_error(mechanism, "invalid server response");
}

Error Error::from_resolve_error(std::string resolver_message) {
    return Error(ErrorKind::DnsResolve{std::move(resolver_message)});
}

// Gives the same DnsResolve kind as from_resolve_error.
Error Error::from_resolve_proto_error(std::string resolver_message) {
    return Error(ErrorKind::DnsResolve{std::move(resolver_message)});
}

// Affects only this error's own labels, not those of its sources, and ignores a label that is
// already present.
void Error::add_label(std::string_view label) {
    if (!labels_.contains(label))
        labels_.emplace(label);
}

// Replaces any earlier source, which is then freed.
Error Error::with_source(Error source) && {
    source_ = std::make_unique<Error>(std::move(source));
    return std::move(*this);
}

// Only the first reply is kept; later calls leave it as it was.
Error Error::with_server_response(bson::RawDocument reply) && {
    if (!server_response_) {
        server_response_ =
            std::make_unique<bson::RawDocumentBuf>(bson::RawDocumentBuf::from_raw(reply));
    }
    return std::move(*this);
}

// ---- redaction ----

void Error::redact() {
    // Goes over this error and every source. Each stored reply is replaced by {redacted: true}, or
    // left unchanged if that document cannot be built. Only Command, Write, InsertMany and
    // BulkWrite payloads are redacted.
    for (Error* e = this; e != nullptr; e = e->source_.get()) {
        if (e->server_response_) {
            bson::Document redacted;
            redacted.insert("redacted", true);
            auto buf = bson::RawDocumentBuf::from_document(redacted);
            if (buf)
                *e->server_response_ = std::move(buf).value();
        }
        std::visit(Overloaded{
                       [](ErrorKind::Command& k) { k.error.redact(); },
                       [](ErrorKind::Write& k) { k.failure.redact(); },
                       [](ErrorKind::InsertMany& k) { k.error.redact(); },
                       [](ErrorKind::BulkWrite& k) { k.error.redact(); },
                       [](auto&) {},
                   },
                   e->kind_->value());
    }
}

// ---- classification ----

bool Error::is_network_error() const noexcept {
    // A cleared connection pool counts as a network error here too.
    return kind_->is<ErrorKind::Io>() || kind_->is<ErrorKind::ConnectionPoolCleared>();
}

bool Error::is_non_timeout_network_error() const noexcept {
    const auto* io = kind_->get_if<ErrorKind::Io>();
    // Narrower than is_network_error: ConnectionPoolCleared, an Io kind with no error, and
    // timeouts all give false.
    return io != nullptr && io->error != nullptr && !io->error->is_timeout();
}

Error Error::with_backpressure_labels() && {
    // Only network errors get both labels; any other error is returned unchanged.
    if (is_network_error()) {
        add_label(SYSTEM_OVERLOADED_ERROR);
        add_label(RETRYABLE_ERROR);
    }
    return std::move(*this);
}

bool Error::contains_label(std::string_view label) const {
    // Searches the whole source chain, not just this error.
    for (const Error* e = this; e != nullptr; e = e->source()) {
        if (e->labels_.contains(label))
            return true;
    }
    return false;
}

std::optional<std::int32_t> Error::sdam_code() const {
    // Returns the first code found, from the outermost error inwards, checking the Command kind
    // before a write-concern error at each level. For example, an Io error whose source is a
    // Command error with code 43 gives 43.
    for (const Error* e = this; e != nullptr; e = e->source()) {
        if (const auto* command = e->kind_->get_if<ErrorKind::Command>()) {
            return command->error.code;
        }
        if (const WriteConcernError* wce = e->kind_->write_concern_error())
            return wce->code;
    }
    return std::nullopt;
}

bool Error::should_add_retryable_write_label(std::optional<std::int32_t> max_wire_version,
                                             bool is_router) const {
    // With no wire version, or one above 8, only network errors qualify. Otherwise a network error
    // qualifies, and so does a code in RETRYABLE_WRITE_CODES, unless a router reports a
    // write-concern error on this error's own kind.
    if (!max_wire_version || *max_wire_version > 8)
        return is_network_error();
    if (is_network_error())
        return true;
    if (is_router && kind_->write_concern_error() != nullptr)
        return false;
    const std::optional<std::int32_t> code = sdam_code();
    return code && code_in(RETRYABLE_WRITE_CODES, *code);
}

bool Error::add_labels(operation::Retryability retryability,
                       std::optional<TransactionPhase> session,
                       const std::optional<AttemptConnection>& connection) {
    // Without connection information the wire version is unknown and the server counts as not a
    // router, so only network errors can get the retryable-write label.
    const std::optional<std::int32_t> wire =
        connection ? connection->max_wire_version : std::nullopt;
    const bool is_router = connection && connection->is_router;
    const bool transient_kind = is_network_error() || kind_->is<ErrorKind::ServerSelection>();

    // No session is treated like phase None for labelling, but the function then returns false.
    switch (session.value_or(TransactionPhase::None)) {
        case TransactionPhase::None:
            if (retryability == operation::Retryability::Write &&
                should_add_retryable_write_label(wire, is_router)) {
                add_label(RETRYABLE_WRITE_ERROR);
            }
            break;
        case TransactionPhase::Starting:
        case TransactionPhase::InProgress:
            if (transient_kind)
                add_label(TRANSIENT_TRANSACTION_ERROR);
            break;
        case TransactionPhase::Committed: {
            if (should_add_retryable_write_label(wire, is_router))
                add_label(RETRYABLE_WRITE_ERROR);
            // Skipped when the transient label is already anywhere in the chain. For example, in
            // phase Committed a network error first gets the retryable-write label, then the
            // unknown-commit label.
            if (!contains_label(TRANSIENT_TRANSACTION_ERROR)) {
                const std::optional<std::int32_t> code = sdam_code();
                if (transient_kind || contains_label(RETRYABLE_WRITE_ERROR) ||
                    (code && code_in(UNKNOWN_COMMIT_RESULT_CODES, *code))) {
                    add_label(UNKNOWN_TRANSACTION_COMMIT_RESULT);
                }
            }
            break;
        }
        case TransactionPhase::Aborted:
            if (should_add_retryable_write_label(wire, is_router))
                add_label(RETRYABLE_WRITE_ERROR);
            break;
    }
    // Returns true only inside a session, and only when the chain carries either transaction
    // label.
    return session.has_value() && (contains_label(TRANSIENT_TRANSACTION_ERROR) ||
                                   contains_label(UNKNOWN_TRANSACTION_COMMIT_RESULT));
}

// ---- texts ----

std::string Error::to_string() const {
    // The text reads "Kind: …, labels: …, source: Some(…)/None, server response: …". The source is
    // written in its debug form, and the wire version is not included.
    std::string out = "Kind: ";
    out += kind_->to_string();
    out += ", labels: ";
    common::append_debug(out, labels_);
    out += ", source: ";
    if (source_) {
        out += "Some(";
        common::append_debug(out, *source_);
        out += ")";
    } else {
        out += "None";
    }
    out += ", server response: ";
    if (server_response_) {
        out += "Some(";
        common::append_debug(out, server_response_->view());
        out += ")";
    } else {
        out += "None";
    }
    return out;
}

common::Error Error::to_common() const {
    // Build from the innermost cause outwards, without recursion.
    std::vector<const Error*> chain;
    // The chain is listed from the outermost error inwards and then built in reverse. For a chain
    // A→B this first makes Error(B), then Error(A, Error(B)). out is always set, because the chain
    // holds at least this error.
    for (const Error* e = this; e != nullptr; e = e->source())
        chain.push_back(e);
    std::optional<common::Error> out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        out = out ? common::Error((*it)->to_string(), std::move(*out))
                  : common::Error((*it)->to_string());
    }
    return std::move(*out);
}

void debug_fmt(common::DebugWriter& w, const Error& e) {
    // Unlike to_string, the debug form includes the wire version, and it prints the source through
    // its own debug_fmt.
    const bson::RawDocumentBuf* reply = e.server_response();
    w.record("Error")
        .field("kind", e.kind())
        .field("labels", e.labels())
        .field("wire_version", e.wire_version())
        .field("source", common::debug_with([&e](common::DebugWriter& out) {
                   if (e.source() != nullptr) {
                       out.tuple("Some").field(*e.source());
                   } else {
                       out.write("None");
                   }
               }))
        .field("server_response", common::debug_with([reply](common::DebugWriter& out) {
                   if (reply != nullptr) {
                       out.tuple("Some").field(reply->view());
                   } else {
                       out.write("None");
                   }
               }));
}

void debug_fmt(common::DebugWriter& w, const IoError& e) {
    // Shows the error category name and numeric code next to the message.
    w.record("IoError")
        .field("category", std::string_view(e.code().category().name()))
        .field("code", e.code().value())
        .field("message", e.to_string());
}

void debug_fmt(common::DebugWriter& w, const BlobletFileIdentifier& id) {
    // Prints either the file name or the id, whichever alternative the identifier holds.
    std::visit(
        Overloaded{
            [&w](const BlobletFileIdentifier::Filename& f) { w.tuple("Filename").field(f.name); },
            [&w](const BlobletFileIdentifier::Id& i) { w.tuple("Id").field(i.id); },
        },
        id.value);
}

void debug_fmt(common::DebugWriter& w, const BlobletErrorKind& kind) {
    using K = BlobletErrorKind;
    std::visit(Overloaded{
                   [&w](const K::FileNotFound& k) {
                       w.record("FileNotFound").field("identifier", k.identifier);
                   },
                   [&w](const K::RevisionNotFound& k) {
                       w.record("RevisionNotFound").field("revision", k.revision);
                   },
                   [&w](const K::MissingChunk& k) { w.record("MissingChunk").field("n", k.n); },
                   [&w](const K::UploadStreamClosed&) { w.write("UploadStreamClosed"); },
                   [&w](const K::WrongSizeChunk& k) {
                       w.record("WrongSizeChunk")
                           .field("actual_size", k.actual_size)
                           .field("expected_size", k.expected_size)
                           .field("n", k.n);
                   },
                   [&w](const K::WrongNumberOfChunks& k) {
                       w.record("WrongNumberOfChunks")
                           .field("actual_number", k.actual_number)
                           .field("expected_number", k.expected_number);
                   },
                   [&w](const K::AbortError& k) {
                       w.record("AbortError")
                           .field("original_error", k.original_error)
                           .field("delete_error", k.delete_error);
                   },
                   [&w](const K::WriteInProgress&) { w.write("WriteInProgress"); },
               },
               kind.value);
}

// ---- kinds ----

ErrorKind ErrorKind::from(const bson::Error& error) {
    // Only value-access errors are reworded; any other bson error keeps its own text. A missing
    // key "n" gives `error at key: "n": value not present`.
    if (error.kind() != bson::ErrorKind::ValueAccess) {
        return InvalidResponse{error.to_string()};
    }
    std::string message = "error at key: \"";
    message += error.key();
    message += "\": ";
    switch (error.access_kind()) {
        case bson::ValueAccessKind::NotPresent:
            message += "value not present";
            break;
        case bson::ValueAccessKind::UnexpectedType:
            message += fmt::format(" unexpected element type: {}, expected: {}",
                                   bson::element_type_name(error.found()),
                                   bson::element_type_name(error.expected()));
            break;
        case bson::ValueAccessKind::Undecodable:
            message += ": ";
            message += error.cause_message();
            break;
    }
    return InvalidResponse{std::move(message)};
}

ErrorKind ErrorKind::from(IoError error) {
    // The IoError is held through a shared pointer to const, so copies of the kind share one
    // IoError.
    return Io{std::make_shared<const IoError>(std::move(error))};
}

const WriteConcernError* ErrorKind::write_concern_error() const noexcept {
    // Only Write and InsertMany kinds can carry a write-concern error. The pointer points into
    // this kind and is valid only while the kind lives.
    if (const auto* write = get_if<Write>())
        return write->failure.write_concern_error();
    if (const auto* many = get_if<InsertMany>()) {
        return many->error.write_concern_error ? &*many->error.write_concern_error : nullptr;
    }
    return nullptr;
}

namespace {

// The text of a custom payload, when it holds one.
const std::string* custom_text(const std::any* payload, std::string& scratch) {
    // A std::string payload is returned as is. A const char* (null becomes empty) or a string_view
    // is copied into scratch, so the result may point into scratch. Any other type, or no payload,
    // gives null.
    if (payload == nullptr)
        return nullptr;
    if (const auto* s = std::any_cast<std::string>(payload))
        return s;
    if (const auto* p = std::any_cast<const char*>(payload)) {
        scratch = *p != nullptr ? *p : "";
        return &scratch;
    }
    if (const auto* v = std::any_cast<std::string_view>(payload)) {
        scratch = *v;
        return &scratch;
    }
    return nullptr;
}

}  // namespace

std::string ErrorKind::to_string() const {
    return std::visit(
        Overloaded{
            [](const InvalidArgument& k) {
                return "An invalid argument was provided: " + k.message;
            },
            [](const Authentication& k) { return k.message; },
            [](const BsonDeserialization& k) { return k.error.to_string(); },
            [](const BsonSerialization& k) { return k.error.to_string(); },
            [](const InsertMany& k) {
                return "An error occurred when trying to execute an insert_many operation: " +
                       common::debug_string(k.error);
            },
            [](const BulkWrite& k) {
                return "An error occurred when executing Client::bulk_write: " +
                       common::debug_string(k.error);
            },
            [](const Command& k) { return "Command failed: " + k.error.to_string(); },
            [](const DnsResolve& k) {
                return "An error occurred during DNS resolution: " + k.message;
            },
            [](const Bloblet& k) { return common::debug_string(k.error); },
            [](const Internal& k) { return "Internal error: " + k.message; },
            [](const Io& k) {
                // An Io kind with no error gives just "I/O error: ".
                return "I/O error: " + (k.error ? k.error->to_string() : std::string());
            },
            [](const ConnectionPoolCleared& k) { return k.message; },
            [](const InvalidResponse& k) {
                return "The server returned an invalid reply to a database operation: " + k.message;
            },
            [](const ServerSelection& k) { return k.message; },
            [](const SessionsNotSupported&) {
                return std::string(
                    "Attempted to start a session on a deployment that does not support "
                    "sessions");
            },
            [](const InvalidTlsConfig& k) { return k.message; },
            [](const Write& k) {
                return "An error occurred when trying to execute a write operation: " +
                       common::debug_string(k.failure);
            },
            [](const Transaction& k) { return k.message; },
            [](const IncompatibleServer& k) {
                return "The server does not support a database operation: " + k.message;
            },
            [](const MissingResumeToken&) {
                return std::string(
                    "Cannot provide resume functionality when the resume token is missing");
            },
            [](const Custom& k) {
                // scratch is declared here so it outlives the use of text, which may point into
                // it.
                std::string scratch;
                const std::string* text = custom_text(k.payload.get(), scratch);
                return text != nullptr ? "Custom user error: " + *text
                                       : std::string("Custom user error");
            },
            [](const Shutdown&) { return std::string("Client has been shut down"); },
        },
        value_);
}

void debug_fmt(common::DebugWriter& w, const ErrorKind& kind) {
    using K = ErrorKind;
    // Shared form for the kinds that carry only a message: a record with one "message" field.
    const auto message = [&w](std::string_view name, const std::string& text) {
        w.record(name).field("message", text);
    };
    std::visit(
        Overloaded{
            [&](const K::InvalidArgument& k) { message("InvalidArgument", k.message); },
            [&](const K::Authentication& k) { message("Authentication", k.message); },
            [&](const K::BsonDeserialization& k) {
                w.tuple("BsonDeserialization").field(k.error.to_string());
            },
            [&](const K::BsonSerialization& k) {
                w.tuple("BsonSerialization").field(k.error.to_string());
            },
            [&](const K::InsertMany& k) { w.tuple("InsertMany").field(k.error); },
            [&](const K::BulkWrite& k) { w.tuple("BulkWrite").field(k.error); },
            [&](const K::Command& k) { w.tuple("Command").field(k.error); },
            [&](const K::DnsResolve& k) { message("DnsResolve", k.message); },
            [&](const K::Bloblet& k) { w.tuple("Bloblet").field(k.error); },
            [&](const K::Internal& k) { message("Internal", k.message); },
            [&](const K::Io& k) {
                if (k.error) {
                    w.tuple("Io").field(*k.error);
                } else {
                    w.write("Io");
                }
            },
            [&](const K::ConnectionPoolCleared& k) { message("ConnectionPoolCleared", k.message); },
            [&](const K::InvalidResponse& k) { message("InvalidResponse", k.message); },
            [&](const K::ServerSelection& k) { message("ServerSelection", k.message); },
            [&](const K::SessionsNotSupported&) { w.write("SessionsNotSupported"); },
            [&](const K::InvalidTlsConfig& k) { message("InvalidTlsConfig", k.message); },
            [&](const K::Write& k) { w.tuple("Write").field(k.failure); },
            [&](const K::Transaction& k) { message("Transaction", k.message); },
            [&](const K::IncompatibleServer& k) { message("IncompatibleServer", k.message); },
            [&](const K::MissingResumeToken&) { w.write("MissingResumeToken"); },
            // The payload is opaque: it may be of any type.
            [&](const K::Custom&) {
                w.tuple("Custom").field(
                    common::debug_with([](common::DebugWriter& out) { out.write("Any { .. }"); }));
            },
            [&](const K::Shutdown&) { w.write("Shutdown"); },
        },
        kind.value());
}

}  // namespace vantudb::error
