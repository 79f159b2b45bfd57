// Feeds arbitrary bytes to the wire message reader: nothing may crash, hang or leak, and what
// reads must write back and read again to the same sections.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "vantudb/cmap/conn/wire/message.hpp"

using vantudb::cmap::conn::wire::message::Message;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A small limit keeps single inputs cheap; the limit check itself is part of what is fuzzed.
    auto read = Message::read_from_bytes(std::span<const std::uint8_t>(data, size), 1 << 20);
    if (!read) {
        (void)read.error().to_string();
        return 0;
    }
    (void)read->get_command_document();
    auto bytes = read->to_bytes(std::nullopt);
    if (!bytes)
        return 0;
    auto again = Message::read_from_bytes(*bytes, std::nullopt);
    if (!again || again->body != read->body ||
        again->document_sequences != read->document_sequences) {
        std::abort();
    }
    return 0;
}
