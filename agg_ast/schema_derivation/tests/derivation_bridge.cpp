// A test-only program between the soundness tests (Python) and the view derivation: it reads
// one case per line of standard input and writes one answer line per case.
//
// A case: {"db": "<view database>", "collection": "<view source>" (optional),
//          "namespaces": [{"db": ..., "coll": ..., "schema": <schema>}, ...],
//          "pipeline": <the pipeline as Extended JSON>}
// An answer: {"schema": <derived schema>}, {"error": "<derivation error text>"}, or
// {"read_error": "<text>"} for a pipeline the readers refuse.
//
// A schema is exchanged in a form that carries the whole model and nothing of the derivation:
//   "Unsat", "Missing", "Any", {"atomic": "<variant name>"}, {"array": <schema>},
//   {"document": {"keys": {<key>: <schema>}, "required": [...], "additional": bool}},
//   {"anyOf": [<schema>, ...]}.
// The unstable flag and the key statistics take no part in which documents a schema admits.

#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "agg_ast/ast/read.hpp"
#include "agg_ast/ast/tests/bson_text.hpp"
#include "agg_ast/schema_derivation/derive.hpp"
#include "bson/extjson.hpp"

namespace {

using Json = nlohmann::ordered_json;
namespace defs = vantusql::schema::definitions;
namespace ad = agg_ast::definitions;
using defs::Atomic;
using defs::Schema;

// The atomic types are numbered from 0 in their order.
Atomic atomic_named(const std::string& name) {
    for (std::size_t i = 0; i < defs::ATOMIC_COUNT; ++i) {
        const auto a = static_cast<Atomic>(i);
        if (defs::atomic_debug_name(a) == name)
            return a;
    }
    throw std::invalid_argument("unknown atomic type " + name);
}

// Test input is small and shallow, so plain recursion serves here.
Schema schema_from_json(const Json& j) {
    if (j.is_string()) {
        const std::string& s = j.get_ref<const std::string&>();
        if (s == "Unsat")
            return Schema::unsat();
        if (s == "Missing")
            return Schema::missing();
        if (s == "Any")
            return Schema::any();
        throw std::invalid_argument("unknown schema " + s);
    }
    if (j.contains("atomic"))
        return Schema(atomic_named(j.at("atomic").get<std::string>()));
    if (j.contains("array"))
        return Schema::array(schema_from_json(j.at("array")));
    if (j.contains("anyOf")) {
        std::vector<Schema> members;
        for (const Json& m : j.at("anyOf"))
            members.push_back(schema_from_json(m));
        return Schema::any_of(defs::SchemaSet::collect(std::move(members)));
    }
    const Json& d = j.at("document");
    defs::Document document;
    for (auto it = d.at("keys").begin(); it != d.at("keys").end(); ++it)
        document.keys.insert_or_assign(it.key(), schema_from_json(it.value()));
    for (const Json& r : d.at("required"))
        document.required.insert(r.get<std::string>());
    document.additional_properties = d.at("additional").get<bool>();
    return Schema(std::move(document));
}

Json schema_to_json(const Schema& s) {
    switch (s.kind()) {
        case defs::SchemaKind::Unsat:
            return "Unsat";
        case defs::SchemaKind::Missing:
            return "Missing";
        case defs::SchemaKind::Any:
            return "Any";
        case defs::SchemaKind::Atomic:
            return Json{{"atomic", std::string(defs::atomic_debug_name(*s.as_atomic()))}};
        case defs::SchemaKind::Array:
            return Json{{"array", schema_to_json(*s.as_array())}};
        case defs::SchemaKind::AnyOf: {
            Json members = Json::array();
            for (const Schema& m : *s.as_any_of())
                members.push_back(schema_to_json(m));
            return Json{{"anyOf", std::move(members)}};
        }
        case defs::SchemaKind::Document: {
            const defs::Document& d = *s.as_document();
            Json keys = Json::object();
            for (const auto& [key, value] : d.keys)
                keys[key] = schema_to_json(value);
            Json required = Json::array();
            for (const std::string& r : d.required)
                required.push_back(r);
            return Json{{"document",
                         {{"keys", std::move(keys)},
                          {"required", std::move(required)},
                          {"additional", d.additional_properties}}}};
        }
    }
    throw std::logic_error("unknown schema kind");
}

Json answer(const Json& request) {
    auto schemas = std::make_shared<schema_derivation::NamespaceSchemas>();
    if (request.contains("namespaces")) {
        for (const Json& n : request.at("namespaces")) {
            ad::Namespace ns{n.at("db").get<std::string>(), n.at("coll").get<std::string>()};
            schemas->insert_or_assign(std::move(ns), schema_from_json(n.at("schema")));
        }
    }
    // Plain JSON to BSON first; the Extended JSON wrappers are then read by the BSON layer.
    auto typed =
        bson::unwrap_extended_json(agg_ast::testing::bson_value(request.at("pipeline").dump()));
    if (!typed.ok())
        return Json{{"read_error", "Extended JSON: " + typed.error().message()}};
    const bson::Array* stages = typed.value().as_array();
    if (stages == nullptr)
        return Json{{"read_error", "the pipeline is not an array"}};
    auto pipeline = ad::read_pipeline(*stages);
    if (!pipeline.ok())
        return Json{{"read_error", pipeline.error().message()}};

    auto state = schema_derivation::ResultSetState::make(request.at("db").get<std::string>(),
                                                         std::move(schemas));
    std::optional<std::string> collection;
    if (request.contains("collection"))
        collection = request.at("collection").get<std::string>();
    auto derived = schema_derivation::derive_schema_for_pipeline(pipeline.value(),
                                                                 std::move(collection), state);
    if (!derived.ok())
        return Json{{"error", derived.error().message()}};
    return Json{{"schema", schema_to_json(derived.value())}};
}

}  // namespace

int main() {
    std::ios::sync_with_stdio(false);
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty())
            continue;
        Json reply;
        try {
            reply = answer(Json::parse(line));
        } catch (const std::exception& e) {
            reply = Json{{"bridge_error", e.what()}};
        }
        std::cout << reply.dump() << '\n' << std::flush;
    }
    return 0;
}
