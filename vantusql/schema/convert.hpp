#pragma once
// Conversions from the schema model to the JSON-schema record. The other direction is
// `Schema::try_from` and `Document::try_from` (definitions.hpp).

#include "common/result.hpp"
#include "vantusql/json_schema/json_schema.hpp"
#include "vantusql/schema/definitions.hpp"

namespace vantusql::schema::definitions {

// The record for a schema; fails on `Missing` anywhere inside it, which no record can express.
common::Result<json_schema::Schema, Error> to_json_schema(const Schema& schema);
// The record for a document schema.
common::Result<json_schema::Schema, Error> to_json_schema(const Document& document);

}  // namespace vantusql::schema::definitions
