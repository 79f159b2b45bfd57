/*
 * Writes the debug text of each BSON value kind through common::DebugWriter. Owned values go
 * through their own debug_fmt overloads, and debug_fmt_value dispatches on the type a Value holds.
 * Raw documents are printed straight from their bytes: the document is validated once, then
 * print_raw_map walks its elements in order. RawValue recurses into nested documents and arrays,
 * so repeated keys stay visible. Dates become civil text through date_time_text and
 * civil_from_days.
 */
#include "bson/debug.hpp"

#include <cstdio>

#include "common/base64.hpp"
#include "common/hex.hpp"

namespace bson {

namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    // For negative z the division is floored, so days before the epoch fall into the previous era
    // and doe stays non-negative.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // Months are counted from March (mp 0 is March), so January and February come last in the
    // counted year; the year step below adds one for them.
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

// A raw element's value, printed without building owned documents, so repeated keys show.
struct RawValue {
    RawElement element;
};

void debug_fmt(common::DebugWriter& w, const RawValue& raw);

// Each value is wrapped in RawValue so it prints through the raw overload below rather than being
// converted to an owned Value.
void print_raw_map(common::DebugWriter& w, RawDocument doc) {
    auto map = w.map();
    // Items are dereferenced unchecked, which relies on print_raw having validated the document
    // before any walk starts.
    for (const auto& item : doc)
        map.entry(item->key(), RawValue{*item});
}

void debug_fmt(common::DebugWriter& w, const RawValue& raw) {
    const RawElement& e = raw.element;
    if (e.type() == ElementType::EmbeddedDocument) {
        w.write("Document(");
        print_raw_map(w, *e.as_document());
        w.write(")");
    } else if (e.type() == ElementType::Array) {
        w.write("Array(");
        auto list = w.list();
        const RawArray array = *e.as_array();  // a range-for over the Result would dangle
        for (const auto& item : array)
            list.entry(RawValue{*item});
        list.finish();
        w.write(")");
    } else {
        w.value(*e.to_value());  // validated before printing starts
    }
}

void print_raw(common::DebugWriter& w, RawDocument doc) {
    // Only a document that validates is walked element by element; anything else prints its bytes
    // as hex under the field data.
    if (doc.validate().ok()) {
        w.write("RawDocument(");
        print_raw_map(w, doc);
        w.write(")");
        return;
    }
    std::string hex;
    common::append_hex(hex, doc.as_bytes());
    w.record("RawDocument").field("data", hex);
}

}  // namespace

std::optional<std::string> date_time_text(std::int64_t millis) {
    constexpr std::int64_t DAY = 86'400'000;
    // Floor division, written so that no step overflows at the ends of the range.
    const bool before_midnight = millis % DAY < 0;
    // For millis = -1 the remainder is -1, so days = -1 and in_day = 86,399,999, giving 1969-12-31
    // 23:59:59.999.
    const std::int64_t days = millis / DAY - (before_midnight ? 1 : 0);
    const std::int64_t in_day = millis % DAY + (before_midnight ? DAY : 0);
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    civil_from_days(days, year, month, day);
    // Years beyond four digits give nothing, and debug_fmt for DateTime then prints the bare
    // millisecond count.
    if (year < -9999 || year > 9999)
        return std::nullopt;
    // For millis = 1500, in_day is 1500, giving hour 0, minute 0, second 1 and milli 500.
    const auto hour = static_cast<unsigned>(in_day / 3'600'000);
    const auto minute = static_cast<unsigned>(in_day / 60'000 % 60);
    const auto second = static_cast<unsigned>(in_day / 1000 % 60);
    const auto milli = static_cast<unsigned>(in_day % 1000);
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, "%03u", milli);
    std::string frac(fraction);
    // Trailing zeros of the milliseconds are dropped but one digit always stays: 500 prints as .5
    // and 0 as .0.
    while (frac.size() > 1 && frac.back() == '0')
        frac.pop_back();
    char buf[64];
    // A negative year prints as a minus sign before the zero-padded absolute value, such as -0044;
    // the hour is not padded.
    std::snprintf(buf, sizeof buf, "%s%04lld-%02u-%02u %u:%02u:%02u.%s +00:00:00",
                  year < 0 ? "-" : "", static_cast<long long>(year < 0 ? -year : year), month, day,
                  hour, minute, second, frac.c_str());
    return std::string(buf);
}

void debug_fmt(common::DebugWriter& w, const Document& document) {
    w.write("Document(");
    w.map().entries(document);
    w.write(")");
}

void debug_fmt_value(common::DebugWriter& w, const Value& value) {
    // visit calls the lambda with the alternative the Value holds, so each branch is chosen at
    // compile time from that type.
    value.visit([&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, double> || std::is_same_v<T, std::string> ||
                      std::is_same_v<T, bool> || std::is_same_v<T, std::int32_t> ||
                      std::is_same_v<T, std::int64_t>) {
            // The plain types print as their element type holding the value: Int32(1).
            w.tuple(element_type_name(value.type())).field(v);
        } else if constexpr (std::is_same_v<T, Array>) {
            // Arrays are written as a list of their elements inside Array(...), the same shape
            // print_raw uses for raw arrays.
            w.write("Array(");
            w.list().entries(v);
            w.write(")");
        } else {
            w.value(v);  // documents and the small types have forms of their own
        }
    });
}

void debug_fmt(common::DebugWriter& w, const RawDocument& document) {
    print_raw(w, document);
}
void debug_fmt(common::DebugWriter& w, const RawDocumentBuf& document) {
    print_raw(w, document.view());
}

void debug_fmt(common::DebugWriter& w, ElementType type) {
    w.write(element_type_name(type));
}

void debug_fmt(common::DebugWriter& w, const ObjectId& id) {
    w.tuple("ObjectId").field(id.to_hex());
}

void debug_fmt(common::DebugWriter& w, const Decimal128& decimal) {
    w.write("Decimal128(").write(decimal.to_string()).write(")");
}

void debug_fmt(common::DebugWriter& w, const Timestamp& timestamp) {
    w.record("Timestamp").field("time", timestamp.time).field("increment", timestamp.increment);
}

void debug_fmt(common::DebugWriter& w, const DateTime& date_time) {
    // Outside the printable year range the fallback form is the raw count, such as
    // DateTime(<millis>).
    if (auto text = date_time_text(date_time.millis)) {
        w.write("DateTime(").write(*text).write(")");
    } else {
        w.tuple("DateTime").field(date_time.millis);
    }
}

void debug_fmt(common::DebugWriter& w, const Binary& binary) {
    char subtype[8];
    // The subtype prints in lower-case hex without padding, such as 0x4, followed by the payload
    // in base64.
    std::snprintf(subtype, sizeof subtype, "0x%x", binary.subtype);
    w.write("Binary(")
        .write(subtype)
        .write(", ")
        .write(common::base64_encode(binary.bytes))
        .write(")");
}

void debug_fmt(common::DebugWriter& w, const Regex& regex) {
    w.record("Regex").field("pattern", regex.pattern).field("options", regex.options);
}

void debug_fmt(common::DebugWriter& w, const DbPointer& pointer) {
    w.record("DbPointer").field("namespace", pointer.ns).field("id", pointer.id);
}

void debug_fmt(common::DebugWriter& w, const JavaScriptCode& code) {
    w.tuple("JavaScriptCode").field(code.code);
}

void debug_fmt(common::DebugWriter& w, const JavaScriptCodeWithScope& code) {
    w.record("JavaScriptCodeWithScope").field("code", code.code).field("scope", code.scope);
}

void debug_fmt(common::DebugWriter& w, const Symbol& symbol) {
    w.tuple("Symbol").field(symbol.symbol);
}
void debug_fmt(common::DebugWriter& w, Undefined) {
    w.write("Undefined");
}
void debug_fmt(common::DebugWriter& w, Null) {
    w.write("Null");
}
void debug_fmt(common::DebugWriter& w, MinKey) {
    w.write("MinKey");
}
void debug_fmt(common::DebugWriter& w, MaxKey) {
    w.write("MaxKey");
}

}  // namespace bson
