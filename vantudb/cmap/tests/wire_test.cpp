// The wire format: exact bytes written, every refusal of the reader with its text, and the
// length limit applied before a reply body is read.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <cstring>
#include <future>

#include "bson/builder.hpp"
#include "vantudb/cmap/conn/wire/message.hpp"
#include "vantudb/cmap/conn/wire/util.hpp"
#include "vantudb/stream/tests/test_support.hpp"

namespace {

namespace asio = boost::asio;
using vantudb::cmap::conn::wire::message::DocumentSequence;
using vantudb::cmap::conn::wire::message::Message;
using vantudb::runtime::stream::AsyncStream;
using vantudb::runtime::stream::BufferedStream;
using Bytes = std::vector<std::uint8_t>;

// A one-element document of exactly 12 bytes: 4 length bytes, 1 type byte, the key "a" with its
// nul, 4 value bytes and the closing nul. Several byte counts below rely on that size.
bson::RawDocumentBuf doc_i32(std::string_view key, std::int32_t v) {
    bson::DocumentBuilder b;
    b.append(key, v);
    return std::move(b).into_buf().value();
}

// A document of exactly `size` bytes (at least 14): one string element padded to fit.
bson::RawDocumentBuf doc_of_size(std::size_t size) {
    bson::DocumentBuilder b;
    // Fixed overhead is 13 bytes: 4 length, 1 type, "s" and its nul, 4 string length, the string's
    // nul and the document's nul. So doc_of_size(20) holds 7 'x' characters; a size below 13 would
    // underflow the subtraction.
    b.append("s", std::string(size - 13, 'x'));
    auto d = std::move(b).into_buf().value();
    EXPECT_EQ(d.as_bytes().size(), size);
    return d;
}

// Writes the value little-endian, low byte first, through an unsigned cast so negative lengths
// keep their two's-complement bytes; 2013 becomes DD 07 00 00.
void put(Bytes& out, std::int32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i)));
}
void put(Bytes& out, std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// A reply: header (length filled in unless given), then `rest`.
Bytes reply(std::int32_t op_code, const Bytes& rest, std::optional<std::int32_t> length = {}) {
    Bytes out;
    // The header is the length, a request id of 99, a response_to of 42 and the op code. An
    // explicit `length` lets a case declare a size that disagrees with the bytes that follow.
    put(out, length.value_or(static_cast<std::int32_t>(16 + rest.size())));
    put(out, 99);
    put(out, 42);
    put(out, op_code);
    put(out, rest);
    return out;
}

// Flag word, then a body section per document in `bodies`, then `trailer`.
Bytes op_msg_payload(std::uint32_t flags, const std::vector<bson::RawDocumentBuf>& bodies,
                     const Bytes& trailer = {}) {
    Bytes out;
    put(out, static_cast<std::int32_t>(flags));
    for (const auto& b : bodies) {
        // Section kind 0 marks a body section; its document follows directly, with no size field.
        out.push_back(0);
        put(out, b.as_bytes());
    }
    put(out, trailer);
    return out;
}

using vantudb::testing_support::message_of;

template <class K>
void expect_failure(const vantudb::error::Result<Message>& r, std::string_view text) {
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().kind().is<K>()) << r.error().to_string();
    // An empty `text` checks only the error kind, for refusals whose wording comes from the
    // document parser.
    if (text.empty())
        return;
    // Only a prefix is compared, so a message that continues past the expected text still passes.
    EXPECT_EQ(message_of(r.error()).substr(0, text.size()), text);
}

using InvalidResponse = vantudb::error::ErrorKind::InvalidResponse;
using InvalidArgument = vantudb::error::ErrorKind::InvalidArgument;
using Io = vantudb::error::ErrorKind::Io;

TEST(WireWrite, GoldenBytesOfABodyAndADocumentSequence) {
    Message m;
    m.request_id = 7;
    m.response_to = 3;
    m.flags = 0x10000;
    m.body = doc_i32("a", 1);
    m.document_sequences.push_back({"documents", {doc_of_size(20), doc_of_size(30)}});

    const Bytes bytes = m.to_bytes(std::nullopt).value();
    Bytes expected;
    // Header 16, flags 4, body kind byte 1, the 12-byte body, sequence kind byte 1 and the 64-byte
    // sequence: 98 bytes in all.
    const std::int32_t total = 16 + 4 + 1 + 12 + 1 + 64;
    put(expected, total);
    put(expected, 7);
    put(expected, 3);
    // The header's op code is 2013 whenever a message is written as OP_MSG.
    put(expected, 2013);
    put(expected, 0x10000);
    expected.push_back(0);
    put(expected, m.body.as_bytes());
    // Kind 1 is a document sequence: its size counts its own four bytes, the nul-terminated
    // identifier and every document.
    expected.push_back(1);
    put(expected, 64);  // 4 + "documents" (9) + 1 + 20 + 30
    for (char c : std::string("documents"))
        expected.push_back(static_cast<std::uint8_t>(c));
    expected.push_back(0);
    put(expected, m.document_sequences[0].documents[0].as_bytes());
    put(expected, m.document_sequences[0].documents[1].as_bytes());
    EXPECT_EQ(bytes, expected);

    // Reading it back gives the same sections; the request id is not kept.
    auto back = Message::read_from_bytes(bytes, std::nullopt).value();
    EXPECT_EQ(back.response_to, 3);
    EXPECT_EQ(back.flags, 0x10000u);
    EXPECT_EQ(back.body, m.body);
    EXPECT_EQ(back.document_sequences, m.document_sequences);
    // request_id is an optional that read_from_bytes leaves empty, so a reply compares only on
    // response_to, flags and sections.
    EXPECT_FALSE(back.request_id);
}

TEST(WireWrite, RequestIdsComeFromOneCounterUnlessTheMessageHoldsOne) {
    Message m;
    m.body = doc_i32("a", 1);
    auto id_of = [](const Bytes& b) {
        std::int32_t v;
        // The request id is the second int32 of the header, at byte offset 4 after the length.
        std::memcpy(&v, b.data() + 4, 4);
        return v;
    };
    const std::int32_t first = id_of(m.to_bytes(std::nullopt).value());
    m.request_id = 1000;
    EXPECT_EQ(id_of(m.to_bytes(std::nullopt).value()), 1000);
    m.request_id.reset();
    // An explicit request id does not draw from the counter: after 1000, the next unset message
    // gets first + 1, not first + 2.
    EXPECT_EQ(id_of(m.to_bytes(std::nullopt).value()), first + 1);
    // Two calls after `first` have taken ids, so the shared counter now hands out first + 2.
    EXPECT_EQ(vantudb::cmap::conn::wire::util::next_request_id(), first + 2);
}

TEST(WireWrite, LengthLimit) {
    Message m;
    m.request_id = 1;
    m.body = doc_i32("a", 1);  // 12 bytes: message of 16 + 4 + 1 + 12 = 33
    // A message exactly at the limit is written; the limit is inclusive.
    EXPECT_TRUE(m.to_bytes(33).ok());
    auto over = m.to_bytes(32);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(message_of(over.error()), "Message length 33 over maximum 32");
    // The checksum trails the sections, so setting it makes the message 33 + 4 = 37 bytes.
    m.checksum = 5;  // four more bytes
    EXPECT_EQ(message_of(m.to_bytes(33).error()), "Message length 37 over maximum 33");
    auto negative = m.to_bytes(-1);
    ASSERT_FALSE(negative.ok());
    // A negative limit never reaches the length comparison; it fails in an integer conversion
    // instead, with that conversion's text.
    EXPECT_EQ(message_of(negative.error()), "out of range integral type conversion attempted");
}

TEST(WireRead, AcceptedForms) {
    const auto body = doc_i32("a", 1);  // 12 bytes
    // Every flag bit set: only the three known ones are kept; a checksum follows.
    Bytes checksum;
    put(checksum, 0x01020304);
    auto all = Message::read_from_bytes(reply(2013, op_msg_payload(0xFFFFFFFF, {body}, checksum)),
                                        std::nullopt);
    ASSERT_TRUE(all.ok()) << all.error().to_string();
    // Of the 32 flag bits only bits 0, 1 and 16 survive (0x10003); bit 0 is what lets the four
    // trailing bytes be read as a checksum.
    EXPECT_EQ(all->flags, 0x10003u);
    EXPECT_EQ(all->checksum, 0x01020304u);
    // response_to comes from the header that reply() builds, where it is 42.
    EXPECT_EQ(all->response_to, 42);

    // The checksum flag without trailing bytes: accepted without a checksum.
    auto no_sum = Message::read_from_bytes(reply(2013, op_msg_payload(1, {body})), std::nullopt);
    ASSERT_TRUE(no_sum.ok());
    EXPECT_FALSE(no_sum->checksum);

    // A section kind of 2 reads as a document sequence.
    Bytes seq = op_msg_payload(0, {body});
    seq.push_back(2);
    // The size is 4 for itself, 2 for "d" and its nul, and 12 for the document: 18.
    put(seq, 4 + 2 + 12);
    seq.push_back('d');
    seq.push_back(0);
    put(seq, body.as_bytes());
    auto kind2 = Message::read_from_bytes(reply(2013, seq), std::nullopt);
    ASSERT_TRUE(kind2.ok()) << kind2.error().to_string();
    ASSERT_EQ(kind2->document_sequences.size(), 1u);
    EXPECT_EQ(kind2->document_sequences[0].identifier, "d");

    // OP_COMPRESSED with compressor 0 wraps an OP_MSG payload.
    const Bytes inner = op_msg_payload(0, {body});
    Bytes envelope;
    put(envelope, 2013);
    // The envelope holds the original op code, the uncompressed size (here the inner payload's
    // true size) and the compressor id, then the payload.
    put(envelope, static_cast<std::int32_t>(inner.size()));
    envelope.push_back(0);
    put(envelope, inner);
    auto unwrapped = Message::read_from_bytes(reply(2012, envelope), std::nullopt);
    ASSERT_TRUE(unwrapped.ok()) << unwrapped.error().to_string();
    EXPECT_EQ(unwrapped->body, body);
}

TEST(WireRead, Refusals) {
    const auto body = doc_i32("a", 1);  // 12 bytes
    // An envelope around `inner` (by default a message of one body) that declares `size`, or
    // the true size when none is given.
    auto compressed = [&](std::int32_t original, std::optional<std::int32_t> size,
                          std::uint8_t compressor, const Bytes& inner = {}) {
        // An empty `inner` means the default payload: flags and one 12-byte body, 17 bytes.
        const Bytes wrapped = inner.empty() ? op_msg_payload(0, {body}) : inner;
        Bytes envelope;
        put(envelope, original);
        put(envelope, size.value_or(static_cast<std::int32_t>(wrapped.size())));
        envelope.push_back(compressor);
        put(envelope, wrapped);
        return reply(2012, envelope);
    };
    Bytes four;
    put(four, 0);
    Bytes bad_seq = op_msg_payload(0, {body});
    bad_seq.push_back(1);
    // Declares 17 where the identifier and document take 18, so the reader reports 17 declared
    // against 18 used.
    put(bad_seq, 4 + 2 + 12 - 1);  // one byte less than its document needs
    bad_seq.push_back('d');
    bad_seq.push_back(0);
    put(bad_seq, body.as_bytes());
    Bytes bad_utf8 = op_msg_payload(0, {body});
    bad_utf8.push_back(1);
    put(bad_utf8, 4 + 2);
    // The byte 0xFF never occurs in valid UTF-8, so the one-byte identifier is refused.
    bad_utf8.push_back(0xFF);
    bad_utf8.push_back(0);
    // A body section whose document declares `length` bytes, followed by 8 more bytes.
    const auto body_declaring = [](std::int32_t length) {
        Bytes out = op_msg_payload(0, {});
        out.push_back(0);
        put(out, length);
        // Eight bytes follow the length, so a declared 0 or -7 is refused on its value and not for
        // lack of bytes.
        put(out, 0);
        put(out, 0);
        return out;
    };
    // A valid body, then a document sequence "d" of the given size holding one document.
    const auto sequence_of_size = [&](std::int32_t size) {
        Bytes out = op_msg_payload(0, {body});
        out.push_back(1);
        put(out, size);
        out.push_back('d');
        out.push_back(0);
        put(out, body.as_bytes());
        return out;
    };
    Bytes malformed = op_msg_payload(0, {});
    malformed.push_back(0);
    // Six bytes: the length, one type byte and the closing nul, which leaves no room for an
    // element key.
    put(malformed, 6);
    malformed.push_back(0x20);  // an element type that does not exist
    malformed.push_back(0);

    struct Case {
        const char* name;
        Bytes bytes;
        // Selects which expect_failure instantiation the loop below runs.
        int kind;  // 0 InvalidResponse, 1 InvalidArgument, 2 Io
        std::string text;
    };
    // In the sequence cases, "instead was 6" is the size field plus "d\0", which is checked before
    // any document; 18 is what remains in the message after the kind byte. In the compressed
    // cases, 17 is the default inner payload. Op codes 1 and 2004 get a different text from 5, so
    // the reader tells these values apart. A declared length beyond the given bytes is an Io early
    // end of file, not an invalid response.
    const std::vector<Case> cases{
        {"opcode 1", reply(1, {}), 0, "Invalid op code, expected 2013 or 2012 and got 1"},
        {"opcode 2004", reply(2004, {}), 0, "Invalid op code, expected 2013 or 2012 and got 2004"},
        {"opcode 5", reply(5, {}), 0, "Invalid wire protocol opcode: 5"},
        // Lengths that cannot be are the server's fault, never an invalid argument.
        {"length 15", reply(2013, {}, 15), 0,
         "Message length 15 is shorter than the 16-byte header"},
        {"length 0", reply(2013, {}, 0), 0, "Message length 0 is shorter than the 16-byte header"},
        {"negative length", reply(2013, {}, -1), 0,
         "Message length -1 is shorter than the 16-byte header"},
        {"body length 0", reply(2013, body_declaring(0)), 0,
         "a document of the reply declares a length of 0 bytes"},
        {"negative body length", reply(2013, body_declaring(-7)), 0,
         "a document of the reply declares a length of -7 bytes"},
        {"negative sequence size", reply(2013, sequence_of_size(-1)), 0,
         "The server indicated that the reply would be -1 bytes long, but it instead was 6"},
        {"sequence size short of its identifier", reply(2013, sequence_of_size(5)), 0,
         "The server indicated that the reply would be 5 bytes long, but it instead was 6"},
        {"compressed: negative size", compressed(2013, -5, 0), 0,
         "The server's message claims that the uncompressed length is -5, but was computed to be "
         "17."},
        {"length 16", reply(2013, {}, 16), 0,
         "Message length 16 is shorter than the 20 bytes of a header and its flag bits"},
        {"length 19", reply(2013, {0, 0, 0}, 19), 0,
         "Message length 19 is shorter than the 20 bytes of a header and its flag bits"},
        {"body cut short", reply(2013, op_msg_payload(0, {body}), 100), 2, "early eof"},
        {"no body", reply(2013, op_msg_payload(0, {})), 0,
         "an OP_MSG response must contain exactly one payload type 0 section"},
        {"two bodies", reply(2013, op_msg_payload(0, {body, body})), 0,
         "an OP_MSG response must contain exactly one payload type 0 section"},
        {"four bytes without checksum flag", reply(2013, op_msg_payload(0, {body}, four)), 0,
         "The server indicated that the reply would be 37 bytes long, but it instead was 33"},
        {"three stray bytes", reply(2013, op_msg_payload(1, {body}, {1, 2, 3})), 0,
         "The server indicated that the reply would be 36 bytes long, but it instead was 33"},
        {"sequence size", reply(2013, bad_seq), 0,
         "The server indicated that the reply would be 17 bytes long, but it instead was 18"},
        {"identifier not UTF-8", reply(2013, bad_utf8), 0,
         "the identifier of a document sequence is not valid UTF-8"},
        {"sequence size past the message's end", reply(2013, sequence_of_size(100)), 0,
         "The server indicated that the reply would be 100 bytes long, but it instead was 18"},
        {"malformed document", reply(2013, malformed), 0, ""},
        {"compressed: inner opcode", compressed(2004, std::nullopt, 0), 0,
         "The original opcode of the compressed message must be 2013, but was 2004"},
        {"compressed: compressor", compressed(2013, std::nullopt, 1), 0,
         "Unsupported compressor ID returned from the server: 1"},
        {"compressed: size", compressed(2013, 5, 0), 0,
         "The server's message claims that the uncompressed length is 5, but was computed to be "
         "17."},
        {"compressed: short envelope", reply(2012, {0xDD, 0x07, 0, 0, 0, 0, 0, 0}), 0,
         "Message length 24 is shorter than the 25 bytes of an OP_COMPRESSED header and its "
         "envelope"},
        {"compressed: no flag bits", compressed(2013, std::nullopt, 0, {0, 0}), 0,
         "the reply holds 2 bytes after its header, fewer than its 4 flag bytes"},
    };
    // SCOPED_TRACE puts the case name on every failure inside this iteration, so the looped cases
    // can be told apart.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = Message::read_from_bytes(c.bytes, std::nullopt);
        switch (c.kind) {
            case 0:
                expect_failure<InvalidResponse>(r, c.text);
                break;
            case 1:
                expect_failure<InvalidArgument>(r, c.text);
                break;
            default:
                expect_failure<Io>(r, c.text);
        }
    }
}

TEST(WireRead, DefaultLimitIsFortyEightMebibytes) {
    // 48 × 1024 × 1024 = 50,331,648 bytes.
    constexpr std::int32_t limit = 50'331'648;
    // One byte over is refused from the header alone.
    expect_failure<InvalidResponse>(
        Message::read_from_bytes(reply(2013, {}, limit + 1), std::nullopt),
        "Message length 50331649 over maximum 50331648");
    // Exactly at the limit reads.
    const auto body = doc_of_size(limit - 16 - 4 - 1);
    auto r = Message::read_from_bytes(reply(2013, op_msg_payload(0, {body})), std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // A smaller negotiated limit applies.
    expect_failure<InvalidResponse>(
        Message::read_from_bytes(reply(2013, op_msg_payload(0, {doc_i32("a", 1)})), 20),
        "Message length 33 over maximum 20");
}

using vantudb::testing_support::run_to_end;

TEST(WireStream, WritesAndReadsThroughABufferedStream) {
    asio::io_context io;
    vantudb::runtime::stream::UnixStream a(io), b(io);
    // connect_pair yields two connected local sockets, so what the writer sends is what the reader
    // receives.
    asio::local::connect_pair(a, b);
    BufferedStream writer{AsyncStream(std::move(a))};
    BufferedStream reader{AsyncStream(std::move(b))};

    Message m;
    // The 20000-byte body forces both write and read to cross several buffer refills.
    m.body = doc_of_size(20000);  // larger than the buffers
    m.document_sequences.push_back({"documents", {doc_i32("x", 1), doc_i32("y", 2)}});
    ASSERT_TRUE(run_to_end(io, m.write_op_msg_to(writer, std::nullopt)).ok());
    auto back = run_to_end(io, Message::read_from(reader, std::nullopt));
    ASSERT_TRUE(back.ok()) << back.error().to_string();
    EXPECT_EQ(back->body, m.body);
    EXPECT_EQ(back->document_sequences, m.document_sequences);
}

TEST(WireStream, AnOversizedReplyIsRefusedBeforeItsBodyArrives) {
    asio::io_context io;
    vantudb::runtime::stream::UnixStream a(io), b(io);
    asio::local::connect_pair(a, b);
    BufferedStream reader{AsyncStream(std::move(b))};
    // Only the header is sent and the peer stays open: a reader that waited for the body would
    // never return.
    const Bytes head = reply(2013, {}, 1'000'000);
    // The write is synchronous, before the io_context runs, and `a` stays open afterwards.
    asio::write(a, asio::buffer(head));
    // A limit of 1000 must trip on the declared 1,000,000 as soon as the header is read; otherwise
    // this call would wait forever for bytes that never come.
    auto r = run_to_end(io, Message::read_from(reader, 1000));
    expect_failure<InvalidResponse>(r, "Message length 1000000 over maximum 1000");
}

TEST(WireStream, AStreamThatEndsInsideTheHeaderIsAnEarlyEndOfFile) {
    asio::io_context io;
    vantudb::runtime::stream::UnixStream a(io), b(io);
    asio::local::connect_pair(a, b);
    BufferedStream reader{AsyncStream(std::move(b))};
    const Bytes partial{1, 2, 3};
    asio::write(a, asio::buffer(partial));
    // Closing the writing side after three bytes makes the reader hit end of stream before the
    // 16-byte header is complete.
    a.close();
    auto r = run_to_end(io, Message::read_from(reader, std::nullopt));
    ASSERT_FALSE(r.ok());
    // Only the kind is checked here; the message text of this end-of-stream error is not compared.
    EXPECT_TRUE(r.error().kind().is<Io>());
}

// A reply read from a stream comes out as the same bytes read whole: the usual one-body reply
// takes a shorter path, and every other shape the general one.
TEST(WireStream, ReadsEveryReplyShapeAsFromBytes) {
    const auto body = doc_i32("ok", 1);
    Bytes checksum;
    put(checksum, 1234);
    Bytes with_sequence = op_msg_payload(0, {body});
    with_sequence.push_back(1);
    put(with_sequence, 4 + 2 + static_cast<std::int32_t>(body.as_bytes().size()));
    with_sequence.push_back('d');
    with_sequence.push_back(0);
    put(with_sequence, body.as_bytes());
    Bytes malformed = op_msg_payload(0, {});
    malformed.push_back(0);
    put(malformed, 6);
    malformed.push_back(0x20);  // an element type that does not exist
    malformed.push_back(0);
    Bytes overlong = op_msg_payload(0, {body});
    // Byte 5 is the low byte of the body's length field, after 4 flag bytes and the kind byte; it
    // goes from 12 to 13.
    overlong[5] += 1;  // the body claims one byte more than the message holds
    const std::vector<std::pair<const char*, Bytes>> cases{
        {"one body", reply(2013, op_msg_payload(0, {doc_of_size(20000)}))},
        {"one body with more to come", reply(2013, op_msg_payload(2, {body}))},
        {"checksum", reply(2013, op_msg_payload(1, {body}, checksum))},
        {"four bytes without checksum flag", reply(2013, op_msg_payload(0, {body}, checksum))},
        {"body and sequence", reply(2013, with_sequence)},
        {"two bodies", reply(2013, op_msg_payload(0, {body, body}))},
        {"malformed body", reply(2013, malformed)},
        {"body longer than the message", reply(2013, overlong)},
        {"body cut short", reply(2013, op_msg_payload(0, {body}), 100)},
        {"shorter than a section", reply(2013, {0, 0, 0, 0, 0, 1, 2})},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        // Each case gets its own socket pair and io_context, so one case's leftover bytes or
        // closed end cannot reach the next.
        asio::io_context io;
        vantudb::runtime::stream::UnixStream a(io), b(io);
        asio::local::connect_pair(a, b);
        BufferedStream reader{AsyncStream(std::move(b))};
        asio::write(a, asio::buffer(bytes));
        a.close();
        auto streamed = run_to_end(io, Message::read_from(reader, std::nullopt));
        auto whole = Message::read_from_bytes(bytes, std::nullopt);
        // On failure the two paths must agree on the full error text, not only on the kind.
        ASSERT_EQ(streamed.ok(), whole.ok());
        if (!whole.ok()) {
            EXPECT_EQ(streamed.error().to_string(), whole.error().to_string());
            continue;
        }
        // request_id is left out because the reader does not fill it.
        EXPECT_EQ(streamed->body, whole->body);
        EXPECT_EQ(streamed->flags, whole->flags);
        EXPECT_EQ(streamed->checksum, whole->checksum);
        EXPECT_EQ(streamed->response_to, whole->response_to);
        EXPECT_EQ(streamed->document_sequences, whole->document_sequences);
    }
}

TEST(WireStream, ANullStreamReadsNothingAndRefusesWrites) {
    asio::io_context io;
    // A default-constructed BufferedStream has nothing behind it: a read fails to fill its buffer
    // and a write fails with an Io error.
    BufferedStream null_stream;
    auto r = run_to_end(io, Message::read_from(null_stream, std::nullopt));
    expect_failure<Io>(r, "failed to fill whole buffer");
    Message m;
    m.body = doc_i32("a", 1);
    auto w = run_to_end(io, m.write_op_msg_to(null_stream, std::nullopt));
    ASSERT_FALSE(w.ok());
    EXPECT_TRUE(w.error().kind().is<Io>());
}

}  // namespace
