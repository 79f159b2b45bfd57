// Feeds arbitrary bytes to the raw reader and everything built on it. Invariants checked:
// - nothing reads outside the input (the sanitizers watch);
// - validate() and to_document() agree on whether the bytes are a valid document, and with the
//   element-by-element forms they stand in for (the same document, the same error), and so does
//   the decode that trusts frames which the structure check has accepted, or the check of a
//   reply, from its top and from each document of its cursor's batch;
// - a decoded document re-encodes to bytes that decode and re-encode to the same bytes;
// - the record reader gives the same record, or the same failure, from the raw bytes and from
//   the owned document they decode to, where that document stands for them exactly.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>

#include "bson/codec.hpp"
#include "bson/debug.hpp"
#include "bson/extjson.hpp"
#include "bson/raw.hpp"
#include "bson/record.hpp"

namespace {

// A nested record, also readable from an array.
struct Inner {
    std::int64_t n = 0;
    bool flag = false;
    std::optional<std::map<std::string, std::int32_t>> counts;
    bool operator==(const Inner&) const = default;
    static const bson::RecordReader<Inner>& bson_reader() {
        static const bson::RecordReader<Inner> reader(
            "Inner",
            {bson::field("n", &Inner::n), bson::field("flag", &Inner::flag, bson::defaulted),
             bson::field("counts", &Inner::counts)});
        return reader;
    }
};

// Field types with an exact equality (no doubles, whose NaN equals nothing).
struct Probe {
    std::optional<std::int32_t> code;
    std::string name;
    std::optional<std::vector<std::string>> labels;
    std::optional<Inner> inner;
    std::optional<std::vector<std::uint32_t>> sizes;
    bool operator==(const Probe&) const = default;
    static const bson::RecordReader<Probe>& bson_reader() {
        static const bson::RecordReader<Probe> reader(
            "Probe",
            {bson::field("code", &Probe::code), bson::field("name", &Probe::name, bson::defaulted),
             bson::field("labels", &Probe::labels), bson::field("inner", &Probe::inner),
             bson::field("sizes", &Probe::sizes)});
        return reader;
    }
};

// Walks every element at every depth through the typed accessors.
void walk(bson::RawDocument doc, int depth) {
    if (depth > 64)
        return;
    for (const auto& item : doc) {
        if (!item)
            return;
        const bson::RawElement& e = *item;
        (void)e.as_f64();
        (void)e.as_str();
        (void)e.as_binary();
        (void)e.as_regex();
        (void)e.as_db_pointer();
        (void)e.as_javascript_code();
        (void)e.as_symbol();
        (void)e.as_timestamp();
        (void)e.as_decimal128();
        if (auto d = e.as_decimal128())
            (void)d->to_string();
        if (auto sub = e.as_document())
            walk(*sub, depth + 1);
        if (auto arr = e.as_array())
            walk(arr->as_document(), depth + 1);
        if (auto code = e.as_javascript_code_with_scope())
            walk(code->second, depth + 1);
    }
}

// The decode that trusts the frames of a checked reply gives what the checked decode gives,
// errors included.
void framed_decode_agrees(bson::RawDocument doc) {
    auto framed = bson::detail::raw_to_document_structure_validated(doc);
    auto checked = bson::detail::raw_to_document_checked(doc);
    if (framed.ok() != checked.ok() ||
        (framed ? bson::encode(*framed).value() != bson::encode(*checked).value()
                : framed.error().to_string() != checked.error().to_string()))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    auto raw = bson::RawDocument::from_bytes(bytes);
    if (!raw)
        return 0;
    walk(*raw, 0);
    (void)raw->get_i32("code");
    auto from_raw = bson::read<Probe>(*raw);
    (void)common::debug_string(*raw);

    auto validated = raw->validate();
    const bool valid = validated.ok();
    auto document = raw->to_document();
    if (valid != document.ok())
        __builtin_trap();
    // The one-pass decode and check give what the element-by-element ones give, errors included;
    // bytes that check whole decode the same without a second check.
    auto checked = bson::detail::raw_to_document_checked(*raw);
    auto validated_checked = bson::detail::raw_validate_checked(*raw);
    if (checked.ok() != document.ok() || validated_checked.ok() != valid)
        __builtin_trap();
    // The check of the frames alone: both forms agree, and what checks whole passes it.
    auto structure = bson::detail::raw_validate_structure(*raw);
    auto structure_checked = bson::detail::raw_validate_structure_checked(*raw);
    if (structure.ok() != structure_checked.ok() || (valid && !structure.ok()) ||
        (!structure && structure.error().to_string() != structure_checked.error().to_string()))
        __builtin_trap();
    // Bytes whose frames check decode with only their contents checked, to what the
    // element-by-element decode gives, errors included.
    if (structure) {
        auto framed = bson::detail::raw_to_document_structure_validated(*raw);
        if (framed.ok() != checked.ok() ||
            (framed ? bson::encode(*framed).value() != bson::encode(*checked).value()
                    : framed.error().to_string() != checked.error().to_string()))
            __builtin_trap();
    }
    // The check of a reply passes what the frame check passes; where it passes, the reply and
    // each document of its cursor's batch decode trusting their frames as they do checked.
    auto reply = bson::detail::raw_validate_reply_structure(*raw);
    if (structure && !reply)
        __builtin_trap();
    if (reply) {
        framed_decode_agrees(*raw);
        for (const auto& top : *raw) {
            if (!top || top->key() != "cursor" ||
                top->type() != bson::ElementType::EmbeddedDocument)
                continue;
            const bson::RawDocument cursor = *top->as_document();
            for (const auto& batch : cursor) {
                if (!batch || batch->type() != bson::ElementType::Array ||
                    (batch->key() != "firstBatch" && batch->key() != "nextBatch"))
                    continue;
                const bson::RawDocument items = batch->as_array()->as_document();
                for (const auto& item : items) {
                    if (item && item->type() == bson::ElementType::EmbeddedDocument)
                        framed_decode_agrees(*item->as_document());
                }
            }
        }
    }
    if (!document) {
        if (document.error().to_string() != checked.error().to_string() ||
            validated.error().to_string() != validated_checked.error().to_string())
            __builtin_trap();
        return 0;
    }
    auto trusted = bson::detail::raw_to_document_validated(*raw);
    if (!trusted || bson::encode(*trusted).value() != bson::encode(*checked).value() ||
        bson::encode(*document).value() != bson::encode(*checked).value())
        __builtin_trap();

    (void)bson::unwrap_extended_json(bson::Value(*document));
    (void)common::debug_string(*document, true);
    auto encoded = bson::encode(*document);
    if (!encoded)
        __builtin_trap();
    // An owned document keeps one entry of a repeated key and renumbers array keys; where it
    // encodes back to the very bytes, it holds what they hold and must read the same.
    if (std::ranges::equal(*encoded, bytes)) {
        auto from_owned = bson::read<Probe>(*document);
        if (from_raw.ok() != from_owned.ok())
            __builtin_trap();
        if (from_raw ? !(*from_raw == *from_owned)
                     : from_raw.error().to_string() != from_owned.error().to_string()) {
            __builtin_trap();
        }
    }
    auto again = bson::decode(*encoded);
    if (!again)
        __builtin_trap();
    auto encoded_again = bson::encode(*again);
    if (!encoded_again || *encoded_again != *encoded)
        __builtin_trap();
    return 0;
}
