#pragma once
// The documents of one cursor batch, read in place from the reply that carried them.
//
// A batch is checked whole before any of its documents is handed out: a batch with one bad
// item is dropped as a unit, so a caller never sees half of a batch that the server sent
// wrong, and nothing of an earlier batch is lost with it.

#include <cstddef>
#include <optional>
#include <vector>

#include "bson/raw.hpp"
#include "vantudb/error/error.hpp"

namespace vantudb::cursor::stream {

class Batch {
  public:
    Batch() = default;

    // The "cursor"."firstBatch" (or, without one, "nextBatch") documents of a reply body.
    static error::Result<Batch> parse(bson::RawDocumentBuf reply);

    bool empty() const { return next_ == documents_.size(); }
    std::size_t remaining() const { return documents_.size() - next_; }

    // The next document, a view into the reply buffer that lives as long as the batch.
    std::optional<bson::RawDocument> pop_front() {
        if (empty())
            return std::nullopt;
        return documents_[next_++];
    }

  private:
    bson::RawDocumentBuf reply_;
    std::vector<bson::RawDocument> documents_;
    std::size_t next_ = 0;
};

}  // namespace vantudb::cursor::stream
