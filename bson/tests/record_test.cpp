/*
 * Tests RecordReader, which reads C++ structs from BSON using a table of fields. Each struct
 * builds its table once in a function-local static and returns it from bson_reader. An entry binds
 * a key to a member and may mark it required, defaulted or optional, give it an alias, flatten it
 * from the same level, or read it with a hand-written function. read<T> applies the table to a raw
 * document, an owned document or a single value. read_both checks that the raw and owned paths
 * agree, and most tests compare exact error texts worded like a deserializer's ("invalid type:
 * ..., expected ...").
 */
#include "bson/record.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "bson/builder.hpp"
#include "bson/codec.hpp"

namespace bson {
namespace {

// Records shaped like the driver's reply records.
struct ClusterTime {
    // Neither field has a presence flag, so both are required, and a $clusterTime lacking either
    // one fails as a missing field.
    Timestamp cluster_time;
    Document signature;
    static const RecordReader<ClusterTime>& bson_reader() {
        static const RecordReader<ClusterTime> reader(
            "ClusterTime", {field("clusterTime", &ClusterTime::cluster_time),
                            field("signature", &ClusterTime::signature)});
        return reader;
    }
};

// code is required. codeName and errmsg become empty strings when absent, yet a null in them is an
// error. topologyVersion is optional: absent or null gives no value.
struct CommandError {
    std::int32_t code = 0;
    std::string code_name;
    std::string message;
    std::optional<Document> topology_version;
    static const RecordReader<CommandError>& bson_reader() {
        static const RecordReader<CommandError> reader(
            "CommandError", {field("code", &CommandError::code),
                             field("codeName", &CommandError::code_name, defaulted),
                             field("errmsg", &CommandError::message, defaulted),
                             field("topologyVersion", &CommandError::topology_version)});
        return reader;
    }
};

// flatten reads CommandError's keys from this same document instead of a sub-document, so code
// sits beside errorLabels.
struct CommandErrorBody {
    std::optional<std::vector<std::string>> error_labels;
    CommandError command_error;
    static const RecordReader<CommandErrorBody>& bson_reader() {
        static const RecordReader<CommandErrorBody> reader(
            "CommandErrorBody", {field("errorLabels", &CommandErrorBody::error_labels),
                                 flatten(&CommandErrorBody::command_error)});
        return reader;
    }
};

// Two levels of flattening put every CommandError key at the top of the reply. ok takes a value of
// any type.
struct Response {
    Value ok;
    std::optional<ClusterTime> cluster_time;
    CommandErrorBody body;
    static const RecordReader<Response>& bson_reader() {
        static const RecordReader<Response> reader(
            "Response", {field("ok", &Response::ok), field("$clusterTime", &Response::cluster_time),
                         flatten(&Response::body)});
        return reader;
    }
};

// message is read from "message" or, through the alias, from "errmsg". labels is defaulted, so it
// may be absent but not null. The listed order is the order in which the array form fills fields.
struct WriteConcernError {
    std::int32_t code = 0;
    std::string code_name;
    std::string message;
    std::optional<Document> details;
    std::vector<std::string> labels;
    static const RecordReader<WriteConcernError>& bson_reader() {
        static const RecordReader<WriteConcernError> reader(
            "WriteConcernError",
            {field("code", &WriteConcernError::code),
             field("codeName", &WriteConcernError::code_name, defaulted),
             field("message", &WriteConcernError::message, defaulted).alias("errmsg"),
             field("errInfo", &WriteConcernError::details),
             field("errorLabels", &WriteConcernError::labels, defaulted)});
        return reader;
    }
};

// Reads T from the document's bytes and from the owned document; both must agree. Returns the
// error text, or "" on success (the value in *out).
template <class T>
std::string read_both(const std::vector<std::uint8_t>& bytes, T* out = nullptr) {
    const RawDocument raw = RawDocument::from_bytes(bytes).value();
    auto from_raw = read<T>(raw);
    auto owned = raw.to_document();
    if (owned.ok()) {
        auto from_owned = read<T>(*owned);
        EXPECT_EQ(from_raw.ok(), from_owned.ok());
        if (!from_raw.ok() && !from_owned.ok()) {
            EXPECT_EQ(from_raw.error().to_string(), from_owned.error().to_string());
        }
    }
    if (!from_raw.ok())
        return from_raw.error().to_string();
    if (out != nullptr)
        *out = std::move(from_raw).value();
    return "";
}

template <class T>
std::string read_both(const Document& document, T* out = nullptr) {
    return read_both<T>(encode(document).value(), out);
}

TEST(Record, ReadsAReplyWithFlattenedBodies) {
    Response r;
    // Keys of both flattened bodies come from the top level, and the unknown key "other" is
    // ignored whatever its type.
    ASSERT_EQ(read_both<Response>(Document{{"ok", 0.0},
                                           {"errmsg", "shutting down"},
                                           {"code", 91},
                                           {"codeName", "ShutdownInProgress"},
                                           {"errorLabels", Array{"RetryableWriteError"}},
                                           {"other", MinKey{}}},
                                  &r),
              "");
    EXPECT_EQ(r.ok, Value(0.0));
    EXPECT_FALSE(r.cluster_time.has_value());
    EXPECT_EQ(r.body.error_labels, std::vector<std::string>{"RetryableWriteError"});
    EXPECT_EQ(r.body.command_error.code, 91);
    EXPECT_EQ(r.body.command_error.code_name, "ShutdownInProgress");
    EXPECT_EQ(r.body.command_error.message, "shutting down");

    // r is replaced whole, so fields absent here, such as codeName, return to their defaults. An
    // Int64 code that fits is accepted into the Int32 member.
    ASSERT_EQ(read_both<Response>(
                  Document{{"ok", 0}, {"code", std::int64_t{13}}, {"message", "not read"}}, &r),
              "");
    EXPECT_EQ(r.body.command_error.code, 13);
    EXPECT_EQ(r.body.command_error.code_name, "");
    EXPECT_EQ(r.body.command_error.message, "");  // "message" is not a key of CommandError
}

TEST(Record, ErrorTexts) {
    const Timestamp ts{10, 5};
    // Each document must fail with exactly this text. 2147483648 is one past the Int32 maximum, so
    // it is a wrong value. 13.0 is a wrong type even though it is whole, and null in a defaulted
    // string is a type error, not the default.
    const std::pair<Document, const char*> cases[] = {
        {{{"ok", 0}, {"errmsg", "x"}}, "missing field `code`"},
        {{{"code", 1}, {"codeName", 5}}, "missing field `ok`"},  // before anything of the body
        {{{"ok", 1}}, "missing field `code`"},
        {{{"ok", 0}, {"code", std::int64_t{2147483648}}},
         "invalid value: integer `2147483648`, expected i32"},
        {{{"ok", 0}, {"code", 13.0}}, "invalid type: floating point `13.0`, expected i32"},
        {{{"ok", 0}, {"code", 1}, {"errmsg", Null{}}},
         "invalid type: unit value, expected a string"},
        {{{"ok", 0}, {"code", Null{}}}, "invalid type: unit value, expected i32"},
        {{{"ok", 0}, {"code", 1}, {"errorLabels", Array{"a", 1}}},
         "invalid type: integer `1`, expected a string"},
        {{{"ok", 0}, {"code", 1}, {"errorLabels", "a"}},
         "invalid type: string \"a\", expected a sequence"},
        {{{"ok", 0}, {"$clusterTime", 5}},
         "invalid type: integer `5`, expected struct ClusterTime"},
        {{{"ok", 0}, {"$clusterTime", Document{{"clusterTime", ts}}}}, "missing field `signature`"},
        {{{"ok", 0}, {"$clusterTime", Document{}}}, "missing field `clusterTime`"},
        {{{"ok", 0}, {"$clusterTime", Document{{"clusterTime", 5}, {"signature", Document{}}}}},
         "expecting Timestamp"},
        // A typed value is seen as its wrapper document, which has none of the fields.
        {{{"ok", 0}, {"$clusterTime", ts}}, "missing field `clusterTime`"},
        {{{"ok", 0}, {"$clusterTime", Array{ts}}},
         "invalid length 1, expected struct ClusterTime with 2 elements"},
        {{{"ok", 0}, {"$clusterTime", Document{{"clusterTime", ts}, {"signature", 1}}}},
         "invalid type: integer `1`, expected a document"},
    };
    for (const auto& [document, expected] : cases) {
        EXPECT_EQ(read_both<Response>(document), expected) << expected;
    }
}

TEST(Record, NullIsNoneOnlyForOptionalFields) {
    Response r;
    // Null in an optional field reads as no value at every level: the reply's own field, the
    // flattened body's field, and the flattened error's field.
    ASSERT_EQ(read_both<Response>(Document{{"ok", 1},
                                           {"$clusterTime", Null{}},
                                           {"errorLabels", Null{}},
                                           {"topologyVersion", Null{}},
                                           {"code", 2}},
                                  &r),
              "");
    EXPECT_FALSE(r.cluster_time.has_value());
    EXPECT_FALSE(r.body.error_labels.has_value());
    EXPECT_FALSE(r.body.command_error.topology_version.has_value());
    // Defaulted is not optional: null in the defaulted errorLabels fails, while null in the
    // optional errInfo reads as no value.
    EXPECT_EQ(read_both<WriteConcernError>(Document{{"code", 1}, {"errorLabels", Null{}}}),
              "invalid type: unit value, expected a sequence");
    WriteConcernError w;
    ASSERT_EQ(read_both<WriteConcernError>(Document{{"code", 1}, {"errInfo", Null{}}}, &w), "");
    EXPECT_FALSE(w.details.has_value());
}

TEST(Record, RepeatedKeysOfRawInputFailAsDuplicates) {
    // Builds raw bytes ending in the two given keys, which may repeat each other or a key already
    // present. DocumentBuilder keeps repeated keys, unlike the conversion to an owned document.
    auto twice = [](std::string_view first, std::string_view second) {
        DocumentBuilder b;
        b.append("ok", 0).append("code", 1).append(first, "a").append(second, "b");
        return std::move(std::move(b).into_buf().value()).into_bytes();
    };
    // tag only carries the record type: the default-constructed record passed in picks T.
    auto raw_error = [](const std::vector<std::uint8_t>& bytes, auto tag) {
        using T = decltype(tag);
        return read<T>(RawDocument::from_bytes(bytes).value()).error().to_string();
    };
    EXPECT_EQ(raw_error(twice("errmsg", "errmsg"), Response{}), "duplicate field `errmsg`");
    // "ok" is already written before the extra pair, so the later "ok" is the duplicate.
    EXPECT_EQ(raw_error(twice("ok", "x"), Response{}), "duplicate field `ok`");
    // Aliases fill one field; the error names the field's own key whichever came second.
    EXPECT_EQ(raw_error(twice("errmsg", "message"), WriteConcernError{}),
              "duplicate field `message`");
    EXPECT_EQ(raw_error(twice("message", "errmsg"), WriteConcernError{}),
              "duplicate field `message`");
    // Keys that name no field may repeat.
    EXPECT_TRUE(read<CommandError>(RawDocument::from_bytes(twice("x", "x")).value()).ok());
}

TEST(Record, ArrayFormReadsFieldsByPosition) {
    // In array form, elements fill fields in their listed order: code, codeName, message, errInfo,
    // errorLabels. The sixth element has no field and is ignored, because this record's array form
    // is not strict.
    const Array full{64, "N", "m", Document{{"x", 1}}, Array{"L"}, "ignored"};
    auto wce = read<WriteConcernError>(Value(full));
    ASSERT_TRUE(wce.ok()) << wce.error().to_string();
    EXPECT_EQ(wce->code, 64);
    EXPECT_EQ(wce->message, "m");
    EXPECT_EQ(wce->labels, std::vector<std::string>{"L"});
    // A defaulted field takes its default when the array ends; any other field needs its element.
    EXPECT_EQ(read<WriteConcernError>(Value(Array{64, "N", "m"})).error().to_string(),
              "invalid length 3, expected struct WriteConcernError with 5 elements");
    EXPECT_EQ(read<WriteConcernError>(Value(Array{64})).error().to_string(),
              "invalid length 3, expected struct WriteConcernError with 5 elements");
    // With errInfo given as null, the array may end there, and errorLabels takes its default.
    auto short_form = read<WriteConcernError>(Value(Array{64, "N", "m", Null{}}));
    ASSERT_TRUE(short_form.ok());
    EXPECT_FALSE(short_form->details.has_value());
    // A record with a flattened field takes no array.
    EXPECT_EQ(read<Response>(Value(Array{1})).error().to_string(),
              "invalid type: sequence, expected struct Response");
}

struct One {
    std::int32_t a = 0;
    static const RecordReader<One>& bson_reader() {
        // ArrayForm::Strict makes the array form refuse elements beyond the record's fields.
        static const RecordReader<One> reader("One", {field("a", &One::a)}, ArrayForm::Strict);
        return reader;
    }
};

TEST(Record, StrictArrayFormRefusesExtraElements) {
    // The two failures word the length differently: too many elements names the expected count,
    // and too few names the record.
    EXPECT_EQ(read<One>(Value(Array{1, 2})).error().to_string(),
              "invalid length 2, expected 1 element in sequence");
    EXPECT_EQ(read<One>(Value(Array{})).error().to_string(),
              "invalid length 0, expected struct One with 1 element");
    EXPECT_EQ(read<One>(Value(Array{7}))->a, 7);
}

TEST(Record, DescribesFoundValuesAsADeserializerDoes) {
    // Each value is read as Int32 and must fail with this description of what was found. Whole
    // doubles print with ".0", and strings are quoted and escaped. ObjectId, UUID binary and
    // Decimal128 are described as maps, like wrapper documents, while generic binary is a byte
    // array. An Int64 of -1 fits and reads.
    const std::pair<Value, const char*> cases[] = {
        {2.0, "invalid type: floating point `2.0`, expected i32"},
        {1e20, "invalid type: floating point `100000000000000000000.0`, expected i32"},
        {0.25, "invalid type: floating point `0.25`, expected i32"},
        {"a\"b\n\t", "invalid type: string \"a\\\"b\\n\\t\", expected i32"},
        {true, "invalid type: boolean `true`, expected i32"},
        {Null{}, "invalid type: unit value, expected i32"},
        {Array{}, "invalid type: sequence, expected i32"},
        {Document{}, "invalid type: map, expected i32"},
        {ObjectId(), "invalid type: map, expected i32"},
        {Binary{BinarySubtype::Generic, {1}}, "invalid type: byte array, expected i32"},
        {Binary{BinarySubtype::Uuid, {1}}, "invalid type: map, expected i32"},
        {Decimal128(), "invalid type: map, expected i32"},
        {std::int64_t{-1}, ""},
    };
    for (const auto& [value, expected] : cases) {
        auto r = read<std::int32_t>(value);
        EXPECT_EQ(r.ok() ? "" : r.error().to_string(), expected);
    }
}

TEST(Record, ScalarReadersTakeTheirTypesOnly) {
    // Integer readers take an integer of another width when its value fits, and refuse
    // out-of-range values and doubles. double accepts an integer.
    EXPECT_EQ(*read<std::uint32_t>(Value(std::int64_t{5})), 5u);
    EXPECT_EQ(read<std::uint32_t>(Value(-1)).error().to_string(),
              "invalid value: integer `-1`, expected u32");
    EXPECT_EQ(read<std::uint32_t>(Value(5.0)).error().to_string(),
              "invalid type: floating point `5.0`, expected u32");
    EXPECT_EQ(read<std::int8_t>(Value(128)).error().to_string(),
              "invalid value: integer `128`, expected i8");
    EXPECT_EQ(*read<double>(Value(std::int64_t{3})), 3.0);
    // bool takes no integer, not even 1.
    EXPECT_EQ(read<bool>(Value(1)).error().to_string(),
              "invalid type: integer `1`, expected a boolean");
    // Generic bytes stand for a string when they are UTF-8.
    EXPECT_EQ(*read<std::string>(Value(Binary{BinarySubtype::Generic, {'h', 'i'}})), "hi");
    EXPECT_EQ(read<std::string>(Value(Binary{BinarySubtype::Generic, {0xFF}})).error().to_string(),
              "invalid value: byte array, expected a string");
    EXPECT_EQ(read<ObjectId>(Value("x")).error().to_string(),
              "invalid type: string \"x\", expected an ObjectId");
    using IntMap = std::map<std::string, std::int32_t>;
    // A document reads into a map by key, whatever the order of its keys.
    auto map = read<IntMap>(Value(Document{{"b", 2}, {"a", 1}}));
    ASSERT_TRUE(map.ok());
    EXPECT_EQ(map->at("a"), 1);
    EXPECT_EQ(read<IntMap>(Value(Array{})).error().to_string(),
              "invalid type: sequence, expected a map");
}

struct Namespaced {
    std::string database;
    std::optional<std::string> note;
    static const RecordReader<Namespaced>& bson_reader() {
        // The hand-written reader for "ns" keeps the text before the first dot, so "shop.orders"
        // gives "shop". A text without a dot fails with its own error, and an error from the
        // string read is passed on unchanged.
        static const RecordReader<Namespaced> reader(
            "Namespaced",
            {field("ns", &Namespaced::database, required,
                   [](const BsonRef& v) -> Result<std::string> {
                       auto text = read<std::string>(v);
                       if (!text)
                           return text;
                       const auto dot = text->find('.');
                       if (dot == std::string::npos) {
                           return common::err(Error::deserialization("invalid cursor ns"));
                       }
                       return text->substr(0, dot);
                   }),
             field("note", &Namespaced::note, Presence::Optional,
                   [](const BsonRef& v) { return read<std::string>(v); })});
        return reader;
    }
};

TEST(Record, HandWrittenFieldReaders) {
    Namespaced n;
    ASSERT_EQ(read_both<Namespaced>(Document{{"ns", "shop.orders"}, {"note", Null{}}}, &n), "");
    EXPECT_EQ(n.database, "shop");
    EXPECT_FALSE(n.note.has_value());
    EXPECT_EQ(read_both<Namespaced>(Document{{"ns", "shop"}}), "invalid cursor ns");
    // Keys are matched exactly, so "NS" leaves "ns" missing.
    EXPECT_EQ(read_both<Namespaced>(Document{{"NS", "a.b"}}), "missing field `ns`");
}

TEST(Record, MalformedRawInputFailsTheRead) {
    // {"ok": 1, "code": <string cut short>}
    std::vector<std::uint8_t> bytes = {0,   0,   0,   0,   0x10, 'o', 'k', 0, 1, 0,   0, 0, 0x02,
                                       'c', 'o', 'd', 'e', 0,    9,   0,   0, 0, 'x', 0, 0};
    // The prefix is patched to the real size, 25, so from_bytes accepts the frame and the fault is
    // met only while the element is read.
    bytes[0] = static_cast<std::uint8_t>(bytes.size());
    auto r = read<Response>(RawDocument::from_bytes(bytes).value());
    ASSERT_FALSE(r.ok());
    // The damage must be reported as Malformed, not as a missing or mistyped field.
    EXPECT_EQ(r.error().kind(), ErrorKind::Malformed);
}

}  // namespace
}  // namespace bson

namespace bson {
namespace {

struct Nest {
    std::vector<Nest> a;
    static const RecordReader<Nest>& bson_reader() {
        // Each Nest holds Nests of its own. a is defaulted, so the innermost empty document reads
        // as a Nest with no children.
        static const RecordReader<Nest> reader("Nest", {field("a", &Nest::a, defaulted)});
        return reader;
    }
};

// {"a": [{"a": [ ... {} ... ]}]} with `pairs` documents, each holding an array.
std::vector<std::uint8_t> nested_records(std::size_t pairs) {
    std::vector<std::uint8_t> out;
    // Writes a length followed by the type byte and one-character key of the first element inside
    // it.
    auto header = [&](std::size_t size, std::uint8_t type, char key) {
        const auto length = static_cast<std::int32_t>(size);
        out.resize(out.size() + 4);
        std::memcpy(out.data() + out.size() - 4, &length, 4);
        out.insert(out.end(), {type, static_cast<std::uint8_t>(key), 0});
    };
    for (std::size_t level = 0; level < pairs; ++level) {
        const std::size_t inner = 5 + 16 * (pairs - level);  // this document's size
        header(inner, 0x04, 'a');
        header(inner - 8, 0x03, '0');
    }
    out.insert(out.end(), {5, 0, 0, 0, 0});
    // Two closing NULs per pair, for the array and for the document, written after the innermost
    // {}.
    out.insert(out.end(), 2 * pairs, 0);
    return out;
}

TEST(Record, NestingBeyondTheGuardFailsTheRead) {
    // Fifty pairs stay within the limit and read back as one Nest in a.
    const auto shallow = nested_records(50);
    auto ok = read<Nest>(RawDocument::from_bytes(shallow).value());
    ASSERT_TRUE(ok.ok()) << ok.error().to_string();
    EXPECT_EQ(ok->a.size(), 1u);
    const auto deep = nested_records(100'000);
    auto r = read<Nest>(RawDocument::from_bytes(deep).value());
    ASSERT_FALSE(r.ok());
    // The depth error text is compared whole.
    EXPECT_EQ(r.error().to_string(), "nesting deeper than 200 levels");
}

}  // namespace
}  // namespace bson
