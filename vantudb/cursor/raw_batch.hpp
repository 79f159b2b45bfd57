#pragma once
// The driver side of one server cursor, without the I/O: which document comes next, when a
// getMore is due and with what, what a getMore's outcome changes, and whether dropping the
// cursor must kill the server cursor. The asynchronous cursor runs the getMore commands and the
// kill through the executor and feeds their outcomes back here.
//
// `Pin` is the handle of the connection pinned to the cursor (load-balanced deployments); the
// cursor holds it until the server cursor is gone.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "bson/raw.hpp"
#include "vantudb/cursor/batch.hpp"
#include "vantudb/error/error.hpp"
#include "vantudb/operation/cursor_opening.hpp"
#include "vantudb/operation/get_more.hpp"

namespace vantudb::cursor::raw_batch {

using common::CursorInformation;
using common::CursorSpecification;
using common::ResumeToken;

// Server codes that say the server cursor is gone: CursorNotFound and CursorKilled.
inline bool ends_cursor(const error::Error& e) {
    const auto* command = e.kind().get_if<error::ErrorKind::Command>();
    return command != nullptr && (command->error.code == 43 || command->error.code == 237);
}

// What the next poll has to do.
struct NextDocument {
    bson::RawDocument document;  // valid until the next advance
};
template <class Pin>
struct NeedGetMore {
    const CursorInformation* info;  // the cursor's own, valid until the outcome is fed back
    const Pin* pin;                 // the pinned connection to run it on, if any
};
struct End {};

// The kill of a server cursor dropped before its end: the cursor's latest id and namespace, the
// server that holds it, and its pinned connection while that is good.
template <class Pin>
struct KillCursors {
    CursorInformation info;
    std::optional<Pin> pin;
};

template <class Pin>
class RawBatchCursor {
  public:
    enum class PinState : std::uint8_t { Unpinned, Valid, Invalid };
    using Step = std::variant<NextDocument, NeedGetMore<Pin>, End, error::Error>;

    RawBatchCursor(CursorSpecification opening, std::optional<Pin> pin)
        : info_(std::move(opening.info)),
          pending_(std::move(opening.initial_reply)),
          token_(std::move(opening.post_batch_resume_token)),
          pin_(std::move(pin)),
          pin_state_(pin_ ? PinState::Valid : PinState::Unpinned),
          exhausted_(info_.id == 0) {}

    // The next document, the getMore to run, the end, or the error of a batch that did not
    // read (that batch is dropped; the next advance goes on from there).
    Step advance() {
        for (;;) {
            if (auto document = batch_.pop_front())
                return NextDocument{*document};
            if (pending_) {
                auto parsed = stream::Batch::parse(std::move(*pending_));
                pending_.reset();
                if (!parsed)
                    return std::move(parsed).error();
                batch_ = std::move(parsed).value();
                continue;  // an empty batch goes straight on
            }
            if (exhausted_ || pin_state_ == PinState::Invalid)
                return End{};
            return NeedGetMore<Pin>{&info_, pin_state_ == PinState::Valid ? &*pin_ : nullptr};
        }
    }

    // The next document of the batch at hand, if it has one: the usual poll, which needs
    // neither a reply parsed nor a getMore.
    std::optional<bson::RawDocument> next_in_batch() { return batch_.pop_front(); }
    // Whether the documents of the batch at hand lie in a reply whose structure was checked.
    bool batch_structure_checked() const { return batch_.structure_checked(); }

    // Applies a getMore's outcome; an error is handed back for the poll to report.
    std::optional<error::Error> complete_get_more(error::Result<results::GetMoreResult> outcome) {
        if (!outcome) {
            error::Error e = std::move(outcome).error();
            if (ends_cursor(e)) {
                exhausted_ = true;
                release_pin();
            } else if (e.is_network_error() && pin_state_ == PinState::Valid) {
                pin_state_ = PinState::Invalid;  // the handle stays until the cursor goes
            }
            return e;
        }
        results::GetMoreResult& result = *outcome;
        pending_ = std::move(result.batch);
        token_ = std::move(result.post_batch_resume_token);
        if (result.exhausted) {
            exhausted_ = true;
            release_pin();
        } else {
            info_.id = result.id;
        }
        info_.ns = std::move(result.ns);
        return std::nullopt;
    }

    // The kill that a drop now must send: none once the server cursor is gone or its pinned
    // connection broke, and only once.
    std::optional<KillCursors<Pin>> take_kill() {
        if (exhausted_ || pin_state_ == PinState::Invalid)
            return std::nullopt;
        exhausted_ = true;
        std::optional<Pin> pin = std::move(pin_);
        release_pin();
        return KillCursors<Pin>{info_, std::move(pin)};
    }

    bool exhausted() const { return exhausted_; }
    PinState pin_state() const { return pin_state_; }
    const CursorInformation& info() const { return info_; }
    const std::optional<ResumeToken>& post_batch_resume_token() const { return token_; }

  private:
    void release_pin() {
        pin_.reset();
        pin_state_ = PinState::Unpinned;
    }

    CursorInformation info_;
    stream::Batch batch_;
    std::optional<bson::RawDocumentBuf> pending_;  // a reply not taken apart yet
    std::optional<ResumeToken> token_;
    std::optional<Pin> pin_;
    PinState pin_state_;
    bool exhausted_;
};

// A yielded document as the caller's Document; a document that does not decode is reported
// once (BsonDeserialization) and the cursor goes on after it. A document of a reply whose
// structure was checked has only its contents checked.
inline error::Result<bson::Document> decode(bson::RawDocument document, bool structure_checked) {
    auto decoded = structure_checked ? bson::detail::raw_to_document_structure_validated(document)
                                     : document.to_document();
    if (!decoded)
        return ::common::err(error::Error(error::ErrorKind::BsonDeserialization{decoded.error()}));
    return std::move(decoded).value();
}

}  // namespace vantudb::cursor::raw_batch
