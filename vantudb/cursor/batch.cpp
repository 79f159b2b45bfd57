#include "vantudb/cursor/batch.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace vantudb::cursor::stream {

namespace {

error::Error invalid(std::string message) {
    return error::Error(error::ErrorKind::InvalidResponse{std::move(message)});
}

// A document item of a checked array: a type byte, a NUL-terminated key, then the document,
// whose length prefix is in place.
struct Item {
    const std::uint8_t* document;
    std::size_t length;  // of the document
    std::size_t size;    // of the whole item
};

Item read_item(const std::uint8_t* at) {
    // Keys are short: a loop costs less than a call to strlen.
    std::size_t key_size = 0;
    while (at[1 + key_size] != 0)
        ++key_size;
    const std::uint8_t* document = at + 2 + key_size;
    std::int32_t length;
    std::memcpy(&length, document, 4);
    return {document, static_cast<std::size_t>(length),
            2 + key_size + static_cast<std::size_t>(length)};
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

    // A reply read from a connection had its structure checked on arrival, and says so for free;
    // what the documents hold is checked when each is decoded, so that one bad document is
    // reported alone.
    batch.structure_checked_ = batch.reply_.validate_structure().ok();
    const std::span<const std::uint8_t> items = array->as_bytes();
    std::size_t count = 0;
    if (batch.structure_checked_) {
        // Every element is well formed: only the types are left to look at.
        std::size_t at = 4;
        while (items[at] != 0) {
            if (items[at] != static_cast<std::uint8_t>(bson::ElementType::EmbeddedDocument))
                return ::common::err(invalid("invalid cursor batch item"));
            at += read_item(items.data() + at).size;
            ++count;
        }
    } else {
        for (const auto& item : *array) {
            if (!item)
                return ::common::err(invalid(item.error().to_string()));
            if (item->type() != bson::ElementType::EmbeddedDocument)
                return ::common::err(invalid("invalid cursor batch item"));
            ++count;
        }
    }
    const std::span<const std::uint8_t> bytes = batch.reply_.as_bytes();
    batch.next_ = static_cast<std::size_t>(items.data() + 4 - bytes.data());
    batch.remaining_ = count;
    return batch;
}

std::optional<bson::RawDocument> Batch::pop_front() {
    if (remaining_ == 0)
        return std::nullopt;
    --remaining_;
    // An item checked by parse().
    const Item item = read_item(reply_.as_bytes().data() + next_);
    next_ += item.size;
    return *bson::RawDocument::from_bytes({item.document, item.length});
}

}  // namespace vantudb::cursor::stream
