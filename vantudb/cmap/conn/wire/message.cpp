/*
 * Encodes requests as OP_MSG and decodes replies sent as OP_MSG or as OP_COMPRESSED with
 * compressor id 0. Writing runs get_sections_bytes, then to_bytes, which adds header, flags and
 * optional checksum and enforces the size limit, then write_op_msg_to. Reading starts in read_from
 * or read_from_bytes, which parse the header and check it with body_length before anything else.
 * read_from takes a shortcut for a lone body section. Every other reply passes through read_body,
 * which unwraps compression, to read_op_common, which walks the sections; every reply document
 * goes through checked_document.
 */
#include "vantudb/cmap/conn/wire/message.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "bson/builder.hpp"
#include "common/utf8.hpp"
#include "vantudb/cmap/checked.hpp"
#include "vantudb/cmap/conn/wire/util.hpp"
#include "vantudb/stream/io.hpp"

namespace vantudb::cmap::conn::wire::message {

namespace asio = boost::asio;
using checked::Checked;
using header::HEADER_LENGTH;
using header::OpCode;
using runtime::sync_read_ext::SyncLittleEndianRead;

namespace {

constexpr std::size_t FLAGS_LENGTH = 4;
constexpr std::size_t ENVELOPE_LENGTH = 9;  // original op code, uncompressed size, compressor id

error::Error invalid_response(std::string message) {
    return error::Error(error::ErrorKind::InvalidResponse{std::move(message)});
}

error::Error length_mismatch(std::int64_t declared, std::int64_t actual) {
    return invalid_response(fmt::format(
        "The server indicated that the reply would be {} bytes long, but it instead was {}",
        declared, actual));
}

error::Error not_one_body() {
    return invalid_response("an OP_MSG response must contain exactly one payload type 0 section");
}

void put_i32(std::vector<std::uint8_t>& out, std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                               static_cast<std::uint8_t>(u >> 16),
                               static_cast<std::uint8_t>(u >> 24)};
    out.insert(out.end(), b, b + 4);
}

// The limit as an unsigned size; a negative limit fails the conversion.
error::Result<Checked<std::size_t>> limit_of(std::optional<std::int32_t> max_size) {
    return Checked<std::size_t>::try_from(max_size.value_or(DEFAULT_MAX_MESSAGE_SIZE_BYTES));
}

// A section's document, its structure checked at every depth. What its values hold (the text of
// a string, say) is checked by whoever reads them, so that one bad value in a batch fails only
// the document that holds it, not the whole reply; a batch document counts its nesting from
// itself, for the same reason. The document remembers the check, so that its readers trust its
// frames.
error::Result<bson::RawDocumentBuf> checked_document(bson::Result<bson::RawDocumentBuf> doc) {
    // A parse failure becomes an InvalidResponse carrying the BSON error's text.
    if (!doc)
        return common::err(invalid_response(doc.error().to_string()));
    if (auto valid = doc->validate_reply_structure(); !valid)
        return common::err(invalid_response(valid.error().to_string()));
    return std::move(doc).value();
}

// One document of a section: its length prefix, then up to that many bytes (fewer when the input
// ends), validated as BSON. A length shorter than its own prefix is the server's fault like any
// other malformed document.
error::Result<bson::RawDocumentBuf> read_document(SyncLittleEndianRead& in, std::size_t& consumed) {
    if (in.rest().size() < 4)
        return common::err(invalid_response("the reply ends within the length of a document"));
    const std::int32_t length = QV_TRY(in.read_i32_sync());
    // A length below 4 cannot cover its own prefix; rejecting it also keeps the subtraction below
    // from wrapping.
    if (length < 4) {
        return common::err(invalid_response(
            fmt::format("a document of the reply declares a length of {} bytes", length)));
    }
    const auto rest = static_cast<std::size_t>(length) - 4;
    std::vector<std::uint8_t> bytes;
    // take_up_to returns fewer bytes than asked when the input runs out. A declared 20 with 10
    // bytes left yields a 14-byte buffer whose prefix still says 20, and that buffer then goes to
    // the BSON check.
    const auto tail = in.take_up_to(rest);
    bytes.reserve(4 + tail.size());
    put_i32(bytes, length);
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    // consumed grows by what was actually taken, not by the declared length, so a caller's count
    // shows a truncated document as a short one.
    consumed += bytes.size();
    return checked_document(bson::RawDocumentBuf::from_bytes(std::move(bytes)));
}

// An OP_MSG whose only section is a body document that fills the rest of the message: checked
// as read_op_common would, without copying the document out.
error::Result<Message> single_body(const header::Header& h, std::uint32_t word,
                                   std::unique_ptr<std::uint8_t[]> bytes, std::size_t size) {
    // Mirrors read_op_common for this one shape. Flag bits outside KNOWN_FLAGS are dropped, and no
    // sequences or checksum can be present. The received buffer is handed to the document rather
    // than copied.
    Message message;
    message.response_to = h.response_to;
    message.flags = word & KNOWN_FLAGS;
    message.body =
        QV_TRY(checked_document(bson::RawDocumentBuf::from_buffer(std::move(bytes), size)));
    return message;
}

// The body length a header announces, after the checks that come before reading it.
error::Result<std::size_t> body_length(const header::Header& h,
                                       std::optional<std::int32_t> max_size) {
    // The limit is checked first, so an oversized announcement fails before its op code or shape
    // is looked at.
    const std::int32_t limit = max_size.value_or(DEFAULT_MAX_MESSAGE_SIZE_BYTES);
    if (h.length > limit) {
        return common::err(
            invalid_response(fmt::format("Message length {} over maximum {}", h.length, limit)));
    }
    if (h.op_code != OpCode::OpMsg && h.op_code != OpCode::OpCompressed) {
        return common::err(
            invalid_response(fmt::format("Invalid op code, expected {} or {} and got {}", 2013,
                                         2012, static_cast<std::int32_t>(h.op_code))));
    }
    // A negative length passes the limit check but fails here, before the size_t cast below could
    // turn it into a huge value.
    if (h.length < static_cast<std::int32_t>(HEADER_LENGTH)) {
        return common::err(invalid_response(fmt::format(
            "Message length {} is shorter than the {}-byte header", h.length, HEADER_LENGTH)));
    }
    // The fields every message of its op code holds after the header: the flag bits, or the
    // compressed envelope's original op code, uncompressed size and compressor id.
    const bool compressed = h.op_code == OpCode::OpCompressed;
    const std::size_t fixed = compressed ? ENVELOPE_LENGTH : FLAGS_LENGTH;
    if (static_cast<std::size_t>(h.length) < HEADER_LENGTH + fixed) {
        return common::err(invalid_response(
            fmt::format("Message length {} is shorter than the {} bytes of {} and {}", h.length,
                        HEADER_LENGTH + fixed, compressed ? "an OP_COMPRESSED header" : "a header",
                        compressed ? "its envelope" : "its flag bits")));
    }
    // A header length of 100 leaves 84 body bytes; an OP_MSG needs at least 20 in all and an
    // OP_COMPRESSED at least 25.
    return static_cast<std::size_t>(h.length) - HEADER_LENGTH;
}

error::Result<Message> read_body(const header::Header& h, std::span<const std::uint8_t> body) {
    // Anything else reaching here passed body_length and so is OP_COMPRESSED, whose envelope is
    // read next.
    if (h.op_code == OpCode::OpMsg)
        return Message::read_op_common(body, body.size(), h);
    SyncLittleEndianRead in(body);
    const std::int32_t original = QV_TRY(in.read_i32_sync());
    if (original != static_cast<std::int32_t>(OpCode::OpMsg)) {
        return common::err(invalid_response(
            fmt::format("The original opcode of the compressed message must be {}, but was {}",
                        2013, original)));
    }
    const std::int32_t declared_size = QV_TRY(in.read_i32_sync());
    const std::uint8_t compressor = QV_TRY(in.read_u8_sync());
    const auto unwrapped = QV_TRY(decompress_message(in.rest(), compressor));
    // A negative declared size is refused before the cast; otherwise the decompressed bytes must
    // number exactly the declared size.
    if (declared_size < 0 || unwrapped.size() != static_cast<std::size_t>(declared_size)) {
        return common::err(invalid_response(
            fmt::format("The server's message claims that the uncompressed length is {}, but was "
                        "computed to be {}.",
                        declared_size, unwrapped.size())));
    }
    // The decompressed bytes begin with the flag word, as an OP_MSG body would, and are parsed
    // against the outer header.
    return Message::read_op_common(unwrapped, unwrapped.size(), h);
}

}  // namespace

error::Result<std::vector<std::uint8_t>> decompress_message(std::span<const std::uint8_t> bytes,
                                                            std::uint8_t compressor_id) {
    // Only compressor id 0 is accepted, and its bytes are copied through unchanged; any other id
    // is an InvalidResponse.
    if (compressor_id != 0) {
        return common::err(invalid_response(
            fmt::format("Unsupported compressor ID returned from the server: {}", compressor_id)));
    }
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

error::Result<std::vector<std::uint8_t>> Message::get_sections_bytes() const {
    std::vector<std::uint8_t> out;
    // The output size is summed first so the vector is reserved once. It holds one kind byte plus
    // the body. Each sequence adds one kind byte, the 4-byte size, the identifier, its zero byte
    // and the documents.
    std::size_t total = 1 + body.as_bytes().size();
    for (const auto& sequence : document_sequences) {
        total += 5 + sequence.identifier.size() + 1;
        for (const auto& doc : sequence.documents)
            total += doc.as_bytes().size();
    }
    out.reserve(total);
    // Kind 0, the body, always comes first, followed by one kind-1 section per sequence.
    out.push_back(0);
    out.insert(out.end(), body.as_bytes().begin(), body.as_bytes().end());
    for (const auto& sequence : document_sequences) {
        out.push_back(1);
        // The size field counts itself, the identifier, its zero byte and the documents, but not
        // the kind byte: identifier docs with documents of 20 and 30 bytes gives 4 + 4 + 1 + 50 =
        // 59.
        Checked<std::size_t> size = Checked<std::size_t>(sequence.identifier.size()) + 4;
        size = size + 1;
        for (const auto& doc : sequence.documents)
            size = size + doc.as_bytes().size();
        // Checked arithmetic makes a sequence beyond the int32 range fail rather than write a
        // wrapped size.
        put_i32(out, QV_TRY(size.try_into<std::int32_t>()));
        out.insert(out.end(), sequence.identifier.begin(), sequence.identifier.end());
        out.push_back(0);
        for (const auto& doc : sequence.documents)
            out.insert(out.end(), doc.as_bytes().begin(), doc.as_bytes().end());
    }
    return out;
}

error::Result<std::vector<std::uint8_t>> Message::to_bytes(
    std::optional<std::int32_t> max_size) const {
    const std::vector<std::uint8_t> sections = QV_TRY(get_sections_bytes());
    // The total is header, flag word, sections and optional 4-byte checksum, so 50 bytes of
    // sections with no checksum give 16 + 4 + 50 = 70.
    Checked<std::size_t> total = Checked<std::size_t>(HEADER_LENGTH) + 4;
    total = total + sections.size();
    if (checksum)
        total = total + 4;
    const Checked<std::size_t> limit = QV_TRY(limit_of(max_size));
    // An oversized request is reported as invalid_argument rather than InvalidResponse, since it
    // is the outgoing message that is too long.
    if (total > limit) {
        return common::err(error::Error::invalid_argument(fmt::format(
            "Message length {} over maximum {}", total.to_string(), limit.to_string())));
    }
    const std::int32_t length = QV_TRY(total.try_into<std::int32_t>());
    const header::Header h{length, request_id ? *request_id : util::next_request_id(), response_to,
                           OpCode::OpMsg};

    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(length));
    const auto head = h.to_bytes();
    out.insert(out.end(), head.begin(), head.end());
    put_i32(out, static_cast<std::int32_t>(flags));
    out.insert(out.end(), sections.begin(), sections.end());
    if (checksum)
        put_i32(out, static_cast<std::int32_t>(*checksum));
    return out;
}

asio::awaitable<error::Result<void>> Message::write_op_msg_to(
    runtime::stream::BufferedStream& stream, std::optional<std::int32_t> max_size) const {
    // The whole message is serialized before writing, so a size failure sends nothing; the flush
    // then pushes the buffered bytes out.
    auto bytes = to_bytes(max_size);
    if (!bytes)
        co_return common::err(std::move(bytes).error());
    auto qv_r1 = co_await stream.write(*bytes);
    if (!qv_r1)
        co_return common::err(std::move(qv_r1).error());
    co_return co_await stream.flush();
}

asio::awaitable<error::Result<Message>> Message::read_from(runtime::stream::BufferedStream& stream,
                                                           std::optional<std::int32_t> max_size) {
    std::array<std::uint8_t, HEADER_LENGTH> head{};
    auto qv_r2 = co_await stream.read_exact(head, "failed to fill whole buffer");
    if (!qv_r2)
        co_return common::err(std::move(qv_r2).error());
    auto h = header::Header::from_bytes(head);
    if (!h)
        co_return common::err(std::move(h).error());
    // Refused before anything of the body is read or allocated.
    auto length = body_length(*h, max_size);
    if (!length)
        co_return common::err(std::move(length).error());
    // The usual reply is one body section filling the message: its document is read straight
    // into the buffer that becomes the body, with no second copy of a large batch.
    constexpr std::size_t LEAD = 9;  // flags, section kind, document length
    std::array<std::uint8_t, LEAD> lead{};
    // The nine lead bytes are read only for OP_MSG bodies long enough to hold them; OP_COMPRESSED
    // and shorter bodies go straight to the general path.
    const bool has_lead = h->op_code == OpCode::OpMsg && *length >= LEAD;
    if (has_lead) {
        auto qv_r3 = co_await stream.read_exact(lead, "early eof");
        if (!qv_r3)
            co_return common::err(std::move(qv_r3).error());
        SyncLittleEndianRead in(lead);
        const std::uint32_t word = in.read_u32_sync().value();
        const std::uint8_t kind = in.read_u8_sync().value();
        const std::int32_t document_length = in.read_i32_sync().value();
        // The shortcut applies when the first section is a body whose document fills everything
        // after the 4 flag bytes and 1 kind byte: with 84 body bytes, a document length of 79. No
        // room remains for a checksum or further sections.
        if (kind == 0 && document_length >= 0 &&
            static_cast<std::size_t>(document_length) == *length - 5) {
            // The socket fills the buffer, so it is not zero-filled first.
            const std::size_t size = *length - 5;
            auto bytes = std::make_unique_for_overwrite<std::uint8_t[]>(size);
            // The buffer holds the document from its length prefix on, so the four prefix bytes
            // already read into lead are copied in before the rest is read.
            std::memcpy(bytes.get(), lead.data() + 5, 4);
            auto qv_r4 =
                co_await stream.read_exact(std::span(bytes.get() + 4, size - 4), "early eof");
            if (!qv_r4)
                co_return common::err(std::move(qv_r4).error());
            co_return single_body(*h, word, std::move(bytes), size);
        }
    }
    // On the general path the lead bytes already consumed, if any, are copied to the buffer's
    // front so the body is whole before parsing.
    const auto body = std::make_unique_for_overwrite<std::uint8_t[]>(*length);
    const std::size_t skip = has_lead ? LEAD : 0;
    if (has_lead)
        std::memcpy(body.get(), lead.data(), skip);
    auto qv_r5 =
        co_await stream.read_exact(std::span(body.get() + skip, *length - skip), "early eof");
    if (!qv_r5)
        co_return common::err(std::move(qv_r5).error());
    co_return read_body(*h, std::span<const std::uint8_t>(body.get(), *length));
}

error::Result<Message> Message::read_from_bytes(std::span<const std::uint8_t> bytes,
                                                std::optional<std::int32_t> max_size) {
    // Applies the same checks as read_from to an in-memory span. A short header is a fill failure,
    // and a body shorter than the header declares is UnexpectedEof. Bytes after the declared
    // length are ignored.
    if (bytes.size() < HEADER_LENGTH)
        return common::err(runtime::sync_read_ext::fill_failure());
    std::array<std::uint8_t, HEADER_LENGTH> head{};
    std::memcpy(head.data(), bytes.data(), HEADER_LENGTH);
    const header::Header h = QV_TRY(header::Header::from_bytes(head));
    const std::size_t length = QV_TRY(body_length(h, max_size));
    if (bytes.size() - HEADER_LENGTH < length)
        return common::err(runtime::io::io_error(runtime::io::IoKind::UnexpectedEof, "early eof"));
    return read_body(h, bytes.subspan(HEADER_LENGTH, length));
}

error::Result<Message> Message::read_op_common(std::span<const std::uint8_t> bytes,
                                               std::uint64_t remaining, const header::Header& h) {
    // Both the declared remainder and the bytes at hand must hold the flag word; the message
    // quotes the smaller.
    if (remaining < FLAGS_LENGTH || bytes.size() < FLAGS_LENGTH) {
        return common::err(invalid_response(
            fmt::format("the reply holds {} bytes after its header, fewer than its {} flag bytes",
                        std::min<std::uint64_t>(remaining, bytes.size()), FLAGS_LENGTH)));
    }
    SyncLittleEndianRead in(bytes);
    const std::uint32_t word = QV_TRY(in.read_u32_sync());
    Message message;
    message.response_to = h.response_to;
    message.flags = word & KNOWN_FLAGS;
    const std::uint64_t total = remaining - FLAGS_LENGTH;

    std::size_t consumed = 0;
    bool have_body = false;
    // Five bytes is the smallest section prefix, a kind byte and a 4-byte length, so a shorter
    // tail ends the loop and is judged below. Testing total >= consumed first keeps the unsigned
    // subtraction from wrapping.
    while (total >= consumed && total - consumed >= 5) {
        const std::uint8_t kind = QV_TRY(in.read_u8_sync());
        consumed += 1;
        if (kind == 0) {
            // The document is read before the duplicate test, so a malformed second body reports
            // its BSON error rather than not_one_body.
            auto doc = QV_TRY(read_document(in, consumed));
            if (have_body)
                return common::err(not_one_body());
            message.body = std::move(doc);
            have_body = true;
        } else {
            // Every non-zero kind is read as a document sequence: a 4-byte size covering itself,
            // the identifier and the documents.
            const std::int32_t size = QV_TRY(in.read_i32_sync());
            consumed += 4;
            // The identifier runs to its zero byte, which is counted but not kept.
            const auto rest = in.rest();
            const auto* zero =
                static_cast<const std::uint8_t*>(std::memchr(rest.data(), 0, rest.size()));
            const std::size_t text_length =
                zero != nullptr ? static_cast<std::size_t>(zero - rest.data()) : rest.size();
            // taken counts the identifier and its zero byte when one is found; with no zero byte
            // the identifier runs to the end of the input.
            const std::size_t taken = in.take_up_to(text_length + (zero != nullptr ? 1 : 0)).size();
            consumed += taken;
            const std::string_view identifier(reinterpret_cast<const char*>(rest.data()),
                                              text_length);
            if (!common::is_valid_utf8(identifier)) {
                return common::err(
                    invalid_response("the identifier of a document sequence is not valid UTF-8"));
            }
            // A size that does not cover its own prefix and identifier (a negative one included)
            // is a length mismatch like any other.
            if (size < 0 || static_cast<std::size_t>(size) < 4 + taken)
                return common::err(length_mismatch(size, static_cast<std::int64_t>(4 + taken)));
            // Size 59 with identifier docs, taken 5, expects 50 bytes of documents.
            const std::size_t expected = static_cast<std::size_t>(size) - 4 - taken;
            DocumentSequence sequence{std::string(identifier), {}};
            std::size_t counted = 0;
            // A size past the message's end is a length mismatch too.
            while (counted < expected && in.rest().size() >= 4) {
                // Documents are read until the expected count is met or fewer than four bytes
                // remain; one that overshoots leaves counted above expected and fails the test
                // below.
                sequence.documents.push_back(QV_TRY(read_document(in, counted)));
            }
            consumed += counted;
            if (counted != expected) {
                return common::err(
                    length_mismatch(size, static_cast<std::int64_t>(4 + taken + counted)));
            }
            message.document_sequences.push_back(std::move(sequence));
        }
        // A section running past the end is reported as a reply longer than declared by the
        // overshoot.
        if (consumed > total) {
            return common::err(length_mismatch(
                h.length,
                static_cast<std::int64_t>(h.length) + static_cast<std::int64_t>(consumed - total)));
        }
    }
    const std::uint64_t left = total - consumed;
    // left is at most 4 here, since the loop either returned or stopped short of five bytes. Total
    // 30 with a 25-byte body leaves 4: a checksum when flagged, otherwise a mismatch reporting
    // h.length - 4.
    if (left == 4 && (message.flags & CHECKSUM_PRESENT) != 0) {
        message.checksum = QV_TRY(in.read_u32_sync());
    } else if (left != 0) {
        return common::err(length_mismatch(
            h.length, static_cast<std::int64_t>(h.length) - static_cast<std::int64_t>(left)));
    }
    // A reply holding only sequences, or no sections at all, has no body and fails.
    if (!have_body)
        return common::err(not_one_body());
    return message;
}

bson::Document Message::get_command_document() const {
    // A body or sequence document that does not parse yields a one-key document holding the error
    // text instead of a failure.
    auto parsed = body.to_document();
    if (!parsed)
        return bson::Document{{"serialization error", bson::Value(parsed.error().to_string())}};
    bson::Document document = std::move(parsed).value();
    for (const auto& sequence : document_sequences) {
        bson::Array items;
        items.reserve(sequence.documents.size());
        for (const auto& doc : sequence.documents) {
            auto item = doc.to_document();
            if (!item) {
                return bson::Document{
                    {"serialization error", bson::Value(item.error().to_string())}};
            }
            items.emplace_back(std::move(item).value());
        }
        // Each sequence is added to the body as an array under its identifier, in sequence order.
        document.insert(sequence.identifier, bson::Value(std::move(items)));
    }
    return document;
}

}  // namespace vantudb::cmap::conn::wire::message
