#pragma once
// The collation and index-hint options of the read commands, and their wire forms.
//
// Each has two writers with identical output: one appends straight to the raw command being
// built, the other puts the element into an ordered document merged into the command later.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "bson/builder.hpp"
#include "bson/document.hpp"

namespace vantudb::collation {

// The comparison levels, primary to identical; the wire value is the level number.
enum class CollationStrength : std::uint8_t { Level1, Level2, Level3, Level4, Level5 };
enum class CollationCaseFirst : std::uint8_t { Upper, Lower, Off };
enum class CollationAlternate : std::uint8_t { NonIgnorable, Shifted };
enum class CollationMaxVariable : std::uint8_t { Punct, Space };

struct Collation {
    std::string locale;
    std::optional<CollationStrength> strength;
    std::optional<bool> case_level;
    std::optional<CollationCaseFirst> case_first;
    std::optional<bool> numeric_ordering;
    std::optional<CollationAlternate> alternate;
    std::optional<CollationMaxVariable> max_variable;
    std::optional<bool> normalization;
    std::optional<bool> backwards;

    // The embedded document: "locale", then each set field in the record's order.
    bson::Document to_document() const;
};

// Appends "collation": {...}.
void write(bson::DocumentBuilder& command, const Collation& collation);
void write(bson::Document& command, const Collation& collation);

}  // namespace vantudb::collation

namespace vantudb::coll::options {

// An index named by its key pattern (kept in the caller's order) or by its name.
struct Hint {
    struct Keys {
        bson::Document pattern;
    };
    struct Name {
        std::string name;
    };
    std::variant<Keys, Name> value;
};

// Appends "hint": the pattern document or the name string.
void write(bson::DocumentBuilder& command, const Hint& hint);
void write(bson::Document& command, const Hint& hint);

}  // namespace vantudb::coll::options
