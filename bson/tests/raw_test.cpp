/*
 * Tests the BSON codec, the raw view and owned raw buffer, and the document builder against fixed
 * bytes and hand-made inputs. Documents go through encode, decode and raw iteration; they must
 * rebuild the same bytes and match wire layouts written in hex. Damaged or hostile bytes must fail
 * in every reader: the whole decode, validate, the structure-only check and element iteration.
 * Other tests pin how repeated keys are kept, the text of lookup errors, which checks read string
 * contents, how nesting depth is counted and capped, and how builders nest in place and refuse NUL
 * bytes.
 */
#include "bson/raw.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>

#include "bson/builder.hpp"
#include "bson/codec.hpp"

namespace bson {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Turns each pair of hex digits into one byte. The i + 1 bound drops a last odd character, and an
// empty string gives no bytes.
Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(
            static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// An ObjectId with every byte set to fill, so that the tests can tell ids apart by one number.
ObjectId oid(std::uint8_t fill) {
    ObjectId id;
    id.bytes.fill(fill);
    return id;
}

// One element of every type, with the edge values of each.
Document every_type() {
    Document d;
    // Negative zero equals zero as a double, so only the byte comparison below shows whether its
    // sign bit survives.
    d.insert("double", -0.0);
    // Eight bytes with a NUL as the second, so the stored length and not the first NUL must bound
    // the string. The last two bytes form one UTF-8 character.
    d.insert("string", std::string("h\0llo \xC3\xA9", 8));
    d.insert("document", Document{{"x", 1}, {"y", Document{}}});
    d.insert("array", Array{1, "two", Array{}});
    d.insert("binary", Binary{BinarySubtype::Generic, {1, 2, 3}});
    d.insert("binary_old", Binary{BinarySubtype::BinaryOld, {9, 8}});
    d.insert("uuid", Binary{BinarySubtype::Uuid, Bytes(16, 0xAB)});
    d.insert("user", Binary{0x80, {}});
    d.insert("undefined", Undefined{});
    d.insert("oid", oid(0x5A));
    d.insert("true", true);
    d.insert("false", false);
    d.insert("date", DateTime{-1});
    d.insert("null", Null{});
    d.insert("regex", Regex{"^a.*", "imx"});
    d.insert("dbpointer", DbPointer{"db.coll", oid(1)});
    d.insert("code", JavaScriptCode{"function(){}"});
    d.insert("symbol", Symbol{"sym"});
    d.insert("code_scope", JavaScriptCodeWithScope{"x", Document{{"x", std::int64_t{1}}}});
    // The extremes of each integer width, and a timestamp whose time is all ones, catch any lost
    // sign or width.
    d.insert("int32", std::numeric_limits<std::int32_t>::min());
    d.insert("timestamp", Timestamp{0xFFFFFFFF, 1});
    d.insert("int64", std::numeric_limits<std::int64_t>::max());
    d.insert("decimal", Decimal128::parse("-1.23E+5").value());
    d.insert("minkey", MinKey{});
    d.insert("maxkey", MaxKey{});
    return d;
}

TEST(Codec, RoundTripsEveryElementTypeByteForByte) {
    const Document original = every_type();
    const Bytes bytes = encode(original).value();
    const Document decoded = decode(bytes).value();
    EXPECT_TRUE(decoded.equal_ordered(original));
    // Encoding the decoded document again must give the input exactly, which also proves that
    // order and negative zero are kept.
    EXPECT_EQ(encode(decoded).value(), bytes);

    // The same through the raw layer: a raw copy of each element rebuilds the same bytes.
    const RawDocument raw = RawDocument::from_bytes(bytes).value();
    RawDocumentBuf rebuilt;
    std::size_t count = 0;
    // Each element is checked against the original by key and copied unchanged with append_raw.
    // The keys of every_type are all distinct, so the count must equal the document's size.
    for (const auto& item : raw) {
        ASSERT_TRUE(item.ok()) << item.error().to_string();
        EXPECT_EQ(item->to_value().value(), *original.get(item->key())) << item->key();
        ASSERT_TRUE(rebuilt.append_raw(*item).ok());
        ++count;
    }
    EXPECT_EQ(count, original.size());
    EXPECT_TRUE(std::equal(rebuilt.as_bytes().begin(), rebuilt.as_bytes().end(), bytes.begin(),
                           bytes.end()));
    // A raw buffer built straight from the owned document must equal the view over the encoded
    // bytes.
    EXPECT_TRUE(RawDocumentBuf::from_document(original).value().view() == raw);
}

TEST(Codec, WritesTheWireLayoutOfEachFixedField) {
    // {"t": Timestamp(time 1, increment 2), "b": old binary [7], "c": code "a" with scope {}}
    Document d;
    d.insert("t", Timestamp{1, 2});
    d.insert("b", Binary{BinarySubtype::BinaryOld, {7}});
    d.insert("c", JavaScriptCodeWithScope{"a", Document{}});
    // The total is 0x2f = 47: 4 for the length, 11 for the timestamp element, 13 for the old
    // binary (type, key, outer length 5 = inner length 4 + one byte, subtype, inner length 1,
    // byte), 18 for the code with scope, and 1 trailing NUL. The code's own length is 0x0f = 15: 4
    // for itself, 4 + 2 for the string and 5 for the empty scope.
    const Bytes expected =
        hex("2f000000"
            "117400"
            "02000000"
            "01000000"  // increment first, then time
            "056200"
            "05000000"
            "02"
            "01000000"
            "07"  // old binary repeats its length
            "0f6300"
            "0f000000"
            "02000000"
            "6100"
            "0500000000"
            "00");
    // Both directions are checked: encoding must give exactly these bytes, and decoding them must
    // give d in its key order.
    EXPECT_EQ(encode(d).value(), expected);
    EXPECT_TRUE(decode(expected).value().equal_ordered(d));
}

TEST(Raw, IterationKeepsRepeatedKeysAndOwnedFormCollapsesThem) {
    DocumentBuilder b;
    b.append("a", 1).append("b", 2).append("a", 3);
    const RawDocumentBuf buf = std::move(b).into_buf().value();
    std::vector<std::string> keys;
    // Iteration walks the stored elements, so both "a" elements are seen in the order they were
    // written.
    for (const auto& item : buf)
        keys.emplace_back(item->key());
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "a"}));
    EXPECT_EQ(buf.get_i32("a").value(), 1);  // raw lookup: first element
    const Document owned = buf.to_document().value();
    EXPECT_TRUE(owned.equal_ordered(Document{{"a", 3}, {"b", 2}}));  // first position, last value
}

TEST(Raw, TypedLookupErrorsNameTheKey) {
    DocumentBuilder b;
    b.append("id", 5).append("ns", "db.c");
    const RawDocumentBuf buf = std::move(b).into_buf().value();
    // A present key of the wrong type and an absent key give different texts, each naming the key.
    // The texts are compared whole, so any change of wording fails here.
    EXPECT_EQ(buf.get_i64("id").error().to_string(),
              "error at key: \"id\":  unexpected element type: Int32, expected: Int64");
    EXPECT_EQ(buf.get_document("cursor").error().to_string(),
              "error at key: \"cursor\": value not present");
    EXPECT_EQ(buf.get_str("ns").value(), "db.c");

    // A malformed element met while searching: undecodable, with the decoding text after ": ".
    Bytes bytes =
        hex("0d000000"
            "10610001000000"
            "02"
            "6200"
            "00");  // "b" is a string cut short
    // The header says 0x0d, but the real size, 15, is written over it. from_bytes then accepts the
    // frame, and the damage stays inside the element.
    bytes[0] = static_cast<std::uint8_t>(bytes.size());
    const RawDocument raw = RawDocument::from_bytes(bytes).value();
    // The search for an absent key runs past "a" into the cut-short "b". It must report that
    // element as undecodable, under the key that was asked for.
    const Error e = raw.get_i32("z").error();
    EXPECT_EQ(e.access_kind(), ValueAccessKind::Undecodable);
    EXPECT_EQ(e.to_string().rfind("error at key: \"z\": : ", 0), 0u) << e.to_string();
    EXPECT_EQ(raw.get_i32("a").value(), 1);  // found before the bad element
}

// A hostile input, named for the failure output, with its bytes written in hex for hex().
struct HostileCase {
    const char* name;
    const char* bytes;
};

TEST(Raw, HostileBytesFailCleanly) {
    // Each case breaks one rule of the format, from the outer frame to one element's value.
    // Examples are a zero string length, which must count at least the NUL, and a boolean byte of
    // 2.
    const HostileCase cases[] = {
        {"empty", ""},
        {"shorter than a document", "05000000"},
        {"length larger than the bytes", "ff00000000"},
        {"length smaller than the bytes", "050000000000"},
        {"negative length", "ffffffff00"},
        {"missing trailing NUL", "0500000001"},
        {"unknown type", "0800000014610000"},
        {"key without NUL", "0700000010616100"},
        {"string length past the end", "10000000026100ffffff7f6100000000"},
        {"string length zero", "0d0000000261000000000000"},
        {"string without NUL",
         "0e000000026100020000006161"
         "00"},
        {"nested length past the end", "0d0000000361007f0000000000"},
        {"nested length too small", "0d000000036100040000000000"},
        {"binary length negative", "0d00000005610000000080ff00"},
        {"old binary inner length wrong", "12000000056100050000000203000000ff00"},
        {"boolean not 0 or 1", "090000000861000200"},
        {"double cut short", "0c00000001610000000000"},
        {"code with scope parts disagree", "170000000f61000f00000002000000610005000000000000"},
        {"regex without second NUL", "0b0000000b6100610062"},
        {"key not UTF-8",
         "0c00000010ff0001000000"
         "00"},
    };
    // decode must fail for every case. When from_bytes accepts the outer frame, validate, the
    // structure-only check and iteration must also fail, and iteration must yield at least one
    // error.
    for (const auto& c : cases) {
        const Bytes bytes = hex(c.bytes);
        auto decoded = decode(bytes);
        EXPECT_FALSE(decoded.ok()) << c.name;
        if (auto raw = RawDocument::from_bytes(bytes); raw.ok()) {
            EXPECT_FALSE(raw->validate().ok()) << c.name;
            EXPECT_FALSE(detail::raw_validate_structure(*raw).ok()) << c.name;
            bool failed = false;
            for (const auto& item : *raw)
                failed = failed || !item.ok();
            EXPECT_TRUE(failed) << c.name;
        }
    }
}

TEST(Raw, StringContentIsCheckedWhenRead) {
    // {"a": a string of length 3 holding 0xFF, 'a' and NUL}. The length and the NUL frame the
    // string soundly, but 0xFF is not UTF-8.
    const Bytes bytes = hex("0f00000002610003000000ff610000");
    const RawDocument raw = RawDocument::from_bytes(bytes).value();
    auto element = (*raw.begin()).value();  // the frame is sound
    EXPECT_FALSE(element.as_str().ok());
    EXPECT_FALSE(raw.to_document().ok());
    EXPECT_FALSE(raw.validate().ok());
    // The frames alone check, here and nested: {"d": {"a": "\xffa"}}, and in a scope.
    EXPECT_TRUE(detail::raw_validate_structure(raw).ok());
    // An owned document that remembers its structure check still checks its contents whole.
    const RawDocumentBuf buf = RawDocumentBuf::from_raw(raw);
    // This is called twice, so the second call goes through what the buffer remembers from the
    // first and must still succeed.
    EXPECT_TRUE(buf.validate_structure().ok());
    EXPECT_TRUE(buf.validate_structure().ok());
    // The remembered structure result must not stand in for the full check, which reads the string
    // and fails.
    EXPECT_FALSE(buf.validate().ok());
    for (const char* text :
         {"170000000364000f00000002610003000000ff61000000",
          "210000000f6400190000000200000078000f00000002610003000000ff61000000"}) {
        const Bytes nested = hex(text);
        const RawDocument outer = RawDocument::from_bytes(nested).value();
        EXPECT_TRUE(detail::raw_validate_structure(outer).ok()) << text;
        // Both layouts give the same text, naming "d" and then "a". A bad scope is therefore
        // reported under the key of its code element.
        const std::string error =
            "error at key \"d\": error at key \"a\": malformed value: invalid UTF-8 string";
        EXPECT_EQ(outer.validate().error().to_string(), error) << text;
        // The decode that trusts the frames still checks the text.
        EXPECT_EQ(detail::raw_to_document_structure_validated(outer).error().to_string(), error)
            << text;
    }
}

TEST(Raw, BytesTakenOverReadCopyAndGrowAsOwnedOnes) {
    const Bytes bytes = hex("0c0000001061000100000000");  // {"a": 1}
    // Makes a heap buffer of size bytes and copies as much of {"a": 1} as fits. With size 4 only
    // the length prefix is copied, and it claims 12 bytes.
    const auto taken = [&](std::size_t size) {
        auto out = std::make_unique_for_overwrite<std::uint8_t[]>(size);
        std::memcpy(out.get(), bytes.data(), std::min(size, bytes.size()));
        return out;
    };
    EXPECT_FALSE(RawDocumentBuf::from_buffer(taken(4), 4).ok());  // checked as from_bytes checks
    RawDocumentBuf buf = RawDocumentBuf::from_buffer(taken(bytes.size()), bytes.size()).value();
    EXPECT_EQ(buf.get_i32("a").value(), 1);
    // The copy owns its own bytes: after "b" is appended to buf the two differ, and the copy still
    // holds only the original element.
    const RawDocumentBuf copy = buf;
    EXPECT_TRUE(copy == buf);
    ASSERT_TRUE(buf.append("b", Value(std::int32_t{2})));
    EXPECT_EQ(buf.get_i32("b").value(), 2);
    EXPECT_FALSE(copy == buf);
    RawDocumentBuf moved = std::move(buf);
    EXPECT_EQ(moved.get_i32("b").value(), 2);
    EXPECT_EQ(RawDocumentBuf(copy).into_bytes(), bytes);
}

Bytes nested_documents(std::size_t depth) {
    // {"a": {"a": ... {} ...}}: each level adds a length, type, key and NUL around the next.
    Bytes out;
    for (std::size_t level = 0; level < depth; ++level) {
        // Each level adds 8 bytes, 7 for its header and 1 for its closing NUL, around an innermost
        // empty document of 5. With depth 2 the outer length is 5 + 16 = 21 and the next one is
        // 13.
        const auto size = static_cast<std::int32_t>(5 + 8 * (depth - level));
        out.resize(out.size() + 4);
        std::memcpy(out.data() + out.size() - 4, &size, 4);
        out.insert(out.end(), {0x03, 'a', 0});
    }
    out.insert(out.end(), {5, 0, 0, 0, 0});
    // One closing NUL per level, written after the innermost empty document.
    out.insert(out.end(), depth, 0);
    return out;
}

// A reply's batch documents count their nesting from themselves, as each is read alone: one of
// 200 levels passes, and one nested deeper fails alone when it is read, in one sentence. The
// reply's other values still count from its top.
TEST(Raw, ReplyStructureCountsEachBatchDocumentFromItself) {
    // Builds a document that is levels deep, counting itself. levels 1 gives an empty document,
    // and each further level wraps it under "a".
    const auto nested = [](std::size_t levels) {
        Document document;
        for (std::size_t level = 1; level < levels; ++level) {
            Document outer;
            outer.insert("a", std::move(document));
            document = std::move(outer);
        }
        return document;
    };
    // Shapes a cursor reply {"cursor": {batch: documents, "id": 0}, "extra": extra, "ok": 1.0},
    // where batch is the name of the array.
    const auto reply = [](const char* batch, Array documents, Value extra) {
        Document cursor;
        cursor.insert(batch, std::move(documents));
        cursor.insert("id", std::int64_t{0});
        Document out;
        out.insert("cursor", std::move(cursor));
        out.insert("extra", std::move(extra));
        out.insert("ok", 1.0);
        return RawDocumentBuf::from_document(out).value();
    };
    for (const char* batch : {"firstBatch", "nextBatch"}) {
        SCOPED_TRACE(batch);
        const RawDocumentBuf deep = reply(batch, Array{Value(nested(200)), Value(Document())}, 1);
        // 200 levels in a batch pass the reply check, which counts from the batch document. The
        // plain structure check counts from the top through cursor and the array, so it fails.
        EXPECT_TRUE(deep.validate_reply_structure().ok());
        EXPECT_FALSE(detail::raw_validate_structure(deep).ok());

        const RawDocumentBuf too_deep =
            reply(batch, Array{Value(nested(250)), Value(nested(3))}, 1);
        // Even 250 levels pass the reply check; the depth is caught only when that document is
        // read.
        ASSERT_TRUE(too_deep.validate_reply_structure().ok());
        // The batch array is viewed as a document whose keys are the positions "0" and "1".
        const RawDocument items = too_deep.get_document("cursor")->get_array(batch)->as_document();
        auto first = detail::raw_to_document_structure_validated(*items.get_document("0"));
        ASSERT_FALSE(first.ok());
        EXPECT_EQ(first.error().to_string(), "malformed value: nesting deeper than 200 levels");
        EXPECT_TRUE(detail::raw_to_document_structure_validated(*items.get_document("1")).ok());
    }
    // Outside the batch, depth counts from the top of the reply: under "extra", 200 levels fail
    // and 199 pass.
    EXPECT_FALSE(reply("firstBatch", Array{}, Value(nested(200))).validate_reply_structure().ok());
    EXPECT_TRUE(reply("firstBatch", Array{}, Value(nested(199))).validate_reply_structure().ok());
}

TEST(Raw, NestingBeyondTheGuardFails) {
    // The bound is exact: a chain one wrapper shorter than MAX_NESTING_DEPTH decodes, and one of
    // MAX_NESTING_DEPTH does not.
    EXPECT_TRUE(decode(nested_documents(MAX_NESTING_DEPTH - 1)).ok());
    EXPECT_FALSE(decode(nested_documents(MAX_NESTING_DEPTH)).ok());
    const Bytes deep = nested_documents(100'000);
    EXPECT_FALSE(decode(deep).ok());
    EXPECT_FALSE(RawDocument::from_bytes(deep)->validate().ok());
    EXPECT_FALSE(detail::raw_validate_structure(*RawDocument::from_bytes(deep)).ok());
    // Raw iteration is flat, so walking down by hand works at any depth.
    RawDocument at = RawDocument::from_bytes(deep).value();
    std::size_t levels = 0;
    // Each get_document call reads one level only. The innermost document is empty, and it ends
    // the loop.
    while (!at.is_empty()) {
        at = at.get_document("a").value();
        ++levels;
    }
    EXPECT_EQ(levels, 100'000u);
}

TEST(Builder, BuildsNestedDocumentsInPlace) {
    Bytes out = {0xEE};  // something already in the buffer stays in front
    {
        // The builder writes after whatever out already holds, and finish completes the document
        // there.
        DocumentBuilder b(out);
        b.append("find", "orders").append("limit", std::int64_t{20});
        {
            auto filter = b.begin_document("filter");
            filter.append("status", "open");
            auto in = filter.begin_array("$in");
            in.push(1).push(2.5);
            in.begin_document().append("x", true);
        }
        b.append("oid", oid(0));
        ASSERT_TRUE(b.finish().ok());
    }
    ASSERT_EQ(out[0], 0xEE);
    // Decoding starts past the 0xEE byte, behind which the document was written.
    const Document doc = decode(std::span<const std::uint8_t>(out).subspan(1)).value();
    const Document expected{
        {"find", "orders"},
        {"limit", std::int64_t{20}},
        {"filter", Document{{"status", "open"}, {"$in", Array{1, 2.5, Document{{"x", true}}}}}},
        {"oid", oid(0)}};
    EXPECT_TRUE(doc.equal_ordered(expected));
}

TEST(Builder, NulBytesInKeysAndPatternsAreEncodingErrors) {
    {
        DocumentBuilder b;
        // The NUL makes the second key fail. The failure is kept, so into_buf reports an Encoding
        // error even though "later" was appended afterwards.
        b.append("ok", 1).append(std::string_view("a\0b", 3), 2).append("later", 3);
        auto r = std::move(b).into_buf();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind(), ErrorKind::Encoding);
    }
    {
        DocumentBuilder b;
        {
            // A NUL in a regex pattern, inside a nested builder, fails the outer build as well.
            auto nested = b.begin_document("n");
            nested.append("r", Regex{std::string("a\0", 2), ""});
        }
        EXPECT_FALSE(std::move(b).into_buf().ok());
    }
    Document d;
    d.insert(std::string("k\0", 2), 1);
    // The owned path refuses a NUL key when it encodes.
    EXPECT_FALSE(encode(d).ok());
    RawDocumentBuf buf;
    EXPECT_FALSE(buf.append(std::string_view("\0", 1), Value(1)).ok());
    EXPECT_TRUE(buf.is_empty());  // left unchanged
    // The buffer is still usable after the failed append.
    EXPECT_TRUE(buf.append("x", Value(Document{{"y", 1}})).ok());
    EXPECT_EQ(buf.get_document("x")->get_i32("y").value(), 1);
}

}  // namespace
}  // namespace bson
