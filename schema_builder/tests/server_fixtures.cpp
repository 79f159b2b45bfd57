/*
 * Builds the test server's fixtures as Extended JSON objects: small helpers make the number and
 * date forms and fill document arrays, the shape functions decide each generated document's fields
 * from its index alone, and the fixture functions put collections, view definitions, declared
 * statistics and index lists together into a {"databases": ...} tree. FixtureFile then writes one
 * such tree to a fresh temporary folder and deletes that folder when it is destroyed, so its
 * path() is usable only while the object lives.
 */
#include "schema_builder/tests/server_fixtures.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace schema_builder::testing {

namespace {

// The value travels as a decimal string under "$numberLong", so it stays a 64-bit integer rather
// than a plain JSON number.
Json number_long(std::int64_t value) {
    return Json{{"$numberLong", std::to_string(value)}};
}

// Milliseconds are wrapped in the "$numberLong" form inside "$date", so the full 64-bit value is
// kept.
Json date(std::int64_t millis) {
    return Json{{"$date", number_long(millis)}};
}

// Documents with the integer keys 0 .. n - 1 and the fields of `make`.
template <class Make>
Json documents(std::int32_t n, Make make) {
    // make is called once per index, in increasing order, so the array's position i holds the
    // document made for i; n of zero or less gives an empty array.
    Json out = Json::array();
    for (std::int32_t i = 0; i < n; ++i) {
        out.push_back(make(i));
    }
    return out;
}

Json collection(Json docs) {
    return Json{{"documents", std::move(docs)}};
}

}  // namespace

// The named indices are checked before the modulo rule. In 0 .. 19,999 shape 1 falls on 999,
// 1,999, … 19,999, which is 20 documents, and 19,990 gives 990, not 999, so it takes only shape 5.
int rare_shape_of(std::int32_t i) {
    switch (i) {
        case 777:
            return 2;
        case 8'191:
            return 3;
        case 12'345:
            return 4;
        case 19'990:
            return 5;
        default:
            return i % 1000 == 999 ? 1 : 0;
    }
}

// shape must lie in 0 .. RARE_SHAPES - 1. Each entry maps back to its own shape, for example
// rare_shape_of(999) is 1 and rare_shape_of(0) is 0.
std::int32_t rare_shape_representative(int shape) {
    static constexpr std::int32_t REPRESENTATIVES[RARE_SHAPES] = {0,     999,    777,
                                                                  8'191, 12'345, 19'990};
    return REPRESENTATIVES[shape];
}

Json rare_shape_document(std::int32_t i) {
    // "name" is always a string whatever i % 97 gives, so it never adds a shape. Only the switch
    // below changes a document's fields.
    Json d{{"_id", i}, {"name", "user" + std::to_string(i % 97)}, {"n", i}};
    switch (rare_shape_of(i)) {
        case 1:
            d["n"] = nullptr;
            break;
        case 2:
            d["extra"] = true;
            break;
        case 3:
            d["n"] = "text";
            break;
        case 4:
            d["geo"] = Json{{"lat", 1.5}};
            break;
        case 5:
            d["tags"] = Json::array({"a", "b"});
            break;
        default:
            break;
    }
    return d;
}

Json changing_shape_document(std::int32_t i) {
    // The key sets overlap enough that the running schema stays stable: the shapes differ in
    // the type of "v" or in one further key.
    Json d{{"_id", i}, {"kind", "k"}, {"w", i % 7}};
    // Three consecutive indices share a shape and the cycle repeats every 30 documents, so the 600
    // documents run through it 20 times. For example i = 9 gives 3 % 10 = 3, a "$numberLong" "v",
    // and the default case covers shape 9.
    switch ((i / 3) % CHANGING_SHAPES) {
        case 0:
            d["v"] = i;
            break;
        case 1:
            d["v"] = "text";
            break;
        case 2:
            d["v"] = 2.5;
            break;
        case 3:
            d["v"] = number_long(i);
            break;
        case 4:
            d["v"] = Json{{"x", 1}};
            break;
        case 5:
            d["v"] = nullptr;
            break;
        case 6:
            d["v"] = i;
            d["flag"] = true;
            break;
        case 7:
            d["v"] = Json::array({1, 2});
            break;
        case 8:
            d["v"] = date(1'700'000'000'000 + i);
            break;
        default:
            d["v"] = Json{{"$numberDecimal", "1.5"}};
            d["note"] = "n";
            break;
    }
    return d;
}

Json rare_shapes_fixture() {
    Json events = collection(documents(RARE_SHAPES_DOCUMENTS, rare_shape_document));
    // 300 MiB declared: four partitions' worth.
    events["stats"] = Json{{"size", number_long(314'572'800)}, {"count", RARE_SHAPES_DOCUMENTS}};
    return Json{{"databases", {{"big", {{"collections", {{"events", std::move(events)}}}}}}}};
}

Json mixed_keys_collection() {
    // 25 integer keys, 5 string keys "s0" to "s4" and 3 ObjectId keys, 33 documents in all. Each
    // key type carries a field that only its own documents have.
    Json docs = documents(25, [](std::int32_t i) {
        return Json{{"_id", i}, {"name", "n"}, {"qty", i}};
    });
    for (int i = 0; i < 5; ++i) {
        docs.push_back(Json{{"_id", "s" + std::to_string(i)},
                            {"name", "n"},
                            {"qty", i},
                            {"labels", Json::array({"a", "b"})}});
    }
    for (int i = 0; i < 3; ++i) {
        // The three ObjectId strings differ only in their final two digits, 10 to 12.
        docs.push_back(Json{{"_id", {{"$oid", "65a0000000000000000000" + std::to_string(10 + i)}}},
                            {"name", "n"},
                            {"qty", i},
                            {"origin", {{"site", "x"}}}});
    }
    return collection(std::move(docs));
}

Json shared_times_collection() {
    Json readings = collection(documents(30, [](std::int32_t i) {
        Json d{{"_id", i}, {"ts", date(1'700'000'000'000)}, {"sensor", "a"}, {"temp", 20.5}};
        // Only index 27 gets a string "temp". All 30 documents share one "ts" value.
        if (i == 27) {
            d["temp"] = "n/a";
        }
        return d;
    }));
    readings["type"] = "timeseries";
    readings["timeseries"] = Json{{"timeField", "ts"}, {"metaField", "sensor"}};
    return readings;
}

Json builder_fixture() {
    Json shop = Json::object();
    shop["orders"] = collection(documents(30, [](std::int32_t i) {
        Json d{{"_id", i}, {"customer", "c" + std::to_string(i)}, {"items", i % 4}};
        // Indices 3, 13 and 23 get the decimal "total", so three of the 30 orders carry an extra
        // field.
        if (i % 10 == 3) {
            d["total"] = Json{{"$numberDecimal", "12.50"}};
        }
        return d;
    }));
    shop["changing"] = collection(documents(CHANGING_DOCUMENTS, changing_shape_document));
    // 150 MiB declared: two partitions' worth, cut at the keys that "$sampleRate" draws.
    shop["split"] = collection(documents(200, [](std::int32_t i) {
        return Json{{"_id", i}, {"s", "x"}};
    }));
    shop["split"]["stats"] = Json{{"size", number_long(157'286'400)}, {"count", 200}};
    shop["seeded"] = collection(documents(12, [](std::int32_t i) {
        return Json{{"_id", i}, {"a", i}};
    }));
    // The stored document is keyed by the collection name "seeded" and requires exactly the int
    // "_id" and "a" that every seeded document has.
    shop["schemas"] = collection(Json::array(
        {Json{{"_id", "seeded"},
              {"schema",
               {{"$jsonSchema",
                 {{"bsonType", "object"},
                  {"properties", {{"_id", {{"bsonType", "int"}}}, {"a", {{"bsonType", "int"}}}}},
                  {"required", Json::array({"_id", "a"})},
                  {"additionalProperties", false}}}}}}}));
    shop["hidden"] = collection(documents(8, [](std::int32_t i) {
        return Json{{"_id", i}, {"secret", "s"}, {"level", i}};
    }));
    shop["noindex"] = collection(documents(5, [](std::int32_t i) {
        return Json{{"_id", i}, {"q", i}};
    }));
    // An empty index list leaves the collection without an index on "_id".
    shop["noindex"]["indexes"] = Json::array();
    shop["weather"] = collection(documents(6, [](std::int32_t i) {
        // Weather documents have no "_id"; "ts" steps by 3,600,000 ms per document and the meta
        // "sensor.id" alternates between 0 and 1.
        return Json{{"ts", date(1'700'000'000'000 + 3'600'000LL * i)},
                    {"sensor", {{"id", i % 2}}},
                    {"temp", 20.5 + i}};
    }));
    shop["weather"]["type"] = "timeseries";
    shop["weather"]["timeseries"] = Json{{"timeField", "ts"}, {"metaField", "sensor"}};
    shop["__internal"] = collection(documents(2, [](std::int32_t i) { return Json{{"_id", i}}; }));
    shop["bigOrders"] = Json{{"type", "view"},
                             {"viewOn", "orders"},
                             {"pipeline", Json::array({Json{{"$match", {{"items", {{"$gte", 2}}}}}},
                                                       Json{{"$project", {{"customer", 1}}}}})}};
    shop["hiddenView"] = Json{{"type", "view"},
                              {"viewOn", "hidden"},
                              {"pipeline", Json::array({Json{{"$project", {{"secret", 1}}}}})}};
    shop["writer"] =
        Json{{"type", "view"},
             {"viewOn", "orders"},
             {"pipeline", Json::array({Json{{"$match", Json::object()}}, Json{{"$out", "copy"}}})}};

    Json fixture{{"databases", {{"shop", {{"collections", std::move(shop)}}}}}};
    // Each system database gets one collection of three documents, only so that there would be
    // something to examine.
    for (const char* system : {"admin", "config", "local"}) {
        fixture["databases"][system] =
            Json{{"collections", {{"things", collection(documents(3, [](std::int32_t i) {
                                       return Json{{"_id", i}};
                                   }))}}}};
    }
    return fixture;
}

FixtureFile::FixtureFile(const Json& fixture) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quarvel-fixture-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in the buffer itself, so pattern then holds the created
    // folder's name; it returns nullptr on failure.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a folder for the fixture");
    }
    directory_ = pattern;
    path_ = directory_ + "/fixture.json";
    std::ofstream out(path_);
    out << fixture.dump();
    // A failed stream write surfaces only as the stream state, so flushing and testing the result
    // catches a file that was not fully written.
    if (!out.flush()) {
        throw std::runtime_error("cannot write the fixture to " + path_);
    }
}

FixtureFile::~FixtureFile() {
    // The error_code overload of remove_all reports failure through ignored instead of throwing,
    // so the destructor does not throw when removal fails.
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

}  // namespace schema_builder::testing
