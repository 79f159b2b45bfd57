// Feeds arbitrary bytes to the raw reader and everything built on it. Invariants checked:
// - nothing reads outside the input (the sanitizers watch);
// - validate() and to_document() agree on whether the bytes are a valid document;
// - a decoded document re-encodes to bytes that decode and re-encode to the same bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "bson/codec.hpp"
#include "bson/debug.hpp"
#include "bson/extjson.hpp"
#include "bson/raw.hpp"
#include "bson/record.hpp"

namespace {

struct Probe {
    std::optional<std::int32_t> code;
    std::string name;
    std::optional<std::vector<std::string>> labels;
    static const bson::RecordReader<Probe>& bson_reader() {
        static const bson::RecordReader<Probe> reader(
            "Probe",
            {bson::field("code", &Probe::code), bson::field("name", &Probe::name, bson::defaulted),
             bson::field("labels", &Probe::labels)});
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    auto raw = bson::RawDocument::from_bytes(bytes);
    if (!raw)
        return 0;
    walk(*raw, 0);
    (void)raw->get_i32("code");
    (void)bson::read<Probe>(*raw);
    (void)common::debug_string(*raw);

    const bool valid = raw->validate().ok();
    auto document = raw->to_document();
    if (valid != document.ok())
        __builtin_trap();
    if (!document)
        return 0;

    (void)bson::unwrap_extended_json(bson::Value(*document));
    (void)common::debug_string(*document, true);
    auto encoded = bson::encode(*document);
    if (!encoded)
        __builtin_trap();
    auto again = bson::decode(*encoded);
    if (!again)
        __builtin_trap();
    auto encoded_again = bson::encode(*again);
    if (!encoded_again || *encoded_again != *encoded)
        __builtin_trap();
    return 0;
}
