#include "vantudb/cursor/batch.hpp"

#include <string>
#include <utility>

namespace vantudb::cursor::stream {

namespace {

error::Error invalid(std::string message) {
    return error::Error(error::ErrorKind::InvalidResponse{std::move(message)});
}

}  // namespace

error::Result<Batch> Batch::parse(bson::RawDocumentBuf reply) {
    Batch batch;
    batch.reply_ = std::move(reply);  // the views below point into this buffer, which a move keeps

    auto cursor = batch.reply_.get_document("cursor");
    if (!cursor)
        return ::common::err(invalid("missing cursor subdocument"));
    auto found = cursor->get("firstBatch");
    if (!found)
        return ::common::err(invalid(found.error().to_string()));
    std::optional<bson::RawElement> element = *found;
    if (!element) {
        // A reply that cannot be read up to "nextBatch" has no batch to give.
        auto next = cursor->get("nextBatch");
        if (next)
            element = *next;
    }
    if (!element)
        return ::common::err(invalid("missing firstBatch/nextBatch"));
    auto array = element->as_array();
    if (!array)
        return ::common::err(invalid("invalid firstBatch/nextBatch"));

    for (const auto& item : *array) {
        if (!item)
            return ::common::err(invalid(item.error().to_string()));
        auto document = item->as_document();
        if (!document)
            return ::common::err(invalid("invalid cursor batch item"));
        batch.documents_.push_back(*document);
    }
    return batch;
}

}  // namespace vantudb::cursor::stream
