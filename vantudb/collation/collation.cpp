/*
 * Turns a Collation's set options, and an index Hint, into a command field, writing either
 * straight into a DocumentBuilder or into a Document. Both collation writers share one field walk,
 * so they emit the same keys in the same order: locale always first, then each optional that holds
 * a value. Enum options go out as their wire strings, and the strength as its enum value plus one.
 * A Hint writes its key pattern or its index name, depending on which alternative its variant
 * holds.
 */
#include "vantudb/collation/collation.hpp"

#include <string_view>

namespace vantudb::collation {

namespace {

// The return after the switch covers values that match none of the three cases, such as an
// out-of-range cast.
std::string_view wire(CollationCaseFirst v) {
    switch (v) {
        case CollationCaseFirst::Upper:
            return "upper";
        case CollationCaseFirst::Lower:
            return "lower";
        case CollationCaseFirst::Off:
            return "off";
    }
    return "off";
}

std::string_view wire(CollationAlternate v) {
    // Any value other than Shifted is written as "non-ignorable".
    return v == CollationAlternate::Shifted ? "shifted" : "non-ignorable";
}

std::string_view wire(CollationMaxVariable v) {
    // Any value other than Space is written as "punct".
    return v == CollationMaxVariable::Space ? "space" : "punct";
}

// One walk over the fields for both writers: put(key, value) for each set field in order.
template <class Put>
void for_each_field(const Collation& c, Put&& put) {
    put("locale", std::string_view(c.locale));
    if (c.strength)
        put("strength", static_cast<std::int32_t>(*c.strength) + 1);
    if (c.case_level)
        put("caseLevel", *c.case_level);
    if (c.case_first)
        put("caseFirst", wire(*c.case_first));
    if (c.numeric_ordering)
        put("numericOrdering", *c.numeric_ordering);
    if (c.alternate)
        put("alternate", wire(*c.alternate));
    if (c.max_variable)
        put("maxVariable", wire(*c.max_variable));
    if (c.normalization)
        put("normalization", *c.normalization);
    if (c.backwards)
        put("backwards", *c.backwards);
}

}  // namespace

bson::Document Collation::to_document() const {
    bson::Document doc;
    // The generic lambda lets each field keep its own type (string_view, int32, bool) when it
    // becomes a bson::Value.
    for_each_field(*this, [&](std::string_view key, auto value) {
        doc.insert(std::string(key), bson::Value(value));
    });
    return doc;
}

void write(bson::DocumentBuilder& command, const Collation& collation) {
    auto sub = command.begin_document("collation");
    // Fields are appended inside a "collation" subdocument opened on the command.
    for_each_field(collation, [&](std::string_view key, auto value) { sub.append(key, value); });
}

void write(bson::Document& command, const Collation& collation) {
    command.insert("collation", bson::Value(collation.to_document()));
}

}  // namespace vantudb::collation

namespace vantudb::coll::options {

void write(bson::DocumentBuilder& command, const Hint& hint) {
    // A Hint holding Keys writes its pattern document; any other alternative is read as Name and
    // writes the index name as a string.
    if (const auto* keys = std::get_if<Hint::Keys>(&hint.value)) {
        command.append("hint", keys->pattern);
    } else {
        command.append("hint", std::get<Hint::Name>(hint.value).name);
    }
}

void write(bson::Document& command, const Hint& hint) {
    if (const auto* keys = std::get_if<Hint::Keys>(&hint.value)) {
        command.insert("hint", bson::Value(keys->pattern));
    } else {
        command.insert("hint", bson::Value(std::get<Hint::Name>(hint.value).name));
    }
}

}  // namespace vantudb::coll::options
