#pragma once
// Extended JSON wrapper documents of typed values, as BSON documents.
//
// wrap_extended_json() gives the single-key document through which a reader that knows only
// plain shapes (strings, numbers, lists, documents) sees a typed value:
//   ObjectId            {"$oid": "<24 hex digits>"}
//   DateTime            {"$date": {"$numberLong": "<milliseconds>"}}
//   Timestamp           {"$timestamp": {"t": <Int64>, "i": <Int64>}}
//   Binary              {"$binary": {"base64": "<base64>", "subType": "<hex>"}}
//   RegularExpression   {"$regularExpression": {"pattern": "...", "options": "..."}}
//   JavaScriptCode      {"$code": "..."}
//   code with scope     {"$code": "...", "$scope": {...}}
//   Symbol              {"$symbol": "..."}
//   DbPointer           {"$dbPointer": {"$ref": "<namespace>", "$id": {"$oid": "..."}}}
//   Undefined           {"$undefined": true}
//   MinKey, MaxKey      {"$minKey": 1}, {"$maxKey": 1}
//   Decimal128          {"$numberDecimalBytes": <generic binary of the 16 wire bytes>}
// and nothing for the plain types (Double, String, EmbeddedDocument, Array, Boolean, Null,
// Int32, Int64).
//
// unwrap_extended_json() reads a value back: every document that is exactly one of the wrappers
// above (same keys, nothing else) becomes its typed value, and so do {"$numberInt": "..."},
// {"$numberLong": "..."}, {"$numberDouble": "..."}, {"$numberDecimal": "..."} and
// {"$uuid": "<8-4-4-4-12 hex>"}; other documents stay documents, with their values read back
// the same way, and arrays element by element. A wrapper whose content does not fit its type
// ({"$oid": "xyz"}) is an error.

#include <optional>

#include "bson/error.hpp"
#include "bson/value.hpp"

namespace bson {

std::optional<Document> wrap_extended_json(const Value& value);

Result<Value> unwrap_extended_json(const Value& value);

}  // namespace bson
