#pragma once
// The debug text of BSON values, through common::DebugWriter (so common::debug_string(value),
// and every record that holds a BSON value, print them), in the familiar form:
//
//   Document({"a": Int32(1), "b": Array([String("x"), Null])})
//   Double(1.0)  Int64(5)  Boolean(true)  ObjectId("5f0a1b2c3d4e5f60718293a4")
//   Binary(0x4, AQID)  Timestamp { time: 1, increment: 2 }
//   Regex { pattern: "^a", options: "i" }  DateTime(1970-01-01 0:00:01.5 +00:00:00)
//   Decimal128(1.23E+5)  DbPointer { namespace: "db.c", id: ObjectId("...") }
//   JavaScriptCodeWithScope { code: "f()", scope: Document({}) }  Undefined  MinKey  MaxKey
//
// A raw document prints its elements in order, repeated keys included, as
// RawDocument({"ok": Double(1.0)}); one whose bytes do not read prints
// RawDocument { data: "<hex>" }. An element type prints its name (Int64).

#include <optional>
#include <string>
#include <type_traits>

#include "bson/raw.hpp"
#include "bson/value.hpp"
#include "common/debug.hpp"

namespace bson {

void debug_fmt_value(common::DebugWriter& w, const Value& value);
// Only Value itself: a std::vector<Value> (which converts to Value) keeps the plain list form.
template <class T>
requires std::is_same_v<T, Value>
void debug_fmt(common::DebugWriter& w, const T& value) {
    debug_fmt_value(w, value);
}
void debug_fmt(common::DebugWriter& w, const Document& document);
void debug_fmt(common::DebugWriter& w, const RawDocument& document);
void debug_fmt(common::DebugWriter& w, const RawDocumentBuf& document);
void debug_fmt(common::DebugWriter& w, ElementType type);
void debug_fmt(common::DebugWriter& w, const ObjectId& id);
void debug_fmt(common::DebugWriter& w, const Decimal128& decimal);
void debug_fmt(common::DebugWriter& w, const Timestamp& timestamp);
void debug_fmt(common::DebugWriter& w, const DateTime& date_time);
void debug_fmt(common::DebugWriter& w, const Binary& binary);
void debug_fmt(common::DebugWriter& w, const Regex& regex);
void debug_fmt(common::DebugWriter& w, const DbPointer& pointer);
void debug_fmt(common::DebugWriter& w, const JavaScriptCode& code);
void debug_fmt(common::DebugWriter& w, const JavaScriptCodeWithScope& code);
void debug_fmt(common::DebugWriter& w, const Symbol& symbol);
void debug_fmt(common::DebugWriter& w, Undefined);
void debug_fmt(common::DebugWriter& w, Null);
void debug_fmt(common::DebugWriter& w, MinKey);
void debug_fmt(common::DebugWriter& w, MaxKey);

// The date-time text used above: "1970-01-01 0:00:01.5 +00:00:00", or nothing outside the
// years -9999 to 9999.
std::optional<std::string> date_time_text(std::int64_t millis);

}  // namespace bson
