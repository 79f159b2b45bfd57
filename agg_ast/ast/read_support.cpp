// The generic readers: scalars, pairs, keyword-tagged values, and the texts of the record rules.

#include <fmt/format.h>

#include "agg_ast/ast/detail/reading.hpp"
#include "common/utf8.hpp"

namespace agg_ast::definitions::detail {

// Caches one single-entry map per entry address in `single_entries_`, built once in scratch
// storage, so repeated calls with the same entry return the same document. The key is the entry's
// address, not its contents, so an equal entry stored elsewhere gets a document of its own.
const Content& ReadContext::single_entry_document(const Content::Entry& entry) {
    auto [it, inserted] = single_entries_.try_emplace(&entry);
    if (inserted) {
        auto entries = scratch_.make_entries(1);
        entries[0] = entry;
        it->second = Content::map(entries);
    }
    return it->second;
}

// Walks maps and sequences depth first, and lets every other shape pass at once. A node is
// recorded in `plain_` by its children pointer only after all of its subtree passes. A subtree
// shared by several parents is then walked once, while a failing subtree is never recorded and is
// walked again on each call.
ReadResult<common::Status> ReadContext::check_plain(const Content& c) {
    if (!c.is_map() && !c.is_seq())
        return common::Status{};
    // A container with no children pointer can never be found in, or added to, `plain_`, so it is
    // walked on every call.
    if (c.children() != nullptr && plain_.contains(c.children()))
        return common::Status{};
    if (c.is_map()) {
        // A map that `read_wrapper` recognises is judged by that wrapper's own result, and its
        // entries are not walked one by one.
        if (auto wrapped = read_wrapper(c)) {
            if (!wrapped->ok())
                return common::err(std::move(*wrapped).error());
        } else {
            for (const Content::Entry& e : c.entries())
                QV_TRY(check_plain(e.value));
        }
    } else {
        for (const Content& element : c.elements())
            QV_TRY(check_plain(element));
    }
    // Reached only when nothing below failed, since `QV_TRY` returns early on the first error.
    if (c.children() != nullptr)
        plain_.insert(c.children());
    return common::Status{};
}

// Bytes content counts as a string only when it is valid UTF-8. Invalid bytes give invalid_value
// (right shape, bad content), while every other shape gives invalid_type.
ReadResult<std::string> Reader<std::string>::read(const Content& c, ReadContext&) {
    if (c.is_string())
        return std::string(c.as_text());
    if (c.is(Content::Shape::Bytes)) {
        if (common::is_valid_utf8(c.as_text()))
            return std::string(c.as_text());
        return common::err(ReadError::invalid_value(c, "a string"));
    }
    return common::err(ReadError::invalid_type(c, "a string"));
}

ReadResult<bool> Reader<bool>::read(const Content& c, ReadContext&) {
    if (c.is(Content::Shape::Bool))
        return c.as_bool();
    return common::err(ReadError::invalid_type(c, "a boolean"));
}

// Both integer shapes widen to double. An I64 beyond 2^53 may round, so 2^53+1 reads as 2^53.
ReadResult<double> Reader<double>::read(const Content& c, ReadContext&) {
    switch (c.shape()) {
        case Content::Shape::F64:
            return c.as_f64();
        case Content::Shape::I32:
            return static_cast<double>(c.as_i32());
        case Content::Shape::I64:
            return static_cast<double>(c.as_i64());
        default:
            return common::err(ReadError::invalid_type(c, "f64"));
    }
}

// Exactly one code point is accepted. After decoding the first one, `pos` must have reached the
// end: for "ab", `pos` is 1, not 2, so the read fails with invalid_value, and so does an empty
// string.
ReadResult<char32_t> Reader<char32_t>::read(const Content& c, ReadContext&) {
    if (!c.is_string())
        return common::err(ReadError::invalid_type(c, "a character"));
    const std::string_view text = c.as_text();
    if (!text.empty()) {
        std::size_t pos = 0;
        const char32_t ch = common::decode_utf8(text, pos);
        if (pos == text.size())
            return ch;
    }
    return common::err(ReadError::invalid_value(c, "a character"));
}

ReadResult<bson::Value> Reader<bson::Value>::read(const Content& c, ReadContext&) {
    return read_plain_value(c);
}

// Too few and too many elements both fail, with different expectation texts. Each element goes
// through `read_plain_value`, and the first element that fails ends the read.
ReadResult<BsonPair> Reader<BsonPair>::read(const Content& c, ReadContext&) {
    constexpr std::string_view expected = "an array of length 2";
    if (!c.is_seq())
        return common::err(ReadError::invalid_type(c, expected));
    const auto elements = c.elements();
    if (elements.size() < 2)
        return common::err(ReadError::invalid_length(elements.size(), expected));
    if (elements.size() > 2) {
        return common::err(ReadError::invalid_length(elements.size(), elements_in_sequence(2)));
    }
    BsonPair pair;
    for (std::size_t i = 0; i < 2; ++i)
        pair[i] = QV_TRY(read_plain_value(elements[i]));
    return pair;
}

// Only the two integer shapes are accepted, so an integral F64 such as 5.0 is an invalid type. The
// bounds are inclusive: with min 0 and max 255, the value 255 reads and 256 gives invalid_value.
ReadResult<std::int64_t> read_integer(const Content& c, std::int64_t min, std::int64_t max,
                                      std::string_view expected) {
    std::int64_t v;
    switch (c.shape()) {
        case Content::Shape::I32:
            v = c.as_i32();
            break;
        case Content::Shape::I64:
            v = c.as_i64();
            break;
        default:
            return common::err(ReadError::invalid_type(c, expected));
    }
    if (v < min || v > max)
        return common::err(ReadError::invalid_value(c, expected));
    return v;
}

// For example, ("Trim", 1) gives "struct Trim with 1 element", and k = 2 gives "elements".
std::string struct_with_elements(std::string_view record, std::size_t k) {
    return fmt::format("struct {} with {} element{}", record, k, k == 1 ? "" : "s");
}

std::string elements_in_sequence(std::size_t k) {
    return fmt::format("{} element{} in sequence", k, k == 1 ? "" : "s");
}

std::string struct_expectation(std::string_view record) {
    return fmt::format("struct {}", record);
}

// A map must have exactly one key, so an empty map fails too. The keyword is that key, and the
// body points into `c`'s own entry, so it lives only as long as `c`. A bare string is a keyword
// with a null body, which is the unit form.
ReadResult<Tagged> read_tagged(const Content& c) {
    if (c.is_map()) {
        if (c.size() != 1) {
            return common::err(ReadError::invalid_value("map", "map with a single key"));
        }
        const auto& entry = c.entries()[0];
        return Tagged{entry.key, &entry.value};
    }
    if (c.is_string())
        return Tagged{c.as_text(), nullptr};
    return common::err(ReadError::invalid_type(c, "string or map"));
}

// Linear scan that returns the index of the first match. The error names the unknown keyword and
// lists every accepted one.
ReadResult<std::size_t> find_keyword(std::string_view keyword,
                                     std::span<const std::string_view> keywords) {
    for (std::size_t i = 0; i < keywords.size(); ++i) {
        if (keywords[i] == keyword)
            return i;
    }
    return common::err(ReadError::unknown_variant(keyword, keywords));
}

// A bare string (null body) cannot be a newtype variant, so `"$cond"` alone fails here.
ReadResult<const Content*> newtype_body(const Tagged& tagged) {
    if (tagged.body == nullptr) {
        return common::err(ReadError::invalid_type("unit variant", "newtype variant"));
    }
    return tagged.body;
}

// Both a missing body and an explicit null body are unit, so {"$x": null} passes and {"$x": 1}
// fails.
ReadResult<common::Status> unit_body(const Tagged& tagged) {
    if (tagged.body != nullptr && !tagged.body->is_null()) {
        return common::err(ReadError::invalid_type(*tagged.body, "unit"));
    }
    return common::Status{};
}

// The keyword is looked up before the body is checked, so an unknown keyword is reported even when
// its body is also wrong.
ReadResult<std::size_t> read_unit_keyword(const Content& c,
                                          std::span<const std::string_view> keywords) {
    const Tagged tagged = QV_TRY(read_tagged(c));
    const std::size_t index = QV_TRY(find_keyword(tagged.keyword, keywords));
    QV_TRY(unit_body(tagged));
    return index;
}

ReadResult<TaggedBody> read_newtype_keyword(const Content& c,
                                            std::span<const std::string_view> keywords) {
    const Tagged tagged = QV_TRY(read_tagged(c));
    const std::size_t index = QV_TRY(find_keyword(tagged.keyword, keywords));
    const Content* body = QV_TRY(newtype_body(tagged));
    return TaggedBody{index, body};
}

}  // namespace agg_ast::definitions::detail
