#pragma once
// One OP_MSG message in memory, its writer and its reader (which also unwraps OP_COMPRESSED).

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bson/document.hpp"
#include "bson/raw.hpp"
#include "vantudb/cmap/conn/wire/header.hpp"
#include "vantudb/error/error.hpp"
#include "vantudb/stream/stream.hpp"

namespace vantudb::cmap::conn::command {
struct Command;
}

namespace vantudb::cmap::conn::wire::message {

using header::Header;

// The OP_MSG flag bits; any other bit of a received flag word is dropped.
using MessageFlags = std::uint32_t;
inline constexpr MessageFlags CHECKSUM_PRESENT = 0x1;
inline constexpr MessageFlags MORE_TO_COME = 0x2;
inline constexpr MessageFlags EXHAUST_ALLOWED = 0x10000;
inline constexpr MessageFlags KNOWN_FLAGS = CHECKSUM_PRESENT | MORE_TO_COME | EXHAUST_ALLOWED;

// The size limit whenever the caller gives none (48 MiB), in both directions.
inline constexpr std::int32_t DEFAULT_MAX_MESSAGE_SIZE_BYTES = 48 * 1024 * 1024;

struct DocumentSequence {
    std::string identifier;
    std::vector<bson::RawDocumentBuf> documents;

    bool operator==(const DocumentSequence&) const = default;
};

struct Message {
    std::int32_t response_to = 0;
    MessageFlags flags = 0;
    bson::RawDocumentBuf body;
    std::vector<DocumentSequence> document_sequences;
    std::optional<std::uint32_t> checksum;
    // Absent: the writer draws a fresh one.
    std::optional<std::int32_t> request_id;

    // A command as a message: its body with the attached settings as fields, in a fixed order.
    static error::Result<Message> try_from(command::Command command);

    // The body sections, serialised.
    error::Result<std::vector<std::uint8_t>> get_sections_bytes() const;
    // The whole message as OP_MSG bytes under the size limit (DEFAULT_MAX_MESSAGE_SIZE_BYTES when
    // none is given); draws a request id when the message holds none.
    error::Result<std::vector<std::uint8_t>> to_bytes(std::optional<std::int32_t> max_size) const;

    // Writes the message and flushes the stream.
    boost::asio::awaitable<error::Result<void>> write_op_msg_to(
        runtime::stream::BufferedStream& stream, std::optional<std::int32_t> max_size) const;

    // Reads exactly one message (OP_MSG or OP_COMPRESSED). A declared length over the limit is
    // refused before the body is read.
    static boost::asio::awaitable<error::Result<Message>> read_from(
        runtime::stream::BufferedStream& stream, std::optional<std::int32_t> max_size);
    // The same steps over bytes in memory.
    static error::Result<Message> read_from_bytes(std::span<const std::uint8_t> bytes,
                                                  std::optional<std::int32_t> max_size);

    // The part of an OP_MSG message after its header.
    static error::Result<Message> read_op_common(std::span<const std::uint8_t> bytes,
                                                 std::uint64_t remaining, const Header& header);

    // The sent command as one document for command events: the body with each document sequence
    // as an array under its identifier. Never fails.
    bson::Document get_command_document() const;
};

// The bytes of an OP_COMPRESSED payload, unwrapped; only compressor 0 (none) exists.
error::Result<std::vector<std::uint8_t>> decompress_message(std::span<const std::uint8_t> bytes,
                                                            std::uint8_t compressor_id);

}  // namespace vantudb::cmap::conn::wire::message
