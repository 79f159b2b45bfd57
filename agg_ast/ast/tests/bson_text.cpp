/*
 * Turns JSON fixture text into BSON values for tests. The text is parsed with nlohmann's
 * ordered_json, so object members keep their written order, and then converted recursively. A
 * one-member object whose key starts with '#' is a marker for a typed BSON value, and any other
 * object becomes a document. Failures are thrown rather than returned: parse errors come from
 * nlohmann, and an unknown marker or unsupported JSON type raises `std::invalid_argument`.
 */
#include "agg_ast/ast/tests/bson_text.hpp"

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "bson/decimal128.hpp"
#include "bson/oid.hpp"

namespace agg_ast::testing {
namespace {

using Json = nlohmann::ordered_json;

// Reads two hex digits per byte, so "0102" gives {1, 2}. An odd trailing digit is ignored by the
// loop bound.
std::vector<std::uint8_t> hex_bytes(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

bson::Value convert(const Json& j);

// Returns nullopt for anything that is not a one-member object, and for an ordinary key, so the
// caller builds a plain document. A '#' key that matches no marker throws instead of silently
// becoming a document.
std::optional<bson::Value> marker(const Json& j) {
    if (!j.is_object() || j.size() != 1)
        return std::nullopt;
    const std::string& key = j.begin().key();
    const Json& v = j.begin().value();
    if (key == "#long")
        return bson::Value(v.get<std::int64_t>());
    if (key == "#double")
        return bson::Value(std::stod(v.get<std::string>()));
    if (key == "#dec")
        return bson::Value(bson::Decimal128::parse(v.get<std::string>()).value());
    if (key == "#oid")
        return bson::Value(bson::ObjectId::parse_hex(v.get<std::string>()).value());
    if (key == "#date")
        return bson::Value(bson::DateTime{v.get<std::int64_t>()});
    if (key == "#regex")
        return bson::Value(bson::Regex{v[0].get<std::string>(), v[1].get<std::string>()});
    if (key == "#undefined")
        return bson::Value(bson::Undefined{});
    if (key == "#bin") {
        return bson::Value(
            bson::Binary{v[0].get<std::uint8_t>(), hex_bytes(v[1].get<std::string>())});
    }
    if (key == "#minKey")
        return bson::Value(bson::MinKey{});
    if (key == "#maxKey")
        return bson::Value(bson::MaxKey{});
    if (key == "#symbol")
        return bson::Value(bson::Symbol{v.get<std::string>()});
    if (key == "#code")
        return bson::Value(bson::JavaScriptCode{v.get<std::string>()});
    if (key == "#ts")
        return bson::Value(bson::Timestamp{v[0].get<std::uint32_t>(), v[1].get<std::uint32_t>()});
    if (!key.empty() && key[0] == '#')
        throw std::invalid_argument("unknown marker " + key);
    return std::nullopt;
}

bson::Value convert(const Json& j) {
    switch (j.type()) {
        case Json::value_t::null:
            return bson::Value(bson::Null{});
        case Json::value_t::boolean:
            return bson::Value(j.get<bool>());
        case Json::value_t::number_integer:
        // Integers in int32 range become Int32, and others Int64: 2147483647 stays Int32, while
        // 2147483648 becomes Int64.
        case Json::value_t::number_unsigned: {
            const auto v = j.get<std::int64_t>();
            if (v >= INT32_MIN && v <= INT32_MAX)
                return bson::Value(static_cast<std::int32_t>(v));
            return bson::Value(v);
        }
        case Json::value_t::number_float:
            return bson::Value(j.get<double>());
        case Json::value_t::string:
            return bson::Value(j.get<std::string>());
        case Json::value_t::array: {
            bson::Array array;
            for (const Json& e : j)
                array.push_back(convert(e));
            return bson::Value(std::move(array));
        }
        case Json::value_t::object: {
            // The marker check must come first, or {"#long": 5} would become a document with one
            // member.
            if (auto typed = marker(j))
                return std::move(*typed);
            bson::Document doc;
            for (auto it = j.begin(); it != j.end(); ++it)
                doc.insert(it.key(), convert(it.value()));
            return bson::Value(std::move(doc));
        }
        default:
            throw std::invalid_argument("unsupported JSON value");
    }
}

}  // namespace

bson::Value bson_value(std::string_view json) {
    return convert(Json::parse(json));
}

// The JSON must be an object that is not a marker, because the result of `as_document()` is
// dereferenced without a check.
bson::Document bson_document(std::string_view json) {
    return std::move(*bson_value(json).as_document());
}

}  // namespace agg_ast::testing
