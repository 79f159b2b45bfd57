#pragma once
// The documents of one cursor batch, read in place from the reply that carried them.
//
// A batch's items are checked whole before any of its documents is handed out: a batch with one
// item that is no document is dropped as a unit, so a caller never sees half of a batch that the
// server sent wrong, and nothing of an earlier batch is lost with it. What a document holds is
// checked when it is decoded, so that a bad value fails that document alone.

#include <cstddef>
#include <optional>

#include "bson/raw.hpp"
#include "vantudb/error/error.hpp"

namespace vantudb::cursor::stream {

class Batch {
  public:
    Batch() = default;

    // The "cursor"."firstBatch" (or, without one, "nextBatch") documents of a reply body.
    static error::Result<Batch> parse(bson::RawDocumentBuf reply);

    bool empty() const { return remaining_ == 0; }
    std::size_t remaining() const { return remaining_; }

    // The next document, a view into the reply buffer that lives as long as the batch.
    std::optional<bson::RawDocument> pop_front();

    // Whether the reply's structure has been checked at every depth, so that its documents
    // decode with only their contents checked.
    bool structure_checked() const { return structure_checked_; }

  private:
    bson::RawDocumentBuf reply_;
    // Where the next item's element starts in the reply; parse() has checked every item from
    // there on, so stepping over them needs no checks again.
    std::size_t next_ = 0;
    std::size_t remaining_ = 0;
    bool structure_checked_ = false;
};

}  // namespace vantudb::cursor::stream
