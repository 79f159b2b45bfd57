// Feeds random pipelines over random schemas through reading and derivation.
//
// Input layout: one BSON document (its length prefix tells where it ends), then the bytes that
// build the schema of the flowing documents (none: `Any`). The document is read as one stage,
// each array-valued entry as a pipeline, and the document itself as an expression and as a match
// predicate; each is derived over the schema (the predicate in negative normal form).
// Invariants checked:
// - nothing crashes, hangs or trips a sanitizer (libFuzzer's timeout and the sanitizers watch);
// - derivation is deterministic: the same input gives the same schema or the same error text;
// - the normal form holds no "$nor" on its logical spine.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "agg_ast/ast/read.hpp"
#include "agg_ast/schema_derivation/derive.hpp"
#include "agg_ast/schema_derivation/match.hpp"
#include "agg_ast/schema_derivation/negative_normalize.hpp"
#include "bson/raw.hpp"
#include "common/debug.hpp"

namespace {

namespace ad = agg_ast::definitions;
namespace defs = vantusql::schema::definitions;
using schema_derivation::ResultSetState;
using schema_derivation::Schema;

void check(bool condition) {
    if (!condition)
        std::abort();
}

// A schema built from bytes, at most a few levels deep; running out of bytes gives `Any`.
class SchemaBytes {
  public:
    explicit SchemaBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    Schema next(int depth = 0) {
        if (pos_ >= bytes_.size())
            return Schema::any();
        const std::uint8_t b = take();
        switch (depth >= 4 ? b % 3 + 4 * (b % 2) : b % 7) {
            case 0:
                return Schema::unsat();
            case 1:
                return Schema::missing();
            case 2:
                return Schema(static_cast<defs::Atomic>(take() % defs::ATOMIC_COUNT));
            case 3:
                return Schema::array(next(depth + 1));
            case 4: {
                defs::Document d;
                static const char* const KEYS[] = {"a", "b", "c", "_id", "x"};
                const int n = take() % 4;
                for (int i = 0; i < n; ++i) {
                    const std::uint8_t k = take();
                    d.keys.insert_or_assign(KEYS[k % 5], next(depth + 1));
                    if (k & 8)
                        d.required.insert(KEYS[k % 5]);
                }
                d.additional_properties = b & 16;
                return Schema(std::move(d));
            }
            case 5: {
                defs::SchemaSet members;
                const int n = take() % 4;
                for (int i = 0; i < n; ++i)
                    members.insert(next(depth + 1));
                return Schema::any_of(std::move(members));
            }
            default:
                return Schema::any();
        }
    }

  private:
    std::uint8_t take() { return pos_ < bytes_.size() ? bytes_[pos_++] : 0; }

    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

ResultSetState state_over(const Schema& schema) {
    ResultSetState state;
    state.current_db = "db";
    state.result_set_schema = schema;
    return state;
}

std::string outcome(const schema_derivation::DeriveResult& r) {
    return r.ok() ? common::debug_string(r.value()) : "error: " + r.error().message();
}

std::string match_outcome(const ad::MatchExpression& m, const Schema& schema) {
    ResultSetState state = state_over(schema);
    auto r = schema_derivation::match_derive_schema(m, state);
    return r.ok() ? common::debug_string(state.result_set_schema) : "error: " + r.error().message();
}

bool has_nor(const ad::MatchExpression& m) {
    const auto* l = m.get_if<ad::MatchExpressionKind::Logical>();
    if (l == nullptr)
        return false;
    if (l->is(ad::MatchLogicalKind::Nor))
        return true;
    const std::vector<ad::MatchExpression>* members = l->get_if<ad::MatchLogicalKind::And>();
    if (members == nullptr)
        members = l->get_if<ad::MatchLogicalKind::Or>();
    if (members == nullptr)
        return false;
    for (const ad::MatchExpression& member : *members) {
        if (has_nor(member))
            return true;
    }
    return false;
}

void derive_pipeline_twice(const std::vector<ad::Stage>& stages, const Schema& schema) {
    ResultSetState first = state_over(schema);
    ResultSetState second = state_over(schema);
    check(outcome(schema_derivation::derive_schema_for_pipeline(stages, std::nullopt, first)) ==
          outcome(schema_derivation::derive_schema_for_pipeline(stages, std::nullopt, second)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5)
        return 0;
    std::uint32_t length = 0;
    std::memcpy(&length, data, 4);  // little-endian on every machine we build for
    if (length > size)
        return 0;
    auto raw = bson::RawDocument::from_bytes(std::span(data, length));
    if (!raw)
        return 0;
    auto doc = raw->to_document();
    if (!doc)
        return 0;
    const Schema schema = SchemaBytes(std::span(data + length, size - length)).next();
    const bson::Value value(std::move(*doc));

    if (auto stage = ad::read_stage(*value.as_document()); stage.ok())
        derive_pipeline_twice({std::move(stage).value()}, schema);
    for (const auto& [key, element] : *value.as_document()) {
        if (const bson::Array* stages = element.as_array()) {
            if (auto pipeline = ad::read_pipeline(*stages); pipeline.ok())
                derive_pipeline_twice(pipeline.value(), schema);
        }
    }
    if (auto expression = ad::read_bson<ad::Expression>(value); expression.ok()) {
        ResultSetState first = state_over(schema);
        ResultSetState second = state_over(schema);
        check(outcome(schema_derivation::derive_schema(expression.value(), first)) ==
              outcome(schema_derivation::derive_schema(expression.value(), second)));
        ResultSetState narrowed = state_over(schema);
        (void)schema_derivation::match_derive_schema(expression.value(), narrowed);
    }
    if (auto predicate = ad::read_bson<ad::MatchExpression>(value); predicate.ok()) {
        const ad::MatchExpression normal =
            schema_derivation::negative_normalize::get_negative_normal_form(predicate.value());
        check(!has_nor(normal));
        check(match_outcome(normal, schema) == match_outcome(normal, schema));
        (void)schema_derivation::negative_normalize::get_negation(predicate.value());
    }
    return 0;
}
