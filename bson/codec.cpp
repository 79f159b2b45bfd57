/*
 * Turns an owned Document into BSON bytes through detail::write_document. It turns bytes back into
 * a Document in two stages: first it reads them as a RawDocument, then converts that RawDocument.
 */
#include "bson/codec.hpp"

#include "bson/detail/encode.hpp"
#include "bson/raw.hpp"

namespace bson {

Result<std::vector<std::uint8_t>> encode(const Document& document) {
    std::vector<std::uint8_t> out;
    if (auto r = detail::write_document(out, document); !r)
        return common::err(std::move(r).error());
    return out;
}

Result<void> encode_into(const Document& document, std::vector<std::uint8_t>& out) {
    const std::size_t before = out.size();
    auto r = detail::write_document(out, document);
    if (!r)
        out.resize(before);
    return r;
}

Result<Document> decode(std::span<const std::uint8_t> bytes) {
    auto raw = RawDocument::from_bytes(bytes);
    if (!raw)
        return common::err(Error::decoding(raw.error().message()));
    auto document = raw->to_document();
    if (!document)
        return common::err(Error::decoding(document.error().message()));
    return document;
}

}  // namespace bson
